#pragma once
// The running message server: the three listening loops (TCP, unix-domain,
// UDP), their listeners and the connection thread pool, built from the
// settings value and the port router it is given (the router outlives it). Built,
// started, stopped and destroyed by one controlling thread; addRouter may be
// called from any thread.
#include <cstdint>
#include <memory>

#include "ryl/ryl_types.h"
#include "rylcomm/router/Router.h"
#include "rylcore/conn_state.h"
#include "rylcore/event_loop.h"
#include "rylcore/tcp_server.h"
#include "rylcore/tcpdomain_server.h"
#include "rylcore/thread_pool.h"
#include "rylcore/udp_server.h"
#include "rylserver/scan/RylScanServer.h"
#include "rylserver/serverBase.h"
#include "rylserver/ServerSettings.h"
#include "rylserver/sysinfo/SystemInfo.h"

class CRylServer : public CServerBase {
 public:
  // Built from the settings and the device information (the discovery
  // responder's); every connection's frames go to router, and addRouter adds
  // to it.
  CRylServer(const ServerSettings& settings, std::shared_ptr<CSystemInfo> sysInfo, libryl::router::Router& router);
  ~CRylServer() override;

  int OnStart(int, char**) override { return 0; }
  void OnStop() override {}

  int start();
  // Whether every listener (TCP, UDP, unix socket) is bound; logs an ERROR
  // line for each that is not.
  bool listenersReady() const;
  // Stops every thread the server started (listening loops, then the pool's
  // loops), closes the connections they served and clears the connection
  // hooks, so that nothing of the server runs once it is gone.
  int stop();
  int addRouter(unsigned port, MsgRouterCallBack handler, void* user);
  // True on any event loop's thread (a hook or a handler): stop from there
  // would have a loop join itself.
  bool onReceiveThread() const { return event_loop::current() != nullptr; }
  int registerConnHook(ConnHookCallback onConnect, ConnHookCallback onClose, void* user);
  // The same with hooks told which binding of the connection they are about.
  void registerConnRefHook(conn_state::RefHook onConnect, conn_state::RefHook onClose, void* user);

  uint16_t tcp_port() const { return m_tcp ? m_tcp->bound_port() : 0; }
  uint16_t udp_port() const { return m_udp ? m_udp->bound_port() : 0; }

 private:
  libryl::router::Router& m_router;
  std::unique_ptr<thread_pool> m_pool;
  event_loop m_tcpLoop;
  event_loop m_udpLoop;
  event_loop m_domainLoop;
  std::shared_ptr<tcp_server> m_tcp;
  std::shared_ptr<udp_server> m_udp;
  std::shared_ptr<TcpDomainserver> m_domain;
  // The discovery responder: made with the listeners, started first and
  // stopped first.
  std::shared_ptr<CRylScanServer> m_scan;
  // For the log lines of listenersReady.
  std::string m_bindIp;
  uint16_t m_tcpPort = 0;
  uint16_t m_udpPort = 0;
  std::string m_domainPath;
  bool m_started = false;
  bool m_stopped = false;
};

#pragma once
// One registered component: its unix-domain link to the local server, its
// own router of port handlers, its own listening socket, and one virtual
// connection per client seen through the server.
//
// Threads: the application's (construction, registration, ports, start,
// stop, replies, shutdown) and the link's receive thread, which runs the
// connection events, every re-registration and every handler, one request at
// a time. The virtual-connection table is touched only by the receive thread.
// Handles are registered in CmpServerMgr; a call holds its handle for its
// whole duration.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ryl/ryl_types.h"
#include "rylclient/RylCreateFactory.h"
#include "rylclient/RylTcpclient.h"
#include "rylcomm/HandleRegistry.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/router/Router.h"
#include "rylcomm/RylProtocol.h"
#include "rylcore/event_loop.h"
#include "rylcore/tcpdomain_server.h"
#include "utils/thread_annotations.h"

namespace libryl {
namespace cmpserver {

class CmpServer;
class CCmpInit;

// A client of the component, as the server numbers it. Never freed: a
// request may be answered after its handle is gone, and the reply then finds
// the handle's generation no longer registered.
struct _CmpVirtualConn {
  uint16_t clientNumber;
  uint32_t firstMessageId;
  CmpServer* handle;
  uint64_t handleGeneration;
};

class CmpServer {
 public:
  static constexpr int kWaitMs = 1000;
  // How long a reconnected component asks again for a name the server still
  // holds for its earlier link, and how often.
  static constexpr int kReRegisterMs = 3000;
  static constexpr int kReRegisterEveryMs = 100;

  // The link to the server is made with peers; init checks the socket
  // directories and sets the component's log level; frames on the
  // component's own socket go to libraryRouter. All three outlive the handle.
  CmpServer(const tagCmpDrvInfo* info, CmpMsgCallback callback, void* user, const PeerConnContext& peers,
            CCmpInit& init, router::Router& libraryRouter);
  ~CmpServer();
  CmpServer(const CmpServer&) = delete;
  CmpServer& operator=(const CmpServer&) = delete;

  int registerCmp();
  int registerPortEvent(int port);
  int addRouter(uint32_t port, MsgRouterCallBack handler, void* handlerUser);
  int start();
  int stop();
  // From here on nothing is registered for this handle any more: neither
  // the name nor a port, not even for a connect that its receive thread
  // has still to announce. A registration exchange under way ends first.
  // Not from the receive thread.
  void endRegistrations() RYL_EXCLUDES(m_regMutex);
  // Ends everything that could still run for this handle: registrations
  // (as above), the loop, the receive thread (joined) and the link. Not
  // from the receive thread.
  void shutdown();
  int publish(const char* topic, const char* data, uint32_t len);
  int subscribe(const char* topic, SubscribeCallBack cb, void* user);
  int unsubscribe(const char* topic);
  void connectEvent();
  void disconnectEvent();
  int handleMessage(int port, const char* data, uint32_t len, const _RylforwardHeader& fwd, msg_request_t& req);
  int SendMessageClient(_msg_request req, void* vconn, uint32_t port, const char* data, uint32_t len,
                        uint32_t timeoutMs, int* result);
  int updateCmpInfo(int) { return 0; }

  const char* name() const { return m_info.name; }
  // The registration's message callback and its user pointer: kept with the
  // handle, never called.
  CmpMsgCallback messageCallback() const { return m_callback; }
  void* messageUser() const { return m_user; }
  uint64_t generation() const { return m_generation; }
  bool onReceiveThread() { return m_conn && m_conn->onReceiveThread(); }
  bool connected() const { return m_connected.load(); }
  bool registered() const { return m_registered.load(); }
  const std::string& socketPath() const { return m_socketPath; }
  // The link to the server, for feeding it frames directly (fuzzing).
  CTcpclient* link() const { return m_conn.get(); }

 private:
  // Waits for the server's answer on the registration port; any other frame
  // that arrives meanwhile goes to the link's router (never dropped). 1 with
  // the answer, or -1 with the thread error.
  int awaitRegistrationAnswer(libryl::protocol::CmpRegisterProtocol& answer) RYL_REQUIRES(m_regMutex);
  int sendRegistration(libryl::protocol::CmpRegisterProtocol& request) RYL_REQUIRES(m_regMutex);
  // The registration exchange on the link as it is (registerCmp connects first).
  int registerName() RYL_REQUIRES(m_regMutex);
  // The name again after a reconnect (see kReRegisterMs).
  int reRegisterName() RYL_EXCLUDES(m_regMutex);

  // Constant after construction (the router and the link lock for themselves;
  // the listener goes with the destructor).
  tagCmpDrvInfo m_info;
  void* m_user;
  CmpMsgCallback m_callback;
  const uint64_t m_generation;
  libryl::router::Router m_router;
  CPeerConnMgr& m_connections;
  std::shared_ptr<CTcpclient> m_conn;
  void* m_connHandle = nullptr;
  std::shared_ptr<event_loop> m_loop;
  std::shared_ptr<TcpDomainserver> m_listener;
  std::string m_socketPath;

  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_registered{false};
  std::atomic<bool> m_registrationTried{false};
  std::atomic<bool> m_started{false};
  // Set while registerCmp itself connects: the connect event must not start
  // a second registration inside the first.
  std::atomic<bool> m_connectingForRegister{false};
  std::atomic<bool> m_shutDown{false};
  // Set, under m_regMutex, once the handle is being destroyed.
  std::atomic<bool> m_ending{false};

  // One registration exchange at a time.
  utility::Mutex m_regMutex;

  utility::Mutex m_vconnMutex;
  std::map<int, _CmpVirtualConn*> m_vconns RYL_GUARDED_BY(m_vconnMutex);
};

void pfnCmpConnCallback(_RylDeviceId* id, void* user, int event);
void cmpRegisetrRouterCallback(const _RylHeader& hdr, const char* data, uint32_t len, void* conn, void* user);

class CmpServerMgr {
 public:
  void AddCmpServer(std::shared_ptr<CmpServer> handle);
  // The registered handle, held for as long as the caller keeps it.
  std::shared_ptr<CmpServer> GetCmpServerFromHandler(void* p);
  // Whether p is registered and still the handle of that generation.
  std::shared_ptr<CmpServer> GetCmpServer(void* p, uint64_t generation);
  // 0; 8193 when unknown; 8196 (nothing done) from the handle's own receive
  // thread. The handle registers nothing from before it leaves the registry.
  int DelCmpServer(void* p);
  int ClearCmpServer();

 private:
  HandleRegistry<CmpServer> m_handles;
};

}  // namespace cmpserver
}  // namespace libryl

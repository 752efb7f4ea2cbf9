#include "rylserver/rylServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "ryl/ryl_defaults.h"
#include "rylcomm/socket/PortHolders.h"
#include "rylcore/tcp_conn.h"
#include "utils/utils_log.h"

namespace {

// 127.0.0.0/8, written as an IPv4 address.
bool IsLoopbackAddress(const std::string& ip) {
  struct in_addr a;
  return inet_pton(AF_INET, ip.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// When the socket's directory belongs to another user who left this one no
// right to make files there (a run as root leaves /var/tmp/ryl so), whose it
// is and the command that clears it; "" for any other cause.
std::string SocketDirAdvice(const std::string& socketPath) {
  const size_t slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  const std::string dir = socketPath.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  const uid_t me = geteuid();
  if (st.st_uid == me || faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return "";
  const struct passwd* pw = getpwuid(st.st_uid);
  // Only the directory blocks the start: given to this user, it lets the
  // socket be made, and what lies in it (uploads, components' sockets)
  // stays. Another directory than the platform's may also be left alone.
  const std::string own = std::string(RYL_SOCKET_DIR).substr(0, sizeof RYL_SOCKET_DIR - 2);
  char fix[512];
  snprintf(fix, sizeof fix, "Give it to uid %u (chown %u %s)%s", static_cast<unsigned>(me), static_cast<unsigned>(me),
           dir.c_str(), dir == own ? "" : " or set DomainPath elsewhere");
  char text[1536];
  snprintf(text, sizeof text,
           "socket directory %s (mode %o) belongs to uid %u (%s), left by a server run as that user; uid %u may not "
           "make %s there. %s",
           dir.c_str(), static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(st.st_uid),
           pw ? pw->pw_name : "?", static_cast<unsigned>(me), socketPath.c_str(), fix);
  return text;
}

// The cause added to a listener's line when another program holds its
// port, with the holding processes where /proc shows them (another user's
// are hidden from a server that is not root: then only that it is held).
std::string HeldCause(libryl::net::PortProtocol protocol, uint16_t port) {
  const std::string processes = libryl::net::HolderProcesses(libryl::net::FindPortHolders(protocol, port));
  return ": the port is held by another program" + (processes.empty() ? std::string() : ", " + processes);
}

}  // namespace

static_assert(ServerSettings::kDefaultFrameTimeout == tcp_conn::kDefaultFrameTimeoutSeconds,
              "the settings' default is the connections' own");
static_assert(ServerSettings::kDefaultMaxConnPerAddress == libryl::conn::AddressShare::kDefaultPerAddress,
              "the settings' default is the listeners' own");

CRylServer::CRylServer(const ServerSettings& settings, std::shared_ptr<CSystemInfo> sysInfo,
                       libryl::router::Router& router)
    : CServerBase(false, nullptr), m_router(router) {
  const uint16_t threads = settings.threadNum;
  const uint16_t maxConn = settings.maxConn;
  const uint16_t tcpPort = settings.tcpPort;
  const uint16_t udpPort = settings.udpPort;
  const std::string& bind = settings.bind;
  const std::string& domainPath = settings.domainPath;
  IFrameSink* sink = &m_router;
  if (threads >= 1) m_pool.reset(new thread_pool(threads));
  m_tcp = std::make_shared<tcp_server>(&m_tcpLoop, m_pool.get(), bind.c_str(), tcpPort, sink);
  m_udp = std::make_shared<udp_server>(&m_udpLoop, bind.c_str(), udpPort, sink);
  m_scan = std::make_shared<CRylScanServer>(std::move(sysInfo), settings.scanDebug, IsLoopbackAddress(bind));
  m_domain = std::make_shared<TcpDomainserver>(&m_domainLoop, m_pool.get(), domainPath.c_str(), sink);
  if (!m_domain->listening()) {
    const std::string advice = SocketDirAdvice(domainPath);
    if (!advice.empty()) RYL_ERROR_ALWAYS("%s", advice.c_str());
  }
  m_tcp->init_maxConn(maxConn);
  // maxConn 0 refuses every connection, local ones too.
  if (maxConn > 0) {
    ISocketServer::init_unix_reserve(tcp_conn::kUnixReserve);
    ISocketServer::init_loopback_reserve(tcp_conn::kLoopbackReserve);
  }
  tcp_conn::set_frame_timeout(settings.frameTimeout);
  ISocketServer::set_max_conns_per_address(settings.maxConnPerAddress);
  m_bindIp = bind;
  m_tcpPort = tcpPort;
  m_udpPort = udpPort;
  m_domainPath = domainPath;
  RYL_INFO("CRylServer bind Ip:%s,TcpPort:%d,UdpPort:%d,domain:%s", bind.c_str(), tcpPort, udpPort, domainPath.c_str());
}

CRylServer::~CRylServer() {
  if (m_started && !m_stopped) stop();
  m_scan.reset();
  m_domain.reset();
  m_udp.reset();
  m_tcp.reset();
}

bool CRylServer::listenersReady() const {
  bool ready = true;
  if (!m_tcp || !m_tcp->listening()) {
    // Any user may bind an unprivileged port first. The guard, or the look
    // at these sockets when it was not free, found no server of ours here.
    const bool held = tcp_server::answers(m_bindIp.c_str(), m_tcpPort);
    RYL_ERROR("tcp listener on %s:%d could not be set up%s", m_bindIp.c_str(), m_tcpPort,
              held ? HeldCause(libryl::net::PortProtocol::Tcp, m_tcpPort).c_str() : "");
    ready = false;
  }
  if (!m_udp || !m_udp->valid()) {
    const bool held = m_udp && m_udp->bind_error() == EADDRINUSE;
    RYL_ERROR("udp listener on %s:%d could not be set up%s", m_bindIp.c_str(), m_udpPort,
              held ? HeldCause(libryl::net::PortProtocol::Udp, m_udpPort).c_str() : "");
    ready = false;
  }
  if (!m_domain || !m_domain->listening()) {
    RYL_ERROR("unix socket listener at %s could not be set up", m_domainPath.c_str());
    ready = false;
  }
  return ready;
}

int CRylServer::start() {
  if (m_started) return 0;
  m_started = true;
  m_scan->start();
  m_tcpLoop.event_process();
  m_domainLoop.event_process();
  m_udpLoop.event_process();
  return 0;
}

int CRylServer::stop() {
  if (m_stopped) return 0;
  m_stopped = true;
  RYL_INFO("ready stop CRylScanServer");
  m_scan->stop();
  RYL_INFO("ready stop domain server");
  m_domainLoop.event_stop();
  RYL_INFO("domain server socket server event stop");
  m_tcpLoop.event_stop();
  RYL_INFO("tcp server socket server event stop");
  m_udpLoop.event_stop();
  RYL_INFO("udp server socket server event stop");
  // Every loop has ended; close what they served. Closing a component's
  // connection empties its record's client table, which may name the UDP
  // endpoint, so the endpoint stays until the destructor.
  tcp_conn::close_all(&m_domainLoop);
  tcp_conn::close_all(&m_tcpLoop);
  if (m_pool) m_pool->stop();
  ISocketServer::set_conn_start(nullptr, nullptr);
  ISocketServer::set_conn_close(nullptr, nullptr);
  return 0;
}

int CRylServer::addRouter(unsigned port, MsgRouterCallBack handler, void* user) {
  return m_router.addUserMessaggeRouter(static_cast<uint16_t>(port), handler, user);
}

int CRylServer::registerConnHook(ConnHookCallback onConnect, ConnHookCallback onClose, void* user) {
  ISocketServer::set_conn_start(onConnect, user);
  ISocketServer::set_conn_close(onClose, user);
  return 0;
}

void CRylServer::registerConnRefHook(conn_state::RefHook onConnect, conn_state::RefHook onClose, void* user) {
  conn_state::set_ref_hooks(onConnect, onClose, user);
}

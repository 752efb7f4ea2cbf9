/*
 * Runs the listening side for TCP: the constructor binds and listens on an IPv4 address, and watch
 * registers accept_callback with the loop. Each read event then reaches do_accept_with, which
 * drains the accept queue. Each accepted socket is checked against the per-address limit. It is
 * then either bound on the listener's own loop (one per event) or posted round-robin to a pool
 * thread's queue. Connection objects come from the pool that conn_state shares among all
 * listeners; init_maxConn records how many this listener added, and the destructor gives exactly
 * that many back. answers probes an address with a non-blocking connect.
 */
#include "rylcore/tcp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rylcomm/socket/SocketOptions.h"
#include "rylcore/conn_state.h"
#include "rylcore/event_loop.h"
#include "rylcore/net_addr.h"
#include "rylcore/setup_socket.h"
#include "rylcore/tcp_conn.h"
#include "rylcore/thread_pool.h"
#include "utils/utils_log.h"

ObjectPool<tcp_conn>& ISocketServer::sockpool() { return conn_state::pool(); }

ISocketServer::ISocketServer(event_loop* loop, thread_pool* pool, IFrameSink* sink)
    : m_loop(loop), m_pool(pool), m_sink(sink) {
  // Kept in reserve so that a listener out of descriptors can still accept
  // and close what is pending instead of spinning on it.
  m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ISocketServer::~ISocketServer() {
  if (m_listenFd >= 0) {
    // The watch is removed while the descriptor number still names this socket, before close lets
    // the number be reused.
    if (m_loop) m_loop->del_io_event(m_listenFd);
    ::close(m_listenFd);
    m_listenFd = -1;
  }
  if (m_spareFd >= 0) ::close(m_spareFd);
  // m_share sums every init_maxConn call, so init_maxConn(100) then init_maxConn(50) gives back
  // 150 here.
  sockpool().release(m_share);
}

int ISocketServer::init_maxConn(int n) {
  // A negative size is treated as 0, which sets a zero limit and adds nothing to m_share.
  if (n < 0) n = 0;
  conn_state::set_max_conns(n);
  sockpool().init(n);
  m_share += n;
  return 0;
}

void ISocketServer::init_unix_reserve(int n) {
  if (n > 0) conn_state::unix_reserve().init(n);
}

void ISocketServer::init_loopback_reserve(int n) {
  if (n > 0) conn_state::loopback_reserve().init(n);
}

void ISocketServer::set_conn_start(ConnHookCallback cb, void* arg) { conn_state::set_start_hook(cb, arg); }
void ISocketServer::set_conn_close(ConnHookCallback cb, void* arg) { conn_state::set_close_hook(cb, arg); }
void ISocketServer::increase_conn() { conn_state::opened(); }
void ISocketServer::decrease_conn(tcp_conn* conn) { conn_state::closed(conn); }
int ISocketServer::get_conn_num() { return conn_state::count(); }
int ISocketServer::max_conns() { return conn_state::max_conns(); }

namespace {
std::atomic<bool> g_leaveSignals{false};
}  // namespace

void ISocketServer::leave_signals_alone(bool yes) { g_leaveSignals.store(yes); }

void ISocketServer::ignore_signals() {
  if (g_leaveSignals.load()) return;
  if (signal(SIGHUP, SIG_IGN) == SIG_ERR || signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    RYL_ERROR("signal ignore SIGHUB");
  }
}

void ISocketServer::watch(void (*cb)(event_loop*, int, void*)) {
  // On failure the socket is closed and m_listenFd reset, so listening() reports false and the
  // destructor neither unwatches nor closes it again.
  if (m_loop == nullptr || m_loop->add_io_event(m_listenFd, cb, EPOLLIN, this) != 0) {
    ::close(m_listenFd);
    m_listenFd = -1;
  }
}

int ISocketServer::create_new_conn(int fd, event_loop* loop, const libryl::conn::AddressShare::Peer& peer) {
  return tcp_conn::bind_pooled(fd, loop, m_sink, "new domain_conn error:%s,no get domain conn",
                               "new domain_conn connfd:%d Success", peer);
}

void ISocketServer::set_max_conns_per_address(int n) { conn_state::address_share().set_limit(n); }
int ISocketServer::max_conns_per_address() { return conn_state::address_share().limit(); }

// Frees the spare descriptor so accept4 has a slot, takes the oldest pending connection without
// its address and closes it, then reopens the spare. It returns false when no spare exists (a
// reopen failed earlier), and the caller then sleeps 10 ms instead.
bool ISocketServer::shed_one_pending(const AcceptTexts&) {
  if (m_spareFd < 0) return false;
  ::close(m_spareFd);
  m_spareFd = -1;
  int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

void ISocketServer::do_accept_with(const AcceptTexts& texts) {
  for (;;) {
    struct sockaddr_storage from;
    // accept4 overwrites the length, so it is reset on every pass.
    socklen_t fromLen = sizeof from;
    int fd = ::accept4(m_listenFd, reinterpret_cast<struct sockaddr*>(&from), &fromLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
          RYL_ERROR(texts.eintr, strerror(errno));
          continue;
        case EMFILE:
        case ENFILE:
          RYL_ERROR("%s", texts.emfile);
          // Out of descriptors: the pending connection stays queued and the
          // socket stays readable. Accept it with the spare descriptor and
          // close it, then go back to the loop (which also sees a stop request).
          if (!shed_one_pending(texts)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          // The end of every accept round, not a failure.
          RYL_DEBUG("%s", texts.eagain);
          return;
        default:
          RYL_ERROR(texts.other, strerror(errno));
          return;
      }
    }
    libryl::conn::AddressShare::Peer peer =
        libryl::conn::AddressShare::PeerOf(reinterpret_cast<struct sockaddr*>(&from), fromLen);
    libryl::conn::AddressShare& share = conn_state::address_share();
    // admit counts the peer against the per-address limit; every path that later drops the socket
    // without binding it must release the peer again.
    if (!share.admit(peer)) {
      ::close(fd);
      char text[INET6_ADDRSTRLEN];
      libryl::conn::AddressShare::Format(peer, text, sizeof text);
      RYL_ERROR("connection from %s closed: that address already holds %d connections (maxConnPerAddress)", text,
                share.limit());
      // Without a pool each read event handles one connection, so a refused peer also ends the
      // round.
      if (m_pool == nullptr) return;
      continue;
    }
    if (m_pool == nullptr) {
      // -1 means no connection object was free; the socket is closed and the log reports the
      // configured maximum.
      if (create_new_conn(fd, m_loop, peer) == -1) {
        ::close(fd);
        RYL_ERROR(texts.tooMany, conn_state::max_conns());
      } else if (texts.accepted) {
        RYL_DEBUG(texts.accepted, fd);
      }
      return;  // one per read event; level-triggered watching brings the next
    }
    // A pool that started no thread yields null; the socket is then closed and its address place
    // given back.
    thread_queue* q = m_pool->get_thread();
    if (q == nullptr) {
      ::close(fd);
      share.release(peer);
      return;
    }
    RYL_DEBUG(texts.handedOver, fd);
    // From here the queue's thread owns the descriptor and the peer's place; thread_pool::stop
    // closes and releases any that were never taken.
    q->post_conn(fd, m_sink, peer);
  }
}

tcp_server::tcp_server(event_loop* loop, thread_pool* pool, const char* ip, uint16_t port, IFrameSink* sink)
    : ISocketServer(loop, pool, sink) {
  ignore_signals();
  SetupSocket s(AF_INET, SOCK_STREAM);
  // Every early return leaves m_listenFd at -1, so listening() is false and the destructor skips
  // the listening socket.
  if (!s.ok()) {
    RYL_ERROR("tcp::server :socket():%s", strerror(errno));
    return;
  }
  // Failing to set either reuse option is only logged; binding is still tried.
  if (!libryl::sockopt::Enable(s.fd(), SOL_SOCKET, SO_REUSEADDR)) {
    RYL_ERROR("set socketopt reuse error:%s", strerror(errno));
  }
  if (!libryl::sockopt::Enable(s.fd(), SOL_SOCKET, SO_REUSEPORT)) {
    RYL_ERROR("socket set sock reuser port error: errno=%d errstr=%s", errno, strerror(errno));
  }
  struct sockaddr_in addr;
  if (!make_ipv4_addr(ip, port, addr)) {
    RYL_ERROR("bind error:%s", "address does not parse");
    return;
  }
  if (!s.bind(addr)) {
    RYL_ERROR("bind error:%s", strerror(errno));
    return;
  }
  if (!s.listen()) {
    RYL_ERROR("listen error:%s", strerror(errno));
    return;
  }
  // keep hands the descriptor over to the listener.
  m_listenFd = s.keep();
  watch(accept_callback);
}

tcp_server::~tcp_server() = default;

bool tcp_server::answers(const char* ip, uint16_t port, int wait_ms) {
  struct sockaddr_in addr;
  if (ip == nullptr || !make_ipv4_addr(ip, port, addr)) return false;
  if (addr.sin_addr.s_addr == htonl(INADDR_ANY)) addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool alive = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  // A non-blocking connect either succeeds at once or reports EINPROGRESS; any other error counts
  // as no listener.
  if (!alive && errno == EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    int n = 0;
    do {
      // Each retry after EINTR waits the full wait_ms again.
      n = ::poll(&p, 1, wait_ms);
    } while (n < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    // No answer at all on a local address: a listener that lets the handshake wait.
    alive = n == 0 || (n > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0);
  }
  ::close(fd);
  return alive;
}

void tcp_server::accept_callback(event_loop*, int, void* arg) { static_cast<tcp_server*>(arg)->do_accept(); }

void tcp_server::do_accept() {
  // The fields are in AcceptTexts order; accepted is set here, so a connection bound on the
  // listener's own loop is logged at DEBUG.
  static const AcceptTexts texts = {"accept errno = EINTR %s",       "accept errno = EMFILE",
                                    "accept errno = EAGAIN",         "accept error:%s",
                                    "so many tcp_conn, max = %d",    "new tcp_conn connfd:%d Success",
                                    "create conn task for connfd:%d"};
  do_accept_with(texts);
}

uint16_t tcp_server::bound_port() const {
  struct sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  // Returns 0 when not listening or when getsockname fails; after binding port 0 it returns the
  // port the kernel chose.
  if (m_listenFd < 0 || getsockname(m_listenFd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

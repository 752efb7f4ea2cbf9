/*
 * Runs the process's accept-and-dispatch loop. listen makes the listening socket before serving,
 * and handle builds an epoll instance, registers the listener and a wake descriptor, and loops
 * until stop. Each new connection is checked against its address's share, taken from a pool and
 * armed one-shot. A readable connection is detached and given to a WorkTask on the dispatcher.
 * m_mutex guards m_poller and m_armed, which attach and detach change from other threads; remove
 * gives back the share and returns the socket to the pool.
 */
#include "rylserver/socket/SocketHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "ryl/thread/TaskDispatcher.h"
#include "rylserver/socket/WorkTask.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace libryl {
namespace socket {

namespace {
constexpr unsigned int kListenEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET;
constexpr unsigned int kConnEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLONESHOT;
}  // namespace

SocketHandler& SocketHandler::instance() { return utility::Singleton<SocketHandler>::instance(); }

// stop writes to this descriptor so that a blocked wait returns at once; when eventfd fails it
// stays -1, and stop is seen only when the wait times out, within a second.
SocketHandler::SocketHandler() { m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

SocketHandler::~SocketHandler() {
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

bool SocketHandler::listen(const std::string& host, int port) {
  if (m_handling.load()) {
    RYL_ERROR("socket handler is serving: listen %s:%d refused", host.c_str(), port);
    return false;
  }
  // The current listener is replaced only by one that is bound and listening, so a failed listen
  // keeps the old one.
  std::unique_ptr<ServerSocket> server(new ServerSocket(host, port));
  if (!server->ok()) return false;
  m_server = std::move(server);
  return true;
}

int SocketHandler::listen_port() {
  if (!m_server || m_server->fd() < 0) return -1;
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  // Reads the bound port back, which gives the kernel's choice when port 0 was asked for.
  if (getsockname(m_server->fd(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

int SocketHandler::armed() {
  utility::LockGuard lock(m_mutex);
  return static_cast<int>(m_armed.size());
}

uint64_t SocketHandler::frames() {
  utility::LockGuard lock(m_mutex);
  uint64_t total = 0;
  // Counts armed sockets only: one that a worker holds at that moment is left out.
  for (Socket* s : m_armed) total += s->frames();
  return total;
}

void SocketHandler::attach(Socket* socket) {
  {
    utility::LockGuard lock(m_mutex);
    if (m_poller && !m_stop.load()) {
      // One-shot: the registration stays in epoll disarmed after an event,
      // unless the socket was detached.
      if (m_poller->add(socket->fd(), socket, kConnEvents) == 0 ||
          (errno == EEXIST && m_poller->mod(socket->fd(), socket, kConnEvents) == 0)) {
        m_armed.insert(socket);
        return;
      }
      RYL_ERROR("socket %d cannot be watched: errno=%d errstr=%s", socket->fd(), errno, strerror(errno));
    }
  }
  // Nobody serves the connection any more (or it cannot be watched).
  remove(socket);
}

void SocketHandler::detach(Socket* socket) {
  utility::LockGuard lock(m_mutex);
  // A socket that is not registered just makes del fail; the erase is then a no-op.
  if (m_poller) m_poller->del(socket->fd(), socket, 0);
  m_armed.erase(socket);
}

void SocketHandler::remove(Socket* socket) {
  // The share is given back before the object returns to the pool, where the next accept may take
  // it and overwrite its peer.
  m_share.release(socket->peer());
  // Empty buffers and no descriptor: the next connection starts afresh.
  socket->reset();
  m_pool.give(socket);
}

void SocketHandler::stop() {
  m_stop.store(true);
  if (m_wakeFd >= 0) {
    uint64_t one = 1;
    // The failed write is ignored: the loop still sees m_stop within one wait.
    ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    (void)n;
  }
}

void SocketHandler::accept_all() {
  // Edge-triggered: one event may stand for many waiting connections, and
  // none is reported again, so the round ends only when the queue is empty.
  for (;;) {
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    const int fd = m_server->accept(&from, &fromLen);
    // -1 both when the queue is drained and on an error; either way the round ends.
    if (fd < 0) return;
    libryl::conn::AddressShare::Peer peer =
        libryl::conn::AddressShare::PeerOf(reinterpret_cast<struct sockaddr*>(&from), fromLen);
    if (!m_share.admit(peer)) {
      ::close(fd);
      char text[INET6_ADDRSTRLEN];
      libryl::conn::AddressShare::Format(peer, text, sizeof text);
      RYL_WARN("socket from %s closed: that address already holds %d connections", text, m_share.limit());
      continue;
    }
    Socket* socket = m_pool.take();
    if (socket == nullptr) {
      RYL_ERROR("socket pool is empty");
      ::close(fd);
      // admit counted this peer, so it is given back here.
      m_share.release(peer);
      continue;
    }
    socket->set_fd(fd);
    socket->peer() = peer;
    socket->set_no_delay();
    attach(socket);
  }
}

void SocketHandler::close_overdue() {
  const auto now = libryl::protocol::FrameClock::Clock::now();
  // Read once per sweep, so every socket in it is judged by the same timeout.
  const int base = m_frameTimeout.load();
  std::vector<Socket*> overdue;
  {
    utility::LockGuard lock(m_mutex);
    // Sockets a worker holds are not in m_armed and are not checked until they are armed again.
    for (auto it = m_armed.begin(); it != m_armed.end();) {
      Socket* s = *it;
      if (!s->frame_expired(now, base)) {
        ++it;
        continue;
      }
      if (m_poller) m_poller->del(s->fd(), s, 0);
      overdue.push_back(s);
      it = m_armed.erase(it);
    }
  }
  // Logged before remove, because reset closes the descriptor and fd() would then be -1.
  for (Socket* s : overdue) {
    RYL_ERROR("socket %d frame of %u bytes not complete within %d s, closed", s->fd(), s->frame_clock().announced(),
              static_cast<int>(s->frame_clock().allowed_seconds(base)));
    remove(s);
  }
}

void SocketHandler::close_all() {
  std::vector<Socket*> armed;
  {
    utility::LockGuard lock(m_mutex);
    for (Socket* s : m_armed) {
      m_poller->del(s->fd(), s, 0);
      armed.push_back(s);
    }
    m_armed.clear();
    // Sockets held by workers are not in the list; once the poller is gone, attach finds none and
    // removes them itself.
    m_poller.reset();
  }
  for (Socket* s : armed) remove(s);
  m_server.reset();
}

void SocketHandler::handle(int n, int timeoutMs) {
  // m_stop is never cleared, so a handler that has served once and stopped never serves again.
  if (m_stop.load()) return;  // a stopped handler stays stopped
  // The exchange lets exactly one caller serve; any other returns at once.
  if (m_handling.exchange(true)) {
    RYL_ERROR("socket handler is already serving");
    return;
  }
  if (!m_server || !m_server->ok()) {
    RYL_ERROR("socket handler has no listening socket");
    m_handling.store(false);
    return;
  }
  if (n < 1) n = 1;
  // Edge triggering comes from the event masks passed below; the wake descriptor is registered
  // without EPOLLET.
  std::unique_ptr<EventPoller> poller(new EventPoller(false));
  if (poller->create(n) < 0) {
    RYL_ERROR("create epoll error: errno=%d errstr=%s", errno, strerror(errno));
    m_handling.store(false);
    return;
  }
  poller->add(m_server->fd(), m_server.get(), kListenEvents);
  if (m_wakeFd >= 0) poller->add(m_wakeFd, &m_wakeFd, EPOLLIN);
  EventPoller* p = poller.get();
  {
    utility::LockGuard lock(m_mutex);
    m_poller = std::move(poller);
  }
  // The pool grows to n objects; serving again with the same n adds none.
  const int have = m_pool.limit();
  // For example, a first handle(300) adds 300 objects, and a later handle(400) adds 100 more.
  if (n > have) m_pool.init(n - have);
  RYL_DEBUG("epoll wait time: %dms", timeoutMs);

  // Started frames are checked about once a second, whatever the wait time.
  const int waitMs = timeoutMs < 0 || timeoutMs > 1000 ? 1000 : timeoutMs;
  // The wait is capped at 1000 ms: a timeout of 5000 or -1 becomes 1000, and 200 stays 200.
  auto nextCheck = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!m_stop.load()) {
    const int count = p->wait(waitMs);
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextCheck) {
      close_overdue();
      nextCheck = now + std::chrono::seconds(1);
    }
    // A failed or empty wait goes back to the loop test, so stop is seen there.
    if (count <= 0) continue;
    for (int i = 0; i < count && !m_stop.load(); ++i) {
      const struct epoll_event& ev = p->event(i);
      // The wake event carries no work: the loop test ends the serving.
      if (ev.data.ptr == &m_wakeFd) continue;
      if (ev.data.ptr == m_server.get()) {
        RYL_DEBUG("socket accept event");
        accept_all();
        continue;
      }
      Socket* socket = static_cast<Socket*>(ev.data.ptr);
      // A hang-up is checked before EPOLLIN, so data that arrives with it is not read.
      if (ev.events & EPOLLHUP) {
        RYL_ERROR("socket %d closed by peer.", socket->fd());
        detach(socket);
        remove(socket);
      } else if (ev.events & EPOLLERR) {
        RYL_ERROR("socket %d error.", socket->fd());
        detach(socket);
        remove(socket);
      } else if (ev.events & EPOLLIN) {
        // Out of epoll until its worker arms it again: one reader at a time.
        detach(socket);
        libryl::thread::TaskDispatcher::instance().assign(new libryl::task::WorkTask(socket));
      }
    }
  }
  // m_handling is cleared only after teardown, so listen stays refused until the old listener is
  // gone.
  close_all();
  m_handling.store(false);
}

}  // namespace socket
}  // namespace libryl

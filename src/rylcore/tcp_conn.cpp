#include "rylcore/tcp_conn.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "rylcore/conn_state.h"
#include "rylcore/event_loop.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace {

// Writes all of iov[0..count) to a non-blocking socket. Waits for room at
// most waitMs at a time. 0 when all went out; 1 when a socket error dropped
// the rest; -1 when the peer stopped reading for waitMs (the socket is then
// shut down so that its loop cleans the connection up).
int writeAll(int fd, struct iovec* iov, int count, int waitMs) {
  int first = 0;
  while (first < count) {
    struct msghdr msg = {};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      size_t left = static_cast<size_t>(n);
      while (first < count && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
      continue;
    }
    if (errno == EINTR) {
      RYL_TRACE("send error EINTR:result:%d,continue", static_cast<int>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait_writable_or_shutdown(fd, waitMs)) continue;
      return -1;
    }
    RYL_ERROR("send error %d,%sresult:%d break", errno, strerror(errno), static_cast<int>(n));
    return 1;
  }
  return 0;
}

}  // namespace

int tcp_conn::bind_pooled(int fd, event_loop* loop, IFrameSink* sink, const char* failText, const char* okText) {
  tcp_conn* conn = conn_state::pool().take();
  if (conn == nullptr) {
    RYL_ERROR(failText, strerror(errno));
    return -1;
  }
  conn->set_conn(fd, loop, sink);
  RYL_DEBUG(okText, fd);
  return 0;
}

void tcp_conn::set_conn(int fd, event_loop* loop, IFrameSink* sink) {
  RYL_ASSERT_LOOP_THREAD(loop);
  m_sink = sink;
  {
    utility::LockGuard lock(m_sendLock);
    m_fd = fd;
    m_loop = loop;
    m_generation.fetch_add(1);
  }
  struct sockaddr_storage addr;
  socklen_t addrLen = sizeof addr;
  m_kind.store((getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addrLen) == 0 &&
            addr.ss_family == AF_UNIX)
                   ? ConnKind::Unix
                   : ConnKind::Tcp);
  conn_state::run_start_hook(this);
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int on = 1;
  if (m_kind.load() == ConnKind::Tcp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  loop->add_io_event(fd, conn_rd_callback, EPOLLIN, this);
  conn_state::opened();
  m_connected.store(true);
}

void tcp_conn::conn_rd_callback(event_loop*, int, void* arg) { static_cast<tcp_conn*>(arg)->do_read(); }

int tcp_conn::do_read() {
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  int n = m_recv.read_data(m_fd);
  if (n == RecvBuf::kWouldBlock) return 0;
  if (n == -1) {
    RYL_INFO("tcp socket:%d read data -1", m_fd.load());
    clean_conn();  // the object may already serve another socket: touch nothing after
    return 0;
  }
  if (n == 0) {
    RYL_ERROR("tcp socket:%d,peer client closed!,conn:%x,error:%s", m_fd.load(), LogAddress(this),
              strerror(errno));
    clean_conn();
    return 0;
  }
  const uint64_t generation = m_generation.load();
  uint32_t consumed = 0;
  const uint32_t held = m_recv.length();
  const char* base = m_recv.data();
  while (held - consumed >= sizeof(_RylHeader)) {
    _RylHeader hdr;
    std::memcpy(&hdr, base + consumed, sizeof hdr);
    if (!libryl::protocol::ServerReadsLength(hdr.len)) {
      RYL_ERROR("data format error,too large or too small need close,size:%d", static_cast<int>(hdr.len));
      clean_conn();
      return 0;
    }
    if (held - consumed - sizeof(_RylHeader) < hdr.len) break;
    consumed += sizeof(_RylHeader);
    RYL_TRACE("recv Message port:%d,version:%d,len:%d", hdr.port, hdr.version, static_cast<int>(hdr.len));
    if (m_sink) m_sink->on_frame(hdr, base + consumed, hdr.len, this);
    // A handler may have ended this connection; then the object is no longer ours.
    if (m_generation.load() != generation) return 0;
    consumed += hdr.len;
  }
  if (consumed == held) {
    // Keep a small block for the next frame instead of a round trip to the pool.
    if (m_recv.capacity() <= 4096) {
      m_recv.reset();
    } else {
      m_recv.clear();
    }
  } else if (consumed > 0) {
    m_recv.pop(static_cast<int>(consumed));
    m_recv.adjust();
  }
  return n;
}

void tcp_conn::clean_conn() {
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  {
    // Sends in flight finish first; sends after this see a closed connection.
    utility::LockGuard lock(m_sendLock);
    if (!m_connected.load()) return;
    m_connected.store(false);
    m_generation.fetch_add(1);
    m_recv.reset();
  }
  if (event_loop* loop = m_loop.load()) loop->del_io_event(m_fd);
  // The hook and the observers take other locks (registry, router): never
  // under the send lock.
  conn_state::run_close_hook(this);
  notify();
  detachAll();
  ::close(m_fd);
  conn_state::closed(this);  // from here on another loop may bind it
}

void tcp_conn::close_all(event_loop* loop) {
  for (void* arg : loop->read_args_of(conn_rd_callback)) static_cast<tcp_conn*>(arg)->clean_conn();
}

int tcp_conn::send_parts(const struct iovec* parts, int count, uint64_t generation) {
  if (count <= 0 || count > kMaxSendParts) return -1;
  // A copy: the write advances it past what went out.
  struct iovec iov[kMaxSendParts];
  int used = 0;
  for (int i = 0; i < count; ++i) {
    if (parts[i].iov_len == 0) continue;
    iov[used++] = parts[i];
  }
  utility::LockGuard lock(m_sendLock);
  if (!m_connected.load()) return -1;
  if (generation != kAnyGeneration && generation != m_generation.load()) return -1;
  // Straight from the caller's memory: the frame is written whole under the
  // lock, so no copy into a send block is needed.
  int rc = writeAll(m_fd, iov, used, kSendWaitMs);
  return rc < 0 ? -1 : 0;
}

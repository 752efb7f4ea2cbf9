#include "rylserver/socket/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "rylcomm/protocol/ByteOrder.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/socket/SocketOptions.h"
#include "utils/comm.h"
#include "utils/utils_log.h"

namespace libryl {
namespace socket {

namespace {

bool fill_address(const std::string& host, int port, struct sockaddr_in* addr, bool anyWhenEmpty) {
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty() && anyWhenEmpty) {
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (inet_pton(AF_INET, host.c_str(), &addr->sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  return true;
}

int make_tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

}  // namespace

Socket::Socket() : m_port(0), m_sockfd(-1) {}

Socket::Socket(const std::string& host, int port) : m_host(host), m_port(port), m_sockfd(-1) {}

Socket::~Socket() { close(); }

bool Socket::bind(const std::string& host, int port) {
  struct sockaddr_in addr;
  if (!fill_address(host, port, &addr, true) ||
      ::bind(m_sockfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    RYL_ERROR("socket bind error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  return true;
}

bool Socket::listen(int backlog) {
  if (::listen(m_sockfd, backlog) != 0) {
    RYL_ERROR("socket listen error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  return true;
}

bool Socket::connect(const std::string& host, int port) {
  struct sockaddr_in addr;
  int rc;
  if (!fill_address(host, port, &addr, false)) {
    rc = -1;
  } else {
    do {
      rc = ::connect(m_sockfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    RYL_ERROR("socket connect error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  return true;
}

bool Socket::connect(const std::string& host, int port, int timeoutMs) {
  struct sockaddr_in addr;
  if (!fill_address(host, port, &addr, false)) {
    RYL_ERROR("socket connect error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  const int flags = fcntl(m_sockfd, F_GETFL, 0);
  if (flags < 0 || fcntl(m_sockfd, F_SETFL, flags | O_NONBLOCK) != 0) {
    RYL_ERROR("socket connect error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  int err = 0;
  if (::connect(m_sockfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      err = ETIMEDOUT;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        struct pollfd p = {m_sockfd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        socklen_t len = sizeof err;
        if (getsockopt(m_sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
  }
  fcntl(m_sockfd, F_SETFL, flags);
  if (err != 0) {
    RYL_ERROR("socket connect error: errno=%d errstr=%s", err, strerror(err));
    return false;
  }
  return true;
}

int Socket::accept() { return accept(nullptr, nullptr); }

int Socket::accept(struct sockaddr_storage* from, socklen_t* fromLen) {
  for (;;) {
    if (from && fromLen) *fromLen = sizeof *from;
    int fd = ::accept4(m_sockfd, reinterpret_cast<struct sockaddr*>(from), from ? fromLen : nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // The end of an edge-triggered round, not a failure.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      RYL_ERROR("accept call error: errno=%d errstr=%s", errno, strerror(errno));
    }
    return -1;
  }
}

bool Socket::close() {
  if (m_sockfd >= 0) {
    ::close(m_sockfd);
    m_sockfd = -1;
  }
  return true;
}

int Socket::recv(char* buf, int size) { return static_cast<int>(::recv(m_sockfd, buf, size, 0)); }

int Socket::send(const char* buf, int size) { return static_cast<int>(::send(m_sockfd, buf, size, MSG_NOSIGNAL)); }

int Socket::recvAll(char* buf, int size) {
  int got = 0;
  int retries = 10;
  while (got < size) {
    const ssize_t n = ::recv(m_sockfd, buf + got, static_cast<size_t>(size - got), 0);
    if (n > 0) {
      got += static_cast<int>(n);
      continue;
    }
    if (n == 0) break;
    if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && retries-- > 0) {
      CComm::Sleep(1);
      continue;
    }
    break;
  }
  return got;
}

void Socket::reset() {
  close();
  m_recv.clear();
  m_send.clear();
  m_skip = 0;
  m_frames = 0;
  m_frameLength = 0;
  m_frameClock.reset();
}

bool Socket::drop_frames() {
  // One pass over what is held, with one pop at the end: the frames of a
  // read cost a comparison and a copy of their length each. Locals, not the
  // members: stores through the char data would make the compiler reload
  // them for every frame.
  const char* data = m_recv.data();
  const uint32_t held = m_recv.length();
  uint32_t pos = 0;
  uint64_t skip = m_skip;
  uint64_t frames = m_frames;
  uint32_t frameLength = m_frameLength;
  bool ok = true;
  for (;;) {
    if (skip > 0) {
      // Header and body are dropped as they come: a connection holds no
      // more than one read's bytes, however long its frames are.
      const uint32_t left = held - pos;
      const uint32_t n = skip < left ? static_cast<uint32_t>(skip) : left;
      pos += n;
      skip -= n;
      if (skip > 0) break;
      ++frames;
      continue;
    }
    if (held - pos < 8) break;
    const uint32_t length = libryl::protocol::PeekFrameHeader(data + pos).len;
    // A frame announcing more than the server reads is a peer that does not
    // speak the framing: its connection is closed.
    if (!libryl::protocol::ServerReadsLength(length)) {
      RYL_ERROR("data format error,too large or too small need close");
      ok = false;
      break;
    }
    skip = 8ull + length;
    frameLength = length;
  }
  m_skip = skip;
  m_frames = frames;
  m_frameLength = frameLength;
  if (pos == held) {
    m_recv.reset();  // the block stays for the rest of the round
  } else if (pos > 0) {
    m_recv.pop(static_cast<int>(pos));
    m_recv.adjust();
  }
  return ok;
}

int Socket::do_read() {
  int total = 0;
  const uint64_t framesBefore = m_frames;
  // One block for the whole round, with room for a full read straight into
  // it: no overflow copy, no block taken and given back per read.
  if (!m_recv.make_room(kReadBytes)) {
    RYL_INFO("tcp socket:%d read data -1", m_sockfd);
    return 0;
  }
  while (total < kReadRoundBytes) {
    const int n = m_recv.read_data(m_sockfd);
    if (n == RecvBuf::kWouldBlock) break;
    if (n == -1) {
      RYL_INFO("tcp socket:%d read data -1", m_sockfd);
      return 0;
    }
    if (n == 0) {
      // Once per connection: limited, so that churn cannot fill the log.
      RYL_ERROR("tcp socket:%d,peer client closed!,conn:%p", m_sockfd, static_cast<void*>(this));
      return 0;
    }
    total += n;
    if (!drop_frames()) return 0;
  }
  const int result = total > 0 ? total : -1;
  // A header still in pieces announces nothing yet.
  const bool partial = m_skip > 0 || m_recv.length() > 0;
  m_frameClock.after_read(partial, m_frames != framesBefore, m_skip > 0 ? m_frameLength : 0,
                          libryl::protocol::FrameClock::Clock::now());
  // Between rounds a connection holds no block, only what is left of a
  // header: idle connections cost the shared pool nothing.
  if (m_recv.length() == 0) m_recv.clear();
  return result;
}

bool Socket::set_non_blocking() {
  const int flags = fcntl(m_sockfd, F_GETFL, 0);
  if (flags < 0) {
    RYL_ERROR("Socket::set_non_blocking(F_GETFL, O_NONBLOCK): errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  if (fcntl(m_sockfd, F_SETFL, flags | O_NONBLOCK) < 0) {
    RYL_ERROR("Socket::set_non_blocking(F_SETFL, O_NONBLOCK): errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  return true;
}

bool Socket::set_no_delay() { return libryl::sockopt::SetNoDelay(m_sockfd); }

bool Socket::set_send_buffer(int bytes) { return libryl::sockopt::SetSendBuffer(m_sockfd, bytes); }

bool Socket::set_recv_buffer(int bytes) { return libryl::sockopt::SetRecvBuffer(m_sockfd, bytes); }

int Socket::get_send_buffer() {
  const int size = libryl::sockopt::GetSendBuffer(m_sockfd);
  if (size >= 0) RYL_INFO("socket get send buffer %d byte", size);
  return size;
}

int Socket::get_recv_buffer() {
  const int size = libryl::sockopt::GetRecvBuffer(m_sockfd);
  if (size >= 0) RYL_INFO("socket get recv buffer %d byte", size);
  return size;
}

bool Socket::set_linger(bool on, int seconds) { return libryl::sockopt::SetLinger(m_sockfd, on, seconds); }

bool Socket::set_keep_alive() { return libryl::sockopt::SetKeepAlive(m_sockfd); }

bool Socket::set_reuse_addr() {
  if (!libryl::sockopt::Enable(m_sockfd, SOL_SOCKET, SO_REUSEADDR)) {
    RYL_ERROR("socket set sock reuse address error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  return true;
}

bool Socket::set_reuse_port() { return libryl::sockopt::SetReusePort(m_sockfd); }

ServerSocket::ServerSocket(const std::string& host, int port) : Socket(host, port) {
  m_sockfd = make_tcp_socket();
  if (m_sockfd < 0) {
    RYL_ERROR("create server socket error: errno=%d errstr=%s", errno, strerror(errno));
    return;
  }
  set_non_blocking();
  set_linger(true, 0);
  set_keep_alive();
  set_reuse_addr();
  // A socket that is not bound would listen on a port of the kernel's
  // choosing: the set-up stops here and the owner learns it from ok().
  if (!bind(host, port)) {
    close();
    return;
  }
  if (!listen(1024)) {
    close();
    return;
  }
  m_ok = true;
}

ServerSocket::~ServerSocket() = default;

ClientSocket::ClientSocket(const std::string& host, int port, int timeoutMs) : Socket(host, port) {
  m_sockfd = make_tcp_socket();
  if (m_sockfd < 0) {
    RYL_ERROR("create client socket error: errno=%d errstr=%s", errno, strerror(errno));
    return;
  }
  m_connected = connect(host, port, timeoutMs);
}

ClientSocket::~ClientSocket() = default;

}  // namespace socket
}  // namespace libryl

/*
 * Implements the client sockets over POSIX calls. A Socket makes its descriptor at construction
 * through create, and the TCP, unix-domain and UDP kinds add connecting and closing. Stream reads
 * and writes use non-blocking calls (MSG_DONTWAIT) paced by poll against a steady-clock deadline,
 * so no call waits past its time. A peer that vanishes clears the atomic connected flag. Connect
 * runs create again, so a socket closed by Shutdown can be connected anew with a fresh descriptor,
 * and the connection options are applied only once a connect succeeds.
 */
#include "rylcomm/socket/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/socket/SocketOptions.h"
#include "utils/utils_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at 0 so poll gets a non-negative time-out; a deadline
// already passed makes poll only check readiness and return at once.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// A null host becomes an empty string. The descriptor is made here, so a failed create leaves fd
// at -1 and later calls return early.
Socket::Socket(const char* host, uint16_t port, int type, bool isDomain)
    : m_isDomain(isDomain), m_port(port), m_type(type), m_host(host ? host : "") {
  create();
}

Socket::~Socket() { closeFd(); }

// Returns at once while a descriptor exists, which lets Connect call it every time. A type other
// than kStream or kDatagram makes no socket and logs nothing. SOCK_CLOEXEC keeps the descriptor
// out of programs this process executes.
void Socket::create() {
  if (m_fd >= 0) return;
  int family = m_isDomain ? AF_UNIX : AF_INET;
  if (m_type == kStream) {
    m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_isDomain) {
      RYL_TRACE("create unix domain  tcp socket,sock type:%d", m_type);
    } else {
      RYL_TRACE("create tcp socket,sock type:%d", m_type);
    }
  } else if (m_type == kDatagram) {
    m_fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_isDomain) {
      RYL_TRACE("create unix domain  udp socket,sock type:%d", m_type);
    } else {
      RYL_TRACE("create udp socket,sock type:%d", m_type);
    }
  } else {
    return;
  }
  if (m_fd < 0) RYL_ERROR("create socket error:%s,host:%s,type:%d", strerror(errno), m_host.c_str(), m_type);
}

// Closing always clears the connected flag, even when no descriptor was open.
void Socket::closeFd() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_connected.store(false);
}

void Socket::shutdownStream() {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
  m_connected.store(false);
}

// Only reads both buffer sizes; the values are dropped, and a failed read shows only in the log.
void Socket::setSocketopt() {
  get_send_buffer();
  get_recv_buffer();
}

// Example: room 100, atLeast 10. A first recv of 4 bytes (less than the 100 asked) sets wait, and
// poll waits for more. A second recv of 8 brings got to 12, so the call returns 12. With a timeout
// of 0 or less, the bytes already queued are still taken once before the first poll times out.
int Socket::readAtLeast(uint8_t* buf, int room, int atLeast, int timeoutMs) {
  if (m_fd < 0 || buf == nullptr || atLeast <= 0 || room < atLeast) return 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  int got = 0;
  bool wait = false;  // try the bytes already there first: a poll per read costs
  while (got < atLeast) {
    if (wait) {
      struct pollfd p = {m_fd, POLLIN, 0};
      int ready = ::poll(&p, 1, msLeft(deadline));
      // An interrupted poll is retried with the time left, since msLeft is taken again on each
      // pass.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;  // time is up
    }
    const int ask = room - got;
    ssize_t r = ::recv(m_fd, buf + got, static_cast<size_t>(ask), MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<int>(r);
      // A short read emptied the socket: the next bytes are waited for, not
      // asked for again at once.
      wait = r < ask;
      continue;
    }
    // Zero bytes from a stream socket mean the peer closed; whatever was gathered is dropped and 0
    // is returned.
    if (r == 0) {
      RYL_ERROR_ALWAYS("disconnect");
      m_connected.store(false);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = true;
      continue;
    }
    // A hard error (reset, closed descriptor): the stream is gone.
    m_connected.store(false);
    // Bytes already in buf are reported rather than lost; only a call that took nothing returns
    // -1.
    return got > 0 ? got : -1;
  }
  return got;
}

// Asks for the frame's whole capacity; a shorter result means the deadline passed or the peer
// closed.
int Socket::read(Frame& frame, int timeoutMs) {
  return readn(reinterpret_cast<uint8_t*>(frame.rawData()), static_cast<int>(frame.capacity()), timeoutMs);
}

int Socket::write(const Frame& frame, int timeoutMs) {
  // The size limit is checked by LibrarySendsFrame; a refused frame sends nothing and returns 0.
  if (!libryl::protocol::LibrarySendsFrame(frame.size())) {
    RYL_ERROR("frame length: %d  exceeds maximum length for sockets", static_cast<int>(frame.size()));
    return 0;
  }
  return write(frame.data(), frame.size(), timeoutMs);
}

int Socket::write(const char* data, uint32_t len, int timeoutMs) {
  // A null pointer is accepted only with length 0, which then sends nothing.
  if (m_fd < 0 || (data == nullptr && len > 0)) return 0;
  struct iovec whole = libryl::protocol::GatherPart(data, len);
  return writev(&whole, 1, timeoutMs);
}

// Example: parts of 10, 20 and 30 bytes. A sendmsg that takes 25 uses up the first part and leaves
// 15, so the second part is advanced by 15 to its last 5 bytes, and the next sendmsg starts there.
// Empty parts are dropped first so the inner loop never stops on one. More than 16 parts are
// refused with 0, since the copy is a fixed array.
int Socket::writev(const struct iovec* parts, int count, int timeoutMs) {
  if (m_fd < 0 || count <= 0 || count > 16) return 0;
  struct iovec iov[16];
  int first = 0, used = 0;
  for (int i = 0; i < count; ++i) {
    if (parts[i].iov_len > 0) iov[used++] = parts[i];
  }
  // A timeout of 0 or less waits kDefaultWaitMs instead, unlike readAtLeast, where it means no
  // wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : kDefaultWaitMs);
  size_t sent = 0;
  while (first < used) {
    struct msghdr msg = {};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(used - first);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE.
    // MSG_DONTWAIT keeps the call from blocking, so the deadline alone limits the wait.
    ssize_t r = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      size_t left = static_cast<size_t>(r);
      while (first < used && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < used) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) {
      RYL_TRACE("send error EINTR:result:%d,continue", static_cast<int>(r));
      continue;
    }
    // A full send buffer is waited out with poll for POLLOUT until the deadline; a time-out or
    // poll failure ends the loop with the partial count.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      RYL_TRACE("send error again: usleep 1ms");
      struct pollfd p = {m_fd, POLLOUT, 0};
      int left = msLeft(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) {
        RYL_ERROR("send to socket:%d blocked past its deadline", m_fd);
        break;
      }
      continue;
    }
    RYL_ERROR("send error %d,%sresult:%d break", errno, strerror(errno), static_cast<int>(r));
    break;
  }
  return static_cast<int>(sent);
}

// The wake descriptor is checked first, so false is returned even when the socket is readable too.
// POLLNVAL means m_fd is not an open descriptor, so the connection is marked down. A negative ms
// waits without limit, as poll does.
bool Socket::Select(int ms, int wakeFd) {
  if (m_fd < 0) return false;
  struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  struct pollfd& p = fds[0];
  int ready;
  do {
    ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return false;
  if (ready > 0 && wakeFd >= 0 && (fds[1].revents & POLLIN)) return false;
  if (ready > 0 && (p.revents & POLLNVAL)) {
    m_connected.store(false);
    RYL_ERROR_ALWAYS("connection closed,socket:%d", m_fd);
    return false;
  }
  if (ready > 0) return true;
  RYL_ERROR("something strange happen while waiting for socket in state:%d with error:%s ", ready, strerror(errno));
  return false;
}

// Keeps the other status flags by adding O_NONBLOCK to the current ones.
int Socket::setNONBLOCK() {
  int flags = fcntl(m_fd, F_GETFL, 0);
  fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
  return 0;
}

int Socket::setBLOCK() {
  int flags = fcntl(m_fd, F_GETFL, 0);
  fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
  return 0;
}

// Both time-outs are tried even when the first fails; the result is false if either failed. They
// bound blocking calls only, not the MSG_DONTWAIT calls in this file.
bool Socket::setTimeOut(int seconds) {
  struct timeval tv = {seconds, 0};
  bool ok = true;
  if (setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    RYL_ERROR("setsockopt SO_SNDTIMEO");
    ok = false;
  }
  if (setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    RYL_ERROR("setsockopt SO_RCVTIMEO");
    ok = false;
  }
  return ok;
}

// Returns the size asked for on success, not the size the kernel then reports.
int Socket::set_send_buffer(int n) { return libryl::sockopt::SetSendBuffer(m_fd, n) ? n : 0; }

int Socket::set_recv_buffer(int n) { return libryl::sockopt::SetRecvBuffer(m_fd, n) ? n : 0; }

int Socket::get_send_buffer() { return libryl::sockopt::GetSendBuffer(m_fd); }

int Socket::get_recv_buffer() { return libryl::sockopt::GetRecvBuffer(m_fd); }

// Text longer than the 256-byte buffer is cut by snprintf.
std::string Socket::GetErrorStr(int err) {
  char buf[256];
  snprintf(buf, sizeof buf, "linux ErrCode %d,errormsg:%s", err, strerror(err));
  return buf;
}

// inet_pton takes only a numeric IPv4 address, so a host name fails here. On EINPROGRESS, poll
// waits for writability, and SO_ERROR then holds the outcome. A timeout of 0 or less gives poll no
// time. The socket stays non-blocking afterwards.
bool TcpSocket::Connect(int timeoutMs) {
  create();
  if (m_fd < 0) return false;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_port);
  if (inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1) {
    RYL_ERROR("TcpSocket connect failed,errno:%d,errmsg:%s", EINVAL, "address does not parse");
    Shutdown();
    return false;
  }
  setNONBLOCK();
  int rc;
  do {
    rc = ::connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Only a connection under way is waited for; any other error ends here.
    if (errno != EINPROGRESS) {
      RYL_ERROR("TcpSocket connect failed,errno:%d,errmsg:%s", errno, strerror(errno));
      Shutdown();
      return false;
    }
    struct pollfd p = {m_fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : 0);
    } while (ready < 0 && errno == EINTR);
    // A time-out or poll error closes the descriptor without a log line.
    if (ready <= 0) {
      Shutdown();
      return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      RYL_ERROR("TcpSocket connect failed,errno:%d,errmsg:%s", err, strerror(err));
      Shutdown();
      return false;
    }
  }
  m_connected.store(true);
  RYL_INFO("TcpSocket connect Success");
  setSocketopt();
  return true;
}

// shutdown ends the stream for a thread still inside a call on it before close frees the
// descriptor number.
void TcpSocket::Shutdown() {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
  closeFd();
}

void TcpSocket::setSocketopt() {
  Socket::setSocketopt();
  // A close resets the connection instead of lingering.
  libryl::sockopt::SetLinger(m_fd, true, 0);
  // Keep-alive probes detect a dead peer on an idle link; TCP_NODELAY sends small writes at once.
  libryl::sockopt::SetKeepAlive(m_fd);
  libryl::sockopt::SetNoDelay(m_fd);
}

// The timeout is not used: any error from the non-blocking connect, EINPROGRESS or EAGAIN
// included, counts as failure and closes the descriptor.
bool DomainTcpSocket::Connect(int) {
  create();
  if (m_fd < 0) return false;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // A cut path would name another socket: refuse it.
  if (m_host.empty() || m_host.size() >= sizeof addr.sun_path) {
    RYL_ERROR("Tcp domain socket name:%s connect domain name:%s,Error:%d,%s", "", m_host.c_str(), ENAMETOOLONG,
              "path does not fit");
    Shutdown();
    return false;
  }
  // sun_path was zeroed with addr, and the length check leaves at least one spare byte, so the
  // path stays terminated.
  memcpy(addr.sun_path, m_host.c_str(), m_host.size());
  setNONBLOCK();
  int rc;
  do {
    rc = ::connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) {
    RYL_ERROR("Tcp domain socket name:%s connect domain name:%s,Error:%d,%s", "", m_host.c_str(), errno,
              strerror(errno));
    m_connected.store(false);
    Shutdown();
    return false;
  }
  m_connected.store(true);
  setSocketopt();
  RYL_DEBUG("Tcp domain socket name:%s connect domain name:%s Success", "", m_host.c_str());
  return true;
}

void DomainTcpSocket::Shutdown() {
  if (m_fd >= 0) RYL_DEBUG("close domain socket:%d,name:%s", m_fd, "");
  closeFd();
}

void UdpSocket::Shutdown() { closeFd(); }

int UdpSocket::read(uint8_t* buf, size_t size, int timeoutMs) { return readFrom(buf, size, timeoutMs, nullptr); }

// Select runs first, so an empty socket within timeoutMs yields 0. recvfrom then takes one
// datagram, cut to size bytes if longer.
int UdpSocket::readFrom(uint8_t* buf, size_t size, int timeoutMs, struct sockaddr_in* from) {
  if (!Select(timeoutMs)) return 0;
  struct sockaddr_in peer = {};
  socklen_t len = sizeof peer;
  ssize_t n = ::recvfrom(m_fd, buf, size, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&peer), &len);
  if (n < 0) {
    RYL_ERROR("recvfrom error:%s", strerror(errno));
    return -1;
  }
  if (from) *from = peer;
  return static_cast<int>(n);
}

int UdpSocket::write(const char* data, uint32_t len) {
  struct iovec whole = libryl::protocol::GatherPart(data, len);
  return send(&whole, 1);
}

// The address is parsed from m_host and m_port on every send, numeric IPv4 only. Without
// MSG_DONTWAIT, the send may block on a full buffer unless setNONBLOCK was called.
int UdpSocket::send(const struct iovec* parts, int count) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_port);
  if (inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1 || m_fd < 0) {
    RYL_ERROR("write frame failed with error:%s", "address does not parse");
    return 0;
  }
  struct msghdr msg = {};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_iov = const_cast<struct iovec*>(parts);
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
  if (n < 0) {
    RYL_ERROR("write frame failed with error:%s", strerror(errno));
    return 0;
  }
  return static_cast<int>(n);
}

// The size check keeps the length within the int result; the frame goes out as one datagram.
int UdpSocket::write(const Frame& frame) {
  if (frame.size() > static_cast<uint32_t>(INT_MAX)) {
    RYL_ERROR("frame length: %d  exceeds maximum length for sockets", static_cast<int>(frame.size()));
    return 0;
  }
  return write(frame.data(), frame.size());
}

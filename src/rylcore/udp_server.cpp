/*
 * Runs one UDP socket bound at construction and watched by its loop. do_read drains up to
 * kReadBatch datagrams per event, records each sender and size under the send lock, drops
 * malformed frames, and hands whole ones to the sink with this endpoint as the connection. Every
 * IConnection send funnels through reply. reply checks the size against kMaxReplyFactor times the
 * last request, then calls send_to, which writes one datagram with sendmsg under the same lock.
 */
#include "rylcore/udp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/ByteOrder.h"
#include "rylcore/event_loop.h"
#include "rylcore/net_addr.h"
#include "rylcore/setup_socket.h"
#include "rylcore/tcp_server.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

udp_server::udp_server(event_loop* loop, const char* ip, uint16_t port, IFrameSink* sink) : m_loop(loop), m_sink(sink) {
  ISocketServer::ignore_signals();
  SetupSocket s(AF_INET, SOCK_DGRAM);
  if (!s.ok()) {
    RYL_ERROR("create udp server");
    return;
  }
  struct sockaddr_in addr;
  if (!make_ipv4_addr(ip, port, addr)) {
    RYL_ERROR("bind error %s", "address does not parse");
    return;
  }
  // An unbound socket would take datagrams on a port of the kernel's choice.
  if (!s.bind(addr)) {
    m_bindError = errno;
    RYL_ERROR("bind error %s", strerror(m_bindError));
    return;
  }
  // Set before the loop watches it: the loop's thread reads it from then on.
  m_fd = s.fd();
  // With m_fd reset, valid() reports the failure and the destructor has nothing to close.
  if (m_loop == nullptr || m_loop->add_io_event(m_fd, server_read_callback, EPOLLIN, this) != 0) {
    m_fd = -1;
    return;
  }
  s.keep();
  RYL_INFO("udp server is running ip = %s, port = %d", ip ? ip : "", port);
}

udp_server::~udp_server() {
  // Whoever keeps the endpoint forgets it now: it never comes back, and a
  // new endpoint may be made at the same address. Its loop has stopped.
  notify();
  detachAll();
  if (m_fd >= 0) {
    if (m_loop) m_loop->del_io_event(m_fd);
    ::close(m_fd);
  }
}

void udp_server::server_read_callback(event_loop*, int, void* arg) { static_cast<udp_server*>(arg)->do_read(); }

void udp_server::do_read() {
  RYL_ASSERT_LOOP_THREAD(m_loop);
  // The batch bounds the work per event. Datagrams still queued raise the next read event.
  for (int i = 0; i < kReadBatch; ++i) {
    struct sockaddr_in from = {};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC reports the datagram's real size, so an oversized one is
    // recognised rather than read as a shorter frame.
    ssize_t n =
        ::recvfrom(m_fd, m_recvBuf, sizeof m_recvBuf, MSG_TRUNC, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // A retry after EINTR still uses up one of the batch's turns.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      RYL_ERROR("udp server recv from error %s", strerror(errno));
      return;
    }
    {
      // Recorded for every datagram received, including those rejected below, under the lock
      // because reply reads them from other threads.
      utility::LockGuard lock(m_sendLock);
      m_peer = from;
      m_requestBytes = static_cast<uint32_t>(n);
    }
    if (n < static_cast<ssize_t>(sizeof(_RylHeader))) {
      RYL_ERROR("error message head format error,port:%d,msgLen:%d", 0, static_cast<int>(n));
      continue;
    }
    const _RylHeader hdr = libryl::protocol::PeekFrameHeader(m_recvBuf);
    // With MSG_TRUNC, n can exceed the buffer, so 70000 fails the first test. The 64-bit sum keeps
    // a huge hdr.len from wrapping. The length announced plus the header must equal the datagram
    // exactly.
    if (n > kMaxDatagram || static_cast<uint64_t>(hdr.len) + sizeof hdr != static_cast<uint64_t>(n)) {
      RYL_ERROR("error message head format error,port:%d,msgLen:%d", hdr.port, static_cast<int>(hdr.len));
      continue;
    }
    // The payload starts just past the header, and passing this lets the handler answer through
    // reply.
    if (m_sink) m_sink->on_frame(hdr, m_recvBuf + sizeof hdr, hdr.len, this);
  }
}

struct sockaddr_in udp_server::current_peer() {
  utility::LockGuard lock(m_sendLock);
  return m_peer;
}

uint32_t udp_server::current_request_bytes() {
  utility::LockGuard lock(m_sendLock);
  return m_requestBytes;
}

int udp_server::reply(const struct iovec* parts, int count) {
  uint64_t total = 0;
  // The total is summed in 64 bits, so many large parts cannot wrap it before the limit check.
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  struct sockaddr_in peer;
  uint32_t request;
  {
    utility::LockGuard lock(m_sendLock);
    peer = m_peer;
    request = m_requestBytes;
  }
  // For example, a 100-byte request allows replies up to 300 bytes. Before any datagram the
  // request size is 0, so only an empty reply passes.
  if (!reply_allowed(total, request)) {
    RYL_ERROR("udp reply of %d bytes to a request of %d bytes not sent", static_cast<int>(total),
              static_cast<int>(request));
    return -1;
  }
  return send_to(peer, parts, count);
}

int udp_server::send_to(const struct sockaddr_in& peer, const struct iovec* parts, int count) {
  if (m_fd < 0 || count <= 0 || count > kMaxSendParts) return -1;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  if (total > static_cast<size_t>(kMaxDatagram)) {
    RYL_ERROR("msglen:%d too big message", static_cast<int>(total));
    return -1;
  }
  struct msghdr msg = {};
  msg.msg_name = const_cast<struct sockaddr_in*>(&peer);
  msg.msg_namelen = sizeof peer;
  msg.msg_iov = const_cast<struct iovec*>(parts);
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n;
  {
    // Holding the lock keeps each datagram whole and in order among sending threads.
    utility::LockGuard lock(m_sendLock);
    do {
      n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    RYL_ERROR("sendto error:%s", strerror(errno));
    return -1;
  }
  return static_cast<int>(n);
}

// The generation is ignored (always 1), and success is 0 rather than a byte count.
int udp_server::send_parts(const struct iovec* parts, int count, uint64_t) {
  if (count <= 0 || count > kMaxSendParts) return -1;
  return reply(parts, count) < 0 ? -1 : 0;
}

// The plain sends return the datagram's byte count (the header send 0), as
// the server's embedding interface passes them on.
int udp_server::send_message(const char* data, int len, int port) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  // Leaves room for the frame header, so the whole frame fits in kMaxDatagram.
  if (len > kMaxDatagram - static_cast<int>(libryl::protocol::kFrameHeaderBytes)) {
    RYL_ERROR("msglen:%d too big message", len);
    return -1;
  }
  libryl::protocol::PlainFrame frame(static_cast<uint16_t>(port), data, static_cast<uint32_t>(len));
  return reply(frame.parts(), frame.count());
}

int udp_server::send_message(const char* data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  if (len > kMaxDatagram) {
    RYL_ERROR("msglen:%d too big message", len);
    return -1;
  }
  struct iovec part = libryl::protocol::GatherPart(data, static_cast<size_t>(len));
  return reply(&part, 1);
}

int udp_server::send_message(const _ZeQHeader& header, uint16_t port, const char* data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  if (len >
      kMaxDatagram - static_cast<int>(libryl::protocol::kFrameHeaderBytes + libryl::protocol::kReplyHeaderBytes)) {
    RYL_ERROR("msglen:%d too big message", len);
    return -1;
  }
  libryl::protocol::ReplyFrame frame(port, header, data, static_cast<uint32_t>(len));
  // For example, a 40-byte request allows 120 bytes, so a 500-byte reply frame is replaced by a
  // payload-free frame carrying the error. That frame is still subject to the same limit in reply.
  if (!reply_allowed(frame.size(), current_request_bytes())) {
    // Too large to answer over UDP: the requester learns why.
    libryl::protocol::ReplyFrame error(port, libryl::protocol::WithError(header, RYL_PACKET_TOO_LONG), nullptr, 0);
    return reply(error.parts(), error.count()) < 0 ? -1 : 0;
  }
  return reply(frame.parts(), frame.count()) < 0 ? -1 : 0;
}

uint16_t udp_server::bound_port() const {
  struct sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  // 0 when there is no socket or getsockname fails.
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

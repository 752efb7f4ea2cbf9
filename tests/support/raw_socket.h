#pragma once
// Plain blocking client sockets for tests: they speak the frames byte by byte
// so that tests see exactly what goes over the wire.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace rawsock {

inline int tcpConnect(uint16_t port, const char* ip = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A TCP connection from the local address `from` (its port chosen by the
// kernel) to ip:port; -1 when it cannot be made.
inline int tcpConnectFrom(const char* from, uint16_t port, const char* ip) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in src = {};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

inline int unixConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int udpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  return fd;
}

inline bool sendTo(int fd, uint16_t port, const std::string& bytes) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) ==
         static_cast<ssize_t>(bytes.size());
}

// One datagram, or "" when none arrives within timeoutMs.
inline std::string recvDatagram(int fd, int timeoutMs) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return "";
  std::string buf(70000, '\0');
  ssize_t n = recv(fd, &buf[0], buf.size(), 0);
  buf.resize(n > 0 ? n : 0);
  return buf;
}

inline bool writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

// Reads exactly n bytes, or what arrived before the deadline or end of stream.
inline std::string readExact(int fd, size_t n, int timeoutMs = 10000) {
  std::string out;
  out.reserve(n);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = recv(fd, buf, want, 0);
    if (r <= 0) break;
    out.append(buf, r);
  }
  return out;
}

// True when the peer ends the stream (or resets it) within timeoutMs.
// Bytes that arrive meanwhile are discarded.
inline bool waitClosed(int fd, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

// Wire frames.
inline std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

inline std::string rylHeader(uint8_t version, uint16_t port, uint32_t len) {
  // clang-format off
  unsigned char h[8] = {0, version, static_cast<unsigned char>(port & 0xFF), static_cast<unsigned char>(port >> 8),
                        static_cast<unsigned char>(len & 0xFF), static_cast<unsigned char>((len >> 8) & 0xFF),
                        static_cast<unsigned char>((len >> 16) & 0xFF), static_cast<unsigned char>(len >> 24)};
  // clang-format on
  return bytesOf(h, 8);
}

inline std::string be32(uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return bytesOf(b, 4);
}

inline std::string be16(uint16_t v) {
  unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return bytesOf(b, 2);
}

// The 13-byte request/reply header, network order.
inline std::string zeqHeader(uint32_t error, uint32_t invokeId, uint16_t cmd, uint8_t direction) {
  return be32(error) + be32(invokeId) + be16(cmd) + be16(0) + std::string(1, static_cast<char>(direction));
}

inline std::string plainFrame(uint16_t port, const std::string& payload) {
  return rylHeader(0, port, static_cast<uint32_t>(payload.size())) + payload;
}

// Frame A: a request with its identifier pair.
inline std::string requestFrame(uint16_t port, uint32_t invokeId, uint32_t group, uint32_t offset,
                                const std::string& payload, uint16_t cmd = 9) {
  std::string body = zeqHeader(0, invokeId, cmd, 0) + be32(group) + be32(offset) + payload;
  return rylHeader(1, port, static_cast<uint32_t>(body.size())) + body;
}

}  // namespace rawsock

namespace rawsock {

inline std::string le16(uint16_t v) { return bytesOf(&v, 2); }
inline std::string le32(uint32_t v) { return bytesOf(&v, 4); }

// Reads one whole frame (header and body); "" on time-out or end of stream.
inline std::string readFrame(int fd, int timeoutMs = 10000) {
  std::string hdr = readExact(fd, 8, timeoutMs);
  if (hdr.size() != 8) return "";
  uint32_t len;
  std::memcpy(&len, hdr.data() + 4, 4);
  std::string body = readExact(fd, len, timeoutMs);
  if (body.size() != len) return "";
  return hdr + body;
}

}  // namespace rawsock

namespace rawsock {

// The registration record of port 102, as the wire carries it.
inline std::string cmpRecord(uint16_t cmd, uint32_t err, const std::string& name, uint32_t w1, uint32_t w2,
                             bool withPort, uint32_t port, uint8_t type = 0) {
  std::string r = std::string(1, static_cast<char>(type)) + le16(cmd) + le32(err) +
                  le16(static_cast<uint16_t>(name.size())) + le32(w1) + le32(w2) + name;
  if (withPort) r += le32(port);
  return r;
}

// The forward header between server and component.
inline std::string forwardHeader(uint8_t version, uint16_t src, uint16_t dst, uint32_t messageId) {
  return std::string(1, static_cast<char>(version)) + le32(0) + le16(src) + le16(dst) + le32(messageId);
}

// Frame B: a client's request as the server forwards it to a component.
inline std::string forwardedRequest(uint16_t port, uint32_t invokeId, uint32_t group, uint32_t offset, uint16_t client,
                                    uint16_t component, const std::string& payload) {
  std::string body = zeqHeader(0, invokeId, 9, 0) + be32(group) + be32(offset) +
                     forwardHeader(1, client, component, invokeId) + payload;
  return rylHeader(1, port, static_cast<uint32_t>(body.size())) + body;
}

}  // namespace rawsock

#pragma once
// A listening socket for tests that play the server side of a client
// connection byte by byte: accept one peer at a time and read or write raw
// bytes on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "raw_socket.h"

class FakeServer {
 public:
  // TCP on 127.0.0.1:port (0 picks a free port).
  explicit FakeServer(uint16_t port = 0) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bind(m_listen, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(m_listen, 16);
    socklen_t len = sizeof addr;
    getsockname(m_listen, reinterpret_cast<struct sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
  }
  // A unix-domain listener at path.
  explicit FakeServer(const std::string& path) : m_path(path) {
    unlink(path.c_str());
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bind(m_listen, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(m_listen, 16);
  }
  ~FakeServer() {
    closePeer();
    close(m_listen);
    if (!m_path.empty()) unlink(m_path.c_str());
  }

  uint16_t port() const { return m_port; }
  // Accepts the next peer within timeoutMs; false when none came.
  bool accept(int timeoutMs = 10000) {
    struct pollfd p = {m_listen, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    closePeer();
    m_peer = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_peer >= 0;
  }
  int peer() const { return m_peer; }
  bool send(const std::string& bytes) { return rawsock::writeAll(m_peer, bytes); }
  std::string read(size_t n, int timeoutMs = 10000) { return rawsock::readExact(m_peer, n, timeoutMs); }
  std::string readFrame(int timeoutMs = 10000) { return rawsock::readFrame(m_peer, timeoutMs); }
  void closePeer() {
    if (m_peer >= 0) close(m_peer);
    m_peer = -1;
  }

 private:
  int m_listen = -1;
  int m_peer = -1;
  uint16_t m_port = 0;
  std::string m_path;
};

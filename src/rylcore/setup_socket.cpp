/*
 * Each socket call reports success as a bool; keep() sets m_fd to -1 so the destructor no longer
 * closes the descriptor handed out.
 */
#include "rylcore/setup_socket.h"

#include <unistd.h>

SetupSocket::SetupSocket(int family, int type) : m_fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}

SetupSocket::~SetupSocket() {
  if (m_fd >= 0) ::close(m_fd);
}

bool SetupSocket::bindTo(const struct sockaddr* addr, socklen_t len) { return ::bind(m_fd, addr, len) == 0; }

bool SetupSocket::listen() { return ::listen(m_fd, SOMAXCONN) == 0; }

int SetupSocket::keep() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

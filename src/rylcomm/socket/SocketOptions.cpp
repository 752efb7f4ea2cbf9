/*
 * Wraps setsockopt and getsockopt for integer and linger options, one system call per function.
 * Each named setter logs its failure with errno and its text, and the getters return -1 when the
 * read fails.
 */
#include "rylcomm/socket/SocketOptions.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include "utils/utils_log.h"

namespace libryl {
namespace sockopt {

namespace {

// True only when setsockopt returns 0; errno is left set for the caller's log line.
bool setInt(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value) == 0; }

// The value, or -1 with errno set.
int getInt(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

}  // namespace

// Writes 1, the value that switches a boolean socket option on.
bool Enable(int fd, int level, int name) { return setInt(fd, level, name, 1); }

// With on and 0 seconds, a close discards unsent data and resets the connection; with on false,
// the seconds are ignored by the kernel.
bool SetLinger(int fd, bool on, int seconds) {
  struct linger l;
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    RYL_ERROR("socket set sock linger error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  return true;
}

bool SetKeepAlive(int fd) {
  if (!Enable(fd, SOL_SOCKET, SO_KEEPALIVE)) {
    RYL_ERROR("socket set sock keep alive error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  return true;
}

bool SetReusePort(int fd) {
  if (!Enable(fd, SOL_SOCKET, SO_REUSEPORT)) {
    RYL_ERROR("socket set sock reuser port error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  return true;
}

// Turns off Nagle's delay so small writes go out at once; success is logged at INFO.
bool SetNoDelay(int fd) {
  if (!Enable(fd, IPPROTO_TCP, TCP_NODELAY)) {
    RYL_ERROR("socket set TCP_NODELAY error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  RYL_INFO("socket set TCP_NODELAY Success");
  return true;
}

// The kernel may keep a different size (Linux doubles it), so the size logged is the one asked
// for.
bool SetSendBuffer(int fd, int bytes) {
  if (!setInt(fd, SOL_SOCKET, SO_SNDBUF, bytes)) {
    RYL_ERROR("socket set send buffer error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  RYL_INFO("socket set send buffer %d byte", bytes);
  return true;
}

bool SetRecvBuffer(int fd, int bytes) {
  if (!setInt(fd, SOL_SOCKET, SO_RCVBUF, bytes)) {
    RYL_ERROR("socket set recv buffer error: errno=%d errstr=%s", errno, strerror(errno));
    return false;
  }
  RYL_INFO("socket set recv buffer %d byte", bytes);
  return true;
}

// errno is still the one getsockopt set when the error is logged, since nothing runs in between.
int GetSendBuffer(int fd) {
  const int size = getInt(fd, SOL_SOCKET, SO_SNDBUF);
  if (size < 0) RYL_ERROR("socket get send buffer error: errno=%d errstr=%s", errno, strerror(errno));
  return size;
}

int GetRecvBuffer(int fd) {
  const int size = getInt(fd, SOL_SOCKET, SO_RCVBUF);
  if (size < 0) RYL_ERROR("socket get recv buffer error: errno=%d errstr=%s", errno, strerror(errno));
  return size;
}

}  // namespace sockopt
}  // namespace libryl

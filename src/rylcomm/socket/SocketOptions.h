#pragma once
// The socket options that both socket families set, the client sockets and
// the standalone socket server's, and the listeners too: each option written
// once, with the lines it logs. Plain functions on a descriptor the caller
// owns; safe from any thread (one system call each).
namespace libryl {
namespace sockopt {

// Turns an on/off option on; false (errno set) when it failed. Logs nothing:
// for the options whose callers log their own texts.
bool Enable(int fd, int level, int name);

// SO_LINGER {on, seconds}; SO_KEEPALIVE on; SO_REUSEPORT on. A failure is
// logged at ERROR with the error number and its text.
bool SetLinger(int fd, bool on, int seconds);
bool SetKeepAlive(int fd);
bool SetReusePort(int fd);
// TCP_NODELAY on: INFO "socket set TCP_NODELAY Success", or the error.
bool SetNoDelay(int fd);

// SO_SNDBUF / SO_RCVBUF to bytes: INFO with the size, or the error.
bool SetSendBuffer(int fd, int bytes);
bool SetRecvBuffer(int fd, int bytes);
// The current SO_SNDBUF / SO_RCVBUF, or -1 after logging the error.
int GetSendBuffer(int fd);
int GetRecvBuffer(int fd);

}  // namespace sockopt
}  // namespace libryl

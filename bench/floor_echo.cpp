// The floor: the least a server can do with these frames, done the way a
// good reactor does it. An epoll echo server with one loop per thread; one
// acceptor hands the connections to the loops in turn (as rylserver does; the
// kernel's SO_REUSEPORT hashing spreads a few connections unevenly), and the
// frames wholly in one read go back with one writev straight from the read
// buffer. When the socket is full the rest waits in the connection's output
// for EPOLLOUT (no spinning: the loop serves its other connections), and the
// connection reads on only while that output stays under a bound.
//   floor_echo --tcp PORT [--unix PATH] [--threads N]
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each connection reads into its own buffer; a partial frame stays at the
// front. Replies the socket would not take wait in `out` (from `outHead` on)
// until EPOLLOUT; while they wait the connection reads on only until `out`
// holds kOutBound bytes, then leaves its peer to wait on its own send buffer.
// Owned by the one loop thread it was handed to.
struct Conn {
  int fd = -1;
  std::vector<char> buf = std::vector<char>(1 << 17);
  size_t held = 0;
  std::vector<char> out;
  size_t outHead = 0;
  uint32_t armed = EPOLLIN;  // the events asked of epoll now
};

constexpr size_t kOutBound = 1u << 20;

int listenTcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    perror("floor_echo tcp");
    exit(1);
  }
  return fd;
}

int listenUnix(const std::string& path) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    perror("floor_echo unix");
    exit(1);
  }
  return fd;
}

// One loop: its own epoll set, and a pipe on which the acceptor hands it
// connections.
struct Loop {
  int ep = -1;
  int handIn[2] = {-1, -1};
  std::thread thread;
};

void arm(int ep, Conn* c, uint32_t events) {
  if (c->armed == events) return;
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.ptr = c;
  epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  c->armed = events;
}

void drop(int ep, Conn* c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  delete c;
}

// Writes what waits in `out`; false when the connection is gone.
bool flush(Conn* c) {
  while (c->outHead < c->out.size()) {
    ssize_t w = write(c->fd, c->out.data() + c->outHead, c->out.size() - c->outHead);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return false;
    }
    c->outHead += static_cast<size_t>(w);
  }
  c->out.clear();  // keeps its capacity: no allocation once a connection has backed up once
  c->outHead = 0;
  return true;
}

// Sends `n` reply bytes at `p`: straight from the read buffer when nothing
// waits before them, otherwise (and for what the socket would not take) into
// `out`. False when the connection is gone.
bool reply(Conn* c, const char* p, size_t n) {
  if (c->outHead == c->out.size()) {
    struct iovec iov = {const_cast<char*>(p), n};
    while (iov.iov_len > 0) {
      ssize_t w = writev(c->fd, &iov, 1);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return false;
      }
      iov.iov_base = static_cast<char*>(iov.iov_base) + w;
      iov.iov_len -= static_cast<size_t>(w);
    }
    p = static_cast<const char*>(iov.iov_base);
    n = iov.iov_len;
  }
  if (n > 0) c->out.insert(c->out.end(), p, p + n);
  return true;
}

// One read round: the whole frames it completes go back in one write.
bool readRound(Conn* c) {
  if (c->buf.size() - c->held < 65536) c->buf.resize(c->held + 65536 + (1 << 17));
  ssize_t r = read(c->fd, c->buf.data() + c->held, c->buf.size() - c->held);
  if (r < 0) return errno == EAGAIN || errno == EINTR;
  if (r == 0) return false;
  char* data = c->buf.data();
  size_t size = c->held + static_cast<size_t>(r);
  size_t used = 0;
  while (size - used >= 8) {
    uint32_t len;
    memcpy(&len, data + used + 4, 4);
    if (size - used - 8 < len) break;
    used += 8 + len;
  }
  if (used > 0 && !reply(c, data, used)) return false;
  if (used > 0 && used < size) std::memmove(data, data + used, size - used);
  c->held = size - used;
  return true;
}

void serve(Loop* self) {
  struct epoll_event events[64];
  for (;;) {
    int n = epoll_wait(self->ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      Conn* c = static_cast<Conn*>(events[i].data.ptr);
      if (c == nullptr) {
        int fd;
        while (read(self->handIn[0], &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd)) {
          Conn* added = new Conn;
          added->fd = fd;
          struct epoll_event ev = {};
          ev.events = EPOLLIN;
          ev.data.ptr = added;
          epoll_ctl(self->ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      const uint32_t got = events[i].events;
      if ((got & EPOLLOUT) && !flush(c)) {
        drop(self->ep, c);
        continue;
      }
      if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (c->armed & EPOLLIN) && !readRound(c)) {
        drop(self->ep, c);
        continue;
      }
      const size_t waiting = c->out.size() - c->outHead;
      arm(self->ep, c, (waiting < kOutBound ? EPOLLIN : 0u) | (waiting > 0 ? EPOLLOUT : 0u));
    }
  }
}

void acceptLoop(std::vector<int> listeners, std::vector<Loop*> loops) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int l : listeners) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = l;
    epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  }
  size_t next = 0;
  struct epoll_event events[8];
  for (;;) {
    int n = epoll_wait(ep, events, 8, -1);
    for (int i = 0; i < n; ++i) {
      int c;
      while ((c = accept4(events[i].data.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Loop* to = loops[next++ % loops.size()];
        if (write(to->handIn[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) close(c);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  uint16_t port = 0;
  std::string path;
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--tcp") port = static_cast<uint16_t>(atoi(argv[i + 1]));
    if (k == "--unix") path = argv[i + 1];
    if (k == "--threads") threads = atoi(argv[i + 1]);
  }
  std::vector<int> listeners;
  if (port) listeners.push_back(listenTcp(port));
  if (!path.empty()) listeners.push_back(listenUnix(path));
  std::vector<Loop*> loops;
  for (int t = 0; t < (threads > 0 ? threads : 1); ++t) {
    Loop* l = new Loop;
    l->ep = epoll_create1(EPOLL_CLOEXEC);
    if (pipe2(l->handIn, O_NONBLOCK | O_CLOEXEC) != 0) {
      perror("floor_echo pipe");
      return 1;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(l->ep, EPOLL_CTL_ADD, l->handIn[0], &ev);
    l->thread = std::thread(serve, l);
    loops.push_back(l);
  }
  acceptLoop(listeners, loops);
}

// The floor: the least a server can do with these frames, done the way a
// good reactor does it. An epoll echo server with one loop per thread; one
// acceptor hands the connections to the loops in turn (as rylserver does; the
// kernel's SO_REUSEPORT hashing spreads a few connections unevenly), and the
// frames wholly in one read go back with one writev straight from the read
// buffer.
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
#include <unordered_map>
#include <vector>

namespace {

// Each connection reads into its own buffer; a partial frame stays at the front.
struct Conn {
  std::vector<char> buf = std::vector<char>(1 << 17);
  size_t held = 0;
};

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

bool writeAllv(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t w = writev(fd, iov, count);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;  // the benchmark's peers always read
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// One loop: its own epoll set, and a pipe on which the acceptor hands it
// connections.
struct Loop {
  int ep = -1;
  int handIn[2] = {-1, -1};
  std::thread thread;
};

void serve(Loop* self) {
  std::unordered_map<int, Conn> conns;
  struct epoll_event events[64];
  for (;;) {
    int n = epoll_wait(self->ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == self->handIn[0]) {
        int c;
        while (read(self->handIn[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
          struct epoll_event ev = {};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(self->ep, EPOLL_CTL_ADD, c, &ev);
          conns[c];
        }
        continue;
      }
      Conn& conn = conns[fd];
      if (conn.buf.size() - conn.held < 65536) conn.buf.resize(conn.held + 65536 + (1 << 17));
      ssize_t r = read(fd, conn.buf.data() + conn.held, conn.buf.size() - conn.held);
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        epoll_ctl(self->ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(fd);
        continue;
      }
      char* data = conn.buf.data();
      size_t size = conn.held + static_cast<size_t>(r);
      size_t used = 0;
      while (size - used >= 8) {
        uint32_t len;
        memcpy(&len, data + used + 4, 4);
        if (size - used - 8 < len) break;
        used += 8 + len;
      }
      // The whole frames are contiguous: one write sends them all.
      struct iovec all = {data, used};
      if (used > 0 && !writeAllv(fd, &all, 1)) {
        epoll_ctl(self->ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(fd);
        continue;
      }
      if (used > 0 && used < size) std::memmove(data, data + used, size - used);
      conn.held = size - used;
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
    ev.data.fd = l->handIn[0];
    epoll_ctl(l->ep, EPOLL_CTL_ADD, l->handIn[0], &ev);
    l->thread = std::thread(serve, l);
    loops.push_back(l);
  }
  acceptLoop(listeners, loops);
}

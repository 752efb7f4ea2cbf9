// The floor: the least a server can do with these frames. A minimal epoll
// echo server that reads whole frames and writes each back unchanged, with
// one loop per thread (SO_REUSEPORT spreads TCP connections over them).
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
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Conn {
  std::vector<char> in;
};

int listenTcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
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
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
    perror("floor_echo unix");
    exit(1);
  }
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;  // the benchmark's peers always read
    return false;
  }
  return true;
}

void loop(std::vector<int> listeners) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int l : listeners) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = l;
    epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  }
  std::unordered_map<int, Conn> conns;
  std::vector<char> buf(1 << 20);
  struct epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      bool isListener = false;
      for (int l : listeners) isListener |= (l == fd);
      if (isListener) {
        int c;
        while ((c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          int on = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          struct epoll_event ev = {};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          conns[c];
        }
        continue;
      }
      Conn& conn = conns[fd];
      ssize_t r = read(fd, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(fd);
        continue;
      }
      // Frames wholly in this read go straight back; only a partial one is kept.
      const char* data = buf.data();
      size_t size = static_cast<size_t>(r);
      if (!conn.in.empty()) {
        conn.in.insert(conn.in.end(), buf.data(), buf.data() + r);
        data = conn.in.data();
        size = conn.in.size();
      }
      size_t used = 0;
      while (size - used >= 8) {
        uint32_t len;
        memcpy(&len, data + used + 4, 4);
        if (size - used - 8 < len) break;
        if (!writeAll(fd, data + used, 8 + len)) break;
        used += 8 + len;
      }
      if (conn.in.empty()) {
        conn.in.assign(data + used, data + size);
      } else {
        conn.in.erase(conn.in.begin(), conn.in.begin() + static_cast<long>(used));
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
  int unixFd = path.empty() ? -1 : listenUnix(path);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    std::vector<int> listeners;
    if (port) listeners.push_back(listenTcp(port));
    if (unixFd >= 0) listeners.push_back(unixFd);  // shared; EPOLLEXCLUSIVE wakes one loop
    pool.emplace_back(loop, listeners);
  }
  for (auto& t : pool) t.join();
}

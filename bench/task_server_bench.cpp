// The task server's read path under load, beside a floor: plain epoll
// loops, as many as the task server has workers, that read and drop the
// same frames with no dispatcher and no re-arming. Each round opens C client connections that write their
// frames as fast as the sockets take them; the time runs until the server
// has dropped every frame. Servers and clients are pinned to separate cores
// when the machine has four or more.
//   task_server_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ryl/server/CTcpServer.h"
#include "rylserver/socket/SocketHandler.h"
#include "utils/utils_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The CPUs the benchmark was started on (its affinity), ascending, as read
// at the first call, before anything is pinned: taskset or a cpuset may
// leave out any of 0 to hardware_concurrency() - 1.
const std::vector<int>& allowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) out.push_back(c);
      }
    }
    return out;
  }();
  return cpus;
}

// Pins the calling thread to count of those CPUs from the first-th on.
void pin(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < count; ++i) CPU_SET(allowedCpus()[static_cast<size_t>(first + i)], &set);
  sched_setaffinity(0, sizeof set, &set);
}

int listenOn(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 1024);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The floor: as many level-triggered epoll loops as the task server has
// workers, connections dealt to them in turn by the first one's accept, a
// 256 KiB read per wake, frames dropped as their bytes pass. No hand-over,
// no re-arming, no pooled buffers.
class Floor {
 public:
  explicit Floor(int loops) : m_listen(listenOn(&m_port)) {
    for (int i = 0; i < loops; ++i) m_eps.push_back(epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_listen;
    epoll_ctl(m_eps[0], EPOLL_CTL_ADD, m_listen, &ev);
    for (int i = 0; i < loops; ++i) m_threads.emplace_back([this, i] { loop(i); });
  }
  ~Floor() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
  }
  uint16_t port() const { return m_port; }
  uint64_t frames() const { return m_frames.load(); }

 private:
  struct Conn {
    uint64_t skip = 0;
    unsigned char head[8];
    int have = 0;
  };
  void loop(int self) {
    std::vector<char> buf(256 << 10);
    epoll_event evs[64];
    while (!m_stop) {
      int n = epoll_wait(m_eps[self], evs, 64, 100);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == m_listen) {
          for (int c; (c = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            m_conns[c] = Conn();
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            epoll_ctl(m_eps[m_next++ % m_eps.size()], EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) {
          if (r == 0 || (errno != EAGAIN && errno != EINTR)) close(fd);
          continue;
        }
        Conn& c = m_conns[fd];
        size_t pos = 0;
        uint64_t dropped = 0;
        while (pos < static_cast<size_t>(r)) {
          if (c.skip > 0) {
            size_t take = std::min<uint64_t>(c.skip, r - pos);
            pos += take;
            c.skip -= take;
            if (c.skip == 0) ++dropped;
            continue;
          }
          uint32_t len;
          if (c.have == 0 && r - pos >= 8) {
            std::memcpy(&len, buf.data() + pos + 4, 4);
            pos += 8;
          } else {
            while (c.have < 8 && pos < static_cast<size_t>(r)) c.head[c.have++] = buf[pos++];
            if (c.have < 8) break;
            std::memcpy(&len, c.head + 4, 4);
            c.have = 0;
          }
          if (len == 0) {
            ++dropped;
          } else {
            c.skip = len;
          }
        }
        m_frames += dropped;
      }
    }
  }
  uint16_t m_port = 0;
  int m_listen;
  std::vector<int> m_eps;
  size_t m_next = 0;
  std::vector<Conn> m_conns = std::vector<Conn>(65536);
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_frames{0};
  std::vector<std::thread> m_threads;
};

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

std::string frames(int count, int body) {
  std::string one(8 + body, 'x');
  one[0] = 0;
  one[1] = 0;
  one[2] = 100;
  one[3] = 0;
  uint32_t len = static_cast<uint32_t>(body);
  std::memcpy(&one[4], &len, 4);
  std::string all;
  all.reserve(one.size() * count);
  for (int i = 0; i < count; ++i) all += one;
  return all;
}

// Frames per second until `counted` reaches what the clients sent.
template <class Count>
double round(uint16_t port, int conns, const std::string& burst, int bursts, uint64_t perBurst, Count counted,
             int clientCore, int clientCores) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) fds.push_back(connectTo(port));
  const uint64_t start = counted();
  const uint64_t want = start + perBurst * bursts * conns;
  auto t0 = Clock::now();
  std::vector<std::thread> writers;
  for (int fd : fds) {
    writers.emplace_back([&, fd] {
      if (clientCores > 0) pin(clientCore, clientCores);
      for (int b = 0; b < bursts; ++b) {
        size_t off = 0;
        while (off < burst.size()) {
          ssize_t n = send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += n;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  while (counted() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) close(fd);
  return static_cast<double>(want - start) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  SetLogLevel(LIBLOG_CRITICAL);  // a line per connection would be measured too
  const int cores = static_cast<int>(allowedCpus().size());
  const int serverCores = cores >= 4 ? cores / 2 : 0;
  if (serverCores > 0) pin(0, serverCores);  // the servers' threads inherit it

  libryl::server::CTcpServer server;
  server.listen("127.0.0.1", 0);
  server.set_threads(5);
  if (!server.start()) {
    std::fprintf(stderr, "the task server did not start\n");
    return 1;
  }
  libryl::socket::SocketHandler& handler = libryl::socket::SocketHandler::instance();
  const uint16_t taskPort = static_cast<uint16_t>(handler.listen_port());
  Floor floor(5);

  std::printf("| connections | frame bytes | task server frames/s | floor frames/s | task / floor |\n");
  std::printf("|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (int conns : {1, 6}) {
    for (int body : {56, 1016}) {
      // About 512 MiB per connection and round.
      const int perBurst = body < 100 ? 4096 : 512;
      const std::string burst = frames(perBurst, body);
      const int bursts = static_cast<int>((512u << 20) / burst.size());
      std::vector<double> task, base;
      for (int r = 0; r < rounds; ++r) {
        // The task server counts the frames of connections armed at the
        // moment; its connections stay open until the count is in.
        task.push_back(round(
            taskPort, conns, burst, bursts, perBurst, [&] { return handler.frames(); }, serverCores,
            cores - serverCores > 0 && serverCores > 0 ? cores - serverCores : 0));
        base.push_back(round(
            floor.port(), conns, burst, bursts, perBurst, [&] { return floor.frames(); }, serverCores,
            cores - serverCores > 0 && serverCores > 0 ? cores - serverCores : 0));
        // Closed connections leave the armed set: wait for the pool to fill.
        while (handler.armed() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::sort(task.begin(), task.end());
      std::sort(base.begin(), base.end());
      const double t = task[task.size() / 2], f = base[base.size() / 2];
      std::printf("| %d | %d | %.0f | %.0f | %.2f |\n", conns, body + 8, t, f, t / f);
      std::fflush(stdout);
    }
  }
  server.stop();
  return 0;
}

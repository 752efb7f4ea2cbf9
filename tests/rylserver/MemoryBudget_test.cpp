// The server's memory under every kind of flood at once, through the real
// rylserver program and components of the component library in this
// process, in the sandbox (adapter ryl0 10.77.0.2/24, so that network
// clients come from an address that is not loopback): whatever its peers
// do, what the server holds for them stays inside its memory budget.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"
#include "ryl/libryl.h"
#include "ryl/librylCmp.h"
#include "rylcomm/protocol/Protocol.h"
#include "server_process.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // resident memory under a sanitizer is its own
#else
constexpr bool kSanitized = false;
#endif

const char* kAddress = "10.77.0.2";
const char* kUnixPath = "/var/tmp/ryl/rylserver";
constexpr size_t kMiB = 1u << 20;

// Closed, the components' handlers hold the request they run: their one
// receive thread reads nothing more, and the server's output to them backs up.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> seen{0};
  void set(bool o) {
    std::lock_guard<std::mutex> lock(m);
    open = o;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(m);
    ++seen;
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return open; });
  }
};
Gate g_gate;

void stall(uint16_t port, const char*, uint32_t, _msg_request req, void*) {
  g_gate.pass();
  int result = -1;
  librylcmp_send(port, "ok", 2, 5000, &result, req);
}

std::string topicFrame(const std::string& action, const std::string& topic, const std::string& data = "") {
  libryl::protocol::Message m = libryl::protocol::TopicProtocol(action, topic, data).serialization();
  return plainFrame(103, std::string(m.data, m.length));
}

struct Case {
  const char* name;
  int budgetMiB;  // 0: the default
  int scale;      // how many of each flooder
};

class ServerMemory : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    std::ofstream ini("/opt/ryl/libryl.ini");
    // Places for every flooder: only memory bounds them here.
    ini << "[rylserver]\nloglevel = error\nmaxConn = 1000\nmaxConnPerAddress = 0\n";
    if (c.budgetMiB) ini << "memoryBudget = " << c.budgetMiB << "\n";
    ini.close();
    server = startRylServer();
    ASSERT_NE(server, nullptr);
    const size_t at = server->waitFor("RylServer memory budget:");
    ASSERT_NE(at, std::string::npos) << server->output();
    budgetMiB = std::stoi(server->output().substr(at + std::strlen("RylServer memory budget:")));
    librylcmp_init();
    libryl_init();
    g_gate.set(false);
    g_gate.seen = 0;
  }
  void TearDown() override {
    g_gate.set(true);
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads) t.join();
    for (int fd : fds) close(fd);
    for (void* h : components) librylcmp_destory(h);
    libryl_destory();
    librylcmp_finit();
  }
  int keep(int fd) {
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  void component(const std::string& name, uint16_t port) {
    tagCmpDrvInfo info = {};
    info.B = 3;
    std::strncpy(info.name, name.c_str(), sizeof info.name - 1);
    int err = -1;
    void* h = librylcmp_register(&info, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0);
    components.push_back(h);
    ASSERT_EQ(librylcmp_addrouter(h, port, stall, nullptr), 0);
    ASSERT_EQ(librylcmp_loop_start(h), 0);
  }
  // Writes bytes on fd from a thread of its own without blocking in send, so
  // that TearDown's shutdown ends it; the count says how far it got.
  std::shared_ptr<std::atomic<size_t>> writeInBackground(int fd, std::shared_ptr<const std::string> bytes) {
    auto written = std::make_shared<std::atomic<size_t>>(0);
    threads.emplace_back([written, bytes, fd] {
      size_t off = 0;
      while (off < bytes->size()) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 100) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        const ssize_t n = send(fd, bytes->data() + off, bytes->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (n > 0) written->store(off += static_cast<size_t>(n));
      }
    });
    return written;
  }
  std::unique_ptr<TestProcess> server;
  int budgetMiB = 0;
  std::vector<void*> components;
  std::vector<int> fds;
  std::vector<std::thread> threads;
};

// Every flood at once: components that stall with their totals full and
// their local clients' requests behind them, network clients' 10 MiB
// requests held whole behind a full window, connections that keep the
// receive block of a 10 MiB frame for the 100 bytes of the next, frames
// begun and never finished, subscribers that never read their deliveries.
// The server's resident memory grows by at most the budget and 64 MiB over
// the idle server's, and a fresh client is served all along.
TEST_P(ServerMemory, EveryFloodAtOnceStaysInsideTheBudget) {
  const int n = GetParam().scale;
  const double idle = residentMiB(server->pid());
  std::vector<std::shared_ptr<std::atomic<size_t>>> counts;
  auto request = [](uint16_t port, size_t bytes) { return requestFrame(port, 1, 1026, 1, std::string(bytes, 'r')); };

  // First, while the frame room is free: connections that read a 10 MiB
  // echo and begin a 60 KB frame behind it.
  const std::string echo = plainFrame(100, std::string(10 * kMiB - 64, 'e'));
  const std::string next = plainFrame(100, std::string(60000, 'n')).substr(0, 100);
  for (int k = 0; k < n; ++k) {
    const int fd = keep(tcpConnectFrom(kAddress, 9999, kAddress));
    std::string back;
    std::thread reader([&] { back = readExact(fd, echo.size(), 60000); });
    writeAll(fd, echo + next);
    reader.join();
    ASSERT_EQ(back.size(), echo.size()) << "echo " << k;
  }
  // Stalled components, each with local clients that flood it.
  constexpr uint16_t kFirstPort = 520;
  for (int i = 0; i < 3; ++i) {
    const uint16_t port = static_cast<uint16_t>(kFirstPort + i);
    component("stall" + std::to_string(i), port);
    auto flood = std::make_shared<std::string>();
    for (int k = 0; k < 96; ++k) *flood += request(port, 256 * 1024);
    for (int k = 0; k < n; ++k) counts.push_back(writeInBackground(keep(unixConnect(kUnixPath)), flood));
  }
  // Network clients streaming 10 MiB requests to a stalled component.
  {
    auto flood = std::make_shared<std::string>();
    for (int k = 0; k < 4; ++k) *flood += request(kFirstPort, 10 * kMiB - 64);
    for (int k = 0; k < n; ++k) {
      counts.push_back(writeInBackground(keep(tcpConnectFrom(kAddress, 9999, kAddress)), flood));
    }
  }
  // Subscribers that never read, and a publisher of 1 MiB publications.
  for (int k = 0; k < 2 * n; ++k) {
    const int fd = keep(unixConnect(kUnixPath));
    ASSERT_TRUE(writeAll(fd, topicFrame("sub", "parked")));
  }
  {
    auto flood = std::make_shared<std::string>();
    for (int k = 0; k < 64; ++k) *flood += topicFrame("pub", "parked", std::string(kMiB, 'p'));
    counts.push_back(writeInBackground(keep(unixConnect(kUnixPath)), flood));
  }
  // Frames of 10 MiB begun and never finished.
  const std::string begun = plainFrame(100, std::string(10 * kMiB - 64, 'b')).substr(0, 1024);
  for (int k = 0; k < n; ++k) ASSERT_TRUE(writeAll(keep(tcpConnectFrom(kAddress, 9999, kAddress)), begun));

  // Until none of the floods moves for a second.
  auto sum = [&] {
    size_t all = 0;
    for (const auto& c : counts) all += c->load();
    return all;
  };
  ASSERT_TRUE(eventually(
      [&] {
        const size_t was = sum();
        std::this_thread::sleep_for(1s);
        return sum() == was;
      },
      60000, 1));
  const double grown = residentMiB(server->pid()) - idle;
  int fresh = keep(unixConnect(kUnixPath));
  ASSERT_TRUE(writeAll(fresh, plainFrame(100, "fresh")));
  EXPECT_EQ(readFrame(fresh, 10000), plainFrame(100, "fresh")) << "a fresh client is not served";
  if (!kSanitized) {
    EXPECT_LE(grown, budgetMiB + 64.0) << "the server grew by " << grown << " MiB, its budget is " << budgetMiB
                                       << " MiB; " << sum() / kMiB << " MiB of floods written";
  }
  std::cout << "[ figures  ] budget " << budgetMiB << " MiB, grown " << grown << " MiB, floods written " << sum() / kMiB
            << " MiB\n";
  EXPECT_GT(g_gate.seen.load(), 0) << "no component holds a request";
}

const Case kCases[] = {
    {"Budget128", 128, 8},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    {"TheDefault", 0, 40},
#endif
};
INSTANTIATE_TEST_SUITE_P(Budgets, ServerMemory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace

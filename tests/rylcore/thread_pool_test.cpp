/*
 * Tests how many loop threads thread_pool really builds, both when asked for none and when
 * descriptors run out. It also checks that send_task runs once on each loop's own thread.
 * get_thread must hand out queues in an even round robin, even when callers run at the same time.
 * Connections posted to a busy loop must be set up in the order they were posted, and the test for
 * that keeps a tcp_server alive for its share of connection objects and clears the global
 * conn_start callback when done.
 */
#include "rylcore/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "eventually.h"
#include "rylcore/tcp_server.h"
#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, ZeroThreadsBuildsNothing) {
  // Level 0 lets the error line through so the capture can check it.
  SetLogLevel(0);
  StdoutCapture cap;
  thread_pool pool(0);
  EXPECT_EQ(pool.thread_count(), 0);
  EXPECT_EQ(pool.get_thread(), nullptr);
  EXPECT_NE(cap.text().find("thread_cnt need > 0"), std::string::npos);
}

TEST(ThreadPool, CountIsWhatActuallyRuns) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe to check the memory behind a virtual
  // call; with no descriptor left it reports a false "invalid vptr" when the
  // new loop thread starts.
  GTEST_SKIP() << "needs descriptor exhaustion, which the sanitizer runtime cannot work under";
#endif
  SetLogLevel(LIBLOG_ERROR);
  // Room for exactly one queue (eventfd) and its loop (epoll and wake-up): the second
  // thread cannot be made, and no connection may be handed to it.
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  int probe = dup(0);
  close(probe);
  struct rlimit tight = saved;
  // probe is the lowest free descriptor, so probe + 3 leaves exactly three: the first thread takes
  // all of them and the second cannot be made.
  tight.rlim_cur = probe + 3;
  setrlimit(RLIMIT_NOFILE, &tight);
  thread_pool pool(3);
  // Restored at once, so only the pool's construction ran under the tight limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(pool.thread_count(), 1);
  thread_queue* first = pool.get_thread();
  ASSERT_NE(first, nullptr);
  // With one thread, every call must return that one queue and never a slot for a thread that was
  // not made.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.get_thread(), first);
}

struct TaskLog {
  std::mutex m;
  std::vector<std::pair<event_loop*, std::thread::id>> runs;
};

TEST(ThreadPool, SendTaskRunsOnceOnEveryLoop) {
  SetLogLevel(LIBLOG_ERROR);
  thread_pool pool(3);
  ASSERT_EQ(pool.thread_count(), 3);
  TaskLog log;
  pool.send_task(
      [](event_loop* loop, void* arg) {
        auto* l = static_cast<TaskLog*>(arg);
        std::lock_guard<std::mutex> lock(l->m);
        l->runs.emplace_back(loop, std::this_thread::get_id());
      },
      &log);
  eventually(
      [&] {
        std::lock_guard<std::mutex> lock(log.m);
        return log.runs.size() >= 3;
      },
      3000, 10);
  // Waits past the third run so that a fourth, duplicate run would fail the exact count below.
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(log.m);
  ASSERT_EQ(log.runs.size(), 3u);
  std::set<event_loop*> loops;
  std::set<std::thread::id> threads;
  for (auto& r : log.runs) {
    loops.insert(r.first);
    threads.insert(r.second);
  }
  // Each run's loop argument must be a different loop of the pool, and each run must be on a
  // different thread.
  EXPECT_EQ(loops, (std::set<event_loop*>{pool.loop_at(0), pool.loop_at(1), pool.loop_at(2)}));
  EXPECT_EQ(threads.size(), 3u);
}

TEST(ThreadPool, ConcurrentGetThreadStaysInRangeAndEven) {
  SetLogLevel(LIBLOG_ERROR);
  thread_pool pool(4);
  std::mutex m;
  std::map<thread_queue*, int> counts;
  auto pick = [&] {
    std::map<thread_queue*, int> local;
    // Two threads each make 10000 picks. 20000 picks over four queues come to 5000 each only if
    // the shared round-robin counter loses no step between threads.
    for (int i = 0; i < 10000; ++i) ++local[pool.get_thread()];
    std::lock_guard<std::mutex> lock(m);
    for (auto& kv : local) counts[kv.first] += kv.second;
  };
  std::thread a(pick), b(pick);
  a.join();
  b.join();
  ASSERT_EQ(counts.size(), 4u);
  for (auto& kv : counts) {
    EXPECT_NE(kv.first, nullptr);
    EXPECT_EQ(kv.second, 5000);
  }
}

std::mutex g_orderMutex;
std::vector<int> g_order;

TEST(ThreadPool, ConnectionsHandedOverBeforeTheLoopWakesAreSetUpInOrder) {
  SetLogLevel(LIBLOG_ERROR);
  // It has no loop of its own; it is kept only so its share of ten objects is in the shared pool
  // for the posted sockets.
  tcp_server keepShare(nullptr, nullptr, "127.0.0.1", 0, nullptr);  // holds connection objects
  keepShare.init_maxConn(10);
  ISocketServer::set_conn_start(
      [](void* c, void*) {
        std::lock_guard<std::mutex> lock(g_orderMutex);
        // Records each connection's descriptor as it starts, so the start order can be compared
        // with the posting order.
        g_order.push_back(static_cast<IConnection*>(c)->get_fd());
      },
      nullptr);
  thread_pool pool(1);
  // Keep the only loop busy while three sockets are handed over.
  pool.send_task([](event_loop*, void*) { std::this_thread::sleep_for(300ms); }, nullptr);
  std::this_thread::sleep_for(50ms);
  int pairs[3][2];
  std::vector<int> handed;
  thread_queue* q = pool.get_thread();
  for (auto& p : pairs) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    // Posts the local end of each pair; the peer ends stay open until the end of the test.
    q->post_conn(p[0], nullptr);
    handed.push_back(p[0]);
  }
  eventually(
      [] {
        std::lock_guard<std::mutex> lock(g_orderMutex);
        return g_order.size() >= 3;
      },
      3000, 10);
  {
    std::lock_guard<std::mutex> lock(g_orderMutex);
    EXPECT_EQ(g_order, handed);
  }
  EXPECT_EQ(ISocketServer::get_conn_num(), 3);
  pool.stop();
  // stop closes all three connections, so the global count must be back at zero before the peer
  // ends are closed.
  EXPECT_EQ(ISocketServer::get_conn_num(), 0) << "stop closes the pool's connections";
  for (auto& p : pairs) close(p[1]);
  ISocketServer::set_conn_start(nullptr, nullptr);
}

}  // namespace

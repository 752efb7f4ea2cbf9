// The thread library on its own: worker threads, the pool's idle and busy
// sets, and the dispatcher, with tasks that block on a latch so the tests
// decide when each one ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "own_process.h"
#include "ryl/thread/TaskDispatcher.h"
#include "ryl/thread/Thread.h"
#include "ryl/thread/ThreadPool.h"
#include "stdout_capture.h"

using libryl::thread::Task;
using libryl::thread::TaskDispatcher;
using libryl::thread::ThreadPool;
using libryl::thread::WorkerThread;

namespace {

struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return open; });
  }
};

struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> cancelled{0};
};

class LatchTask : public Task {
 public:
  LatchTask(Counters* c, Latch* latch) : m_c(c), m_latch(latch) {}
  void run() override {
    m_c->started++;
    if (m_latch) m_latch->wait();
    m_c->finished++;
  }
  void destroy() override {
    m_c->destroyed++;
    delete this;
  }
  void cancel() override {
    m_c->cancelled++;
    delete this;
  }

 private:
  Counters* m_c;
  Latch* m_latch;
};

bool quiet(ThreadPool& pool) {
  return pool.get_busy_thread_numbers() == 0 && pool.get_idle_thread_numbers() == pool.get_thread_numbers();
}

}  // namespace

TEST(TaskDispatcher, SixthTaskWaitsForAWorkerWithoutSpinning) {
  StdoutCapture out;
  TaskDispatcher& d = TaskDispatcher::instance();
  ThreadPool& pool = ThreadPool::instance();
  d.init(5);
  ASSERT_EQ(pool.get_thread_numbers(), 5);
  Counters c;
  Latch first, rest;
  d.assign(new LatchTask(&c, &first));
  for (int i = 0; i < 5; ++i) d.assign(new LatchTask(&c, &rest));
  ASSERT_TRUE(eventually([&] { return c.started == 5; }));
  EXPECT_EQ(pool.get_busy_thread_numbers(), 5);
  EXPECT_EQ(pool.get_idle_thread_numbers(), 0);

  // With every worker busy the dispatcher holds the sixth task and waits: the
  // process burns (next to) no processor time meanwhile.
  const double before = ownCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(ownCpuSeconds() - before, 0.1);
  EXPECT_EQ(c.started, 5);
  std::string text = out.text();
  size_t busy = 0;
  for (size_t at = text.find("all threads are busy!"); at != std::string::npos;
       at = text.find("all threads are busy!", at + 1))
    ++busy;
  EXPECT_EQ(busy, 1u);

  first.release();  // one worker comes back: the sixth task runs on it
  ASSERT_TRUE(eventually([&] { return c.started == 6; }));
  rest.release();
  ASSERT_TRUE(eventually([&] { return c.destroyed == 6; }));
  EXPECT_EQ(c.finished, 6);
  EXPECT_EQ(c.cancelled, 0);
  EXPECT_TRUE(eventually([&] { return quiet(pool); }));
}

TEST(TaskDispatcher, ManyShortTasksKeepEveryWorkerAccounted) {
  StdoutCapture quiet_please;  // a "busy" line for every wait
  TaskDispatcher& d = TaskDispatcher::instance();
  ThreadPool& pool = ThreadPool::instance();
  d.init(4);
  Counters c;
  const int n = 20000;
  for (int i = 0; i < n; ++i) d.assign(new LatchTask(&c, nullptr));
  // A worker counted in neither set would never be given a task again: the
  // pool would shrink until the queue stood still.
  ASSERT_TRUE(eventually([&] { return c.destroyed == n; }, 60000)) << c.destroyed << " of " << n;
  EXPECT_TRUE(eventually([&] { return quiet(pool); }));
  EXPECT_EQ(d.queued(), 0);
}

TEST(WorkerPool, RepeatedCreateAndInitAddNoThreads) {
  ThreadPool& pool = ThreadPool::instance();
  TaskDispatcher::instance().init(3);
  const int threads = ownThreadCount();
  const int workers = pool.get_thread_numbers();
  for (int i = 0; i < 5; ++i) {
    TaskDispatcher::instance().init(3);
    pool.create(3);
  }
  EXPECT_EQ(pool.get_thread_numbers(), workers);
  EXPECT_EQ(ownThreadCount(), threads);
  pool.create(workers + 2);  // growing is still possible
  EXPECT_EQ(pool.get_thread_numbers(), workers + 2);
  EXPECT_EQ(ownThreadCount(), threads + 2);
}

TEST(WorkerPool, NullTaskIsLoggedAndChangesNothing) {
  StdoutCapture out;
  ThreadPool& pool = ThreadPool::instance();
  pool.create(2);
  ASSERT_TRUE(eventually([&] { return quiet(pool); }));
  const int idle = pool.get_idle_thread_numbers();
  pool.assign(nullptr);
  EXPECT_NE(out.text().find("assign a null task to thread pool"), std::string::npos);
  EXPECT_EQ(pool.get_idle_thread_numbers(), idle);
  EXPECT_EQ(pool.get_busy_thread_numbers(), 0);
}

TEST(WorkerThread, StopEndsAWaitingThreadAtOnce) {
  WorkerThread w;
  w.start();
  ASSERT_TRUE(w.running());
  auto t0 = std::chrono::steady_clock::now();
  w.stop();
  EXPECT_FALSE(w.running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(WorkerThread, StopLetsTheRunningTaskFinishAndCancelsTheNextOne) {
  Counters c;
  Latch latch;
  WorkerThread w;
  w.start();
  w.set_task(new LatchTask(&c, &latch));
  ASSERT_TRUE(eventually([&] { return c.started == 1; }));
  std::thread stopper([&] { w.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.finished, 0);
  latch.release();
  stopper.join();
  EXPECT_EQ(c.finished, 1);
  EXPECT_EQ(c.destroyed, 1);
  // A task handed to a stopped thread is cancelled (it gives back what it
  // holds), never left unrun and unfreed.
  w.set_task(new LatchTask(&c, nullptr));
  EXPECT_EQ(c.cancelled, 1);
  EXPECT_EQ(c.started, 1);
}

TEST(WorkerThread, StartsAgainAfterAStop) {
  Counters c;
  WorkerThread w;
  w.start();
  w.stop();
  w.start();  // the stop flag of the first run is cleared
  w.set_task(new LatchTask(&c, nullptr));
  EXPECT_TRUE(eventually([&] { return c.destroyed == 1; }));
  EXPECT_EQ(c.cancelled, 0);
  w.stop();
}

TEST(TaskDispatcher, StoppedDispatcherKeepsItsQueueForTheNextStart) {
  TaskDispatcher& d = TaskDispatcher::instance();
  d.init(2);
  d.stop();
  Counters c;
  d.assign(new LatchTask(&c, nullptr));
  d.assign(new LatchTask(&c, nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.started, 0);
  EXPECT_EQ(d.queued(), 2);
  d.init(2);
  EXPECT_TRUE(eventually([&] { return c.destroyed == 2; }));
  EXPECT_EQ(d.queued(), 0);
}

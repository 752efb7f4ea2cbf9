#include "rylcore/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Events seen by callbacks on the loop thread, read by the test thread.
struct Journal {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> entries;

  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    entries.push_back(e);
    cv.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return entries.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return entries;
  }
};

struct Pair {
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  int fd[2] = {-1, -1};
};

struct Ctx {
  Journal* journal;
  std::string tag;
};

TEST(EventLoop, StopReturnsWithinAboutASecond) {
  event_loop loop;
  ASSERT_TRUE(loop.valid());
  ASSERT_EQ(loop.event_process(), 0);
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  loop.event_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  event_loop never;
  never.event_stop();  // never started: only sets the flag
}

TEST(EventLoop, BothMasksInOneWatchSetBothCallbacks) {
  Journal j;
  Pair p;
  ASSERT_EQ(write(p.fd[1], "x", 1), 1);
  Ctx ctx{&j, "both"};
  event_loop loop;
  auto cb = [](event_loop* l, int fd, void* arg) {
    auto* c = static_cast<Ctx*>(arg);
    char tmp[8];
    if (read(fd, tmp, sizeof tmp) > 0) {
      c->journal->add("read:" + c->tag);
    } else {
      c->journal->add("write:" + c->tag);
      l->del_io_event(fd);
    }
  };
  ASSERT_EQ(loop.add_io_event(p.fd[0], cb, EPOLLIN | EPOLLOUT, &ctx), 0);
  loop.event_process();
  ASSERT_TRUE(j.waitFor(2));
  loop.event_stop();
  auto e = j.snapshot();
  EXPECT_EQ(e[0], "read:both");
  EXPECT_EQ(e[1], "write:both");
}

struct MaskCtx {
  Journal* journal;
  int fd;
};

void readThenDropRead(event_loop* l, int fd, void* arg) {
  auto* c = static_cast<MaskCtx*>(arg);
  c->journal->add("read");
  l->del_io_event(fd, EPOLLIN);  // the write interest stays
  c->journal->add(l->is_watched(fd) ? "still watched" : "gone");
}

void writeThenDropWrite(event_loop* l, int fd, void* arg) {
  auto* c = static_cast<MaskCtx*>(arg);
  c->journal->add("write");
  l->del_io_event(fd, EPOLLOUT);  // nothing left
  c->journal->add(l->is_watched(fd) ? "still watched" : "gone");
}

TEST(EventLoop, SeparateMasksKeepTheirOwnArgumentsAndCanBeDropped) {
  Journal j;
  Pair p;
  ASSERT_EQ(write(p.fd[1], "data", 4), 4);  // stays unread: level-triggered, it would fire again
  MaskCtx readCtx{&j, p.fd[0]}, writeCtx{&j, p.fd[0]};
  event_loop loop;
  ASSERT_EQ(loop.add_io_event(p.fd[0], readThenDropRead, EPOLLIN, &readCtx), 0);
  ASSERT_EQ(loop.add_io_event(p.fd[0], writeThenDropWrite, EPOLLOUT, &writeCtx), 0);
  loop.event_process();
  ASSERT_TRUE(j.waitFor(4));
  std::this_thread::sleep_for(200ms);  // room for a wrong repeat call
  loop.event_stop();
  // Room is served before input in one event.
  std::vector<std::string> expected = {"write", "still watched", "read", "gone"};
  EXPECT_EQ(j.snapshot(), expected);
}

void removeSelf(event_loop* l, int fd, void* arg) {
  static_cast<Journal*>(arg)->add("read");
  l->del_io_event(fd);
}

TEST(EventLoop, CallbackRemovingItsDescriptorOnHangUpIsCalledOnce) {
  Journal j;
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(write(pipefd[1], "z", 1), 1);
  close(pipefd[1]);  // EPOLLIN and EPOLLHUP in the same event
  event_loop loop;
  ASSERT_EQ(loop.add_io_event(pipefd[0], removeSelf, EPOLLIN, &j), 0);
  loop.event_process();
  ASSERT_TRUE(j.waitFor(1));
  std::this_thread::sleep_for(200ms);
  loop.event_stop();
  EXPECT_EQ(j.snapshot().size(), 1u);
  close(pipefd[0]);
}

// The kernel reports a batch of events at once. One whose descriptor an
// earlier callback of the batch removed is skipped, also when that number was
// watched again at once, by another object or by the same one: the input it
// reports was the old socket's, and the new one has none.
struct RenumberCtx {
  Journal* journal;
  bool sameObject;
  bool byPeriodic;
  int watched[2];
  int newPeer = -1;
  bool renumbered = false;
};

void readNew(event_loop*, int, void* arg) { static_cast<RenumberCtx*>(arg)->journal->add("new socket read"); }

void renumber(event_loop* l, RenumberCtx* c, int other);

void readAndRenumberTheOther(event_loop* l, int fd, void* arg) {
  auto* c = static_cast<RenumberCtx*>(arg);
  char tmp[16];
  while (read(fd, tmp, sizeof tmp) > 0) {
  }
  c->journal->add(c->renumbered ? "new socket read" : "first");
  if (c->renumbered || c->byPeriodic) return;
  renumber(l, c, fd == c->watched[0] ? c->watched[1] : c->watched[0]);
}

// A periodic callback runs once the round's wait has returned, before the
// events are dispatched.
void renumberTheSecond(event_loop* l, void* arg) {
  auto* c = static_cast<RenumberCtx*>(arg);
  if (c->renumbered) return;
  c->journal->add("first");
  renumber(l, c, c->watched[1]);
}

void renumber(event_loop* l, RenumberCtx* c, int other) {
  c->renumbered = true;
  l->del_io_event(other);
  int p[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p) != 0) return;
  // The other's number, now for a socket nobody wrote to.
  dup3(p[0], other, O_CLOEXEC);
  close(p[0]);
  c->newPeer = p[1];
  l->add_io_event(other, c->sameObject ? readAndRenumberTheOther : readNew, EPOLLIN, c);
  l->post([j = c->journal] { j->add("batch over"); });
}

TEST(EventLoop, AnEventOfADescriptorRemovedEarlierInItsBatchIsSkipped) {
  struct Case {
    const char* name;
    bool sameObject, byPeriodic;
  };
  for (const Case& row :
       {Case{"watched again by another object", false, false}, Case{"watched again by the same object", true, false},
        Case{"removed by a periodic callback as the batch began", false, true}}) {
    SCOPED_TRACE(row.name);
    Journal j;
    RenumberCtx c{&j, row.sameObject, row.byPeriodic, {-1, -1}};
    int writers[2];
    for (int i = 0; i < 2; ++i) {
      int p[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p), 0);
      c.watched[i] = p[0];
      writers[i] = p[1];
      ASSERT_EQ(write(writers[i], "x", 1), 1);
    }
    event_loop loop;
    // Entries at hand, so that a removed one can be taken again at once.
    ASSERT_TRUE(loop.reserve_watches(8));
    if (row.byPeriodic) {
      ASSERT_EQ(loop.add_io_event(c.watched[1], readAndRenumberTheOther, EPOLLIN, &c), 0);
      ASSERT_TRUE(loop.add_periodic(renumberTheSecond, &c));
    } else {
      for (int fd : c.watched) ASSERT_EQ(loop.add_io_event(fd, readAndRenumberTheOther, EPOLLIN, &c), 0);
    }
    loop.event_process();  // ready before the first wait: one batch
    ASSERT_TRUE(j.waitFor(2));
    loop.event_stop();
    const std::vector<std::string> seen = j.snapshot();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "batch over"}));
    for (int fd : c.watched) close(fd);
    for (int fd : writers) close(fd);
    if (c.newPeer >= 0) close(c.newPeer);
  }
}

struct BatchCtx {
  Journal* journal;
  std::string tag;
  bool addsTask;
};

void taskBody(event_loop*, void* arg) { static_cast<Journal*>(arg)->add("task"); }

void drainAndMaybeAddTask(event_loop* l, int fd, void* arg) {
  auto* c = static_cast<BatchCtx*>(arg);
  char tmp[16];
  while (read(fd, tmp, sizeof tmp) > 0) {
  }
  c->journal->add(c->tag);
  if (c->addsTask) l->add_task(taskBody, c->journal);
}

TEST(EventLoop, TaskFromACallbackRunsOnceAfterTheBatch) {
  Journal j;
  Pair a, b;
  ASSERT_EQ(write(a.fd[1], "1", 1), 1);
  ASSERT_EQ(write(b.fd[1], "2", 1), 1);
  BatchCtx ca{&j, "a", true}, cb{&j, "b", false};
  event_loop loop;
  loop.add_io_event(a.fd[0], drainAndMaybeAddTask, EPOLLIN, &ca);
  loop.add_io_event(b.fd[0], drainAndMaybeAddTask, EPOLLIN, &cb);
  loop.event_process();  // both are ready before the first wait: one batch
  ASSERT_TRUE(j.waitFor(3));
  std::this_thread::sleep_for(1200ms);  // past at least one more wait
  loop.event_stop();
  auto e = j.snapshot();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2], "task");
}

// A post from any thread runs on the loop's thread; a timer runs there once
// its time has passed, in order of time, never earlier; and what a timer
// posts runs in the same round, not after the next wait for events (which,
// on an idle loop, lasts a second).
TEST(EventLoop, TimersRunInTimeAndWhatTheyPostRunsAtOnce) {
  Journal j;
  event_loop loop;
  ASSERT_EQ(loop.event_process(), 0);
  using Clock = std::chrono::steady_clock;
  Clock::time_point set, late, early, posted;
  loop.post([&] {
    EXPECT_TRUE(loop.in_loop_thread());
    set = Clock::now();
    loop.run_after(120, [&] {
      late = Clock::now();
      j.add("late");
      loop.post([&] {
        posted = Clock::now();
        j.add("posted");
      });
    });
    loop.run_after(40, [&] {
      early = Clock::now();
      j.add("early");
    });
  });
  ASSERT_TRUE(j.waitFor(3));
  loop.event_stop();
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"early", "late", "posted"}));
  EXPECT_GE(early - set, 40ms);
  EXPECT_GE(late - set, 120ms);
  EXPECT_LT(posted - late, 500ms) << "the post waited for the next round";
}

// Holds the loop's thread in one posted function until released, so that
// what the test hands over meanwhile waits for the same later round.
struct Gate {
  explicit Gate(event_loop& loop) {
    loop.post([this] {
      entered.store(true);
      while (!open.load()) std::this_thread::sleep_for(1ms);
    });
    for (int i = 0; i < 3000 && !entered.load(); ++i) std::this_thread::sleep_for(1ms);
  }
  void release() { open.store(true); }
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

struct NodeCtx {
  Journal* journal;
  std::string tag;
  loop_node* self = nullptr;
  // Hands itself over again this many times from its own callback.
  int again = 0;
};

void noteNode(event_loop* l, void* arg) {
  auto* c = static_cast<NodeCtx*>(arg);
  c->journal->add(c->tag + (c->self->waiting_on() == nullptr ? "" : " still linked"));
  if (c->again > 0) {
    --c->again;
    EXPECT_TRUE(l->post(c->self));
  }
}

// A node waits once however often it is posted, runs once per wait, is
// unlinked before it runs (so it may post itself again), and one taken back
// does not run; waiting_on tells where it is.
TEST(EventLoop, APostedNodeWaitsOnceRunsOnceAndMayBeTakenBack) {
  Journal j;
  // Made before the loops, so that they outlive them.
  NodeCtx ca{&j, "a"}, cb{&j, "b"}, cc{&j, "c"};
  loop_node a(noteNode, &ca), b(noteNode, &cb), c(noteNode, &cc);
  event_loop loop, other;
  ASSERT_EQ(loop.event_process(), 0);
  ca.self = &a;
  cb.self = &b;
  cc.self = &c;
  cc.again = 2;
  Gate gate(loop);
  ASSERT_TRUE(gate.entered.load());
  EXPECT_TRUE(loop.post(&a));
  EXPECT_FALSE(loop.post(&a)) << "a node waits once";
  EXPECT_FALSE(other.post(&a)) << "nor on two loops";
  EXPECT_EQ(a.waiting_on(), &loop);
  EXPECT_TRUE(loop.post(&b));
  EXPECT_TRUE(loop.post(&c));
  EXPECT_TRUE(loop.cancel(&b));
  EXPECT_FALSE(loop.cancel(&b));
  EXPECT_EQ(b.waiting_on(), nullptr);
  gate.release();
  ASSERT_TRUE(j.waitFor(4));
  // A later post that runs after everything the nodes did.
  loop.post([&] { j.add("end"); });
  ASSERT_TRUE(j.waitFor(5));
  loop.event_stop();
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"a", "c", "c", "c", "end"}));
  EXPECT_EQ(a.waiting_on(), nullptr);
}

// A node set as a timer runs once its time has passed, never earlier; set
// again while it waits, it is due at the new time only; one taken back does
// not run.
TEST(EventLoop, ANodeTimerRunsInTimeOnceAndSettingItAgainMovesIt) {
  Journal j;
  NodeCtx cm{&j, "moved"}, cx{&j, "cancelled"};
  loop_node moved(noteNode, &cm), cancelled(noteNode, &cx);
  event_loop loop;
  ASSERT_EQ(loop.event_process(), 0);
  using Clock = std::chrono::steady_clock;
  Clock::time_point set;
  cm.self = &moved;
  cx.self = &cancelled;
  loop.post([&] {
    set = Clock::now();
    EXPECT_TRUE(loop.run_after(400, &moved));
    EXPECT_TRUE(loop.run_after(60, &moved));
    EXPECT_TRUE(loop.run_after(30, &cancelled));
    EXPECT_TRUE(loop.cancel(&cancelled));
    EXPECT_FALSE(loop.post(&moved)) << "a timer is not posted as well";
    loop.run_after(600, [&] { j.add("end"); });
  });
  ASSERT_TRUE(j.waitFor(1));
  const Clock::time_point ran = Clock::now();
  ASSERT_TRUE(j.waitFor(2));
  loop.event_stop();
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"moved", "end"}));
  EXPECT_GE(ran - set, 60ms);
}

// Nodes still waiting when their loop goes are free again (their owners
// outlive loops), and can be handed to another loop.
TEST(EventLoop, NodesLeftWaitingOnALoopThatGoesAreFreeAgain) {
  Journal j;
  NodeCtx cp{&j, "posted"}, ct{&j, "timer"};
  loop_node posted(noteNode, &cp), timer(noteNode, &ct);
  cp.self = &posted;
  ct.self = &timer;
  {
    event_loop gone;
    EXPECT_TRUE(gone.post(&posted));
    EXPECT_TRUE(gone.run_after(10000, &timer));
  }
  EXPECT_EQ(posted.waiting_on(), nullptr);
  EXPECT_EQ(timer.waiting_on(), nullptr);
  event_loop loop;
  EXPECT_TRUE(loop.post(&posted));
  ASSERT_EQ(loop.event_process(), 0);
  ASSERT_TRUE(j.waitFor(1));
  loop.post([&] { EXPECT_TRUE(loop.run_after(0, &timer)); });
  ASSERT_TRUE(j.waitFor(2));
  loop.event_stop();
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"posted", "timer"}));
}

struct VisitCase {
  const char* name;
  // What the visit of the descriptor at index `at` does: removes itself,
  // removes the one at index `other` (not visited yet, or visited), or adds
  // a new descriptor read with the same callback.
  int at;
  bool removesItself;
  int other;
  bool adds;
};

void neverRead(event_loop*, int, void*) {}
void otherCallback(event_loop*, int, void*) {}

// A visit of the connections a loop reads may change the table (a
// connection closing itself, or others, or a new one): each descriptor read
// with the callback throughout is visited once, none removed before its
// turn is, and nothing else is.
TEST(EventLoop, AVisitOfTheReadArgumentsSurvivesTheTableChanging) {
  const VisitCase cases[] = {
      {"nothing changes", -1, false, -1, false},
      {"the visited one removes itself", 2, true, -1, false},
      {"the first removes one not yet visited", 0, false, 4, false},
      {"the last removes one visited before", 5, false, 1, false},
      {"one adds a descriptor", 1, false, -1, true},
      {"one removes itself and adds another", 3, true, -1, true},
  };
  for (const VisitCase& c : cases) {
    SCOPED_TRACE(c.name);
    event_loop loop;  // not started: the caller owns it
    std::vector<Pair> pairs(6);
    Pair extra, otherKind;
    std::vector<int> tags(6);
    for (int i = 0; i < 6; ++i) {
      tags[static_cast<size_t>(i)] = i;
      ASSERT_EQ(
          loop.add_io_event(pairs[static_cast<size_t>(i)].fd[0], neverRead, EPOLLIN, &tags[static_cast<size_t>(i)]), 0);
    }
    int extraTag = 100, otherTag = 200;
    ASSERT_EQ(loop.add_io_event(otherKind.fd[0], otherCallback, EPOLLIN, &otherTag), 0);
    std::vector<int> seen;
    loop.visit_read_args(neverRead, [&](void* arg) {
      const int tag = *static_cast<int*>(arg);
      seen.push_back(tag);
      if (tag != c.at) return;
      if (c.removesItself) loop.del_io_event(pairs[static_cast<size_t>(tag)].fd[0]);
      if (c.other >= 0) loop.del_io_event(pairs[static_cast<size_t>(c.other)].fd[0]);
      if (c.adds) {
        ASSERT_EQ(loop.add_io_event(extra.fd[0], neverRead, EPOLLIN, &extraTag), 0);
      }
    });
    std::vector<int> expected;
    for (int i = 0; i < 6; ++i) {
      // Descriptors are numbered in the order made, and visited in that order.
      const bool removedBefore = i == c.other && c.other > c.at;
      if (!removedBefore) expected.push_back(i);
    }
    // The added descriptor comes after every other: visited at its turn.
    if (c.adds) expected.push_back(extraTag);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(loop.read_args_of(otherCallback).size(), 1u) << "another callback's are not visited";
  }
}

TEST(EventLoop, SecondStartIsRefusedAndTheLoopRunsOn) {
  Journal j;
  Pair p;
  event_loop loop;
  ASSERT_EQ(loop.event_process(), 0);
  EXPECT_EQ(loop.event_process(), -1);
  std::this_thread::sleep_for(20ms);
  loop.event_stop();
}

void stopFromInside(event_loop* l, int fd, void* arg) {
  char tmp[4];
  while (read(fd, tmp, sizeof tmp) > 0) {
  }
  l->event_stop();  // must not join itself
  static_cast<Journal*>(arg)->add("stopped");
}

TEST(EventLoop, StopFromTheLoopThreadDoesNotSelfJoin) {
  Journal j;
  Pair p;
  ASSERT_EQ(write(p.fd[1], "s", 1), 1);
  event_loop loop;
  loop.add_io_event(p.fd[0], stopFromInside, EPOLLIN, &j);
  loop.event_process();
  ASSERT_TRUE(j.waitFor(1));
  loop.event_stop();  // joins the thread that has ended
}

TEST(EventLoop, DestroyingARunningLoopStopsIt) {
  auto* loop = new event_loop;
  ASSERT_EQ(loop->event_process(), 0);
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  delete loop;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(EventLoop, RefusedDescriptorIsNotKept) {
  event_loop loop;
  EXPECT_EQ(loop.add_io_event(987654, removeSelf, EPOLLIN, nullptr), -1);
  EXPECT_FALSE(loop.is_watched(987654));
}

TEST(EventLoop, LoopWithoutEpollDoesNotSpin) {
  // Make epoll_create1 fail by leaving no descriptor free.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto* loop = new event_loop;
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(loop->valid());

  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  loop->event_process();
  std::this_thread::sleep_for(600ms);
  getrusage(RUSAGE_SELF, &after);
  auto cpuUs = [](const struct rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpuUs(after) - cpuUs(before), 200000L) << "the loop spun without an epoll instance";
  loop->event_stop();
  delete loop;
}

}  // namespace

// What the loop's thread owns is touched only there while the loop runs; in
// checked builds a call from another thread ends the program.
TEST(EventLoopDeathTest, TouchingARunningLoopFromAnotherThreadIsCaught) {
#ifndef RYL_CHECK_THREADS
  GTEST_SKIP() << "the loop-thread check is built into debug and sanitizer builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        event_loop loop;
        loop.event_process();
        loop.add_task([](event_loop*, void*) {}, nullptr);
      },
      "called off its loop's thread");
  // Before the loop runs, and once it has ended, its owner may set it up.
  event_loop loop;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(loop.add_io_event(
                fds[0], [](event_loop*, int, void*) {}, EPOLLIN, nullptr),
            0);
  loop.event_process();
  loop.event_stop();
  loop.del_io_event(fds[0]);
  EXPECT_FALSE(loop.is_watched(fds[0]));
  close(fds[0]);
  close(fds[1]);
#endif
}

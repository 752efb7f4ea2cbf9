// The event loops and what they call, when memory runs out: an allocation
// that fails inside a loop's callback closes what that callback served and
// drops nothing else; what must happen whatever memory is left (a post, a
// timer, the hand-over of a connection, a frame's charge going back) asks
// for none or says it could not be done. This binary replaces the global
// allocation functions so that a test can make allocations fail: all of
// them, every one of one thread, or the next of one thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "refusing_new.h"
#include "rylcore/conn_state.h"
#include "rylcore/event_loop.h"
#include "rylcore/output_queue.h"
#include "rylcore/send_round.h"
#include "rylcore/tcp_server.h"
#include "rylcore/thread_pool.h"
#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {
std::atomic<bool> g_refuseAll{false};
std::atomic<int> g_refused{0};
// Constant-initialised, so reading them asks for nothing either.
thread_local bool t_refuse = false;
thread_local int t_refuseNext = 0;
}  // namespace

bool RefuseAllocation() noexcept {
  if (!g_refuseAll.load() && !t_refuse && t_refuseNext <= 0) return false;
  if (t_refuseNext > 0) --t_refuseNext;
  g_refused.fetch_add(1);
  return true;
}

namespace {

using namespace std::chrono_literals;

// Waits without asking for memory (while every allocation fails).
template <class F>
bool waitQuietly(F f, int ms = 5000) {
  for (int i = 0; i < ms && !f(); ++i) std::this_thread::sleep_for(1ms);
  return f();
}

// Every allocation of this thread fails while one lives.
struct Refusing {
  Refusing() { t_refuse = true; }
  ~Refusing() { t_refuse = false; }
  Refusing(const Refusing&) = delete;
  Refusing& operator=(const Refusing&) = delete;
};

// Runs out of memory here: the next allocation of this thread fails.
void runOut() {
  t_refuseNext = 1;
  std::vector<char> v(64);
  t_refuseNext = 0;
  throw std::logic_error("an allocation that had to fail succeeded");
}

struct Journal {
  std::mutex m;
  std::vector<std::string> entries;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    entries.push_back(e);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return entries;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m);
    return entries.size();
  }
};

// A node posted from another thread, and a timer node it sets, run while no
// allocation succeeds on any thread; and nothing asked for memory.
TEST(LoopShortOfMemory, NodesPostedAndTimedWhileNothingCanBeAllocatedRun) {
  struct Ctx {
    std::atomic<int> posted{0};
    std::atomic<int> fired{0};
    loop_node timer;
    std::chrono::steady_clock::time_point armed, at;
  } ctx;
  ctx.timer.set(
      [](event_loop*, void* a) {
        auto* c = static_cast<Ctx*>(a);
        c->at = std::chrono::steady_clock::now();
        c->fired.fetch_add(1);
      },
      &ctx);
  loop_node arm(
      [](event_loop* l, void* a) {
        auto* c = static_cast<Ctx*>(a);
        c->posted.fetch_add(1);
        c->armed = std::chrono::steady_clock::now();
        l->run_after(30, &c->timer);
      },
      &ctx);
  event_loop loop;
  ASSERT_EQ(loop.event_process(), 0);
  // Past the loop's start (its first line and wait).
  loop.post([] {});
  std::this_thread::sleep_for(50ms);
  g_refused.store(0);
  g_refuseAll.store(true);
  const bool posted = loop.post(&arm);
  const bool ran = waitQuietly([&] { return ctx.fired.load() == 1; });
  g_refuseAll.store(false);
  loop.event_stop();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ctx.posted.load(), 1);
  EXPECT_EQ(g_refused.load(), 0) << "the loop asked for memory";
  EXPECT_GE(ctx.at - ctx.armed, 30ms);
}

struct RoundCase {
  const char* name;
  // Sets up three callbacks of one kind on the loop's thread, the second of
  // which runs out of memory; they all run in one round.
  void (*setUp)(event_loop* loop, Journal* j);
  std::vector<std::string> expected;
};

struct Noted {
  Journal* j;
  std::string tag;
  bool fails;
  loop_node node;
};
std::vector<std::unique_ptr<Noted>> g_noted;

Noted* noted(Journal* j, const std::string& tag, bool fails) {
  g_noted.push_back(std::unique_ptr<Noted>(new Noted{j, tag, fails, {}}));
  Noted* n = g_noted.back().get();
  n->node.set(
      [](event_loop*, void* a) {
        auto* self = static_cast<Noted*>(a);
        if (self->fails) runOut();
        self->j->add(self->tag);
      },
      n,
      [](event_loop*, void* a) {
        auto* self = static_cast<Noted*>(a);
        self->j->add(self->tag + " failed");
      });
  return n;
}

void noteTask(event_loop*, void* a) {
  auto* n = static_cast<Noted*>(a);
  if (n->fails) runOut();
  n->j->add(n->tag);
}

// Every kind of callback that runs out of memory is reported and leaves the
// rest of its round to run (a node's failure callback runs instead of it),
// and the loop goes on.
TEST(LoopShortOfMemory, ACallbackThatRunsOutOfMemoryDropsNothingElse) {
  SetLogLevel(LIBLOG_ERROR);
  const RoundCase cases[] = {
      {"posted functions",
       [](event_loop* l, Journal* j) {
         l->post([j] { j->add("a"); });
         l->post([] { runOut(); });
         l->post([j] { j->add("c"); });
       },
       {"a", "c"}},
      {"posted nodes",
       [](event_loop* l, Journal* j) {
         for (auto* n : {noted(j, "a", false), noted(j, "b", true), noted(j, "c", false)}) l->post(&n->node);
       },
       {"a", "b failed", "c"}},
      {"timers",
       [](event_loop* l, Journal* j) {
         l->run_after(0, [j] { j->add("a"); });
         l->run_after(0, [] { runOut(); });
         l->run_after(0, [j] { j->add("c"); });
       },
       {"a", "c"}},
      {"timer nodes",
       [](event_loop* l, Journal* j) {
         for (auto* n : {noted(j, "a", false), noted(j, "b", true), noted(j, "c", false)}) l->run_after(0, &n->node);
       },
       {"a", "b failed", "c"}},
      {"ready tasks",
       [](event_loop* l, Journal* j) {
         for (auto* n : {noted(j, "a", false), noted(j, "b", true), noted(j, "c", false)}) l->add_task(noteTask, n);
       },
       {"a", "c"}},
      {"periodic callbacks",
       [](event_loop* l, Journal* j) {
         // Each once: the test stops the loop after the first second.
         for (auto* n : {noted(j, "a", false), noted(j, "b", true), noted(j, "c", false)}) {
           l->add_periodic(
               [](event_loop*, void* a) {
                 auto* self = static_cast<Noted*>(a);
                 if (self->tag == "done") return;
                 const std::string tag = self->tag;
                 self->tag = "done";
                 if (self->fails) runOut();
                 self->j->add(tag);
               },
               n);
         }
       },
       {"a", "c"}},
  };
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture cap;
    Journal j;
    event_loop loop;
    ASSERT_EQ(loop.event_process(), 0);
    loop.post([&] { c.setUp(&loop, &j); });
    ASSERT_TRUE(eventually([&] { return j.size() >= c.expected.size(); }, 5000, 2));
    // The loop goes on.
    std::atomic<bool> after{false};
    loop.post([&] { after.store(true); });
    ASSERT_TRUE(eventually([&] { return after.load(); }, 5000, 2));
    loop.event_stop();
    EXPECT_EQ(j.snapshot(), c.expected);
    EXPECT_NE(cap.text().find("event_loop callback threw: std::bad_alloc"), std::string::npos) << cap.text();
    g_noted.clear();
  }
}

struct StreamCtx {
  Journal* j;
  std::string tag;
  bool fails;
};

void readStream(event_loop*, int fd, void* arg) {
  auto* c = static_cast<StreamCtx*>(arg);
  char tmp[16];
  while (read(fd, tmp, sizeof tmp) > 0) {
  }
  if (c->fails) runOut();
  c->j->add(c->tag + " read");
}

void streamFailed(event_loop* l, int fd, void* arg) {
  auto* c = static_cast<StreamCtx*>(arg);
  c->j->add(c->tag + " failed");
  l->del_io_event(fd);  // as a connection closing itself
}

// A stream whose read callback runs out of memory is told (with its own
// argument) and closes itself; the other stream ready in the same round is
// read as usual.
TEST(LoopShortOfMemory, AStreamWhoseCallbackRunsOutOfMemoryIsToldAndTheOthersAreRead) {
  SetLogLevel(LIBLOG_ERROR);
  StdoutCapture cap;
  Journal j;
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, b), 0);
  StreamCtx ca{&j, "a", true}, cb{&j, "b", false};
  event_loop loop;
  ASSERT_EQ(loop.add_stream(a[0], readStream, nullptr, &ca, streamFailed), 0);
  ASSERT_EQ(loop.add_stream(b[0], readStream, nullptr, &cb, streamFailed), 0);
  ASSERT_EQ(write(a[1], "1", 1), 1);
  ASSERT_EQ(write(b[1], "2", 1), 1);
  ASSERT_EQ(loop.event_process(), 0);  // both ready before the first wait: one round
  ASSERT_TRUE(eventually([&] { return j.size() >= 2; }, 5000, 2));
  std::atomic<bool> after{false};
  loop.post([&] { after.store(!loop.is_watched(a[0]) && loop.is_watched(b[0])); });
  ASSERT_TRUE(eventually([&] { return after.load(); }, 5000, 2));
  loop.event_stop();
  std::vector<std::string> seen = j.snapshot();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a failed", "b read"}));
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

void neverCalled(event_loop*, int, void*) {}

// Watching a descriptor asks for no memory when the loop made its entry
// ahead (as many as reserved, one after each watch, or one a removal left):
// watches while nothing can be allocated succeed up to those, the one past
// them is refused (-1, no throw), and once memory is back they work again.
TEST(LoopShortOfMemory, WatchesUseTheEntriesMadeAheadAndOnePastThemIsRefusedWithoutAThrow) {
  SetLogLevel(LIBLOG_ERROR);
  StdoutCapture cap;
  RYL_ERROR("warm");  // the first line sets up what the log keeps for good
  std::vector<std::array<int, 2>> pairs(5);
  for (auto& p : pairs) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.data()), 0);
  event_loop loop;  // not started: the caller owns it
  ASSERT_TRUE(loop.reserve_watches(3));
  std::vector<int> results;
  bool threw = false;
  results.reserve(8);  // the test's own list asks for nothing while refused
  try {
    Refusing refusing;
    results.push_back(loop.add_stream(pairs[0][0], neverCalled, neverCalled, nullptr));
    results.push_back(loop.add_io_event(pairs[1][0], neverCalled, EPOLLIN, nullptr));
    results.push_back(loop.add_io_event(pairs[2][0], neverCalled, EPOLLIN, nullptr));
    results.push_back(loop.add_io_event(pairs[3][0], neverCalled, EPOLLIN, nullptr));
    loop.del_io_event(pairs[0][0]);
    results.push_back(loop.add_io_event(pairs[3][0], neverCalled, EPOLLIN, nullptr));
  } catch (...) {
    threw = true;
  }
  EXPECT_FALSE(threw);
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1, 0})) << "reserved: 3; the removal leaves one";
  EXPECT_FALSE(loop.is_watched(pairs[0][0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(loop.is_watched(pairs[static_cast<size_t>(i)][0])) << i;
  EXPECT_EQ(loop.add_io_event(pairs[4][0], neverCalled, EPOLLIN, nullptr), 0);
  EXPECT_EQ(loop.add_io_event(pairs[0][0], neverCalled, EPOLLIN, nullptr), 0);
  EXPECT_EQ(loop.read_args_of(neverCalled).size(), 5u);
  for (auto& p : pairs) {
    close(p[0]);
    close(p[1]);
  }
}

// Whether the other end of a socket pair has been closed (without waiting).
bool closedAtTheOtherEnd(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

libryl::conn::AddressShare::Peer countedPeer(uint8_t last) {
  libryl::conn::AddressShare::Peer peer;
  peer.ip = true;
  peer.bytes[10] = peer.bytes[11] = 0xFF;  // v4-mapped 10.9.8.last
  peer.bytes[12] = 10;
  peer.bytes[13] = 9;
  peer.bytes[14] = 8;
  peer.bytes[15] = last;
  return peer;
}

// A connection handed to a pool thread when its queue can get no memory for
// it is closed at once, and its address place given back; those queued
// before it (within the queue's room, which asks for nothing) are set up.
TEST(PoolShortOfMemory, AHandOverThatCannotBeQueuedClosesItsDescriptor) {
  SetLogLevel(LIBLOG_ERROR);
  StdoutCapture cap;
  // The first line sets up what the log keeps for good.
  RYL_ERROR("warm");
  tcp_server keepShare(nullptr, nullptr, "127.0.0.1", 0, nullptr);  // holds connection objects
  keepShare.init_maxConn(static_cast<int>(thread_queue::kInitialRoom) + 8);
  thread_pool pool(1);
  // Opened however the test ends, before the pool stops.
  struct Hold {
    ~Hold() { open.store(true); }
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
  } hold;
  pool.send_task(
      [](event_loop*, void* a) {
        auto* h = static_cast<Hold*>(a);
        h->entered.store(true);
        while (!h->open.load()) std::this_thread::sleep_for(1ms);
      },
      &hold);
  ASSERT_TRUE(eventually([&] { return hold.entered.load(); }, 5000, 1));
  const size_t n = thread_queue::kInitialRoom;
  std::vector<std::array<int, 2>> pairs(n + 1);
  for (auto& p : pairs) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.data()), 0);
  libryl::conn::AddressShare::Peer peer = countedPeer(7);
  libryl::conn::AddressShare& share = conn_state::address_share();
  ASSERT_TRUE(share.admit(peer));
  ASSERT_EQ(share.held(peer), 1);
  thread_queue* q = pool.get_thread();
  // The pool's loop is held in its task while everything is handed over.
  size_t queued = 0;
  bool last = true;
  {
    Refusing refusing;
    for (size_t i = 0; i < n; ++i) queued += q->post_conn(pairs[i][0], nullptr) ? 1 : 0;
    last = q->post_conn(pairs[n][0], nullptr, peer);
  }
  EXPECT_EQ(queued, n) << "within its room the queue asks for no memory";
  EXPECT_FALSE(last);
  EXPECT_TRUE(closedAtTheOtherEnd(pairs[n][1])) << "the descriptor that could not be queued stays open";
  EXPECT_EQ(share.held(peer), 0) << "its address place was not given back";
  hold.open.store(true);
  EXPECT_TRUE(eventually([&] { return ISocketServer::get_conn_num() == static_cast<int>(queued); }, 5000, 5))
      << ISocketServer::get_conn_num();
  for (size_t i = 0; i < queued; ++i) EXPECT_FALSE(closedAtTheOtherEnd(pairs[i][1])) << i;
  pool.stop();
  for (auto& p : pairs) close(p[1]);
}

std::atomic<int> g_failFd{-1};
std::mutex g_startedMutex;
std::vector<int> g_started;

// A connection whose set-up runs out of memory on the pool's loop (its start
// hook cannot allocate) is closed and its place given back; the next one
// handed over is set up.
TEST(PoolShortOfMemory, AConnectionThatCannotBeSetUpIsClosedAndTheNextIsNot) {
  SetLogLevel(LIBLOG_ERROR);
  StdoutCapture cap;
  tcp_server keepShare(nullptr, nullptr, "127.0.0.1", 0, nullptr);
  keepShare.init_maxConn(10);
  ISocketServer::set_conn_start(
      [](void* c, void*) {
        const int fd = static_cast<IConnection*>(c)->get_fd();
        if (fd == g_failFd.load()) runOut();
        std::lock_guard<std::mutex> lock(g_startedMutex);
        g_started.push_back(fd);
      },
      nullptr);
  int failing[2], next[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, failing), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next), 0);
  libryl::conn::AddressShare::Peer peer = countedPeer(9);
  libryl::conn::AddressShare& share = conn_state::address_share();
  ASSERT_TRUE(share.admit(peer));
  g_failFd.store(failing[0]);
  thread_pool pool(1);
  thread_queue* q = pool.get_thread();
  ASSERT_TRUE(q->post_conn(failing[0], nullptr, peer));
  ASSERT_TRUE(q->post_conn(next[0], nullptr));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(g_startedMutex);
        return !g_started.empty();
      },
      5000, 5));
  EXPECT_TRUE(eventually([&] { return closedAtTheOtherEnd(failing[1]); }, 5000, 5));
  EXPECT_EQ(share.held(peer), 0) << "its address place was not given back";
  {
    std::lock_guard<std::mutex> lock(g_startedMutex);
    EXPECT_EQ(g_started, std::vector<int>{next[0]});
  }
  EXPECT_EQ(ISocketServer::get_conn_num(), 1);
  EXPECT_FALSE(closedAtTheOtherEnd(next[1]));
  EXPECT_NE(cap.text().find("start hook failed (std::bad_alloc), closed"), std::string::npos) << cap.text();
  pool.stop();
  ISocketServer::set_conn_start(nullptr, nullptr);
  close(failing[1]);
  close(next[1]);
}

struct QueueCase {
  const char* name;
  // The body is kept by reference (else copied), and of which size.
  bool referenced;
  size_t bodyBytes;
  // Each frame charged to the other of two shares (a new charge entry).
  bool alternateShares;
};

// A frame the output queue cannot get memory for is refused without a throw:
// nothing of it is counted, its charge goes back to its share at once, and
// the frames before it leave whole and in order.
TEST(OutputQueueShortOfMemory, AFrameThatCannotBeKeptLeavesNothingCountedAndItsChargeGoesBack) {
  const QueueCase cases[] = {
      {"referenced parts need another entry", true, 600, false},
      {"a new share needs another charge", false, 100, true},
      {"a copy larger than any area", false, size_t(1) << 50, false},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<char> block(1 << 16);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13);
    const OutputQueue::RefRange refs =
        c.referenced ? OutputQueue::RefRange::Of(block.data(), block.data() + block.size()) : OutputQueue::RefRange();
    auto a = std::make_shared<OutputShare>(SIZE_MAX, true);
    auto b = std::make_shared<OutputShare>(SIZE_MAX, true);
    OutputQueue q;
    std::string expected;
    bool refused = false;
    for (int i = 0; i < 200000 && !refused; ++i) {
      const std::string head = "F" + std::to_string(i) + ":";
      const size_t offset = static_cast<size_t>(i % 64) * 8;
      const size_t body = c.bodyBytes < block.size() - offset ? c.bodyBytes : 0;
      struct iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {block.data() + offset, c.bodyBytes}};
      const std::shared_ptr<OutputShare>& share = c.alternateShares && i % 2 ? b : a;
      const size_t bytes = head.size() + c.bodyBytes;
      const size_t pending = q.pending(), charged = q.charged(), held = share->held();
      share->charge(bytes);
      bool kept = false;
      bool threw = false;
      try {
        // The first frames find memory; from the tenth on none is to be had.
        std::unique_ptr<Refusing> refusing(i >= 10 ? new Refusing : nullptr);
        kept = q.append_charged(parts, 2, refs, share, bytes);
      } catch (...) {
        threw = true;
      }
      ASSERT_FALSE(threw) << i;
      if (kept) {
        ASSERT_NE(body, 0u) << "a frame larger than memory was kept";
        expected += head;
        expected.append(block.data() + offset, body);
        continue;
      }
      refused = true;
      EXPECT_EQ(q.pending(), pending) << i;
      EXPECT_EQ(q.charged(), charged) << i;
      EXPECT_EQ(share->held(), held) << "the charge of a refused frame stays taken";
    }
    ASSERT_TRUE(refused) << "no frame was refused";
    std::string got;
    char buf[65536];
    for (int round = 0; round < 100000 && !q.empty(); ++round) {
      ASSERT_NE(q.flush(sv[0], true), OutputQueue::kSocketError);
      ssize_t r;
      while ((r = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
    }
    ssize_t r;
    while ((r = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the frames kept did not leave whole and in order";
    EXPECT_EQ(a->held(), 0u);
    EXPECT_EQ(b->held(), 0u);
    close(sv[0]);
    close(sv[1]);
  }
}

class Recorder : public RoundOutput {
 public:
  void flush_round(uint64_t generation) override { flushed.push_back(generation); }
  std::vector<uint64_t> flushed;
};

// A connection a send round cannot list for want of memory is told so (its
// sender then writes at once) without a throw; once memory is back it is
// listed and flushed at the round's end as usual.
TEST(SendRoundShortOfMemory, AConnectionThatCannotBeListedIsToldSo) {
  Recorder a, b;
  std::thread([&] {
    send_round::SendBatch batch;
    send_round::State& s = send_round::current();
    bool threw = false, listed = true;
    try {
      Refusing refusing;
      listed = send_round::enlist(s, &a, 1);
    } catch (...) {
      threw = true;
    }
    EXPECT_FALSE(threw);
    EXPECT_FALSE(listed);
    EXPECT_TRUE(s.listed.empty());
    EXPECT_TRUE(send_round::enlist(s, &b, 2));
  }).join();
  EXPECT_TRUE(a.flushed.empty());
  EXPECT_EQ(b.flushed, std::vector<uint64_t>{2});
}

}  // namespace

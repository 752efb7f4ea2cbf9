#pragma once
// The reactor under every server-side socket: an epoll instance, the watched
// descriptors with one read and one write callback each, ready tasks, and one
// thread of its own that runs them all.
//
// Owned by its thread: add_io_event, del_io_event and add_task are called on
// the loop's thread (or before event_process starts it). event_stop may be
// called from any thread, including the loop's own.
//
// Short of memory: a callback that throws is reported and the loop goes on
// with everything else of its round (no other post, timer, task or event is
// dropped for it); a stream added with a failure callback is told that its
// callback threw, so that it can close itself instead of staying half
// handled. What must happen whatever memory is left (a connection's resume,
// its timers) uses a loop_node, which the loop links without allocating.
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/thread_annotations.h"

class event_loop;

// "Loop thread only", checked: in debug and sanitizer builds (RYL_CHECK_THREADS)
// a call from a thread that does not own the loop's state ends the program.
// RYL_ASSERT_LOOP_THREAD takes a loop that may be null (not yet bound);
// RYL_ASSERT_OWN_LOOP_THREAD is for the loop's own members, whose `this` the
// compiler knows is never null (and warns when it is compared with null).
#ifdef RYL_CHECK_THREADS
#define RYL_CHECK_LOOP_OWNED(owned)                                                                   \
  do {                                                                                                \
    if (!(owned)) {                                                                                   \
      std::fprintf(stderr, "%s:%d: %s called off its loop's thread\n", __FILE__, __LINE__, __func__); \
      std::abort();                                                                                   \
    }                                                                                                 \
  } while (0)
#else
#define RYL_CHECK_LOOP_OWNED(owned) \
  do {                              \
  } while (0)
#endif
#define RYL_ASSERT_LOOP_THREAD(loop) RYL_CHECK_LOOP_OWNED((loop) == nullptr || (loop)->owned_by_caller())
#define RYL_ASSERT_OWN_LOOP_THREAD() RYL_CHECK_LOOP_OWNED(owned_by_caller())

typedef void (*io_callback)(event_loop* loop, int fd, void* arg);
typedef void (*task_func)(event_loop* loop, void* arg);

struct io_event {
  int mask = 0;
  io_callback read_callback = nullptr;
  io_callback write_callback = nullptr;
  void* read_arg = nullptr;
  void* write_arg = nullptr;
  // Runs (with read_arg, or write_arg when there is no read callback) when
  // the read or write callback threw.
  io_callback failed_callback = nullptr;
  // The descriptor it watches; -1 once removed. The kernel's events carry
  // the entry itself, so a removed one is known by this alone.
  int fd = -1;
};

// A callback its owner keeps (a connection keeps one for its resume, one
// for its timer) and hands to a loop to run once, soon or after a delay:
// the loop links the node itself into its lists, so handing it over never
// asks for memory and cannot fail. A node waits on one loop at a time, at
// most once; it is unlinked before it runs, so its callback may hand it
// over again. Its owner keeps it alive while it waits (or cancels it first).
class loop_node {
 public:
  loop_node() = default;
  // failed (may be null) runs instead of nothing when run threw.
  loop_node(task_func run, void* arg, task_func failed = nullptr) : m_run(run), m_failed(failed), m_arg(arg) {}
  loop_node(const loop_node&) = delete;
  loop_node& operator=(const loop_node&) = delete;
  // Only while it waits nowhere.
  void set(task_func run, void* arg, task_func failed = nullptr) {
    m_run = run;
    m_failed = failed;
    m_arg = arg;
  }
  // The loop it waits on, or null.
  event_loop* waiting_on() const { return m_loop.load(); }

 private:
  friend class event_loop;
  enum Where { kNowhere, kPosted, kPostsRunning, kTimer, kTimersDue };
  task_func m_run = nullptr;
  task_func m_failed = nullptr;
  void* m_arg = nullptr;
  // The rest is the waiting loop's, under its post lock.
  std::atomic<event_loop*> m_loop{nullptr};
  Where m_where = kNowhere;
  loop_node* m_prev = nullptr;
  loop_node* m_next = nullptr;
  std::chrono::steady_clock::time_point m_due{};
};

class event_loop {
 public:
  static constexpr int kMaxEvents = 50;
  static constexpr int kWaitMs = 1000;

  event_loop();
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Starts the loop's thread; -1 when it already has one.
  int event_process();
  // Asks the loop to end and, from any other thread, waits for it.
  void event_stop();
  // Asks the loop to end without waiting (stopping many loops at once).
  void request_stop();

  // mask: EPOLLIN sets the read callback, EPOLLOUT the write callback (both
  // bits set both). -1 when epoll refuses the descriptor, or no memory could
  // be had to note it (nothing is kept).
  int add_io_event(int fd, io_callback cb, int mask, void* arg);
  // Watches a stream socket: readCb runs when fd can be read and writeCb,
  // only while watch_stream asks for room, when it can be written; failedCb
  // (may be null) when one of them threw. Its entry, for watch_stream, goes
  // to *entry when asked. -1 when epoll refuses the descriptor, or no memory
  // could be had (nothing is kept).
  int add_stream(int fd, io_callback readCb, io_callback writeCb, void* arg, io_callback failedCb = nullptr,
                 const io_event** entry = nullptr);
  // Any thread: what a stream added with add_stream (entry is the one it
  // gave) is watched for. Reading on: input and its peer's end; paused (its
  // consumer fell behind): its peer's end alone (EPOLLRDHUP, handed to the
  // read callback); room while its output waits. Error and hang-up reports
  // come whatever is asked. It changes only the kernel's interest set and
  // touches nothing of the loop's, so the caller serialises the calls for one
  // descriptor (a connection does so under its send lock) and never makes
  // one after the descriptor's removal.
  void watch_stream(int fd, const io_event* entry, bool readable, bool writable);
  void del_io_event(int fd);
  void del_io_event(int fd, int mask);
  // Makes what watching n descriptors in all needs ahead, so that none of
  // those watches asks for memory (a connection that cannot be watched is
  // never read). False when no memory could be had (what was made stays).
  // On the loop's thread (or before it runs).
  bool reserve_watches(size_t n);
  bool is_watched(int fd) const { return m_io.count(fd) != 0; }
  // Calls visit(arg) with the read argument of every descriptor read with
  // cb, without asking for memory. A visit may remove and add descriptors
  // (its own or others): each one read with cb from the start of the visits
  // to its turn is visited once; one removed before its turn is not; one
  // added meanwhile may be. Only on the loop's thread, or once the loop has
  // stopped.
  template <class Visit>
  void visit_read_args(io_callback cb, Visit&& visit);
  // The same as a list (which allocates: not for a loop short of memory).
  std::vector<void*> read_args_of(io_callback cb) const;

  // False when no memory could be had (the task is not kept).
  bool add_task(task_func fn, void* arg);
  // Any thread: runs fn on the loop's thread soon (after the events of the
  // round it is in), waking the loop when it waits. Posts not run when the
  // loop ends are dropped. Allocates: throws std::bad_alloc when no memory
  // could be had (nothing is posted then); post(loop_node*) cannot fail.
  void post(std::function<void()> fn);
  // Any thread: runs the node's callback on the loop's thread soon, as the
  // post above, without asking for memory. False when the node waits
  // already (here: it runs once for both; on another loop, or as a timer:
  // nothing is done).
  bool post(loop_node* node);
  // Loop thread only: runs fn on the loop's thread once ms have passed
  // (never earlier). Timers not yet due when the loop ends are dropped.
  // Allocates as post(fn) does.
  void run_after(int ms, std::function<void()> fn);
  // Loop thread only: the same for a node, without asking for memory; a
  // node that waits here as a timer already is due ms from now instead.
  // False when it waits as a post, or on another loop (nothing is done).
  bool run_after(int ms, loop_node* node);
  // Takes the node back when it waits on this loop: it will not run. Any
  // thread for a posted node; the loop's own (or once it has stopped) for a
  // timer. False when it was not waiting here.
  bool cancel(loop_node* node);
  void execute_ready_tasks();
  // Runs fn(loop, arg) about once a second on the loop's thread, for as long
  // as the loop runs. On the loop's thread (or before it runs). False when
  // no memory could be had (nothing is kept).
  bool add_periodic(task_func fn, void* arg);
  bool has_periodic(task_func fn) const;

  bool in_loop_thread() const { return m_loopThread.load() == std::this_thread::get_id(); }
  // The time read once as the loop's round began (when its wait returned),
  // for the clocks its callbacks keep; the time now off the loop's thread.
  std::chrono::steady_clock::time_point round_now() const {
    return in_loop_thread() ? m_roundNow : std::chrono::steady_clock::now();
  }
  // The loop whose thread is calling, or null on any other thread.
  static event_loop* current();
  // Whether the caller may touch what the loop's thread owns: it is that
  // thread, or no thread runs the loop (before event_process, or once the
  // loop has ended).
  bool owned_by_caller() const { return !m_threadRuns.load() || in_loop_thread(); }
  bool valid() const { return m_epfd >= 0; }

 private:
  void svc();
  void dispatch(io_event* entry, uint32_t events);
  // Runs fn, reporting what it throws; false when it threw.
  template <class Fn>
  static bool guarded(Fn&& fn) noexcept;
  // A callback of fd threw: its stream is told.
  void ioFailed(io_event* entry);
  // Intrusive lists of nodes, with the node's m_where for the list.
  struct NodeList {
    loop_node* head = nullptr;
    loop_node* tail = nullptr;
    void push_back(loop_node* n);
    void remove(loop_node* n);
    loop_node* pop_front();
  };
  NodeList& listOf(loop_node::Where where) RYL_REQUIRES(m_postLock);
  void unlinkAll(NodeList& list) RYL_REQUIRES(m_postLock);
  // Takes the first node of list off it; its callback as it was then.
  bool takeFirst(NodeList& list, task_func& run, task_func& failed, void*& arg) RYL_REQUIRES(m_postLock);
  void runNode(task_func run, task_func failed, void* arg);

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_threadRuns{false};
  int m_epfd = -1;
  // Written by event_stop so that a waiting loop notices at once.
  int m_wakeFd = -1;
  using IoTable = std::unordered_map<int, io_event>;
  IoTable m_io;
  // Entries of the table made ahead, with room in the table for them (and
  // those removals left, up to the room of the list): watching a descriptor
  // asks for no memory while one is at hand. At least one is made after
  // each watch.
  std::vector<IoTable::node_type> m_spareIo;
  void stockIo() noexcept;
  // An entry removed while the events of a batch are dispatched stays in
  // the table under a key no descriptor has (-2, -3, ...) until the batch
  // ends: a later event of the batch still points at it and is skipped, even
  // when the descriptor's number, or the object it served, was taken again.
  bool m_dispatching = false;
  int m_retired = 0;
  void retire(IoTable::iterator it) noexcept;
  void endBatch() noexcept;
  // Removes the entry at it from the table (to the spare ones, within their room).
  void recycle(IoTable::iterator it) noexcept;
  // The highest descriptor ever watched (visits look up every one up to it).
  int m_maxFd = -1;
  struct epoll_event m_events[kMaxEvents];
  std::vector<std::pair<task_func, void*>> m_tasks;
  std::vector<std::pair<task_func, void*>> m_running;
  std::vector<std::pair<task_func, void*>> m_periodic;
  // Guards the posts and every node's links (a leaf: nothing is called
  // under it, so a caller may post while holding a lock of its own).
  utility::Mutex m_postLock;
  std::vector<std::function<void()>> m_posted RYL_GUARDED_BY(m_postLock);
  // The batch being run (its storage goes back to m_posted at the next swap,
  // so that posting allocates only while the lists grow).
  std::vector<std::function<void()>> m_postRun;
  NodeList m_postedNodes RYL_GUARDED_BY(m_postLock);
  NodeList m_runningNodes RYL_GUARDED_BY(m_postLock);
  std::atomic<bool> m_postPending{false};
  void run_posted();
  struct Timer {
    std::chrono::steady_clock::time_point due;
    // Timers set while the due ones run wait for the next round.
    uint64_t seq;
    std::function<void()> fn;
  };
  std::vector<Timer> m_timers;
  uint64_t m_timerSeq = 0;
  NodeList m_timerNodes RYL_GUARDED_BY(m_postLock);
  NodeList m_dueNodes RYL_GUARDED_BY(m_postLock);
  // Nodes in those two lists; the loop's thread alone changes it (timers
  // are set and cancelled there), so its round looks without the lock.
  size_t m_timerNodeCount = 0;
  void run_timers();
  // Until the next timer is due, at most kWaitMs.
  int waitMs();
  std::chrono::steady_clock::time_point m_lastPeriodic{};
  // Read by the loop's thread alone (round_now).
  std::chrono::steady_clock::time_point m_roundNow{};
  std::thread m_thread;
  // Set by the loop's thread itself: reading m_thread there would race with
  // the owner's assignment in event_process.
  std::atomic<std::thread::id> m_loopThread{};
};

template <class Visit>
void event_loop::visit_read_args(io_callback cb, Visit&& visit) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  // By descriptor number, looked up anew at each: a visit that changes the
  // table (a connection closing itself) invalidates nothing held here.
  for (int fd = 0; fd <= m_maxFd; ++fd) {
    auto it = m_io.find(fd);
    if (it != m_io.end() && it->second.read_callback == cb) visit(it->second.read_arg);
  }
}

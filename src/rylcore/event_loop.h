#pragma once
// The reactor under every server-side socket: an epoll instance, the watched
// descriptors with one read and one write callback each, ready tasks, and one
// thread of its own that runs them all.
//
// Owned by its thread: add_io_event, del_io_event and add_task are called on
// the loop's thread (or before event_process starts it). event_stop may be
// called from any thread, including the loop's own.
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
  // bits set both). -1 when epoll refuses the descriptor (nothing is kept).
  int add_io_event(int fd, io_callback cb, int mask, void* arg);
  // Watches a stream socket: readCb runs when fd can be read and writeCb,
  // only while watch_writable(fd, true) is in force, when it can be written.
  // -1 when epoll refuses the descriptor.
  int add_stream(int fd, io_callback readCb, io_callback writeCb, void* arg);
  // Any thread: turns the writable report of a descriptor added with
  // add_stream on or off. It changes only the kernel's interest set, so the
  // caller serialises the calls for one descriptor (a connection does so
  // under its send lock) and never makes one after the descriptor's removal.
  void watch_writable(int fd, bool on);
  // The same for both reports at once: a stream whose reading is paused
  // (its consumer fell behind) is watched for its peer's end (EPOLLRDHUP,
  // handed to the read callback) and for room, or for its end alone. Error
  // and hang-up reports come whatever is asked.
  void watch_stream(int fd, bool readable, bool writable);
  void del_io_event(int fd);
  void del_io_event(int fd, int mask);
  bool is_watched(int fd) const { return m_io.count(fd) != 0; }
  // The read arguments of every descriptor read with cb. Only on the loop's
  // thread, or once the loop has stopped.
  std::vector<void*> read_args_of(io_callback cb) const;

  void add_task(task_func fn, void* arg);
  // Any thread: runs fn on the loop's thread soon (after the events of the
  // round it is in), waking the loop when it waits. Posts not run when the
  // loop ends are dropped.
  void post(std::function<void()> fn);
  // Loop thread only: runs fn on the loop's thread once ms have passed
  // (never earlier). Timers not yet due when the loop ends are dropped.
  void run_after(int ms, std::function<void()> fn);
  void execute_ready_tasks();
  // Runs fn(loop, arg) about once a second on the loop's thread, for as long
  // as the loop runs. On the loop's thread (or before it runs).
  void add_periodic(task_func fn, void* arg);
  bool has_periodic(task_func fn) const;

  bool in_loop_thread() const { return m_loopThread.load() == std::this_thread::get_id(); }
  // The loop whose thread is calling, or null on any other thread.
  static event_loop* current();
  // Whether the caller may touch what the loop's thread owns: it is that
  // thread, or no thread runs the loop (before event_process, or once the
  // loop has ended).
  bool owned_by_caller() const { return !m_threadRuns.load() || in_loop_thread(); }
  bool valid() const { return m_epfd >= 0; }

 private:
  void svc();
  void dispatch(int fd, uint32_t events);

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_threadRuns{false};
  int m_epfd = -1;
  // Written by event_stop so that a waiting loop notices at once.
  int m_wakeFd = -1;
  std::unordered_map<int, io_event> m_io;
  struct epoll_event m_events[kMaxEvents];
  std::vector<std::pair<task_func, void*>> m_tasks;
  std::vector<std::pair<task_func, void*>> m_running;
  std::vector<std::pair<task_func, void*>> m_periodic;
  utility::Mutex m_postLock;
  std::vector<std::function<void()>> m_posted RYL_GUARDED_BY(m_postLock);
  std::atomic<bool> m_postPending{false};
  void run_posted();
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> m_timers;
  void run_timers();
  // Until the next timer is due, at most kWaitMs.
  int waitMs() const;
  std::chrono::steady_clock::time_point m_lastPeriodic{};
  std::thread m_thread;
  // Set by the loop's thread itself: reading m_thread there would race with
  // the owner's assignment in event_process.
  std::atomic<std::thread::id> m_loopThread{};
};

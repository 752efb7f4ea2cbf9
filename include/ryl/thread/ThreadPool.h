#pragma once
// The process's worker threads, each either idle or busy. One per library
// (instance()); every call is safe from any thread, but only one thread (the
// dispatcher) hands out tasks with assign: the idle thread it picks stays in
// the idle set until it is moved to the busy one.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "ryl/ryl_export.h"
#include "ryl/thread/Task.h"
#include "ryl/thread/Thread.h"

namespace libryl {
namespace thread {

class RYL_EXPORT ThreadPool {
 public:
  static ThreadPool& instance();

  ThreadPool();
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Grows the pool to n workers; a pool that has n or more already is left
  // as it is, so repeated calls never add threads each time.
  void create(int n);
  // Waits while no worker is idle, then answers the idle worker with the
  // lowest address (still in the idle set).
  WorkerThread* get_idle_thread();
  // The same, but gives up (null) once stop is set and wake_idle_waiters is
  // called.
  WorkerThread* wait_idle_thread(const std::atomic<bool>& stop);
  void wake_idle_waiters();
  int get_idle_thread_numbers();
  int get_busy_thread_numbers();
  int get_thread_numbers();
  void move_to_busy_list(WorkerThread* thread);
  void move_to_idle_list(WorkerThread* thread);
  void assign(Task* task);
  // Takes a stopped worker out of both sets for good (once per worker).
  void retire(WorkerThread* thread);

 private:
  std::set<WorkerThread*> m_retired;
  std::atomic<int> m_count;
  std::set<WorkerThread*> m_idle;
  std::set<WorkerThread*> m_busy;
  std::mutex m_idleMutex;
  std::mutex m_busyMutex;
  std::condition_variable m_idleCond;
  std::condition_variable m_busyCond;
};

}  // namespace thread
}  // namespace libryl

#pragma once
// A thread that waits for one task at a time. start, stop, set_task and
// get_task are safe from any thread except the thread itself for stop (a
// thread never joins itself: stop from its own task only sets the flag).
// A derived class stops its thread in its own destructor, before its run()
// can no longer be called.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ryl/ryl_export.h"
#include "ryl/thread/Task.h"

namespace libryl {
namespace thread {

class RYL_EXPORT Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread body.
  virtual void run() = 0;

  // Starts the system thread unless one is running; a thread that was stopped
  // and joined starts again with its stop flag cleared.
  void start();
  // Asks the thread to end, wakes it and waits for it (unless called from it).
  void stop();
  // A task given to a thread that is stopping is cancelled, never lost.
  void set_task(Task* task);
  Task* get_task();
  bool running();

 protected:
  std::atomic<bool> m_stop;
  std::mutex m_mutex;
  std::thread m_thread;
  std::condition_variable m_cond;
  Task* m_task;
  // Called without the lock when set_task meets a stopping thread.
  virtual void refused(Task* task);
};

class ThreadPool;

// A worker: runs each task it is given; a worker of a pool then goes back to
// the pool's idle set, and leaves the pool when it is stopped.
class RYL_EXPORT WorkerThread : public Thread {
 public:
  explicit WorkerThread(ThreadPool* pool = nullptr);
  ~WorkerThread() override;
  void run() override;
  void cleanup();

 protected:
  void refused(Task* task) override;

 private:
  ThreadPool* m_pool;
};

}  // namespace thread
}  // namespace libryl

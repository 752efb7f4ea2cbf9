/*
 * Wraps a std::thread around a virtual run(), with start, stop and a one-slot task hand-off
 * sharing one mutex and condition. WorkerThread waits for set_task to fill the slot, runs the
 * task, destroys it, empties the slot and reports itself idle to its pool. On stop it cancels any
 * pending task and retires itself from the pool; a task offered after stop is refused, which
 * cancels it and, for a worker, retires it too.
 */
#include "ryl/thread/Thread.h"

#include <exception>

#include "ryl/thread/ThreadPool.h"
#include "utils/utils_log.h"

namespace libryl {
namespace thread {

Thread::Thread() : m_stop(false), m_task(nullptr) {}

Thread::~Thread() {
  // The derived destructor has stopped the thread; this only guards against a
  // joinable std::thread ending the process.
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, so destruction from inside it detaches instead.
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }
}

void Thread::start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A second start while the thread is still joinable does nothing.
  if (m_thread.joinable()) return;
  m_stop.store(false);
  m_thread = std::thread([this] {
    try {
      run();
    } catch (const std::exception& e) {
      RYL_ERROR("thread ended by an exception: %s", e.what());
    } catch (...) {
      RYL_ERROR("thread ended by an exception");
    }
  });
}

void Thread::stop() {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop.store(true);
    m_cond.notify_all();
    // A thread stopping itself returns without a join.
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
    ended = std::move(m_thread);
  }
  // Joined outside the lock, so run can still take m_mutex while it finishes.
  ended.join();
}

void Thread::set_task(Task* task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null task is always accepted, as it only empties the slot.
    if (!m_stop.load() || task == nullptr) {
      m_task = task;
      m_cond.notify_all();
      return;
    }
  }
  refused(task);
}

void Thread::refused(Task* task) { task->cancel(); }

Task* Thread::get_task() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_task;
}

bool Thread::running() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_thread.joinable();
}

WorkerThread::WorkerThread(ThreadPool* pool) : m_pool(pool) {}

WorkerThread::~WorkerThread() { stop(); }

void WorkerThread::cleanup() {}

void WorkerThread::refused(Task* task) {
  task->cancel();
  if (m_pool) m_pool->retire(this);
}

void WorkerThread::run() {
  for (;;) {
    Task* task;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cond.wait(lock, [this] { return m_task != nullptr || m_stop.load(); });
      task = m_task;
      // Stop wins over a pending task, which is cancelled rather than run.
      if (m_stop.load()) {
        // A task handed over as the stop came is never run: it gives back
        // what it holds (a connection's socket) instead of being lost.
        m_task = nullptr;
        lock.unlock();
        if (task) task->cancel();
        if (m_pool) m_pool->retire(this);
        return;
      }
    }
    try {
      task->run();
    } catch (const std::exception& e) {
      RYL_ERROR("task ended by an exception: %s", e.what());
    } catch (...) {
      RYL_ERROR("task ended by an exception");
    }
    // Runs even after an exception, so each task run is destroyed exactly once here.
    task->destroy();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_task = nullptr;
    }
    // The slot is empty before the worker rejoins the idle set, so the next set_task finds it
    // free.
    if (m_pool) m_pool->move_to_idle_list(this);
  }
}

}  // namespace thread
}  // namespace libryl

/*
 * Starts count worker threads that share one task deque guarded by m_lock and woken through
 * m_wake; each takes the oldest task and runs it outside the lock. stop sets the flag, drops
 * waiting tasks, wakes every worker and joins them.
 */
#include "rylserver/queue/ThreadPool.h"

#include <exception>

#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace libryl {
namespace queue {

ThreadPool::ThreadPool(size_t count, std::string name) : m_name(std::move(name)) {
  for (size_t i = 1; i <= count; ++i) {
    m_threads.emplace_back(&ThreadPool::worker, this);
    // Thread names hold 15 characters; a longer one is refused, not cut.
    pthread_setname_np(m_threads.back().native_handle(), (m_name + std::to_string(i)).substr(0, 15).c_str());
  }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> task;
    {
      utility::LockGuard lock(m_lock);
      while (!m_stop.load() && m_tasks.empty()) m_wake.wait(m_lock);
      // The flag is checked before the deque, so a stopped worker returns even if tasks remain.
      if (m_stop.load()) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    // An exception escaping a thread's function would end the whole process, so it is logged here
    // instead.
    try {
      task();
    } catch (const std::exception& e) {
      RYL_ERROR("ThreadPool:%s task threw: %s", m_name.c_str(), e.what());
    } catch (...) {
      RYL_ERROR("ThreadPool:%s task threw", m_name.c_str());
    }
  }
}

int ThreadPool::stop() {
  RYL_DEBUG("start stop ThreadPool:%s", m_name.c_str());
  {
    utility::LockGuard lock(m_lock);
    // Set under the lock, so a worker between its check and its wait cannot miss the wake-up.
    m_stop.store(true);
    m_tasks.clear();
  }
  m_wake.notify_all();
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
  RYL_DEBUG("ThreadPool:%s stop over", m_name.c_str());
  // Emptied after the joins, so a second stop, as the destructor makes, joins nothing.
  m_threads.clear();
  return 0;
}

}  // namespace queue
}  // namespace libryl

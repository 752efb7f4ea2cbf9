#pragma once
// The publishing workers: a fixed number of threads, named after the pool
// ("pubsubsys1", "pubsubsys2", ...), that run the tasks they are given,
// oldest first. enques and stop are safe from any thread but the workers'
// own (stop joins them). Not the connection pool (thread_pool).
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/thread_annotations.h"

namespace libryl {
namespace queue {

class ThreadPool {
 public:
  ThreadPool(size_t count, std::string name);
  virtual ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f and returns the future of its result; an invalid future (and
  // f never runs) once the pool is stopped.
  template <class F>
  auto enques(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    {
      utility::LockGuard lock(m_lock);
      if (m_stop.load()) return std::future<R>();
      m_tasks.emplace_back([task] { (*task)(); });
    }
    m_wake.notify_one();
    return result;
  }
  // Ends the workers (each finishes the task it runs) and joins them; the
  // tasks still waiting are dropped unrun. 0.
  int stop();
  size_t threadCount() const { return m_threads.size(); }
  const std::string& name() const { return m_name; }

 private:
  void worker();

  std::atomic<bool> m_stop{false};
  // Constant after construction.
  const std::string m_name;
  utility::Mutex m_lock;
  std::condition_variable_any m_wake;
  // Changed only by the constructor and stop (not by the workers).
  std::vector<std::thread> m_threads;
  std::deque<std::function<void()>> m_tasks RYL_GUARDED_BY(m_lock);
};

}  // namespace queue
}  // namespace libryl

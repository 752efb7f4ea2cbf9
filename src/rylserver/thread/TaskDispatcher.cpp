#include "ryl/thread/TaskDispatcher.h"

#include "ryl/thread/ThreadPool.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace libryl {
namespace thread {

TaskDispatcher& TaskDispatcher::instance() { return utility::Singleton<TaskDispatcher>::instance(); }

TaskDispatcher::TaskDispatcher() = default;

TaskDispatcher::~TaskDispatcher() { stop(); }

void TaskDispatcher::init(int n) {
  ThreadPool::instance().create(n);
  start();
}

void TaskDispatcher::assign(Task* task) {
  if (task == nullptr) {
    RYL_ERROR("assign a null task to thread pool");
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tasks.push_back(task);
  m_cond.notify_all();
}

int TaskDispatcher::queued() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_tasks.size());
}

void TaskDispatcher::stop() {
  // The dispatcher may be waiting for an idle worker rather than for a task.
  m_stop.store(true);
  ThreadPool::instance().wake_idle_waiters();
  Thread::stop();
}

void TaskDispatcher::handle(Task* task) {
  ThreadPool& pool = ThreadPool::instance();
  if (pool.get_idle_thread_numbers() < 1) {
    RYL_DEBUG("all threads are busy!");
    // Waits for a worker to come back instead of trying again at once: a
    // full pool costs the dispatcher no processor time.
    if (pool.wait_idle_thread(m_stop) == nullptr) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tasks.push_front(task);
      return;
    }
  }
  pool.assign(task);
}

void TaskDispatcher::run() {
  for (;;) {
    if (m_stop.load()) return;
    Task* task;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cond.wait(lock, [this] { return !m_tasks.empty() || m_stop.load(); });
      if (m_stop.load()) return;
      task = m_tasks.front();
      m_tasks.pop_front();
    }
    handle(task);
  }
}

}  // namespace thread
}  // namespace libryl

#include "ryl/thread/ThreadPool.h"

#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace libryl {
namespace thread {

ThreadPool& ThreadPool::instance() { return utility::Singleton<ThreadPool>::instance(); }

ThreadPool::ThreadPool() : m_count(0) {}

ThreadPool::~ThreadPool() {
  std::set<WorkerThread*> all;
  {
    std::lock_guard<std::mutex> lock(m_idleMutex);
    all.insert(m_idle.begin(), m_idle.end());
  }
  {
    std::lock_guard<std::mutex> lock(m_busyMutex);
    all.insert(m_busy.begin(), m_busy.end());
  }
  for (WorkerThread* t : all) delete t;  // each destructor stops its thread
}

void ThreadPool::create(int n) {
  std::lock_guard<std::mutex> lock(m_idleMutex);
  while (m_count.load() < n) {
    WorkerThread* t = new WorkerThread(this);
    RYL_DEBUG("create thread %p", static_cast<void*>(t));
    m_idle.insert(t);
    m_count.fetch_add(1);
    t->start();
  }
  m_idleCond.notify_all();
}

WorkerThread* ThreadPool::get_idle_thread() {
  static const std::atomic<bool> never{false};
  return wait_idle_thread(never);
}

WorkerThread* ThreadPool::wait_idle_thread(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(m_idleMutex);
  m_idleCond.wait(lock, [this, &stop] { return !m_idle.empty() || stop.load(); });
  if (m_idle.empty()) return nullptr;
  return *m_idle.begin();
}

void ThreadPool::wake_idle_waiters() {
  std::lock_guard<std::mutex> lock(m_idleMutex);
  m_idleCond.notify_all();
}

int ThreadPool::get_idle_thread_numbers() {
  std::lock_guard<std::mutex> lock(m_idleMutex);
  return static_cast<int>(m_idle.size());
}

int ThreadPool::get_busy_thread_numbers() {
  std::lock_guard<std::mutex> lock(m_busyMutex);
  return static_cast<int>(m_busy.size());
}

int ThreadPool::get_thread_numbers() { return m_count.load(); }

void ThreadPool::move_to_busy_list(WorkerThread* thread) {
  // No wait for room: a worker is in one set at a time, so the busy set never
  // holds more workers than the pool has (a wait here could only meet a
  // worker retired meanwhile, and would never end).
  {
    std::lock_guard<std::mutex> lock(m_busyMutex);
    m_busy.insert(thread);
  }
  std::lock_guard<std::mutex> lock(m_idleMutex);
  m_idle.erase(thread);
}

void ThreadPool::move_to_idle_list(WorkerThread* thread) {
  // Out of the busy set first: a worker seen idle is never still counted
  // busy, so the dispatcher cannot pick it and then lose it from both sets.
  {
    std::lock_guard<std::mutex> lock(m_busyMutex);
    m_busy.erase(thread);
    m_busyCond.notify_one();
  }
  std::lock_guard<std::mutex> lock(m_idleMutex);
  if (m_retired.count(thread) != 0) return;
  m_idle.insert(thread);
  m_idleCond.notify_one();
}

void ThreadPool::retire(WorkerThread* thread) {
  {
    std::lock_guard<std::mutex> lock(m_busyMutex);
    m_busy.erase(thread);
    m_busyCond.notify_all();
  }
  std::lock_guard<std::mutex> lock(m_idleMutex);
  m_idle.erase(thread);
  if (m_retired.insert(thread).second) m_count.fetch_sub(1);
}

void ThreadPool::assign(Task* task) {
  if (task == nullptr) {
    RYL_ERROR("assign a null task to thread pool");
    return;
  }
  WorkerThread* thread = get_idle_thread();
  if (thread == nullptr) {
    RYL_ERROR("thread is null, assign a task failed");
    task->cancel();
    return;
  }
  move_to_busy_list(thread);
  thread->set_task(task);
}

}  // namespace thread
}  // namespace libryl

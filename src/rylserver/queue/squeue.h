#pragma once
// A locked FIFO of shared items. Safe from any thread; every operation takes
// the queue's own lock for its length only.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "utils/thread_annotations.h"

namespace libryl {
namespace queue {

template <class T>
class squeue {
 public:
  // Appends item and wakes one waiter.
  void push(T item) {
    auto shared = std::make_shared<T>(std::move(item));
    {
      utility::LockGuard lock(m_lock);
      m_items.push_back(std::move(shared));
    }
    m_wake.notify_one();
  }
  // The oldest item, taken off; null when there is none.
  std::shared_ptr<T> pop() {
    utility::LockGuard lock(m_lock);
    if (m_items.empty()) return nullptr;
    std::shared_ptr<T> front = std::move(m_items.front());
    m_items.pop_front();
    return front;
  }
  size_t size() {
    utility::LockGuard lock(m_lock);
    return m_items.size();
  }
  // Runs f(items) under the lock, for a caller that counts and removes
  // several items in one step.
  template <class F>
  auto locked(F&& f) {
    utility::LockGuard lock(m_lock);
    return f(m_items);
  }

 private:
  utility::Mutex m_lock;
  std::deque<std::shared_ptr<T>> m_items RYL_GUARDED_BY(m_lock);
  std::condition_variable_any m_wake;
};

}  // namespace queue
}  // namespace libryl

#pragma once
// A bounded pool of reusable objects of one type (the server's connection
// objects). Safe from any thread; one mutex guards its lists.
#include <vector>

#include "utils/thread_annotations.h"

// Idle objects of type T, handed out most recently freed first. The number in
// use plus idle never exceeds the limit; objects above the limit wait in a
// reserve and are never deleted, so a pointer to one stays valid for the
// life of the process.
template <class T>
class ObjectPool {
 public:
  // Raises the limit by n.
  void init(int n) {
    if (n <= 0) return;
    utility::LockGuard lock(m_mutex);
    m_limit += n;
    int fresh = n;
    while (fresh > 0 && m_debt > 0) {  // a share given back but not yet returned
      --m_debt;
      --fresh;
    }
    while (fresh > 0 && !m_reserve.empty()) {
      m_idle.push_back(m_reserve.back());
      m_reserve.pop_back();
      --fresh;
    }
    for (; fresh > 0; --fresh) {
      m_idle.push_back(new T());
      ++m_made;
    }
  }
  // Lowers the limit by n: idle objects go to the reserve, and objects still
  // in use follow when they come back.
  void release(int n) {
    if (n <= 0) return;
    utility::LockGuard lock(m_mutex);
    m_limit -= n;
    while (n > 0 && !m_idle.empty()) {
      m_reserve.push_back(m_idle.back());
      m_idle.pop_back();
      --n;
    }
    m_debt += n;
  }
  T* take() {
    utility::LockGuard lock(m_mutex);
    if (m_idle.empty()) return nullptr;
    T* obj = m_idle.back();
    m_idle.pop_back();
    return obj;
  }
  void give(T* obj) {
    utility::LockGuard lock(m_mutex);
    if (m_debt > 0) {
      --m_debt;
      m_reserve.push_back(obj);
      return;
    }
    m_idle.push_back(obj);
  }
  int idle() {
    utility::LockGuard lock(m_mutex);
    return static_cast<int>(m_idle.size());
  }
  // Objects ever made: never more than the highest limit reached.
  int made() {
    utility::LockGuard lock(m_mutex);
    return m_made;
  }
  int limit() {
    utility::LockGuard lock(m_mutex);
    return m_limit;
  }

 private:
  utility::Mutex m_mutex;
  // Guarded by m_mutex.
  std::vector<T*> m_idle RYL_GUARDED_BY(m_mutex);
  std::vector<T*> m_reserve RYL_GUARDED_BY(m_mutex);
  int m_limit RYL_GUARDED_BY(m_mutex) = 0;
  int m_debt RYL_GUARDED_BY(m_mutex) = 0;
  int m_made RYL_GUARDED_BY(m_mutex) = 0;
};

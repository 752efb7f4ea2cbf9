#pragma once
// The registry behind a C interface's handles: the library owns each object
// through a shared pointer and hands out its address as the handle. A call
// looks its handle up and holds the object for its whole duration, so an
// object released meanwhile by another thread is freed only when that call
// returns. T tells whether the calling thread is its own receive thread
// (onReceiveThread()). Safe from any thread.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rylcomm/ErrorCode.h"
#include "utils/thread_annotations.h"

template <class T>
class HandleRegistry {
 public:
  void add(std::shared_ptr<T> object) {
    if (!object) return;
    utility::LockGuard lock(m_mutex);
    const T* key = object.get();
    m_objects[key] = std::move(object);
  }

  // The registered object, or null for a handle the registry does not know.
  std::shared_ptr<T> find(const void* handle) {
    utility::LockGuard lock(m_mutex);
    auto it = m_objects.find(static_cast<const T*>(handle));
    return it == m_objects.end() ? nullptr : it->second;
  }

  // Takes the object out and runs end(object) after the lock is released:
  // its own handlers may be looking handles up while end waits for them.
  // 0; 8193 for an unknown handle; 8196 (nothing done) from the object's own
  // receive thread, which cannot wait for itself to end.
  template <class End>
  int remove(const void* handle, End end) {
    std::shared_ptr<T> object;
    {
      utility::LockGuard lock(m_mutex);
      auto it = m_objects.find(static_cast<const T*>(handle));
      if (it == m_objects.end()) return RYL_INVALID_HANDLER;
      if (it->second->onReceiveThread()) return RYL_INVALID_PARAM;
      object = std::move(it->second);
      m_objects.erase(it);
    }
    end(*object);
    return 0;
  }

  // The same for every object: 0, or 8196 (nothing done) from the receive
  // thread of any of them.
  template <class End>
  int clear(End end) {
    std::vector<std::shared_ptr<T>> all;
    {
      utility::LockGuard lock(m_mutex);
      for (auto& kv : m_objects) {
        if (kv.second->onReceiveThread()) return RYL_INVALID_PARAM;
      }
      for (auto& kv : m_objects) all.push_back(std::move(kv.second));
      m_objects.clear();
    }
    for (auto& object : all) end(*object);
    return 0;
  }

 private:
  utility::Mutex m_mutex;
  std::map<const T*, std::shared_ptr<T>> m_objects RYL_GUARDED_BY(m_mutex);
};

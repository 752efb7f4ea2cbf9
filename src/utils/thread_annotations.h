#pragma once
// Locks the compiler checks. Under clang with -Wthread-safety every member
// marked RYL_GUARDED_BY(m) may only be touched with m held, and a function
// marked RYL_REQUIRES(m) only called with it held; other compilers see
// nothing. utility::Mutex and utility::LockGuard are std::mutex and
// std::lock_guard with the markings the analysis needs (the standard ones
// carry none in libstdc++).
#include <mutex>

#if defined(__clang__)
#define RYL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RYL_THREAD_ANNOTATION(x)
#endif

#define RYL_CAPABILITY(x) RYL_THREAD_ANNOTATION(capability(x))
#define RYL_SCOPED_CAPABILITY RYL_THREAD_ANNOTATION(scoped_lockable)
#define RYL_GUARDED_BY(x) RYL_THREAD_ANNOTATION(guarded_by(x))
#define RYL_PT_GUARDED_BY(x) RYL_THREAD_ANNOTATION(pt_guarded_by(x))
#define RYL_REQUIRES(...) RYL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RYL_ACQUIRE(...) RYL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RYL_RELEASE(...) RYL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RYL_TRY_ACQUIRE(...) RYL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RYL_EXCLUDES(...) RYL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RYL_RETURN_CAPABILITY(x) RYL_THREAD_ANNOTATION(lock_returned(x))
#define RYL_NO_THREAD_SAFETY_ANALYSIS RYL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace utility {

class RYL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() RYL_ACQUIRE() { m_mutex.lock(); }
  void unlock() RYL_RELEASE() { m_mutex.unlock(); }
  bool try_lock() RYL_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

class RYL_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Mutex& mutex) RYL_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~LockGuard() RYL_RELEASE() { m_mutex.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& m_mutex;
};

}  // namespace utility

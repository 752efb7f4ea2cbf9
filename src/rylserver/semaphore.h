#pragma once
#include <sys/types.h>

#include <string>

// The single-instance guard: one System V semaphore keyed on the executable's
// path. Used from the main thread only.
class Semaphore {
 public:
  Semaphore() = default;
  ~Semaphore() = default;  // the set outlives the process

  enum class Take {
    kTaken,     // this process holds the guard now
    kRunning,   // a running server of this executable holds it
    kUnusable,  // the set cannot be used or cleared by this user; the reason and the fix are logged
  };
  // Opens or makes the set for path and takes it. A set is decided by the
  // process that last took it, not by its owner: while that process runs
  // this executable (or cannot be looked at) it guards a running server.
  // Otherwise it guards nothing, and is removed (logged at NOTICE, naming
  // its owner) and made anew when this user may remove it.
  Take take(const char* path);

  // 1 when a set was created or opened, else 0.
  int init(const char* path, int count);
  int getSemaphoreNum();
  // Takes the semaphore without waiting; the kernel gives it back when the
  // process ends, however it ends. False when another process holds it.
  bool acquire();
  bool release();
  // Removes the set; false (errno set) when it could not be removed.
  bool destory();
  // Why this user may not use the set under key and how to clear it: its
  // id, owner and mode, and the ipcrm command that removes it.
  static std::string accessAdvice(key_t key);

 private:
  int m_semId = -1;
};

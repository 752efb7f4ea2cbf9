#pragma once
#include <sys/types.h>

#include <string>

// The single-instance guard: one System V semaphore keyed on the executable's
// path. Used from the main thread only.
class Semaphore {
 public:
  Semaphore() = default;
  ~Semaphore() = default;  // the set outlives the process

  // 1 when a set was created or opened, else 0.
  int init(const char* path, int count);
  int getSemaphoreNum();
  // Takes the semaphore without waiting; the kernel gives it back when the
  // process ends, however it ends. False when another process holds it.
  bool acquire();
  bool release();
  void destory();
  // Why this user may not use the set under key and how to clear it: its
  // id, owner and mode, and the ipcrm command that removes it.
  static std::string accessAdvice(key_t key);

 private:
  int m_semId = -1;
};

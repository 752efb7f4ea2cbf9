#pragma once
// A unit of work for the worker threads of libryl::thread::ThreadPool.
// Owned by whoever holds it: the dispatcher's queue, then the worker that
// runs it, which calls destroy() once run() has returned. get_data and
// set_data are safe from any thread.
#include <mutex>

#include "ryl/ryl_export.h"

namespace libryl {
namespace thread {

class RYL_EXPORT Task {
 public:
  Task();
  explicit Task(void* data);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  virtual void run() = 0;
  // Disposes of the task once it has run (a heap task deletes itself).
  virtual void destroy() = 0;
  // Called instead of run() when the task will never run (its worker was
  // stopped first): gives back what the task holds, then disposes of it.
  virtual void cancel();

  void* get_data();
  void set_data(void* data);

 protected:
  void* m_data;
  std::mutex m_mutex;
};

}  // namespace thread
}  // namespace libryl

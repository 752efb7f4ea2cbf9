#pragma once
// Queues tasks, first in first out, and hands each to an idle worker of the
// ThreadPool on its own thread. One per library (instance()); init, assign
// and stop are safe from any thread.
#include <list>

#include "ryl/ryl_export.h"
#include "ryl/thread/Task.h"
#include "ryl/thread/Thread.h"

namespace libryl {
namespace thread {

class RYL_EXPORT TaskDispatcher : public Thread {
 public:
  static TaskDispatcher& instance();

  TaskDispatcher();
  ~TaskDispatcher() override;

  // Grows the pool to n workers and starts the dispatcher thread (both only
  // once, however often it is called).
  void init(int n);
  // Queues the task; the dispatcher owns it from here on.
  void assign(Task* task);
  // Hands one task to a worker, waiting for one to become idle.
  void handle(Task* task);
  void run() override;
  // Tasks queued and not yet handed to a worker.
  int queued();
  // Ends the dispatcher thread; queued tasks stay queued for the next init.
  void stop();

 private:
  std::list<Task*> m_tasks;
};

}  // namespace thread
}  // namespace libryl

#pragma once
// The task that serves one readable connection on a worker thread: it reads
// what has arrived, drops the whole frames and hands the connection back to
// the socket handler (re-armed, or closed). Owned by the dispatcher's queue,
// then by the worker that runs it.
#include "ryl/ryl_export.h"
#include "ryl/thread/Task.h"
#include "rylserver/socket/Socket.h"

namespace libryl {
namespace task {

class RYL_EXPORT WorkTask : public libryl::thread::Task {
 public:
  explicit WorkTask(libryl::socket::Socket* socket);
  ~WorkTask() override;
  void run() override;
  void destroy() override;
  // A task that will never run closes its connection, so the object goes back
  // to the pool instead of staying out of epoll for good.
  void cancel() override;
};

}  // namespace task
}  // namespace libryl

/*
 * Serves one readable connection on a worker thread: it reads once, closes the connection through
 * the handler when the peer has gone, and otherwise hands it back to be armed again. A task that
 * will never run closes its connection instead.
 */
#include "rylserver/socket/WorkTask.h"

#include <errno.h>

#include "rylserver/socket/SocketHandler.h"
#include "utils/utils_log.h"

namespace libryl {
namespace task {

using libryl::socket::Socket;
using libryl::socket::SocketHandler;

WorkTask::WorkTask(Socket* socket) : Task(socket) {}

WorkTask::~WorkTask() = default;

void WorkTask::run() {
  Socket* socket = static_cast<Socket*>(get_data());
  if (socket == nullptr) return;
  const int len = socket->do_read();
  // A return of 0 is taken as the peer's close: the connection is removed, so its object goes back
  // to the pool and is never re-armed.
  if (len == 0) {
    RYL_ERROR("socket closed by peer");
    SocketHandler::instance().remove(socket);
    return;
  }
  if (len < 0) {
    // Woken with nothing to read: armed again, never read in a loop.
    RYL_DEBUG("socket recv len: %d, error msg: EAGAIN errno: %d", len, EAGAIN);
  }
  // Reached both after data and after a negative return, so every open connection returns to
  // epoll.
  SocketHandler::instance().attach(socket);
}

void WorkTask::destroy() { delete this; }

void WorkTask::cancel() {
  Socket* socket = static_cast<Socket*>(get_data());
  if (socket) SocketHandler::instance().remove(socket);
  delete this;
}

}  // namespace task
}  // namespace libryl

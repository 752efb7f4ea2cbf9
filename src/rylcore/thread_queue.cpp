#include "rylcore/thread_queue.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

thread_queue::thread_queue() {
  m_evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_evfd < 0) RYL_ERROR("eventfd()");
}

thread_queue::~thread_queue() {
  if (m_evfd >= 0) ::close(m_evfd);
}

void thread_queue::send(const task_msg& task) {
  utility::LockGuard lock(m_mutex);
  m_queue.push_back(task);
  uint64_t one = 1;
  if (::write(m_evfd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) perror("evfd write error");
}

void thread_queue::post_conn(int fd, IFrameSink* sink, const libryl::conn::AddressShare::Peer& peer) {
  task_msg task;
  task.type = task_msg::NEW_CONN;
  task.connfd = fd;
  task.sink = sink;
  task.peer = peer;
  send(task);
}

void thread_queue::recv(std::deque<task_msg>& out) {
  utility::LockGuard lock(m_mutex);
  uint64_t count = 0;
  if (::read(m_evfd, &count, sizeof count) != static_cast<ssize_t>(sizeof count) && errno != EAGAIN) {
    perror("_evfd read");
  }
  out.swap(m_queue);
}

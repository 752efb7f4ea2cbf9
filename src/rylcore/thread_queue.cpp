/*
 * Implements a mutex-guarded ring of task_msg that grows on demand, with an eventfd that wakes the
 * consuming loop. send appends under the lock, doubling the ring when it is full, and then bumps
 * the eventfd counter. The loop is meant to call clear_wakeup and then take until it returns
 * false. post_conn wraps send for accepted sockets and closes the descriptor when nothing could be
 * queued.
 */
#include "rylcore/thread_queue.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "rylcore/conn_state.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

thread_queue::thread_queue() {
  m_evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_evfd < 0) RYL_ERROR("eventfd()");
  utility::LockGuard lock(m_mutex);
  // Room ahead, so that a burst of hand-overs asks for memory only past it.
  m_ring = static_cast<task_msg*>(::operator new(kInitialRoom * sizeof(task_msg), std::nothrow));
  m_room = m_ring ? kInitialRoom : 0;
}

thread_queue::~thread_queue() {
  if (m_evfd >= 0) ::close(m_evfd);
  utility::LockGuard lock(m_mutex);
  ::operator delete(m_ring);
}

bool thread_queue::growLocked() {
  // Doubles the ring; a ring of 0 (the constructor's allocation failed) starts at kInitialRoom.
  const size_t room = m_room ? m_room * 2 : kInitialRoom;
  auto* fresh = static_cast<task_msg*>(::operator new(room * sizeof(task_msg), std::nothrow));
  if (fresh == nullptr) return false;
  // Laid out from the start, in order.
  const size_t first = m_count < m_room - m_head ? m_count : m_room - m_head;
  if (m_count) {
    std::memcpy(static_cast<void*>(fresh), m_ring + m_head, first * sizeof(task_msg));
    std::memcpy(static_cast<void*>(fresh + first), m_ring, (m_count - first) * sizeof(task_msg));
  }
  ::operator delete(m_ring);
  m_ring = fresh;
  m_room = room;
  m_head = 0;
  return true;
}

bool thread_queue::send(const task_msg& task) {
  utility::LockGuard lock(m_mutex);
  // When the ring is empty and unallocated, count and room are both 0, so growth runs first and
  // the modulo below never divides by zero.
  if (m_count == m_room && !growLocked()) return false;
  // The free slot follows the last task. For example, with room 64, head 60 and count 10, the task
  // goes to slot 6.
  std::memcpy(static_cast<void*>(m_ring + (m_head + m_count) % m_room), &task, sizeof task);
  ++m_count;
  uint64_t one = 1;
  if (::write(m_evfd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) perror("evfd write error");
  return true;
}

bool thread_queue::post_conn(int fd, IFrameSink* sink, const libryl::conn::AddressShare::Peer& peer) {
  task_msg task;
  task.type = task_msg::NEW_CONN;
  task.connfd = fd;
  task.sink = sink;
  task.peer = peer;
  if (send(task)) return true;
  ::close(fd);
  // Gives back the address place taken at accept, so a failed hand-over does not keep counting
  // against the peer.
  conn_state::address_share().release(task.peer);
  RYL_ERROR("no memory to hand connection %d over, closed", fd);
  return false;
}

void thread_queue::clear_wakeup() {
  uint64_t count = 0;
  // Without EFD_SEMAPHORE, one read resets the counter to zero however many sends bumped it.
  // EAGAIN only means it was already zero.
  if (::read(m_evfd, &count, sizeof count) != static_cast<ssize_t>(sizeof count) && errno != EAGAIN) {
    perror("_evfd read");
  }
}

bool thread_queue::take(task_msg& out) {
  utility::LockGuard lock(m_mutex);
  if (m_count == 0) return false;
  std::memcpy(static_cast<void*>(&out), m_ring + m_head, sizeof out);
  m_head = (m_head + 1) % m_room;
  --m_count;
  return true;
}

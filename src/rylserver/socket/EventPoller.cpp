/*
 * Wraps one epoll instance and the array its waits fill: create opens the instance with
 * close-on-exec and sizes the array, add, mod and del all go through ctl, and wait fills the array
 * that event() then reads by index.
 */
#include "rylserver/socket/EventPoller.h"

#include <errno.h>
#include <unistd.h>

#include <new>

namespace libryl {
namespace socket {

EventPoller::EventPoller(bool edge) : m_epfd(-1), m_max(0), m_events(nullptr), m_edge(edge) {}

EventPoller::~EventPoller() {
  if (m_epfd >= 0) ::close(m_epfd);
  delete[] m_events;
}

int EventPoller::create(int n) {
  // A count below 1 still gets a one-slot array, so wait never asks for zero events.
  if (n < 1) n = 1;
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return fd;
  // A second create gives up the first instance rather than leaking it.
  if (m_epfd >= 0) ::close(m_epfd);
  m_epfd = fd;
  delete[] m_events;
  // One slot more than asked for, and wait offers all of them: create(5) lets one wait return up
  // to 6 events.
  m_events = new struct epoll_event[static_cast<size_t>(n) + 1];
  m_max = n;
  return m_epfd;
}

int EventPoller::ctl(int op, int fd, void* ptr, unsigned int events) {
  struct epoll_event ev = {};
  ev.data.ptr = ptr;
  // An edge-triggered poller adds EPOLLET to every registration, whatever the caller passes.
  ev.events = events | (m_edge ? EPOLLET : 0u);
  return epoll_ctl(m_epfd, op, fd, &ev);
}

int EventPoller::add(int fd, void* ptr, unsigned int events) { return ctl(EPOLL_CTL_ADD, fd, ptr, events); }
int EventPoller::mod(int fd, void* ptr, unsigned int events) { return ctl(EPOLL_CTL_MOD, fd, ptr, events); }
int EventPoller::del(int fd, void* ptr, unsigned int events) { return ctl(EPOLL_CTL_DEL, fd, ptr, events); }

int EventPoller::wait(int millisecond) {
  if (m_epfd < 0 || m_events == nullptr) return -1;
  return epoll_wait(m_epfd, m_events, m_max + 1, millisecond);
}

}  // namespace socket
}  // namespace libryl

#pragma once
// One epoll instance and its event array. create and wait belong to the
// serving thread; add, mod and del are safe from any thread (the kernel
// serialises them; the socket handler still takes its lock around them).
#include <sys/epoll.h>

#include "ryl/ryl_export.h"

namespace libryl {
namespace socket {

class RYL_EXPORT EventPoller {
 public:
  explicit EventPoller(bool edge);
  ~EventPoller();
  EventPoller(const EventPoller&) = delete;
  EventPoller& operator=(const EventPoller&) = delete;

  // The epoll descriptor, or the failing call's negative result.
  int create(int n);
  // 0 or -1 with errno, as the control call answers.
  int add(int fd, void* ptr, unsigned int events);
  int mod(int fd, void* ptr, unsigned int events);
  int del(int fd, void* ptr, unsigned int events);
  int wait(int millisecond);
  const struct epoll_event& event(int i) const { return m_events[i]; }
  int fd() const { return m_epfd; }

 private:
  int ctl(int op, int fd, void* ptr, unsigned int events);

  int m_epfd;
  int m_max;
  struct epoll_event* m_events;
  bool m_edge;
};

}  // namespace socket
}  // namespace libryl

#pragma once
// The hand-over queue of one connection-pool thread. Any thread may post;
// the pool thread's loop takes the tasks when its eventfd wakes it.
//
// Short of memory: a post that cannot be queued says so (a connection's
// descriptor is then closed and its address place given back, never lost),
// and taking the tasks asks for no memory at all.
#include <cstddef>
#include <mutex>
#include <type_traits>

#include "rylcomm/conn/AddressShare.h"
#include "rylcore/event_loop.h"
#include "utils/thread_annotations.h"

class IFrameSink;

struct task_msg {
  enum { NEW_CONN = 0, NEW_TASK = 1 };
  int type;
  union {
    int connfd;
    task_func task;
  };
  union {
    void* args;        // NEW_TASK
    IFrameSink* sink;  // NEW_CONN: where the connection's frames go
  };
  // NEW_CONN: the place its address took at accept.
  libryl::conn::AddressShare::Peer peer;
};
static_assert(std::is_trivially_copyable<task_msg>::value, "tasks are moved as bytes");

class thread_queue {
 public:
  // Tasks the queue holds room for from the start.
  static constexpr size_t kInitialRoom = 64;

  thread_queue();
  ~thread_queue();
  thread_queue(const thread_queue&) = delete;
  thread_queue& operator=(const thread_queue&) = delete;

  bool valid() const { return m_evfd >= 0; }
  int notify_fd() const { return m_evfd; }
  void set_loop(event_loop* loop) { m_loop = loop; }
  event_loop* get_loop() const { return m_loop; }

  // Appends a task and wakes the loop. False when no memory could be had
  // for it (nothing is queued).
  bool send(const task_msg& task);
  // Hands an accepted socket over. False when it could not be queued: the
  // descriptor is closed then and its address place given back.
  bool post_conn(int fd, IFrameSink* sink,
                 const libryl::conn::AddressShare::Peer& peer = libryl::conn::AddressShare::Peer());
  // Resets the wake-up; then take() until it finds nothing.
  void clear_wakeup();
  // Takes the first task queued; false when there is none. Asks for no memory.
  bool take(task_msg& out);

 private:
  bool growLocked() RYL_REQUIRES(m_mutex);

  // Constant after the pool has built its loops.
  int m_evfd = -1;
  event_loop* m_loop = nullptr;

  utility::Mutex m_mutex;
  // A ring of m_room tasks, m_count of them from m_head on.
  task_msg* m_ring RYL_GUARDED_BY(m_mutex) = nullptr;
  size_t m_room RYL_GUARDED_BY(m_mutex) = 0;
  size_t m_head RYL_GUARDED_BY(m_mutex) = 0;
  size_t m_count RYL_GUARDED_BY(m_mutex) = 0;
};

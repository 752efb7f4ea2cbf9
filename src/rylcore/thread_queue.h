#pragma once
// The hand-over queue of one connection-pool thread. Any thread may post;
// the pool thread's loop takes the tasks when its eventfd wakes it.
#include <deque>
#include <mutex>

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

class thread_queue {
 public:
  thread_queue();
  ~thread_queue();
  thread_queue(const thread_queue&) = delete;
  thread_queue& operator=(const thread_queue&) = delete;

  bool valid() const { return m_evfd >= 0; }
  int notify_fd() const { return m_evfd; }
  void set_loop(event_loop* loop) { m_loop = loop; }
  event_loop* get_loop() const { return m_loop; }

  // Appends a task and wakes the loop.
  void send(const task_msg& task);
  void post_conn(int fd, IFrameSink* sink,
                 const libryl::conn::AddressShare::Peer& peer = libryl::conn::AddressShare::Peer());
  // Takes every queued task (and resets the wake-up), in posting order.
  void recv(std::deque<task_msg>& out);

 private:
  // Constant after the pool has built its loops.
  int m_evfd = -1;
  event_loop* m_loop = nullptr;

  utility::Mutex m_mutex;
  std::deque<task_msg> m_queue RYL_GUARDED_BY(m_mutex);
};

#pragma once
// The connection thread pool: n event loops, each fed through its own
// thread_queue. Listeners hand accepted sockets to get_thread()'s queue from
// their own threads (get_thread is safe from any thread); each connection then
// lives on that loop. The pool is built once; stop() (also run by the
// destructor) ends the loops and closes the connections they served.
#include <atomic>
#include <vector>

#include "rylcore/thread_queue.h"

class thread_pool {
 public:
  explicit thread_pool(int n);
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // The next queue in turn; null when the pool has no thread.
  thread_queue* get_thread();
  // Runs fn(loop, arg) once on every pool loop. False when it could not be
  // queued for some of them (no memory).
  bool send_task(task_func fn, void* arg);
  // Threads actually running.
  int thread_count() const { return static_cast<int>(m_queues.size()); }
  event_loop* loop_at(int i) const { return m_loops[i]; }

  // Stops every loop and joins it, then closes the connections the loops
  // served (close hook and observers run once each) and the sockets still
  // waiting in the queues.
  void stop();

  static int create_new_conn(int fd, event_loop* loop, IFrameSink* sink,
                             const libryl::conn::AddressShare::Peer& peer = libryl::conn::AddressShare::Peer());
  static void deal_task(event_loop* loop, int fd, void* arg);

 private:
  // Sets up a handed-over connection; one that cannot be is closed.
  static void handOver(event_loop* loop, task_msg& t);

  std::vector<thread_queue*> m_queues;
  std::vector<event_loop*> m_loops;
  std::atomic<unsigned> m_next{0};
  bool m_stopped = false;
};

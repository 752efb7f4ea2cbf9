#include "rylcore/thread_pool.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <exception>

#include "rylcore/conn_state.h"
#include "rylcore/tcp_conn.h"
#include "utils/utils_log.h"

thread_pool::thread_pool(int n) {
  if (n < 1) {
    RYL_ERROR("thread_cnt need > 0");
    return;
  }
  for (int i = 0; i < n; ++i) {
    auto* q = new thread_queue;
    auto* loop = new event_loop;
    bool started = false;
    // A queue nobody serves must never be handed a connection: a thread that
    // cannot be made ends the building, and the count is what runs.
    if (q->valid() && loop->valid() && loop->add_io_event(q->notify_fd(), deal_task, EPOLLIN, q) == 0) {
      q->set_loop(loop);
      try {
        started = loop->event_process() == 0;
      } catch (const std::exception&) {
        started = false;
      }
    }
    if (!started) {
      RYL_ERROR("thread_pool create %d thread  error", i);
      delete loop;
      delete q;
      break;
    }
    m_queues.push_back(q);
    m_loops.push_back(loop);
    RYL_DEBUG("create %d thread Success", i);
  }
  RYL_INFO("====> new thread_pool <==== ");
}

thread_pool::~thread_pool() {
  stop();
  for (event_loop* loop : m_loops) delete loop;
  for (thread_queue* q : m_queues) delete q;
}

thread_queue* thread_pool::get_thread() {
  if (m_queues.empty()) return nullptr;
  // Two listener threads call this: take and advance the index in one step.
  unsigned index = m_next.fetch_add(1, std::memory_order_relaxed) % m_queues.size();
  RYL_DEBUG("====> thread_num = %d <====", static_cast<int>(index));
  return m_queues[index];
}

bool thread_pool::send_task(task_func fn, void* arg) {
  bool all = true;
  for (thread_queue* q : m_queues) {
    task_msg task;
    task.type = task_msg::NEW_TASK;
    task.task = fn;
    task.args = arg;
    if (!q->send(task)) {
      RYL_ERROR("no memory to send a task to a pool thread");
      all = false;
    }
  }
  return all;
}

void thread_pool::stop() {
  if (m_stopped) return;
  m_stopped = true;
  for (event_loop* loop : m_loops) loop->request_stop();
  for (event_loop* loop : m_loops) loop->event_stop();
  // The loops have ended: nothing else touches their connections now.
  for (event_loop* loop : m_loops) tcp_conn::close_all(loop);
  for (thread_queue* q : m_queues) {
    task_msg t;
    while (q->take(t)) {
      if (t.type != task_msg::NEW_CONN) continue;
      ::close(t.connfd);
      conn_state::address_share().release(t.peer);
    }
  }
}

int thread_pool::create_new_conn(int fd, event_loop* loop, IFrameSink* sink,
                                 const libryl::conn::AddressShare::Peer& peer) {
  return tcp_conn::bind_pooled(fd, loop, sink, "new conn error:%s,no get conn conn", "new conn connfd:%d Success",
                               peer);
}

void thread_pool::deal_task(event_loop* loop, int, void* arg) {
  auto* q = static_cast<thread_queue*>(arg);
  q->clear_wakeup();
  // What watching as many connections as the server takes needs, made
  // ahead (at the first hand-over, and topped up after any that ran short):
  // a connection the loop cannot watch is never read nor closed.
  const size_t most = static_cast<size_t>(conn_state::max_conns()) + tcp_conn::kUnixReserve +
                      tcp_conn::kLoopbackReserve + 1;  // and the queue's own wake-up
  loop->reserve_watches(most);
  // One at a time, asking for no memory: a task that fails loses none of
  // those behind it.
  task_msg t;
  while (q->take(t)) {
    if (t.type == task_msg::NEW_CONN) {
      handOver(loop, t);
    } else if (t.type == task_msg::NEW_TASK) {
      if (!loop->add_task(t.task, t.args)) RYL_ERROR("no memory for a task of the pool thread, dropped");
    } else {
      RYL_ERROR("unknown task!");
    }
  }
}

void thread_pool::handOver(event_loop* loop, task_msg& t) {
  int result = -1;
  char why[128] = "";
  try {
    result = create_new_conn(t.connfd, loop, t.sink, t.peer);
  } catch (const std::exception& e) {
    snprintf(why, sizeof why, "%s", e.what());
  } catch (...) {
    snprintf(why, sizeof why, "%s", "unknown exception");
  }
  if (why[0] != '\0') {
    // Short of memory while setting it up. Unless the loop watches it (then
    // the connection holds it and gives it back as it closes), nothing does:
    // it is closed here, and its address place given back.
    if (loop->is_watched(t.connfd)) {
      RYL_ERROR("connection %d set up short of memory: %s", t.connfd, why);
      return;
    }
    RYL_ERROR("connection %d not set up: %s, closed", t.connfd, why);
    ::close(t.connfd);
    conn_state::address_share().release(t.peer);
    return;
  }
  if (result == 0) {
    // Once per connection: a peer that churns connections must not fill
    // the log, whatever the threshold.
    RYL_LOG_LIMITED(LIBLOG_NOTICE, "[thread]: create net connection succ");
  } else {
    ::close(t.connfd);  // its address place went back with the refusal
  }
}

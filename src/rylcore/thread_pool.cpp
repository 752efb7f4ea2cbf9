#include "rylcore/thread_pool.h"

#include <errno.h>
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

void thread_pool::send_task(task_func fn, void* arg) {
  for (thread_queue* q : m_queues) {
    task_msg task;
    task.type = task_msg::NEW_TASK;
    task.task = fn;
    task.args = arg;
    q->send(task);
  }
}

void thread_pool::stop() {
  if (m_stopped) return;
  m_stopped = true;
  for (event_loop* loop : m_loops) loop->request_stop();
  for (event_loop* loop : m_loops) loop->event_stop();
  // The loops have ended: nothing else touches their connections now.
  for (event_loop* loop : m_loops) tcp_conn::close_all(loop);
  for (thread_queue* q : m_queues) {
    std::deque<task_msg> left;
    q->recv(left);
    for (task_msg& t : left) {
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
  std::deque<task_msg> tasks;
  q->recv(tasks);
  for (const task_msg& t : tasks) {
    if (t.type == task_msg::NEW_CONN) {
      if (create_new_conn(t.connfd, loop, t.sink, t.peer) == 0) {
        // Once per connection: a peer that churns connections must not fill
        // the log, whatever the threshold.
        RYL_LOG_LIMITED(LIBLOG_NOTICE, "[thread]: create net connection succ");
      } else {
        ::close(t.connfd);
      }
    } else if (t.type == task_msg::NEW_TASK) {
      loop->add_task(t.task, t.args);
    } else {
      RYL_ERROR("unknown task!");
    }
  }
}

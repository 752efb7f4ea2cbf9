#pragma once
// The standalone socket server's listener, poller and pool of socket objects.
// One per library (instance()). handle runs on one thread (the task server's
// service thread); attach, detach and remove are called by the workers for
// the connection each holds; stop and the counters are safe from any thread.
// The handler lock and the pool's lock are never held together.
#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "ryl/ryl_export.h"
#include "rylserver/socket/EventPoller.h"
#include "rylserver/socket/Socket.h"
#include "utils/ObjectPool.h"
#include "utils/thread_annotations.h"

namespace libryl {
namespace socket {

class RYL_EXPORT SocketHandler {
 public:
  static SocketHandler& instance();

  SocketHandler();
  ~SocketHandler();
  SocketHandler(const SocketHandler&) = delete;
  SocketHandler& operator=(const SocketHandler&) = delete;

  // Builds the listening socket; false when it could not be bound or made to
  // listen (nothing is kept then). Refused while handle serves.
  bool listen(const std::string& host, int port);
  // Serves until stop: waits up to timeoutMs at a time for at most n events
  // and keeps a pool of n connections. Returns at once when the handler was
  // stopped before, serves already on another thread, has no listening
  // socket, or cannot make its poller.
  void handle(int n, int timeoutMs);
  // (Re-)arms a connection; a stopped handler closes it instead.
  void attach(Socket* socket);
  void detach(Socket* socket);
  // Closes the connection and gives its object back to the pool.
  void remove(Socket* socket);
  void stop();
  bool stopped() const { return m_stop.load(); }

  // Connections one peer address may hold at once (0: no limit; loopback
  // peers are not counted): one more is closed at accept. And the seconds
  // a started frame may take, plus one per 64 KiB it announces, before its
  // connection is closed. Both safe from any thread; they hold for the
  // connections accepted and the frames checked from then on.
  void set_max_per_address(int n) { m_share.set_limit(n); }
  void set_frame_timeout(int seconds) {
    if (seconds > 0) m_frameTimeout.store(seconds);
  }

  // For checks: free pool objects, pool size, connections armed in epoll.
  int pool_idle() { return m_pool.idle(); }
  int pool_size() { return m_pool.limit(); }
  int pool_made() { return m_pool.made(); }
  int armed();
  // Whole frames dropped so far on the connections armed now.
  uint64_t frames();
  bool serving() const { return m_handling.load(); }
  int listen_port();

 private:
  void accept_all();
  void close_all();
  // Closes the armed connections whose started frame is overdue. On the
  // serving thread: an armed connection is no worker's.
  void close_overdue();

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_handling{false};
  utility::Mutex m_mutex;
  std::unique_ptr<EventPoller> m_poller RYL_GUARDED_BY(m_mutex);
  std::set<Socket*> m_armed RYL_GUARDED_BY(m_mutex);
  // Owned by the thread in handle while it serves.
  std::unique_ptr<ServerSocket> m_server;
  int m_wakeFd = -1;
  ObjectPool<Socket> m_pool;
  libryl::conn::AddressShare m_share;
  std::atomic<int> m_frameTimeout{libryl::protocol::FrameClock::kDefaultBaseSeconds};
};

}  // namespace socket
}  // namespace libryl

#pragma once
// A small server made of the reactor classes, for tests over real sockets:
// a listener loop, optionally a connection thread pool, a TCP listener on an
// ephemeral loopback port and a unix-domain listener, and handlers on test
// ports of the process-wide router:
//   kEchoPort    answers a plain frame with the same payload;
//   kRecordPort  records the request (payload, connection, generation,
//                thread) and answers "ok";
//   kObservePort attaches the test observer to the connection and answers "ok".
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rylcomm/conn/IConnection.h"
#include "rylcomm/router/Router.h"
#include "rylcore/event_loop.h"
#include "rylcore/tcp_conn.h"
#include "rylcore/tcp_server.h"
#include "rylcore/tcpdomain_server.h"
#include "rylcore/thread_pool.h"
#include "utils/ObjectPoolBase.h"

namespace testsrv {

constexpr uint16_t kEchoPort = 1000;
constexpr uint16_t kRecordPort = 1001;
constexpr uint16_t kObservePort = 1002;

struct Seen {
  std::string payload;
  IConnection* conn;
  uint64_t generation;
  std::thread::id thread;
  int fd;
};

class Journal {
 public:
  static Journal& get() {
    static Journal* j = new Journal;
    return *j;
  }
  void add(const Seen& s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(s);
    m_cv.notify_all();
  }
  bool waitFor(size_t n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_seen.size() >= n; });
  }
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Seen> m_seen;
};

// Counts close notifications per connection object.
class CountingObserver : public IObserverConn {
 public:
  static CountingObserver& get() {
    static CountingObserver* o = new CountingObserver;
    return *o;
  }
  void NotifyConnEvent(IConnection*) override { ++notified; }
  std::atomic<int> notified{0};
};

inline void echoHandler(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  static_cast<IConnection*>(req.connection)->send_message(data, static_cast<int>(len), port);
}

inline void recordHandler(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  auto* conn = static_cast<IConnection*>(req.connection);
  Journal::get().add({std::string(data, len), conn, conn->generation(), std::this_thread::get_id(), conn->get_fd()});
  conn->send_message("ok", 2, port);
}

inline void observeHandler(uint16_t port, const char*, uint32_t, _msg_request req, void*) {
  auto* conn = static_cast<IConnection*>(req.connection);
  conn->attach(&CountingObserver::get());
  conn->attach(&CountingObserver::get());  // attached twice: told twice
  conn->send_message("ok", 2, port);
}

inline libryl::router::Router& router() { return utility::Singleton<libryl::router::Router>::instance(); }

inline void registerHandlers() {
  router().addUserMessaggeRouter(kEchoPort, echoHandler, nullptr);
  router().addUserMessaggeRouter(kRecordPort, recordHandler, nullptr);
  router().addUserMessaggeRouter(kObservePort, observeHandler, nullptr);
}

struct Options {
  int threads = 0;
  int maxConn = 100;
  std::string unixPath = "/var/tmp/ryl-test.sock";
};

class InTestServer {
 public:
  explicit InTestServer(const Options& o = Options()) {
    registerHandlers();
    if (o.threads > 0) pool = new thread_pool(o.threads);
    loop = new event_loop;
    tcp = new tcp_server(loop, pool, "127.0.0.1", 0, &router());
    tcp->init_maxConn(o.maxConn);
    if (!o.unixPath.empty()) domain = new TcpDomainserver(loop, pool, o.unixPath.c_str(), &router());
    port = tcp->bound_port();
    loop->event_process();
  }
  ~InTestServer() {
    loop->event_stop();
    tcp_conn::close_all(loop);
    if (pool) pool->stop();
    delete tcp;
    delete domain;
    delete pool;
    delete loop;
  }

  event_loop* loop = nullptr;
  thread_pool* pool = nullptr;
  tcp_server* tcp = nullptr;
  TcpDomainserver* domain = nullptr;
  uint16_t port = 0;
};

}  // namespace testsrv

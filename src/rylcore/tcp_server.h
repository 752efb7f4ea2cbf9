#pragma once
// Listening stream sockets. Each listener is owned by the loop that watches
// it: accepting runs on that loop's thread. For every accepted socket a
// tcp_conn is taken from one process-wide pool and bound either on the
// listener's own loop or, with a connection thread pool, on the pool's next
// loop.
//
// What all listeners of a process share lives in static members: the pool of
// connection objects (sized by the connection limits of the listeners that
// exist), the count of live connections and the two connection hooks. They
// are safe to use from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rylcomm/IConnection.h"

class event_loop;
class thread_pool;
class tcp_conn;

// Idle objects of type T, handed out most recently freed first. The number in
// use plus idle never exceeds the limit; objects above the limit wait in a
// reserve and are never deleted, so a pointer to one stays valid for the
// life of the process.
template <class T>
class ObjectPool {
 public:
  // Raises the limit by n.
  void init(int n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit += n;
    int fresh = n;
    while (fresh > 0 && m_debt > 0) {  // a share given back but not yet returned
      --m_debt;
      --fresh;
    }
    while (fresh > 0 && !m_reserve.empty()) {
      m_idle.push_back(m_reserve.back());
      m_reserve.pop_back();
      --fresh;
    }
    for (; fresh > 0; --fresh) {
      m_idle.push_back(new T());
      ++m_made;
    }
  }
  // Lowers the limit by n: idle objects go to the reserve, and objects still
  // in use follow when they come back.
  void release(int n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit -= n;
    while (n > 0 && !m_idle.empty()) {
      m_reserve.push_back(m_idle.back());
      m_idle.pop_back();
      --n;
    }
    m_debt += n;
  }
  T* take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_idle.empty()) return nullptr;
    T* obj = m_idle.back();
    m_idle.pop_back();
    return obj;
  }
  void give(T* obj) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_debt > 0) {
      --m_debt;
      m_reserve.push_back(obj);
      return;
    }
    m_idle.push_back(obj);
  }
  int idle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_idle.size());
  }
  // Objects ever made: never more than the highest limit reached.
  int made() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_made;
  }
  int limit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limit;
  }

 private:
  std::mutex m_mutex;
  std::vector<T*> m_idle;
  std::vector<T*> m_reserve;
  int m_limit = 0;
  int m_debt = 0;
  int m_made = 0;
};

class ISocketServer {
 public:
  ISocketServer(event_loop* loop, thread_pool* pool);
  virtual ~ISocketServer();
  ISocketServer(const ISocketServer&) = delete;
  ISocketServer& operator=(const ISocketServer&) = delete;

  // Adds n connection objects to the shared pool; they stay this listener's
  // share, given back when it goes away.
  int init_maxConn(int n);

  static void set_conn_start(ConnHookCallback cb, void* arg);
  static void set_conn_close(ConnHookCallback cb, void* arg);
  static void run_start_hook(IConnection* conn);
  static void run_close_hook(IConnection* conn);

  static void increase_conn();
  static void decrease_conn(tcp_conn* conn);
  static int get_conn_num();
  static int max_conns() { return s_maxConns.load(); }
  static ObjectPool<tcp_conn>& sockpool();
  // Binds a pooled connection object to fd on loop. -1 when the pool is
  // empty (logged with failText and strerror); okText gets the descriptor.
  static int bind_pooled_conn(int fd, event_loop* loop, const char* failText, const char* okText);

  // Whether the listening socket is set up and watched.
  bool listening() const { return m_listenFd >= 0; }
  event_loop* loop() const { return m_loop; }

 protected:
  struct AcceptTexts {
    const char* eintr;
    const char* emfile;
    const char* eagain;
    const char* other;
    const char* tooMany;
    const char* accepted;  // DEBUG line after a connection is bound here, or null
    const char* handedOver;
  };
  void watch(void (*cb)(event_loop*, int, void*));
  void do_accept_with(const AcceptTexts& texts);
  int create_new_conn(int fd, event_loop* loop);
  static void ignore_signals();

  event_loop* m_loop;
  thread_pool* m_pool;
  int m_listenFd = -1;

 private:
  bool shed_one_pending(const AcceptTexts& texts);

  int m_spareFd = -1;
  int m_share = 0;
  static std::atomic<int> s_maxConns;
  static std::atomic<int> s_currConns;
};

class tcp_server : public ISocketServer {
 public:
  tcp_server(event_loop* loop, thread_pool* pool, const char* ip, uint16_t port);
  ~tcp_server() override;

  static void accept_callback(event_loop* loop, int fd, void* arg);
  void do_accept();
  // The port actually bound (useful with port 0).
  uint16_t bound_port() const;
};

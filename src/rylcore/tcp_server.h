#pragma once
// Listening stream sockets. Each listener is owned by the loop that watches
// it: accepting runs on that loop's thread. For every accepted socket a
// tcp_conn is taken from one process-wide pool and bound either on the
// listener's own loop or, with a connection thread pool, on the pool's next
// loop; its frames go to the listener's frame sink.
//
// What all listeners of a process share (the pool of connection objects,
// sized by the connection limits of the listeners that exist, the count of
// live connections and the two connection hooks) lives in conn_state; the
// static members here are the listeners' face of it, safe from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ryl/ryl_types.h"
#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/conn/IConnection.h"
#include "utils/ObjectPool.h"

class event_loop;
class thread_pool;
class tcp_conn;

class ISocketServer {
 public:
  ISocketServer(event_loop* loop, thread_pool* pool, IFrameSink* sink);
  virtual ~ISocketServer();
  ISocketServer(const ISocketServer&) = delete;
  ISocketServer& operator=(const ISocketServer&) = delete;

  // Adds n connection objects to the shared pool; they stay this listener's
  // share, given back when it goes away.
  int init_maxConn(int n);
  // Adds n objects that only unix-domain connections take once the maxConn
  // objects are all in use (tcp_conn::kUnixReserve for the server).
  static void init_unix_reserve(int n);
  // The same for loopback TCP connections (tcp_conn::kLoopbackReserve).
  static void init_loopback_reserve(int n);

  static void set_conn_start(ConnHookCallback cb, void* arg);
  static void set_conn_close(ConnHookCallback cb, void* arg);
  static void increase_conn();
  static void decrease_conn(tcp_conn* conn);
  static int get_conn_num();
  static int max_conns();
  // TCP connections one peer address may hold at once (0: no limit);
  // loopback and unix-domain peers are not counted. One more from that
  // address is closed at accept.
  static void set_max_conns_per_address(int n);
  static int max_conns_per_address();
  // Ignores SIGHUP and SIGPIPE for the process, as a server program wants;
  // an embedding application keeps its own dispositions instead once
  // leave_signals_alone(true) was called (sends use MSG_NOSIGNAL).
  static void ignore_signals();
  static void leave_signals_alone(bool yes);
  static ObjectPool<tcp_conn>& sockpool();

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
  int create_new_conn(int fd, event_loop* loop, const libryl::conn::AddressShare::Peer& peer);

  event_loop* m_loop;
  thread_pool* m_pool;
  IFrameSink* m_sink;
  int m_listenFd = -1;

 private:
  bool shed_one_pending(const AcceptTexts& texts);

  int m_spareFd = -1;
  int m_share = 0;
};

class tcp_server : public ISocketServer {
 public:
  tcp_server(event_loop* loop, thread_pool* pool, const char* ip, uint16_t port, IFrameSink* sink);
  ~tcp_server() override;

  static void accept_callback(event_loop* loop, int fd, void* arg);
  void do_accept();
  // The port actually bound (useful with port 0).
  uint16_t bound_port() const;
  // Whether something accepts TCP connections at ip:port (0.0.0.0 is asked
  // at 127.0.0.1), within wait_ms: a listener whose backlog is full, which
  // lets the handshake wait instead of refusing it, counts as one.
  static bool answers(const char* ip, uint16_t port, int wait_ms = 500);
};

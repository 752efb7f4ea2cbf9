#pragma once
// A TCP server that reads framed messages on a pool of worker threads and
// drops them: a service thread accepts and watches the connections, and every
// connection with data becomes a task for the next idle worker. Build it on
// the application's thread; start and stop from that thread (stop waits for
// the service thread). One server per process, and it serves once: a second
// server does not start, a stopped one does not start again, and the
// listening port must be free (9999, the default, is the message server's
// own).
#include <atomic>
#include <string>
#include <thread>

#include "ryl/ryl_export.h"

namespace libryl {
namespace server {

class RYL_EXPORT CTcpServer {
 public:
  // A frame that has started must be whole within this many seconds, plus
  // one second per 64 KiB it announces; a connection idle between frames
  // has no limit.
  static constexpr int kDefaultFrameTimeoutSeconds = 30;
  // Connections one peer address may hold at once; loopback peers are not
  // counted.
  static constexpr int kDefaultConnectsPerAddress = 32;

  CTcpServer();
  // Stops a started server.
  ~CTcpServer();
  CTcpServer(const CTcpServer&) = delete;
  CTcpServer& operator=(const CTcpServer&) = delete;

  // These take effect at the next start. Counts below 1 keep the default.
  void listen(const std::string& host, int port);
  void set_threads(int n);
  void set_connects(int n);
  void set_wait_time(int ms);
  // Seconds below 1 keep the default.
  void set_frame_timeout(int seconds);
  // 0: no limit per address; below 0 keeps the default.
  void set_connects_per_address(int n);

  // Listens, then starts the service thread. False when it could not listen
  // (the reason is logged), when it was started before, when it or another
  // server of the process was stopped, or while another one serves.
  bool start();
  // Ends the service thread; the worker threads stay for the next server.
  void stop();

 protected:
  void svc();
  bool onStart();
  void onStop();

 private:
  std::atomic<bool> m_stop;
  int m_port;
  int m_threads;
  int m_connects;
  int m_wait;
  // Programs built against this header allocate the object: the members
  // stay as they are, and later settings (the frame time, the share per
  // address) are kept by the library beside the object.
  std::string m_host;
  std::thread m_thread;
};

}  // namespace server
}  // namespace libryl

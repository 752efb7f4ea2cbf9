#pragma once
// One accepted stream socket (TCP or unix-domain) on one event loop.
//
// Owned by its loop's thread: set_conn, reading, framing, the hand-over of
// each whole frame to the connection's frame sink and clean-up run there. Any thread may send; the send lock keeps
// each frame contiguous on the socket, and every send checks under that lock
// that the connection is open (and, when given, still of the same
// generation), so no send reaches a descriptor after clean-up closed it.
//
// Objects come from the listeners' pool and are never destroyed while the
// process runs: a pointer kept with its generation is always safe to send on.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "rylcomm/buffer/reactor_buf.h"
#include "rylcomm/IConnection.h"
#include "utils/thread_annotations.h"

class event_loop;

class tcp_conn : public IConnection {
 public:
  tcp_conn() = default;
  tcp_conn(const tcp_conn&) = delete;
  tcp_conn& operator=(const tcp_conn&) = delete;

  // Binds this pooled object to an accepted socket, on loop's thread. Every
  // whole frame read goes to sink (a null sink drops them).
  void set_conn(int fd, event_loop* loop, IFrameSink* sink);
  // Takes an object from the process's pool and binds it to fd on loop. -1
  // when the pool is empty (logged with failText and strerror); okText gets
  // the descriptor.
  static int bind_pooled(int fd, event_loop* loop, IFrameSink* sink, const char* failText, const char* okText);

  static void conn_rd_callback(event_loop* loop, int fd, void* arg);
  int do_read();
  // Ends the connection; on the loop's thread. A second call does nothing.
  void clean_conn();
  // Closes every connection watched by loop. On the loop's thread, or after
  // the loop has stopped.
  static void close_all(event_loop* loop);

  int send_parts(const struct iovec* parts, int count, uint64_t generation) override;
  int get_fd() override { return m_fd.load(); }
  uint64_t generation() const override { return m_generation.load(); }
  ConnKind kind() const override { return m_kind.load(); }

  bool connected() const { return m_connected.load(); }
  event_loop* loop() const { return m_loop.load(); }

 private:
  // Atomic, because holders on other threads read them while a pooled object
  // is bound again; the send lock orders the checks of a send against the
  // changes of a bind or a clean-up.
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_fd{-1};
  std::atomic<event_loop*> m_loop{nullptr};
  std::atomic<uint64_t> m_generation{0};
  std::atomic<ConnKind> m_kind{ConnKind::Tcp};
  // One whole frame at a time on the socket.
  utility::Mutex m_sendLock;

  // Loop thread only (clean-up empties the buffer under the send lock, after
  // marking the connection closed).
  IFrameSink* m_sink = nullptr;
  RecvBuf m_recv;
};

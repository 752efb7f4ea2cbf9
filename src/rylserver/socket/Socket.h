#pragma once
// Thin wrappers of one TCP descriptor for the standalone socket server. A
// socket object belongs to one thread at a time: the serving thread while it
// is registered with epoll, the worker that reads it while it is not.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "ryl/ryl_export.h"
#include "rylcomm/buffer/reactor_buf.h"
#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/protocol/FrameClock.h"

namespace libryl {
namespace socket {

class RYL_EXPORT Socket {
 public:
  // What one read round takes at most before the connection is re-armed, so
  // a peer that never stops writing cannot keep a worker for itself.
  static constexpr int kReadRoundBytes = 1 << 20;
  // Room offered to one read: few system calls for a busy connection, and
  // only the workers' rounds hold such a block (at most one each).
  static constexpr int kReadBytes = 256 << 10;

  Socket();
  Socket(const std::string& host, int port);
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool bind(const std::string& host, int port);
  bool listen(int backlog);
  bool connect(const std::string& host, int port);
  // connect with a deadline: false when the peer did not answer in timeoutMs.
  bool connect(const std::string& host, int port, int timeoutMs);
  int accept();
  // The same, giving the peer's address.
  int accept(struct sockaddr_storage* from, socklen_t* fromLen);
  bool close();
  int recv(char* buf, int size);
  int send(const char* buf, int size);
  int recvAll(char* buf, int size);
  // >0 bytes read this round, 0 the connection is over (closed by the peer,
  // a read error, or a frame it must not send), -1 nothing to read now.
  int do_read();

  bool set_non_blocking();
  bool set_no_delay();
  bool set_send_buffer(int bytes);
  bool set_recv_buffer(int bytes);
  int get_send_buffer();
  int get_recv_buffer();
  bool set_linger(bool on, int seconds);
  bool set_keep_alive();
  bool set_reuse_addr();
  bool set_reuse_port();

  int fd() const { return m_sockfd; }
  void set_fd(int fd) { m_sockfd = fd; }
  // Back to the state of a fresh object: no descriptor, empty buffers.
  void reset();
  // Whole frames taken off this connection since it was accepted.
  uint64_t frames() const { return m_frames; }
  // Whether a frame that has started took longer than it may (baseSeconds,
  // plus one second per 64 KiB it announces).
  bool frame_expired(libryl::protocol::FrameClock::Clock::time_point now, int baseSeconds) const {
    return m_frameClock.expired(now, baseSeconds);
  }
  const libryl::protocol::FrameClock& frame_clock() const { return m_frameClock; }
  // The place the peer's address holds in its handler's share.
  libryl::conn::AddressShare::Peer& peer() { return m_peer; }
  size_t buffered() const { return m_recv.length(); }

 protected:
  std::string m_host;
  int m_port;
  int m_sockfd;  // -1: no descriptor
  SendBuf m_send;
  RecvBuf m_recv;
  // Bytes of the frame being received that are still to come and to drop:
  // a frame is dropped as it arrives instead of being held whole.
  uint64_t m_skip = 0;
  uint64_t m_frames = 0;
  // What the frame being received announces.
  uint32_t m_frameLength = 0;
  libryl::protocol::FrameClock m_frameClock;
  libryl::conn::AddressShare::Peer m_peer;

 private:
  // Drops the whole frames held, and what is held of the one that is not
  // whole yet. False for a frame that announces too much.
  bool drop_frames();
};

class RYL_EXPORT ServerSocket : public Socket {
 public:
  ServerSocket(const std::string& host, int port);
  ~ServerSocket() override;
  // True when the socket is bound and listening.
  bool ok() const { return m_ok; }

 private:
  bool m_ok = false;
};

class RYL_EXPORT ClientSocket : public Socket {
 public:
  static constexpr int kConnectTimeoutMs = 3000;
  ClientSocket(const std::string& host, int port, int timeoutMs = kConnectTimeoutMs);
  ~ClientSocket() override;
  bool connected() const { return m_connected; }

 private:
  bool m_connected = false;
};

}  // namespace socket
}  // namespace libryl

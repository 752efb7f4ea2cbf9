#pragma once
// Client sockets: TCP to a device, the unix-domain stream socket to the
// local server, and UDP for one-shot queries. One connection object owns a
// socket; its receive thread and a sending thread may use it at the same time
// through separate calls (the connected flag is atomic). Every wait is
// bounded: reads and writes take a deadline and never spin.
#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ryl/ryl_defaults.h"
#include "rylcomm/socket/Frame.h"

class Socket {
 public:
  enum { kStream = 1, kDatagram = 2 };
  // The wait of a write that names no time.
  static constexpr int kDefaultWaitMs = 1000;

  Socket(const char* host, uint16_t port, int type, bool isDomain);
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual bool Connect(int timeoutMs) = 0;
  virtual void Shutdown() = 0;
  virtual void setSocketopt();

  void setConnectStatus(bool connected) { m_connected.store(connected); }
  bool isConnected() const { return m_connected.load(); }
  // Ends the stream both ways but keeps the descriptor, so that a thread
  // still inside a call on it gets an error instead of another file.
  void shutdownStream();

  // Reads until n bytes are in, the peer closes (0, and not connected), or
  // timeoutMs has passed since the call (the bytes received so far).
  int readn(uint8_t* buf, int n, int timeoutMs) { return readAtLeast(buf, n, n, timeoutMs); }
  // The same with room for more: takes whatever the socket holds, up to
  // room bytes, and waits (until timeoutMs) only while fewer than atLeast
  // are in. Returns as readn does, counting every byte taken.
  int readAtLeast(uint8_t* buf, int room, int atLeast, int timeoutMs);
  int readn(uint8_t* buf, size_t n) { return readn(buf, static_cast<int>(n), kDefaultWaitMs); }
  int read(Frame& frame, int timeoutMs);
  // Refuses a frame over RYL_MAX_FRAME_LEN bytes (0); else the bytes written.
  int write(const Frame& frame, int timeoutMs);
  // Sends all bytes unless the socket fails or stays full until the
  // deadline; the bytes sent.
  int write(const char* data, uint32_t len, int timeoutMs);
  // The same for bytes in several pieces, written as one stream (no copy).
  int writev(const struct iovec* parts, int count, int timeoutMs);
  // Waits up to ms for the socket to become readable.
  // True when the socket has something to read within ms. A readable
  // wakeFd (another thread's nudge) ends the wait early with false.
  bool Select(int ms, int wakeFd = -1);

  int fd() const { return m_fd; }
  const std::string& host() const { return m_host; }
  uint16_t port() const { return m_port; }

  int setNONBLOCK();
  int setBLOCK();
  bool setTimeOut(int seconds);
  int set_send_buffer(int n);
  int set_recv_buffer(int n);
  int get_send_buffer();
  int get_recv_buffer();
  static std::string GetErrorStr(int err);

 protected:
  void create();
  void closeFd();

  bool m_isDomain;
  std::atomic<bool> m_connected{false};
  uint16_t m_port;
  int m_type;
  int m_fd = -1;
  std::string m_host;
};

class TcpSocket : public Socket {
 public:
  TcpSocket(const char* host, uint16_t port, int type = kStream, bool isDomain = false)
      : Socket(host, port, type, isDomain) {}
  ~TcpSocket() override { Shutdown(); }
  // Waits up to timeoutMs for the connection; any failure closes the descriptor.
  bool Connect(int timeoutMs) override;
  void Shutdown() override;
  void setSocketopt() override;
};

class DomainTcpSocket : public Socket {
 public:
  DomainTcpSocket(const char* host, uint16_t port = 0, int type = kStream, bool isDomain = true)
      : Socket(host, port, type, isDomain) {}
  ~DomainTcpSocket() override { Shutdown(); }
  // Connects without binding a name of its own: the server never uses the
  // peer's name, and a predictable name in /tmp could be taken by another user.
  bool Connect(int timeoutMs) override;
  void Shutdown() override;
  const char* GetSocketName() const { return ""; }
};

class UdpSocket : public Socket {
 public:
  UdpSocket(const char* host, uint16_t port, int type = kDatagram, bool isDomain = false)
      : Socket(host, port, type, isDomain) {}
  ~UdpSocket() override { Shutdown(); }
  bool Connect(int) override { return true; }
  void Shutdown() override;
  // One datagram within timeoutMs: its length, 0 for none, -1 on error.
  int read(uint8_t* buf, size_t size, int timeoutMs);
  // The same, also telling who sent it.
  int readFrom(uint8_t* buf, size_t size, int timeoutMs, struct sockaddr_in* from);
  int write(const char* data, uint32_t len);
  int write(const Frame& frame);
  // One datagram made of the parts: the bytes sent, 0 on failure.
  int send(const struct iovec* parts, int count);
};

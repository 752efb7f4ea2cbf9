#pragma once
// The server's UDP endpoint, and the IConnection through which handlers
// answer UDP requests. Receiving and dispatch run on its loop's thread; sends
// may come from any thread and are serialised by the send lock. The plain
// IConnection sends go to the sender of the datagram being handled (the
// latest one); send_to names the peer explicitly, for answers sent later from
// another thread. Observers are told when the endpoint is destroyed (after
// its loop stopped): the endpoint has no closes, but it does not outlive its
// server.
#include <netinet/in.h>

#include <cstdint>
#include <mutex>

#include "rylcomm/conn/IConnection.h"
#include "utils/thread_annotations.h"

class event_loop;

class udp_server : public IConnection {
 public:
  static constexpr int kMaxDatagram = 65507;
  // A reply may be at most this many times the request datagram it answers:
  // a request with a forged source address must not make the server send
  // much more to that address than it was sent (a reply header's error
  // 4109 goes instead).
  static constexpr uint64_t kMaxReplyFactor = 3;
  static bool reply_allowed(uint64_t replyBytes, uint64_t requestBytes) {
    return replyBytes <= kMaxReplyFactor * requestBytes;
  }
  // Datagrams handled per read event before the loop serves others again.
  static constexpr int kReadBatch = 64;

  // Every whole datagram frame goes to sink.
  udp_server(event_loop* loop, const char* ip, uint16_t port, IFrameSink* sink);
  ~udp_server() override;
  udp_server(const udp_server&) = delete;
  udp_server& operator=(const udp_server&) = delete;

  static void server_read_callback(event_loop* loop, int fd, void* arg);
  void do_read();

  int send_message(const char* data, int len, int port) override;
  int send_message(const char* data, int len) override;
  int send_message(const _ZeQHeader& header, uint16_t port, const char* data, int len) override;
  int send_parts(const struct iovec* parts, int count, uint64_t generation) override;
  int get_fd() override { return m_fd; }
  uint64_t generation() const override { return 1; }
  ConnKind kind() const override { return ConnKind::Udp; }

  // Sends one datagram made of the parts to peer. Byte count or -1.
  int send_to(const struct sockaddr_in& peer, const struct iovec* parts, int count);
  // The sender of the datagram being handled (on the loop's thread), and
  // that datagram's size.
  struct sockaddr_in current_peer();
  uint32_t current_request_bytes();
  uint16_t bound_port() const;
  bool valid() const { return m_fd >= 0; }
  // The errno of the bind that failed at construction (EADDRINUSE: the
  // port is held); 0 when the bind did not fail.
  int bind_error() const { return m_bindError; }

 private:
  // Constant after construction.
  int m_fd = -1;
  int m_bindError = 0;
  event_loop* m_loop;
  IFrameSink* m_sink;

  // Loop thread only.
  char m_recvBuf[kMaxDatagram];

  // Serialises the datagrams sent and guards the latest sender.
  utility::Mutex m_sendLock;
  struct sockaddr_in m_peer RYL_GUARDED_BY(m_sendLock) = {};
  uint32_t m_requestBytes RYL_GUARDED_BY(m_sendLock) = 0;

  // Sends parts to the current peer when they are within the reply limit;
  // -1 (and an ERROR line) when they are not.
  int reply(const struct iovec* parts, int count);
};

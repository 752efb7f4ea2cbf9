#pragma once
// The client connection over TCP to a server, or over the local unix-domain
// socket. See RylPeerConn.h for the thread rules. What is read from the
// stream lands in the connection's inbox, which belongs to the thread that
// receives (the receive thread while it runs, else the one thread reading
// with Recv or RecvFrame); senders never touch it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rylclient/FrameInbox.h"
#include "rylclient/RylPeerConn.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylcomm/socket/Socket.h"
#include "utils/thread_annotations.h"

class CTcpclient : public IRylPeerConnection {
 public:
  // Throws std::invalid_argument or std::out_of_range for a port that is not
  // a number.
  CTcpclient(_RylDeviceId id, _RylDeviceId localId, std::string text, bool isDomain);
  ~CTcpclient() override;

  int Send(uint16_t port, uint32_t group, uint32_t offset, const char* data, int len, int timeoutMs) override;
  int Recv(uint16_t* port, char* buf, int len, int timeoutMs) override;
  // Reads the next whole frame: 1, 0 for a frame with an empty body, or -1
  // with the thread error set as Recv sets it.
  int RecvFrame(_RylHeader& hdr, std::vector<char>& payload, int timeoutMs);
  // Hands a frame read with RecvFrame to the connection's router, as the
  // receive thread would.
  int Dispatch(const _RylHeader& hdr, const char* data, uint32_t len);
  // Every frame of the connection goes out here, whole, under the write
  // lock, without copying its pieces together first.
  int WriteParts(const struct iovec* parts, int count, int timeoutMs) override;
  int WriteFrame(const Frame& frame) override;
  int Write(const char* data, uint32_t len, int timeoutMs) override;
  int Publish(const char* topic, const char* data, uint32_t len) override;
  int Subscribe(const char* topic, SubscribeCallBack cb, void* user) override;
  int UnSubscribe(const char* topic) override;

  bool Connect(int timeoutMs) override;
  bool Reconnect(int timeoutMs) override;
  bool IsConnect() override;
  void Disconnect() override;
  int svc() override;

  bool isDomain() const { return m_isDomain; }
  const std::string& hostName() const { return m_host; }
  uint16_t port() const { return m_port; }

 private:
  std::shared_ptr<Socket> makeSocket() const;
  std::shared_ptr<Socket> socket();
  // The same, with the generation of the stream it carries.
  std::shared_ptr<Socket> socket(uint64_t& stream);
  bool connectOnce(int timeoutMs, bool reconnect);
  // Sends "sub" again for every topic held (after a reconnect).
  void resubscribe();
  bool WrapReconnect(int timeoutMs);
  // The stream lost its framing or its peer: shut it down (the descriptor
  // stays open while a call still uses it) and, when asked, raise event 5.
  void endStream(const std::shared_ptr<Socket>& sock, bool raise);
  // endStream from the reading side: what the inbox held of it goes too.
  void loseStream(const std::shared_ptr<Socket>& sock, bool raise);
  int sendTopic(const libryl::protocol::Message& m);
  // The next frame for RecvFrame and Recv: 1 with its body (hdr.len bytes,
  // good until the next read on this connection; in spill when read inside
  // a callback of another read), 0 for an empty body, -1 with the thread error.
  int takeFrame(_RylHeader& hdr, const char*& body, std::vector<char>& spill, int timeoutMs);
  // The connect event, then "sub" again for every topic after a reconnect.
  void connected(bool reconnect);
  // Hands connected() for stream to the running receive thread (true), or
  // leaves it to the caller when none runs.
  bool deferConnected(uint64_t stream, bool reconnect);
  // On the receive thread: the connect event another call left to it, if its
  // stream is still the current one.
  void raiseDeferredConnect();

  // Constant after construction.
  bool m_isDomain;
  uint16_t m_port = 0;
  std::string m_host;

  // The receiving thread's only (see the top of this file).
  FrameInbox m_inbox;

  // A connect the receive thread has yet to announce: the stream's
  // generation times two, plus one for a reconnect; 0 for none.
  std::atomic<uint64_t> m_connectPending{0};

  std::atomic<bool> m_connecting{false};

  // The current stream; swapped whole by a reconnect.
  utility::Mutex m_linkMutex;
  std::shared_ptr<Socket> m_socket RYL_GUARDED_BY(m_linkMutex);
  uint64_t m_stream RYL_GUARDED_BY(m_linkMutex) = 1;

  // One whole frame at a time on the stream.
  utility::Mutex m_writeMutex;
};

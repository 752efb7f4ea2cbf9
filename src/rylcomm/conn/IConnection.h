#pragma once
// A server-side connection as the port router's handlers see it. The
// observer list is used only on the connection's own loop thread or, once
// its loop has stopped, by whoever closes or destroys it; the send
// operations may be called from any thread (the implementation serialises
// them).
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/RylProtocol.h"

class IConnection;
class OutputShare;

// Told when a connection closes. The same connection object will later serve
// another peer, so an observer must forget it when notified.
class IObserverConn {
 public:
  virtual ~IObserverConn() = default;
  virtual void NotifyConnEvent(IConnection* conn) = 0;
};

// Where a connection hands every whole frame it reads: the body behind the
// header, borrowed for the call, on the connection's own loop thread. The
// reactor knows nothing of routing; the server hands its connections the
// port router.
class IFrameSink {
 public:
  virtual ~IFrameSink() = default;
  virtual void on_frame(const _RylHeader& hdr, const char* body, uint32_t len, IConnection* from) = 0;
};

// Where a connection's frames come from.
enum class ConnKind : uint8_t { Tcp, Unix, Udp, Other };

class IConnection {
 public:
  // Matches any generation: the send only checks that the connection is open.
  static constexpr uint64_t kAnyGeneration = 0;
  static constexpr int kMaxSendParts = 8;
  // Why a stream connection is not read: each reason is set and cleared on
  // its own, and the connection is read again once none is left.
  enum PauseReason : uint32_t {
    kPauseOwnOutput = 1,  // its peer has not read enough of its replies
    kPauseForward = 2,    // a component has not read enough of its requests
    kPauseFrameRoom = 4,  // no room yet for the frame it has begun
    kPauseShare = 8,      // the replies others owe fill their share of the memory budget
  };

  virtual ~IConnection() = default;

  // The three sends build their frame with the codec and hand it to
  // send_parts (any generation); -1 for a negative length or missing data.
  // Plain frame {0, 0, port, len} + data.
  virtual int send_message(const char* data, int len, int port);
  // The bytes as given; the caller built the headers. Nothing for len 0.
  virtual int send_message(const char* data, int len);
  // Frame {0, 1, port, len + 13} + the 13 header bytes + data.
  virtual int send_message(const _ZeQHeader& header, uint16_t port, const char* data, int len);
  virtual int get_fd() = 0;

  // A pooled connection serves many peers over its life; the generation
  // changes at every bind and close. Whoever keeps a connection across
  // threads or time keeps its generation too and sends with it.
  virtual uint64_t generation() const = 0;
  virtual ConnKind kind() const = 0;
  // The peer's address as it was taken at accept, the key of every share
  // kept per address; a connection without one (unix-domain, UDP) gives a
  // peer that no share counts. On the connection's own loop thread (while
  // one of its frames is handled).
  virtual libryl::conn::AddressShare::Peer peer() const { return libryl::conn::AddressShare::Peer(); }
  // Sends the parts as one contiguous frame when the connection is open and,
  // unless `generation` is kAnyGeneration, still bound to that generation.
  // 0 when the frame was taken (on a server connection it may still wait in
  // the connection's pending output; it leaves whole and in order), -1 when
  // it was refused or dropped. The caller may reuse its memory once the call
  // returns: only bytes of the request being handled in the read round are
  // sent from where they are, and they stay put until that round ends (the
  // reactor's send round, rylcore/send_round.h).
  virtual int send_parts(const struct iovec* parts, int count, uint64_t generation) = 0;
  // As send_parts, for a frame queued on behalf of someone other than this
  // connection's peer (rylcomm/conn/OutputShare.h): it is charged to share
  // until it has left, whatever share holds already (the sender checks its
  // window first), and does not count against any bound of this
  // connection's. A connection that keeps nothing pending sends it as
  // send_parts does.
  virtual int send_charged(const struct iovec* parts, int count, uint64_t generation,
                           const std::shared_ptr<OutputShare>& share) {
    (void)share;
    return send_parts(parts, count, generation);
  }

  // On the connection's own loop thread, while one of its frames is handed
  // to its sink: the frame is not taken now. It stays where it is, with
  // everything read behind it, and reading stops for reason; once resumed
  // the connection hands it over again. False where frames cannot wait
  // (UDP): the caller drops the frame.
  virtual bool hold_frame(PauseReason reason) {
    (void)reason;
    return false;
  }
  // Any thread: clears reason on the binding of generation (a later binding
  // of the object is not touched). The connection's own loop resumes it once
  // no reason is left.
  virtual void resume(PauseReason reason, uint64_t generation) {
    (void)reason;
    (void)generation;
  }
  // Any thread: the binding of generation is (or no longer is) a registered
  // component's connection. Its answers are how its clients' room comes
  // back, so it is never paused for room its clients hold.
  virtual void set_component(bool on, uint64_t generation) {
    (void)on;
    (void)generation;
  }

  int attach(IObserverConn* observer) {
    m_observers.push_back(observer);
    return 0;
  }
  int detach(IObserverConn* observer) {
    for (auto it = m_observers.begin(); it != m_observers.end(); ++it) {
      if (*it == observer) {
        m_observers.erase(it);
        break;
      }
    }
    return 0;
  }
  int detachAll() {
    m_observers.clear();
    return 0;
  }
  int notify() {
    // A copy: an observer may detach itself while being told.
    std::vector<IObserverConn*> observers = m_observers;
    for (IObserverConn* observer : observers) observer->NotifyConnEvent(this);
    return 0;
  }

 protected:
  std::vector<IObserverConn*> m_observers;
};

// Whether conn serves a peer on this device (a loopback or unix-domain one),
// which may use the places every shared table keeps for local peers. The UDP
// endpoint is never local: its sender changes with every datagram. On the
// connection's own loop thread, as peer().
inline bool IsLocalPeer(const IConnection& conn) {
  return conn.kind() != ConnKind::Udp && !libryl::conn::AddressShare::Counted(conn.peer());
}

inline int IConnection::send_message(const char* data, int len, int port) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  libryl::protocol::PlainFrame frame(static_cast<uint16_t>(port), data, static_cast<uint32_t>(len));
  return send_parts(frame.parts(), frame.count(), kAnyGeneration);
}

inline int IConnection::send_message(const char* data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  if (len == 0) return 0;
  struct iovec part = libryl::protocol::GatherPart(data, static_cast<size_t>(len));
  return send_parts(&part, 1, kAnyGeneration);
}

inline int IConnection::send_message(const _ZeQHeader& header, uint16_t port, const char* data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  libryl::protocol::ReplyFrame frame(port, header, data, static_cast<uint32_t>(len));
  return send_parts(frame.parts(), frame.count(), kAnyGeneration);
}

#pragma once
// A server-side connection as the port router's handlers see it. The
// observer list is used only on the connection's own loop thread; the send
// operations may be called from any thread (the implementation serialises
// them).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rylcomm/RylProtocol.h"

class IConnection;

// Told when a connection closes. The same connection object will later serve
// another peer, so an observer must forget it when notified.
class IObserverConn {
 public:
  virtual ~IObserverConn() = default;
  virtual void NotifyConnEvent(IConnection* conn) = 0;
};

// Where a connection's frames come from.
enum class ConnKind : uint8_t { Tcp, Unix, Udp, Other };

// One piece of a frame for a gather send.
struct SendPart {
  const void* data;
  size_t len;
};

class IConnection {
 public:
  // Matches any generation: the send only checks that the connection is open.
  static constexpr uint64_t kAnyGeneration = 0;
  static constexpr int kMaxSendParts = 8;

  virtual ~IConnection() = default;

  // Plain frame {0, 0, port, len} + data.
  virtual int send_message(const char* data, int len, int port) = 0;
  // The bytes as given; the caller built the headers.
  virtual int send_message(const char* data, int len) = 0;
  // Frame {0, 1, port, len + 13} + the 13 header bytes + data.
  virtual int send_message(const _ZeQHeader& header, uint16_t port, const char* data, int len) = 0;
  virtual int get_fd() = 0;

  // A pooled connection serves many peers over its life; the generation
  // changes at every bind and close. Whoever keeps a connection across
  // threads or time keeps its generation too and sends with it.
  virtual uint64_t generation() const = 0;
  virtual ConnKind kind() const = 0;
  // Sends the parts as one contiguous frame when the connection is open and,
  // unless `generation` is kAnyGeneration, still bound to that generation.
  // 0 when the frame went to the kernel, -1 when it was refused or dropped.
  virtual int send_parts(const SendPart* parts, int count, uint64_t generation) = 0;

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

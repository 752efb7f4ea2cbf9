#pragma once
// A server-side connection as the port router's handlers see it. The
// observer list is used only on the connection's own loop thread; the send
// operations may be called from any thread (the implementation serialises
// them).
#include <cstdint>
#include <vector>

#include "RylProtocol.h"

class IConnection;

// Told when a connection closes. The same connection object will later serve
// another peer, so an observer must forget it when notified.
class IObserverConn {
 public:
  virtual ~IObserverConn() = default;
  virtual void NotifyConnEvent(IConnection* conn) = 0;
};

class IConnection {
 public:
  virtual ~IConnection() = default;

  // Plain frame {0, 0, port, len} + data.
  virtual int send_message(const char* data, int len, int port) = 0;
  // The bytes as given; the caller built the headers.
  virtual int send_message(const char* data, int len) = 0;
  // Frame {0, 1, port, len + 13} + the 13 header bytes + data.
  virtual int send_message(const _ZeQHeader& header, uint16_t port, const char* data, int len) = 0;
  virtual int get_fd() = 0;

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

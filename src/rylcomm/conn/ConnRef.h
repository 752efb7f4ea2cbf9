#pragma once
// How anything that keeps a connection across threads or time holds it.
//
// ConnRef: a connection and the generation it had when it was taken. A
// pooled connection object serves many peers over its life and changes its
// generation at every bind and close, so a reference names one peer: sends
// through it are refused by the connection once that peer is gone. A value:
// copy it freely; any thread may send through it.
//
// ObservedConns: the connections whose observer lists hold one observer,
// each with the generation it was attached for. Owned by its holder and not
// locked itself: the holder's lock guards it. observe() and release() change
// the connection's observer list, so they run on that connection's own loop
// thread (the holder is handling a frame that arrived on it, or the
// connection is closing).
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "rylcomm/conn/IConnection.h"

class ConnRef {
 public:
  ConnRef() = default;
  ConnRef(IConnection* conn, uint64_t generation) : m_conn(conn), m_generation(generation) {}
  // The connection as it is bound now; empty for null.
  static ConnRef Of(IConnection* conn) { return conn ? ConnRef(conn, conn->generation()) : ConnRef(); }

  IConnection* get() const { return m_conn; }
  uint64_t generation() const { return m_generation; }
  explicit operator bool() const { return m_conn != nullptr; }

  // Both name the same peer: the same object bound the same time.
  bool samePeer(const ConnRef& other) const { return m_conn == other.m_conn && m_generation == other.m_generation; }
  // conn is this reference's connection and still serves its peer.
  bool isNow(IConnection* conn) const {
    return conn != nullptr && conn == m_conn && conn->generation() == m_generation;
  }

  // Refused (-1, nothing written) when empty, closed or serving another peer.
  int send_parts(const struct iovec* parts, int count) const {
    return m_conn ? m_conn->send_parts(parts, count, m_generation) : -1;
  }
  // The same, charged to share (IConnection::send_charged).
  int send_charged(const struct iovec* parts, int count, const std::shared_ptr<OutputShare>& share) const {
    return m_conn ? m_conn->send_charged(parts, count, m_generation, share) : -1;
  }

 private:
  IConnection* m_conn = nullptr;
  uint64_t m_generation = 0;
};

class ObservedConns {
 public:
  explicit ObservedConns(IObserverConn* observer) : m_observer(observer) {}
  ObservedConns(const ObservedConns&) = delete;
  ObservedConns& operator=(const ObservedConns&) = delete;

  // Attaches the observer unless it already is for this binding: a pooled
  // connection that serves another peer now has a fresh observer list.
  void observe(IConnection* conn) {
    if (conn == nullptr) return;
    const uint64_t generation = conn->generation();
    auto it = m_observed.find(conn);
    if (it != m_observed.end() && it->second == generation) return;
    m_observed[conn] = generation;
    conn->attach(m_observer);
  }
  // Told of the close: the connection empties its list itself.
  void forget(IConnection* conn) { m_observed.erase(conn); }
  // The holder lets go of a connection that stays open.
  void release(IConnection* conn) {
    if (conn != nullptr && m_observed.erase(conn) != 0) conn->detach(m_observer);
  }
  bool observes(IConnection* conn) const {
    auto it = m_observed.find(conn);
    return it != m_observed.end() && it->second == conn->generation();
  }
  size_t size() const { return m_observed.size(); }

 private:
  IObserverConn* const m_observer;
  std::unordered_map<IConnection*, uint64_t> m_observed;
};

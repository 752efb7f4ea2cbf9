/*
 * Turns socket addresses into 16-byte Peer values, with IPv4 in v4-mapped form, and keeps a count
 * of places per address under a mutex. admit raises an address's count up to the atomic limit and
 * marks the Peer as counted. release acts only on a counted Peer: it lowers the count and erases
 * the entry at zero, so the table holds only addresses with places. take wraps admit into a Place
 * that releases itself when reset, overwritten or destroyed.
 */
#include "rylcomm/conn/AddressShare.h"

#include <arpa/inet.h>
#include <stdio.h>

namespace libryl {
namespace conn {

namespace {
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

AddressShare::Peer AddressShare::PeerOf(const struct sockaddr* addr, socklen_t len) {
  Peer peer;
  // A null address, an unknown family (such as a unix socket) or a length too short for its family
  // leaves ip false, so the peer is not counted and formats as "local".
  if (addr == nullptr) return peer;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
    std::memcpy(peer.bytes, kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(peer.bytes + 12, &in->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
    std::memcpy(peer.bytes, &in6->sin6_addr, 16);
  } else {
    return peer;
  }
  const bool mapped = std::memcmp(peer.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool loopback = mapped ? peer.bytes[12] == 127 : std::memcmp(peer.bytes, kLoopback6, 16) == 0;
  peer.ip = true;
  peer.loopback = loopback;
  return peer;
}

void AddressShare::Format(const Peer& peer, char* out, size_t size) {
  if (size == 0) return;
  if (!peer.ip) {
    snprintf(out, size, "%s", "local");
    return;
  }
  const bool mapped = std::memcmp(peer.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  const char* text = mapped ? inet_ntop(AF_INET, peer.bytes + 12, out, static_cast<socklen_t>(size))
                            : inet_ntop(AF_INET6, peer.bytes, out, static_cast<socklen_t>(size));
  // inet_ntop fails when out is too small for the text; "?" is written then.
  if (text == nullptr) snprintf(out, size, "%s", "?");
}

bool AddressShare::admit(Peer& peer) {
  peer.counted = false;
  const int limit = m_limit.load();
  if (!Counted(peer) || limit == 0) return true;
  utility::LockGuard lock(m_mutex);
  // operator[] inserts 0 for a new address. limit is above 0 here, so that entry is always
  // incremented, and the table keeps no zero counts.
  int& held = m_held[KeyOf(peer)];
  if (held >= limit) return false;
  ++held;
  peer.counted = true;
  return true;
}

bool AddressShare::take(const Peer& peer, Place& place) {
  place.reset();
  // admit works on a copy, so the caller's peer stays unmarked. An uncounted peer leaves the place
  // empty, and it releases nothing later.
  Peer held = peer;
  if (!admit(held)) return false;
  if (held.counted) {
    place.m_share = this;
    place.m_peer = held;
  }
  return true;
}

void AddressShare::release(Peer& peer) {
  if (!peer.counted) return;
  // The flag is cleared before the lookup, so a second release of the same Peer returns at once.
  peer.counted = false;
  utility::LockGuard lock(m_mutex);
  auto it = m_held.find(KeyOf(peer));
  if (it == m_held.end()) return;
  if (--it->second <= 0) m_held.erase(it);
}

int AddressShare::held(const Peer& peer) {
  utility::LockGuard lock(m_mutex);
  auto it = m_held.find(KeyOf(peer));
  return it == m_held.end() ? 0 : it->second;
}

}  // namespace conn
}  // namespace libryl

#pragma once
// How many connections one peer address may hold at once, so that a single
// peer cannot take every connection slot of a listener and lock the others
// out. Loopback peers (127.0.0.0/8, ::1) and anything that is not IP
// (unix-domain sockets) are local and not counted. An IPv4 peer and the same
// address seen as a v4-mapped IPv6 one are one address.
//
// A listener admits a connection at accept and the connection releases its
// place when it closes, on whatever thread that is: every call is safe from
// any thread (one small lock around the table). Other tables that peers fill
// (uploads, topics) keep their own shares with the same key and the same
// exemptions: a per-connection bound alone is multiplied by the connections
// an address may hold.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "utils/thread_annotations.h"

namespace libryl {
namespace conn {

class AddressShare {
 public:
  static constexpr int kDefaultPerAddress = 32;

  // One peer as the table knows it: its address as 16 bytes (IPv4 in its
  // v4-mapped form), and whether it holds a counted place.
  struct Peer {
    uint8_t bytes[16] = {};
    bool ip = false;        // an IPv4 or IPv6 peer
    bool loopback = false;  // a local one, not counted
    bool counted = false;   // admitted into the table; release gives the place back
  };

  // An address as a key of a table (the 16 bytes of a Peer).
  struct Key {
    uint64_t hi;
    uint64_t lo;
    bool operator==(const Key& o) const { return hi == o.hi && lo == o.lo; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.hi * 0x9E3779B97F4A7C15ull ^ k.lo); }
  };
  static Key KeyOf(const Peer& peer) {
    Key k;
    std::memcpy(&k.hi, peer.bytes, 8);
    std::memcpy(&k.lo, peer.bytes + 8, 8);
    return k;
  }
  // Whether a share counts the peer at all: an IP peer that is not loopback.
  static bool Counted(const Peer& peer) { return peer.ip && !peer.loopback; }

  // A place taken in a share and given back when the holder lets go of it
  // (destroyed, reset or overwritten), so that an entry of a table that holds
  // one frees its address's place however the entry leaves. Move-only; guarded
  // by whatever guards its holder.
  class Place {
   public:
    Place() = default;
    ~Place() { reset(); }
    Place(Place&& o) noexcept : m_share(o.m_share), m_peer(o.m_peer) { o.m_share = nullptr; }
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        reset();
        m_share = o.m_share;
        m_peer = o.m_peer;
        o.m_share = nullptr;
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    void reset() {
      if (m_share != nullptr) m_share->release(m_peer);
      m_share = nullptr;
    }

   private:
    friend class AddressShare;
    AddressShare* m_share = nullptr;
    Peer m_peer;
  };

  explicit AddressShare(int perAddress = kDefaultPerAddress) : m_limit(perAddress < 0 ? 0 : perAddress) {}
  AddressShare(const AddressShare&) = delete;
  AddressShare& operator=(const AddressShare&) = delete;

  // 0: no limit. Connections admitted before keep their places.
  void set_limit(int perAddress) { m_limit.store(perAddress < 0 ? 0 : perAddress); }
  int limit() const { return m_limit.load(); }

  // The peer of an accepted socket's address, as accept or getpeername gave it.
  static Peer PeerOf(const struct sockaddr* addr, socklen_t len);
  // Dotted IPv4 (also for a v4-mapped address) or IPv6 text; "local" for a
  // peer that is not an IP peer.
  static void Format(const Peer& peer, char* out, size_t size);

  // Takes a place for peer. False when the address already holds its share;
  // the connection is to be closed then. A peer that is not counted is always
  // admitted.
  bool admit(Peer& peer);
  // The same, into a place that gives itself back (an empty one for a peer
  // that is not counted); place lets go of what it held first.
  bool take(const Peer& peer, Place& place);
  // Gives the place back (once; a peer that was not counted is ignored).
  void release(Peer& peer);
  // Places the address holds now.
  int held(const Peer& peer);

 private:
  std::atomic<int> m_limit;
  utility::Mutex m_mutex;
  std::unordered_map<Key, int, KeyHash> m_held RYL_GUARDED_BY(m_mutex);
};

}  // namespace conn
}  // namespace libryl

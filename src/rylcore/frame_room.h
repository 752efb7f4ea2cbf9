#pragma once
// The room that connections hold for frames they have started to receive
// and not finished: a peer announces a length and the server keeps what
// arrives until the frame is whole, so without a bound many peers that each
// stop one byte short of a large frame hold the process's memory for as long
// as the frame timeout allows.
//
// A frame larger than kExemptBytes takes room for its whole length when its
// header has arrived, from the share of its peer's address (keyed and
// exempted as the connection share: loopback and unix-domain peers are not
// counted by address) and from the process's total, the frames' share of the
// memory budget (rylcore/memory_budget.h), whose last eighth only
// unix-domain peers may fill, so that local components are never starved by
// network peers; and only while the budget as a whole has room. A frame that
// finds no room is not refused: its connection is not read until room has
// been given back (its frame clock stopped meanwhile), then it tries again,
// the longest waiting first. Frames held whole behind a window, and a
// component connection's frame, which never waits, are charged whatever
// the room holds (they are in memory already).
//
// Any thread; one small lock, under which only a connection's pause lock is
// taken (by the caller's setPause before it asks).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/conn/IConnection.h"
#include "utils/thread_annotations.h"

class FrameRoom {
 public:
  static constexpr size_t kExemptBytes = 64u << 10;

  // The process's.
  static FrameRoom& process();
  // Tests use small bounds; 0 takes that bound from the memory budget again.
  void set_limits(size_t perAddress, size_t total, size_t unixReserve);
  // The bounds in force.
  size_t per_address() const;
  size_t total() const;

  struct Holder {
    IConnection* conn;
    uint64_t generation;
    libryl::conn::AddressShare::Peer peer;
    bool unixDomain;
  };
  enum TakeResult {
    kTaken,
    // The holder is listed instead and will be resumed
    // (IConnection::kPauseFrameRoom) once room has come back.
    kListed,
    // Memory ran out while noting it: nothing was taken or listed.
    kNoMemory,
  };
  // Room for bytes, for holder. The holder's pause is set before the call.
  TakeResult take(const Holder& holder, size_t bytes);
  // Takes bytes whatever the room holds: they are in memory already. False
  // when memory ran out while noting them (nothing taken).
  bool charge(const libryl::conn::AddressShare::Peer& peer, size_t bytes);
  // Gives back what take or charge gave, and resumes waiters the room may
  // now serve.
  void give_back(const libryl::conn::AddressShare::Peer& peer, size_t bytes);
  // A holder that ends waits for nothing any more.
  void forget(IConnection* conn, uint64_t generation);
  // Looks at the waiters again: room they wait for may have come from
  // elsewhere in the budget. Cheap while nobody waits.
  void retry();

  // For tests and logs.
  size_t held() const;
  size_t held_by(const libryl::conn::AddressShare::Peer& peer) const;
  size_t waiting() const;

 private:
  struct Waiter {
    Holder holder;
    size_t bytes;
    bool chosen = false;  // while give_back picks the ones it resumes
  };
  bool fitsLocked(const Holder& holder, size_t bytes) const RYL_REQUIRES(m_lock);
  // Resumes the waiters that fit now, oldest first.
  void resumeFitting();
  void addLocked(const libryl::conn::AddressShare::Peer& peer, size_t bytes) RYL_REQUIRES(m_lock);
  void subtractLocked(const libryl::conn::AddressShare::Peer& peer, size_t bytes) RYL_REQUIRES(m_lock);

  mutable utility::Mutex m_lock;
  // 0: from the memory budget.
  size_t m_perAddress RYL_GUARDED_BY(m_lock) = 0;
  size_t m_total RYL_GUARDED_BY(m_lock) = 0;
  size_t m_unixReserve RYL_GUARDED_BY(m_lock) = 0;
  size_t m_held RYL_GUARDED_BY(m_lock) = 0;
  std::atomic<size_t> m_waitCount{0};
  std::unordered_map<libryl::conn::AddressShare::Key, size_t, libryl::conn::AddressShare::KeyHash> m_byAddress
      RYL_GUARDED_BY(m_lock);
  // Oldest first. A vector: making an empty one (as give_back does) allocates nothing.
  std::vector<Waiter> m_waiting RYL_GUARDED_BY(m_lock);
};

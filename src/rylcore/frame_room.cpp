#include "rylcore/frame_room.h"

#include <vector>

using libryl::conn::AddressShare;

FrameRoom& FrameRoom::process() {
  // Never destroyed: connections give back while the process exits.
  static FrameRoom* room = new FrameRoom();
  return *room;
}

void FrameRoom::set_limits(size_t perAddress, size_t total, size_t unixReserve) {
  utility::LockGuard lock(m_lock);
  if (perAddress) m_perAddress = perAddress;
  if (total) m_total = total;
  if (unixReserve) m_unixReserve = unixReserve;
}

bool FrameRoom::fitsLocked(const Holder& holder, size_t bytes) const {
  const size_t total = holder.unixDomain ? m_total : (m_total > m_unixReserve ? m_total - m_unixReserve : 0);
  // One frame always fits alone, so that a bound below the largest frame
  // slows frames down instead of refusing them for good.
  if (m_held != 0 && m_held + bytes > total) return false;
  if (!AddressShare::Counted(holder.peer)) return true;
  auto it = m_byAddress.find(AddressShare::KeyOf(holder.peer));
  const size_t mine = it == m_byAddress.end() ? 0 : it->second;
  return mine == 0 || mine + bytes <= m_perAddress;
}

void FrameRoom::addLocked(const AddressShare::Peer& peer, size_t bytes) {
  m_held += bytes;
  if (AddressShare::Counted(peer)) m_byAddress[AddressShare::KeyOf(peer)] += bytes;
}

bool FrameRoom::take(const Holder& holder, size_t bytes) {
  utility::LockGuard lock(m_lock);
  // Whoever fits goes: a waiter that does not (its address is full) must
  // not hold back the peers of other addresses.
  if (fitsLocked(holder, bytes)) {
    addLocked(holder.peer, bytes);
    return true;
  }
  m_waiting.push_back({holder, bytes});
  return false;
}

void FrameRoom::give_back(const AddressShare::Peer& peer, size_t bytes) {
  std::vector<Holder> resumed;
  {
    utility::LockGuard lock(m_lock);
    m_held -= bytes < m_held ? bytes : m_held;
    if (AddressShare::Counted(peer)) {
      auto it = m_byAddress.find(AddressShare::KeyOf(peer));
      if (it != m_byAddress.end()) {
        it->second -= bytes < it->second ? bytes : it->second;
        if (it->second == 0) m_byAddress.erase(it);
      }
    }
    // The waiters the room serves now, oldest first; counted while looking
    // so that they do not all find the same room, then left for each to take
    // itself when its loop reads it again.
    std::vector<Waiter> counted;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
      if (!fitsLocked(it->holder, it->bytes)) {
        ++it;
        continue;
      }
      addLocked(it->holder.peer, it->bytes);
      counted.push_back(*it);
      resumed.push_back(it->holder);
      it = m_waiting.erase(it);
    }
    for (const Waiter& w : counted) {
      m_held -= w.bytes;
      if (AddressShare::Counted(w.holder.peer)) {
        auto it = m_byAddress.find(AddressShare::KeyOf(w.holder.peer));
        it->second -= w.bytes;
        if (it->second == 0) m_byAddress.erase(it);
      }
    }
  }
  for (const Holder& h : resumed) h.conn->resume(IConnection::kPauseFrameRoom, h.generation);
}

void FrameRoom::forget(IConnection* conn, uint64_t generation) {
  utility::LockGuard lock(m_lock);
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    if (it->holder.conn == conn && it->holder.generation == generation) {
      it = m_waiting.erase(it);
    } else {
      ++it;
    }
  }
}

size_t FrameRoom::held() const {
  utility::LockGuard lock(m_lock);
  return m_held;
}

size_t FrameRoom::held_by(const AddressShare::Peer& peer) const {
  utility::LockGuard lock(m_lock);
  auto it = m_byAddress.find(AddressShare::KeyOf(peer));
  return it == m_byAddress.end() ? 0 : it->second;
}

size_t FrameRoom::waiting() const {
  utility::LockGuard lock(m_lock);
  return m_waiting.size();
}

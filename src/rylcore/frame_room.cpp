#include "rylcore/frame_room.h"

#include <algorithm>
#include <new>
#include <vector>

#include "rylcore/memory_budget.h"

using libryl::conn::AddressShare;

FrameRoom& FrameRoom::process() {
  // Never destroyed: connections give back while the process exits.
  static FrameRoom* room = new FrameRoom();
  return *room;
}

void FrameRoom::set_limits(size_t perAddress, size_t total, size_t unixReserve) {
  utility::LockGuard lock(m_lock);
  m_perAddress = perAddress;
  m_total = total;
  m_unixReserve = unixReserve;
}

size_t FrameRoom::per_address() const {
  utility::LockGuard lock(m_lock);
  return m_perAddress ? m_perAddress : MemoryBudget::process().framesPerAddress();
}

size_t FrameRoom::total() const {
  utility::LockGuard lock(m_lock);
  return m_total ? m_total : MemoryBudget::process().share(MemoryBudget::kFrames);
}

bool FrameRoom::fitsLocked(const Holder& holder, size_t bytes) const {
  const MemoryBudget& budget = MemoryBudget::process();
  const size_t all = m_total ? m_total : budget.share(MemoryBudget::kFrames);
  const size_t reserve = m_unixReserve ? m_unixReserve : budget.framesUnixReserve();
  const size_t perAddress = m_perAddress ? m_perAddress : budget.framesPerAddress();
  const size_t total = holder.unixDomain ? all : (all > reserve ? all - reserve : 0);
  // One frame always fits alone, so that a bound below the largest frame
  // slows frames down instead of refusing them for good.
  if (m_held != 0) {
    if (m_held + bytes > total) return false;
    // What the other kinds hold counts too: a large frame is not taken in
    // while the budget as a whole is spent.
    if (budget.held() + bytes > budget.total()) return false;
  }
  if (!AddressShare::Counted(holder.peer)) return true;
  auto it = m_byAddress.find(AddressShare::KeyOf(holder.peer));
  const size_t mine = it == m_byAddress.end() ? 0 : it->second;
  return mine == 0 || mine + bytes <= perAddress;
}

void FrameRoom::addLocked(const AddressShare::Peer& peer, size_t bytes) {
  // The address first: if its entry cannot be made, nothing has changed.
  if (AddressShare::Counted(peer)) m_byAddress[AddressShare::KeyOf(peer)] += bytes;
  m_held += bytes;
  MemoryBudget::process().add(MemoryBudget::kFrames, bytes);
}

void FrameRoom::subtractLocked(const AddressShare::Peer& peer, size_t bytes) {
  const size_t gone = bytes < m_held ? bytes : m_held;
  m_held -= gone;
  MemoryBudget::process().sub(MemoryBudget::kFrames, gone);
  if (!AddressShare::Counted(peer)) return;
  auto it = m_byAddress.find(AddressShare::KeyOf(peer));
  if (it == m_byAddress.end()) return;
  it->second -= bytes < it->second ? bytes : it->second;
  if (it->second == 0) m_byAddress.erase(it);
}

FrameRoom::TakeResult FrameRoom::take(const Holder& holder, size_t bytes) {
  utility::LockGuard lock(m_lock);
  try {
    // Whoever fits goes: a waiter that does not (its address is full) must
    // not hold back the peers of other addresses.
    if (fitsLocked(holder, bytes)) {
      addLocked(holder.peer, bytes);
      return kTaken;
    }
    m_waiting.push_back({holder, bytes});
    m_waitCount.store(m_waiting.size());
    return kListed;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

bool FrameRoom::charge(const AddressShare::Peer& peer, size_t bytes) {
  utility::LockGuard lock(m_lock);
  try {
    addLocked(peer, bytes);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void FrameRoom::give_back(const AddressShare::Peer& peer, size_t bytes) {
  {
    utility::LockGuard lock(m_lock);
    subtractLocked(peer, bytes);
  }
  resumeFitting();
}

void FrameRoom::retry() {
  if (m_waitCount.load() != 0) resumeFitting();
}

void FrameRoom::resumeFitting() {
  std::vector<Holder> resumed;
  // Every waiter, when memory ran out while choosing among them: each then
  // takes its room itself or is listed again, and none waits for a
  // give-back that may never come.
  std::vector<Waiter> everyone;
  {
    utility::LockGuard lock(m_lock);
    if (m_waiting.empty()) return;
    // The waiters the room serves now, oldest first; counted while looking
    // so that they do not all find the same room, then left for each to take
    // itself when its loop reads it again.
    bool wakeAll = false;
    try {
      resumed.reserve(m_waiting.size());
      for (Waiter& w : m_waiting) {
        if (!fitsLocked(w.holder, w.bytes)) continue;
        addLocked(w.holder.peer, w.bytes);  // changes nothing when it throws
        w.chosen = true;
        resumed.push_back(w.holder);
      }
    } catch (const std::bad_alloc&) {
      wakeAll = true;
    }
    for (Waiter& w : m_waiting) {
      if (!w.chosen) continue;
      subtractLocked(w.holder.peer, w.bytes);
      w.chosen = !wakeAll;
    }
    if (wakeAll) {
      resumed.clear();
      everyone.swap(m_waiting);
    } else {
      m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(), [](const Waiter& w) { return w.chosen; }),
                      m_waiting.end());
    }
    m_waitCount.store(m_waiting.size());
  }
  for (const Holder& h : resumed) h.conn->resume(IConnection::kPauseFrameRoom, h.generation);
  for (const Waiter& w : everyone) w.holder.conn->resume(IConnection::kPauseFrameRoom, w.holder.generation);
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
  m_waitCount.store(m_waiting.size());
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

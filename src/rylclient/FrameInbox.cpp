/*
 * Holds stream bytes in one buffer between m_head and m_tail: need reads from the socket into the
 * free space after the tail, takeExact copies out from the head, and makeRoom decides whether to
 * do nothing, slide the held bytes to the start, grow, or shrink back to the start size.
 */
#include "rylclient/FrameInbox.h"

#include <cstring>

#include "rylcomm/protocol/ByteOrder.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/socket/Socket.h"

// Same generation: the held bytes stay.
void FrameInbox::follow(uint64_t stream) {
  if (stream == m_stream) return;
  drop();
  m_stream = stream;
}

bool FrameInbox::holdsFrame() const {
  const size_t have = held();
  if (have < libryl::protocol::kFrameHeaderBytes) return false;
  // len counts body bytes only: with 100 bytes held, the frame is whole when 100 minus the header
  // size is at least len.
  return have - libryl::protocol::kFrameHeaderBytes >= libryl::protocol::PeekFrameHeader(front()).len;
}

// Held bytes move to index 0 and the old buffer is freed, so earlier front() pointers are no
// longer valid.
void FrameInbox::resize(size_t capacity) {
  std::unique_ptr<char[]> fresh(new char[capacity]);
  const size_t have = held();
  if (have > 0) std::memcpy(fresh.get(), front(), have);
  m_data = std::move(fresh);
  m_capacity = capacity;
  m_head = 0;
  m_tail = have;
}

void FrameInbox::makeRoom(size_t to) {
  if (m_head == m_tail) m_head = m_tail = 0;
  // Example: capacity 2 MiB, 100 bytes held, 24 wanted gives a new 64 KiB buffer.
  if (m_capacity > kKeepAtMost && to <= kStartBytes && held() <= kStartBytes) {
    resize(kStartBytes);  // the large frame is gone: so is its room
    return;
  }
  if (m_capacity - m_head >= to) return;
  if (to <= m_capacity) {
    // Only the start of one frame is ever moved.
    std::memmove(m_data.get(), front(), held());
    m_tail = held();
    m_head = 0;
    return;
  }
  // The first call, at capacity 0, allocates kStartBytes.
  resize(to > kStartBytes ? to : kStartBytes);
}

int FrameInbox::need(Socket& sock, size_t from, size_t to, int timeoutMs) {
  if (held() < to) {
    makeRoom(to);
    const int room = static_cast<int>(m_capacity - m_tail);
    // Waits only for the missing bytes but takes up to the whole free room.
    const int r = sock.readAtLeast(reinterpret_cast<uint8_t*>(m_data.get() + m_tail), room,
                                   static_cast<int>(to - held()), timeoutMs);
    if (r > 0) m_tail += static_cast<size_t>(r);
    if (r == 0 && !sock.isConnected()) return 0;
    // Bytes past `to` are not counted: from 8, to 20, 30 held answers 12.
    const size_t have = held() < to ? held() : to;
    const int beyond = have > from ? static_cast<int>(have - from) : 0;
    // After an error, bytes already held in the span are still reported, as readn does.
    if (r < 0 && beyond == 0) return -1;
    return beyond;
  }
  return static_cast<int>(to - from);
}

int FrameInbox::takeExact(Socket& sock, void* dst, size_t n, int timeoutMs) {
  const size_t k = held() < n ? held() : n;
  if (k > 0) std::memcpy(dst, front(), k);
  consume(k);
  if (k == n) return static_cast<int>(n);
  const int r = sock.readn(static_cast<uint8_t*>(dst) + k, static_cast<int>(n - k), timeoutMs);
  if (r == 0 && !sock.isConnected()) return 0;
  // After an error the bytes already copied are reported, or -1 when there were none.
  if (r < 0) return k > 0 ? static_cast<int>(k) : -1;
  return static_cast<int>(k) + r;
}

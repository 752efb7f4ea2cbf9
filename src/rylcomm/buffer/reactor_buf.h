#pragma once
// Holders of one pooled block each: the receive and send sides of a server
// connection and the reply buffer of the built-in services. No lock of their
// own: the owner serialises access (a receive buffer is used only on its
// connection's loop thread, a send buffer only under the connection's send
// lock).
#include <cstdint>

#include "rylcomm/buffer/buf_pool.h"

// How long a send waits for a socket that would block before it gives up.
constexpr int kSendWaitMs = 1000;

// Waits until fd can take more bytes. False when it stayed full for waitMs:
// the socket is then shut down, so that its own loop cleans the connection up.
bool wait_writable_or_shutdown(int fd, int waitMs);

class reactor_buf {
 public:
  reactor_buf() = default;
  ~reactor_buf() { clear(); }
  reactor_buf(const reactor_buf&) = delete;
  reactor_buf& operator=(const reactor_buf&) = delete;

  uint32_t length() const { return m_buf ? static_cast<uint32_t>(m_buf->length) : 0; }
  // Returns the block to the pool.
  void clear();
  // Drops n leading bytes when that many are held; an emptied block goes back.
  void pop(int n);
  // Empties the block but keeps it.
  void reset();
  const char* data() const { return m_buf ? m_buf->data + m_buf->head : nullptr; }
  void adjust() {
    if (m_buf) m_buf->adjust();
  }
  // Capacity of the held block, 0 without one.
  int capacity() const { return m_buf ? m_buf->capacity : 0; }
  // The whole area of the held block (null without one): bytes in it stay
  // where they are until the holder reads, pops, adjusts or lets it go.
  const char* block_begin() const { return m_buf ? m_buf->data : nullptr; }
  const char* block_end() const { return m_buf ? m_buf->data + m_buf->capacity : nullptr; }

 protected:
  // Holds a block with room for `extra` more bytes behind what is held, trading
  // the current block up when needed. False when the pool has none.
  bool reserve(int extra);

  CIobuf* m_buf = nullptr;
};

class RecvBuf : public reactor_buf {
 public:
  enum { kWouldBlock = -2 };
  // A block with less free space than this also reads into an overflow area
  // on the stack, and grows by what actually arrived there.
  static constexpr int kOverflowBytes = 65536;
  // Reads what the socket has in one call, no question to the socket first:
  // straight into the block's free space, and into the overflow area too
  // when that space is small.
  // >0 bytes read, 0 the peer closed (or the descriptor is gone), -1 an
  // error, kWouldBlock nothing to read now (back to the loop, never a spin).
  // With a bound, a block holding less than bound bytes takes at most what
  // brings it to bound (the rest waits in the socket for the next read);
  // one holding that much already (a frame larger than the bound) takes
  // what it has room for.
  int read_data(int fd, int bound = 0);
  // Room for n more bytes behind what is held (trading the block up); false
  // when the pool has none.
  bool make_room(int n);
  // Moves what is held into a block of the smallest class that holds `need`
  // bytes (at least what is held) when that class is smaller than the
  // block's, and gives the large block back. False (nothing moved) when no
  // smaller block could be had.
  bool shrink_to(int need);
};

class SendBuf : public reactor_buf {
 public:
  // Appends n bytes; 0, or -1 when no block could hold them (what was held stays).
  int send_data(const char* src, int n);
  // Sends everything held, then empties the block (what a socket error left
  // unsent is dropped). Returns the bytes sent, or -1 when the socket stayed
  // unwritable for waitMs: the rest is dropped and the socket shut down so its
  // own loop cleans the connection up.
  int write2fd(int fd, int waitMs = kSendWaitMs);
};

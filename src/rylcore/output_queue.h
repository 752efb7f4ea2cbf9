#pragma once
// The bytes a server connection has accepted for its peer and the kernel has
// not taken yet, in order, whole frames only.
//
// No lock of its own: the connection holds its send lock around every call.
// Parts of a frame are kept by reference when the caller guarantees they stay
// valid until the next flush (the request bytes of the read round being
// handled), otherwise copied; a flush always leaves the queue holding copies
// only, so nothing it keeps can outlive the memory it points to.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rylcomm/conn/OutputShare.h"

// Bytes in one area. Small areas come from malloc; large ones are mapped
// directly, so that freeing them gives the memory back to the system at
// once (a queue is large only while its peer lags).
class ByteArea {
 public:
  static constexpr size_t kMapAbove = 64 * 1024;

  ByteArea() = default;
  ~ByteArea() { release(); }
  ByteArea(const ByteArea&) = delete;
  ByteArea& operator=(const ByteArea&) = delete;

  char* data() { return m_data; }
  const char* data() const { return m_data; }
  size_t size() const { return m_size; }
  size_t capacity() const { return m_capacity; }
  bool empty() const { return m_size == 0; }
  // False when no memory could be had (the area keeps what it held).
  bool append(const char* p, size_t n);
  void clear() { m_size = 0; }
  // Empties the area and frees its storage.
  void release();
  // Room for need bytes in all, what is held kept; false when no memory
  // could be had.
  bool reserve(size_t need);
  void swap(ByteArea& other);

 private:
  char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  bool m_mapped = false;
};

// Bytes in order in a ring over one area: what is written leaves the front
// without the rest being moved, so a connection whose peer lags copies each
// byte it keeps once, as it arrives (and again only when the ring grows).
class ByteRing {
 public:
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  size_t capacity() const { return m_area.capacity(); }
  // False when no memory could be had (the ring keeps what it held).
  bool append(const char* p, size_t n);
  // Drops n bytes from the front (at most what is held).
  void consume(size_t n);
  void clear() { m_head = m_size = 0; }
  void release() {
    clear();
    m_area.release();
  }
  // The bytes held as at most two parts, in order; how many.
  int parts(struct iovec* out) const;

 private:
  ByteArea m_area;  // storage only: its own size stays 0
  size_t m_head = 0;
  size_t m_size = 0;
};

class OutputQueue {
 public:
  // Parts below this size are copied even when they could be referenced: a
  // few bytes copied cost less than another entry in the write's gather list.
  static constexpr size_t kCopyBelow = 512;
  // Storage a drained queue keeps for good; larger storage stays until
  // trim() (a connection holds more only while its peer lags, and a peer
  // that lags once mostly lags again at once: mapping, faulting in and
  // unmapping the area at every drain cost more than the copies).
  static constexpr size_t kKeepBytes = 64 * 1024;

  // Where parts may be kept by reference: [lo, hi), or anywhere when the
  // flush follows before the caller returns. Empty: copy everything.
  struct RefRange {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    bool anywhere = false;
    static RefRange Anywhere() {
      RefRange r;
      r.anywhere = true;
      return r;
    }
    static RefRange Of(const char* begin, const char* end) {
      RefRange r;
      r.lo = reinterpret_cast<uintptr_t>(begin);
      r.hi = reinterpret_cast<uintptr_t>(end);
      return r;
    }
    bool holds(const void* p, size_t n) const {
      if (anywhere) return true;
      uintptr_t c = reinterpret_cast<uintptr_t>(p);
      return lo != 0 && c >= lo && c <= hi && n <= hi - c;
    }
  };

  OutputQueue() = default;
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Appends one frame made of parts. False when memory ran out: nothing of
  // the frame is kept (the queue is as it was; nothing throws).
  bool append(const struct iovec* parts, int count, RefRange refs);
  // The same for a frame of `bytes` bytes that the caller has taken from
  // share: the queue gives them back as they are written, what is left of
  // them when it is cleared, and all of them at once after a false return.
  bool append_charged(const struct iovec* parts, int count, RefRange refs, const std::shared_ptr<OutputShare>& share,
                      size_t bytes);

  enum FlushResult { kDrained, kPending, kSocketError, kNoMemory };
  // Writes what the socket takes now, without waiting, when write is true;
  // then copies whatever stayed so that the queue holds no reference. A
  // socket error empties the queue; so does memory running out while
  // copying (kNoMemory: frames were lost, the connection must end).
  FlushResult flush(int fd, bool write);

  // Bytes the socket has taken since the queue was made: it moves while the
  // peer reads.
  uint64_t written_ever() const { return m_writtenEver; }
  // Bytes held (by copy or reference).
  size_t pending() const { return m_owned.size() + m_segBytes; }
  // Of those, the bytes of charged frames.
  size_t charged() const { return m_chargedBytes; }
  bool empty() const { return pending() == 0; }
  // Drops everything and gives large storage back.
  void clear();
  // Gives large storage back when nothing is pending.
  void trim();
  // Storage held, whether in use or not.
  size_t storage() const { return m_owned.capacity() + m_scratch.capacity(); }

 private:
  // One part appended since the last flush: a reference, or bytes at an
  // offset of m_scratch (offsets survive the scratch area growing).
  struct Segment {
    const char* ref;
    size_t offset;
    size_t len;
  };
  const char* segmentData(const Segment& s) const { return s.ref ? s.ref : m_scratch.data() + s.offset; }
  // Bytes of charged frames, from begin to end in the stream of the queue's
  // bytes (m_queued, m_written); begin moves as they are written.
  struct Charge {
    std::shared_ptr<OutputShare> share;
    uint64_t begin;
    uint64_t end;
  };
  // Makes the room a frame needs (entries, copies) before anything of it is
  // kept; false when no memory could be had.
  bool prepare(const struct iovec* parts, int count, RefRange refs);
  // Keeps the frame, within that room.
  void appendPrepared(const struct iovec* parts, int count, RefRange refs);
  void appendRef(const char* base, size_t len);
  // Moves every segment's bytes behind the owned bytes; false when memory ran out.
  bool materialize();
  // Gives back what has been written of the charged frames.
  void settleCharges();
  void dropCharges();
  // Drops n written bytes from the front.
  void consume(size_t n);
  void trimStorage();

  // Bytes already copied; they go before the segments.
  ByteRing m_owned;
  std::vector<Segment> m_segs;
  ByteArea m_scratch;
  size_t m_segBytes = 0;
  // Bytes appended and written since the queue was last cleared.
  uint64_t m_queued = 0;
  uint64_t m_written = 0;
  uint64_t m_writtenEver = 0;
  // Charged frames in stream order, from m_chargeHead on (a frame that
  // follows one of the same share without a gap extends it); their storage
  // is kept across drains, so charging allocates only while the list grows.
  std::vector<Charge> m_charges;
  size_t m_chargeHead = 0;
  size_t m_chargedBytes = 0;
};

#include "rylcore/output_queue.h"

#include <errno.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// At most this many entries per sendmsg (the kernel's IOV_MAX).
constexpr int kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;
}  // namespace

bool ByteArea::reserve(size_t need) {
  if (need <= m_capacity) return true;
  size_t want = std::max(need, m_capacity * 2);
  if (want < 256) want = 256;
  if (want <= kMapAbove) {
    void* p = std::realloc(m_data, want);
    if (p == nullptr) return false;
    m_data = static_cast<char*>(p);
    m_capacity = want;
    return true;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  want = (want + page - 1) / page * page;
  void* p;
  if (m_mapped) {
    p = ::mremap(m_data, m_capacity, want, MREMAP_MAYMOVE);
  } else {
    p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && m_size > 0) std::memcpy(p, m_data, m_size);
    if (p != MAP_FAILED) std::free(m_data);
  }
  if (p == MAP_FAILED) return false;
  m_data = static_cast<char*>(p);
  m_capacity = want;
  m_mapped = true;
  return true;
}

bool ByteArea::append(const char* p, size_t n) {
  if (n == 0) return true;
  if (n > SIZE_MAX - m_size || !reserve(m_size + n)) return false;
  std::memcpy(m_data + m_size, p, n);
  m_size += n;
  return true;
}

void ByteArea::swap(ByteArea& other) {
  std::swap(m_data, other.m_data);
  std::swap(m_size, other.m_size);
  std::swap(m_capacity, other.m_capacity);
  std::swap(m_mapped, other.m_mapped);
}

bool ByteRing::append(const char* p, size_t n) {
  if (n == 0) return true;
  if (n > SIZE_MAX - m_size) return false;
  const size_t need = m_size + n;
  if (need > m_area.capacity()) {
    // Grown into a fresh area, the held bytes laid out from its start.
    ByteArea fresh;
    if (!fresh.reserve(std::max(need, m_area.capacity() * 2))) return false;
    struct iovec held[2];
    const int count = parts(held);
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      std::memcpy(fresh.data() + at, held[i].iov_base, held[i].iov_len);
      at += held[i].iov_len;
    }
    m_area.swap(fresh);
    m_head = 0;
  }
  const size_t cap = m_area.capacity();
  const size_t tail = (m_head + m_size) % cap;
  const size_t first = std::min(n, cap - tail);
  std::memcpy(m_area.data() + tail, p, first);
  if (first < n) std::memcpy(m_area.data(), p + first, n - first);
  m_size += n;
  return true;
}

void ByteRing::consume(size_t n) {
  if (n >= m_size) {
    clear();
    return;
  }
  m_head = (m_head + n) % m_area.capacity();
  m_size -= n;
}

int ByteRing::parts(struct iovec* out) const {
  if (m_size == 0) return 0;
  const size_t first = std::min(m_size, m_area.capacity() - m_head);
  out[0] = {const_cast<char*>(m_area.data()) + m_head, first};
  if (first == m_size) return 1;
  out[1] = {const_cast<char*>(m_area.data()), m_size - first};
  return 2;
}

void ByteArea::release() {
  if (m_mapped) {
    ::munmap(m_data, m_capacity);
  } else {
    std::free(m_data);
  }
  m_data = nullptr;
  m_size = m_capacity = 0;
  m_mapped = false;
}

namespace {
// Room for `more` entries beyond what v holds, growing it by at least half;
// false when no memory could be had (v is as it was).
template <class V>
bool roomFor(V& v, size_t more) noexcept {
  const size_t need = v.size() + more;
  if (need <= v.capacity()) return true;
  try {
    v.reserve(std::max(need, v.capacity() + v.capacity() / 2));
  } catch (...) {
    return false;
  }
  return true;
}
}  // namespace

bool OutputQueue::prepare(const struct iovec* parts, int count, RefRange refs) {
  size_t copied = 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const size_t len = parts[i].iov_len;
    if (len > SIZE_MAX - total) return false;
    total += len;
    if (len == 0 || (len >= kCopyBelow && refs.holds(parts[i].iov_base, len))) continue;
    copied += len;
  }
  if (copied > SIZE_MAX - m_scratch.size()) return false;
  return roomFor(m_segs, static_cast<size_t>(count)) && m_scratch.reserve(m_scratch.size() + copied);
}

void OutputQueue::appendRef(const char* base, size_t len) {
  // References that follow each other in memory stay one entry: the replies
  // to frames read one after the other leave in one piece.
  if (!m_segs.empty() && m_segs.back().ref != nullptr && m_segs.back().ref + m_segs.back().len == base) {
    m_segs.back().len += len;
    return;
  }
  Segment& s = m_segs.emplace_back();
  s.ref = base;
  s.len = len;
}

void OutputQueue::appendPrepared(const struct iovec* parts, int count, RefRange refs) {
  // The entries are written in place and the totals added once: a segment
  // built aside and copied in, and counters written back at every part,
  // cost more here than the rest of the append (this runs for every reply).
  size_t added = 0;
  for (int i = 0; i < count; ++i) {
    const char* base = static_cast<const char*>(parts[i].iov_base);
    const size_t len = parts[i].iov_len;
    if (len == 0) continue;
    added += len;
    // A small part repeated by the bytes just before the referenced part
    // that follows (a reply whose header is its request's, as an echo's)
    // is sent from there: one entry instead of a copy and a reference, and
    // a round of such replies leaves as one piece of the request bytes.
    if (len < kCopyBelow && i + 1 < count && !refs.anywhere) {
      const char* next = static_cast<const char*>(parts[i + 1].iov_base);
      const size_t nextLen = parts[i + 1].iov_len;
      const uintptr_t at = reinterpret_cast<uintptr_t>(next);
      if (nextLen >= kCopyBelow && at >= len && refs.holds(reinterpret_cast<const void*>(at - len), len + nextLen) &&
          std::memcmp(reinterpret_cast<const void*>(at - len), base, len) == 0) {
        appendRef(reinterpret_cast<const char*>(at - len), len + nextLen);
        added += nextLen;
        ++i;
        continue;
      }
    }
    if (len >= kCopyBelow && refs.holds(base, len)) {
      appendRef(base, len);
      continue;
    }
    const size_t at = m_scratch.size();
    m_scratch.append(base, len);  // within the room prepare() made
    // Copies that follow each other in the scratch area stay one entry.
    if (!m_segs.empty() && m_segs.back().ref == nullptr && m_segs.back().offset + m_segs.back().len == at) {
      m_segs.back().len += len;
    } else {
      Segment& s = m_segs.emplace_back();
      s.offset = at;
      s.len = len;
    }
  }
  m_segBytes += added;
  m_queued += added;
}

bool OutputQueue::append(const struct iovec* parts, int count, RefRange refs) {
  if (count < 0 || !prepare(parts, count, refs)) return false;
  appendPrepared(parts, count, refs);
  return true;
}

bool OutputQueue::append_charged(const struct iovec* parts, int count, RefRange refs,
                                 const std::shared_ptr<OutputShare>& share, size_t bytes) {
  const uint64_t begin = m_queued;
  // A frame that follows one of the same share without a gap extends it.
  const bool extends =
      m_chargeHead < m_charges.size() && m_charges.back().share == share && m_charges.back().end == begin;
  if (count < 0 || !prepare(parts, count, refs) || (!extends && !roomFor(m_charges, 1))) {
    share->give_back(bytes);
    return false;
  }
  if (extends) {
    m_charges.back().end += bytes;
  } else {
    m_charges.push_back({share, begin, begin + bytes});
  }
  m_chargedBytes += bytes;
  appendPrepared(parts, count, refs);
  return true;
}

void OutputQueue::settleCharges() {
  while (m_chargeHead < m_charges.size()) {
    Charge& c = m_charges[m_chargeHead];
    if (m_written <= c.begin) break;
    const uint64_t upto = m_written < c.end ? m_written : c.end;
    const size_t n = static_cast<size_t>(upto - c.begin);
    c.share->give_back(n);
    m_chargedBytes -= n;
    c.begin = upto;
    if (c.begin != c.end) break;
    c.share.reset();
    ++m_chargeHead;
  }
  if (m_chargeHead == m_charges.size()) {
    m_charges.clear();
    m_chargeHead = 0;
  } else if (m_chargeHead >= 64 && m_chargeHead * 2 >= m_charges.size()) {
    m_charges.erase(m_charges.begin(), m_charges.begin() + static_cast<long>(m_chargeHead));
    m_chargeHead = 0;
  }
}

void OutputQueue::dropCharges() {
  for (size_t i = m_chargeHead; i < m_charges.size(); ++i) {
    Charge& c = m_charges[i];
    c.share->give_back(static_cast<size_t>(c.end - c.begin));
  }
  m_charges.clear();
  m_chargeHead = 0;
  m_chargedBytes = 0;
  m_queued = m_written = 0;
}

void OutputQueue::consume(size_t n) {
  m_written += n;
  m_writtenEver += n;
  if (m_chargedBytes > 0) settleCharges();
  size_t owned = m_owned.size();
  size_t fromOwned = std::min(n, owned);
  m_owned.consume(fromOwned);
  n -= fromOwned;
  size_t done = 0;
  while (n > 0 && done < m_segs.size()) {
    Segment& s = m_segs[done];
    size_t take = std::min(n, s.len);
    if (s.ref) {
      s.ref += take;
    } else {
      s.offset += take;
    }
    s.len -= take;
    m_segBytes -= take;
    n -= take;
    if (s.len == 0) ++done;
  }
  m_segs.erase(m_segs.begin(), m_segs.begin() + static_cast<long>(done));
}

bool OutputQueue::materialize() {
  bool ok = true;
  for (const Segment& s : m_segs) {
    if (!m_owned.append(segmentData(s), s.len)) {
      ok = false;
      break;
    }
  }
  m_segs.clear();
  m_scratch.clear();
  m_segBytes = 0;
  return ok;
}

void OutputQueue::trimStorage() {
  if (m_owned.empty() && m_owned.capacity() > kKeepBytes) m_owned.release();
  if (m_scratch.capacity() > kKeepBytes) m_scratch.release();
  if (m_charges.empty() && m_charges.capacity() * sizeof(Charge) > kKeepBytes) std::vector<Charge>().swap(m_charges);
}

OutputQueue::FlushResult OutputQueue::flush(int fd, bool write) {
  while (write && !empty()) {
    struct iovec iov[kMaxIov];
    int used = 0;
    size_t offered = 0;
    const int owned = m_owned.parts(iov);
    for (int i = 0; i < owned; ++i) offered += iov[i].iov_len;
    used = owned;
    for (size_t i = 0; i < m_segs.size() && used < kMaxIov; ++i) {
      iov[used++] = {const_cast<char*>(segmentData(m_segs[i])), m_segs[i].len};
      offered += m_segs[i].len;
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(used);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      consume(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < offered) break;  // the socket is full: the loop finishes it
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    const int error = errno;  // for the caller's log line
    clear();
    errno = error;
    return kSocketError;
  }
  if (!materialize()) {
    clear();
    return kNoMemory;
  }
  return empty() ? kDrained : kPending;
}

void OutputQueue::trim() {
  if (empty()) trimStorage();
}

void OutputQueue::clear() {
  dropCharges();
  m_owned.clear();
  m_segs.clear();
  m_scratch.clear();
  m_segBytes = 0;
  trimStorage();
}

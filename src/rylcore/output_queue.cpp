#include "rylcore/output_queue.h"

#include <errno.h>
#include <limits.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {
// At most this many entries per sendmsg (the kernel's IOV_MAX).
constexpr int kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;
}  // namespace

void OutputQueue::append(const struct iovec* parts, int count, RefRange refs) {
  for (int i = 0; i < count; ++i) {
    const char* base = static_cast<const char*>(parts[i].iov_base);
    const size_t len = parts[i].iov_len;
    if (len == 0) continue;
    m_segBytes += len;
    if (len >= kCopyBelow && refs.holds(base, len)) {
      m_segs.push_back({base, 0, len});
      continue;
    }
    const size_t at = m_scratch.size();
    m_scratch.insert(m_scratch.end(), base, base + len);
    // Copies that follow each other in the scratch area stay one entry.
    if (!m_segs.empty() && m_segs.back().ref == nullptr && m_segs.back().offset + m_segs.back().len == at) {
      m_segs.back().len += len;
    } else {
      m_segs.push_back({nullptr, at, len});
    }
  }
}

void OutputQueue::consume(size_t n) {
  size_t owned = m_owned.size() - m_head;
  size_t fromOwned = std::min(n, owned);
  m_head += fromOwned;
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

void OutputQueue::materialize() {
  if (m_head == m_owned.size()) {
    m_owned.clear();
    m_head = 0;
  } else if (m_head > kKeepBytes && m_head * 2 > m_owned.size()) {
    // Under a long back-up the written front would otherwise grow for ever.
    m_owned.erase(m_owned.begin(), m_owned.begin() + static_cast<long>(m_head));
    m_head = 0;
  }
  for (const Segment& s : m_segs) {
    const char* p = segmentData(s);
    m_owned.insert(m_owned.end(), p, p + s.len);
  }
  m_segs.clear();
  m_scratch.clear();
  m_segBytes = 0;
}

void OutputQueue::trimStorage() {
  if (m_owned.empty() && m_owned.capacity() > kKeepBytes) std::vector<char>().swap(m_owned);
  if (m_scratch.capacity() > kKeepBytes) std::vector<char>().swap(m_scratch);
}

OutputQueue::FlushResult OutputQueue::flush(int fd, bool write) {
  while (write && !empty()) {
    struct iovec iov[kMaxIov];
    int used = 0;
    size_t offered = 0;
    if (m_head < m_owned.size()) {
      iov[used++] = {m_owned.data() + m_head, m_owned.size() - m_head};
      offered += m_owned.size() - m_head;
    }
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
  materialize();
  trimStorage();
  return empty() ? kDrained : kPending;
}

void OutputQueue::clear() {
  m_owned.clear();
  m_head = 0;
  m_segs.clear();
  m_scratch.clear();
  m_segBytes = 0;
  trimStorage();
}

/*
 * Each buffer holds one pooled block and moves between pool classes as its data grows or shrinks.
 * reserve is the shared step: it allocates on first use, compacts the block with adjust, and only
 * then trades up to a larger class by copying and reverting the old block. RecvBuf::read_data
 * reads with one readv into the block plus a stack overflow area, then folds the overflow in
 * through reserve. SendBuf appends with send_data and drains with write2fd, which waits a bounded
 * time on a full socket.
 */
#include "rylcomm/buffer/reactor_buf.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {
CBufPool& pool() { return utility::Singleton<CBufPool>::instance(); }
}  // namespace

// POLLERR or POLLHUP also make ready positive, so the caller's next send reports them. A timeout
// or any poll error other than EINTR ends in shutdown.
bool wait_writable_or_shutdown(int fd, int waitMs) {
  // Wait for room, but never without end: a peer that stops reading must not
  // hold its sender (and the loop it may run on) for longer than waitMs.
  struct pollfd p = {fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) return true;
  RYL_ERROR("send to socket:%d blocked for %d ms, frame dropped", fd, waitMs);
  ::shutdown(fd, SHUT_RDWR);
  return false;
}

void reactor_buf::clear() {
  if (m_buf) {
    pool().revert(m_buf);
    m_buf = nullptr;
  }
}

// A negative n, or one larger than what is held, is ignored. Popping to empty gives the block
// back, so an idle buffer holds no memory.
void reactor_buf::pop(int n) {
  if (m_buf == nullptr || n < 0 || m_buf->length < n) return;
  m_buf->pop(n);
  if (m_buf->length == 0) clear();
}

// Unlike clear, the block stays held and only its offsets go to zero.
void reactor_buf::reset() {
  if (m_buf) m_buf->clear();
}

// With an 8192 block at head 3000 holding 4000 bytes, free_space is 1192. A reserve of 2000 fits
// after adjust (4192 free). A reserve of 5000 needs 9000 bytes, so it trades up to a 16384 block.
bool reactor_buf::reserve(int extra) {
  if (m_buf == nullptr) {
    m_buf = pool().alloc_buf(extra);
    return m_buf != nullptr;
  }
  if (m_buf->free_space() >= extra) return true;
  m_buf->adjust();
  if (m_buf->free_space() >= extra) return true;
  // Computed in 64 bits because length + extra can pass INT32_MAX.
  int64_t need = static_cast<int64_t>(m_buf->length) + extra;
  // Beyond the largest class alloc_buf refuses (and logs); keep the int in range.
  CIobuf* bigger = pool().alloc_buf(need > INT32_MAX ? INT32_MAX : static_cast<int>(need));
  if (bigger == nullptr) return false;
  // The copy must come before revert, because a reverted block can be handed to another thread at
  // once.
  bigger->copy(m_buf);
  pool().revert(m_buf);
  m_buf = bigger;
  return true;
}

int RecvBuf::read_data(int fd, int bound) {
  bool hadBlock = m_buf != nullptr;
  // Room for one byte at least, so that a full block is never mistaken for a
  // closed peer.
  if (!reserve(1)) {
    if (!hadBlock) {
      RYL_ERROR("need_read:%d,no buf for alloc!", 1);
    } else {
      RYL_ERROR("need_read:%d,no buf for alloc", static_cast<int>(length()) + 1);
    }
    return -1;
  }
  int room = m_buf->free_space();
  // With room enough the block alone is offered: what does not fit waits in
  // the socket for the next round. A small block also offers the overflow.
  int overflowLen = room >= kOverflowBytes ? 0 : kOverflowBytes;
  // With bound 100, 40 held and 1000 free, room becomes 60 and the overflow is dropped. With only
  // 20 free, the overflow is cut to 40, so exactly 60 are asked for.
  if (bound > 0 && m_buf->length < bound) {
    const int want = bound - m_buf->length;
    if (room >= want) {
      room = want;
      overflowLen = 0;
    } else if (overflowLen > want - room) {
      overflowLen = want - room;
    }
  }
  char overflow[kOverflowBytes];
  struct iovec iov[2] = {{m_buf->data + m_buf->head + m_buf->length, static_cast<size_t>(room)},
                         {overflow, static_cast<size_t>(overflowLen)}};
  const int parts = overflowLen > 0 ? 2 : 1;
  ssize_t n;
  for (;;) {
    n = ::readv(fd, iov, parts);
    if (n > 0) break;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    // EBADF is reported as a closed peer, 0, rather than an error.
    if (errno == EBADF) return 0;
    return -1;
  }
  const int got = static_cast<int>(n);
  // readv fills the block before the overflow. With room 1000 and 5000 read, 1000 land in the
  // block and 4000 are appended after reserve.
  const int inBlock = got < room ? got : room;
  m_buf->length += inBlock;
  const int extra = got - inBlock;
  if (extra > 0) {
    int held = static_cast<int>(length());
    if (!reserve(extra)) {
      RYL_ERROR("need_read:%d,no buf for alloc", held + extra);
      return -1;
    }
    // reserve may have traded the block, so the destination is taken from the current m_buf.
    std::memcpy(m_buf->data + m_buf->head + m_buf->length, overflow, static_cast<size_t>(extra));
    m_buf->length += extra;
  }
  return got;
}

bool RecvBuf::make_room(int n) { return n <= 0 || reserve(n); }

// need is raised to the held length. A 262144 block holding 3000 bytes moves into a 4096 block. No
// smaller class, or a need above the largest class (cap 0), leaves the block as it is and returns
// true.
bool RecvBuf::shrink_to(int need) {
  if (m_buf == nullptr) return true;
  if (need < m_buf->length) need = m_buf->length;
  const int cap = pool().get_cap(need > 0 ? need : 1);
  if (cap == 0 || cap >= m_buf->capacity) return true;
  CIobuf* smaller = pool().alloc_buf(need > 0 ? need : 1);
  if (smaller == nullptr) return false;
  smaller->copy(m_buf);
  pool().revert(m_buf);
  m_buf = smaller;
  return true;
}

int SendBuf::send_data(const char* src, int n) {
  if (n <= 0) return 0;
  bool hadBlock = m_buf != nullptr;
  int held = static_cast<int>(length());
  // On failure nothing is appended and the held bytes stay.
  if (!reserve(n)) {
    if (!hadBlock) {
      RYL_ERROR("no buf for alloc,datalen:%d", n);
    } else {
      RYL_ERROR("no buf for alloc,datalen:%d,buflen:%d,total:%d", n, held, n + held);
    }
    return -1;
  }
  std::memcpy(m_buf->data + m_buf->head + m_buf->length, src, n);
  m_buf->length += n;
  return 0;
}

// Each send starts at head and pops what the kernel took, so partial sends resume where they
// stopped. Only the writable wait timing out gives -1; any other send error breaks the loop and
// returns the bytes sent so far.
int SendBuf::write2fd(int fd, int waitMs) {
  if (m_buf == nullptr) return 0;
  int sent = 0;
  int result = 0;
  while (m_buf->length > 0) {
    ssize_t n = ::send(fd, m_buf->data + m_buf->head, m_buf->length, MSG_NOSIGNAL);
    if (n > 0) {
      m_buf->pop(static_cast<int>(n));
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      RYL_TRACE("send error EINTR:result:%d,continue", static_cast<int>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_writable_or_shutdown(fd, waitMs)) continue;
      result = -1;
      break;
    }
    RYL_ERROR("send error %d,%sresult:%d break", errno, strerror(errno), static_cast<int>(n));
    break;
  }
  // CIobuf::clear only zeroes the offsets, so the block stays held for the next frame.
  m_buf->clear();
  return result < 0 ? -1 : sent;
}

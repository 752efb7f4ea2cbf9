#include "rylcore/tcp_conn.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "rylcomm/protocol/ByteOrder.h"
#include "rylcore/conn_state.h"
#include "rylcore/event_loop.h"
#include "rylcore/frame_room.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace {

std::atomic<size_t> g_ownMark{tcp_conn::kOwnOutputMark};
std::atomic<size_t> g_totalOwnMark{tcp_conn::kTotalOwnOutputMark};
std::atomic<size_t> g_pushedMark{tcp_conn::kPushedMark};
std::atomic<size_t> g_totalPushedMark{tcp_conn::kTotalPushedMark};
std::atomic<size_t> g_totalOwn{0};
std::atomic<int> g_frameTimeoutSeconds{tcp_conn::kDefaultFrameTimeoutSeconds};

// The parent of every connection's pushed share: all pushed output. Never
// destroyed (connections may still give back while the process exits).
const std::shared_ptr<OutputShare>& allPushed() {
  static const auto* all = new std::shared_ptr<OutputShare>(std::make_shared<OutputShare>(SIZE_MAX, true));
  return *all;
}

}  // namespace

tcp_conn::tcp_conn() : m_pushed(std::make_shared<OutputShare>(SIZE_MAX, true, allPushed())) {}

void tcp_conn::set_output_limits(size_t perConnection, size_t total) {
  if (perConnection) {
    g_ownMark.store(perConnection);
    g_pushedMark.store(perConnection);
  }
  if (total) {
    g_totalOwnMark.store(total);
    g_totalPushedMark.store(total);
  }
}

size_t tcp_conn::total_pending() { return g_totalOwn.load() + allPushed()->held(); }

void tcp_conn::set_frame_timeout(int seconds) {
  if (seconds > 0) g_frameTimeoutSeconds.store(seconds);
}

int tcp_conn::bind_pooled(int fd, event_loop* loop, IFrameSink* sink, const char* failText, const char* okText,
                          libryl::conn::AddressShare::Peer peer) {
  tcp_conn* conn = conn_state::pool().take();
  ObjectPool<tcp_conn>* reserve = nullptr;
  if (conn == nullptr) {
    // Network peers may hold every slot of maxConn; a local one still gets in,
    // unix-domain and loopback peers each from a reserve of their own.
    struct sockaddr_storage addr;
    socklen_t addrLen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addrLen) == 0 && addr.ss_family == AF_UNIX) {
      reserve = &conn_state::unix_reserve();
    } else if (peer.ip && peer.loopback) {
      reserve = &conn_state::loopback_reserve();
    }
    if (reserve != nullptr) conn = reserve->take();
  }
  if (conn == nullptr) {
    RYL_ERROR(failText, strerror(errno));
    conn_state::address_share().release(peer);
    return -1;
  }
  conn->set_from_reserve(reserve);
  conn->set_conn(fd, loop, sink, peer);
  RYL_DEBUG(okText, fd);
  return 0;
}

void tcp_conn::set_conn(int fd, event_loop* loop, IFrameSink* sink, const libryl::conn::AddressShare::Peer& peer) {
  RYL_ASSERT_LOOP_THREAD(loop);
  m_sink = sink;
  m_peer = peer;
  m_frameHeld = false;
  {
    utility::LockGuard lock(m_sendLock);
    m_fd = fd;
    m_loop = loop;
    m_generation.fetch_add(1);
    m_writeWatched = false;
    m_readWatched = true;
    m_peerReads = false;
    m_ownResume = kOwnOutputResume;
    m_shutDown.store(false);
  }
  {
    utility::LockGuard lock(m_pauseLock);
    m_pauses.store(0);
    m_resumePosted = false;
  }
  struct sockaddr_storage addr;
  socklen_t addrLen = sizeof addr;
  m_kind.store((getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addrLen) == 0 && addr.ss_family == AF_UNIX)
                   ? ConnKind::Unix
                   : ConnKind::Tcp);
  conn_state::run_start_hook(ConnRef(this, m_generation.load()));
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int on = 1;
  if (m_kind.load() == ConnKind::Tcp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  m_frameClock.reset();
  if (!loop->has_periodic(checkFrameDeadlines)) loop->add_periodic(checkFrameDeadlines, nullptr);
  loop->add_stream(fd, conn_rd_callback, conn_wr_callback, this);
  conn_state::opened();
  m_connected.store(true);
}

void tcp_conn::conn_rd_callback(event_loop*, int, void* arg) { static_cast<tcp_conn*>(arg)->do_read(); }

void tcp_conn::conn_wr_callback(event_loop*, int, void* arg) { static_cast<tcp_conn*>(arg)->on_writable(); }

int tcp_conn::do_read() {
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  if (m_shutDown.load()) {
    // Shut down for what was pushed to it (logged then): its requests are
    // not served any more.
    clean_conn();
    return 0;
  }
  if (m_pauses.load() != 0) {
    whilePaused();
    return 0;
  }
  errno = 0;
  int n = m_recv.read_data(m_fd);
  const int readErrno = errno;
  if (n == RecvBuf::kWouldBlock) return 0;
  if (n == -1) {
    RYL_INFO("tcp socket:%d read data -1", m_fd.load());
    clean_conn();  // the object may already serve another socket: touch nothing after
    return 0;
  }
  if (n == 0) {
    // The end of the stream carries no error of its own: errno would be
    // whatever an earlier call left there.
    if (readErrno != 0) {
      RYL_ERROR("tcp socket:%d,peer client closed!,conn:%x,error:%s", m_fd.load(), LogAddress(this),
                strerror(readErrno));
    } else {
      RYL_ERROR("tcp socket:%d,peer client closed!,conn:%x", m_fd.load(), LogAddress(this));
    }
    clean_conn();
    return 0;
  }
  return handleFrames() ? n : 0;
}

bool tcp_conn::handleFrames() {
  const uint64_t generation = m_generation.load();
  uint32_t consumed = 0;
  const uint32_t held = m_recv.length();
  const char* base = m_recv.data();
  send_round::ReadRound round(this, m_recv.block_begin(), m_recv.block_end());
  while (held - consumed >= sizeof(_RylHeader)) {
    const _RylHeader hdr = libryl::protocol::PeekFrameHeader(base + consumed);
    if (!libryl::protocol::ServerReadsLength(hdr.len)) {
      RYL_ERROR("data format error,too large or too small need close,size:%d", static_cast<int>(hdr.len));
      clean_conn();
      return false;
    }
    if (held - consumed - sizeof(_RylHeader) < hdr.len) break;
    RYL_TRACE("recv Message port:%d,version:%d,len:%d", hdr.port, hdr.version, static_cast<int>(hdr.len));
    if (m_sink) m_sink->on_frame(hdr, base + consumed + sizeof(_RylHeader), hdr.len, this);
    // A handler may have ended this connection; then the object is no longer ours.
    if (m_generation.load() != generation) return false;
    if (m_frameHeld) {
      // Not taken: it and everything behind it wait for the resume.
      m_frameHeld = false;
      break;
    }
    consumed += static_cast<uint32_t>(sizeof(_RylHeader)) + hdr.len;
  }
  // The replies leave before the request bytes they may point at move.
  round.finish();
  if (m_generation.load() != generation) return false;
  trackPartialFrame(consumed);
  // The frame the room was taken for is whole (and handled) now.
  if (consumed > 0) giveFrameRoomBack();
  if (consumed == held) {
    // Keep the block for the next round instead of a round trip to the pool.
    if (m_recv.capacity() <= kKeepReceiveBlock) {
      m_recv.reset();
    } else {
      m_recv.clear();
    }
  } else {
    if (consumed > 0) {
      m_recv.pop(static_cast<int>(consumed));
      m_recv.adjust();
    }
    // Room for the rest of the partial frame, so that it arrives by direct
    // reads; bounded, since the length is only what the peer announced.
    if (m_recv.length() >= sizeof(_RylHeader)) {
      const _RylHeader hdr = libryl::protocol::PeekFrameHeader(m_recv.data());
      const uint64_t whole = sizeof hdr + static_cast<uint64_t>(hdr.len);
      if (whole > m_recv.length() && !holdFrameRoom(static_cast<size_t>(whole), hdr.len)) {
        if (m_generation.load() != generation) return false;  // closed for want of memory
        // No room for it now: not read (nor given room ahead) until there is.
        afterRound();
        return true;
      }
      if (whole > m_recv.length()) {
        const uint64_t missing = whole - m_recv.length();
        const uint64_t room = static_cast<uint64_t>(m_recv.block_end() - m_recv.data()) - m_recv.length();
        if (missing > room) m_recv.make_room(static_cast<int>(missing < kReadAheadBytes ? missing : kReadAheadBytes));
      }
    }
  }
  afterRound();
  return true;
}

bool tcp_conn::holdFrameRoom(size_t whole, uint32_t announced) {
  const size_t need = whole > FrameRoom::kExemptBytes ? whole : 0;
  if (need == m_frameRoom) return true;
  giveFrameRoomBack();
  if (need == 0) return true;
  // Set first: a give-back on another thread may resume it as soon as it is listed.
  setPause(kPauseFrameRoom);
  FrameRoom& room = FrameRoom::process();
  const FrameRoom::TakeResult taken =
      room.take({this, m_generation.load(), m_peer, m_kind.load() == ConnKind::Unix}, need);
  if (taken == FrameRoom::kTaken) {
    clearPause(kPauseFrameRoom);
    m_frameRoom = need;
    return true;
  }
  if (taken == FrameRoom::kNoMemory) {
    // As when its receive block cannot be had: this peer goes, the server goes on.
    RYL_ERROR("tcp socket:%d no memory to note the room of a frame of %u bytes, closed", m_fd.load(), announced);
    clearPause(kPauseFrameRoom);
    clean_conn();
    return false;
  }
  // Not an error: it is read again once frames of others are done.
  RYL_INFO(
      "tcp socket:%d frame of %u bytes waits for room: %zu bytes of unfinished frames held for its address (at most "
      "%zu), %zu for all connections (at most %zu)",
      m_fd.load(), announced, room.held_by(m_peer), FrameRoom::kPerAddress, room.held(), FrameRoom::kTotal);
  return false;
}

void tcp_conn::giveFrameRoomBack() {
  if (m_frameRoom == 0) return;
  const size_t bytes = m_frameRoom;
  m_frameRoom = 0;
  FrameRoom::process().give_back(m_peer, bytes);
}

void tcp_conn::clearPause(uint32_t reason) {
  utility::LockGuard lock(m_pauseLock);
  m_pauses.store(m_pauses.load() & ~reason);
}

void tcp_conn::afterRound() {
  {
    utility::LockGuard lock(m_sendLock);
    checkOwnOutputLocked();
    if (m_pauses.load() == 0 || !m_readWatched) return;
    m_readWatched = false;
    watchLocked();
  }
  m_frameClock.stop(std::chrono::steady_clock::now());
}

void tcp_conn::whilePaused() {
  // Not read, so its end shows only as an error or a hang-up (both sides
  // shut): then nothing can reach the peer any more.
  struct pollfd p = {m_fd.load(), POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
    RYL_INFO("tcp socket:%d closed while not read", m_fd.load());
    clean_conn();
    return;
  }
  utility::LockGuard lock(m_sendLock);
  if (!m_readWatched) return;
  m_readWatched = false;
  watchLocked();
}

void tcp_conn::setPause(uint32_t reason) {
  utility::LockGuard lock(m_pauseLock);
  m_pauses.store(m_pauses.load() | reason);
}

bool tcp_conn::hold_frame(PauseReason reason) {
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  m_frameHeld = true;
  setPause(reason);
  return true;
}

void tcp_conn::resume(PauseReason reason, uint64_t generation) {
  event_loop* loop = nullptr;
  {
    utility::LockGuard lock(m_pauseLock);
    if (generation != m_generation.load() || !m_connected.load()) return;
    const uint32_t before = m_pauses.load();
    if ((before & reason) == 0) return;
    m_pauses.store(before & ~static_cast<uint32_t>(reason));
    if (m_pauses.load() != 0 || m_resumePosted) return;
    m_resumePosted = true;
    loop = m_loop.load();
  }
  loop->post([this, generation] { onResumed(generation); });
}

void tcp_conn::onResumed(uint64_t generation) {
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  if (generation != m_generation.load() || !m_connected.load()) return;
  {
    utility::LockGuard lock(m_pauseLock);
    m_resumePosted = false;
    if (m_pauses.load() != 0) return;
  }
  RYL_DEBUG("tcp socket:%d read again", m_fd.load());
  m_frameClock.go_on(std::chrono::steady_clock::now());
  // What was read before the pause goes first, in order.
  if (m_recv.length() >= sizeof(_RylHeader) && !handleFrames()) return;
  if (m_pauses.load() != 0) return;
  utility::LockGuard lock(m_sendLock);
  if (m_readWatched || !m_connected.load()) return;
  m_readWatched = true;
  watchLocked();
}

void tcp_conn::trackPartialFrame(uint32_t consumed) {
  const uint32_t held = m_recv.length();
  const bool partialHeld = consumed < held;
  const bool framesEnded = consumed > 0;
  uint32_t announced = 0;
  if (partialHeld && held - consumed >= sizeof(_RylHeader)) {
    announced = libryl::protocol::PeekFrameHeader(m_recv.data() + consumed).len;
  }
  m_frameClock.after_read(partialHeld, framesEnded, announced, std::chrono::steady_clock::now());
}

void tcp_conn::checkFrameDeadlines(event_loop* loop, void*) {
  const auto now = std::chrono::steady_clock::now();
  for (void* arg : loop->read_args_of(conn_rd_callback)) {
    tcp_conn* conn = static_cast<tcp_conn*>(arg);
    conn->trimOutput();
    conn->checkFrameDeadline(now);
  }
}

void tcp_conn::trimOutput() {
  utility::LockGuard lock(m_sendLock);
  m_out.trim();
}

void tcp_conn::checkFrameDeadline(std::chrono::steady_clock::time_point now) {
  if (m_pauses.load() != 0) return;  // its peer cannot go on meanwhile
  const int base = g_frameTimeoutSeconds.load();
  if (!m_frameClock.expired(now, base)) return;
  RYL_ERROR("tcp socket:%d frame of %u bytes not complete within %d s, closed", m_fd.load(), m_frameClock.announced(),
            static_cast<int>(m_frameClock.allowed_seconds(base)));
  clean_conn();
}

void tcp_conn::clean_conn() {
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  // Ended while handling its own frames: what the round gathered may point
  // into this receive block, which the next peer of this object reuses.
  send_round::end_if_reading(this);
  // The peer this binding served: what its start hook was told.
  ConnRef served;
  {
    // Sends in flight finish first; sends after this see a closed connection.
    utility::LockGuard lock(m_sendLock);
    if (!m_connected.load()) return;
    m_connected.store(false);
    served = ConnRef(this, m_generation.fetch_add(1));
    // The object waits in the pool for its next peer: it keeps a small block
    // only, a large one goes back (and beyond the pool's working set, to the
    // system).
    if (m_recv.capacity() <= kKeepIdleReceiveBlock) {
      m_recv.reset();
    } else {
      m_recv.clear();
    }
    dropOutputLocked();
    m_writeWatched = false;
    m_readWatched = true;
    m_peerReads = false;
    m_ownResume = kOwnOutputResume;
  }
  {
    utility::LockGuard lock(m_pauseLock);
    m_pauses.store(0);
    m_resumePosted = false;
  }
  m_frameHeld = false;
  m_frameClock.reset();
  FrameRoom::process().forget(this, served.generation());
  giveFrameRoomBack();
  if (event_loop* loop = m_loop.load()) loop->del_io_event(m_fd);
  // The hook and the observers take other locks (registry, router): never
  // under the send lock.
  conn_state::run_close_hook(served);
  notify();
  detachAll();
  ::close(m_fd);
  conn_state::address_share().release(m_peer);
  conn_state::closed(this);  // from here on another loop may bind it
}

void tcp_conn::close_all(event_loop* loop) {
  for (void* arg : loop->read_args_of(conn_rd_callback)) static_cast<tcp_conn*>(arg)->clean_conn();
}

int tcp_conn::send_parts(const struct iovec* parts, int count, uint64_t generation) {
  if (count <= 0 || count > kMaxSendParts) return -1;
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += parts[i].iov_len;
  utility::LockGuard lock(m_sendLock);
  if (!m_connected.load() || m_shutDown.load()) return -1;
  if (generation != kAnyGeneration && generation != m_generation.load()) return -1;
  // Replies in its own read round are what it owes its peer; anything else
  // was pushed to it by others.
  if (send_round::current().reader == this) return queueLocked(parts, count, nullptr, 0);
  m_pushed->charge(bytes);
  return queueLocked(parts, count, &m_pushed, bytes);
}

int tcp_conn::send_charged(const struct iovec* parts, int count, uint64_t generation,
                           const std::shared_ptr<OutputShare>& share) {
  if (!share) return send_parts(parts, count, generation);
  if (count <= 0 || count > kMaxSendParts) return -1;
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += parts[i].iov_len;
  utility::LockGuard lock(m_sendLock);
  if (!m_connected.load() || m_shutDown.load()) return -1;
  if (generation != kAnyGeneration && generation != m_generation.load()) return -1;
  share->charge(bytes);
  return queueLocked(parts, count, &share, bytes);
}

int tcp_conn::queueLocked(const struct iovec* parts, int count, const std::shared_ptr<OutputShare>* share,
                          size_t bytes) {
  send_round::State& round = send_round::current();
  // Inside a read round or a send batch on this thread the frame is
  // gathered, and written when that ends. Otherwise the caller's memory
  // stays valid until the flush below has copied what the socket did not take.
  const bool gathering = send_round::gathering(round);
  const OutputQueue::RefRange refs = gathering ? round.refs : OutputQueue::RefRange::Anywhere();
  const bool queued =
      share ? m_out.append_charged(parts, count, refs, *share, bytes) : m_out.append(parts, count, refs);
  if (!queued) {
    shutDownLocked("no memory for the output");
    return -1;
  }
  if (gathering) {
    send_round::enlist(round, this, m_generation.load());
    accountLocked();
    return withinLimitsLocked() ? 0 : -1;
  }
  return flushLocked(false) ? 0 : -1;
}

void tcp_conn::flush_round(uint64_t generation) {
  utility::LockGuard lock(m_sendLock);
  if (!m_connected.load() || m_shutDown.load() || generation != m_generation.load()) return;
  flushLocked(false);
}

void tcp_conn::on_writable() {
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  utility::LockGuard lock(m_sendLock);
  if (!m_connected.load()) return;
  if (m_shutDown.load()) {
    // Nothing more will go out; the read side ends the connection.
    m_writeWatched = false;
    watchLocked();
    return;
  }
  const uint64_t before = m_out.written_ever();
  if (!flushLocked(true)) return;
  // The socket had no room and the peer made some: it reads.
  if (m_out.written_ever() != before && !m_out.empty()) m_peerReads = true;
}

size_t tcp_conn::pending_output() {
  utility::LockGuard lock(m_sendLock);
  return m_out.pending();
}

size_t tcp_conn::charged_output() {
  utility::LockGuard lock(m_sendLock);
  return m_out.charged() - m_pushed->held();
}

size_t tcp_conn::pushed_output() {
  utility::LockGuard lock(m_sendLock);
  return m_pushed->held();
}

bool tcp_conn::flushLocked(bool force) {
  const OutputQueue::FlushResult result = m_out.flush(m_fd, force || !m_writeWatched);
  if (result == OutputQueue::kSocketError) {
    // The peer is gone or the socket failed: the read side notices and ends
    // the connection; the frames are dropped.
    RYL_ERROR("send error %d,%sresult:%d break", errno, strerror(errno), -1);
    accountLocked();
    return false;
  }
  if (result == OutputQueue::kNoMemory) {
    shutDownLocked("no memory for the output");
    return false;
  }
  accountLocked();
  if (!withinLimitsLocked()) return false;
  if (result == OutputQueue::kDrained) m_peerReads = false;  // a new wait starts afresh
  if ((m_pauses.load() & kPauseOwnOutput) && ownLocked() <= m_ownResume) {
    RYL_DEBUG("tcp socket:%d peer has read its replies", m_fd.load());
    resume(kPauseOwnOutput, m_generation.load());
  }
  const bool want = result == OutputQueue::kPending;
  if (want != m_writeWatched) {
    m_writeWatched = want;
    watchLocked();
  }
  return true;
}

void tcp_conn::watchLocked() { m_loop.load()->watch_stream(m_fd, m_readWatched, m_writeWatched); }

size_t tcp_conn::ownLocked() { return m_out.pending() - m_out.charged(); }

void tcp_conn::accountLocked() {
  const size_t now = ownLocked();
  if (now == m_countedOwn) return;
  if (now > m_countedOwn) {
    g_totalOwn.fetch_add(now - m_countedOwn);
  } else {
    g_totalOwn.fetch_sub(m_countedOwn - now);
  }
  m_countedOwn = now;
}

void tcp_conn::checkOwnOutputLocked() {
  if (m_pauses.load() & kPauseOwnOutput) return;
  const size_t own = ownLocked();
  const size_t mark = g_ownMark.load();
  const size_t total = g_totalOwn.load();
  const size_t totalMark = g_totalOwnMark.load();
  const bool overMark = own > mark || (total > totalMark && own > kOwnOutputResume);
  if (!overMark) {
    if (!m_peerReads || own <= (kReadingPeerMark < mark ? kReadingPeerMark : mark)) return;
    // What a good reactor does for a peer that reads: it gets its replies
    // before more of its requests are read. Routine, so not logged above DEBUG.
    RYL_DEBUG("tcp socket:%d peer reads: %zu bytes of replies pending, not read until they are down to %zu",
              m_fd.load(), own, kReadingPeerResume);
    m_ownResume = kReadingPeerResume;
    setPause(kPauseOwnOutput);
    watchStall(m_generation.load(), m_out.written_ever());
    return;
  }
  // Not an error: the peer reads slowly or not yet, and is read again once
  // it has caught up.
  RYL_INFO(
      "tcp socket:%d peer reads slowly: %zu bytes of replies pending (mark %zu), %zu for all connections (mark %zu), "
      "not read until they are down to %zu",
      m_fd.load(), own, mark, total, totalMark, kOwnOutputResume);
  m_ownResume = kOwnOutputResume;
  setPause(kPauseOwnOutput);
}

void tcp_conn::watchStall(uint64_t generation, uint64_t written) {
  m_loop.load()->run_after(kStallMs, [this, generation, written] { onStallCheck(generation, written); });
}

void tcp_conn::onStallCheck(uint64_t generation, uint64_t written) {
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  utility::LockGuard lock(m_sendLock);
  if (generation != m_generation.load() || !m_connected.load()) return;
  if (!(m_pauses.load() & kPauseOwnOutput) || m_ownResume != kReadingPeerResume) return;
  if (m_out.written_ever() != written) {
    watchStall(generation, m_out.written_ever());
    return;
  }
  // It took nothing for a while: it writes before it reads (a library
  // client's blocked send gives up after a second), so it is read on under
  // the mark of a peer that does not read yet.
  m_peerReads = false;
  m_ownResume = kOwnOutputResume;
  const size_t own = ownLocked();
  if (own <= g_ownMark.load() && (g_totalOwn.load() <= g_totalOwnMark.load() || own <= kOwnOutputResume)) {
    RYL_DEBUG("tcp socket:%d peer stopped reading: read on", m_fd.load());
    resume(kPauseOwnOutput, generation);
  }
}

void tcp_conn::dropOutputLocked() {
  m_out.clear();
  accountLocked();
}

bool tcp_conn::withinLimitsLocked() {
  // Only what was pushed to the peer says whether it has to go: its own
  // replies hold its reading back instead, and what others queued here is
  // bounded by their shares.
  const size_t pushed = m_pushed->held();
  const size_t total = allPushed()->held();
  const size_t limit = g_pushedMark.load();
  const size_t totalLimit = g_totalPushedMark.load();
  if (pushed <= limit && (total <= totalLimit || pushed <= kPushedLagBytes)) return true;
  RYL_ERROR(
      "tcp socket:%d peer does not read: %zu bytes pushed to it pending (limit %zu), %zu for all connections (limit "
      "%zu), shut down",
      m_fd.load(), pushed, limit, total, totalLimit);
  shutDownLocked(nullptr);
  return false;
}

void tcp_conn::shutDownLocked(const char* why) {
  if (why) RYL_ERROR("tcp socket:%d %s, shut down", m_fd.load(), why);
  dropOutputLocked();
  m_shutDown.store(true);
  ::shutdown(m_fd, SHUT_RDWR);
}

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

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "rylcomm/protocol/ByteOrder.h"
#include "rylcore/conn_state.h"
#include "rylcore/event_loop.h"
#include "rylcore/frame_room.h"
#include "rylcore/pause.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace {

// Overrides of the budget's marks (tests); 0: the budget's.
std::atomic<size_t> g_markOverride{0};
std::atomic<size_t> g_totalOverride{0};
std::atomic<int> g_frameTimeoutSeconds{tcp_conn::kDefaultFrameTimeoutSeconds};

MemoryBudget& budget() { return MemoryBudget::process(); }

// Every connection object, for the budget's shedding: they are made at
// set-up (the pools) and live as long as the process, but for tests'.
struct Registry {
  utility::Mutex mutex;
  std::vector<tcp_conn*> all RYL_GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
// One shedding at a time: two would both cut for the same excess.
utility::Mutex g_shedding;

}  // namespace

tcp_conn::tcp_conn() : m_pushed(std::make_shared<OutputShare>(SIZE_MAX, true, budget().pushedRoot())) {
  budget().setPushedCutter([] { shedLargest(Shed::kPushed); });
  Registry& r = registry();
  utility::LockGuard lock(r.mutex);
  r.all.push_back(this);
}

tcp_conn::~tcp_conn() {
  // Objects go with their pool, after their loops have stopped: nothing of
  // theirs may stay linked into a loop that outlives them.
  for (loop_node* node : {&m_resumeNode, &m_stallNode}) {
    if (event_loop* loop = node->waiting_on()) loop->cancel(node);
  }
  Registry& r = registry();
  utility::LockGuard lock(r.mutex);
  r.all.erase(std::remove(r.all.begin(), r.all.end(), this), r.all.end());
}

void tcp_conn::set_output_limits(size_t perConnection, size_t total) {
  g_markOverride.store(perConnection);
  g_totalOverride.store(total);
}

namespace {
// A test's mark where it set one, else the budget's.
size_t markOr(const std::atomic<size_t>& override, size_t fromBudget) {
  const size_t o = override.load();
  return o ? o : fromBudget;
}
}  // namespace

size_t tcp_conn::own_mark() { return markOr(g_markOverride, budget().ownMark()); }
size_t tcp_conn::own_total_mark() { return markOr(g_totalOverride, budget().share(MemoryBudget::kOwnReplies)); }
size_t tcp_conn::pushed_mark() { return markOr(g_markOverride, budget().pushedMark()); }
size_t tcp_conn::pushed_total_mark() { return markOr(g_totalOverride, budget().share(MemoryBudget::kPushed)); }

size_t tcp_conn::total_pending() { return budget().held(MemoryBudget::kOwnReplies) + budget().pushedRoot()->held(); }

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
  if (!conn->set_conn(fd, loop, sink, peer)) {
    conn->set_from_reserve(nullptr);
    if (reserve != nullptr) {
      reserve->give(conn);
    } else {
      conn_state::pool().give(conn);
    }
    conn_state::address_share().release(peer);
    return -1;
  }
  RYL_DEBUG(okText, fd);
  return 0;
}

bool tcp_conn::set_conn(int fd, event_loop* loop, IFrameSink* sink, const libryl::conn::AddressShare::Peer& peer) {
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
    m_component.store(false);
  }
  {
    utility::LockGuard lock(m_pauseLock);
    m_pauses.store(0);
  }
  struct sockaddr_storage addr;
  socklen_t addrLen = sizeof addr;
  m_kind.store((getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addrLen) == 0 && addr.ss_family == AF_UNIX)
                   ? ConnKind::Unix
                   : ConnKind::Tcp);
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int on = 1;
  if (m_kind.load() == ConnKind::Tcp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  m_frameClock.reset();
  // Watched before its start hook runs: nothing is read before this
  // returns (the loop is here), and a connection that cannot be watched
  // would never be read nor closed.
  if ((!loop->has_periodic(checkFrameDeadlines) && !loop->add_periodic(checkFrameDeadlines, nullptr)) ||
      loop->add_stream(fd, conn_rd_callback, conn_wr_callback, this, conn_failed_callback, &m_watch) != 0) {
    RYL_ERROR("tcp socket:%d cannot be watched (no memory), closed", fd);
    return false;
  }
  try {
    conn_state::run_start_hook(ConnRef(this, m_generation.load()));
  } catch (const std::exception& e) {
    loop->del_io_event(fd);
    RYL_ERROR("tcp socket:%d start hook failed (%s), closed", fd, e.what());
    return false;
  }
  conn_state::opened();
  m_connected.store(true);
  return true;
}

void tcp_conn::conn_rd_callback(event_loop*, int, void* arg) { static_cast<tcp_conn*>(arg)->do_read(); }

void tcp_conn::conn_wr_callback(event_loop*, int, void* arg) { static_cast<tcp_conn*>(arg)->on_writable(); }

void tcp_conn::conn_failed_callback(event_loop*, int fd, void* arg) {
  auto* conn = static_cast<tcp_conn*>(arg);
  RYL_ERROR("tcp socket:%d could not be served (no memory), closed", fd);
  conn->clean_conn();
}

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
  int n = m_recv.read_data(m_fd, kReadRoundBytes);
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
    if (m_sink) {
      try {
        m_sink->on_frame(hdr, base + consumed + sizeof(_RylHeader), hdr.len, this);
      } catch (const std::exception& e) {
        // Half handled (memory ran out, most likely): this peer goes, with
        // everything it held, and the loop goes on with the others.
        if (m_generation.load() != generation) return false;
        RYL_ERROR("tcp socket:%d frame of %u bytes for port %d could not be handled (%s), closed", m_fd.load(), hdr.len,
                  hdr.port, e.what());
        clean_conn();
        return false;
      }
    }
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
  if (!afterFramesHandled(consumed, generation)) return m_generation.load() == generation;
  afterRound();
  return true;
}

bool tcp_conn::afterFramesHandled(uint32_t consumed, uint64_t generation) {
  const uint32_t held = m_recv.length();
  if (consumed == held) {
    adjustFrameRoom(0, 0, false);
    // Keep the block for the next round instead of a round trip to the pool.
    if (m_recv.capacity() <= kKeepReceiveBlock) {
      m_recv.reset();
    } else {
      m_recv.clear();
    }
    return true;
  }
  if (consumed > 0) {
    m_recv.pop(static_cast<int>(consumed));
    m_recv.adjust();
  }
  const uint32_t left = m_recv.length();
  uint64_t whole = 0;
  if (left >= sizeof(_RylHeader)) {
    whole = sizeof(_RylHeader) + static_cast<uint64_t>(libryl::protocol::PeekFrameHeader(m_recv.data()).len);
  }
  if (whole != 0 && whole <= left) {
    // A whole frame waits (held behind a window) with what came behind it:
    // those bytes are in memory, and count.
    if (m_recv.capacity() > kKeepReceiveBlock) m_recv.shrink_to(static_cast<int>(left));
    const size_t keep = left > FrameRoom::kExemptBytes ? left : 0;
    return adjustFrameRoom(keep, static_cast<uint32_t>(whole - sizeof(_RylHeader)), false);
  }
  if (whole == 0) {
    if (m_recv.capacity() > kKeepReceiveBlock) m_recv.shrink_to(static_cast<int>(left));
    return adjustFrameRoom(0, 0, false);
  }
  // A partial frame: room for all of it (a large one), taken before it is
  // read on; none to be had and it is not read (nor given room ahead)
  // until there is, keeping no more block than what it has read.
  const size_t need = whole > FrameRoom::kExemptBytes ? static_cast<size_t>(whole) : 0;
  if (!adjustFrameRoom(need, static_cast<uint32_t>(whole - sizeof(_RylHeader)), true)) {
    if (m_generation.load() != generation) return false;  // closed for want of memory
    if (m_recv.capacity() > kKeepReceiveBlock) m_recv.shrink_to(static_cast<int>(left));
    afterRound();
    return false;
  }
  // A large block whose frames are handled goes back: what is left moves to
  // a block of the size the next frame needs (a small frame behind a large
  // one must not keep the large one's memory).
  if (consumed > 0 && m_recv.capacity() > kKeepReceiveBlock) {
    m_recv.shrink_to(static_cast<int>(whole > left ? whole : left));
  }
  // Room for the rest of the partial frame, so that it arrives by direct
  // reads; bounded, since the length is only what the peer announced.
  const uint64_t missing = whole - left;
  const uint64_t room = static_cast<uint64_t>(m_recv.block_end() - m_recv.data()) - left;
  if (missing > room) m_recv.make_room(static_cast<int>(missing < kReadAheadBytes ? missing : kReadAheadBytes));
  return true;
}

bool tcp_conn::adjustFrameRoom(size_t need, uint32_t announced, bool mayWait) {
  const bool component = m_component.load();
  // A component's frames count in the budget alone: its answers are how its
  // clients' room comes back, so they never wait for that room.
  size_t& mine = component ? m_budgetFrames : m_frameRoom;
  size_t& other = component ? m_frameRoom : m_budgetFrames;
  if (other != 0) {
    if (component) {
      FrameRoom::process().give_back(m_peer, other);
    } else {
      budget().sub(MemoryBudget::kFrames, other);
    }
    other = 0;
  }
  if (need == mine) return true;
  if (need < mine) {
    const size_t back = mine - need;
    mine = need;
    if (component) {
      budget().sub(MemoryBudget::kFrames, back);
    } else {
      FrameRoom::process().give_back(m_peer, back);
    }
    return true;
  }
  const size_t more = need - mine;
  if (component) {
    budget().add(MemoryBudget::kFrames, more);
    mine = need;
    return true;
  }
  FrameRoom& room = FrameRoom::process();
  if (!mayWait) {
    if (room.charge(m_peer, more)) {
      mine = need;
      return true;
    }
    RYL_ERROR("tcp socket:%d no memory to note the room of a frame of %u bytes, closed", m_fd.load(), announced);
    clean_conn();
    return false;
  }
  // Set first: a give-back on another thread may resume it as soon as it is listed.
  setPause(kPauseFrameRoom);
  const FrameRoom::TakeResult taken =
      room.take({this, m_generation.load(), m_peer, m_kind.load() == ConnKind::Unix}, more);
  if (taken == FrameRoom::kTaken) {
    clearPause(kPauseFrameRoom);
    mine = need;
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
      m_fd.load(), announced, room.held_by(m_peer), room.per_address(), room.held(), room.total());
  return false;
}

void tcp_conn::giveFrameRoomBack() {
  if (m_frameRoom != 0) {
    const size_t bytes = m_frameRoom;
    m_frameRoom = 0;
    FrameRoom::process().give_back(m_peer, bytes);
  }
  if (m_budgetFrames != 0) {
    budget().sub(MemoryBudget::kFrames, m_budgetFrames);
    m_budgetFrames = 0;
  }
}

void tcp_conn::clearPause(uint32_t reason) {
  utility::LockGuard lock(m_pauseLock);
  m_pauses.store(m_pauses.load() & ~reason);
}

void tcp_conn::afterRound() {
  {
    utility::LockGuard lock(m_sendLock);
    checkOwnOutputLocked();
    if (m_pauses.load() != 0 && m_readWatched) {
      m_readWatched = false;
      watchLocked();
    }
  }
  const uint32_t pauses = m_pauses.load();
  if (!stream_pause::FrameClockRuns(pauses)) m_frameClock.stop(m_loop.load()->round_now());
  // What was read may have spent the budget on replies nobody reads.
  if (budget().held(MemoryBudget::kOwnReplies) > own_total_mark() && budget().past()) shedLargest(Shed::kOwn);
}

void tcp_conn::whilePaused() {
  // Not read, so its end shows only as the peer's shutdown (RDHUP), an
  // error or a hang-up: then it is closed as a read would close it, and
  // gives back everything it held.
  struct pollfd p = {m_fd.load(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP))) {
    int error = 0;
    socklen_t len = sizeof error;
    if ((p.revents & POLLERR) && getsockopt(m_fd.load(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) {
      RYL_ERROR("tcp socket:%d,peer client closed!,conn:%x,error:%s", m_fd.load(), LogAddress(this), strerror(error));
    } else {
      RYL_ERROR("tcp socket:%d,peer client closed!,conn:%x", m_fd.load(), LogAddress(this));
    }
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
    if (m_pauses.load() != 0) return;
    // Posted under the pause lock (the loop's post lock is a leaf): clean-up
    // takes the node back under it, so no post outlives the binding. One
    // already waiting runs once for both.
    m_resumeGeneration = generation;
    loop = m_loop.load();
    loop->post(&m_resumeNode);
  }
}

void tcp_conn::resumeRun(event_loop*, void* arg) {
  auto* conn = static_cast<tcp_conn*>(arg);
  uint64_t generation;
  {
    utility::LockGuard lock(conn->m_pauseLock);
    generation = conn->m_resumeGeneration;
  }
  conn->onResumed(generation);
}

void tcp_conn::resumeFailed(event_loop*, void* arg) {
  auto* conn = static_cast<tcp_conn*>(arg);
  uint64_t generation;
  {
    utility::LockGuard lock(conn->m_pauseLock);
    generation = conn->m_resumeGeneration;
  }
  // Half read on (short of memory): the connection goes with what it held.
  if (generation != conn->m_generation.load() || !conn->m_connected.load()) return;
  RYL_ERROR("tcp socket:%d could not be read again (no memory), closed", conn->m_fd.load());
  conn->clean_conn();
}

void tcp_conn::set_component(bool on, uint64_t generation) {
  {
    utility::LockGuard lock(m_sendLock);
    if (generation != m_generation.load() || !m_connected.load()) return;
    m_component.store(on);
  }
  // A component waits for none of its clients' room.
  if (on) {
    resume(kPauseFrameRoom, generation);
    resume(kPauseShare, generation);
  }
}

void tcp_conn::onResumed(uint64_t generation) {
  // A post for a binding that has ended does nothing: the object may serve
  // another peer on another loop by now.
  if (generation != m_generation.load() || !m_connected.load()) return;
  RYL_ASSERT_LOOP_THREAD(m_loop.load());
  if (m_pauses.load() != 0) return;
  RYL_DEBUG("tcp socket:%d read again", m_fd.load());
  m_frameClock.go_on(m_loop.load()->round_now());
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
  m_frameClock.after_read(partialHeld, framesEnded, announced, m_loop.load()->round_now());
}

void tcp_conn::checkFrameDeadlines(event_loop* loop, void*) {
  const auto now = loop->round_now();
  loop->visit_read_args(conn_rd_callback, [now](void* arg) {
    tcp_conn* conn = static_cast<tcp_conn*>(arg);
    conn->trimOutput();
    conn->checkFrameDeadline(now);
  });
  // Room others of the budget held may have come back.
  FrameRoom::process().retry();
}

void tcp_conn::trimOutput() {
  utility::LockGuard lock(m_sendLock);
  m_out.trim();
}

void tcp_conn::checkFrameDeadline(std::chrono::steady_clock::time_point now) {
  const uint32_t pauses = m_pauses.load();
  // Paused because what all connections owe filled the share, and that has
  // drained since: read again.
  if ((pauses & kPauseShare) && budget().held(MemoryBudget::kOwnReplies) <= own_total_mark()) {
    resume(kPauseShare, m_generation.load());
  }
  // Only a wait for someone else stops the clock of a started frame; one
  // the peer keeps up itself does not.
  if (!stream_pause::FrameClockRuns(pauses)) {
    m_frameClock.stop(now);
    return;
  }
  m_frameClock.go_on(now);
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
    m_component.store(false);
  }
  {
    utility::LockGuard lock(m_pauseLock);
    m_pauses.store(0);
    // Nothing made for this binding runs once it has ended.
    if (event_loop* loop = m_loop.load()) {
      loop->cancel(&m_resumeNode);
      loop->cancel(&m_stallNode);
    }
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
  loop->visit_read_args(conn_rd_callback, [](void* arg) { static_cast<tcp_conn*>(arg)->clean_conn(); });
}

int tcp_conn::send_parts(const struct iovec* parts, int count, uint64_t generation) {
  if (count <= 0 || count > kMaxSendParts) return -1;
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += parts[i].iov_len;
  int result;
  {
    utility::LockGuard lock(m_sendLock);
    if (!m_connected.load() || m_shutDown.load()) return -1;
    if (generation != kAnyGeneration && generation != m_generation.load()) return -1;
    // Replies in its own read round are what it owes its peer; anything else
    // was pushed to it by others.
    if (send_round::current().reader == this) return queueLocked(parts, count, nullptr, 0);
    m_pushed->charge(bytes);
    result = queueLocked(parts, count, &m_pushed, bytes);
  }
  if (budget().held(MemoryBudget::kPushed) > pushed_total_mark()) shedLargest(Shed::kPushed);
  return result;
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
    if (!send_round::enlist(round, this, m_generation.load())) {
      // Not listed for the round's end: written (and what stays copied) now.
      return flushLocked(false) ? 0 : -1;
    }
    // What it owes its peer is counted once for the round, when the round's
    // flush has written what it could; only pushed bytes can end it here.
    return share == nullptr || withinLimitsLocked() ? 0 : -1;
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
  resumeOwnLocked();
  const bool want = result == OutputQueue::kPending;
  if (want != m_writeWatched) {
    m_writeWatched = want;
    watchLocked();
  }
  return true;
}

void tcp_conn::resumeOwnLocked() {
  const uint32_t pauses = m_pauses.load();
  if ((pauses & (kPauseOwnOutput | kPauseShare)) == 0 || ownLocked() > m_ownResume) return;
  RYL_DEBUG("tcp socket:%d peer has read its replies", m_fd.load());
  if (pauses & kPauseOwnOutput) resume(kPauseOwnOutput, m_generation.load());
  if (pauses & kPauseShare) resume(kPauseShare, m_generation.load());
}

void tcp_conn::watchLocked() { m_loop.load()->watch_stream(m_fd, m_watch, m_readWatched, m_writeWatched); }

size_t tcp_conn::ownLocked() { return m_out.pending() - m_out.charged(); }

void tcp_conn::accountLocked() {
  const size_t now = ownLocked();
  const size_t counted = m_countedOwn.load(std::memory_order_relaxed);
  if (now == counted) return;
  if (now > counted) {
    budget().add(MemoryBudget::kOwnReplies, now - counted);
  } else {
    budget().sub(MemoryBudget::kOwnReplies, counted - now);
  }
  m_countedOwn.store(now, std::memory_order_relaxed);
}

void tcp_conn::checkOwnOutputLocked() {
  if (m_pauses.load() & (kPauseOwnOutput | kPauseShare)) return;
  const size_t own = ownLocked();
  const size_t mark = own_mark();
  const size_t total = budget().held(MemoryBudget::kOwnReplies);
  const size_t totalMark = own_total_mark();
  // Past its own mark the pause is of the peer's making; past the share
  // that all connections' replies fill, while it owes less than its mark,
  // it waits for others (its frame clock then stops).
  const bool overMark = own > mark;
  const bool overShare = !overMark && total > totalMark && own > kOwnOutputResume && !m_component.load();
  if (!overMark && !overShare) {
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
  setPause(overMark ? kPauseOwnOutput : kPauseShare);
}

void tcp_conn::watchStall(uint64_t generation, uint64_t written) {
  m_stallGeneration = generation;
  m_stallWritten = written;
  m_loop.load()->run_after(kStallMs, &m_stallNode);
}

void tcp_conn::stallRun(event_loop*, void* arg) {
  auto* conn = static_cast<tcp_conn*>(arg);
  uint64_t generation, written;
  {
    utility::LockGuard lock(conn->m_sendLock);
    generation = conn->m_stallGeneration;
    written = conn->m_stallWritten;
  }
  conn->onStallCheck(generation, written);
}

void tcp_conn::onStallCheck(uint64_t generation, uint64_t written) {
  // A timer of a binding that has ended does nothing: the object may serve
  // another peer on another loop by now.
  if (generation != m_generation.load() || !m_connected.load()) return;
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
  if (own <= own_mark() && (budget().held(MemoryBudget::kOwnReplies) <= own_total_mark() || own <= kOwnOutputResume)) {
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
  // bounded by their shares. Past the pushed share of the budget the
  // largest holders go (shedLargest), not whoever pushed last.
  const size_t pushed = m_pushed->held();
  const size_t limit = pushed_mark();
  if (pushed <= limit) return true;
  RYL_ERROR(
      "tcp socket:%d peer does not read: %zu bytes pushed to it pending (limit %zu), %zu for all connections (limit "
      "%zu), shut down",
      m_fd.load(), pushed, limit, budget().held(MemoryBudget::kPushed), pushed_total_mark());
  shutDownLocked(nullptr);
  return false;
}

void tcp_conn::shutDownLocked(const char* why) {
  if (why) RYL_ERROR("tcp socket:%d %s, shut down", m_fd.load(), why);
  dropOutputLocked();
  m_shutDown.store(true);
  ::shutdown(m_fd, SHUT_RDWR);
}

bool tcp_conn::cutFor(Shed kind) {
  utility::LockGuard lock(m_sendLock);
  if (!m_connected.load() || m_shutDown.load()) return false;
  if (kind == Shed::kPushed) {
    const size_t pushed = m_pushed->held();
    if (pushed == 0) return false;
    RYL_ERROR(
        "tcp socket:%d peer does not read: %zu bytes pushed to it pending (limit %zu), %zu for all connections (limit "
        "%zu), shut down",
        m_fd.load(), pushed, pushed_mark(), budget().held(MemoryBudget::kPushed), pushed_total_mark());
  } else {
    const size_t own = ownLocked();
    if (own == 0) return false;
    RYL_ERROR(
        "tcp socket:%d peer does not read: %zu bytes of replies pending, %zu for all connections (share %zu), and the "
        "memory budget of %zu bytes is spent, shut down",
        m_fd.load(), own, budget().held(MemoryBudget::kOwnReplies), own_total_mark(), budget().total());
  }
  shutDownLocked(nullptr);
  return true;
}

void tcp_conn::shedLargest(Shed kind) {
  if (!g_shedding.try_lock()) return;  // the one shedding now sheds for this excess too
  const MemoryBudget& b = budget();
  const size_t share = kind == Shed::kPushed ? pushed_total_mark() : own_total_mark();
  auto over = [&] {
    return kind == Shed::kPushed ? b.held(MemoryBudget::kPushed) > share
                                 : b.held(MemoryBudget::kOwnReplies) > share && b.past();
  };
  {
    Registry& r = registry();
    utility::LockGuard lock(r.mutex);
    // Each round cuts the largest holder; at most every connection once.
    for (size_t rounds = r.all.size(); rounds > 0 && over(); --rounds) {
      size_t holders = kind == Shed::kPushed ? b.queueHolders() : 0;
      size_t most = 0;
      tcp_conn* largest = nullptr;
      for (tcp_conn* c : r.all) {
        if (c->m_shutDown.load() || !c->m_connected.load()) continue;
        const size_t h = kind == Shed::kPushed ? c->m_pushed->held() : c->m_countedOwn.load();
        if (h == 0) continue;
        ++holders;
        if (h > most) {
          most = h;
          largest = c;
        }
      }
      // A peer under its fair part is never cut for the total.
      if (largest == nullptr || most <= share / holders) break;
      largest->cutFor(kind);
    }
  }
  g_shedding.unlock();
}

#pragma once
// One accepted stream socket (TCP or unix-domain) on one event loop.
//
// Owned by its loop's thread: set_conn, reading, framing, the hand-over of
// each whole frame to the connection's frame sink and clean-up run there. Any
// thread may send. A send never waits for the socket: under the send lock it
// appends the whole frame to the connection's pending output, which leaves by
// non-blocking writes, at once when the sender is outside a send round
// (rylcore/send_round.h), else when that round ends (all replies of one read
// round in one write), and when the loop reports room.
//
// When a consumer falls behind, its producer is not read (the loop goes on
// with every other connection), never cut off; what a paused connection
// still watches, which of its clocks run and what it holds is in
// rylcore/pause.h:
// - the replies a connection owes its own peer (sent in its own read
//   rounds) past its mark (kOwnOutputMark, capped by the own replies' share
//   of the memory budget): it is not read again until they are down to
//   kOwnOutputResume; the frames already read are still handled. While all
//   connections together owe more than that share, one that owes more than
//   kOwnOutputResume is not read either;
// - a frame its sink cannot take now (hold_frame: a component's window is
//   full) stays unread with everything behind it until resume();
// - a large frame that started while the room for unfinished frames is
//   taken (rylcore/frame_room.h): the rest of it waits in the socket until
//   room is given back.
// Output others push to the peer (deliveries, a component's replies) cannot
// be held back at its source: past kPushedMark that peer is shut down, and
// past the pushed share of the budget the peers that hold the most of it
// are, largest first (none that holds less than its fair part). Frames
// queued on behalf of others (charged to their shares: a client's requests
// to a component) count against no bound of this connection's.
// Every send checks under the lock that the connection is open (and, when
// given, still of the same generation), so no send reaches a descriptor
// after clean-up closed it.
//
// Objects come from the listeners' pool and are never destroyed while the
// process runs: a pointer kept with its generation is always safe to send on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "rylcomm/buffer/reactor_buf.h"
#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/protocol/FrameClock.h"
#include "rylcore/event_loop.h"
#include "rylcore/memory_budget.h"
#include "rylcore/output_queue.h"
#include "rylcore/send_round.h"
#include "utils/ObjectPool.h"
#include "utils/thread_annotations.h"

class event_loop;

class tcp_conn : public IConnection, private RoundOutput {
 public:
  tcp_conn();
  ~tcp_conn() override;
  tcp_conn(const tcp_conn&) = delete;
  tcp_conn& operator=(const tcp_conn&) = delete;

  // Binds this pooled object to an accepted socket, on loop's thread. Every
  // whole frame read goes to sink (a null sink drops them). peer is the
  // place its address was given at accept; clean-up gives it back. False
  // (logged; nothing is bound, the caller keeps the socket and the place)
  // when the loop could not watch it or its start hook threw.
  bool set_conn(int fd, event_loop* loop, IFrameSink* sink,
                const libryl::conn::AddressShare::Peer& peer = libryl::conn::AddressShare::Peer());
  // Takes an object from the process's pool and binds it to fd on loop. -1
  // when the pool is empty (logged with failText and strerror) or the
  // binding failed (the object goes back); the peer's place is given back
  // then and the caller closes fd. okText gets the descriptor.
  static int bind_pooled(int fd, event_loop* loop, IFrameSink* sink, const char* failText, const char* okText,
                         libryl::conn::AddressShare::Peer peer = libryl::conn::AddressShare::Peer());

  // What a connection may owe its own peer before it is not read any more
  // (capped by the own replies' share of the memory budget), and down to
  // what it must have drained before it is read again. The mark lets a
  // client that writes 16 MiB of requests before it reads its replies finish
  // writing (its library gives a blocked send 1000 ms).
  static constexpr size_t kOwnOutputMark = MemoryBudget::kOwnMarkBytes;
  static constexpr size_t kOwnOutputResume = 1u << 20;
  // A peer that reads (the socket took bytes on a report of room since its
  // replies began to wait) takes them soon: reading it on would only deepen
  // its queue, so it is not read past kReadingPeerMark, and read again at
  // kReadingPeerResume. Once it takes nothing for kStallMs it counts as a
  // peer that writes before it reads again, under kOwnOutputMark.
  static constexpr size_t kReadingPeerMark = 1u << 20;
  static constexpr size_t kReadingPeerResume = 256u << 10;
  static constexpr int kStallMs = 100;
  // Output pushed to a peer by others a connection may hold before that peer
  // is shut down (capped by the pushed share of the memory budget).
  static constexpr size_t kPushedMark = MemoryBudget::kPushedMarkBytes;
  // A receive block up to this size stays with the connection between read
  // rounds (one 64 KiB frame and more fit); a larger one goes back to the pool.
  static constexpr int kKeepReceiveBlock = 262144;
  // A read round takes at most this much (more only for the rest of a frame
  // that is larger): the replies to what it read leave before more is read,
  // so that a peer with a few large frames in flight (four of 64 KiB) is
  // answered for the first while it still sends the last, instead of the
  // two taking turns; the loop's other connections wait behind one bounded
  // round. (Three 64 KiB frames a round still took turns.)
  static constexpr int kReadRoundBytes = 128 * 1024;
  // The largest receive block a closed connection keeps for its next peer.
  static constexpr int kKeepIdleReceiveBlock = 16384;
  // Room made ahead for the rest of a partly received frame, at most.
  static constexpr uint64_t kReadAheadBytes = 1u << 20;
  // Overrides the marks per connection (own and pushed) and their totals
  // (tests use small ones); 0 takes them from the memory budget again.
  static void set_output_limits(size_t perConnection, size_t total);
  // The marks in force.
  static size_t own_mark();
  static size_t own_total_mark();
  static size_t pushed_mark();
  static size_t pushed_total_mark();
  // Own and pushed output of every connection together.
  static size_t total_pending();

  // A frame that has started must be whole within this many seconds, plus
  // one second per 64 KiB it announces; an idle connection between frames
  // has no limit.
  static constexpr int kDefaultFrameTimeoutSeconds = libryl::protocol::FrameClock::kDefaultBaseSeconds;
  static void set_frame_timeout(int seconds);
  // Connection objects that only unix-domain connections may take once the
  // pool of maxConn is empty, so local components can always register; and
  // as many again that only loopback TCP connections may take, so local
  // clients of the TCP port get in however many addresses fill maxConn. Both
  // lie beyond maxConn.
  static constexpr int kUnixReserve = 16;
  static constexpr int kLoopbackReserve = 16;

  static void conn_rd_callback(event_loop* loop, int fd, void* arg);
  static void conn_wr_callback(event_loop* loop, int fd, void* arg);
  // One of them threw (short of memory, most likely): the connection goes.
  static void conn_failed_callback(event_loop* loop, int fd, void* arg);
  int do_read();
  // Ends the connection; on the loop's thread. A second call does nothing.
  void clean_conn();
  // Closes every connection watched by loop. On the loop's thread, or after
  // the loop has stopped.
  static void close_all(event_loop* loop);

  int send_parts(const struct iovec* parts, int count, uint64_t generation) override;
  int send_charged(const struct iovec* parts, int count, uint64_t generation,
                   const std::shared_ptr<OutputShare>& share) override;
  bool hold_frame(PauseReason reason) override;
  void resume(PauseReason reason, uint64_t generation) override;
  void set_component(bool on, uint64_t generation) override;
  // The reasons it is not read for now (0: it is read).
  uint32_t pauses() const { return m_pauses.load(); }
  int get_fd() override { return m_fd.load(); }
  uint64_t generation() const override { return m_generation.load(); }
  ConnKind kind() const override { return m_kind.load(); }
  libryl::conn::AddressShare::Peer peer() const override { return m_peer; }

  bool connected() const { return m_connected.load(); }
  event_loop* loop() const { return m_loop.load(); }
  // The reserve the object was taken from (null: the pool of maxConn).
  ObjectPool<tcp_conn>* from_reserve() const { return m_fromReserve; }
  void set_from_reserve(ObjectPool<tcp_conn>* reserve) { m_fromReserve = reserve; }
  // Bytes accepted for the peer and not yet taken by the kernel; of those
  // the bytes charged to others' shares, and the bytes others pushed.
  size_t pending_output();
  size_t charged_output();
  size_t pushed_output();
  // Loop thread only: the receive block's capacity, and the room its frames
  // take (in the frame room, or in the budget alone for a component).
  int receive_capacity() const { return m_recv.capacity(); }
  size_t frame_room() const { return m_frameRoom + m_budgetFrames; }

 private:
  // Writes pending output (unless the loop already waits for room, or force)
  // and watches for room while some stays. False when the connection was
  // shut down for its output, or the socket failed.
  bool flushLocked(bool force) RYL_REQUIRES(m_sendLock);
  // Queues one frame (charged to *share when given) and writes or gathers it.
  int queueLocked(const struct iovec* parts, int count, const std::shared_ptr<OutputShare>* share, size_t bytes)
      RYL_REQUIRES(m_sendLock);
  bool withinLimitsLocked() RYL_REQUIRES(m_sendLock);
  // Bytes of the replies it owes its own peer.
  size_t ownLocked() RYL_REQUIRES(m_sendLock);
  // Pauses for its own output when it owes too much, or when what all
  // connections owe fills its share; at the end of a read round.
  void checkOwnOutputLocked() RYL_REQUIRES(m_sendLock);
  // Resumes a connection paused for its own output once it is down to its
  // resume level.
  void resumeOwnLocked() RYL_REQUIRES(m_sendLock);
  // kStallMs after a pause for a reading peer: resumes it when its peer has
  // taken nothing meanwhile, else looks again later.
  void watchStall(uint64_t generation, uint64_t written) RYL_REQUIRES(m_sendLock);
  void onStallCheck(uint64_t generation, uint64_t written);
  static void stallRun(event_loop* loop, void* arg);
  static void resumeRun(event_loop* loop, void* arg);
  static void resumeFailed(event_loop* loop, void* arg);
  void watchLocked() RYL_REQUIRES(m_sendLock);
  void setPause(uint32_t reason);
  void clearPause(uint32_t reason);
  // Brings the room its frames take to need bytes: given back, charged (for
  // bytes already in memory, or a component's), or taken (a large frame
  // announced and not yet read), the connection paused until there is some.
  // False when paused, or when it was closed for want of memory.
  bool adjustFrameRoom(size_t need, uint32_t announced, bool mayWait);
  void giveFrameRoomBack();
  // After a round: the room for what stays in the receive block, and room
  // ahead for a partial frame. False when the connection is not read on
  // (waits for room) or was closed.
  bool afterFramesHandled(uint32_t consumed, uint64_t generation);
  // Handles the whole frames held, from the first; false when the
  // connection ended meanwhile.
  bool handleFrames();
  // After the frames of a read: stops reading while a pause holds.
  void afterRound();
  // A wake-up on a connection that is not read: only its end is looked at.
  void whilePaused();
  void onResumed(uint64_t generation);
  void accountLocked() RYL_REQUIRES(m_sendLock);
  void dropOutputLocked() RYL_REQUIRES(m_sendLock);
  // Drops the output, refuses further sends and shuts the socket down, so
  // that the loop ends the connection; logs why when given.
  void shutDownLocked(const char* why) RYL_REQUIRES(m_sendLock);
  void flush_round(uint64_t generation) override;
  void on_writable();
  // After a read round that used the first `consumed` bytes: notes when the
  // partial frame behind them started, and what it announces.
  void trackPartialFrame(uint32_t consumed);
  // Once a second on the loop: the frame deadlines, and the output storage
  // of connections whose peers caught up (kept between back-ups until then).
  static void checkFrameDeadlines(event_loop* loop, void* arg);
  void trimOutput();
  void checkFrameDeadline(std::chrono::steady_clock::time_point now);
  // Past the pushed share, or past the budget with the own replies past
  // theirs: shuts down the peers that hold the most of that kind, largest
  // first, until under it; never one that holds less than its fair part
  // (the share divided by the connections that hold any, and for pushed
  // output the topic queues that hold any, each as the reader it is on its
  // way to). From any thread that holds no send lock.
  enum class Shed { kPushed, kOwn };
  static void shedLargest(Shed kind);
  // Shuts this connection down for the budget when it still holds bytes of
  // kind; false when it holds none (closed, cut meanwhile).
  bool cutFor(Shed kind);

  // Atomic, because holders on other threads read them while a pooled object
  // is bound again; the send lock orders the checks of a send against the
  // changes of a bind or a clean-up.
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_fd{-1};
  std::atomic<event_loop*> m_loop{nullptr};
  std::atomic<uint64_t> m_generation{0};
  std::atomic<ConnKind> m_kind{ConnKind::Tcp};
  // Whole frames into the pending output, in order.
  utility::Mutex m_sendLock;
  OutputQueue m_out RYL_GUARDED_BY(m_sendLock);
  // Bytes of m_out's own replies counted in the process-wide total
  // (written under the send lock, read by the budget's shedding).
  std::atomic<size_t> m_countedOwn{0};
  // The loop reports when the socket has room, and when it can be read.
  // The loop's entry that watches m_fd (set as it is bound, before anyone
  // else may send): what the kernel's events for it carry.
  const io_event* m_watch = nullptr;
  bool m_writeWatched RYL_GUARDED_BY(m_sendLock) = false;
  bool m_readWatched RYL_GUARDED_BY(m_sendLock) = true;
  // Its peer has read since its replies began to wait (see kReadingPeerMark),
  // and the level its own replies must be down to before it is read again.
  bool m_peerReads RYL_GUARDED_BY(m_sendLock) = false;
  size_t m_ownResume RYL_GUARDED_BY(m_sendLock) = kOwnOutputResume;
  // What others pushed, as it waits in m_out (its parent: all connections').
  const std::shared_ptr<OutputShare> m_pushed;
  // Why it is not read (PauseReason bits), changed under the pause lock, a
  // leaf lock: a resume may come from any thread, under other locks.
  utility::Mutex m_pauseLock;
  std::atomic<uint32_t> m_pauses{0};
  // The resume and the stall check, handed to the loop without asking for
  // memory (a resume that could not be posted would leave the connection
  // unread for good), each for the binding it was made for; clean-up takes
  // both back.
  loop_node m_resumeNode{&tcp_conn::resumeRun, this, &tcp_conn::resumeFailed};
  uint64_t m_resumeGeneration RYL_GUARDED_BY(m_pauseLock) = 0;
  loop_node m_stallNode{&tcp_conn::stallRun, this};
  uint64_t m_stallGeneration RYL_GUARDED_BY(m_sendLock) = 0;
  uint64_t m_stallWritten RYL_GUARDED_BY(m_sendLock) = 0;
  // Shut down for its output: sends are refused, and the loop's next look
  // at the connection ends it. Changed under the send lock.
  std::atomic<bool> m_shutDown{false};
  // The binding is a registered component's connection (set_component).
  std::atomic<bool> m_component{false};

  // Loop thread only (clean-up empties the buffer under the send lock, after
  // marking the connection closed).
  IFrameSink* m_sink = nullptr;
  RecvBuf m_recv;
  // The frame being handed to the sink was held (hold_frame).
  bool m_frameHeld = false;
  libryl::protocol::FrameClock m_frameClock;
  // Room taken for the frames in the receive block (rylcore/frame_room.h),
  // and, for a component's connection, the bytes counted in the memory
  // budget alone.
  size_t m_frameRoom = 0;
  size_t m_budgetFrames = 0;
  // The place the peer's address holds in the process's share.
  libryl::conn::AddressShare::Peer m_peer;
  // Taken from the unix-domain or the loopback reserve: it goes back there
  // (set by its taker and read when it is given back, both before any other
  // thread may hold it).
  ObjectPool<tcp_conn>* m_fromReserve = nullptr;
};

#pragma once
// The one memory budget of the bytes a process holds for its peers. Every
// such byte counts against it, in one of four kinds, each with a share of a
// quarter of the budget:
// - own replies: what connections owe their own peers (replies to what they
//   asked on that connection), waiting to be written;
// - pushed output: deliveries and a component's answers on their way to a
//   peer that did not ask for them on that connection, and the publications
//   waiting in the topic queues;
// - frames: frames arriving (the room an unfinished large frame takes), held
//   whole behind a window, and the receive blocks kept for them, whose last
//   eighth only unix-domain peers may fill;
// - forwarded requests: what clients queued for components, at most
//   componentTotal() per component (a quarter of that only for local clients).
// The marks of one connection, address or component are today's, capped by
// their share.
//
// Past a share each kind acts for itself (its holder decides): a stream
// peer is not read, pushed output cuts its largest holders, a topic queue
// drops its oldest publication of the largest queue, a UDP request is
// dropped. The budget as a whole is passed at most by the frames being read
// at that moment: a large frame takes room only while the budget has it.
//
// Safe from any thread: the counters are atomic; configure() is meant for
// start-up (and tests), before peers are served: what was made with the old
// marks keeps them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rylcomm/conn/OutputShare.h"
#include "utils/thread_annotations.h"

class MemoryBudget {
 public:
  enum Kind : int { kOwnReplies = 0, kPushed = 1, kFrames = 2, kForwarded = 3 };
  static constexpr int kKinds = 4;
  static constexpr size_t kMiB = size_t{1} << 20;
  // What the setting accepts, in MiB, and the most the default takes.
  static constexpr size_t kLeastMiB = 48;
  static constexpr size_t kMostMiB = 65536;
  static constexpr size_t kDefaultMostMiB = 512;
  // Today's marks, each capped by its share.
  static constexpr size_t kOwnMarkBytes = 16 * kMiB;
  static constexpr size_t kPushedMarkBytes = 16 * kMiB;
  static constexpr size_t kTopicBytes = 32 * kMiB;
  static constexpr size_t kFramesPerAddressBytes = 64 * kMiB;
  static constexpr size_t kComponentBytes = 64 * kMiB;
  static constexpr size_t kClientWindowBytes = 16 * kMiB;
  static constexpr size_t kAddressWindowBytes = 32 * kMiB;

  // A budget and where it came from, for the log.
  struct Choice {
    size_t bytes = 0;
    std::string source;
  };
  // The default: the lesser of kDefaultMostMiB and a quarter of what the
  // process may use, which is the lowest memory limit of the cgroups on its
  // path to the root (cgroup v2 memory.max, v1 memory.limit_in_bytes), else
  // the machine's MemTotal. An address-space limit is no memory. The texts
  // are those of /proc/self/cgroup and /proc/meminfo; cgroupRoot is where
  // the cgroup file systems are mounted.
  static Choice DefaultFrom(const std::string& selfCgroup, const std::string& cgroupRoot, const std::string& meminfo);
  // This process's default (reads the files above).
  static Choice Default();

  // The process's, with the default until configured.
  static MemoryBudget& process();

  void configure(const Choice& choice);
  size_t total() const { return m_total.load(std::memory_order_relaxed); }
  std::string source() const;
  size_t share(Kind kind) const {
    (void)kind;
    return total() / 4;
  }

  size_t ownMark() const { return capped(kOwnMarkBytes, share(kOwnReplies)); }
  size_t pushedMark() const { return capped(kPushedMarkBytes, share(kPushed)); }
  size_t topicBytes() const { return capped(kTopicBytes, share(kPushed)); }
  size_t framesPerAddress() const { return capped(kFramesPerAddressBytes, share(kFrames)); }
  size_t framesUnixReserve() const { return share(kFrames) / 8; }
  size_t componentTotal() const { return capped(kComponentBytes, total() / 8); }
  size_t componentLocalReserve() const { return componentTotal() / 4; }
  size_t clientWindow() const { return capped(kClientWindowBytes, componentTotal()); }
  size_t addressWindow() const { return capped(kAddressWindowBytes, componentTotal()); }

  // What is held now, per kind and in all.
  size_t held(Kind kind) const;
  size_t held() const;
  bool past(Kind kind) const { return held(kind) > share(kind); }
  bool past() const { return held() > total(); }

  // Own replies and frames are counted here directly; topic queues too
  // (inside the pushed share).
  void add(Kind kind, size_t n) { counter(kind).fetch_add(n, std::memory_order_relaxed); }
  void sub(Kind kind, size_t n) { counter(kind).fetch_sub(n, std::memory_order_relaxed); }
  // A topic queue's bytes; first: it held none before, last: it holds none
  // now (the queues that hold any each count as a holder of pushed output).
  void addQueued(size_t n, bool first) {
    m_queued.fetch_add(n, std::memory_order_relaxed);
    if (first) m_queueHolders.fetch_add(1, std::memory_order_relaxed);
  }
  void subQueued(size_t n, bool last) {
    m_queued.fetch_sub(n, std::memory_order_relaxed);
    if (last) m_queueHolders.fetch_sub(1, std::memory_order_relaxed);
  }
  size_t queued() const { return m_queued.load(std::memory_order_relaxed); }
  size_t queueHolders() const { return m_queueHolders.load(std::memory_order_relaxed); }
  // Pushed output of every connection, and requests queued for every
  // component: the roots of the shares that hold them.
  const std::shared_ptr<OutputShare>& pushedRoot() const { return m_pushedRoot; }
  const std::shared_ptr<OutputShare>& forwardedRoot() const { return m_forwardedRoot; }
  // Who cuts the connections that hold the most pushed output past its
  // share (the stream connections name it). A topic queue past the share
  // asks it first: a publication waiting for readers is dropped only once
  // no connection holds more than its fair part.
  using Cutter = void (*)();
  void setPushedCutter(Cutter cutter) { m_pushedCutter.store(cutter); }
  void cutPushedHolders() const {
    if (Cutter c = m_pushedCutter.load()) c();
  }

 private:
  MemoryBudget();
  static size_t capped(size_t mark, size_t share) { return mark < share ? mark : share; }
  std::atomic<size_t>& counter(Kind kind) { return kind == kFrames ? m_frames : m_own; }

  std::atomic<size_t> m_total{0};
  std::atomic<size_t> m_own{0};
  std::atomic<size_t> m_frames{0};
  std::atomic<size_t> m_queued{0};
  std::atomic<size_t> m_queueHolders{0};
  std::atomic<Cutter> m_pushedCutter{nullptr};
  const std::shared_ptr<OutputShare> m_pushedRoot;
  const std::shared_ptr<OutputShare> m_forwardedRoot;
  mutable utility::Mutex m_sourceLock;
  std::string m_source RYL_GUARDED_BY(m_sourceLock);
};

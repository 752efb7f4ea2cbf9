#pragma once
// What one party has queued on a connection's output that is not its own
// (a client's requests waiting on a component's connection), held against a
// mark, so that one party filling a shared output is held back instead of
// the connection being shut down for everyone. A share may have a parent
// (all clients of one address, then all clients of one component): whatever
// it takes, the parent takes too.
//
// Whoever queues on a share's behalf checks full() first and holds its
// producer back while it is (a share then holds at most its mark plus one
// frame per producer). A frame is charged to a share when it is queued and
// leaves it byte by byte as the kernel takes it, or at once when its connection drops its
// output (closed, shut down, failed). Every frame queued on a share's behalf
// keeps it alive (shared pointer), so its bytes are given back even after
// whoever made it has forgotten it.
//
// Safe from any thread: the count is atomic, the mark, parent and hook are
// fixed once charging starts.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

class OutputShare {
 public:
  // At most mark bytes; with firstFrameFits, a share that holds nothing
  // takes one frame of any size (a frame larger than the mark still goes,
  // alone).
  OutputShare(size_t mark, bool firstFrameFits, std::shared_ptr<OutputShare> parent = nullptr)
      : m_mark(mark), m_firstFrameFits(firstFrameFits), m_parent(std::move(parent)) {}
  OutputShare(const OutputShare&) = delete;
  OutputShare& operator=(const OutputShare&) = delete;

  // Takes n bytes when they fit here and in every parent; otherwise takes
  // nothing and returns false.
  bool take(size_t n) {
    size_t held = m_held.load(std::memory_order_relaxed);
    do {
      const bool fits = n <= m_mark && held <= m_mark - n;
      if (!fits && !(m_firstFrameFits && held == 0)) return false;
    } while (!m_held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    if (m_parent && !m_parent->take(n)) {
      m_held.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  // Takes n bytes here and in every parent, whatever they hold (the caller
  // decided before that the frame goes).
  void charge(size_t n) {
    m_held.fetch_add(n, std::memory_order_relaxed);
    if (m_parent) m_parent->charge(n);
  }
  // Whether this share or a parent holds its mark or more.
  bool full() const { return held() >= m_mark || (m_parent && m_parent->full()); }
  // Gives back n bytes taken before, here and in every parent, then tells
  // the drain hook of every share on the way that has one.
  void give_back(size_t n) {
    m_held.fetch_sub(n, std::memory_order_relaxed);
    if (m_parent) m_parent->give_back(n);
    if (m_onDrain) m_onDrain(m_hookArg);
  }
  // Set once, before the share is charged: fn(arg) after every give_back,
  // on the thread that gave back and under that connection's send lock, so
  // it must be quick and take no lock a sender may hold.
  void set_drain_hook(void (*fn)(void*), void* arg) {
    m_hookArg = arg;
    m_onDrain = fn;
  }
  const std::shared_ptr<OutputShare>& parent() const { return m_parent; }
  size_t held() const { return m_held.load(std::memory_order_relaxed); }
  size_t mark() const { return m_mark; }

 private:
  const size_t m_mark;
  const bool m_firstFrameFits;
  const std::shared_ptr<OutputShare> m_parent;
  std::atomic<size_t> m_held{0};
  void (*m_onDrain)(void*) = nullptr;
  void* m_hookArg = nullptr;
};

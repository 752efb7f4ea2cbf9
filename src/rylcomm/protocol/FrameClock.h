#pragma once
// How long a frame that has started may take to arrive whole: a base time
// plus one second per 64 KiB the frame announces, so a slow but steady link
// still delivers a large frame while a peer that sends half a frame and
// stalls gives its connection back. A connection idle between frames has no
// limit. One clock per connection, kept by the thread that reads it.
#include <chrono>
#include <cstdint>

namespace libryl {
namespace protocol {

class FrameClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDefaultBaseSeconds = 30;
  static constexpr uint32_t kBytesPerExtraSecond = 65536;

  // Seconds a frame announcing `announced` bytes may take (announced is 0
  // while its header is not whole yet).
  static int64_t AllowedSeconds(int baseSeconds, uint32_t announced) {
    return static_cast<int64_t>(baseSeconds) + announced / kBytesPerExtraSecond;
  }

  // After a read round: whether bytes of an unfinished frame are held now,
  // whether whole frames ended in this round, and what the unfinished frame
  // announces. A frame that is left after whole ones went is a new frame:
  // its clock starts now.
  void after_read(bool partialHeld, bool framesEnded, uint32_t announced, Clock::time_point now) {
    if (!partialHeld) {
      m_open = false;
      return;
    }
    if (framesEnded || !m_open) {
      m_open = true;
      m_since = now;
      m_stopped = false;
    }
    m_announced = announced;
  }
  void reset() {
    m_open = false;
    m_stopped = false;
  }
  // While the reader does not read the connection, the peer cannot finish
  // its frame: the time in between is not counted.
  void stop(Clock::time_point now) {
    if (!m_open || m_stopped) return;
    m_stopped = true;
    m_stoppedAt = now;
  }
  void go_on(Clock::time_point now) {
    if (!m_stopped) return;
    m_since += now - m_stoppedAt;
    m_stopped = false;
  }

  bool open() const { return m_open; }
  uint32_t announced() const { return m_announced; }
  int64_t allowed_seconds(int baseSeconds) const { return AllowedSeconds(baseSeconds, m_announced); }
  // True when a started frame has taken longer than it may.
  bool expired(Clock::time_point now, int baseSeconds) const {
    return m_open && !m_stopped && now - m_since > std::chrono::seconds(allowed_seconds(baseSeconds));
  }

 private:
  bool m_open = false;
  bool m_stopped = false;
  Clock::time_point m_since{};
  Clock::time_point m_stoppedAt{};
  uint32_t m_announced = 0;
};

}  // namespace protocol
}  // namespace libryl

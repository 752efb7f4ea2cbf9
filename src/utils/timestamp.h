#pragma once
// A stopwatch (CTimestamp) and a point in wall-clock time with a text form
// (CTimeValue). Plain values: an object belongs to one thread.
#include <cstdint>
#include <ctime>
#include <string>

// Runs on the steady clock: a change of the wall clock never shows in an
// elapsed time (time-outs and reconnect intervals rely on it).
class CTimestamp {
 public:
  CTimestamp() { update(); }
  void update();
  int64_t getElapsedTimeInMicroSec() const;
  double getElapsedTimeInMilliSec() const { return getElapsedTimeInMicroSec() * 0.001; }
  double getElapsedSecond() const { return getElapsedTimeInMicroSec() * 1e-6; }

 private:
  int64_t m_start = 0;  // steady-clock nanoseconds
};

// Nanoseconds since the epoch of the system clock.
class CTimeValue {
 public:
  CTimeValue() { update(); }
  explicit CTimeValue(long seconds) : m_value(static_cast<int64_t>(seconds) * 1000000000) {}
  void update();
  int64_t getTimeMillisec() const { return m_value / 1000000; }
  int64_t getTimeInMicroSec() const { return m_value / 1000; }
  time_t to_timet() const { return static_cast<time_t>(m_value / 1000000000); }
  // Local time as "YYYY-MM-DD hh:mm:ss.mmm".
  std::string to_string() const;

 private:
  int64_t m_value = 0;
};

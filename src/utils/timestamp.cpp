/*
 * Reads the clocks behind CTimestamp and CTimeValue: the stopwatch keeps steady-clock nanoseconds
 * and divides the difference down to microseconds, while the time value keeps system-clock
 * nanoseconds and formats them as local time.
 */
#include "utils/timestamp.h"

#include <stdio.h>

#include <chrono>

void CTimestamp::update() {
  m_start =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t CTimestamp::getElapsedTimeInMicroSec() const {
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return (now - m_start) / 1000;
}

void CTimeValue::update() {
  m_value =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string CTimeValue::to_string() const {
  time_t secs = to_timet();
  struct tm local;
  localtime_r(&secs, &local);
  char buf[64];
  // The millisecond field is the remainder of whole milliseconds: an m_value of 5,123,456,789 ns
  // gives 5123 ms, printed as ".123", while to_timet supplies the 5 seconds.
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(getTimeMillisec() % 1000));
  return buf;
}

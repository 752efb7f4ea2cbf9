/*
 * Tests CTimestamp, a stopwatch measured from construction or the last update(), and CTimeValue.
 * CTimeValue converts whole seconds to milliseconds, microseconds and time_t, and prints local
 * time as a 23-character text with milliseconds.
 */
#include "utils/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <thread>

namespace {

TEST(Timestamp, MeasuresElapsedTimeAndRestarts) {
  CTimestamp sw;
  EXPECT_GE(sw.getElapsedTimeInMicroSec(), 0);
  EXPECT_LT(sw.getElapsedTimeInMicroSec(), 1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_GE(sw.getElapsedTimeInMilliSec(), 30.0);
  // Seconds and milliseconds are read from the same start point, so they agree to within 5 ms.
  EXPECT_NEAR(sw.getElapsedSecond() * 1000.0, sw.getElapsedTimeInMilliSec(), 5.0);
  sw.update();
  EXPECT_LT(sw.getElapsedTimeInMilliSec(), 30.0);
}

TEST(TimeValue, ConversionsTruncate) {
  CTimeValue one(1);
  EXPECT_EQ(one.getTimeMillisec(), 1000);
  EXPECT_EQ(one.getTimeInMicroSec(), 1000000);
  EXPECT_EQ(one.to_timet(), 1);
}

TEST(TimeValue, TextIsLocalTime) {
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  tzset();
  EXPECT_EQ(CTimeValue(0).to_string(), "1970-01-01 05:30:00.000");
  setenv("TZ", "UTC", 1);
  tzset();
  // 86399 is one second before the end of the first day, so in UTC it prints 23:59:59.
  EXPECT_EQ(CTimeValue(86399).to_string(), "1970-01-01 23:59:59.000");
  CTimeValue now;
  EXPECT_EQ(now.to_string().size(), 23u);
}

}  // namespace

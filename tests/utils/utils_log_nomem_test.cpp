// A log line is what the server writes when memory has run out (the event
// loop's report of a callback that threw std::bad_alloc): writing it must not
// need memory itself. This binary replaces the global allocation functions so
// that a test can make every allocation fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>

#include "refusing_new.h"
#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {
std::atomic<bool> g_refuse{false};
std::atomic<int> g_refused{0};
}  // namespace

bool RefuseAllocation() noexcept {
  if (!g_refuse.load()) return false;
  g_refused.fetch_add(1);
  return true;
}

namespace {

TEST(LogWithoutMemory, ALineIsWrittenWhenNoAllocationSucceeds) {
  const int saved = GetLogLevel();
  SetLogLevel(0);
  StdoutCapture cap;
  // The first line sets up what stdio keeps for good (its buffer).
  utils_log_message(LIBLOG_ERROR, "/src/rylcore/event_loop.cpp", "svc", 320, "warm");
  g_refuse.store(true);
  bool threw = false;
  try {
    utils_log_message(LIBLOG_ERROR, "/src/rylcore/event_loop.cpp", "svc", 320, "event_loop callback threw: %s",
                      "std::bad_alloc");
    RYL_ERROR("limited %d", 1);
  } catch (...) {
    threw = true;
  }
  g_refuse.store(false);
  EXPECT_FALSE(threw) << "logging threw";
  EXPECT_EQ(g_refused.load(), 0) << "logging asked for memory";
  const std::string out = cap.text();
  SetLogLevel(saved);
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[libryl,ERROR,event_loop.cpp,svc,320,\d+\]:event_loop callback threw: std::bad_alloc)")))
      << out;
  EXPECT_NE(out.find("]:limited 1"), std::string::npos) << out;
}

}  // namespace

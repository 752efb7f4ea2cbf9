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

#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {
std::atomic<bool> g_refuse{false};
std::atomic<int> g_refused{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_refuse.load()) {
    g_refused.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Paired with the new above (which takes from malloc), also under a sanitizer
// that would otherwise pair its own delete with this new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

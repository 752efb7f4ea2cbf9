/*
 * Tests utils_log_message and its macros. A line holds the time to milliseconds, then a bracketed
 * tag of library, level name, source base name, function, line and thread id, then ':' and the
 * formatted text. Output is plain when stdout goes to a file and gets escape codes around the tag
 * on a terminal. LoggerTest saves and restores the global threshold that each test sets. The
 * tables cover level names, which levels pass a threshold, level words, base names, message
 * length, the short form, and whole lines under concurrency.
 */
#include "utils/utils_log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stdout_capture.h"
#include "terminal_capture.h"

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // The threshold is process-wide, so restoring it keeps one test's setting from reaching the
  // next.
  void SetUp() override { saved_ = GetLogLevel(); }
  void TearDown() override { SetLogLevel(saved_); }
  int saved_ = 0;
};

std::string timeRe() { return R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"; }

TEST_F(LoggerTest, LineLayoutIsExact) {
  SetLogLevel(0);
  // The full form prints the kernel thread id that gettid returns.
  unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
  {
    // Into a file: no colour codes.
    StdoutCapture cap;
    utils_log_message(LIBLOG_DEBUG, "/src/rylcore/tcp_conn", "do_read", 120, "got %d bytes", 42);
    std::string out = cap.text();
    std::regex re("^" + timeRe() + " \\[libryl,DEBUG,tcp_conn,do_read,120," + std::to_string(tid) +
                  "\\]:got 42 bytes\n$");
    EXPECT_TRUE(std::regex_match(out, re)) << out;
  }
  // On a terminal: coloured.
  TerminalCapture term;
  utils_log_message(LIBLOG_DEBUG, "/src/rylcore/tcp_conn", "do_read", 120, "got %d bytes", 42);
  std::string out = term.text();
  std::regex re("^" + timeRe() + " \x1b\\[33m\\[libryl,DEBUG,tcp_conn,do_read,120," + std::to_string(tid) +
                "\x1b\\[37m\\]:got 42 bytes\n$");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST_F(LoggerTest, LevelNamesAndColours) {
  struct Case {
    int level;
    const char* name;
    const char* colour;
  };
  // Level 3 has no name of its own and prints as UNKNOWN.
  const Case cases[] = {
      {0, "TRACE", "\x1b[33m"},   {1, "DEBUG", "\x1b[33m"},  {2, "INFO", "\x1b[33m"},
      {4, "WARNING", "\x1b[33m"}, {8, "ERROR", "\x1b[31m"},  {16, "CRITICAL", "\x1b[33m"},
      {32, "NOTICE", "\x1b[33m"}, {256, "COMM", "\x1b[33m"}, {3, "UNKNOWN", "\x1b[33m"},
  };
  SetLogLevel(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    int slot = -1;
    EXPECT_STREQ(GetLogLevelStr(c.level, &slot), c.name);
    // slot is 0 only for ERROR (8) and 1 for every other level, in line with ERROR being the one
    // level with its own escape code.
    EXPECT_EQ(slot, c.level == 8 ? 0 : 1);
    TerminalCapture cap;
    utils_log_message(c.level, "f.cpp", "fn", 1, "x");
    std::string out = cap.text();
    EXPECT_NE(out.find(std::string(c.colour) + "[libryl," + c.name + ",f.cpp,fn,1,"), std::string::npos) << out;
  }
}

// A level prints when it is at or above the threshold. With threshold 8, only 8, 16, 32 and 256
// pass; a negative threshold passes all, and 1000 passes none.
TEST_F(LoggerTest, ThresholdTable) {
  const int levels[] = {0, 1, 2, 3, 4, 8, 16, 32, 256};
  struct Case {
    int threshold;
    std::set<int> printed;
  };
  const Case cases[] = {
      {0, {0, 1, 2, 3, 4, 8, 16, 32, 256}},
      {1, {1, 2, 3, 4, 8, 16, 32, 256}},
      {8, {8, 16, 32, 256}},
      {-5, {0, 1, 2, 3, 4, 8, 16, 32, 256}},
      {1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    SetLogLevel(c.threshold);
    for (int level : levels) {
      StdoutCapture cap;
      utils_log_message(level, "a.cpp", "f", 1, "m");
      EXPECT_EQ(!cap.text().empty(), c.printed.count(level) == 1) << "level " << level;
    }
  }
}

// Matching ignores case, as "WARN" and "Info" show. Unknown words, the empty word, nullptr,
// "verbose" and even "warning" fall back to 1.
TEST(LogLevelWords, ConfiguredWordsAndTheirThresholds) {
  const std::pair<const char*, int> cases[] = {
      {"trace", 0},     {"debug", 1},   {"info", 2},    {"warn", 4},    {"WARN", 4}, {"error", 8},
      {"critical", 16}, {"notice", 32}, {"verbose", 1}, {"warning", 1}, {"", 1},     {"Info", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(LogLevelFromWord(c.first), c.second);
  }
  EXPECT_EQ(LogLevelFromWord(nullptr), 1);
}

// The macro tests the threshold before making the call, so the arguments of a suppressed level are
// never evaluated.
TEST_F(LoggerTest, MacroSkipsArgumentsBelowThreshold) {
  SetLogLevel(LIBLOG_ERROR);
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  StdoutCapture cap;
  RYL_DEBUG("value %d", touch());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(cap.text().empty());
  RYL_ERROR("value %d", touch());
  EXPECT_EQ(evaluated, 1);
  EXPECT_NE(cap.text().find(",ERROR,utils_log_test.cpp,"), std::string::npos);
}

// Only the text after the last '/' is printed, so a path ending in '/' leaves an empty name
// between the commas.
TEST_F(LoggerTest, SourceFileBaseName) {
  SetLogLevel(0);
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c", ",c,fn,"}, {"plain", ",plain,fn,"}, {"/lead/x.cpp", ",x.cpp,fn,"}, {"end/", ",,fn,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    StdoutCapture cap;
    utils_log_message(1, c.first, "fn", 7, "m");
    EXPECT_NE(cap.text().find(c.second), std::string::npos) << cap.text();
  }
}

// The body is the text between "]:" and the final newline. At 8191 bytes it prints whole with its
// final y. At 9000 it is cut to 8191 bytes, so the y is lost and the last byte kept is x.
TEST_F(LoggerTest, LongMessagesAreCutAt8191Bytes) {
  SetLogLevel(0);
  for (size_t size : {size_t(8191), size_t(9000)}) {
    SCOPED_TRACE(size);
    std::string msg(size, 'x');
    msg.back() = 'y';
    StdoutCapture cap;
    utils_log_message(1, "f", "fn", 1, "%s", msg.c_str());
    std::string out = cap.text();
    size_t start = out.find("]:") + 2;
    std::string body = out.substr(start, out.size() - start - 1);
    EXPECT_EQ(body.size(), 8191u);
    EXPECT_EQ(body.back(), size == 8191 ? 'y' : 'x');
  }
}

// The two-argument form leaves out file, function and line and prints the thread as hex after "
// ,". On a terminal the tag gets an escape code of its own.
TEST_F(LoggerTest, ShortFormUsesGreenAndThreadHex) {
  SetLogLevel(0);
  {
    StdoutCapture cap;
    utils_log_message(LIBLOG_ERROR, "short %s", "form");
    std::regex re("^" + timeRe() + " \\[libryl,ERROR\\] ,0x[0-9a-f]+:short form\n$");
    std::string out = cap.text();
    EXPECT_TRUE(std::regex_match(out, re)) << out;
  }
  TerminalCapture term;
  utils_log_message(LIBLOG_ERROR, "short %s", "form");
  std::regex re("^" + timeRe() + " \x1b\\[32m\\[libryl,ERROR\\]\x1b\\[37m ,0x[0-9a-f]+:short form\n$");
  std::string out = term.text();
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

// Eight threads write 300 lines each while the main thread switches the threshold between 0 and
// -1, both of which pass INFO. All 2400 lines must appear, and each must be whole: its line number
// field names the thread, and that thread's letter must fill the last 200 bytes.
TEST_F(LoggerTest, ConcurrentThreadsWriteWholeLines) {
  SetLogLevel(0);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  StdoutCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) utils_log_message(2, "w.cpp", "worker", t, "%d:%s", i, payload.c_str());
    });
  }
  // The threshold may change while others log.
  for (int i = 0; i < 100; ++i) SetLogLevel(i % 2 ? 0 : -1);
  for (auto& th : threads) th.join();
  SetLogLevel(0);
  std::istringstream in(cap.text());
  std::string line;
  int count = 0;
  // Group 1 is the thread number passed as the line argument, and group 3 is the payload letter.
  std::regex re("^" + timeRe() + R"( \[libryl,INFO,w\.cpp,worker,(\d),\d+\]:(\d+):([a-h])+$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 120);
    EXPECT_EQ(m[3].str()[0], 'a' + std::stoi(m[1].str()));
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, m[3].str()[0]));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace

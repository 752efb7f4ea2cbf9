// The facade inside one process: the threshold and WISP_DEFAULT_LEVEL, message
// formatting, and many threads logging at once through the real worker.
#include "wisp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "stdout_capture.h"
#include "terminal_capture.h"

namespace {

using wisp::Wispger;

class WispFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the level is set, because the SetLevel table shows that a set
    // WISP_DEFAULT_LEVEL overrides the argument; a value left over from another test would change
    // this threshold.
    unsetenv("WISP_DEFAULT_LEVEL");
    Wispger::SetQuiet(false);
    Wispger::SetLevel(wisp::TRACE);
  }
  void TearDown() override {
    unsetenv("WISP_DEFAULT_LEVEL");
    // Leaves DEBUG behind for whatever runs next, whatever threshold the test ended on.
    Wispger::SetLevel(wisp::DEBUG);
  }
};

// Waits (generously) until the worker has written a line ending in `last`.
std::string WaitFor(StdoutCapture& cap, const std::string& last) {
  // Holds the last capture that was read, so the caller gets the very text that satisfied the
  // check.
  std::string text;
  eventually(
      [&] {
        text = cap.text();
        // Matching `last` followed by the newline accepts only a finished line, never one the
        // worker is still writing.
        return text.find(last + "\n") != std::string::npos;
      },
      30000, 5);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The message part of a console line: what follows "<file>:<line> <module>: ".
std::string MessageOf(const std::string& line, const std::string& module) {
  const std::string before = " " + module + ": ";
  size_t at = line.find(before);
  // Gives a marker rather than calling substr on npos, so a line without the module fails the
  // comparison instead of throwing.
  return at == std::string::npos ? "<no message>" : line.substr(at + before.size());
}

TEST_F(WispFacade, SetLevelAndTheDefaultLevelVariable) {
  enum class Outcome { Stored, InvalidArgument, OutOfRange };
  struct Row {
    std::optional<std::string> env;
    wisp::WispLevel argument;
    Outcome outcome;
    int threshold;  // after the call
  };
  // With the variable unset, the argument is stored (INFO gives 2, FATAL gives 5). With it set,
  // its leading integer wins and may lie outside the levels: "  3 and more" gives 3 and "+1" gives
  // 1. Text that is not a number, or a number past int, throws and leaves the earlier threshold.
  const Row rows[] = {
      {std::nullopt, wisp::INFO, Outcome::Stored, 2},
      {std::nullopt, wisp::FATAL, Outcome::Stored, 5},
      {std::string("4"), wisp::TRACE, Outcome::Stored, 4},
      {std::string("0"), wisp::FATAL, Outcome::Stored, 0},
      {std::string("  3 and more"), wisp::TRACE, Outcome::Stored, 3},
      {std::string("+1"), wisp::ERROR, Outcome::Stored, 1},
      {std::string("9"), wisp::TRACE, Outcome::Stored, 9},  // not limited to the levels
      {std::string("-7"), wisp::TRACE, Outcome::Stored, -7},
      {std::string("debug"), wisp::INFO, Outcome::InvalidArgument, 1},
      {std::string(""), wisp::INFO, Outcome::InvalidArgument, 1},
      {std::string("99999999999"), wisp::INFO, Outcome::OutOfRange, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.env ? "WISP_DEFAULT_LEVEL=\"" + *row.env + "\"" : "unset");
    unsetenv("WISP_DEFAULT_LEVEL");
    // Setting DEBUG (1) before each row is what lets the throwing rows expect a threshold of 1:
    // the store did not happen.
    Wispger::SetLevel(wisp::DEBUG);
    if (row.env) setenv("WISP_DEFAULT_LEVEL", row.env->c_str(), 1);
    switch (row.outcome) {
      case Outcome::Stored:
        EXPECT_NO_THROW(Wispger::SetLevel(row.argument));
        break;
      case Outcome::InvalidArgument:
        EXPECT_THROW(Wispger::SetLevel(row.argument), std::invalid_argument);
        break;
      case Outcome::OutOfRange:
        EXPECT_THROW(Wispger::SetLevel(row.argument), std::out_of_range);
        break;
    }
    EXPECT_EQ(static_cast<int>(Wispger::GetLevel()), row.threshold);
  }
}

TEST_F(WispFacade, MessagesAreFormattedOnceAndCutAt1023Bytes) {
  std::string big(2000, 'a');
  // Index 1022 is the last byte kept under the 1023-byte cut, so the expected prefix ends in 'z'
  // and one byte too many or too few fails.
  big[1022] = 'z';
  struct Row {
    std::string expected;
    std::function<void()> log;
  };
  const Row rows[] = {
      {"42|s|%|-3", [] { Wispger::Log(wisp::INFO, "m", "f", 1, "%d|%s|%%|%d", 42, "s", -3); }},
      // Braces and percent signs inside an argument are text, never format.
      {"{} {0} %s %n", [] { Wispger::Log(wisp::INFO, "m", "f", 1, "%s", "{} {0} %s %n"); }},
      {big.substr(0, 1023), [&big] { Wispger::Log(wisp::INFO, "m", "f", 1, "%s", big.c_str()); }},
      {"", [] { Wispger::Log(wisp::INFO, "m", "f", 1, "%s", ""); }},
  };
  StdoutCapture cap;
  // Every row is logged before any output is read; waiting for the later "end" line then finds all
  // earlier lines in the capture.
  for (const Row& row : rows) row.log();
  Wispger::Log(wisp::INFO, "m", "f", 1, "end");
  std::vector<std::string> lines = Lines(WaitFor(cap, "m: end"));
  cap.restore();
  // Exactly one line per row plus "end" shows that the empty message still produces its own line.
  ASSERT_EQ(lines.size(), std::size(rows) + 1);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(MessageOf(lines[i], "m"), rows[i].expected);
  }
}

TEST_F(WispFacade, ConsoleLineLayout) {
  {
    // Into a file or a pipe: no colour codes.
    StdoutCapture cap;
    Wispger::Log(wisp::INFO, "m", "a", 7, "x");
    std::string out = WaitFor(cap, "m: x");
    cap.restore();
    // The first 19 bytes are the timestamp; only their length is checked. The level is padded to
    // five characters, as "INFO " shows.
    ASSERT_EQ(out.size(), 19 + std::string(" INFO  a:7 m: x\n").size()) << out;
    EXPECT_EQ(out.substr(19), " INFO  a:7 m: x\n");
  }
  // On a terminal: each level in its colour.
  struct Row {
    wisp::WispLevel level;
    const char* name;
    const char* colour;
  };
  const Row rows[] = {{wisp::TRACE, "TRACE", "\033[94m"}, {wisp::DEBUG, "DEBUG", "\033[36m"},
                      {wisp::INFO, "INFO ", "\033[32m"},  {wisp::WARN, "WARN ", "\033[33m"},
                      {wisp::ERROR, "ERROR", "\033[31m"}, {wisp::FATAL, "FATAL", "\033[35m"}};
  Wispger::SetLevel(wisp::TRACE);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TerminalCapture term;
    Wispger::Log(row.level, "m", "a", 7, "y");
    std::string out;
    // Reads are gathered up to 50 times, because one read may return only part of the line.
    for (int i = 0; i < 50 && out.find("m: y") == std::string::npos; ++i) out += term.text();
    // Only the level and the "file:line" part carry colour codes, each closed by a reset; the
    // module and the message are plain.
    const std::string expected = std::string(" ") + row.colour + row.name + "\033[0m \033[90ma:7\033[0m m: y\n";
    ASSERT_EQ(out.size(), 19 + expected.size()) << out;
    EXPECT_EQ(out.substr(19), expected);
  }
}

TEST_F(WispFacade, ThreadsLoggingTogetherKeepTheirOrderAndWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  StdoutCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string module = "t" + std::to_string(t);
      // Each thread repeats its own letter, so a line made from two threads' text cannot match its
      // expected message.
      const std::string payload(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        Wispger::Log(wisp::WARN, module, __FILE__, __LINE__, "%d %s", i, payload.c_str());
      }
    });
  }
  // Settings may change while others log; none of this may disturb them.
  for (int i = 0; i < 200; ++i) {
    Wispger::SetQuiet(false);
    // WARN lines pass both TRACE and WARN, so changing between the two must not drop any thread's
    // line.
    Wispger::SetLevel(i % 2 ? wisp::TRACE : wisp::WARN);
  }
  for (auto& th : threads) th.join();
  Wispger::Log(wisp::FATAL, "main", "f", 1, "all done");
  std::vector<std::string> lines = Lines(WaitFor(cap, "main: all done"));
  cap.restore();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
  std::vector<int> next(kThreads, 0);
  for (size_t n = 0; n + 1 < lines.size(); ++n) {
    const std::string& line = lines[n];
    // "<time> WARN  <file>:<line> t<N>: ..."
    size_t at = line.find(" t", line.find(':', 20));
    ASSERT_NE(at, std::string::npos) << line;
    // One digit is enough because kThreads is 8.
    int t = line[at + 2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(MessageOf(line, "t" + std::to_string(t)),
              std::to_string(next[t]) + " " + std::string(100, static_cast<char>('a' + t)));
    // next[t] holds the index this thread should log next, so a line out of order or missing fails
    // the comparison.
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace

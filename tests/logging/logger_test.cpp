// The logging core seen from a real process (tests/logging/wisp_probe): the
// bytes of console and file lines, which events reach which sink, syslog
// datagrams, and what happens at exit and when standard output fails.
#include "logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "probe_runner.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Splits at '\n' without keeping the newline; a final newline adds no empty element, so "a\nb\n"
// gives two lines and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Returns the file's bytes unchanged; a file that cannot be opened inserts nothing, so the result
// is an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stamp is 10 characters of date, a space and 8 of time, which is the 19 of kTimeWidth;
// everything after it is compared as exact text.
const std::regex kTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
constexpr size_t kTimeWidth = 19;

// The local time of the zone "RYL-5:30" (UTC+05:30) at t, as a log line shows it.
std::string PlusFiveThirty(time_t t) {
  // A POSIX TZ offset has the opposite sign, so "RYL-5:30" lies 5:30 east of UTC; adding 19800
  // seconds and formatting with gmtime_r gives that wall clock without changing this process's own
  // TZ.
  t += 5 * 3600 + 30 * 60;
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

struct LevelRow {
  int level;  // as passed to Log
  const char* name;
};

// clang-format off
const LevelRow kLevels[] = {
    {0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"}, {5, "FATAL"},
    // Outside the tables: clamped to the nearest level.
    {9, "FATAL"}, {-3, "TRACE"},
};
// clang-format on

std::string Padded(const std::string& name) { return name + std::string(5 - name.size(), ' '); }

TEST(WispProcess, EveryLevelOnTheConsoleAndInTheFileInLocalTime) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string logFile = dir / "levels.log";
  std::vector<std::string> args = {"level", "0", "file", logFile, "0"};
  for (const LevelRow& row : kLevels) {
    args.insert(args.end(),
                {"log", std::to_string(row.level), "m", "/src/a.cpp", "7", "x " + std::to_string(row.level)});
  }
  ProbeOptions options;
  options.env = {"TZ=RYL-5:30"};
  // before and after bracket the whole run; because the stamp has a fixed width, comparing strings
  // orders them by time, so each stamp must lie between the two.
  time_t before = time(nullptr);
  ProbeResult r = RunProbe(args, options);
  time_t after = time(nullptr);
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  // Stderr holds only the probe's report that EnableLogFile returned true.
  EXPECT_EQ(r.err, "file 1\n");

  const std::vector<std::string> console = Lines(r.out);
  const std::vector<std::string> file = Lines(ReadFile(logFile));
  ASSERT_EQ(console.size(), std::size(kLevels)) << r.out;
  ASSERT_EQ(file.size(), std::size(kLevels));
  // Lines() would accept a last line with no newline, so this checks that the last console line
  // was terminated.
  EXPECT_EQ(r.out.back(), '\n');
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    const LevelRow& row = kLevels[i];
    SCOPED_TRACE(row.level);
    const std::string text = "x " + std::to_string(row.level);
    for (const std::string* line : {&console[i], &file[i]}) {
      ASSERT_GT(line->size(), kTimeWidth);
      const std::string stamp = line->substr(0, kTimeWidth);
      EXPECT_TRUE(std::regex_match(stamp, kTime)) << *line;
      // Local time of the zone the program runs in, not UTC.
      EXPECT_GE(stamp, PlusFiveThirty(before));
      EXPECT_LE(stamp, PlusFiveThirty(after));
    }
    // The probe's output is a pipe: no colour codes (they are for a terminal).
    EXPECT_EQ(console[i].substr(kTimeWidth), " " + Padded(row.name) + " /src/a.cpp:7 m: " + text);
    EXPECT_EQ(file[i].substr(kTimeWidth), " " + Padded(row.name) + " /src/a.cpp:7 m: " + text);
  }
}

TEST(WispProcess, FilterTable) {
  struct Row {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> setup;  // commands before the sink is enabled
    int fileLevel;
    std::set<int> console;  // levels that reach the console
    std::set<int> file;     // levels that reach the file
  };
  // clang-format off
  const Row rows[] = {
      {"defaults: DEBUG and above", {}, {}, 0, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
      {"threshold TRACE", {}, {"level", "0"}, 0, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
      {"threshold WARN, file at TRACE", {}, {"level", "3"}, 0, {3, 4, 5}, {0, 1, 2, 3, 4, 5}},
      {"file at ERROR", {}, {"level", "0"}, 4, {0, 1, 2, 3, 4, 5}, {4, 5}},
      {"quiet: console silent, sinks unchanged", {}, {"level", "0", "quiet", "1"}, 2, {}, {2, 3, 4, 5}},
      {"quiet set and cleared", {}, {"quiet", "1", "quiet", "0"}, 5, {1, 2, 3, 4, 5}, {5}},
      {"variable 4 replaces TRACE", {"WISP_DEFAULT_LEVEL=4"}, {"level", "0"}, 0, {4, 5}, {0, 1, 2, 3, 4, 5}},
      {"variable above FATAL silences the console", {"WISP_DEFAULT_LEVEL=6"}, {"level", "0"}, 3, {}, {3, 4, 5}},
      {"negative variable lets everything through", {"WISP_DEFAULT_LEVEL=-1"}, {"level", "5"}, 0, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
      {"variable ignored without SetLevel", {"WISP_DEFAULT_LEVEL=5"}, {}, 0, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string logFile = dir / "filter.log";
    // Setup commands come first, then the file sink, then one event per level 0 to 5 in ascending
    // order; that order matches the ascending order of the std::set rows, so the two can be
    // compared as vectors.
    std::vector<std::string> args = row.setup;
    args.insert(args.end(), {"file", logFile, std::to_string(row.fileLevel)});
    for (int level = 0; level <= 5; ++level) {
      args.insert(args.end(), {"log", std::to_string(level), "m", "f", "1", "event " + std::to_string(level)});
    }
    ProbeOptions options;
    options.env = row.env;
    ProbeResult r = RunProbe(args, options);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    // Takes the number after "m: event " (9 characters) on each line and skips lines that lack it.
    auto levelsIn = [](const std::string& text) {
      std::vector<int> seen;
      for (const std::string& line : Lines(text)) {
        size_t at = line.rfind("m: event ");
        if (at != std::string::npos) seen.push_back(std::stoi(line.substr(at + 9)));
      }
      return seen;
    };
    EXPECT_EQ(levelsIn(r.out), std::vector<int>(row.console.begin(), row.console.end()));
    EXPECT_EQ(levelsIn(ReadFile(logFile)), std::vector<int>(row.file.begin(), row.file.end()));
  }
}

TEST(WispProcess, ASecondLogFileIsRefusedAndTheFirstKeepsWriting) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string first = dir / "first.log", second = dir / "second.log";
  { std::ofstream(first) << "kept line\n"; }
  // A path whose directory does not exist cannot be opened, so no file sink is enabled before
  // first.
  ProbeResult r = RunProbe({"file", dir / "missing/dir/x.log",
                            "0",  // cannot be opened
                            "file", first,
                            "0",    "log",
                            "2",    "m",
                            "f",    "1",
                            "one",  "file",
                            second, "0",  // refused while first is open
                            "log",  "2",
                            "m",    "f",
                            "1",    "two"});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  // The three EnableLogFile results in command order: the missing directory fails, first opens,
  // and second is refused.
  EXPECT_EQ(r.err, "file 0\nfile 1\nfile 0\n");
  std::vector<std::string> lines = Lines(ReadFile(first));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept line");  // appended to, not replaced
  EXPECT_NE(lines[1].find("m: one"), std::string::npos);
  EXPECT_NE(lines[2].find("m: two"), std::string::npos);
  // The refused path is never created, and "two" still goes to first.
  EXPECT_FALSE(fs::exists(second));
}

TEST(WispProcess, AFileCanFollowADisabledOne) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string first = dir / "first.log", second = dir / "second.log";
  // first is opened at TRACE and disabled before anything is logged, so it exists but stays empty;
  // second opens at WARN, so "below" at INFO is dropped and only "at" is written.
  ProbeResult r = RunProbe({"nofile",  // nothing enabled: nothing happens
                            "file",   first, "0",     "nofile", "file", second, "3", "log", "2", "m",
                            "f",      "1",   "below", "log",    "3",    "m",    "f", "1",   "at"});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_EQ(r.err, "file 1\nfile 1\n");
  EXPECT_EQ(ReadFile(first), "");
  std::vector<std::string> lines = Lines(ReadFile(second));
  ASSERT_EQ(lines.size(), 1u);
  // WARN is padded to five characters, then one more space separates it from the location.
  EXPECT_NE(lines[0].find(" WARN  f:1 m: at"), std::string::npos) << lines[0];
}

TEST(WispProcess, ExitWritesEveryQueuedLineToEverySink) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string logFile = dir / "exit.log";
  // The probe returns from main right after queueing; both stdout and the file must then hold all
  // 3000 lines, in the order they were logged.
  constexpr int kLines = 3000;  // far more than the worker writes before main returns
  ProbeResult r = RunProbe({"file", logFile, "0", "many", std::to_string(kLines), "2", "line"});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  for (const std::string& text : {r.out, ReadFile(logFile)}) {
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
      const std::string tail = "m: line " + std::to_string(i);
      // Compares only the end of each line, since the stamp and level prefix have been checked
      // elsewhere.
      ASSERT_EQ(lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail), 0) << lines[i];
    }
  }
}

TEST(WispProcess, TheProgramEndsWithinASecondOfReturningFromMain) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The probe prints "returning" to stderr after queueing 20 lines and just before it leaves main.
  ProbeResult r = RunProbe({"file", dir / "end.log", "0", "many", "20", "2", "line", "mark", "returning"});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  ASSERT_EQ(r.lineAt.count("returning"), 1u);
  // closedAt is when both pipes had closed; measured from the arrival of "returning", the exit,
  // including the writing of the queued lines, must fit within one second.
  EXPECT_LT(r.closedAt - r.lineAt["returning"], milliseconds(1000));
  EXPECT_EQ(Lines(r.out).size(), 20u);
}

TEST(WispProcess, FailingStdoutLosesItsLinesButNotTheProgram) {
  // "closed" puts /dev/null opened read-only on fd 1, so writes fail with EBADF; "full" puts
  // /dev/full there, so writes fail with ENOSPC.
  for (const char* how : {"closed", "full"}) {
    SCOPED_TRACE(how);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string logFile = dir / "sink.log";
    constexpr int kLines = 4000;  // many times the stdio buffer
    ProbeResult r =
        RunProbe({"stdout", how, "file", logFile, "0", "many", std::to_string(kLines), "2", "line", "mark", "done"});
    EXPECT_TRUE(r.exitedWith(0)) << "status " << r.status << " " << r.err;
    EXPECT_EQ(r.lineAt.count("done"), 1u);
    // Standard output is replaced before anything is logged, so the pipe receives nothing.
    EXPECT_EQ(r.out, "");
    // The worker carried on past every failed console write.
    EXPECT_EQ(Lines(ReadFile(logFile)).size(), static_cast<size_t>(kLines));
  }
}

TEST(WispProcess, ASlowConsoleDoesNotHoldCallers) {
  // Nobody reads the program's standard output until it has logged everything:
  // its worker blocks on the full pipe, and the callers must not block with it.
  constexpr int kLines = 3000;  // several pipe buffers
  ProbeOptions options;
  // The runner leaves stdout unread until "logged" arrives on stderr; if Log blocked on the full
  // pipe, the mark would never be printed, and the deadline would kill the probe and set timedOut.
  options.holdStdoutUntil = "logged";
  ProbeResult r = RunProbe({"many", std::to_string(kLines), "2",
                            "a line long enough to fill the pipe quickly " + std::string(200, 'p'), "mark", "logged"},
                           options);
  ASSERT_FALSE(r.timedOut) << "callers were held while the console was blocked";
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  // Once reading resumes, every line must arrive, in order, each ending with its own index.
  for (int i = 0; i < kLines; ++i) {
    const std::string tail = " " + std::to_string(i);
    ASSERT_EQ(lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail), 0);
  }
}

TEST(WispProcess, SyslogSinkFacilityPriorityAndText) {
  // Syslog facility codes shifted left by 3, as they appear in a datagram's priority field: LOCAL4
  // is 20 and LOCAL3 is 19.
  constexpr int kLocal4 = 20 << 3, kLocal3 = 19 << 3;
  struct Row {
    const char* what;
    std::vector<std::string> setup;
    int facility;
    std::set<int> levels;  // levels that reach syslog
  };
  const Row rows[] = {
      {"LOCAL4 at INFO", {"syslog", "1", "2"}, kLocal4, {2, 3, 4, 5}},
      {"LOCAL3 at TRACE", {"syslog", "0", "0"}, kLocal3, {0, 1, 2, 3, 4, 5}},
      // A second enable reopens with its facility but keeps the first level.
      {"enabled twice", {"syslog", "1", "4", "syslog", "0", "0"}, kLocal3, {4, 5}},
      {"quiet and threshold do not apply", {"quiet", "1", "level", "5", "syslog", "1", "3"}, kLocal4, {3, 4, 5}},
      {"disabled", {"syslog", "1", "0", "nosyslog"}, kLocal4, {}},
  };
  // The syslog severity expected for each wisp level 0 to 5: TRACE and DEBUG both map to 7, FATAL
  // to 2; for example, LOCAL4 at WARN is 160 | 4 = 164.
  const int priority[] = {7, 7, 6, 4, 3, 2};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args = {"devlog"};
    args.insert(args.end(), row.setup.begin(), row.setup.end());
    for (int level = 0; level <= 5; ++level) {
      args.insert(args.end(), {"log", std::to_string(level), "mod", "f", "1", "said " + std::to_string(level)});
    }
    ProbeResult r = RunProbe(args);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    std::smatch child;
    // With "devlog" the probe forks, and the child that runs the commands prints "child <pid>";
    // each datagram's tag must carry that pid.
    ASSERT_TRUE(std::regex_search(r.err, child, std::regex("child (\\d+)"))) << r.err;
    const std::regex datagram("^syslog:<(\\d+)>.* wisp_probe\\[" + child[1].str() + "\\]: (.*)$");
    std::vector<std::pair<int, std::string>> got;
    for (const std::string& line : Lines(r.err)) {
      std::smatch m;
      // Only lines beginning "syslog:" are datagrams; the "child" line and the "syslog <result>"
      // replies are skipped.
      if (line.rfind("syslog:", 0) != 0) continue;
      ASSERT_TRUE(std::regex_match(line, m, datagram)) << line;
      got.emplace_back(std::stoi(m[1].str()), m[2].str());
    }
    std::vector<std::pair<int, std::string>> want;
    // Expected datagrams in ascending level order, the order of the log commands.
    for (int level : row.levels) {
      want.emplace_back(row.facility | priority[level], "mod: said " + std::to_string(level));
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace

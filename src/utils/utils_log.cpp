/*
 * Formats and prints the library's log lines and holds the threshold that decides which lines
 * print. Every line passes utils_log_enabled first. An unread threshold is filled once from
 * RYL_LOGLEVEL by ReadLogThresholdOnce through a compare-exchange, so a level that SetLogLevel
 * stores in between wins. writeLine formats the message into a fixed stack buffer, then holds the
 * process-wide lock only around the timestamp and one printf, so lines from several threads never
 * interleave. LogLimiter counts the lines of one call site per steady-clock second for the limited
 * macros.
 */
#include "utils/utils_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "utils/comm.h"
#include "utils/thread_annotations.h"

std::atomic<int> g_utilsLogThreshold{LIBLOG_UNREAD};

namespace {

// A message longer than 8191 bytes is cut there by vsnprintf; it is never split over two lines.
constexpr size_t kMessageBuffer = 8192;
constexpr const char* kRed = "\033[31m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kWhite = "\033[37m";
constexpr const char* kLibrary = "libryl";

// One whole line at a time on standard output.
utility::Mutex& logLock() {
  // Never destroyed: threads may still log while the process exits.
  static utility::Mutex* m = new utility::Mutex;
  return *m;
}

const char* baseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void SetLogLevel(int level) { g_utilsLogThreshold.store(level, std::memory_order_relaxed); }

int GetLogLevel() {
  int threshold = g_utilsLogThreshold.load(std::memory_order_relaxed);
  // An unread threshold is resolved here as well, so GetLogLevel never returns LIBLOG_UNREAD.
  return threshold == LIBLOG_UNREAD ? ReadLogThresholdOnce() : threshold;
}

int ReadLogThresholdOnce() {
  int level = LIBLOG_TRACE;
  const char* word = getenv("RYL_LOGLEVEL");
  if (word != nullptr && *word != '\0') {
    // Checked before ParseLogLevelWord, which would turn "off" into DEBUG.
    if (CStringHelper::StriCmp(word, "off") == 0) {
      level = LIBLOG_OFF;
    } else {
      ParseLogLevelWord(word, &level);  // DEBUG for a word that is none
    }
  }
  // A threshold set by another thread meanwhile stays.
  int unread = LIBLOG_UNREAD;
  // On failure compare_exchange_strong writes the threshold it found into unread, and that value
  // is returned instead of the one read here.
  if (!g_utilsLogThreshold.compare_exchange_strong(unread, level, std::memory_order_relaxed)) return unread;
  return level;
}

const char* GetLogLevelStr(int level, int* colour) {
  if (colour) *colour = (level == LIBLOG_ERROR) ? 0 : 1;
  // clang-format off
  switch (level) {
    case LIBLOG_TRACE:    return "TRACE";
    case LIBLOG_DEBUG:    return "DEBUG";
    case LIBLOG_INFO:     return "INFO";
    case LIBLOG_WARNING:  return "WARNING";
    case LIBLOG_ERROR:    return "ERROR";
    case LIBLOG_CRITICAL: return "CRITICAL";
    case LIBLOG_NOTICE:   return "NOTICE";
    case LIBLOG_COMM:     return "COMM";
    default:              return "UNKNOWN";
  }
  // clang-format on
}

namespace {

// Where a line was logged from; the short form names no place.
struct Place {
  const char* file;
  const char* func;
  int line;
};

__attribute__((format(printf, 3, 0))) void writeLine(int level, const Place* place, const char* fmt, va_list ap) {
  char msg[kMessageBuffer] = {0};
  // The message is formatted before the lock is taken, so only the print itself is serialised.
  vsnprintf(msg, sizeof msg, fmt, ap);
  int colour = 1;
  const char* name = GetLogLevelStr(level, &colour);
  // The lock covers the timestamp as well as printf, so lines appear in the order of their times.
  utility::LockGuard lock(logLock());
  char now[64];
  CComm::FormatCurrentTimeMs(now, sizeof now);
  // Colour codes only for a terminal: in a file or a journal they are noise.
  const bool tty = isatty(STDOUT_FILENO) == 1;
  if (place != nullptr) {
    // The long form prints the kernel thread id from gettid; the short form prints a hash of
    // std::thread::id in hex, which is not the kernel id.
    unsigned tid = static_cast<unsigned>(gettid());
    printf("%s %s[%s,%s,%s,%s,%d,%u%s]:%s\n", now, tty ? (colour == 0 ? kRed : kYellow) : "", kLibrary, name,
           baseName(place->file), place->func ? place->func : "", place->line, tid, tty ? kWhite : "", msg);
  } else {
    unsigned tid = static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    printf("%s %s[%s,%s]%s ,0x%x:%s\n", now, tty ? kGreen : "", kLibrary, name, tty ? kWhite : "", tid, msg);
  }
}

}  // namespace

void utils_log_message(int level, const char* file, const char* func, int line, const char* fmt, ...) {
  // The macros check already; this check covers direct calls of the exported function.
  if (!utils_log_enabled(level)) return;
  const Place place = {file, func, line};
  va_list ap;
  va_start(ap, fmt);
  writeLine(level, &place, fmt, ap);
  va_end(ap);
}

void utils_log_message(int level, const char* fmt, ...) {
  if (!utils_log_enabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  writeLine(level, nullptr, fmt, ap);
  va_end(ap);
}

bool ParseLogLevelWord(const char* word, int* level) {
  static const std::pair<const char*, int> kLevels[] = {
      {"trace", LIBLOG_TRACE}, {"debug", LIBLOG_DEBUG},       {"info", LIBLOG_INFO},     {"warn", LIBLOG_WARNING},
      {"error", LIBLOG_ERROR}, {"critical", LIBLOG_CRITICAL}, {"notice", LIBLOG_NOTICE},
  };
  for (const auto& known : kLevels) {
    // A null word matches nothing and ends as DEBUG with false.
    if (word != nullptr && CStringHelper::StriCmp(word, known.first) == 0) {
      *level = known.second;
      return true;
    }
  }
  *level = LIBLOG_DEBUG;
  return false;
}

int LogLevelFromWord(const char* word) {
  int level = LIBLOG_DEBUG;
  ParseLogLevelWord(word, &level);
  return level;
}

bool SetLogLevelFromEnvironment() {
  const char* word = getenv("RYL_LOGLEVEL");
  if (word == nullptr || *word == '\0') return false;
  int level = LIBLOG_DEBUG;
  if (CStringHelper::StriCmp(word, "off") == 0) {
    SetLogLevel(LIBLOG_OFF);
  } else if (ParseLogLevelWord(word, &level)) {
    SetLogLevel(level);
  } else {
    SetLogLevel(LIBLOG_DEBUG);
    // The warning is logged after DEBUG is set, so it prints under the new threshold, because
    // WARNING (4) is at least DEBUG (1).
    RYL_WARN_ALWAYS(
        "RYL_LOGLEVEL = \"%s\" is no log level (trace, debug, info, warn, error, critical, notice, off), using debug",
        word);
  }
  return true;
}

bool LogLimiter::allow(int* held) {
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t seen = m_second.load(std::memory_order_relaxed);
  // Only the thread whose compare-exchange moves m_second to the new second resets the count; the
  // others in that second just add to it.
  if (seen != second && m_second.compare_exchange_strong(seen, second)) m_count.store(0);
  // With kPerSecond 5, the calls counted 0 to 4 in one second go out and every later one is added
  // to m_held; the next line that goes out takes that count, for example 3, and zeroes it.
  if (m_count.fetch_add(1) >= kPerSecond) {
    m_held.fetch_add(1);
    return false;
  }
  *held = m_held.exchange(0);
  return true;
}

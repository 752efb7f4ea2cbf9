#pragma once
// The libraries' line logger: leveled printf to standard output, one line at a
// time under one process-wide lock. Safe from any thread.
#include <atomic>
#include <climits>
#include <cstdint>

#include "ryl/ryl_export.h"

enum LibLogLevel {
  LIBLOG_TRACE = 0,
  LIBLOG_DEBUG = 1,
  LIBLOG_INFO = 2,
  LIBLOG_WARNING = 4,
  LIBLOG_ERROR = 8,
  LIBLOG_CRITICAL = 16,
  LIBLOG_NOTICE = 32,
  LIBLOG_COMM = 256,
};

// Threshold: a line prints when its level >= the threshold (signed compare).
// Until one is set, it is unread (LIBLOG_UNREAD): the first line logged
// takes it from RYL_LOGLEVEL, so that an application's "off" holds for the
// calls it makes before any init too.
extern std::atomic<int> g_utilsLogThreshold;
constexpr int LIBLOG_UNREAD = INT_MIN;
// Reads the threshold from RYL_LOGLEVEL unless one is set meanwhile: a
// "loglevel" word, "off", DEBUG for any other word (the init's own reading
// names it) and TRACE (every line) when it is unset or empty. Gives the
// threshold then set.
int ReadLogThresholdOnce();

inline bool utils_log_enabled(int level) {
  int threshold = g_utilsLogThreshold.load(std::memory_order_relaxed);
  if (threshold == LIBLOG_UNREAD) threshold = ReadLogThresholdOnce();
  return level >= threshold;
}

RYL_EXPORT void utils_log_message(int level, const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
RYL_EXPORT void utils_log_message(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The low 32 bits of an address, for the log lines that print one with %x.
inline unsigned LogAddress(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void SetLogLevel(int level);
int GetLogLevel();
// The threshold a configured "loglevel" word names (trace, debug, info,
// warn, error, critical, notice, in any case); any other word is DEBUG.
int LogLevelFromWord(const char* word);
// As LogLevelFromWord, and false when the word is none of them.
bool ParseLogLevelWord(const char* word, int* level);
// A threshold above every level: nothing prints.
constexpr int LIBLOG_OFF = INT_MAX;
// Sets the threshold an application's environment asks for with
// RYL_LOGLEVEL: a "loglevel" word, or "off" for none at all (the key itself
// has no "off": a server that logs nothing cannot be diagnosed). False, and
// nothing set, when it is unset or empty; any other word sets DEBUG and gives
// a WARN line naming the variable.
bool SetLogLevelFromEnvironment();
// Name of the level; *colour receives 0 (red) for ERROR and 1 (yellow) otherwise.
const char* GetLogLevelStr(int level, int* colour);

// Keeps one call site's lines to a few per second: a peer that sends bad
// input, or a failure that repeats, must not flood the log. What is held
// back is counted and reported with the site's next line. Safe from any
// thread (the count is approximate under contention).
class LogLimiter {
 public:
  static constexpr int kPerSecond = 5;
  // True when a line may go now; *held gets the lines held back since the
  // last one that went.
  bool allow(int* held);

 private:
  std::atomic<int64_t> m_second{-1};
  std::atomic<int> m_count{0};
  std::atomic<int> m_held{0};
};

// The check in front keeps a line below the threshold down to one comparison:
// its arguments are not even evaluated.
#define RYL_LOG(level, ...)                                                                              \
  do {                                                                                                   \
    if (utils_log_enabled(level)) utils_log_message((level), __FILE__, __func__, __LINE__, __VA_ARGS__); \
  } while (0)

// The same, naming the function the line belongs to: a line logged from a
// lambda inside an entry point still names the entry point.
#define RYL_LOG_IN(func, level, ...)                                                                   \
  do {                                                                                                 \
    if (utils_log_enabled(level)) utils_log_message((level), __FILE__, (func), __LINE__, __VA_ARGS__); \
  } while (0)

// A line about bad input or a failure: limited per call site.
#define RYL_LOG_LIMITED(level, ...)                                                                                  \
  do {                                                                                                               \
    if (utils_log_enabled(level)) {                                                                                  \
      static LogLimiter ryl_site_limiter_;                                                                           \
      int ryl_site_held_ = 0;                                                                                        \
      if (ryl_site_limiter_.allow(&ryl_site_held_)) {                                                                \
        if (ryl_site_held_ > 0)                                                                                      \
          utils_log_message((level), __FILE__, __func__, __LINE__, "(%d similar lines suppressed)", ryl_site_held_); \
        utils_log_message((level), __FILE__, __func__, __LINE__, __VA_ARGS__);                                       \
      }                                                                                                              \
    }                                                                                                                \
  } while (0)

#define RYL_TRACE(...) RYL_LOG(LIBLOG_TRACE, __VA_ARGS__)
#define RYL_DEBUG(...) RYL_LOG(LIBLOG_DEBUG, __VA_ARGS__)
#define RYL_INFO(...) RYL_LOG(LIBLOG_INFO, __VA_ARGS__)
// Warnings and errors are about bad input and failures: limited per site.
#define RYL_WARN(...) RYL_LOG_LIMITED(LIBLOG_WARNING, __VA_ARGS__)
#define RYL_ERROR(...) RYL_LOG_LIMITED(LIBLOG_ERROR, __VA_ARGS__)
#define RYL_CRITICAL(...) RYL_LOG_LIMITED(LIBLOG_CRITICAL, __VA_ARGS__)
// An ordinary event logged at ERROR (a connection that closed), or a line
// that comes once per cause (a setting read at start): never limited.
#define RYL_ERROR_ALWAYS(...) RYL_LOG(LIBLOG_ERROR, __VA_ARGS__)
#define RYL_WARN_ALWAYS(...) RYL_LOG(LIBLOG_WARNING, __VA_ARGS__)
#define RYL_NOTICE(...) RYL_LOG(LIBLOG_NOTICE, __VA_ARGS__)

#pragma once
// The libraries' line logger: leveled printf to standard output, one line at a
// time under one process-wide lock. Safe from any thread.
#include <atomic>
#include <cstdint>

#include "utils/ryl_export.h"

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
extern std::atomic<int> g_utilsLogThreshold;

inline bool utils_log_enabled(int level) {
  return level >= g_utilsLogThreshold.load(std::memory_order_relaxed);
}

RYL_EXPORT void utils_log_message(int level, const char* file, const char* func, int line,
                                  const char* fmt, ...) __attribute__((format(printf, 5, 6)));
RYL_EXPORT void utils_log_message(int level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The low 32 bits of an address, for the log lines that print one with %x.
inline unsigned LogAddress(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void SetLogLevel(int level);
int GetLogLevel();
// The threshold a configured "loglevel" word names (trace, debug, info,
// warn, error, critical, notice, in any case); any other word is DEBUG.
int LogLevelFromWord(const char* word);
// Name of the level; *colour receives 0 (red) for ERROR and 1 (yellow) otherwise.
const char* GetLogLevelStr(int level, int* colour);

// The check in front keeps a line below the threshold down to one comparison:
// its arguments are not even evaluated.
#define RYL_LOG(level, ...)                                             \
  do {                                                                  \
    if (utils_log_enabled(level))                                       \
      utils_log_message((level), __FILE__, __func__, __LINE__, __VA_ARGS__); \
  } while (0)

// The same, naming the function the line belongs to: a line logged from a
// lambda inside an entry point still names the entry point.
#define RYL_LOG_IN(func, level, ...)                                   \
  do {                                                                 \
    if (utils_log_enabled(level))                                      \
      utils_log_message((level), __FILE__, (func), __LINE__, __VA_ARGS__); \
  } while (0)

#define RYL_TRACE(...) RYL_LOG(LIBLOG_TRACE, __VA_ARGS__)
#define RYL_DEBUG(...) RYL_LOG(LIBLOG_DEBUG, __VA_ARGS__)
#define RYL_INFO(...) RYL_LOG(LIBLOG_INFO, __VA_ARGS__)
#define RYL_WARN(...) RYL_LOG(LIBLOG_WARNING, __VA_ARGS__)
#define RYL_ERROR(...) RYL_LOG(LIBLOG_ERROR, __VA_ARGS__)
#define RYL_CRITICAL(...) RYL_LOG(LIBLOG_CRITICAL, __VA_ARGS__)
#define RYL_NOTICE(...) RYL_LOG(LIBLOG_NOTICE, __VA_ARGS__)

#pragma once
// The six logging levels and their fixed tables. Read-only; safe from any thread.
namespace wisp {

enum WispLevel : int {
  TRACE = 0,
  DEBUG = 1,
  INFO = 2,
  WARN = 3,
  ERROR = 4,
  FATAL = 5,
};

struct LoggerTools {
  static constexpr int kLevelCount = 6;
  // Indexed by the level's value.
  static constexpr const char* kLevelStrings[kLevelCount] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  static constexpr const char* kLevelColors[kLevelCount] = {"\033[94m", "\033[36m", "\033[32m",
                                                            "\033[33m", "\033[31m", "\033[35m"};
  // Syslog priorities: LOG_DEBUG, LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT.
  static constexpr int kLevelSyslogs[kLevelCount] = {7, 7, 6, 4, 3, 2};

  // Every queued event carries a level that indexes the tables above.
  static constexpr WispLevel Clamp(int level) {
    return level < TRACE ? TRACE : level > FATAL ? FATAL : static_cast<WispLevel>(level);
  }
};

}  // namespace wisp

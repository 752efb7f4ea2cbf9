#pragma once
// wisp: leveled asynchronous logging. Wispger is the facade the programs
// call; every function is static and safe from any thread.
#include <string>

#include "level.h"

namespace wisp {

class Wispger {
 public:
  static WispLevel GetLevel();
  // A value in the environment variable WISP_DEFAULT_LEVEL, read on every
  // call, takes the place of `level`. A value without a leading number throws
  // std::invalid_argument, one outside int std::out_of_range; the threshold is
  // then unchanged.
  static void SetLevel(WispLevel level);
  static void SetQuiet(bool quiet);
  static void Log(WispLevel level, const std::string& module, const std::string& file, int line, const char* format,
                  ...) __attribute__((format(printf, 5, 6)));
  static bool EnableSyslog(bool local4, WispLevel level);
  static void DisableSyslog();
  static bool EnableLogFile(const std::string& path, WispLevel level);
  static void DisableLogFile();

  Wispger() = delete;
};

}  // namespace wisp

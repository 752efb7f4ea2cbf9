/*
 * Passes each static call on to the process-wide Logger, first checking LoggerAlive so that calls
 * made while it is being destroyed at exit are dropped, or answered with a default. Log formats
 * its printf-style arguments into a fixed stack buffer before queueing the text.
 */
#include "wisp.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "logger.h"

namespace wisp {

namespace {
constexpr size_t kMessageBuffer = 1024;
}

WispLevel Wispger::GetLevel() {
  // Once the Logger is gone, answers DEBUG, the threshold a new Logger starts with.
  if (!LoggerAlive()) return DEBUG;
  return static_cast<WispLevel>(Logger::instance().GetThreshold());
}

void Wispger::SetLevel(WispLevel level) {
  if (!LoggerAlive()) return;
  Logger& logger = Logger::instance();
  const char* fromEnv = getenv("WISP_DEFAULT_LEVEL");
  // The number is taken as it is, outside TRACE..FATAL too: above FATAL it
  // silences the console, below TRACE it lets everything through.
  int threshold = fromEnv != nullptr ? std::stoi(fromEnv) : static_cast<int>(level);
  logger.SetThreshold(threshold);
}

void Wispger::SetQuiet(bool quiet) {
  if (!LoggerAlive()) return;
  Logger::instance().SetQuiet(quiet);
}

void Wispger::Log(WispLevel level, const std::string& module, const std::string& file, int line, const char* format,
                  ...) {
  if (!LoggerAlive()) return;
  char text[kMessageBuffer];
  // A null format queues an empty message rather than formatting nothing.
  text[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters plus the terminator; the rest is lost.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  Logger::instance().Log(level, module, file, line, std::string(text));
}

bool Wispger::EnableSyslog(bool local4, WispLevel level) {
  if (!LoggerAlive()) return false;
  return Logger::instance().SysLogEnable(local4, level);
}

void Wispger::DisableSyslog() {
  if (!LoggerAlive()) return;
  Logger::instance().SysLogDisable();
}

bool Wispger::EnableLogFile(const std::string& path, WispLevel level) {
  if (!LoggerAlive()) return false;
  return Logger::instance().LogFileEnable(path, level);
}

void Wispger::DisableLogFile() {
  if (!LoggerAlive()) return;
  Logger::instance().LogFileDisable();
}

}  // namespace wisp

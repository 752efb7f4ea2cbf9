#pragma once
// The logging core: one per process. Any thread may call Log and the sink
// switches; the worker thread, which the Logger starts and joins, does every
// console write and runs every sink.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "level.h"

namespace wisp {

struct LogEvent {
  std::string message;
  void* data = nullptr;  // the sink's own data, set just before the sink runs
  std::string file;
  int line = 0;
  WispLevel level = TRACE;
  std::string module;
};

enum CallbackId : int {
  kLogFileCallback = 1,
  kSyslogCallback = 3,
};

using SinkFunction = std::function<void(const LogEvent&)>;

struct Callback {
  SinkFunction function;
  void* data = nullptr;
  WispLevel level = TRACE;  // the lowest level the sink receives
};

class Logger {
 public:
  static Logger& instance();

  // Queues one event; levels outside TRACE..FATAL are clamped.
  void Log(int level, const std::string& module, const std::string& file, int line, const std::string& message);

  bool SysLogEnable(bool local4, WispLevel level);
  void SysLogDisable();
  bool LogFileEnable(const std::string& path, WispLevel level);
  void LogFileDisable();

  int GetThreshold() const { return m_threshold.load(); }
  void SetThreshold(int level) { m_threshold.store(level); }
  void SetQuiet(bool quiet) { m_quiet.store(quiet); }

  static void FileCallback(const LogEvent& event);
  static void SyslogCallback(const LogEvent& event);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();
  ~Logger();

  // The caller holds m_configLock.
  bool AddCallback(CallbackId id, const SinkFunction& function, void* data, WispLevel level);
  void DeleteCallback(CallbackId id);

  void Worker();
  void Write(LogEvent& event);
  void WriteConsole(const LogEvent& event);

  std::deque<LogEvent> m_queue;
  std::condition_variable m_wake;
  std::mutex m_queueLock;
  std::mutex m_configLock;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_threshold{DEBUG};
  std::atomic<bool> m_quiet{false};
  std::unordered_map<CallbackId, Callback> m_sinks;
  std::ofstream m_logFile;
  std::thread m_worker;  // last: it starts once everything above exists
};

// False from the moment the process-wide Logger starts to go away at exit;
// the facade then drops what it is given instead of touching a dead object.
bool LoggerAlive();

}  // namespace wisp

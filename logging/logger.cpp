#include "logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <iterator>

namespace wisp {

namespace {

// 0 before the Logger exists, 1 while it lives, 2 once it goes away at exit.
// A plain atomic has no destructor, so it stays readable through static
// destruction.
std::atomic<int> g_loggerState{0};

// Local time in whole seconds, formatted from a broken-down local time so the
// text is the same whichever fmt release formats it.
std::string LocalTimeText() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return "0000-00-00 00:00:00";
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

}  // namespace

bool LoggerAlive() { return g_loggerState.load() != 2; }

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

Logger::Logger() {
  m_worker = std::thread(&Logger::Worker, this);
  g_loggerState.store(1);
}

Logger::~Logger() {
  g_loggerState.store(2);
  {
    // Set under the queue lock: the worker checks the flag and goes to sleep
    // under the same lock, so it cannot miss this wake-up.
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_stop.store(true);
  }
  m_wake.notify_all();
  if (m_worker.joinable()) m_worker.join();
  // The worker has written every queued line, to the sinks as well; only now
  // do they close, so the last lines of a program reach its log file too.
  LogFileDisable();
  SysLogDisable();
}

void Logger::Log(int level, const std::string& module, const std::string& file, int line, const std::string& message) {
  LogEvent event;
  event.message = message;
  event.file = file;
  event.line = line;
  event.level = LoggerTools::Clamp(level);
  event.module = module;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queue.push_back(std::move(event));
  }
  m_wake.notify_one();
}

bool Logger::AddCallback(CallbackId id, const SinkFunction& function, void* data, WispLevel level) {
  if (m_sinks.count(id) != 0) return false;
  m_sinks.emplace(id, Callback{function, data, level});
  return true;
}

void Logger::DeleteCallback(CallbackId id) { m_sinks.erase(id); }

bool Logger::SysLogEnable(bool local4, WispLevel level) {
  std::lock_guard<std::mutex> lock(m_configLock);
  openlog(nullptr, LOG_PID, local4 ? LOG_LOCAL4 : LOG_LOCAL3);
  AddCallback(kSyslogCallback, &Logger::SyslogCallback, nullptr, level);
  return true;
}

void Logger::SysLogDisable() {
  std::lock_guard<std::mutex> lock(m_configLock);
  DeleteCallback(kSyslogCallback);
  closelog();
}

bool Logger::LogFileEnable(const std::string& path, WispLevel level) {
  std::lock_guard<std::mutex> lock(m_configLock);
  // Opening an open stream again would only put it into its fail state and
  // silence the file that is already being written.
  if (m_logFile.is_open()) return false;
  m_logFile.open(path, std::ios::out | std::ios::app);
  if (!m_logFile.is_open()) return false;
  return AddCallback(kLogFileCallback, &Logger::FileCallback, &m_logFile, level);
}

void Logger::LogFileDisable() {
  std::lock_guard<std::mutex> lock(m_configLock);
  m_logFile.close();
  DeleteCallback(kLogFileCallback);
}

void Logger::FileCallback(const LogEvent& event) {
  auto* out = static_cast<std::ofstream*>(event.data);
  if (out == nullptr) return;
  *out << fmt::format("{} {:<5} {}:{} {}: {}\n", LocalTimeText(), LoggerTools::kLevelStrings[event.level], event.file,
                      event.line, event.module, event.message);
}

void Logger::SyslogCallback(const LogEvent& event) {
  std::string text = fmt::format("{}: {}", event.module, event.message);
  syslog(LoggerTools::kLevelSyslogs[event.level], "%s", text.c_str());
}

void Logger::Worker() {
  // Events are taken out in batches so that callers wait for the queue lock
  // only as long as a push takes, never while lines are written.
  std::deque<LogEvent> batch;
  for (;;) {
    try {
      {
        std::unique_lock<std::mutex> lock(m_queueLock);
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_stop.load(); });
        if (m_queue.empty()) return;  // stopping, and everything is written
        batch.swap(m_queue);
      }
      for (LogEvent& event : batch) Write(event);
      batch.clear();
    } catch (...) {
      // Nothing may leave the thread; a batch that failed half-way is dropped.
      batch.clear();
    }
  }
}

void Logger::Write(LogEvent& event) {
  if (!m_quiet.load() && event.level >= m_threshold.load()) {
    try {
      WriteConsole(event);
    } catch (const std::exception&) {
      // Standard output is closed or full: the line is lost, the worker goes on.
    }
  }
  std::lock_guard<std::mutex> lock(m_configLock);
  for (auto& entry : m_sinks) {
    const Callback& sink = entry.second;
    if (sink.level > event.level) continue;
    event.data = sink.data;
    try {
      sink.function(event);
    } catch (const std::exception&) {
    }
  }
}

void Logger::WriteConsole(const LogEvent& event) {
  // The whole line goes out in one write, so lines never interleave with
  // other writers of standard output.
  fmt::memory_buffer line;
  if (isatty(fileno(stdout)) == 1) {
    fmt::format_to(std::back_inserter(line), "{} {}{:<5}\033[0m \033[90m{}:{}\033[0m ", LocalTimeText(),
                   LoggerTools::kLevelColors[event.level], LoggerTools::kLevelStrings[event.level], event.file,
                   event.line);
  } else {
    // Colour codes only for a terminal: in a file or a journal they are noise.
    fmt::format_to(std::back_inserter(line), "{} {:<5} {}:{} ", LocalTimeText(),
                   LoggerTools::kLevelStrings[event.level], event.file, event.line);
  }
  fmt::format_to(std::back_inserter(line), "{}\n", fmt::format("{}: {}", event.module, event.message));
  fmt::print(stdout, "{}", fmt::string_view(line.data(), line.size()));
}

}  // namespace wisp

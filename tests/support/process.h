#pragma once
// Starts a program for a test, collects everything it writes (standard
// output and error together) and lets the test wait for lines, type keys
// (with a pseudo-terminal) and stop it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

class TestProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::vector<std::string> env;  // "KEY=value" added to the environment
    bool terminal = false;         // run on a pseudo-terminal instead of pipes
  };

  explicit TestProcess(const std::string& program) : TestProcess(program, Options()) {}
  TestProcess(const std::string& program, const Options& o) { start(program, o); }
  ~TestProcess() {
    kill(SIGKILL);
    wait(5000);
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) ::close(m_fd);
    // A sanitizer's report from a child fails the test that started it:
    // ThreadSanitizer does not stop the child, and a test that kills its
    // child anyway would not notice one that did stop it.
    for (const char* mark :
         {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:", ": runtime error: "}) {
      const size_t at = m_output.find(mark);
      if (at != std::string::npos) {
        ADD_FAILURE() << m_program << " (pid " << m_pid
                      << ") reported: " << m_output.substr(at > 200 ? at - 200 : 0, 6000);
        break;
      }
    }
  }

  pid_t pid() const { return m_pid; }

  // Waits until the output holds text (after `from`); its position or npos.
  size_t waitFor(const std::string& text, int timeoutMs = 10000, size_t from = 0) {
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t pos = std::string::npos;
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      pos = m_output.find(text, from);
      return pos != std::string::npos || m_eof;
    });
    return m_output.find(text, from);
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
  }
  // Writes keys to the program's terminal (or standard input).
  bool type(const std::string& keys) {
    return ::write(m_fd, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }
  int terminalFd() const { return m_fd; }

  void kill(int sig) {
    if (m_pid > 0 && !m_exited) ::kill(m_pid, sig);
  }
  // Waits for the exit; true when it exited within timeoutMs.
  bool wait(int timeoutMs) {
    if (m_pid <= 0) return false;
    if (m_exited) return true;
    int status = 0;
    if (!eventually([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs, 10)) return false;
    m_exited = true;
    m_status = status;
    // Everything it wrote is read before the caller looks at the output.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(2), [&] { return m_eof; });
    return true;
  }
  bool exited() const { return m_exited; }
  // Exit code (0-255), or -signal when a signal ended it.
  int exitCode() const {
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    if (WIFSIGNALED(m_status)) return -WTERMSIG(m_status);
    return -1000;
  }

 private:
  void start(const std::string& program, const Options& o) {
    m_program = program;
    int childFd = -1;
    if (o.terminal) {
      m_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      grantpt(m_fd);
      unlockpt(m_fd);
      childFd = ::open(ptsname(m_fd), O_RDWR | O_NOCTTY);
    } else {
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) return;
      m_fd = out[0];
      childFd = out[1];
    }
    std::vector<std::string> args = {program};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = o.env;
    m_pid = fork();
    if (m_pid == 0) {
      setsid();
      if (o.terminal) ioctl(childFd, TIOCSCTTY, 0);
      int in = o.terminal ? childFd : ::open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(childFd, 1);
      dup2(childFd, 2);
      for (auto& e : env) putenv(&e[0]);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    ::close(childFd);
    m_reader = std::thread([this] { readLoop(); });
  }

  void readLoop() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (n <= 0) {
        m_eof = true;
        m_cv.notify_all();
        return;
      }
      m_output.append(buf, n);
      m_cv.notify_all();
    }
  }

  std::string m_program;
  pid_t m_pid = -1;
  int m_fd = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_output;
  bool m_eof = false;
  bool m_exited = false;
  int m_status = 0;
};

// What /proc says of a running process: its resident memory (MiB, 0 when
// unknown), its open descriptors and the names of its threads.
inline double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The descriptors a running process has open (-1 when unknown).
inline int openDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

inline std::set<std::string> threadNamesOf(pid_t pid) {
  std::set<std::string> names;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      names.insert(name);
    }
    closedir(d);
  }
  return names;
}

/*
 * Runs the wisp_probe binary at WISP_PROBE_PATH as a child, with its stdout and stderr on pipes,
 * reads both with poll until both close or the deadline passes, and then reaps it. ProbeOptions
 * adds environment entries, can hold back stdout reading and sets the deadline. ProbeResult
 * carries both outputs, the arrival time of each stderr line and the wait status. When the
 * deadline passes, the child is sent SIGKILL and timedOut is set.
 */
#pragma once
// Starts tests/logging/wisp_probe with a command line and an environment and
// collects its standard output and error, the time each stderr line arrived,
// and how it ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char** environ;

struct ProbeResult {
  // Stays false when a pipe or the spawn fails; the other fields then keep their defaults.
  bool started = false;
  bool timedOut = false;
  int status = -1;  // as waitpid reports it
  std::string out;
  std::string err;
  // When each stderr line arrived, and when both outputs had closed.
  std::map<std::string, std::chrono::steady_clock::time_point> lineAt;
  std::chrono::steady_clock::time_point closedAt;

  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

struct ProbeOptions {
  // Environment entries "NAME=value" to add; WISP_DEFAULT_LEVEL and TZ are
  // removed from the inherited environment first.
  std::vector<std::string> env;
  // When set, standard output is not read until this stderr line arrives.
  std::string holdStdoutUntil;
  std::chrono::seconds deadline{30};
};

inline ProbeResult RunProbe(const std::vector<std::string>& args, const ProbeOptions& options = {}) {
  ProbeResult result;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // 19 is the length of "WISP_DEFAULT_LEVEL=", so both checks match whole name prefixes;
    // dropping them keeps the caller's environment from changing the probe's level or time zone.
    if (strncmp(*e, "WISP_DEFAULT_LEVEL=", 19) == 0 || strncmp(*e, "TZ=", 3) == 0) continue;
    env.emplace_back(*e);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  // argv and envp point into the strings of env and argStore, which must stay alive and unchanged
  // until posix_spawn returns.
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argStore;
  argStore.push_back(WISP_PROBE_PATH);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the probe; only the dup2 copies on fds 1 and
  // 2 survive exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, WISP_PROBE_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or read would never return 0 and the loop would run until
  // the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  bool outOpen = true, errOpen = true;
  // While held, stdout is left out of the poll set, so the child's stdout pipe can fill up.
  bool outHeld = !options.holdStdoutUntil.empty();
  std::string partial;
  while (outOpen || errOpen) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    int n = 0;
    int outIndex = -1, errIndex = -1;
    if (outOpen && !outHeld) {
      outIndex = n;
      fds[n++] = {outPipe[0], POLLIN, 0};
    }
    if (errOpen) {
      errIndex = n;
      fds[n++] = {errPipe[0], POLLIN, 0};
    }
    // The time left is truncated to milliseconds, and the +1 keeps poll from being given 0 and
    // spinning in the last fraction of a millisecond; a poll error such as EINTR just loops, where
    // the deadline is checked again.
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (poll(fds, n, wait) < 0) continue;
    char buffer[65536];
    // A nonzero revents also covers POLLHUP; a read of 0 or an error then marks that stream
    // closed.
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      ssize_t got = read(outPipe[0], buffer, sizeof buffer);
      if (got > 0) result.out.append(buffer, got);
      else outOpen = false;
    }
    if (errIndex >= 0 && fds[errIndex].revents != 0) {
      ssize_t got = read(errPipe[0], buffer, sizeof buffer);
      if (got > 0) {
        result.err.append(buffer, got);
        // partial keeps an unfinished stderr line across reads, so each line is stamped when its
        // newline arrives.
        partial.append(buffer, got);
        size_t eol;
        while ((eol = partial.find('\n')) != std::string::npos) {
          std::string line = partial.substr(0, eol);
          partial.erase(0, eol + 1);
          result.lineAt.emplace(line, std::chrono::steady_clock::now());
          if (line == options.holdStdoutUntil) outHeld = false;
        }
      } else {
        errOpen = false;
        outHeld = false;  // nothing more can arrive to release it
      }
    }
  }
  result.closedAt = std::chrono::steady_clock::now();
  close(outPipe[0]);
  close(errPipe[0]);
  // Retried on EINTR; after a SIGKILL this also reaps the killed child.
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

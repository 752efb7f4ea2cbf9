#pragma once
// Fixtures of the file and directory operation tests: a fresh temporary
// directory per test, files made in it, and a forked child that runs checks
// as an unprivileged user or with private mounts and hands back the codes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "nimbrel_service/NimbrelWorking.h"
#include "stdout_capture.h"
#include "wisp.h"

namespace fstest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-test-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) {
      path_ = pattern;
      // Reachable by the unprivileged user of the permission checks.
      chmod(path_.c_str(), 0755);
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    // Make everything removable again first: checks lock some folders.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Closes every stream the operations left open, so tests start from empty tables.
inline void ResetTables() {
  for (auto& entry : nimbrel::NimbrelWorking::file_attrib) fclose(entry.second.stream);
  nimbrel::NimbrelWorking::file_attrib.clear();
  for (auto& entry : nimbrel::NimbrelWorking::dir_attrib) closedir(entry.second.stream);
  nimbrel::NimbrelWorking::dir_attrib.clear();
}

// One call of an operation's request form: the request that fill sets up,
// the response the operation gives.
template <class Request, class Response>
Response Ask(void (*operation)(const Request&, Response*), const std::function<void(Request&)>& fill) {
  Request request;
  fill(request);
  Response response;
  operation(request, &response);
  return response;
}

constexpr uid_t kNobody = 65534;

struct ChildOptions {
  bool dropPrivileges = false;  // run as user and group 65534 (when root)
  bool privateMounts = false;   // own mount namespace, nothing shared back
};

// Runs `body` in a forked child and returns the numbers it produced. The child
// ends with _exit, so nothing of this process's teardown runs twice.
inline std::vector<int> InChild(const ChildOptions& options, const std::function<std::vector<int>()>& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (options.privateMounts) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(90);
      }
    }
    if (options.dropPrivileges && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(91);
    }
    std::vector<int> out = body();
    for (int v : out) {
      if (write(fds[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(92);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::vector<int> got;
  int v;
  while (read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) got.push_back(v);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return got;
}

// The log lines written while `body` runs, once the logger has written them.
inline std::vector<std::string> LogLinesOf(const std::function<void()>& body) {
  StdoutCapture cap;
  body();
  wisp::Wispger::Log(wisp::FATAL, "test", "t", 1, "end");
  std::string out;
  eventually(
      [&] {
        out = cap.text();
        return out.find("test: end\n") != std::string::npos;
      },
      30000, 5);
  cap.restore();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!lines.empty()) lines.pop_back();  // the end mark
  return lines;
}

}  // namespace fstest

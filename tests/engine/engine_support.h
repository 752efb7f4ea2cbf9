#pragma once
// What the engine's test programs share: where the program and its plugin
// directory are, temporary directories, file copies, and finding log lines.
#include <dlfcn.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "stdout_capture.h"
#include "temp_dir.h"

namespace engine_support {

// The directory of the running program: the engine's root path.
inline std::string self_dir() {
  char buf[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

inline std::string plugin_dir() { return self_dir() + "/plugin"; }
inline std::string plugin_path(const std::string& name) { return plugin_dir() + "/" + name; }

// The position of the line logged at level with exactly this message (the
// logger writes "<time> [libryl,<LEVEL>,<file>,<function>,<line>,<tid>]:<message>"),
// searching from `from`; npos when there is none.
inline size_t find_line(const std::string& log, const std::string& level, const std::string& message, size_t from = 0) {
  const std::string tag = "[libryl," + level + ",";
  const std::string tail = "]:" + message;
  size_t start = from;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(tag) != std::string::npos && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return start;
    }
    start = end + 1;
  }
  return std::string::npos;
}

// What f logs. Only actions belong in f, no assertions: a failure reported
// while standard output is captured would be lost with it.
template <class F>
std::string log_of(F&& f) {
  StdoutCapture capture;
  f();
  return capture.text();
}

inline void copy_file(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  if (!in || !out) throw std::runtime_error("cannot copy " + from + " to " + to);
  // Explicitly: the umask must not decide what the test sets up.
  if (chmod(to.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + to);
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Removes a file, a symbolic link (not what it points to) or a whole tree.
inline void remove_tree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Clears the group and other write bits (what a umask of 002 leaves set).
inline void clear_group_write(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    chmod(path.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
  }
}

// True when the library at path is mapped in this process.
inline bool is_mapped(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

}  // namespace engine_support

#pragma once
// Redirects standard output (fd 1) into a temporary file for the lifetime of
// the object; text() flushes and returns what was written so far.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

class StdoutCapture {
 public:
  StdoutCapture() {
    const char* dir = getenv("TMPDIR");
    m_path = std::string(dir && *dir ? dir : "/tmp") + "/ryl-stdout-XXXXXX";
    int fd = mkstemp(&m_path[0]);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    fflush(stdout);
    m_saved = dup(1);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() {
    restore();
    unlink(m_path.c_str());
  }
  std::string text() {
    fflush(stdout);
    std::ifstream in(m_path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void restore() {
    if (m_saved >= 0) {
      fflush(stdout);
      dup2(m_saved, 1);
      close(m_saved);
      m_saved = -1;
    }
  }

 private:
  std::string m_path;
  int m_saved = -1;
};

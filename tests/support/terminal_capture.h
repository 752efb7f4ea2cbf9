#pragma once
// Puts standard output (fd 1) on a pseudo-terminal, for tests of what a
// program prints to a terminal only.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

// Standard output on a pseudo-terminal for the object's life; text() reads
// what was written.
class TerminalCapture {
 public:
  TerminalCapture() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) throw std::runtime_error("pty");
    int slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
    if (slave < 0) throw std::runtime_error("pty slave");
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);  // no \n to \r\n translation
    tcsetattr(slave, TCSANOW, &t);
    fflush(stdout);
    m_saved = dup(1);
    dup2(slave, 1);
    close(slave);
  }
  ~TerminalCapture() {
    fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
    close(m_master);
  }
  std::string text() {
    fflush(stdout);
    std::string out;
    char buf[4096];
    struct pollfd p = {m_master, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
      ssize_t n = read(m_master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int m_master = -1;
  int m_saved = -1;
};

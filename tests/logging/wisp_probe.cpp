// A program that logs through wisp as its command line says, so that tests can
// watch a real process: what reaches its standard output, its log file and
// syslog, and how it ends.
//
//   devlog                 first only: give this process a private /dev/log
//                          (own mount namespace, tmpfs over /dev) and print each
//                          datagram it receives to stderr as "syslog:<text>"
//   level N                Wispger::SetLevel(N)
//   quiet 0|1              Wispger::SetQuiet
//   file PATH LEVEL        Wispger::EnableLogFile; stderr "file <result>"
//   nofile                 Wispger::DisableLogFile
//   syslog 1|0 LEVEL       Wispger::EnableSyslog (LOCAL4 when 1); stderr "syslog <result>"
//   nosyslog               Wispger::DisableSyslog
//   log LEVEL MOD FILE LINE TEXT
//   many N LEVEL PREFIX    N lines "PREFIX <i>" from module "m", file "f", line 1
//   stdout closed|full     standard output fails from now on (EBADF or ENOSPC)
//   mark TEXT              stderr "TEXT"
//
// The program returns from main when the commands are done.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wisp.h"

namespace {

void Say(const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

[[noreturn]] void Die(const std::string& what) {
  Say("probe: " + what + ": " + strerror(errno));
  _exit(99);
}

// Sets up a /dev/log that exists only for this process and its children, then
// forks: the child runs the commands, this process collects what it sends.
void PrivateDevLog() {
  if (unshare(CLONE_NEWNS) != 0) Die("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("private mounts");
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) Die("tmpfs on /dev");
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) Die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind /dev/log");
  int big = 4 << 20;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    close(sock);
    Say("child " + std::to_string(getpid()));
    return;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) break;
    Say("syslog:" + std::string(buffer, n));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

void BreakStdout(const std::string& how) {
  fflush(stdout);
  // The descriptor stays taken, so that nothing opened later becomes fd 1.
  int fd = how == "full" ? open("/dev/full", O_WRONLY) : open("/dev/null", O_RDONLY);
  if (fd < 0) Die("open");
  if (dup2(fd, 1) < 0) Die("dup2");
  close(fd);
}

wisp::WispLevel Level(const std::string& text) { return static_cast<wisp::WispLevel>(std::stoi(text)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  auto next = [&]() -> std::string {
    if (i >= args.size()) {
      Say("probe: missing argument");
      _exit(98);
    }
    return args[i++];
  };
  if (!args.empty() && args[0] == "devlog") {
    ++i;
    PrivateDevLog();
  }
  while (i < args.size()) {
    std::string command = next();
    if (command == "level") {
      wisp::Wispger::SetLevel(Level(next()));
    } else if (command == "quiet") {
      wisp::Wispger::SetQuiet(next() == "1");
    } else if (command == "file") {
      std::string path = next();
      bool ok = wisp::Wispger::EnableLogFile(path, Level(next()));
      Say("file " + std::to_string(ok));
    } else if (command == "nofile") {
      wisp::Wispger::DisableLogFile();
    } else if (command == "syslog") {
      bool local4 = next() == "1";
      bool ok = wisp::Wispger::EnableSyslog(local4, Level(next()));
      Say("syslog " + std::to_string(ok));
    } else if (command == "nosyslog") {
      wisp::Wispger::DisableSyslog();
    } else if (command == "log") {
      wisp::WispLevel level = Level(next());
      std::string module = next();
      std::string file = next();
      int line = std::stoi(next());
      std::string text = next();
      wisp::Wispger::Log(level, module, file, line, "%s", text.c_str());
    } else if (command == "many") {
      int count = std::stoi(next());
      wisp::WispLevel level = Level(next());
      std::string prefix = next();
      for (int n = 0; n < count; ++n) {
        wisp::Wispger::Log(level, "m", "f", 1, "%s %d", prefix.c_str(), n);
      }
    } else if (command == "stdout") {
      BreakStdout(next());
    } else if (command == "mark") {
      Say(next());
    } else {
      Say("probe: unknown command " + command);
      return 97;
    }
  }
  return 0;
}

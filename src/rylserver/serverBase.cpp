#include "rylserver/serverBase.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/comm.h"
#include "utils/utils_log.h"

namespace {

// The terminal's settings before the console changed them; restored on every
// way out, including the signals that end the program, whose handler may run
// on any thread: the flag is an atomic, so the handler sees the settings
// whole once it sees it set.
struct termios g_savedTermios;
std::atomic<int> g_termiosSaved{0};

// Whether this process is in the foreground group of the terminal on
// standard input, so that the console may set its modes and read it: a
// shell's background job may not (the terminal would stop the whole server
// for it). A terminal that is not the controlling one has no job control and
// is always ours. Async-signal-safe.
bool inForeground() {
  const int saved = errno;
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  const bool ours = group < 0 ? errno == ENOTTY : group == getpgrp();
  errno = saved;
  return ours;
}

void restoreTerminal() {
  // In the background the terminal is the shell's, which has its own modes.
  if (g_termiosSaved && inForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
}

// Atomic, not a volatile sig_atomic_t: the handler may run on any of the
// server's threads, and the console loop reads it on the main one.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

void onStopSignal(int sig) { g_stopSignal.store(sig); }

void onFatalSignal(int sig) {
  restoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

// The console's raw mode (no echo, no line editing), held only while the
// process is in the terminal's foreground group: a shell job may be moved
// to the background and back (Ctrl-Z, bg, fg) at any time, and the shell
// puts its own modes back whenever a job stops.
class RawTerminal {
 public:
  RawTerminal() {
    if (!isatty(STDIN_FILENO)) return;
    m_terminal = true;
    // Only the signals that would end the program get the handler; one the
    // process ignores (SIGHUP, since the listeners started) stays ignored.
    // The handlers are in place before the terminal changes, so no signal
    // can leave it raw. SIGINT and SIGTERM stop the loop instead (see
    // TakeStopSignals), which restores the terminal on its way out.
    struct sigaction sa = {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignals; ++i) {
      m_caught[i] = sigaction(kSignal[i], nullptr, &m_old[i]) == 0 && !(m_old[i].sa_flags & SA_SIGINFO) &&
                    m_old[i].sa_handler == SIG_DFL && sigaction(kSignal[i], &sa, nullptr) == 0;
    }
  }
  ~RawTerminal() {
    if (!m_terminal) return;
    restoreTerminal();
    g_termiosSaved = 0;
    for (int i = 0; i < kSignals; ++i) {
      if (m_caught[i]) sigaction(kSignal[i], &m_old[i], nullptr);
    }
  }
  // The terminal went away: the console reads no key again.
  void gone() { m_terminal = false; }
  // Whether keys may be read now: the terminal is in the foreground and
  // raw. Called on every pass; puts raw mode back when the terminal is not
  // as the console left it (the first pass, or back in the foreground after
  // the shell took it), keeping the modes found to restore.
  bool ready() {
    if (!m_terminal || !inForeground()) return false;
    struct termios now;
    if (tcgetattr(STDIN_FILENO, &now) != 0) return false;
    if (g_termiosSaved && isRaw(now)) return true;
    g_termiosSaved = 0;  // a signal meanwhile restores nothing half copied
    g_savedTermios = now;
    g_termiosSaved = 1;
    struct termios raw = now;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 1;
    return tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }

 private:
  static bool isRaw(const struct termios& t) {
    return !(t.c_lflag & (ICANON | ECHO)) && t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 1;
  }
  static constexpr int kSignals = 1;
  static constexpr int kSignal[kSignals] = {SIGHUP};
  bool m_terminal = false;
  bool m_caught[kSignals] = {};
  struct sigaction m_old[kSignals];
};

}  // namespace

CServerBaseImp::CServerBaseImp(const std::string& processName, bool flag) : m_processName(processName), m_flag(flag) {}

int CServerBaseImp::Main(int argc, char** argv) {
  int rc = m_owner->OnStart(argc, argv);
  m_started = rc == 0;
  if (!m_started && m_exitWhenInitFailed) return rc;
  RunInteractiveLoop();
  if (!m_stopRequested) Finish(true);
  return rc;
}

int CServerBaseImp::KbHit(int timeoutMs) {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  int ready = poll(&p, 1, timeoutMs);
  if (ready <= 0) return 0;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;  // the terminal went away
  int pending = 0;
  if (ioctl(STDIN_FILENO, FIONREAD, &pending) != 0) return 0;
  return pending > 0 ? pending : 0;
}

void CServerBaseImp::RunInteractiveLoop() {
  m_running = true;
  bool finished = false;
  RawTerminal terminal;
  while (m_running) {
    if (g_stopSignal.load() != 0) {
      // The same ordered stop as 'q'.
      RYL_NOTICE("signal %d received, stopping", g_stopSignal.load());
      m_running = false;
      break;
    }
    if (terminal.ready()) {
      int n = KbHit();
      if (n < 0) terminal.gone();
      char c = 0;
      // Still in the foreground: a stop and bg during the wait leave the
      // typed bytes to the shell.
      if (n > 0 && inForeground() && read(STDIN_FILENO, &c, 1) == 1) {
        if (m_owner->ProcessAppCmd(c)) {
          // handled by the program
        } else if (c == 'Q' || c == 'q') {
          printf("Exiting...\n");
          fflush(stdout);
          m_running = false;
        } else if (c == '\n') {
          printf(">>>");
          fflush(stdout);
          continue;
        } else {
          m_owner->PrintHelpScreen();
        }
      }
    } else {
      // No terminal, or one whose foreground is another job's: no key will
      // come now; the server runs until it is stopped or brought forward.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (m_stopRequested && !finished) {
      Finish(false);
      finished = true;
      m_running = false;
    }
  }
}

bool CServerBaseImp::Finish(bool) {
  RYL_INFO("Service prepared to be finished...");
  if (m_started) m_owner->OnStop();
  RYL_INFO("Service finished");
  return true;
}

void CServerBaseImp::Shutdown() {
  m_stopRequested = true;
  m_running = false;
  RYL_NOTICE("%s", "收到停止消息,结束该进程...");
}

CServerBase::CServerBase(bool flag, const char* secondName) {
  const char* name = CComm::GetProcessName();
  RYL_NOTICE("processName:%s", name);
  snprintf(m_processName, sizeof m_processName, "%s", name);
  if (secondName) snprintf(m_secondName, sizeof m_secondName, "%s", secondName);
  m_imp.reset(new CServerBaseImp(m_processName, flag));
  m_imp->m_owner = this;
}

CServerBase::~CServerBase() = default;

int CServerBase::Main(int argc, char** argv) { return m_imp->Main(argc, argv); }

void CServerBase::TakeStopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the console's wait for a key returns at once.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A server in a shell's background job is never stopped by its terminal.
  // The console leaves the terminal alone there; a terminal call or read
  // that a move to the background catches between its check and the call
  // goes through or fails instead, and log lines go out even under stty
  // tostop.
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
}

int CServerBase::StopSignal() { return g_stopSignal.load(); }

void CServerBase::ExitWhenInitFailed(bool exit) { m_imp->m_exitWhenInitFailed = exit; }

void CServerBase::OnRefresh() {
  m_imp->m_stopRequested = true;
  m_imp->m_running = false;
  RYL_NOTICE("%s", "收到刷新消息，缺省重启进程...");
}

void CServerBase::PrintStartUpScreen() {
  printf("****************************************\n");
  printf("**   %s Started!\n", m_processName);
  printf("****************************************\n\n");
  fflush(stdout);
}

void CServerBase::PrintHelpScreen() {
  // One write: a log line from another thread cannot land inside the screen.
  fputs("H/h: Help\nQ/q: Exit\n\n", stdout);
  fflush(stdout);
}

#include "rylserver/serverBase.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "utils/comm.h"
#include "utils/utils_log.h"

namespace {

// The terminal's settings before the console changed them; restored on every
// way out, including the signals that end the program.
struct termios g_savedTermios;
volatile sig_atomic_t g_termiosSaved = 0;

void restoreTerminal() {
  if (g_termiosSaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
}

volatile sig_atomic_t g_stopSignal = 0;

void onStopSignal(int sig) { g_stopSignal = sig; }

void onFatalSignal(int sig) {
  restoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Raw mode (no echo, no line editing) for as long as it lives.
class RawTerminal {
 public:
  RawTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_savedTermios) != 0) return;
    g_termiosSaved = 1;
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
    struct termios raw = g_savedTermios;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
      release();
      return;
    }
    m_active = true;
  }
  ~RawTerminal() {
    if (!m_active) return;
    restoreTerminal();
    release();
  }
  bool active() const { return m_active; }

 private:
  void release() {
    g_termiosSaved = 0;
    for (int i = 0; i < kSignals; ++i) {
      if (m_caught[i]) sigaction(kSignal[i], &m_old[i], nullptr);
    }
  }
  static constexpr int kSignals = 1;
  static constexpr int kSignal[kSignals] = {SIGHUP};
  bool m_active = false;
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
  bool keys = terminal.active();
  while (m_running) {
    if (g_stopSignal != 0) {
      // The same ordered stop as 'q'.
      RYL_NOTICE("signal %d received, stopping", static_cast<int>(g_stopSignal));
      m_running = false;
      break;
    }
    if (keys) {
      int n = KbHit();
      if (n < 0) keys = false;
      if (n > 0) {
        char c = 0;
        if (read(STDIN_FILENO, &c, 1) == 1) {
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
      }
    } else {
      // No terminal: no key will come; the server runs until it is stopped.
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
}

int CServerBase::StopSignal() { return g_stopSignal; }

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

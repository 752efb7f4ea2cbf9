#pragma once
// The program skeleton of the server: start, a keyboard console on the main
// thread, stop. Used from the main thread only.
#include <atomic>
#include <memory>
#include <string>

class CServerBase;

class CServerBaseImp {
 public:
  CServerBaseImp(const std::string& processName, bool flag);
  virtual ~CServerBaseImp() = default;

  int Main(int argc, char** argv);
  void RunInteractiveLoop();
  // Waits up to timeoutMs for a key: the bytes pending, 0 for none, -1 when
  // the terminal hung up. The console asks only while in the terminal's
  // foreground group.
  int KbHit(int timeoutMs = 200);
  bool Finish(bool);
  void Shutdown();

  CServerBase* m_owner = nullptr;
  std::string m_processName;
  bool m_flag;
  std::atomic<bool> m_stopRequested{false};
  bool m_running = false;
  bool m_started = false;
  bool m_exitWhenInitFailed = false;
};

class CServerBase {
 public:
  CServerBase(bool flag, const char* secondName);
  virtual ~CServerBase();

  virtual int OnStart(int argc, char** argv) = 0;
  virtual void OnStop() = 0;
  virtual void OnRefresh();
  virtual void PrintStartUpScreen();
  virtual void PrintHelpScreen();
  virtual bool ProcessAppCmd(char) { return false; }

  int Main(int argc, char** argv);
  void ExitWhenInitFailed(bool exit);
  // SIGINT and SIGTERM stop the console loop as 'q' does, whatever the
  // process inherited (an ignored SIGINT included) and with or without a
  // terminal; SIGTTOU and SIGTTIN are ignored, so that the terminal never
  // stops a server in the background. Call before any thread starts.
  static void TakeStopSignals();
  // The stop signal that arrived, 0 when none did.
  static int StopSignal();

 protected:
  char m_processName[256] = {0};
  char m_secondName[256] = {0};
  std::unique_ptr<CServerBaseImp> m_imp;
};

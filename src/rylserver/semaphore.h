#pragma once
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

// The single-instance guard: one System V semaphore keyed on the executable's
// path. Used from the main thread only.
class Semaphore {
 public:
  Semaphore() = default;
  ~Semaphore() = default;  // the set outlives the process

  enum class Take {
    kTaken,      // this process holds the guard now
    kRunning,    // a server accepts connections where this one would listen
    kUnguarded,  // the guard could be neither taken nor cleared and no server accepts: start without it (logged)
  };
  // Whether something accepts connections where this server would listen
  // (its configuration's unix socket and TCP port), or a server of this
  // program (serverListensAt) at the platform's own, with those places as
  // text for the log. Asked only when the guard is not free.
  using Probe = std::function<bool(std::string* where)>;
  // How long a holder that accepts nothing is given to start listening: a
  // server takes the guard before it reads its configuration and binds.
  static constexpr std::chrono::seconds kListenGrace{5};

  // Opens or makes the set for path and takes it. The guard is there to keep
  // a second server off the same sockets, so a set that cannot be taken is
  // judged by probe, not by its holder or owner: while something accepts
  // there (a stopped server too), a server runs. A holder that accepts
  // nothing and is alive (this program, or a process this user may not look
  // at) is given kListenGrace to start listening. When nothing accepts, the
  // set guards nothing: it is removed (logged at NOTICE, naming its owner)
  // and made anew when this user may remove it; otherwise the server starts
  // without it (logged at WARN, naming the holder), and its own sockets
  // then keep a second start out, through probe.
  Take take(const char* path, const Probe& probe);
  // Whether the listener that a connection to TCP port at 127.0.0.1, or to
  // the unix socket at path, reaches is a server this start defers to: a
  // process that has the listening socket open and runs this very
  // executable as root, as this process's user or as the platform's user
  // (Systemconf::kServiceUser). The platform's default sockets are places
  // any local user may listen at first, so another program, another user's
  // copy of this one and a process this user may not look at are none.
  static bool serverListensAt(uint16_t tcpPort);
  static bool serverListensAt(const std::string& unixPath);
  // Those users, for the log: "root, uid N or ryl".
  static std::string usersDeferredTo();
  // 1 when a set was created or opened, else 0.
  int init(const char* path, int count);
  int getSemaphoreNum();
  // Takes the semaphore without waiting; the kernel gives it back when the
  // process ends, however it ends. False when another process holds it.
  bool acquire();
  bool release();
  // Removes the set; false (errno set) when it could not be removed.
  bool destory();
  // The set under key that this user may not use: its id, owner and mode,
  // from the kernel's table, which every user may read; *removal says how
  // to remove it.
  static std::string describeUnusable(key_t key, std::string* removal);

 private:
  int m_semId = -1;
};

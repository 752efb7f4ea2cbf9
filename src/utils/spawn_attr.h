#pragma once
// Spawn attributes for the commands the server starts; any thread.

#include <signal.h>
#include <spawn.h>

namespace utility {

// The server ignores SIGTTOU and SIGTTIN for itself; a command that
// inherited that could never be stopped by a terminal, so it gets them at
// their defaults. `attr` is initialised here; the caller destroys it.
inline void InitSpawnAttrWithTerminalSignals(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTTOU);
  sigaddset(&defaults, SIGTTIN);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF);
}

}  // namespace utility

#pragma once
// Starts the real rylserver program (RYLSERVER_BIN, given by the build) for a
// test in the sandbox and waits until it serves TCP 9999 and its unix socket.
#include <memory>
#include <string>
#include <thread>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"

// Both listeners must accept: the TCP one listens first, and a killed
// server's socket file stays behind until the new server's unix listener
// replaces it, so the file alone says nothing.
inline bool rylServerServing(int timeoutMs) {
  return eventually(
      [] {
        int fd = rawsock::tcpConnect(9999);
        if (fd < 0) return false;
        close(fd);
        fd = rawsock::unixConnect("/var/tmp/ryl/rylserver");
        if (fd < 0) return false;
        close(fd);
        return true;
      },
      timeoutMs, 20);
}

// Nothing accepts at TCP 9999 or at the unix socket. A killed server is not
// gone with its process: a command it was starting (posix_spawn) holds a copy
// of all its descriptors until that child's exec closes them, and on a loaded
// machine that takes tens of milliseconds. Meanwhile its listeners still
// accept, though nobody serves them: a new server would take them for a
// running one and stop, and a client that connects then is reset once they go.
inline bool rylServerGone(int timeoutMs) {
  return eventually(
      [] {
        int tcp = rawsock::tcpConnect(9999);
        int local = rawsock::unixConnect("/var/tmp/ryl/rylserver");
        if (tcp >= 0) close(tcp);
        if (local >= 0) close(local);
        return tcp < 0 && local < 0;
      },
      timeoutMs, 20);
}

// With options: arguments, and settings in its environment (such as the
// server's test-only ones). Once the last server's listeners are gone (at
// once, unless one was just killed), so that what then accepts is the new one.
inline std::unique_ptr<TestProcess> startRylServer(const TestProcess::Options& options, int timeoutMs = 10000) {
  if (!rylServerGone(timeoutMs)) return nullptr;
  auto server = std::make_unique<TestProcess>(RYLSERVER_BIN, options);
  if (!rylServerServing(timeoutMs)) return nullptr;
  return server;
}

inline std::unique_ptr<TestProcess> startRylServer(int timeoutMs = 10000) {
  return startRylServer(TestProcess::Options(), timeoutMs);
}

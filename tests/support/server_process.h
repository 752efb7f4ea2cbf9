#pragma once
// Starts the real rylserver program (RYLSERVER_BIN, given by the build) for a
// test in the sandbox and waits until it serves TCP 9999 and its unix socket.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"

inline bool rylServerServing(int timeoutMs) {
  return eventually(
      [] {
        int fd = rawsock::tcpConnect(9999);
        if (fd < 0) return false;
        close(fd);
        struct stat st;
        return stat("/var/tmp/ryl/rylserver", &st) == 0;
      },
      timeoutMs, 20);
}

inline std::unique_ptr<TestProcess> startRylServer(int timeoutMs = 10000) {
  auto server = std::make_unique<TestProcess>(RYLSERVER_BIN);
  if (!rylServerServing(timeoutMs)) return nullptr;
  return server;
}

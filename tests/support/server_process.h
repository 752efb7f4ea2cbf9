#pragma once
// Starts the real rylserver program (RYLSERVER_BIN, given by the build) for a
// test in the sandbox and waits until it serves TCP 9999 and its unix socket.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>

#include "process.h"
#include "raw_socket.h"

inline bool rylServerServing(int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    struct stat st;
    int fd = rawsock::tcpConnect(9999);
    if (fd >= 0) {
      close(fd);
      if (stat("/var/tmp/ryl/rylserver", &st) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::unique_ptr<TestProcess> startRylServer(int timeoutMs = 10000) {
  auto server = std::make_unique<TestProcess>(RYLSERVER_BIN);
  if (!rylServerServing(timeoutMs)) return nullptr;
  return server;
}

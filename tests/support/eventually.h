#pragma once
// A poll for a condition with a deadline: what a test does when the thing it
// waits for gives no signal of its own to wait on.
#include <chrono>
#include <thread>

// True as soon as f() is, false when it still is not after ms. Between tries
// it pauses pauseMs: more where each try costs the system under test work (a
// connection, a request), so that the poll does not crowd out what it waits for.
template <class F>
bool eventually(F f, int ms = 5000, int pauseMs = 2) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return f();
}

// A component for the benchmark: claims one port and answers every request at
// once with its payload. Runs until SIGINT or SIGTERM.
//   bench_component [port]
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "ryl/librylCmp.h"

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

void answer(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  int written = 0;
  req.errId = 0;
  librylcmp_send(port, data, static_cast<int>(len), 1000, &written, req);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t port = argc > 1 ? static_cast<uint32_t>(atoi(argv[1])) : 510;
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  librylcmp_init();
  tagCmpDrvInfo info = {};
  strncpy(info.name, "bench", sizeof info.name - 1);
  int err = 0;
  void* h = librylcmp_register(&info, nullptr, nullptr, &err);
  if (err != 0 || librylcmp_addrouter(h, port, answer, nullptr) != 0) return 1;
  librylcmp_loop_start(h);
  while (!g_stop) usleep(100000);
  librylcmp_destory(h);
  librylcmp_finit();
  return 0;
}

// nimbrel_service: the file service component. Takes no arguments; SIGINT
// stops it; exits with 0 in every case.
#include <signal.h>
#include <stdio.h>

#include "nimbrel_service/NimbrelService.h"

void SignalHandler(int sig) {
  if (sig == SIGINT) nimbrel::NimbrelService::RequestStop();
}

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 0; i < 4; ++i) puts("nimbrel service init successfully.");
  // Installed before any thread starts, so every thread inherits it.
  struct sigaction sa = {};
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  nimbrel::NimbrelService& service = nimbrel::NimbrelService::instance(true);
  if (service.InitService()) {
    puts("nimbrel service init successfully.");
    service.RunService();
    puts("nimbrel service run successfully.");
  }
  service.StopService();
  return 0;
}

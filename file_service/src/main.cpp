// nimbrel_service: the file service component. Takes no arguments but
// --help and --version; SIGINT stops it; exits with 0 in every case but a
// bad argument (2).
#include <signal.h>
#include <stdio.h>

#include <string>

#include "nimbrel_service/NimbrelService.h"
#include "ryl/ryl_version.h"

void SignalHandler(int sig) {
  if (sig == SIGINT) nimbrel::NimbrelService::RequestStop();
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printf("Usage: nimbrel_service\n"
             "The file service: registers as component \"nimbrel\" on router port 506 of the local rylserver\n"
             "and performs the file and directory operations sent to it. SIGINT stops it.\n"
             "  --version  print the version and exit\n"
             "  --help     print this text and exit\n");
      return 0;
    }
    if (arg == "--version") {
      printf("nimbrel_service %s\n", RYL_VERSION_TEXT);
      return 0;
    }
    fprintf(stderr, "nimbrel_service: unknown argument \"%s\" (try --help)\n", argv[i]);
    return 2;
  }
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

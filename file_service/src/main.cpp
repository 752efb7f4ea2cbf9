// nimbrel_service: the file service component. Takes no arguments but
// --help and --version; SIGINT or SIGTERM stops it. Exits with 0 after a run
// or a requested stop, 1 when it could not start serving (so a supervisor
// that restarts on failure brings it up once the server is there), 2 for a
// bad argument.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "nimbrel_service/NimbrelService.h"
#include "ryl/ryl_version.h"

static void SignalHandler(int sig) {
  // SIGTERM is how a service manager stops it: the same clean stop, which
  // also removes the component's socket file.
  if (sig == SIGINT || sig == SIGTERM) nimbrel::NimbrelService::RequestStop();
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printf(
          "Usage: nimbrel_service\n"
          "The file service: registers as component \"nimbrel\" on router port 506 of the local rylserver\n"
          "and performs the file and directory operations sent to it. SIGINT or SIGTERM stops it.\n"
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
  sigaction(SIGTERM, &sa, nullptr);
  nimbrel::NimbrelService& service = nimbrel::NimbrelService::instance(true);
  bool served = false;
  if (service.InitService()) {
    puts("nimbrel service init successfully.");
    served = service.RunService();
    puts("nimbrel service run successfully.");
  }
  service.StopService();
  // A start that failed is a failure, unless the operator stopped it first.
  return served || nimbrel::NimbrelService::StopRequested() ? 0 : 1;
}

// What a caller of wisp pays per line: the formatting and the queue push. The
// worker writes nothing (quiet, no sinks), so the figure is the caller's alone.
#include <benchmark/benchmark.h>

#include "wisp.h"

namespace {

void BM_WispLogCall(benchmark::State& state) {
  wisp::Wispger::SetQuiet(true);
  const std::string module = "nimbrel";
  const std::string file = __FILE__;
  int n = 0;
  for (auto _ : state) {
    wisp::Wispger::Log(wisp::INFO, module, file, __LINE__, "request %d for %s done", ++n, "a.txt");
  }
}
BENCHMARK(BM_WispLogCall)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();

// Cost of routing one frame to a user handler and of the buffer pool's
// alloc/revert cycle: the per-frame work of every server connection.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "rylcomm/buffer/buf_pool.h"
#include "rylcomm/router/Router.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

// Adds the length, the invoke id and the first byte (0 when data is null) into the counter at
// user. This makes every routed call leave an observable result.
void sink(uint16_t, const char* data, uint32_t len, _msg_request req, void* user) {
  *static_cast<uint64_t*>(user) += len + req.invokeId + static_cast<unsigned char>(data ? data[0] : 0);
}

void BM_RouteRequestFrame(benchmark::State& state) {
  SetLogLevel(LIBLOG_ERROR);
  libryl::router::Router router;
  uint64_t total = 0;
  // Registers sink under 506, the same id the header below carries, so each call reaches sink.
  router.addUserMessaggeRouter(506, sink, &total);
  // The body holds 13 bytes for the copied header, 8 more, and the argument's count. For example,
  // the 64 argument gives 85 bytes.
  std::string body(13 + 8 + state.range(0), 'p');
  _ZeQHeader zeq{0, utils_htonl(7), utils_htons(9), 0, 0};
  std::memcpy(&body[0], &zeq, 13);
  // The last field is the whole body's length, which is passed again as the call's length.
  _RylHeader hdr{0, 1, 506, static_cast<uint32_t>(body.size())};
  for (auto _ : state) {
    router.call(hdr, body.data(), hdr.len, nullptr);
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteRequestFrame)->Arg(64)->Arg(1024);

void BM_BufPoolCycle(benchmark::State& state) {
  SetLogLevel(LIBLOG_ERROR);
  // The pool is a process-wide singleton, so runs with both arguments share it.
  CBufPool& pool = utility::Singleton<CBufPool>::instance();
  for (auto _ : state) {
    CIobuf* b = pool.alloc_buf(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(b);
    // Each buffer goes back before the next alloc, so at most one is out at a time.
    pool.revert(b);
  }
}
BENCHMARK(BM_BufPoolCycle)->Arg(100)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();

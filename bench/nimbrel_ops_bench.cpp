// Cost of the file service's busiest operations on a real file: a read into
// the reply's data, and one listing step of a directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nimbrel_service/NimbrelWorking.h"

namespace {

using nimbrel::NimbrelWorking;
namespace fs = std::filesystem;

// Makes a fresh, uniquely named directory under TMPDIR, or under /tmp when TMPDIR is unset or
// empty. It returns an empty string if mkdtemp fails.
std::string Scratch() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer in place, so on success the pattern itself holds the
  // created path.
  return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

void BM_FileReadRequest(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  const std::string dir = Scratch();
  const std::string path = dir + "/data";
  // The temporary stream is closed at the end of this statement, so all size bytes are on disk
  // before the service opens the file.
  std::ofstream(path, std::ios::binary) << std::string(size, 'r');
  fileio::file::FileOpenRequest open;
  open.set_filename(path);
  open.set_mode(fileio::common::MREAD);
  fileio::file::FileOpenResponse opened;
  NimbrelWorking::NimbrelFileOpen(open, &opened);
  fileio::file::FileReadRequest read;
  read.set_handler(opened.handler());
  // Each request asks for the whole file, so one pass moves exactly size bytes.
  read.set_size(size);
  for (auto _ : state) {
    fileio::common::FileErrors err;
    // Rewinding to offset 0 on every pass makes each read start at the beginning of the file, not
    // where the previous read stopped.
    NimbrelWorking::NimbrelFileSetPos(opened.handler(), 0, &err);
    fileio::file::FileReadResponse reply;
    NimbrelWorking::NimbrelFileRead(read, &reply);
    benchmark::DoNotOptimize(reply.data().data());
  }
  // Reports bytes per second. For example, 1000 iterations at the 4096 argument give 4,096,000
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  fileio::common::FileErrors err;
  NimbrelWorking::NimbrelFileClose(opened.handler(), &err);
  fs::remove_all(dir);
}
BENCHMARK(BM_FileReadRequest)->Arg(4096)->Arg(1 << 20)->Arg(NimbrelWorking::kMaxReadSize);

void BM_DirListStep(benchmark::State& state) {
  const std::string dir = Scratch();
  // Creates 64 small files, each holding its own index, so the listing has entries to return.
  for (int i = 0; i < 64; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << i;
  fileio::dir::DirOpenRequest open;
  open.set_dirname(dir);
  fileio::dir::DirOpenResponse opened;
  NimbrelWorking::NimbrelDirOpen(open, &opened);
  fileio::dir::DirListRequest list;
  list.set_handler(opened.handler());
  for (auto _ : state) {
    fileio::dir::DirListResponse reply;
    // The same request on the one open handle is sent on every pass, so each iteration times a
    // single listing call.
    NimbrelWorking::NimbrelDirList(list, &reply);
    benchmark::DoNotOptimize(reply.entry().size());
  }
  fileio::common::FileErrors err;
  // The handle is closed before the directory and its files are removed.
  NimbrelWorking::NimbrelDirClose(opened.handler(), &err);
  fs::remove_all(dir);
}
BENCHMARK(BM_DirListStep);

}  // namespace

BENCHMARK_MAIN();

// Reads through the real server and file service on loopback, beside the same
// work done directly on the file system. Expects rylserver and
// nimbrel_service to run (bench/run_file_service_bench starts both in the
// sandbox). Prints one line per figure; exits non-zero on a wrong answer.
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fileio.pb.h"
#include "ryl/libryl.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace common = fileio::common;

// The one connection every call uses; main sets it before the first call.
void* g_conn = nullptr;
// Receives each reply. The reply stays valid only until the next call overwrites it.
std::vector<char> g_buf(1 << 21);

// Sends the serialized request and waits for its reply. Returns false if the send reports no
// bytes, the receive gets none, libryl_get_errno is nonzero afterwards, or the bytes do not parse
// as a response.
bool call(uint32_t offset, const fileio::FileServiceProtocol& request, fileio::FileServiceProtocolResponse* response) {
  std::string bytes = request.SerializeAsString();
  if (libryl_sync_send(g_conn, 506, 1026, offset, bytes.data(), static_cast<int>(bytes.size()), 2000) <= 0)
    return false;
  int n = libryl_sync_recv(g_conn, nullptr, g_buf.data(), static_cast<int>(g_buf.size()), 5000);
  return n > 0 && libryl_get_errno() == 0 && response->ParseFromArray(g_buf.data(), n);
}

// Takes v by value, so sorting leaves the caller's samples in order. The index p * size is clamped
// to the last element. For example, 2000 samples at p = 0.99 pick index 1980, and p = 0.5 picks
// index 1000.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 50;
  int pings = argc > 2 ? atoi(argv[2]) : 2000;
  const std::string path = "/tmp/bench-1MiB";
  std::string content(1 << 20, '\0');
  // Byte i is (i * 31 + 7) wrapped to a char, so chunks that come back shifted or out of order
  // fail the compare.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  // The temporary stream is flushed and closed at the end of this statement, before the service
  // opens the file.
  std::ofstream(path, std::ios::binary) << content;

  libryl_init();
  g_conn = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  if (g_conn == nullptr) return 2;

  // 1 MiB in 64 KiB reads through the service.
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    fileio::FileServiceProtocol req;
    fileio::FileServiceProtocolResponse resp;
    req.mutable_file_request()->mutable_file_open()->set_filename(path);
    req.mutable_file_request()->mutable_file_open()->set_mode(common::MREAD);
    if (!call(1, req, &resp)) return 3;
    uint64_t h = resp.file_response().file_open().handler();
    std::string got;
    // Reads until a reply holds fewer than 64 KiB. Since 1 MiB is 16 full chunks, the seventeenth
    // read, which returns 0 bytes, ends the loop.
    for (;;) {
      req.Clear();
      req.mutable_file_request()->mutable_file_read()->set_handler(h);
      req.mutable_file_request()->mutable_file_read()->set_size(64 * 1024);
      if (!call(3, req, &resp)) return 4;
      const std::string& data = resp.file_response().file_read().data();
      got += data;
      if (data.size() < 64 * 1024) break;
    }
    // Checks the whole megabyte after every round, so the speed figure counts only correct reads.
    if (got != content) {
      fprintf(stderr, "wrong bytes read through the service\n");
      return 5;
    }
    req.Clear();
    req.mutable_file_request()->mutable_file_close()->set_handler(h);
    if (!call(2, req, &resp)) return 6;
  }
  double serviceSecs = std::chrono::duration<double>(Clock::now() - start).count();

  start = Clock::now();
  std::vector<char> chunk(64 * 1024);
  // The same 1 MiB in 64 KiB stdio reads, timed for comparison.
  for (int r = 0; r < rounds; ++r) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string got;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), f)) > 0) got.append(chunk.data(), n);
    fclose(f);
    if (got != content) return 7;
  }
  double directSecs = std::chrono::duration<double>(Clock::now() - start).count();

  // Small requests: get-size round trips, against stat directly.
  std::vector<double> service, direct;
  // Built once and sent unchanged on every ping.
  fileio::FileServiceProtocol sizeReq;
  sizeReq.mutable_file_request()->mutable_file_get_size()->set_filename(path);
  for (int i = 0; i < pings; ++i) {
    fileio::FileServiceProtocolResponse resp;
    auto t0 = Clock::now();
    // The service time includes serializing, sending, receiving and parsing. The size returned
    // must equal 1048576, or the program exits with 8.
    if (!call(13, sizeReq, &resp) || resp.file_response().file_get_size().size() != content.size()) return 8;
    service.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    struct stat st;
    t0 = Clock::now();
    stat(path.c_str(), &st);
    direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Each round moves 1 MiB, so rounds is the MiB read on each side.
  double mib = rounds * 1.0;
  printf("read 1 MiB in 64 KiB reads   service %8.1f MB/s   direct %8.1f MB/s\n", mib / serviceSecs, mib / directSecs);
  printf("get-size round trip p50      service %8.1f us     direct %8.2f us\n", percentile(service, 0.50),
         percentile(direct, 0.50));
  printf("get-size round trip p99      service %8.1f us     direct %8.2f us\n", percentile(service, 0.99),
         percentile(direct, 0.99));
  libryl_destory();
  return 0;
}

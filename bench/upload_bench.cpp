// Upload throughput: a 64 MiB file sent with RylFileTransfer through the
// real server (TCP, port 200), beside copying it locally in 8 KiB steps and
// beside writing it through the file service (port 506) in 8 KiB writes, in
// the same run, interleaved over rounds. The upload sends one 8192-byte
// packet and waits for its answer, so its ceiling is 8 KiB per round trip:
// the echo round trip of an 8 KiB frame over TCP is measured too, and the
// target printed beside it is 0.8 x 8 KiB per that round trip. Expects
// rylserver and nimbrel_service to run (bench/run_file_service_bench starts
// both); exits non-zero on a wrong byte or a failed upload.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fileio.pb.h"
#include "ryl/libryl.h"

namespace {

using Clock = std::chrono::steady_clock;
// The file is 64 MiB (67108864 bytes), while each rate below divides by 1e6, so the printed
// figures are decimal MB/s.
constexpr size_t kFileBytes = 64u << 20;
// One step size serves three jobs: the local copy's buffer, each file-service write, and the echo
// payload.
constexpr size_t kStep = 8192;

// Reads the whole file into memory. A file that cannot be opened gives an empty string, so the
// comparison against the content fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorts a copy. With an even count it takes the upper of the two middle values: for 4 values that
// is index 2. Empty input gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Holds the upload's final state, guarded by the mutex. Status stays -1 until the callback reports
// a status of 2 or higher; uploadSecs counts only 2 as success.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  int status = -1;
  int error = 0;
  // Calls with a status below 2 are ignored. A final status is stored under the lock and the
  // waiter is notified, so the wait_for predicate sees it.
  static int on(_RylDeviceId, int, float, int error, int status, void* user) {
    auto* self = static_cast<Done*>(user);
    if (status >= 2) {
      std::lock_guard<std::mutex> lock(self->m);
      self->status = status;
      self->error = error;
      self->cv.notify_all();
    }
    return 0;
  }
};

// The timing covers the RylFileTransfer call plus the wait for a final status. It returns -1 if
// the transfer does not start, if five minutes pass, or if the final status is not 2.
double uploadSecs(const _RylDeviceAddr& dev, const std::string& src, const std::string& dir) {
  Done done;
  auto t0 = Clock::now();
  if (RylFileTransfer(dev, 0, 0, src.c_str(), dir.c_str(), &Done::on, &done) < 0) return -1;
  std::unique_lock<std::mutex> lock(done.m);
  if (!done.cv.wait_for(lock, std::chrono::minutes(5), [&] { return done.status >= 2; }) || done.status != 2) {
    fprintf(stderr, "upload failed: status %d error %d\n", done.status, done.error);
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The timing includes both fopen calls and both fclose calls, so the stdio buffer flushed at close
// is counted too.
double copySecs(const std::string& src, const std::string& dst) {
  auto t0 = Clock::now();
  FILE* in = fopen(src.c_str(), "rb");
  FILE* out = fopen(dst.c_str(), "wb");
  if (!in || !out) return -1;
  std::vector<char> buf(kStep);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) fwrite(buf.data(), 1, n, out);
  fclose(in);
  fclose(out);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A request to file-service port 506, group 1026; the offset picks the operation (1 open, 2 close,
// 4 write here). The static 64 KiB reply buffer is shared across calls. It succeeds only if the
// send returns a positive count, the receive gets bytes, the library errno is 0, and the reply
// parses.
bool call(void* conn, uint32_t offset, const fileio::FileServiceProtocol& request,
          fileio::FileServiceProtocolResponse* response) {
  static std::vector<char> buf(1 << 16);
  std::string bytes = request.SerializeAsString();
  if (libryl_sync_send(conn, 506, 1026, offset, bytes.data(), static_cast<int>(bytes.size()), 2000) <= 0) return false;
  int n = libryl_sync_recv(conn, nullptr, buf.data(), static_cast<int>(buf.size()), 5000);
  return n > 0 && libryl_get_errno() == 0 && response->ParseFromArray(buf.data(), n);
}

// Open in MWRITE, take the returned handler, then write 8 KiB chunks and close. For 64 MiB that is
// 8192 write calls, each a full round trip; substr would shorten a final partial chunk.
double serviceSecs(void* conn, const std::string& content, const std::string& dst) {
  auto t0 = Clock::now();
  fileio::FileServiceProtocol req;
  fileio::FileServiceProtocolResponse resp;
  req.mutable_file_request()->mutable_file_open()->set_filename(dst);
  req.mutable_file_request()->mutable_file_open()->set_mode(fileio::common::MWRITE);
  if (!call(conn, 1, req, &resp)) return -1;
  const uint64_t h = resp.file_response().file_open().handler();
  for (size_t at = 0; at < content.size(); at += kStep) {
    req.Clear();
    req.mutable_file_request()->mutable_file_write()->set_handler(h);
    req.mutable_file_request()->mutable_file_write()->set_data(content.substr(at, kStep));
    if (!call(conn, 4, req, &resp)) return -1;
  }
  req.Clear();
  req.mutable_file_request()->mutable_file_close()->set_handler(h);
  if (!call(conn, 2, req, &resp)) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 3;
  const std::string src = "/tmp/upload-64MiB", dir = "/tmp/upload-dst";
  mkdir(dir.c_str(), 0755);
  std::string content(kFileBytes, '\0');
  // Each byte depends on its index and on its 8 KiB block number, so a lost, swapped or shifted
  // block shows up. Byte 0 is 0, but byte 8192 is 1, because 8192*131 is a multiple of 256.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 8192) & 0xFF);
  std::ofstream(src, std::ios::binary) << content;

  libryl_init();
  uint8_t raw[6];
  libryl_getLocalRylDeviceId(raw);
  _RylDeviceAddr dev;
  memcpy(dev.id.id, raw, 6);
  // Uploads go through port 200 of the local device.
  dev.port = 200;
  _RylDeviceId id = dev.id;
  // The TCP instance carries the echo pings. The unix-domain instance carries the file-service
  // writes.
  void* tcp = libryl_createInstance(&id, LIBRYL_CONN_TCP);
  void* local = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  if (tcp == nullptr || local == nullptr) return 2;

  std::vector<double> up, copy, svc, rtt;
  const std::string ping(kStep, 'p');
  std::vector<char> back(kStep + 64);
  for (int r = 0; r < rounds; ++r) {
    double s = uploadSecs(dev, src, dir);
    // The upload lands in dir under the source's file name. Exit codes: 3 for the upload, 4 for
    // the copy, 5 for the service, 6 for the echo.
    if (s < 0 || slurp(dir + "/upload-64MiB") != content) return 3;
    // A 2 s upload gives 67108864 / 2 / 1e6 = 33.6 MB/s.
    up.push_back(kFileBytes / s / 1e6);
    s = copySecs(src, "/tmp/upload-copy");
    if (s < 0) return 4;
    copy.push_back(kFileBytes / s / 1e6);
    s = serviceSecs(local, content, "/tmp/upload-service");
    if (s < 0 || slurp("/tmp/upload-service") != content) return 5;
    svc.push_back(kFileBytes / s / 1e6);
    // 1000 echo round trips per round to port 100. Each reply must be exactly 8192 bytes.
    for (int i = 0; i < 1000; ++i) {
      auto t0 = Clock::now();
      if (libryl_sync_send(tcp, 100, 0, 0, ping.data(), static_cast<int>(ping.size()), 2000) <= 0 ||
          libryl_sync_recv(tcp, nullptr, back.data(), static_cast<int>(back.size()), 2000) != static_cast<int>(kStep))
        return 6;
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  const double rttUs = median(rtt);
  // With a 100 us round trip, 8192 / 1e-4 / 1e6 = 81.9 MB/s; that is the ceiling for one 8 KiB
  // packet per round trip.
  const double ceiling = kStep / (rttUs * 1e-6) / 1e6;
  printf("upload 64 MiB, 8 KiB packets, TCP      %8.1f MB/s  (x %.2f of 8 KiB per echo round trip)\n", median(up),
         median(up) / ceiling);
  printf("copy locally, 8 KiB steps              %8.1f MB/s\n", median(copy));
  printf("write through the file service, 8 KiB  %8.1f MB/s\n", median(svc));
  printf(
      "echo round trip, 8 KiB, TCP p50        %8.1f us  -> 8 KiB per round trip %.1f MB/s, target 0.8 x = %.1f MB/s\n",
      rttUs, ceiling, 0.8 * ceiling);
  return 0;
}

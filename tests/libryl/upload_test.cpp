// RylFileTransfer against the real server's port 200: the callbacks and
// statuses of each case, the file that arrives, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ryl/libryl.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

struct Report {
  int id, error, status;
  float progress;
  int order;  // across every transfer of the process
};
std::atomic<int> g_order{0};

struct Progress {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Report> reports;
  int cancelAtStatus1 = -1;  // the n-th status-1 report returns -1
  bool cancelAtStatus0 = false;
  static int on(_RylDeviceId, int id, float progress, int error, int status, void* user) {
    auto* self = static_cast<Progress*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->reports.push_back({id, error, status, progress, g_order++});
    self->cv.notify_all();
    if (status == 0 && self->cancelAtStatus0) return -1;
    if (status == 1 && self->cancelAtStatus1-- == 0) return -1;
    return 0;
  }
  // Until a final report (status 2 or 3) or timeoutMs.
  bool waitFinal(int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const Report& r : reports) {
        if (r.status >= 2) return true;
      }
      return false;
    });
  }
  std::vector<Report> all() {
    std::lock_guard<std::mutex> lock(m);
    return reports;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
    server = startRylServer();
    ASSERT_NE(server, nullptr);
    libryl_init();
    uint8_t raw[6];
    ASSERT_EQ(libryl_getLocalRylDeviceId(raw), 0);
    memcpy(dev.id.id, raw, 6);
    dev.port = 200;
    mkdir(src.c_str(), 0755);
    mkdir(dst.c_str(), 0755);
  }
  std::string file(const std::string& name, const std::string& content) {
    std::ofstream(src + "/" + name, std::ios::binary) << content;
    return src + "/" + name;
  }
  std::unique_ptr<TestProcess> server;
  _RylDeviceAddr dev;
  const std::string src = "/tmp/up-src", dst = "/tmp/up-dst";
};

// The sizes of the table: every report in order, the file whole.
TEST_F(Uploads, SizesProgressAndStatuses) {
  struct Case {
    size_t size;
    std::vector<float> progress;  // of the status-1 reports
  };
  const Case cases[] = {{8193, {0, 0.5f}}, {16384, {0, 0.5f}}, {0, {0}}, {100, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "f" + std::to_string(c.size);
    const std::string content = pattern(c.size);
    Progress p;
    int id = RylFileTransfer(dev, 1, 2, file(name, content).c_str(), dst.c_str(), &Progress::on, &p);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(p.waitFinal());
    std::this_thread::sleep_for(50ms);  // nothing may follow the final report
    std::vector<Report> r = p.all();
    ASSERT_EQ(r.size(), 2 + c.progress.size());
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].progress, 0);
    for (size_t i = 0; i < c.progress.size(); ++i) {
      EXPECT_EQ(r[1 + i].status, 1);
      EXPECT_FLOAT_EQ(r[1 + i].progress, c.progress[i]);
    }
    EXPECT_EQ(r.back().status, 2);
    EXPECT_EQ(r.back().error, 0);
    EXPECT_FLOAT_EQ(r.back().progress, 1.0f);
    for (const Report& x : r) EXPECT_EQ(x.id, id);
    EXPECT_EQ(slurp(dst + "/" + name), content);
  }
}

// Refused at once: a missing file, a FIFO (never waited on), a path that
// does not fit. One report each, status 0 with the error.
TEST_F(Uploads, RefusedSources) {
  mkfifo((src + "/fifo").c_str(), 0644);
  // 4 GiB: sizes travel as 32-bit numbers (a sparse file, made at once).
  {
    std::ofstream(src + "/huge");
    ASSERT_EQ(truncate((src + "/huge").c_str(), int64_t{4} << 30), 0);
  }
  struct Case {
    std::string path, dir;
    int error;
  };
  const Case cases[] = {{src + "/missing", dst, 12289},
                        {src + "/fifo", dst, 12289},
                        {src + "/huge", dst, 12289},
                        {src + "/" + std::string(300, 'p'), dst, 8196},
                        {file("ok", "x"), std::string(300, 'd'), 8196}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    Progress p;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_GE(RylFileTransfer(dev, 0, 0, c.path.c_str(), c.dir.c_str(), &Progress::on, &p), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    std::this_thread::sleep_for(200ms);
    std::vector<Report> r = p.all();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].error, c.error);
  }
}

// Cancelled after the information packet: no more reports, and the next
// upload to the device goes through; a local path without '/' keeps its name.
TEST_F(Uploads, CancelThenUploadAgain) {
  Progress cancelled;
  cancelled.cancelAtStatus1 = 0;
  ASSERT_GE(RylFileTransfer(dev, 0, 0, file("big", pattern(100000)).c_str(), dst.c_str(), &Progress::on, &cancelled),
            0);
  std::this_thread::sleep_for(500ms);
  std::vector<Report> r = cancelled.all();
  ASSERT_EQ(r.size(), 2u) << "reports after a cancel";
  EXPECT_EQ(r[1].status, 1);

  // Cancelled before the start: nothing reaches the device.
  Progress early;
  early.cancelAtStatus0 = true;
  ASSERT_GE(RylFileTransfer(dev, 0, 0, file("never", "x").c_str(), dst.c_str(), &Progress::on, &early), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(early.all().size(), 1u);
  struct stat st;
  EXPECT_NE(stat((dst + "/never").c_str(), &st), 0) << "a cancelled upload reached the device";

  ASSERT_EQ(chdir(src.c_str()), 0);
  file("plain-name", "content");
  Progress again;
  ASSERT_GE(RylFileTransfer(dev, 0, 0, "plain-name", dst.c_str(), &Progress::on, &again), 0);
  ASSERT_TRUE(again.waitFinal());
  EXPECT_EQ(again.all().back().status, 2);
  EXPECT_EQ(slurp(dst + "/plain-name"), "content");
}

// Two queued together run one after the other; libryl_destory between two
// uploads to one device does not break the second.
TEST_F(Uploads, InOrderAndAcrossLibrylDestory) {
  Progress a, b;
  ASSERT_GE(RylFileTransfer(dev, 0, 0, file("a", pattern(50000)).c_str(), dst.c_str(), &Progress::on, &a), 0);
  ASSERT_GE(RylFileTransfer(dev, 0, 0, file("b", pattern(20000)).c_str(), dst.c_str(), &Progress::on, &b), 0);
  ASSERT_TRUE(a.waitFinal());
  ASSERT_TRUE(b.waitFinal());
  std::vector<Report> ra = a.all(), rb = b.all();
  EXPECT_EQ(ra.back().status, 2);
  EXPECT_EQ(rb.back().status, 2);
  ASSERT_GE(rb.size(), 2u);
  EXPECT_GT(rb[1].order, ra.back().order) << "the second upload started before the first had ended";
  EXPECT_EQ(slurp(dst + "/b"), pattern(20000));

  libryl_destory();
  Progress c;
  ASSERT_GE(RylFileTransfer(dev, 0, 0, file("c", pattern(9000)).c_str(), dst.c_str(), &Progress::on, &c), 0);
  ASSERT_TRUE(c.waitFinal());
  EXPECT_EQ(c.all().back().status, 2) << "the upload after libryl_destory failed";
  EXPECT_EQ(slurp(dst + "/c"), pattern(9000));
}

// No server on the device: the first packet fails, 12294 with status 3.
TEST(UploadsNoServer, TheFirstPacketFails) {
  libryl_init();
  uint8_t raw[6];
  ASSERT_EQ(libryl_getLocalRylDeviceId(raw), 0);
  _RylDeviceAddr dev;
  memcpy(dev.id.id, raw, 6);
  dev.port = 200;
  std::ofstream("/tmp/lonely") << "x";
  Progress p;
  ASSERT_GE(RylFileTransfer(dev, 0, 0, "/tmp/lonely", "/tmp", &Progress::on, &p), 0);
  ASSERT_TRUE(p.waitFinal());
  std::vector<Report> r = p.all();
  EXPECT_EQ(r.back().status, 3);
  EXPECT_EQ(r.back().error, 12294);
}

}  // namespace

// Everything at once for a while, in the sandbox: echo over TCP and the unix
// socket, requests forwarded to a component, file-service writes and reads,
// connection churn, and one client that stops reading. Then the file service
// is killed and restarted, and the server is killed and restarted.
// SOAK_SECONDS sets the length of the mixed load (short in the suite; `make
// soak` runs it for minutes).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fileio.pb.h"
#include "process.h"
#include "raw_socket.h"
#include "ryl/libryl.h"
#include "ryl/librylCmp.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int soakSeconds() {
  const char* s = getenv("SOAK_SECONDS");
  return s ? std::max(5, atoi(s)) : 15;
}

// The in-process component: echoes on port 510.
void echoComponent(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  int written = 0;
  req.errId = 0;
  librylcmp_send(port, data, static_cast<int>(len), 1000, &written, req);
}

struct Tally {
  std::atomic<long> ok{0};
  std::atomic<long> wrong{0};  // a reply that belongs to another request or peer
  std::atomic<long> errors{0};
  std::mutex m;
  std::vector<std::string> firstErrors;
  void error(const std::string& what) {
    ++errors;
    std::lock_guard<std::mutex> lock(m);
    if (firstErrors.size() < 10) firstErrors.push_back(what);
  }
  // One frame out, its reply checked byte for byte; false when the worker
  // should stop (the link failed or the reply was another's).
  bool exchange(int fd, const std::string& frame, const std::string& expected, const char* what) {
    if (!rawsock::writeAll(fd, frame)) {
      error(std::string(what) + " write");
      return false;
    }
    std::string reply = rawsock::readFrame(fd, 5000);
    if (reply.empty()) {
      error(std::string(what) + ": no reply");
      return false;
    }
    if (reply != expected) {
      ++wrong;
      return false;
    }
    ++ok;
    return true;
  }
};

// Prints a line every 30 s while a phase runs, so that minutes of soak are
// not minutes of silence. Owned by the test's thread, which creates and
// destroys it; the line function runs on the reporter's own thread and must
// read only what is safe to read from there (atomics, /proc).
class Progress {
 public:
  explicit Progress(std::function<std::string()> line) : m_line(std::move(line)), m_thread([this] { report(); }) {}
  ~Progress() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  void report() {
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_cv.wait_for(lock, 30s, [this] { return m_stop; })) {
      const long elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
      printf("soak: %ld s: %s\n", elapsed, m_line().c_str());
      fflush(stdout);
    }
  }
  std::function<std::string()> m_line;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;  // last: it starts once the rest is ready
};

std::string rssText(pid_t pid) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", residentMiB(pid));
  return text;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

// How long a file-service reply may take. Under a sanitizer on a small,
// busy machine (the CI's two cores, with other tests beside it) a
// request can wait several seconds for the CPU; a wait that long elsewhere
// is a stall worth failing for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kReplyWaitMs = 30000;
#else
constexpr int kReplyWaitMs = 5000;
#endif

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\nmaxConn = 300\n"
                                            "[nimbrel]\nloglevel = error\n[soakcmp]\nloglevel = error\n";
#if defined(__SANITIZE_ADDRESS__)
    // ASan holds up to 256 MiB of freed blocks in quarantine, so the server's
    // memory would climb all through the run whatever the server does; with a
    // small quarantine the level-off check below still means something.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=4";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    server = startRylServer();
    ASSERT_NE(server, nullptr);
    startFileService();
    librylcmp_init();
    tagCmpDrvInfo info = {};
    strncpy(info.name, "soakcmp", sizeof info.name - 1);
    int err = -1;
    component = librylcmp_register(&info, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(librylcmp_addrouter(component, 510, echoComponent, nullptr), 0);
    ASSERT_EQ(librylcmp_loop_start(component), 0);
  }
  void TearDown() override {
    libryl_destory();
    librylcmp_finit();
  }
  void startFileService() {
    service = std::make_unique<TestProcess>(NIMBREL_SERVICE_BIN);
    ASSERT_NE(service->waitFor("Service ready to run....", 10000), std::string::npos) << service->output();
  }

  // One request to the file service on a connection; false when no normal reply came.
  static bool fileCall(void* h, uint32_t offset, const fileio::FileServiceProtocol& req,
                       fileio::FileServiceProtocolResponse* resp, int* error) {
    std::string bytes = req.SerializeAsString();
    if (libryl_sync_send(h, 506, 1026, offset, bytes.data(), static_cast<int>(bytes.size()), 2000) <= 0) {
      *error = libryl_get_errno();
      return false;
    }
    static thread_local std::vector<char> buf(1 << 20);
    int n = libryl_sync_recv(h, nullptr, buf.data(), static_cast<int>(buf.size()), kReplyWaitMs);
    *error = libryl_get_errno();
    return n > 0 && *error == 0 && resp->ParseFromArray(buf.data(), n);
  }

  std::unique_ptr<TestProcess> server, service;
  void* component = nullptr;
};

// 8 connections with 16 requests of 1 KiB in flight each, forwarded to the
// component: every reply arrives, matched by its invoke identifier, and the
// component stays registered throughout. (A server loop that waits for room
// on the component's link while the component waits for room on the way
// back drops the component within seconds here.)
TEST_F(Soak, ForwardedThroughputKeepsTheComponentRegistered) {
  const auto seconds = std::chrono::seconds(std::max(3, soakSeconds() / 3));
  constexpr int kConnections = 8, kWindow = 16;
  constexpr size_t kPayload = 1024;
  Tally forwarded;
  std::atomic<long> unrouted{0};
  std::vector<std::thread> workers;
  const auto until = Clock::now() + seconds;
  const pid_t serverPid = server->pid();
  auto progress = std::make_unique<Progress>([&] {
    return "forwarded phase (" + std::to_string(seconds.count()) + " s), " + std::to_string(forwarded.ok.load()) +
           " replies, server RSS " + rssText(serverPid);
  });
  for (int c = 0; c < kConnections; ++c) {
    workers.emplace_back([&, c] {
      int fd = c % 2 ? rawsock::tcpConnect(9999) : rawsock::unixConnect("/var/tmp/ryl/rylserver");
      auto invokeOf = [c](uint32_t i) { return static_cast<uint32_t>(c) * 10000000u + i + 1; };
      auto request = [&](uint32_t i) {
        return rawsock::requestFrame(510, invokeOf(i), 1, 1, pattern(kPayload, invokeOf(i)));
      };
      uint32_t sent = 0;
      for (; sent < static_cast<uint32_t>(kWindow); ++sent) {
        if (!rawsock::writeAll(fd, request(sent))) {
          forwarded.error("write");
          close(fd);
          return;
        }
      }
      for (uint32_t got = 0; got < sent; ++got) {
        std::string reply = rawsock::readFrame(fd, 10000);
        std::string expected = rawsock::rylHeader(1, 510, static_cast<uint32_t>(13 + kPayload)) +
                               rawsock::zeqHeader(0, invokeOf(got), 9, 1) + pattern(kPayload, invokeOf(got));
        if (reply.size() == 21 && reply.substr(8, 4) == rawsock::be32(4102)) {
          ++unrouted;
          break;
        }
        if (reply.empty()) {
          forwarded.error("no reply to request " + std::to_string(got) + " on connection " + std::to_string(c));
          break;
        }
        if (reply != expected) {
          ++forwarded.wrong;
          break;
        }
        ++forwarded.ok;
        if (Clock::now() < until && !rawsock::writeAll(fd, request(sent++))) {
          forwarded.error("write");
          break;
        }
      }
      close(fd);
    });
  }
  for (auto& w : workers) w.join();
  progress.reset();
  EXPECT_EQ(unrouted.load(), 0) << "the server dropped the component under load";
  EXPECT_EQ(forwarded.wrong.load(), 0);
  EXPECT_EQ(forwarded.errors.load(), 0) << (forwarded.firstErrors.empty() ? "" : forwarded.firstErrors[0]);
  EXPECT_GT(forwarded.ok.load(), 1000);
  // Still registered: one more request is answered by the component.
  int fd = rawsock::unixConnect("/var/tmp/ryl/rylserver");
  ASSERT_TRUE(rawsock::writeAll(fd, rawsock::requestFrame(510, 7, 1, 1, "after")));
  EXPECT_EQ(rawsock::readFrame(fd, 5000),
            rawsock::rylHeader(1, 510, 13 + 5) + rawsock::zeqHeader(0, 7, 9, 1) + "after");
  close(fd);
  printf("soak: forwarded for %d s, %ld requests answered\n", static_cast<int>(seconds.count()), forwarded.ok.load());
}

TEST_F(Soak, MixedLoadThenRestarts) {
  const int seconds = soakSeconds();
  std::atomic<bool> stop{false};
  std::atomic<bool> filesPaused{false};
  // Bumped when the file service goes away and when it is back: a round that
  // overlapped either may fail, and that is not an error of the platform.
  std::atomic<int> outage{0};
  Tally echo, forwarded, files, churn;
  std::vector<std::thread> workers;

  // Echo over TCP and the unix socket, raw frames, every byte checked.
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      int fd = w == 0 ? rawsock::tcpConnect(9999) : rawsock::unixConnect("/var/tmp/ryl/rylserver");
      for (uint32_t i = 0; !stop; ++i) {
        std::string frame = rawsock::plainFrame(100, pattern(1 + (i * 977) % 20000, i + w * 1000000));
        if (!echo.exchange(fd, frame, frame, "echo")) break;
      }
      close(fd);
    });
  }
  // Requests forwarded to the component, each reply matched by its invoke identifier.
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      int fd = w == 0 ? rawsock::tcpConnect(9999) : rawsock::unixConnect("/var/tmp/ryl/rylserver");
      for (uint32_t i = 1; !stop; ++i) {
        std::string payload = pattern(1 + (i * 313) % 4000, i + w * 1000000);
        uint32_t invoke = i + w * 1000000;
        std::string expected = rawsock::rylHeader(1, 510, static_cast<uint32_t>(13 + payload.size())) +
                               rawsock::zeqHeader(0, invoke, 9, 1) + payload;
        if (!forwarded.exchange(fd, rawsock::requestFrame(510, invoke, 1, 1, payload), expected, "forward")) break;
      }
      close(fd);
    });
  }
  // File-service clients, each on its own file: write a block, read it back.
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
      std::string path = "/tmp/soak-file-" + std::to_string(w);
      for (uint32_t i = 0; !stop; ++i) {
        if (filesPaused) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        int error = 0;
        int era = outage.load();
        auto excused = [&] { return filesPaused.load() || outage.load() != era; };
        fileio::FileServiceProtocol req;
        fileio::FileServiceProtocolResponse resp;
        req.mutable_file_request()->mutable_file_open()->set_filename(path);
        req.mutable_file_request()->mutable_file_open()->set_mode(fileio::common::MWRITEPLUS);
        if (!fileCall(h, 1, req, &resp, &error)) {
          if (!excused()) files.error("open: " + std::to_string(error));
          continue;
        }
        uint64_t fh = resp.file_response().file_open().handler();
        std::string block = pattern(1 + (i * 4099) % 65536, i + w * 1000000);
        req.Clear();
        req.mutable_file_request()->mutable_file_write()->set_handler(fh);
        req.mutable_file_request()->mutable_file_write()->set_data(block);
        bool ok = fileCall(h, 4, req, &resp, &error);
        req.Clear();
        req.mutable_file_request()->mutable_file_set_pos()->set_handler(fh);
        ok = ok && fileCall(h, 8, req, &resp, &error);
        req.Clear();
        req.mutable_file_request()->mutable_file_read()->set_handler(fh);
        req.mutable_file_request()->mutable_file_read()->set_size(block.size());
        ok = ok && fileCall(h, 3, req, &resp, &error);
        if (ok && resp.file_response().file_read().data() != block) {
          ++files.wrong;
          break;
        }
        req.Clear();
        req.mutable_file_request()->mutable_file_close()->set_handler(fh);
        ok = ok && fileCall(h, 2, req, &resp, &error);
        if (ok) {
          ++files.ok;
        } else if (!excused()) {
          files.error("file round: " + std::to_string(error));
        }
      }
      libryl_releaseInstance(h);
    });
  }
  // Churn: connections come and go.
  workers.emplace_back([&] {
    for (uint32_t i = 0; !stop; ++i) {
      int fd = (i % 2) ? rawsock::tcpConnect(9999) : rawsock::unixConnect("/var/tmp/ryl/rylserver");
      if (fd < 0) {
        churn.error("churn connect");
        continue;
      }
      std::string payload = pattern(16, i);
      if (i % 3 == 0) {
        if (rawsock::writeAll(fd, rawsock::plainFrame(100, payload)) &&
            rawsock::readFrame(fd, 5000) == rawsock::plainFrame(100, payload)) {
          ++churn.ok;
        } else {
          churn.error("churn echo");
        }
      }
      close(fd);
    }
  });
  // One client floods and never reads; the server stops reading it and
  // serves everyone else, without stalling or holding its flood. Its writes
  // stop getting through, so they wait with a time-out.
  std::thread stalled([&] {
    int fd = rawsock::tcpConnect(9999);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string frame = rawsock::plainFrame(100, std::string(65536, 's'));
    size_t off = 0;
    while (!stop) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) off = (off + static_cast<size_t>(n)) % frame.size();
    }
    close(fd);
  });

  // The mixed load runs; the server's memory is sampled every second.
  std::vector<double> rss;
  auto start = Clock::now();
  bool serviceKilled = false;
  const pid_t serverPid = server->pid();
  auto progress = std::make_unique<Progress>([&] {
    return "mixed phase (" + std::to_string(seconds) + " s), replies: echo " + std::to_string(echo.ok.load()) +
           ", forwarded " + std::to_string(forwarded.ok.load()) + ", file rounds " + std::to_string(files.ok.load()) +
           ", churn " + std::to_string(churn.ok.load()) + "; server RSS " + rssText(serverPid);
  });
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(1s);
    rss.push_back(residentMiB(server->pid()));
    // Halfway through, the file service dies and comes back.
    if (!serviceKilled && Clock::now() - start > std::chrono::seconds(seconds / 2)) {
      serviceKilled = true;
      filesPaused = true;
      ++outage;
      service->kill(SIGKILL);
      ASSERT_TRUE(service->wait(15000));
      void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
      fileio::FileServiceProtocol req;
      fileio::FileServiceProtocolResponse resp;
      req.mutable_file_request()->mutable_file_get_size()->set_filename("/x");
      int error = 0;
      for (int i = 0; i < 20 && error != 4102; ++i) fileCall(h, 13, req, &resp, &error);
      EXPECT_EQ(error, 4102) << "requests to 506 are refused while the service is gone";
      int fd = rawsock::tcpConnect(9999);
      ASSERT_TRUE(rawsock::writeAll(fd, rawsock::plainFrame(100, "still")));
      EXPECT_EQ(rawsock::readFrame(fd, 5000), rawsock::plainFrame(100, "still")) << "the server keeps answering";
      close(fd);
      startFileService();
      EXPECT_TRUE(fileCall(h, 13, req, &resp, &error)) << "the restarted service serves again: " << error;
      libryl_releaseInstance(h);
      ++outage;
      filesPaused = false;
    }
  }
  stop = true;
  for (auto& w : workers) w.join();
  stalled.join();
  progress.reset();

  for (Tally* t : {&echo, &forwarded, &files, &churn}) {
    EXPECT_EQ(t->wrong.load(), 0) << "a reply reached the wrong request or peer";
    EXPECT_EQ(t->errors.load(), 0) << (t->firstErrors.empty() ? "" : t->firstErrors[0]);
  }
  EXPECT_GT(echo.ok.load(), 100);
  EXPECT_GT(forwarded.ok.load(), 100);
  EXPECT_GT(files.ok.load(), 10);
  EXPECT_GT(churn.ok.load(), 10);
  // After the first third (warm-up), the server's memory levels off.
  ASSERT_GE(rss.size(), 5u);
  size_t third = rss.size() / 3;
  double warm = *std::max_element(rss.begin() + third, rss.begin() + 2 * third + 1);
  double late = *std::max_element(rss.begin() + 2 * third, rss.end());
  EXPECT_LE(late, warm * 1.15 + 4.0) << "server memory still growing: " << warm << " -> " << late << " MiB";

  // The server dies and comes back: the file service and the component register again.
  server->kill(SIGKILL);
  ASSERT_TRUE(server->wait(15000));
  auto back = Clock::now();  // from the restart, before the server is listening
  server = startRylServer();
  ASSERT_NE(server, nullptr);
  void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  fileio::FileServiceProtocol req;
  fileio::FileServiceProtocolResponse resp;
  req.mutable_file_request()->mutable_file_get_size()->set_filename("/x");
  int error = -1;
  const auto msLeft = [&back] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(back + 20s - Clock::now()).count());
  };
  eventually([&] { return fileCall(h, 13, req, &resp, &error); }, msLeft(), 100);
  EXPECT_EQ(error, 0) << "the file service registered again";
  const double serviceBack = std::chrono::duration<double>(Clock::now() - back).count();
  int fd = rawsock::unixConnect("/var/tmp/ryl/rylserver");
  std::string reply;
  eventually(
      [&] {
        rawsock::writeAll(fd, rawsock::requestFrame(510, 1, 1, 1, "cmp"));
        reply = rawsock::readFrame(fd, 1000);
        return reply.size() > 21 && reply.substr(21) == "cmp";
      },
      msLeft(), 200);
  EXPECT_EQ(reply.substr(reply.size() >= 21 ? 21 : 0), "cmp") << "the component registered again";
  close(fd);
  libryl_releaseInstance(h);
  printf(
      "soak: %d s, echo %ld, forwarded %ld, file rounds %ld, churn %ld; server RSS %.1f -> %.1f MiB; "
      "file service serving again %.1f s after the server restarted\n",
      seconds, echo.ok.load(), forwarded.ok.load(), files.ok.load(), churn.ok.load(), warm, late, serviceBack);
}

}  // namespace

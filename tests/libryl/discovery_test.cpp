// Discovery through the client interface against the real server: on a
// second host (the sandbox's peer namespace, joined by a veth pair) and on
// the same host, with the client started before and after the server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "own_process.h"
#include "process.h"
#include "raw_socket.h"
#include "ryl/libryl.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

struct Found {
  std::mutex m;
  std::condition_variable cv;
  std::vector<_RylDevice> devices;
  static void on(_RylDevice d, void* user) {
    auto* self = static_cast<Found*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->devices.push_back(d);
    self->cv.notify_all();
  }
  // The first device reported from ip, within timeoutMs.
  bool waitFor(const std::string& ip, int timeoutMs, _RylDevice* out) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const _RylDevice& d : devices) {
        if (ip == d.ip) {
          *out = d;
          return true;
        }
      }
      return false;
    });
  }
};

// Clears the discovery callback: once that returns the discovery thread
// never calls the old one again, so what it pointed to may go.
struct CallbackCleared {
  ~CallbackCleared() { libryl_registerRylScanEvent(nullptr, nullptr); }
};

void writeIni() { std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n"; }

// An echo through the connection: the server behind the identifier answers.
void expectEchoTo(const _RylDeviceId& id) {
  _RylDeviceId copy = id;
  void* h = libryl_createInstance(&copy, LIBRYL_CONN_TCP);
  ASSERT_NE(h, nullptr);
  const std::string payload = "found you";
  ASSERT_EQ(libryl_sync_send(h, 100, 0, 0, payload.data(), static_cast<int>(payload.size()), 2000),
            static_cast<int>(payload.size()) + 29);
  char buf[64];
  int n = libryl_sync_recv(h, nullptr, buf, sizeof buf, 3000);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), payload);
  libryl_releaseInstance(h);
}

TEST(Discovery, ScanCallsBeforeInitAreRefused) {
  EXPECT_EQ(libryl_startRylScan(), 8195);
  EXPECT_EQ(libryl_get_errno(), 8195);
  EXPECT_EQ(libryl_stopRylScan(), 8195);
  EXPECT_EQ(libryl_registerRylScanEvent(nullptr, nullptr), 8195);
  ASSERT_EQ(libryl_init(), 0);
  const int threads = ownThreadCount();
  ASSERT_EQ(libryl_init(), 0);
  EXPECT_EQ(ownThreadCount(), threads) << "a second libryl_init started another discovery thread";
  EXPECT_EQ(libryl_startRylScan(), 0);
  EXPECT_EQ(libryl_stopRylScan(), 0);
  EXPECT_EQ(libryl_registerRylScanEvent(nullptr, nullptr), 0);
  libryl_destory();
}

class PeerDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ns = getenv("RYL_PEER_NETNS");
    ASSERT_NE(ns, nullptr) << "run in the sandbox with --peer";
    writeIni();
    TestProcess::Options o;
    o.args = {std::string("--net=") + ns, "--", RYLSERVER_BIN};
    server = std::make_unique<TestProcess>("/usr/bin/nsenter", o);
    const bool up = eventually(
        [] {
          int fd = rawsock::tcpConnect(9999, "10.79.0.2");
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        5000, 20);
    ASSERT_TRUE(up) << "the server in the peer namespace does not serve";
  }
  std::unique_ptr<TestProcess> server;
};

// The server on the other host is found with its fields, and a connection
// by its identifier reaches it.
TEST_F(PeerDiscovery, TheOtherHostIsFoundAndReachedByIdentifier) {
  ASSERT_EQ(libryl_init(), 0);
  Found found;
  CallbackCleared cleared;  // before found goes, however the test ends
  ASSERT_EQ(libryl_registerRylScanEvent(&Found::on, &found), 0);
  ASSERT_EQ(libryl_startRylScan(), 0);
  _RylDevice d;
  ASSERT_TRUE(found.waitFor("10.79.0.2", 15000, &d)) << "the peer's server was not found";
  EXPECT_STREQ(d.rylDeviceId, "10.79.0.2.1.1");
  EXPECT_STREQ(d.macAddr, "02:00:00:00:79:02");
  EXPECT_STREQ(d.rylVersion, "0.2.0");
  EXPECT_STREQ(d.serialNo, "");
  EXPECT_STRNE(d.hostName, "");
  _RylDeviceId id;
  ASSERT_EQ(libryl_makeRylDeviceId(d.rylDeviceId, &id), 0);
  expectEchoTo(id);
  // Stopped: nothing more is reported.
  ASSERT_EQ(libryl_stopRylScan(), 0);
  std::this_thread::sleep_for(1500ms);
  size_t now;
  {
    std::lock_guard<std::mutex> lock(found.m);
    now = found.devices.size();
  }
  std::this_thread::sleep_for(2500ms);
  {
    std::lock_guard<std::mutex> lock(found.m);
    EXPECT_EQ(found.devices.size(), now) << "devices reported after the scan stopped";
  }
}

// One host (this namespace, 10.79.0.1): the reply reaches the client whether it started before or after
// the server (the server never takes a reply for a request), and the local
// identifier is reported.
TEST(SameHostDiscovery, ClientBeforeAndAfterTheServer) {
  writeIni();
  ASSERT_EQ(libryl_init(), 0);
  uint8_t raw[6];
  ASSERT_EQ(libryl_getLocalRylDeviceId(raw), 0);
  Found found;
  CallbackCleared cleared;  // before found goes, however the test ends
  ASSERT_EQ(libryl_registerRylScanEvent(&Found::on, &found), 0);
  ASSERT_EQ(libryl_startRylScan(), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "client first" : "server restarted under the client");
    {
      std::lock_guard<std::mutex> lock(found.m);
      found.devices.clear();
    }
    auto server = startRylServer();
    ASSERT_NE(server, nullptr);
    _RylDevice d;
    ASSERT_TRUE(found.waitFor("10.79.0.1", 15000, &d)) << "the local server was not found";
    EXPECT_STREQ(d.rylDeviceId, "10.79.0.1.1.1");
    _RylDeviceId id;
    memcpy(id.id, raw, 6);
    expectEchoTo(id);
    EXPECT_EQ(server->output().find("recv unknown cmd"), std::string::npos) << server->output();
  }
}

}  // namespace

// The discovery client's handling of replies (the record, the route table,
// the callback and hostile input) and of its thread and sockets.
#include "rylclient/RylScanClient.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "rylclient/routetable/RouterTable.h"
#include "rylcomm/RylDeviceId.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

using namespace std::chrono_literals;

struct sockaddr_in from(const char* ip) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::string header(uint8_t cmd, uint32_t err) {
  uint8_t b[9];
  _RylScanCommand c;
  c.cmd = cmd;
  c.errId = err;
  c.stamp = 7;
  c.encode(b);
  return std::string(reinterpret_cast<char*>(b), 9);
}

std::string reply(const std::string& id, const std::string& frameIp, const std::string& extra = "") {
  return "{\"device\":{\"hostName\":\"box\",\"kovrinVersion\":\"k1\",\"rylDeviceId\":\"" + id +
         "\",\"rylVersion\":\"0.2.0\",\"serialNo\":\"S1\",\"sn\":\"\",\"yvdVersion\":\"y1\"" + extra +
         "},\"frames\":[{\"frame\":\"eth9\",\"frameIp\":\"10.9.9.9\",\"frameMacAddr\":\"aa\"},"
         "{\"frame\":\"eth0\",\"frameIp\":\"" +
         frameIp + "\",\"frameMacAddr\":\"02:00:00:00:00:42\"}],\"md5\":\"x\"}";
}

struct Seen {
  std::mutex m;
  std::vector<_RylDevice> devices;
  static void on(_RylDevice d, void* user) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->devices.push_back(d);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return devices.size();
  }
};

class ScanClient : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LIBLOG_CRITICAL);
    client.attach(utility::Singleton<CRouterTable>::instance(), utility::Singleton<CRylDeviceIdGenerator>::instance());
  }
  void deliver(const std::string& datagram, const char* sender) {
    auto a = from(sender);
    client.parseReplyPacket(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), a);
  }
  CRylScanClient client;
  Seen seen;
};

// A reply becomes a record: the sender's address, the device's texts, the
// MAC of the frame at the sender's address; its identifier is routed there.
TEST_F(ScanClient, AReplyBecomesARecordAndARoute) {
  client.registerRylSacnEvent(&Seen::on, &seen);
  client.startScan();
  deliver(header(1, 0) + reply("192.168.1.20.1.1", "127.0.0.5"), "127.0.0.5");
  ASSERT_EQ(seen.count(), 1u);
  const _RylDevice& d = seen.devices[0];
  EXPECT_STREQ(d.ip, "127.0.0.5");
  EXPECT_STREQ(d.reserved, "");
  EXPECT_STREQ(d.macAddr, "02:00:00:00:00:42");
  EXPECT_STREQ(d.serialNo, "S1");
  EXPECT_STREQ(d.sn, "");
  EXPECT_STREQ(d.rylDeviceId, "192.168.1.20.1.1");
  EXPECT_STREQ(d.rylVersion, "0.2.0");
  EXPECT_STREQ(d.yvdVersion, "y1");
  EXPECT_STREQ(d.kovrinVersion, "k1");
  EXPECT_STREQ(d.hostName, "box");
  int err = 0;
  EXPECT_EQ(
      utility::Singleton<CRouterTable>::instance().GetHostIpFromDeviceId(make_RylDeviceId("192.168.1.20.1.1", &err)),
      "127.0.0.5");
  // No frame at the sender's address: no MAC; a long value is cut to 31.
  const std::string longHost(40, 'h');
  deliver(header(1, 0) + reply("192.168.1.21.1.1", "10.1.1.1", ",\"zz\":\"" + longHost + "\""), "127.0.0.6");
  std::string doc = reply("192.168.1.22.1.1", "10.1.1.1");
  doc.replace(doc.find("\"box\""), 5, "\"" + longHost + "\"");
  deliver(header(1, 0) + doc, "127.0.0.7");
  ASSERT_EQ(seen.count(), 3u);
  EXPECT_STREQ(seen.devices[1].macAddr, "");
  EXPECT_EQ(std::string(seen.devices[2].hostName), longHost.substr(0, 31));
}

// Replies go to the route table the client was given, and to no other; a
// client given none reports devices but routes nothing.
TEST(ScanClientRoutes, RepliesGoToTheTableItWasGiven) {
  SetLogLevel(LIBLOG_CRITICAL);
  Seen seen;
  CRouterTable own;
  CRylDeviceIdGenerator ids;
  CRylScanClient attached;
  attached.attach(own, ids);
  CRylScanClient loose;
  struct Case {
    const char* what;
    CRylScanClient* client;
    const char* id;
    const char* sender;
    const char* inOwn;  // what the given table answers afterwards
  };
  const Case cases[] = {
      {"attached", &attached, "192.168.3.1.1.1", "127.0.0.21", "127.0.0.21"},
      {"given no table", &loose, "192.168.3.2.1.1", "127.0.0.22", "192.168.3.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.client->registerRylSacnEvent(&Seen::on, &seen);
    c.client->startScan();
    const size_t before = seen.count();
    auto a = from(c.sender);
    const std::string datagram = header(1, 0) + reply(c.id, "127.0.0.9");
    c.client->parseReplyPacket(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), a);
    EXPECT_EQ(seen.count(), before + 1) << "the device is reported either way";
    int err = 0;
    const _RylDeviceId id = make_RylDeviceId(c.id, &err);
    EXPECT_EQ(own.GetHostIpFromDeviceId(id), c.inOwn);
    // The library's own table is not the one a client was given.
    EXPECT_EQ(utility::Singleton<CRouterTable>::instance().GetHostIpFromDeviceId(id),
              std::string(c.id).substr(0, std::string(c.id).size() - 4));
  }
}

// Not scanning, no callback, an error reply, a request of another client:
// nothing is reported or routed.
TEST_F(ScanClient, OnlyAnsweredRepliesWhileScanningAreReported) {
  client.registerRylSacnEvent(&Seen::on, &seen);
  deliver(header(1, 0) + reply("192.168.2.1.1.1", "127.0.0.8"), "127.0.0.8");
  EXPECT_EQ(seen.count(), 0u) << "reported without a scan";
  client.startScan();
  deliver(header(1, 1) + reply("192.168.2.1.1.1", "127.0.0.8"), "127.0.0.8");
  deliver(header(0, 0) + reply("192.168.2.1.1.1", "127.0.0.8"), "127.0.0.8");
  EXPECT_EQ(seen.count(), 0u) << "an error reply or a request was reported";
  client.registerRylSacnEvent(nullptr, nullptr);
  deliver(header(1, 0) + reply("192.168.2.1.1.1", "127.0.0.8"), "127.0.0.8");
  EXPECT_EQ(seen.count(), 0u);
  int err = 0;
  EXPECT_EQ(
      utility::Singleton<CRouterTable>::instance().GetHostIpFromDeviceId(make_RylDeviceId("192.168.2.1.1.1", &err)),
      "192.168.2.1")
      << "routed although nothing was reported";
}

// Hostile replies never throw: those that are no description, or hold a
// field read here of the wrong kind, report nothing; the rest report what
// they hold.
TEST_F(ScanClient, HostileRepliesAreDropped) {
  client.registerRylSacnEvent(&Seen::on, &seen);
  client.startScan();
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  struct Case {
    std::string text;
    bool reported;
  };
  const Case cases[] = {
      {"not json at all", false},
      {"[1,2,3]", false},
      {"\"a string\"", false},
      {deep, false},
      {"{\"device\":5}", false},
      {"{\"device\":{\"rylDeviceId\":7}}", false},
      {"{\"device\":{\"hostName\":[]}}", false},
      {"{\"device\":{},\"frames\":{\"frameIp\":1}}", false},
      {"{\"device\":{},\"frames\":[{\"frameIp\":\"127.0.0.9\",\"frameMacAddr\":null}]}", false},
      {reply("192.168.3.1.1.1", "127.0.0.9").substr(0, 60), false},       // a datagram cut short
      {std::string(2048, 'x'), false},                                    // no terminator anywhere
      {"{\"device\":{},\"frames\":[{\"frameIp\":\"10.0.0.1\"}]}", true},  // no frame at the address
      {"{\"device\":{},\"frames\":[7]}", false},
      {std::string("{\"device\":{\"hostName\":\"a\0b\"}}", 30), true},  // cut at the NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const size_t before = seen.count();
    EXPECT_NO_THROW(deliver(header(1, 0) + c.text, "127.0.0.9"));
    EXPECT_EQ(seen.count() - before, c.reported ? 1u : 0u);
  }
  EXPECT_STREQ(seen.devices.back().hostName, "a");
  deliver(header(1, 0) + reply("192.168.3.1.1.1", "127.0.0.9"), "127.0.0.9");
  EXPECT_STREQ(seen.devices.back().rylDeviceId, "192.168.3.1.1.1") << "a good reply after the bad ones was lost";
}

// Once replaced or cleared, a callback is never called again, even while a
// reply is being handled on another thread.
TEST_F(ScanClient, AReplacedCallbackIsNeverCalledAgain) {
  client.startScan();
  Seen first, second;
  client.registerRylSacnEvent(&Seen::on, &first);
  std::atomic<bool> done{false};
  std::thread replies([&] {
    while (!done.load()) deliver(header(1, 0) + reply("192.168.4.1.1.1", "127.0.0.10"), "127.0.0.10");
  });
  // Replies reach the first callback before it is replaced (a loaded,
  // sanitized run may take a while for the first), and keep coming until
  // the second has had some.
  EXPECT_TRUE(eventually([&] { return first.count() > 0; }, 10000));
  client.registerRylSacnEvent(&Seen::on, &second);
  const size_t atSwitch = first.count();
  EXPECT_TRUE(eventually([&] { return second.count() > 0; }, 10000));
  std::this_thread::sleep_for(50ms);
  done = true;
  replies.join();
  EXPECT_GT(atSwitch, 0u);
  EXPECT_EQ(first.count(), atSwitch) << "the old callback ran after it was replaced";
  EXPECT_GT(second.count(), 0u);
}

// Discovery never moves the local identifier's route, nor one learned by
// asking an address; the all-zero identifier and non-identifiers are not kept.
TEST(RouteTable, DiscoveryRespectsWhatWasSetOtherwise) {
  CRouterTable& table = utility::Singleton<CRouterTable>::instance();
  int err = 0;
  _RylDeviceId local = make_RylDeviceId("10.5.5.5.1.1", &err);
  table.AddDeviceId2RouterTable(local, "127.0.0.1");
  EXPECT_FALSE(table.AddDiscoveredDevice("10.5.5.5.1.1", "10.9.9.9"));
  EXPECT_EQ(table.GetHostIpFromDeviceId(local), "127.0.0.1");
  EXPECT_FALSE(table.AddDiscoveredDevice("0.0.0.0.0.0", "10.9.9.9"));
  EXPECT_FALSE(table.AddDiscoveredDevice("not an id", "10.9.9.9"));
  // Stored under the canonical text: any spelling of the same identifier finds it.
  EXPECT_TRUE(table.AddDiscoveredDevice("010.006.006.006.001.001", "10.8.8.8"));
  EXPECT_EQ(table.GetHostIpFromDeviceId(make_RylDeviceId("10.6.6.6.1.1", &err)), "10.8.8.8");
  // Bounded: past the limit new devices are not kept.
  size_t kept = 0;
  for (size_t i = 0; i < CRouterTable::kMaxDiscovered + 10; ++i) {
    std::string id = "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1.1";
    if (table.AddDiscoveredDevice(id, "10.7.7.7")) ++kept;
  }
  EXPECT_LT(kept, CRouterTable::kMaxDiscovered + 10);
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The thread: started once however often start is called, stopped at once,
// every socket it opened closed; a stop without a start returns at once.
TEST(ScanClientThread, StartsOnceStopsPromptlyAndClosesItsSockets) {
  SetLogLevel(LIBLOG_CRITICAL);
  const size_t before = openDescriptors();
  {
    CRylScanClient idle;
    EXPECT_EQ(idle.stop(), 0);
  }
  for (int round = 0; round < 2; ++round) {
    CRylScanClient client;
    client.attach(utility::Singleton<CRouterTable>::instance(), utility::Singleton<CRylDeviceIdGenerator>::instance());
    client.startScan();
    EXPECT_EQ(client.start(), 0);
    EXPECT_EQ(client.start(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(openDescriptors(), before) << "no sockets while running";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "stop hung";
    EXPECT_FALSE(client.running());
  }
  EXPECT_EQ(openDescriptors(), before) << "a socket of the discovery thread was left open";
}

}  // namespace

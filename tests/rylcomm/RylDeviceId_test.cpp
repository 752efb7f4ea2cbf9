/*
 * Exercises device identifiers: parsing six dotted numbers into a _RylDeviceId, building one from
 * a host address with ".1.1" appended, ordering them byte by byte, picking the local identifier
 * from a map of network adapters, and reloading a generator's adapter table while another thread
 * reads it. Identifiers are compared through the text that operator<< writes.
 */
#include "rylcomm/RylDeviceId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "rylcomm/ErrorCode.h"

namespace {

std::string text(const _RylDeviceId& id) {
  std::ostringstream os;
  os << std::hex << id;  // the text form is decimal whatever the stream's base
  return os.str();
}

TEST(DeviceId, ParserTable) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Traced examples: five or seven fields give all zeros; 300 keeps only its low byte, 300 - 256 =
  // 44; a trailing dot is ignored; a non-numeric or empty field reads as 0. In every case the
  // error out-parameter is set to 0.
  const Case cases[] = {
      {"10.0.0.5.1.1", "10.0.0.5.1.1"},   {"10.0.0.5.1", "0.0.0.0.0.0"},
      {"10.0.0.5.1.1.7", "0.0.0.0.0.0"},  {"300.1.2.3.4.5", "44.1.2.3.4.5"},
      {"1.2.3.4.5.6.", "1.2.3.4.5.6"},    {"a.b.3.4.5.6", "0.0.3.4.5.6"},
      {"..3.4.5.6", "0.0.3.4.5.6"},       {"", "0.0.0.0.0.0"},
      {"127.0.0.1.1.1", "127.0.0.1.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int err = 99;
    EXPECT_EQ(text(make_RylDeviceId(c.input, &err)), c.expected);
    EXPECT_EQ(err, 0);
  }
  int err = 99;
  // A null string is accepted and gives the all-zero identifier.
  EXPECT_EQ(text(make_RylDeviceId(nullptr, &err)), "0.0.0.0.0.0");
}

TEST(DeviceId, FromHostAddress) {
  int err = 99;
  // Four dotted numbers get 1.1 appended; an input with no dots or with five fields leaves the
  // address part zero but still ends in 1.1.
  EXPECT_EQ(text(make_RylDeviceIdByHostIp("192.168.1.20", &err)), "192.168.1.20.1.1");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(text(make_RylDeviceIdByHostIp("nodots", &err)), "0.0.0.0.1.1");
  EXPECT_EQ(text(make_RylDeviceIdByHostIp("1.2.3.4.5", &err)), "0.0.0.0.1.1");
}

TEST(DeviceId, OrderIsByteWise) {
  int err;
  _RylDeviceId a = make_RylDeviceId("10.0.0.5.1.1", &err), b = make_RylDeviceId("10.0.0.40.1.1", &err);
  // Comparison is by byte, so 5 against 40 in the fourth byte puts a first, whereas comparing the
  // texts would put "40" before "5".
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // _RylDeviceAddr orders by identifier first and then by its second member, so y (a, 10) sorts
  // before z (b, 1) even though 10 > 1.
  _RylDeviceAddr x{a, 9}, y{a, 10}, z{b, 1};
  EXPECT_TRUE(x < y);
  EXPECT_FALSE(y < x);
  EXPECT_TRUE(y < z);
  // IntToHex writes upper-case digits, 10 giving "0A" with a leading zero.
  EXPECT_EQ(IntToHex(10), "0A");
  EXPECT_EQ(IntToHex(0x1234), "1234");
}

TEST(DeviceId, LocalIdentifierTable) {
  auto adapter = [](const char* name, const char* ip) {
    _NetAdaptersInfo a;
    a.mac = std::string("mac-") + name;
    a.name = name;
    a.ip = ip;
    return a;
  };
  struct Case {
    const char* name;
    NetAdapterMap adapters;
    int result;
    const char* id;  // unchanged from 9.9.9.9.9.9 when the result is not 0
  };
  // A failing call returns a code and leaves the identifier at 9.9.9.9.9.9: an empty map gives
  // 8194, a map whose only adapter has virbr0 in its name, in any letter case, gives 4097, and one
  // ordinary adapter gives its address plus ".1.1".
  const Case cases[] = {
      {"no adapters", {}, 8194, "9.9.9.9.9.9"},
      {"only a virbr0 bridge", {{"m1", adapter("virbr0", "192.168.122.1")}}, 4097, "9.9.9.9.9.9"},
      {"bridge in any case", {{"m1", adapter("VIRBR0-nic", "192.168.122.1")}}, 4097, "9.9.9.9.9.9"},
      {"one adapter", {{"m1", adapter("eth0", "10.77.0.2")}}, 0, "10.77.0.2.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err;
    _RylDeviceId id = make_RylDeviceId("9.9.9.9.9.9", &err);
    EXPECT_EQ(RylGetLocalDeviceId(&id, c.adapters), c.result);
    EXPECT_EQ(text(id), c.id);
  }
  // A null output pointer is reported as 4097 even when a usable adapter is present.
  EXPECT_EQ(RylGetLocalDeviceId(nullptr, {{"m1", adapter("eth0", "10.0.0.1")}}), 4097);
}

TEST(DeviceIdGenerator, ReloadReplacesTheTableWhole) {
  CRylDeviceIdGenerator gen;
  std::atomic<int> round{0};
  // The source switches adapters on the parity of round, so each Init installs a table with a
  // different MAC key and address; the first call sees round 0 and 10.2.2.2.
  gen.SetAdapterSource([&round] {
    NetAdapterMap m;
    _NetAdaptersInfo a;
    a.name = "eth0";
    a.mac = "02:00:00:00:00:0" + std::to_string(round % 2);
    a.ip = round % 2 ? "10.1.1.1" : "10.2.2.2";
    m[a.mac] = a;
    return m;
  });
  EXPECT_EQ(ToString(gen.GetLocalDeviceId()), "10.2.2.2.1.1");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Each snapshot must have keys equal to their entries' MAC and an identifier that is one of the
  // two possible values; a table changed in place instead of replaced whole could show a mix of
  // the two.
  std::thread reader([&] {
    while (!stop) {
      auto table = gen.GetAdapters();
      for (const auto& kv : *table) {
        if (kv.first != kv.second.mac) ++torn;
      }
      std::string id = ToString(gen.GetLocalDeviceId());
      if (id != "10.1.1.1.1.1" && id != "10.2.2.2.1.1") ++torn;
    }
  });
  // Init re-runs the adapter source 199 times while the reader is running, so snapshots and
  // reloads interleave.
  for (round = 1; round < 200; ++round) gen.Init();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

#include "rylserver/ServerSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "rylcore/memory_budget.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "utils/utils_log.h"

namespace {

// What a value holds before any file, and what a file that says nothing
// gives: not the same (a server made before the configuration is read
// allows 500 connections, one configured without the key 100).
TEST(ServerSettings, InitialisersAndFileDefaultsDiffer) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const ServerSettings before;
  const ServerSettings none = ReadServerSettings(dir / "absent.ini");
  const ServerSettings empty = ReadServerSettings(dir.write("empty.ini", ""));
  EXPECT_EQ(before.maxConn, 500);
  EXPECT_TRUE(before.udpEnable);
  EXPECT_EQ(before.pubsubThreads, std::thread::hardware_concurrency());
  for (const ServerSettings* s : {&none, &empty}) {
    SCOPED_TRACE(s == &none ? "no file" : "an empty file");
    EXPECT_EQ(s->maxConn, 100);
    EXPECT_EQ(s->threadNum, 4);
    EXPECT_EQ(s->tcpPort, 9999);
    EXPECT_EQ(s->udpPort, 38898);
    EXPECT_EQ(s->domainPath, "/var/tmp/ryl/rylserver");
    EXPECT_EQ(s->bind, "0.0.0.0");
    EXPECT_EQ(s->logLevel, LIBLOG_DEBUG);
    EXPECT_FALSE(s->scanDebug);
    EXPECT_FALSE(s->udpEnable);
    EXPECT_FALSE(s->tcpEnable);
    EXPECT_FALSE(s->domainEnable);
    EXPECT_FALSE(s->scanEnable);
    EXPECT_EQ(s->pubsubThreads, 3u);
    EXPECT_TRUE(s->pubsubEnable);
    EXPECT_EQ(s->frameTimeout, 30);
    EXPECT_EQ(s->maxConnPerAddress, 32);
  }
}

// The share of one peer address: a whole number from 0 (no limit) to 65535;
// anything else gives a WARN line naming the key and the default, 32.
TEST(ServerSettings, ConnectionsPerAddressRange) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* value;
    int expected;
    bool warns;
  } cases[] = {
      {"0", 0, false},     {"1", 1, false},  {"5", 5, false},    {"65535", 65535, false},
      {"65536", 32, true}, {"-1", 32, true}, {"many", 32, true}, {"3.5", 32, true},
  };
  SetLogLevel(LIBLOG_INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string path = dir.write("share.ini", std::string("[rylserver]\nmaxConnPerAddress = ") + c.value + "\n");
    StdoutCapture capture;
    const ServerSettings s = ReadServerSettings(path);
    const std::string log = capture.text();
    EXPECT_EQ(s.maxConnPerAddress, c.expected);
    EXPECT_EQ(log.find("maxConnPerAddress") != std::string::npos, c.warns) << log;
  }
  SetLogLevel(LIBLOG_ERROR);
}

// The memory budget: whole MiB from 48 to 65536, named with where it came
// from; anything else WARNs naming the key and takes the default, as a file
// without the key does.
TEST(ServerSettings, MemoryBudgetRange) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const MemoryBudget::Choice fallback = MemoryBudget::Default();
  const size_t mib = MemoryBudget::kMiB;
  struct Case {
    const char* line;
    size_t expected;  // 0: the default
    bool warns;
  } cases[] = {
      {"memoryBudget = 48", 48 * mib, false},
      {"memoryBudget = 128", 128 * mib, false},
      {"memoryBudget = 65536", 65536 * mib, false},
      {"memoryBudget = 47", 0, true},
      {"memoryBudget = 65537", 0, true},
      {"memoryBudget = -5", 0, true},
      {"memoryBudget = 64MiB", 0, true},
      {"", 0, false},
  };
  SetLogLevel(LIBLOG_INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = dir.write("budget.ini", std::string("[rylserver]\n") + c.line + "\n");
    StdoutCapture capture;
    const ServerSettings s = ReadServerSettings(path);
    const std::string log = capture.text();
    EXPECT_EQ(s.memoryBudget, c.expected ? c.expected : fallback.bytes);
    EXPECT_EQ(s.memoryBudgetSource, c.expected ? std::string(c.line) + " in " + path : fallback.source);
    EXPECT_EQ(log.find("memoryBudget") != std::string::npos, c.warns) << log;
  }
  SetLogLevel(LIBLOG_ERROR);
}

// A bind the listeners cannot parse is told at the settings, naming the
// file and the line of the value in force (the last of the section); the
// value is kept as written, never widened to every interface. A dotted
// IPv4 address, and an empty value (every interface, as the listeners read
// it), pass without a word.
TEST(ServerSettings, BindThatIsNoAddressNamesItsLine) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* value;
    bool refused;
  } cases[] = {
      {"127.0.0.1", false}, {"0.0.0.0", false},          {"", false},      {"localhost", true},
      {"::1", true},        {"127.0.0.1 # local", true}, {"10.1.2", true}, {"192.168.1.256", true},
  };
  SetLogLevel(LIBLOG_ERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string path = dir.write("bind.ini", std::string("[rylserver]\n# the listeners\nbind = 10.0.0.1\n"
                                                               "[pubsub]\nenable = true\n[rylserver]\nbind = ") +
                                                       c.value + "\n");
    StdoutCapture capture;
    const ServerSettings s = ReadServerSettings(path);
    const std::string log = capture.text();
    EXPECT_EQ(s.bind, c.value);
    const std::string line = "config " + path + ":7: [rylserver] bind = \"" + c.value +
                             "\" is not an IPv4 address in dotted form (such as 127.0.0.1, or 0.0.0.0 for every "
                             "interface): the TCP and UDP listeners cannot be set up on it\n";
    if (c.refused) {
      EXPECT_NE(log.find(line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("bind ="), std::string::npos) << log;
    }
  }
}

// Every key lands in its own field; reading changes nothing but what it
// returns: the log threshold stays, whatever the file's loglevel says.
TEST(ServerSettings, EveryKeyIsReadAndNothingElseChanges) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.write("all.ini",
                                     "[rylserver]\n"
                                     "udpenable = true\ntcpenable = true\nunixdomainenable = true\nscanenable = true\n"
                                     "maxConn = 7\nthreadNum = 0\nTcpListenPort = 1234\nUdpListenPort = 4321\n"
                                     "DomainPath = /var/tmp/ryl/other\nbind = 127.0.0.1\nloglevel = Error\n"
                                     "scandebug = true\nframeTimeout = 9\n"
                                     "[pubsub]\nthreadNum = 5\nenable = false\n");
  SetLogLevel(LIBLOG_INFO);
  StdoutCapture capture;
  const ServerSettings s = ReadServerSettings(path);
  const std::string log = capture.text();
  EXPECT_EQ(GetLogLevel(), LIBLOG_INFO) << "reading set the log threshold";
  SetLogLevel(LIBLOG_ERROR);
  EXPECT_TRUE(s.udpEnable && s.tcpEnable && s.domainEnable && s.scanEnable && s.scanDebug);
  EXPECT_EQ(s.maxConn, 7);
  EXPECT_EQ(s.threadNum, 0);
  EXPECT_EQ(s.tcpPort, 1234);
  EXPECT_EQ(s.udpPort, 4321);
  EXPECT_EQ(s.domainPath, "/var/tmp/ryl/other");
  EXPECT_EQ(s.bind, "127.0.0.1");
  EXPECT_EQ(s.logLevel, LIBLOG_ERROR);
  EXPECT_EQ(s.frameTimeout, 9);
  EXPECT_EQ(s.pubsubThreads, 5u);
  EXPECT_FALSE(s.pubsubEnable);
  EXPECT_NE(log.find("load config:" + path), std::string::npos) << log;
  EXPECT_NE(log.find("maxConn:7,ThreadNum:0,TcpPort:1234,UdpPort:4321,domainPath:/var/tmp/ryl/other,"
                     "bind:127.0.0.1,logLevel:Error,debugScan:1"),
            std::string::npos)
      << log;
}

}  // namespace

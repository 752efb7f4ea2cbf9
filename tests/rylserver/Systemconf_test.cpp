/*
 * Exercises the process-wide Systemconf singleton: reading an ini file key by key with range
 * checks and WARN lines, SysInit and SysFinit cycles that register and remove the built-in routes
 * and restart publish/subscribe, the check on the socket directory, and the caching of the root
 * path. The tests share the singleton and the singleton Router and pubsub holder, so whatever one
 * test leaves initialised or routed the next one sees. Log output is judged by capturing stdout
 * around a single call. Several tests rely on the sandbox's private /var/tmp and /opt/ryl.
 */
#include "rylserver/Systemconf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylcomm/router/Router.h"
#include "rylserver/pubsub/PubSubSys.h"
#include "stdout_capture.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

// A value that is no number, or out of its key's range, gives a WARN line
// naming the key and the key's default.
TEST(Systemconf, NumbersOutOfRangeTakeTheirDefaultWithAWarning) {
  // WARN lines must pass the threshold to be captured; the level is put back to ERROR at the end.
  SetLogLevel(LIBLOG_DEBUG);
  Systemconf& conf = utility::Singleton<Systemconf>::instance();
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    long long expected;
    bool warned;
  };
  // Ranges differ by key: "0" is refused for TcpListenPort and frameTimeout and falls back to 9999
  // and 30, but maxConn takes 0 as it stands; a port of 70000 and a pubsub threadNum of 1000 are
  // refused as too large.
  const Case cases[] = {
      {"rylserver", "TcpListenPort", "abc", 9999, true},
      {"rylserver", "TcpListenPort", "70000", 9999, true},
      {"rylserver", "TcpListenPort", "-1", 9999, true},
      {"rylserver", "TcpListenPort", "0", 9999, true},
      {"rylserver", "TcpListenPort", "1234", 1234, false},
      {"rylserver", "UdpListenPort", "12abc", 38898, true},
      {"rylserver", "UdpListenPort", "4000", 4000, false},
      {"rylserver", "maxConn", "-5", 100, true},
      {"rylserver", "maxConn", "70000", 100, true},
      {"rylserver", "maxConn", "0", 0, false},
      {"rylserver", "maxConn", "200", 200, false},
      {"rylserver", "threadNum", "100000", 4, true},
      {"rylserver", "threadNum", "8", 8, false},
      {"rylserver", "frameTimeout", "0", 30, true},
      {"rylserver", "frameTimeout", "60", 60, false},
      {"pubsub", "threadNum", "1000", 3, true},
      {"pubsub", "threadNum", "5", 5, false},
      {"pubsub", "threadNum", "0", 3, true},
  };
  // Rewritten for every case, so each load sees exactly one key in one section.
  const std::string path = "/tmp/ranges.ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key + " = " + c.value);
    {
      std::ofstream out(path);
      out << "[" << c.section << "]\n" << c.key << " = " << c.value << "\n";
    }
    // Started just before the load so that only this load's lines are searched.
    StdoutCapture capture;
    conf.loadRylIniFile(path);
    std::string text = capture.text();
    long long got = 0;
    std::string key = c.key;
    // The two keys without a getter of their own are read where the server
    // object and the embedded interface read them.
    if (std::string(c.section) == "pubsub") {
      got = conf.settings().pubsubThreads;
    } else if (key == "TcpListenPort") {
      got = conf.GetTcpListenPort();
    } else if (key == "UdpListenPort") {
      got = conf.GetUdpListenPort();
    } else if (key == "maxConn") {
      got = conf.GetMaxConn();
    } else if (key == "threadNum") {
      got = conf.GetThreadNum();
    } else if (key == "frameTimeout") {
      got = conf.settings().frameTimeout;
    }
    EXPECT_EQ(got, c.expected);
    // Out-of-range values produce the same wording as text that is not a number, e.g.
    // TcpListenPort = "70000" is still reported as not a number.
    const std::string warning = "[" + std::string(c.section) + "] " + c.key + " = \"" + c.value + "\" is not a number";
    EXPECT_EQ(text.find(warning) != std::string::npos, c.warned) << text;
  }
  // A file that is there but cannot be read is not taken for a missing one.
  mkdir("/tmp/a-directory.ini", 0755);
  StdoutCapture capture;
  conf.loadRylIniFile("/tmp/a-directory.ini");
  EXPECT_NE(capture.text().find("config /tmp/a-directory.ini exists but cannot be read"), std::string::npos)
      << capture.text();
  SetLogLevel(LIBLOG_ERROR);
}

// Serialises a pub/sub request to the bytes that the route on port 103 expects as its payload.
std::string topicRecord(const std::string& action, const std::string& topic, const std::string& data) {
  libryl::protocol::Message m = libryl::protocol::TopicProtocol(action, topic, data).serialization();
  return std::string(m.data, m.length);
}

// After SysFinit and SysInit publish/subscribe delivers again: the same
// engine (connections keep it as an observer) with a new worker pool.
TEST(Systemconf, PublishSubscribeRunsAgainAfterFinitAndInit) {
  Systemconf& conf = utility::Singleton<Systemconf>::instance();
  auto& router = utility::Singleton<libryl::router::Router>::instance();
  auto& holder = utility::Singleton<libryl::pubsub::CPubsubSysServer>::instance();
  // Collects what the publishing workers send it.
  FakeConnection subscriber(ConnKind::Tcp, 43);
  // The second round shows delivery surviving a SysFinit/SysInit cycle; the subscriber keeps its
  // frames across rounds, so round r waits for r+1 frames and checks frame r.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(conf.SysInit(nullptr), 0);
    std::shared_ptr<libryl::pubsub::PubSubSys> engine = holder.engine();
    ASSERT_NE(engine, nullptr);
    const std::string sub = topicRecord("sub", "again", "");
    // The last field is the payload length, which router.call is also given separately.
    _RylHeader subHdr{0, 0, 103, static_cast<uint32_t>(sub.size())};
    EXPECT_EQ(router.call(subHdr, sub.data(), subHdr.len, &subscriber), 0);
    const std::string pub = topicRecord("pub", "again", "round " + std::to_string(round));
    _RylHeader pubHdr{0, 0, 103, static_cast<uint32_t>(pub.size())};
    FakeConnection publisher;
    EXPECT_EQ(router.call(pubHdr, pub.data(), pubHdr.len, &publisher), 0);
    ASSERT_TRUE(subscriber.wait_for_frames(static_cast<size_t>(round) + 1)) << "no delivery";
    // The leading 8 bytes of the delivered frame are dropped so that only the payload is compared
    // with the published record.
    EXPECT_EQ(subscriber.frame(round).substr(8), pub);
    ASSERT_EQ(conf.SysFinit(), 0);
    // The engine pointer taken before SysFinit is the one held afterwards, so observers registered
    // by connections stay valid.
    EXPECT_EQ(holder.engine(), engine) << "the engine stays";
    EXPECT_EQ(router.GetRegisterRouter().count(103), 0u) << "unrouted while finished";
  }
}

// Runs in the sandbox: /var/tmp is a private tmpfs.
TEST(Systemconf, SocketDirectoryChecks) {
  const std::string base = "/var/tmp/ryl-dircheck";
  mkdir(base.c_str(), 0755);
  struct Case {
    const char* name;
    std::string path;
    bool safe;
  };
  std::string good = base + "/good", open = base + "/open", groupw = base + "/groupw", link = base + "/link",
              other = base + "/other", file = base + "/file";
  mkdir(good.c_str(), 0755);
  mkdir(open.c_str(), 0755);
  chmod(open.c_str(), 01777);
  mkdir(groupw.c_str(), 0755);
  chmod(groupw.c_str(), 0775);
  symlink(good.c_str(), link.c_str());
  mkdir(other.c_str(), 0755);
  // Needs the privilege to give the directory away, which the sandbox grants; a failure here stops
  // the test rather than producing a misleading result.
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  close(creat(file.c_str(), 0644));
  // Only a real directory owned by this user and writable by no one else passes; a symbolic link
  // is refused even when its target would pass, and every refusal must give a reason.
  const Case cases[] = {
      {"own directory 0755", good, true},      {"world-writable", open, false},
      {"group-writable", groupw, false},       {"symbolic link to a good one", link, false},
      {"owned by another user", other, false}, {"a plain file", file, false},
      {"missing", base + "/none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(Systemconf::IsSafeSocketDir(c.path.c_str(), &why), c.safe) << why;
    if (!c.safe) {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace

namespace {

// Counts non-overlapping matches by resuming the search just past each one; an empty text gives 0.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The root path is the directory the running program lies in (this test's
// own file is in it, under its name). Until SysInit stores it, every call
// looks it up again and logs the lookup; from SysInit on it is the stored
// one, also after SysFinit.
TEST(Systemconf, RootPathIsLookedUpUntilSysInitStoresIt) {
  SetLogLevel(LIBLOG_TRACE);
  // A separate instance that never runs SysInit, so no root path is stored in it.
  Systemconf fresh;
  StdoutCapture lookups;
  const std::string dir = fresh.get_root_path();
  const std::string again = fresh.get_root_path();
  const std::string logged = lookups.text();
  lookups.restore();
  EXPECT_EQ(again, dir);
  // Two calls give two "Get Path:" lines, which shows that nothing is cached before SysInit.
  EXPECT_EQ(count(logged, "Get Path:" + dir + "\n"), 2u) << logged;
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
  EXPECT_NE(dir.back(), '/');
  struct stat program, there;
  ASSERT_EQ(stat("/proc/self/exe", &program), 0);
  // Matching inode and device shows that the directory holds this very executable, whatever path
  // led to it.
  ASSERT_EQ(stat((dir + "/Systemconf_test").c_str(), &there), 0) << dir;
  EXPECT_EQ(program.st_ino, there.st_ino);
  EXPECT_EQ(program.st_dev, there.st_dev);

  Systemconf& conf = utility::Singleton<Systemconf>::instance();
  ASSERT_EQ(conf.SysInit(nullptr), 0);
  // SysInit applies the file's log level, which would hide the trace lines this check looks for.
  SetLogLevel(LIBLOG_TRACE);  // SysInit set the file's level
  StdoutCapture stored;
  const std::string initialised = conf.get_root_path();
  const int finit = conf.SysFinit();
  const std::string finished = conf.get_root_path();
  const std::string log = stored.text();
  stored.restore();
  EXPECT_EQ(initialised, dir);
  EXPECT_EQ(finit, 0);
  EXPECT_EQ(finished, dir);
  // No lookup is logged, either after SysInit or after SysFinit, so the stored path outlives
  // SysFinit.
  EXPECT_EQ(count(log, "Get Path:"), 0u) << "looked up again: " << log;
}

// Runs in the sandbox: SysInit creates /var/tmp/ryl/ and reads /opt/ryl.
TEST(Systemconf, ServicesStillAnswerAfterFinitAndInitAgain) {
  Systemconf& conf = utility::Singleton<Systemconf>::instance();
  ASSERT_EQ(conf.SysInit(nullptr), 0);
  EXPECT_TRUE(conf.initialised());
  // While already initialised, SysInit returns 0 and ignores the new file path.
  EXPECT_EQ(conf.SysInit("/elsewhere.ini"), 0) << "a second SysInit changes nothing";
  ASSERT_EQ(conf.SysFinit(), 0);
  EXPECT_FALSE(conf.initialised());
  ASSERT_EQ(conf.SysInit(nullptr), 0);
  auto& router = utility::Singleton<libryl::router::Router>::instance();
  FakeConnection conn;
  _RylHeader hdr{0, 0, 100, 4};
  // Port 100 sends the payload straight back as a single plain frame on the calling connection.
  EXPECT_EQ(router.call(hdr, "ping", 4, &conn), 0);
  ASSERT_EQ(conn.plain.size(), 1u);
  EXPECT_EQ(conn.plain[0].second, "ping");
  auto routes = router.GetRegisterRouter();
  EXPECT_EQ(routes.count(101), 1u);
  EXPECT_EQ(routes.count(102), 1u);
  struct stat st;
  ASSERT_EQ(lstat("/var/tmp/ryl", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // SysInit creates the socket directory as a real directory with mode 0755, which is the form
  // IsSafeSocketDir accepts.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace

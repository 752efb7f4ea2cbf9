// The component C interface, in the sandbox: against a fake server on the
// unix socket (exact bytes) and against the real rylserver.
#include "ryl/librylCmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_server.h"
#include "ryl/libryl.h"
#include "ryl/ryl_errors.h"
#include "ryl/ryl_version.h"
#include "server_process.h"
#include "stdout_capture.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

const char* kServerPath = "/var/tmp/ryl/rylserver";

tagCmpDrvInfo info(const char* name, uint32_t a = 0, uint32_t b = 3) {
  tagCmpDrvInfo i = {};
  i.A = a;
  i.B = b;
  strncpy(i.name, name, sizeof i.name - 1);
  return i;
}

// What handlers saw, and the requests kept for later answers.
struct Seen {
  std::mutex m;
  std::vector<std::string> payloads;
  std::vector<_msg_request> reqs;
  void add(const char* data, uint32_t len, const _msg_request& r) {
    std::lock_guard<std::mutex> lock(m);
    payloads.emplace_back(data, len);
    reqs.push_back(r);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return payloads.size();
  }
  bool waitFor(size_t n, int timeoutMs = 5000) {
    return eventually([&] { return count() >= n; }, timeoutMs, 10);
  }
};
Seen g_seen;
std::atomic<int> g_replyResult{-100};

// Records the request and answers it with "re:" + payload and errId 0x1002.
void answering(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  g_seen.add(data, len, req);
  std::string reply = "re:" + std::string(data, len);
  req.errId = 0x1002;
  int result = -1;
  librylcmp_send(port, reply.data(), static_cast<int>(reply.size()), 1000, &result, req);
  g_replyResult = result;
}

void recording(uint16_t, const char* data, uint32_t len, _msg_request req, void*) { g_seen.add(data, len, req); }

class CmpApi : public ::testing::Test {
 protected:
  void SetUp() override {
    librylcmp_init();
    g_seen.payloads.clear();
    g_seen.reqs.clear();
  }
  void TearDown() override { librylcmp_finit(); }
  // A component registered with server (which accepts the name and the claim
  // of port 506) with handler on 506; its loop is not started yet.
  static void* withFakeServer(FakeServer& server, const char* name, MsgRouterCallBack handler) {
    std::thread fake([&] {
      ASSERT_TRUE(server.accept());
      server.readFrame();
      server.send(plainFrame(102, cmpRecord(0x1001, 0, name, 0, 3, false, 0)));
      server.readFrame();
      server.send(plainFrame(102, cmpRecord(0x1003, 0, name, 0, 3, true, 506)));
    });
    int err = -1;
    tagCmpDrvInfo i = info(name);
    void* h = librylcmp_register(&i, nullptr, nullptr, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(librylcmp_addrouter(h, 506, handler, nullptr), 0);
    fake.join();
    return h;
  }
};

TEST_F(CmpApi, RegistrationAndClaimRecordsOnTheWire) {
  FakeServer server(kServerPath);
  int err = -1;
  std::thread fake([&] {
    ASSERT_TRUE(server.accept());
    std::string reg = server.readFrame();
    // frame A with identifier pair 0, 0 and the 24-byte record
    EXPECT_EQ(reg.size(), 29u + 24u);
    EXPECT_EQ(reg.substr(29), cmpRecord(1, 0, "nimbrel", 0, 3, false, 0));
    EXPECT_EQ(reg.substr(0, 8), rylHeader(1, 102, 21 + 24));
    server.send(plainFrame(102, cmpRecord(0x1001, 0, "nimbrel", 0, 3, false, 0)));
    std::string claim = server.readFrame();
    EXPECT_EQ(claim.substr(29), cmpRecord(3, 0, "nimbrel", 0, 3, true, 506));
    EXPECT_EQ(claim.size(), 29u + 28u);
    server.send(plainFrame(102, cmpRecord(0x1003, 0, "nimbrel", 0, 3, true, 506)));
  });
  tagCmpDrvInfo i = info("nimbrel");
  void* h = librylcmp_register(&i, nullptr, nullptr, &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(librylcmp_addrouter(h, 506, answering, nullptr), 0);
  fake.join();
  struct stat st;
  EXPECT_EQ(lstat("/var/tmp/ryl/cmp/nimbrel", &st), 0) << "the component's own socket";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(librylcmp_destory(h), 0);
  EXPECT_NE(lstat("/var/tmp/ryl/cmp/nimbrel", &st), 0) << "destroy removes the socket file";
  EXPECT_EQ(librylcmp_destory(h), 8193);
}

TEST_F(CmpApi, ReplyFrameAndVirtualConnections) {
  FakeServer server(kServerPath);
  std::thread fake([&] {
    ASSERT_TRUE(server.accept());
    server.readFrame();
    server.send(plainFrame(102, cmpRecord(0x1001, 0, "vc", 0, 3, false, 0)));
    server.readFrame();
    server.send(plainFrame(102, cmpRecord(0x1003, 0, "vc", 0, 3, true, 506)));
  });
  // The component's own section sets its log level: TRACE shows the
  // virtual connections.
  { std::ofstream("/opt/ryl/libryl.ini") << "[vc]\nloglevel = trace\n"; }
  int err = -1;
  tagCmpDrvInfo i = info("vc");
  void* h = librylcmp_register(&i, nullptr, nullptr, &err);
  ASSERT_EQ(librylcmp_addrouter(h, 506, answering, nullptr), 0);
  fake.join();
  StdoutCapture cap;
  ASSERT_EQ(librylcmp_loop_start(h), 0);
  EXPECT_EQ(librylcmp_loop_start(h), 0) << "a second start starts nothing";
  // Clients 7, 7 and 8 as the server numbers them.
  ASSERT_TRUE(server.send(forwardedRequest(506, 5, 1026, 1, 7, 20, "one")));
  std::string c1 = server.readFrame();
  ASSERT_TRUE(server.send(forwardedRequest(506, 6, 1026, 2, 7, 20, "two")));
  std::string c2 = server.readFrame();
  ASSERT_TRUE(server.send(forwardedRequest(506, 7, 1026, 3, 8, 20, "three")));
  std::string c3 = server.readFrame();
  std::string expected1 = rylHeader(1, 506, 26 + 6) + zeqHeader(0x1002, 5, 9, 1) + forwardHeader(0, 0, 7, 5) + "re:one";
  EXPECT_EQ(c1, expected1);
  EXPECT_EQ(c3, rylHeader(1, 506, 26 + 8) + zeqHeader(0x1002, 7, 9, 1) + forwardHeader(0, 0, 8, 7) + "re:three");
  ASSERT_TRUE(g_seen.waitFor(3));
  EXPECT_EQ(g_seen.reqs[0].IdGroup, 1026u);
  EXPECT_EQ(g_seen.reqs[1].IdOffset, 2u);
  EXPECT_EQ(g_seen.reqs[0].invokeId, 5u);
  EXPECT_EQ(g_seen.reqs[0].command, 9);
  EXPECT_EQ(g_seen.reqs[0].connection, g_seen.reqs[1].connection) << "one virtual connection per client number";
  EXPECT_NE(g_seen.reqs[0].connection, g_seen.reqs[2].connection);
  std::string out = cap.text();
  cap.restore();
  size_t n1 = out.find("new Virtual connection:"), f = out.find("find Virtual connection:"),
         n2 = out.find("new Virtual connection:", n1 + 1);
  EXPECT_NE(n1, std::string::npos);
  EXPECT_NE(f, std::string::npos);
  EXPECT_NE(n2, std::string::npos);
  EXPECT_TRUE(n1 < f && f < n2) << "new, find, new";
  // An error-only reply is 34 bytes.
  _msg_request req = g_seen.reqs[0];
  req.errId = 0x1002;
  int result = -1;
  EXPECT_EQ(librylcmp_send(506, nullptr, 0, 1000, &result, req), 0);
  EXPECT_EQ(result, 34);
  EXPECT_EQ(server.readFrame(), rylHeader(1, 506, 26) + zeqHeader(0x1002, 5, 9, 1) + forwardHeader(0, 0, 7, 5));
  // A frame too short for its forward header reaches no handler.
  std::string body = zeqHeader(0, 9, 9, 0) + be32(1) + be32(1) + "short";
  ASSERT_TRUE(server.send(rylHeader(1, 506, static_cast<uint32_t>(body.size())) + body));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(g_seen.count(), 3u);
  librylcmp_destory(h);
}

// A burst of requests that arrives in one read is answered whole and in
// order (each reply as its handler sends it), and a request that comes
// alone afterwards is answered without waiting for more.
TEST_F(CmpApi, ABurstOfRequestsIsAnsweredInOrder) {
  FakeServer server(kServerPath);
  void* h = withFakeServer(server, "burst", answering);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(librylcmp_loop_start(h), 0);
  std::string burst;
  for (uint32_t n = 1; n <= 64; ++n) burst += forwardedRequest(506, n, 1026, 1, 7, 20, "r" + std::to_string(n));
  ASSERT_TRUE(server.send(burst));
  for (uint32_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const std::string body = "re:r" + std::to_string(n);
    ASSERT_EQ(server.readFrame(), rylHeader(1, 506, static_cast<uint32_t>(26 + body.size())) +
                                      zeqHeader(0x1002, n, 9, 1) + forwardHeader(0, 0, 7, n) + body);
  }
  ASSERT_TRUE(server.send(forwardedRequest(506, 99, 1026, 1, 7, 20, "alone")));
  EXPECT_EQ(server.readFrame(),
            rylHeader(1, 506, 26 + 8) + zeqHeader(0x1002, 99, 9, 1) + forwardHeader(0, 0, 7, 99) + "re:alone");
  librylcmp_destory(h);
}

// What *result says is what the write did. The handler answers once the
// test lets it: to a server that reads, the reply arrives whole and *result
// is its size; to a server that has gone, no byte went out and *result says so.
TEST_F(CmpApi, ReplyResultIsWhatTheWriteDid) {
  static std::atomic<bool> entered{false}, go{false};
  static std::atomic<int> result{-100};
  auto gated = [](uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
    entered = true;
    eventually([] { return go.load(); }, 10000, 1);
    std::string reply = "re:" + std::string(data, len);
    req.errId = 0;
    int r = -100;
    librylcmp_send(port, reply.data(), static_cast<int>(reply.size()), 1000, &r, req);
    result = r;
  };
  struct Case {
    const char* what;
    bool serverGone;
    int result;
  };
  const Case cases[] = {{"the server reads", false, 34 + 5}, {"the server has gone", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    entered = false;
    go = false;
    result = -100;
    FakeServer server(kServerPath);
    void* h = withFakeServer(server, "gated", gated);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(librylcmp_loop_start(h), 0);
    ASSERT_TRUE(server.send(forwardedRequest(506, 3, 1026, 1, 7, 20, "ab")));
    ASSERT_TRUE(eventually([] { return entered.load(); }, 5000, 1));
    if (c.serverGone) server.closePeer();
    go = true;
    ASSERT_TRUE(eventually([] { return result.load() != -100; }, 5000, 1));
    EXPECT_EQ(result.load(), c.result);
    if (!c.serverGone) {
      EXPECT_EQ(server.readFrame(),
                rylHeader(1, 506, 26 + 5) + zeqHeader(0, 3, 9, 1) + forwardHeader(0, 0, 7, 3) + "re:ab");
    }
    librylcmp_destory(h);
  }
}

// A port added after the loop started: the claim goes out, the answer is
// left to the receive thread (which alone reads the stream), the call returns
// 0 at once, and requests to the port reach its handler.
TEST_F(CmpApi, APortAddedAfterTheLoopStartedIsClaimed) {
  FakeServer server(kServerPath);
  void* h = withFakeServer(server, "late", answering);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(librylcmp_loop_start(h), 0);
  std::thread answer([&] {
    std::string claim = server.readFrame();
    EXPECT_EQ(claim.substr(29), cmpRecord(3, 0, "late", 0, 3, true, 507));
    server.send(plainFrame(102, cmpRecord(0x1003, 0, "late", 0, 3, true, 507)));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(librylcmp_addrouter(h, 507, answering, nullptr), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it waited out the answer";
  answer.join();
  ASSERT_TRUE(server.send(forwardedRequest(507, 5, 1026, 1, 7, 20, "late")));
  EXPECT_EQ(server.readFrame(),
            rylHeader(1, 507, 26 + 7) + zeqHeader(0x1002, 5, 9, 1) + forwardHeader(0, 0, 7, 5) + "re:late");
  librylcmp_destory(h);
}

// An application's RYL_LOGLEVEL holds over the component's own section, and
// "off" silences the library from its first line on.
TEST(CmpLogLevel, EnvironmentHoldsOverTheComponentSection) {
  { std::ofstream("/opt/ryl/libryl.ini") << "[vc]\nloglevel = trace\n"; }
  struct Case {
    const char* level;  // null: unset
    bool debugShown;
    bool anyShown;
  };
  const Case cases[] = {{nullptr, true, true}, {"error", false, true}, {"off", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "unset");
    if (c.level) {
      setenv("RYL_LOGLEVEL", c.level, 1);
    } else {
      unsetenv("RYL_LOGLEVEL");
    }
    StdoutCapture cap;
    librylcmp_init();
    {
      FakeServer server(kServerPath);
      std::thread fake([&] {
        ASSERT_TRUE(server.accept());
        server.readFrame();
        server.send(plainFrame(102, cmpRecord(0x1001, 0, "vc", 0, 3, false, 0)));
      });
      int err = -1;
      tagCmpDrvInfo i = info("vc");
      void* h = librylcmp_register(&i, nullptr, nullptr, &err);
      fake.join();
      EXPECT_NE(h, nullptr);
      if (h) librylcmp_destory(h);
    }
    librylcmp_finit();
    std::string text = cap.text();
    cap.restore();
    EXPECT_EQ(text.find(",DEBUG,") != std::string::npos, c.debugShown) << text;
    EXPECT_EQ(text.find("librylcmp Version") != std::string::npos, c.anyShown) << text;
    if (c.anyShown) {
      EXPECT_NE(text.find("[libryl,NOTICE,librylCmp.cpp,librylcmp_init,"), std::string::npos) << text;
      EXPECT_NE(text.find("]:librylcmp Version " + std::to_string(RYL_VERSION_MAJOR) + "." +
                          std::to_string(RYL_VERSION_MINOR) + "." + std::to_string(RYL_VERSION_PATCH) + "\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("]:librylcmp Compile Time:"), std::string::npos) << text;
    }
    if (!c.anyShown) {
      EXPECT_EQ(text, "");
    }
  }
  unsetenv("RYL_LOGLEVEL");
}

TEST_F(CmpApi, RequestArrivingDuringARegistrationIsServed) {
  FakeServer server(kServerPath);
  std::thread fake([&] {
    ASSERT_TRUE(server.accept());
    server.readFrame();
    server.send(plainFrame(102, cmpRecord(0x1001, 0, "busy", 0, 3, false, 0)));
    server.readFrame();  // claim of 506
    // The server routes 506 at once; a client's request overtakes the answer.
    server.send(forwardedRequest(506, 11, 1, 1, 9, 20, "early"));
    server.send(plainFrame(102, cmpRecord(0x1003, 0, "busy", 0, 3, true, 506)));
  });
  int err = -1;
  tagCmpDrvInfo i = info("busy");
  void* h = librylcmp_register(&i, nullptr, nullptr, &err);
  EXPECT_EQ(librylcmp_addrouter(h, 506, answering, nullptr), 0) << "the answer is still found";
  fake.join();
  ASSERT_EQ(g_seen.count(), 1u);
  EXPECT_EQ(g_seen.payloads[0], "early");
  EXPECT_EQ(server.readFrame(),
            rylHeader(1, 506, 26 + 8) + zeqHeader(0x1002, 11, 9, 1) + forwardHeader(0, 0, 9, 11) + "re:early");
  librylcmp_destory(h);
}

TEST_F(CmpApi, ReRegistersNamePortsAndTopicsInOrder) {
  auto server = std::make_unique<FakeServer>(kServerPath);
  std::thread first([&] {
    ASSERT_TRUE(server->accept());
    server->readFrame();
    server->send(plainFrame(102, cmpRecord(0x1001, 0, "again", 0, 3, false, 0)));
    server->readFrame();
    server->send(plainFrame(102, cmpRecord(0x1003, 0, "again", 0, 3, true, 600)));
    server->readFrame();
    server->send(plainFrame(102, cmpRecord(0x1003, 0, "again", 0, 3, true, 506)));
    server->readFrame();  // sub
  });
  int err = -1;
  tagCmpDrvInfo i = info("again");
  void* h = librylcmp_register(&i, nullptr, nullptr, &err);
  ASSERT_EQ(librylcmp_addrouter(h, 600, recording, nullptr), 0);
  ASSERT_EQ(librylcmp_addrouter(h, 506, recording, nullptr), 0);
  ASSERT_EQ(librylcmp_subscribe(h, "news", nullptr, nullptr), 0);
  first.join();
  ASSERT_EQ(librylcmp_loop_start(h), 0);
  server->closePeer();  // the server goes away and comes back
  ASSERT_TRUE(server->accept(8000));
  std::string reg = server->readFrame();
  EXPECT_EQ(reg.substr(29), cmpRecord(1, 0, "again", 0, 3, false, 0));
  server->send(plainFrame(102, cmpRecord(0x1001, 0, "again", 0, 3, false, 0)));
  std::string p1 = server->readFrame();
  EXPECT_EQ(p1.substr(29), cmpRecord(3, 0, "again", 0, 3, true, 506)) << "ports in ascending order";
  server->send(plainFrame(102, cmpRecord(0x1003, 0, "again", 0, 3, true, 506)));
  std::string p2 = server->readFrame();
  EXPECT_EQ(p2.substr(29), cmpRecord(3, 0, "again", 0, 3, true, 600));
  server->send(plainFrame(102, cmpRecord(0x1003, 0, "again", 0, 3, true, 600)));
  std::string sub = server->readFrame();
  EXPECT_NE(sub.find(std::string("sub\0news\0", 9)), std::string::npos);
  librylcmp_destory(h);
}

// A server that has not yet seen the earlier link close refuses the name as
// still online; the component asks again and claims its port once the name
// is its own, rather than staying connected and unregistered.
TEST_F(CmpApi, ANameStillHeldForTheEarlierLinkIsAskedForAgain) {
  FakeServer server(kServerPath);
  void* h = withFakeServer(server, "held", recording);
  ASSERT_EQ(librylcmp_loop_start(h), 0);
  server.closePeer();
  ASSERT_TRUE(server.accept(8000));
  const std::string name = cmpRecord(1, 0, "held", 0, 3, false, 0);
  EXPECT_EQ(server.readFrame().substr(29), name);
  server.send(plainFrame(102, cmpRecord(0x1001, 0x4003, "held", 0, 3, false, 0)));
  EXPECT_EQ(server.readFrame(5000).substr(29), name) << "the name was not asked for again";
  server.send(plainFrame(102, cmpRecord(0x1001, 0, "held", 0, 3, false, 0)));
  EXPECT_EQ(server.readFrame(5000).substr(29), cmpRecord(3, 0, "held", 0, 3, true, 506)) << "the port was not claimed";
  librylcmp_destory(h);
}

// A connect that the receive thread has still to announce when the handle
// is destroyed (the thread is busy with a request) registers nothing: the
// new link carries neither the name nor a port before the destroy closes it.
TEST_F(CmpApi, AConnectHandedOverBeforeADestroyRegistersNothing) {
  static std::mutex gate;
  static std::condition_variable changed;
  static bool entered, open;
  entered = open = false;
  auto held = [](uint16_t, const char*, uint32_t, _msg_request, void*) {
    std::unique_lock<std::mutex> lock(gate);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [] { return open; });
  };
  FakeServer server(kServerPath);
  void* h = withFakeServer(server, "ending", held);
  ASSERT_EQ(librylcmp_loop_start(h), 0);
  ASSERT_TRUE(server.send(forwardedRequest(506, 11, 1, 1, 9, 20, "hold")));
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [] { return entered; }));
  }
  // The link goes down while the receive thread is in the handler; a publish
  // on this thread finds it down and connects again, which hands the connect
  // to the receive thread.
  server.closePeer();
  ASSERT_TRUE(eventually(
      [&] {
        librylcmp_publish(h, "t", "x", 1);
        return server.accept(20);
      },
      10000, 0));
  std::thread destroy([h] { EXPECT_EQ(librylcmp_destory(h), 0); });
  // Once the handle is out of the registry, the destroy is under way.
  EXPECT_TRUE(eventually([h] { return librylcmp_unsubscribe(h, "never") == 8193; }, 10000, 1));
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  changed.notify_all();
  destroy.join();
  size_t frames = 0;
  for (std::string frame = server.readFrame(5000); !frame.empty(); frame = server.readFrame(5000)) {
    ++frames;
    EXPECT_EQ(frame.find("ending"), std::string::npos) << "a registration record went out during the destroy";
  }
  EXPECT_GE(frames, 1u) << "the publish that connected again";
}

TEST_F(CmpApi, NoServerGivesATimeoutButAHandle) {
  int err = -1;
  tagCmpDrvInfo i = info("lonely");
  auto start = std::chrono::steady_clock::now();
  void* h = librylcmp_register(&i, nullptr, nullptr, &err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err, 0x4002);
  EXPECT_EQ(librylcmp_get_errno(), 0x4002);
  EXPECT_STREQ(librylcmp_strerror(0x4002), "connect rylserver timeout");
  EXPECT_EQ(librylcmp_destory(h), 0);
}

TEST_F(CmpApi, RefusedNamesAndArguments) {
  struct Case {
    const char* name;
    tagCmpDrvInfo info;
  };
  tagCmpDrvInfo noNul;
  memset(&noNul, 'x', sizeof noNul);
  const Case cases[] = {{"empty", info("")},
                        {"slash", info("a/b")},
                        {"dot", info(".")},
                        {"dot dot", info("..")},
                        {"no terminator", noNul}};
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    int err = -1;
    EXPECT_EQ(librylcmp_register(&c.info, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, 8196);
  }
  int err = -1;
  EXPECT_EQ(librylcmp_register(nullptr, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, 8196);
  EXPECT_EQ(librylcmp_get_errno(), 0) << "a null description is reported in err only";
  tagCmpDrvInfo ok = info("fine");
  EXPECT_EQ(librylcmp_register(&ok, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(librylcmp_get_errno(), 8196);
  const std::pair<const char*, int> calls[] = {
      {"addrouter", librylcmp_addrouter(nullptr, 5, recording, nullptr)},
      {"loop_start", librylcmp_loop_start(nullptr)},
      {"loop_stop", librylcmp_loop_stop(nullptr)},
      {"publish", librylcmp_publish(nullptr, "t", "d", 1)},
      {"subscribe", librylcmp_subscribe(nullptr, "t", nullptr, nullptr)},
      {"unsubscribe", librylcmp_unsubscribe(nullptr, "t")},
      {"destory", librylcmp_destory(nullptr)},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, 8193);
  }
  EXPECT_EQ(librylcmp_get_errno(), 8193);
  EXPECT_EQ(librylcmp_finit(), 0);
  EXPECT_EQ(librylcmp_get_errno(), 8193) << "finit leaves the error alone";
  _msg_request req = {};
  int result = 77;
  EXPECT_EQ(librylcmp_send(1, "x", 1, 10, &result, req), 0);
  EXPECT_EQ(result, 77) << "no connection: nothing written";
  EXPECT_EQ(librylcmp_send(1, "x", -1, 10, &result, req), 0);
  EXPECT_EQ(librylcmp_get_errno(), 8196);
}

TEST_F(CmpApi, UnsafeSocketDirectoryMeansNoListenerButRegistrationGoesOn) {
  struct Case {
    const char* name;
    void (*make)();
    void (*undo)();
  };
  const Case cases[] = {
      {"writable by others", [] { chmod("/var/tmp/ryl/cmp", 0777); }, [] { chmod("/var/tmp/ryl/cmp", 0755); }},
      {"a symbolic link to a directory of our own",
       [] {
         rename("/var/tmp/ryl/cmp", "/var/tmp/ryl/cmp-real");
         symlink("/var/tmp/ryl/cmp-real", "/var/tmp/ryl/cmp");
       },
       [] {
         unlink("/var/tmp/ryl/cmp");
         rename("/var/tmp/ryl/cmp-real", "/var/tmp/ryl/cmp");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    FakeServer server(kServerPath);
    std::thread fake([&] {
      ASSERT_TRUE(server.accept());
      server.readFrame();
      server.send(plainFrame(102, cmpRecord(0x1001, 0, "exposed", 0, 3, false, 0)));
    });
    int err = -1;
    tagCmpDrvInfo i = info("exposed");
    void* h = librylcmp_register(&i, nullptr, nullptr, &err);
    fake.join();
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(err, 0);
    struct stat st;
    EXPECT_NE(lstat("/var/tmp/ryl/cmp/exposed", &st), 0) << "a component socket in an unsafe directory";
    librylcmp_destory(h);
    c.undo();
  }
}

// Against the real server from here on.
class CmpWithServer : public CmpApi {
 protected:
  void SetUp() override {
    CmpApi::SetUp();
    server = startRylServer();
    ASSERT_NE(server, nullptr);
    libryl_init();
  }
  void TearDown() override {
    libryl_destory();
    CmpApi::TearDown();
  }
  void* component(const char* name, uint32_t port, MsgRouterCallBack handler = answering, void* user = nullptr) {
    int err = -1;
    tagCmpDrvInfo i = info(name);
    void* h = librylcmp_register(&i, nullptr, nullptr, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(librylcmp_addrouter(h, port, handler, user), 0);
    EXPECT_EQ(librylcmp_loop_start(h), 0);
    return h;
  }
  std::string ask(void* client, uint16_t port, const std::string& payload, int* error, int timeoutMs = 3000) {
    libryl_sync_send(client, port, 1026, 1, payload.data(), static_cast<int>(payload.size()), 1000);
    char buf[256];
    int n = libryl_sync_recv(client, nullptr, buf, sizeof buf, timeoutMs);
    *error = libryl_get_errno();
    return n > 0 ? std::string(buf, n) : std::string();
  }
  // The server killed and started again; false when it did not come back.
  bool restartServer() {
    server->kill(SIGKILL);
    if (!server->wait(15000)) return false;
    server = startRylServer();
    return server != nullptr;
  }
  std::unique_ptr<TestProcess> server;
};

struct Topics {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> data;
  static void on(const char*, const char* bytes, uint32_t len, void* user) {
    auto* self = static_cast<Topics*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->data.emplace_back(bytes, len);
    self->cv.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return data.size();
  }
  bool waitFor(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return data.size() >= n; });
  }
};

// A component subscribes and publishes through the server; the calls return
// 0 whatever the connection said.
TEST_F(CmpWithServer, ComponentPublishesAndSubscribes) {
  void* h = component("topical", 520);
  Topics got;
  EXPECT_EQ(librylcmp_subscribe(h, "cmp-news", &Topics::on, &got), 0);
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  for (int i = 0; i < 50 && !got.waitFor(1, 100); ++i) libryl_publish(client, "cmp-news", "from a client", 13);
  ASSERT_TRUE(got.waitFor(1, 2000)) << "the component got no delivery";
  EXPECT_EQ(got.data[0], "from a client");
  // And the component's own publication reaches a subscribed client.
  Topics back;
  ASSERT_EQ(libryl_subscribe(client, "from-cmp", &Topics::on, &back), 0);
  ASSERT_EQ(libryl_loop_start(client), 0);
  for (int i = 0; i < 50 && !back.waitFor(1, 100); ++i) EXPECT_EQ(librylcmp_publish(h, "from-cmp", "cmp says", 8), 0);
  ASSERT_TRUE(back.waitFor(1, 2000)) << "the client got no delivery";
  EXPECT_EQ(back.data[0], "cmp says");
  EXPECT_EQ(librylcmp_unsubscribe(h, "cmp-news"), 0);
  libryl_releaseInstance(client);
  librylcmp_destory(h);
}

TEST_F(CmpWithServer, RequestsFromTwoClientsGetTheirOwnReplies) {
  void* h = component("nimbrel", 506);
  void* a = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  uint8_t raw[6];
  libryl_getLocalRylDeviceId(raw);
  _RylDeviceId id;
  memcpy(id.id, raw, 6);
  void* b = libryl_createInstance(&id, LIBRYL_CONN_TCP);
  for (int i = 0; i < 10; ++i) {
    int ea = 0, eb = 0;
    std::string pa = "a" + std::to_string(i), pb = "b" + std::to_string(i);
    libryl_sync_send(a, 506, 1026, 1, pa.data(), static_cast<int>(pa.size()), 1000);
    libryl_sync_send(b, 506, 1026, 1, pb.data(), static_cast<int>(pb.size()), 1000);
    char buf[64];
    int na = libryl_sync_recv(a, nullptr, buf, sizeof buf, 3000);
    ea = libryl_get_errno();
    EXPECT_EQ(std::string(buf, na > 0 ? na : 0), "re:" + pa);
    int nb = libryl_sync_recv(b, nullptr, buf, sizeof buf, 3000);
    eb = libryl_get_errno();
    EXPECT_EQ(std::string(buf, nb > 0 ? nb : 0), "re:" + pb);
    EXPECT_EQ(ea, 0x1002) << "the handler's errId reaches the client";
    EXPECT_EQ(eb, 0x1002);
  }
  EXPECT_EQ(g_seen.reqs.back().IdGroup, 1026u);
  EXPECT_EQ(g_seen.reqs.back().IdOffset, 1u);
  librylcmp_destory(h);
  // Destroyed: once the server has seen the link close, it routes the port
  // no more (a request that crossed the close gets no answer).
  int err = 0;
  for (int i = 0; i < 5 && err != 4102; ++i) EXPECT_EQ(ask(a, 506, "late", &err), "");
  EXPECT_EQ(err, 4102);
}

// Y's request keeps its handler 1 s. X and Z ask while it runs, so the
// component reads their requests together; the one of them handled first
// (X, unless the server's loops forward Z's first) is answered at once, the
// other's handler takes up to 3 s. The first answer leaves before the second
// handler runs, not once it ends, and every client gets its own answer.
TEST_F(CmpWithServer, AReplyLeavesBeforeTheNextHandlerRuns) {
  static std::atomic<bool> yRunning{false};
  static std::atomic<bool> answered[2] = {{false}, {false}};  // X, Z
  static std::atomic<int> handled{0}, first{-1}, firstAnsweredWhileSecondRan{-1};
  auto paced = [](uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
    const std::string what(data, len);
    if (what == "Y") {
      yRunning = true;
      std::this_thread::sleep_for(1s);
    } else if (++handled == 1) {
      first = what == "X" ? 0 : 1;
    } else {
      const int earlier = first.load();
      eventually([earlier] { return answered[earlier].load(); }, 3000, 5);
      firstAnsweredWhileSecondRan = answered[earlier] ? 1 : 0;
    }
    const std::string reply = "re:" + what;
    req.errId = 0;
    int result = -1;
    librylcmp_send(port, reply.data(), static_cast<int>(reply.size()), 1000, &result, req);
  };
  void* h = component("paced", 506, paced);
  void* y = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  void* x = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  void* z = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_TRUE(y && x && z);
  struct Answer {
    std::string text;
    int64_t afterMs = -1;
  };
  auto await = [](void* client, Answer& answer, std::chrono::steady_clock::time_point asked, std::atomic<bool>* flag) {
    char buf[64];
    int n = libryl_sync_recv(client, nullptr, buf, sizeof buf, 10000);
    answer.afterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    answer.text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (flag) *flag = true;
  };
  Answer ay, axz[2];
  libryl_sync_send(y, 506, 1026, 1, "Y", 1, 1000);
  std::thread ty(await, y, std::ref(ay), std::chrono::steady_clock::now(), nullptr);
  ASSERT_TRUE(eventually([] { return yRunning.load(); }, 5000, 1));
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  libryl_sync_send(x, 506, 1026, 1, "X", 1, 1000);
  libryl_sync_send(z, 506, 1026, 1, "Z", 1, 1000);
  std::thread tx(await, x, std::ref(axz[0]), asked, &answered[0]);
  std::thread tz(await, z, std::ref(axz[1]), asked, &answered[1]);
  ty.join();
  tx.join();
  tz.join();
  EXPECT_EQ(ay.text, "re:Y");
  EXPECT_EQ(axz[0].text, "re:X");
  EXPECT_EQ(axz[1].text, "re:Z");
  ASSERT_NE(first.load(), -1);
  SCOPED_TRACE(first == 0 ? "X handled first" : "Z handled first");
  EXPECT_LT(axz[first].afterMs, 1500) << "the first answer waited";
  EXPECT_EQ(firstAnsweredWhileSecondRan.load(), 1) << "the first answer waited for the second handler";
  for (void* c : {y, x, z}) libryl_releaseInstance(c);
  librylcmp_destory(h);
}

// A component that publishes (or subscribes) every 10 ms from its own thread
// often finds the lost link before its receive thread does, and reconnects
// there. Whichever thread reconnects, after every restart of the server the
// name, the port and the topic come back.
TEST_F(CmpWithServer, ServesItsPortAfterEveryRestartWhicheverThreadReconnects) {
  struct Case {
    const char* what;
    bool publishes;
  };
  const Case cases[] = {{"publishing every 10 ms", true}, {"subscribing every 10 ms", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* h = component("restarts", 506);
    Topics kept;
    ASSERT_EQ(librylcmp_subscribe(h, "kept", &Topics::on, &kept), 0);
    std::atomic<bool> done{false};
    std::thread driver([&] {
      while (!done) {
        if (c.publishes) {
          librylcmp_publish(h, "chatter", "x", 1);
        } else {
          librylcmp_subscribe(h, "chatter", nullptr, nullptr);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    for (int restart = 1; restart <= 4; ++restart) {
      SCOPED_TRACE("restart " + std::to_string(restart));
      ASSERT_TRUE(restartServer());
      void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
      ASSERT_NE(client, nullptr);
      std::string reply;
      int err = 0;
      // The link comes back within its 2 s reconnect interval, then registers.
      eventually(
          [&] {
            reply = ask(client, 506, "again", &err, 1000);
            return !reply.empty();
          },
          8000, 100);
      EXPECT_EQ(reply, "re:again") << "last error " << err;
      const size_t before = kept.count();
      for (int i = 0; i < 40 && !kept.waitFor(before + 1, 100); ++i) libryl_publish(client, "kept", "k", 1);
      EXPECT_TRUE(kept.waitFor(before + 1, 1000)) << "the topic did not come back";
      libryl_releaseInstance(client);
    }
    done = true;
    driver.join();
    librylcmp_destory(h);
    // The next row registers the same name, which the server refuses
    // (16387) until it has seen this link close; it unroutes the port in the
    // same step, so 4102 on the port says the name is free.
    void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
    ASSERT_NE(client, nullptr);
    int err = 0;
    EXPECT_TRUE(eventually(
        [&] {
          ask(client, 506, "gone?", &err, 1000);
          return err == 4102;
        },
        10000, 50))
        << "the server still routes the destroyed component's port; last error " << err;
    libryl_releaseInstance(client);
  }
}

TEST_F(CmpWithServer, RegistersAgainAfterTheServerRestarts) {
  void* h = component("nimbrel", 506);
  ASSERT_TRUE(restartServer());
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  std::string reply;
  int err = 0;
  // Until the component is registered again; a try may itself wait out its
  // reply time-out, so the bound is generous.
  eventually(
      [&] {
        reply = ask(client, 506, "again", &err);
        return !reply.empty();
      },
      60000, 200);
  EXPECT_EQ(reply, "re:again");
  librylcmp_destory(h);
}

// A new server knows none of the component's topics: they are subscribed
// again with its registration.
TEST_F(CmpWithServer, SubscribesAgainAfterTheServerRestarts) {
  void* h = component("topical", 520);
  Topics got;
  ASSERT_EQ(librylcmp_subscribe(h, "cmp-again", &Topics::on, &got), 0);
  ASSERT_TRUE(restartServer());
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 100 && !got.waitFor(1, 100); ++i) libryl_publish(client, "cmp-again", "after", 5);
  ASSERT_TRUE(got.waitFor(1, 2000)) << "no delivery after the restart";
  EXPECT_EQ(got.data[0], "after");
  libryl_releaseInstance(client);
  librylcmp_destory(h);
}

TEST_F(CmpWithServer, SecondComponentOfTheSameName) {
  void* first = component("twin", 506);
  int err = -1;
  tagCmpDrvInfo i = info("twin");
  void* second = librylcmp_register(&i, nullptr, nullptr, &err);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(err, 0x4003);
  EXPECT_EQ(librylcmp_get_errno(), 0x4003);
  librylcmp_destory(second);
  librylcmp_destory(first);
}

TEST_F(CmpWithServer, OversizedReplyBecomesAnErrorReply) {
  static std::atomic<int> sendErrno{-1}, result{-1};
  auto big = [](uint16_t port, const char*, uint32_t, _msg_request req, void*) {
    std::string huge(0xA00000, 'h');
    req.errId = 0;
    int r = -1;
    librylcmp_send(port, huge.data(), static_cast<int>(huge.size()), 1000, &r, req);
    sendErrno = librylcmp_get_errno();
    result = r;
  };
  void* h = component("huge", 506, big);
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  int err = 0;
  EXPECT_EQ(ask(client, 506, "x", &err, 10000), "");  // a 10 MiB reply is built first: allow time
  EXPECT_EQ(err, 4109);
  // The handler stores what it saw after its send returned: the client may be faster.
  eventually([&] { return result.load() != -1; }, 5000, 10);
  EXPECT_EQ(sendErrno.load(), 4109);
  EXPECT_EQ(result.load(), 34);
  // The link survived: the next request is answered.
  EXPECT_EQ(ask(client, 506, "y", &err, 10000), "");
  EXPECT_EQ(err, 4109);
  librylcmp_destory(h);
}

TEST_F(CmpWithServer, LateReplyOfADestroyedHandleIsNotSent) {
  void* h = component("late", 506, recording);
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  libryl_sync_send(client, 506, 1, 1, "q", 1, 1000);
  ASSERT_TRUE(g_seen.waitFor(1));
  _msg_request kept = g_seen.reqs[0];
  librylcmp_destory(h);
  void* other = component("other", 507, recording);  // may even reuse the address
  int result = 55;
  EXPECT_EQ(librylcmp_send(506, "too late", 8, 1000, &result, kept), 0);
  EXPECT_EQ(result, 55);
  char buf[16];
  EXPECT_EQ(libryl_sync_recv(client, nullptr, buf, sizeof buf, 500), -1);
  EXPECT_EQ(libryl_get_errno(), 4104) << "nothing arrives";
  librylcmp_destory(other);
}

TEST_F(CmpWithServer, DestroyFromItsOwnHandlerIsRefused) {
  static std::atomic<void*> handle{nullptr};
  static std::atomic<int> destroyResult{-1};
  auto selfDestroy = [](uint16_t port, const char*, uint32_t, _msg_request req, void*) {
    destroyResult = librylcmp_destory(handle.load());
    int r;
    librylcmp_send(port, "ok", 2, 1000, &r, req);
  };
  handle = component("selfish", 506, selfDestroy);
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  int err = 0;
  EXPECT_EQ(ask(client, 506, "x", &err), "ok");
  EXPECT_EQ(destroyResult.load(), 8196);
  EXPECT_EQ(librylcmp_destory(handle.load()), 0);
}

TEST_F(CmpWithServer, PublishOnAComponentReturnsZero) {
  void* h = component("pub", 506);
  EXPECT_EQ(librylcmp_publish(h, "topic", "data", 4), 0);
  EXPECT_EQ(librylcmp_unsubscribe(h, "never"), 0);
  EXPECT_EQ(librylcmp_get_errno(), 4106) << "the connection's result stays in the error";
  EXPECT_EQ(librylcmp_loop_stop(h), 0);
  librylcmp_destory(h);
}

// Two components that ask each other from the threads that receive their own
// requests, each flooded by six local clients. A flooder's request makes its
// component ask the other (a question of its own, through the server, as a
// client of the other's port) before it answers; a question from the other
// is answered at once. The floods fill both components' windows, so each
// component's question waits behind the other's full window while the other
// waits behind its own: only the bound of the library's send ends that.
namespace pair {

constexpr uint16_t kPorts[2] = {530, 531};
constexpr const char* kNames[2] = {"asker-a", "asker-b"};
constexpr uint32_t kFloodOffset = 1;  // a flooder's request: ask the other first
constexpr uint32_t kAskOffset = 2;    // the other's question: answered at once
// Sixteen flooders' requests fill a component's 64 MiB, so that few wait in
// a full window and the pair gets through it soon; a question is small
// beside them, and the first request taken once the floods end makes room
// for the other's questions.
constexpr size_t kFloodBytes = 4u << 20;
constexpr size_t kQuestionBytes = 256 * 1024;
constexpr int kAskBoundMs = 1000;
constexpr int kAnswerBoundMs = 5000;
constexpr int kFloodersEach = 6;
constexpr uint32_t kAnswerError = 0x1002;

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// One component and its own client link to the other's port.
struct Side {
  uint16_t port = 0, otherPort = 0;
  void* client = nullptr;
  const std::string question = std::string(kQuestionBytes, 'q');
  std::atomic<int> floods{0};          // flooders' requests answered
  std::atomic<int> questionsTaken{0};  // the other's questions answered
  std::atomic<int> asked{0};           // questions sent whole
  std::atomic<int> waitedOut{0};       // questions whose send ran out of its bound: part of it went
  std::atomic<int> refused{0};         // questions not sent at all: the link was down
  std::atomic<int> waitedOutResult{0}, waitedOutErrno{0};
  std::atomic<int64_t> longestSendMs{0};
  std::atomic<int> answersNotWhole{0};  // own answers that librylcmp_send did not write whole
  std::atomic<int> answersBack{0};      // the other's answers to the questions
  std::atomic<int> connects{0};         // the client link made, and made again
};

void askTheOtherThenAnswer(uint16_t port, const char*, uint32_t, _msg_request req, void* user) {
  auto* side = static_cast<Side*>(user);
  if (req.IdOffset == kFloodOffset) {
    const auto start = std::chrono::steady_clock::now();
    const int sent = libryl_sync_send(side->client, side->otherPort, 1026, kAskOffset, side->question.data(),
                                      static_cast<int>(kQuestionBytes), kAskBoundMs);
    const int err = libryl_get_errno();
    const int64_t took = msSince(start);
    if (took > side->longestSendMs) side->longestSendMs = took;
    if (sent == static_cast<int>(kQuestionBytes) + 29) {
      ++side->asked;
    } else if (sent >= 0) {
      side->waitedOutResult = sent;
      side->waitedOutErrno = err;
      ++side->waitedOut;
    } else {
      ++side->refused;
    }
  }
  req.errId = kAnswerError;
  int written = -1;
  librylcmp_send(port, "ok", 2, kAnswerBoundMs, &written, req);
  if (written != 34 + 2) ++side->answersNotWhole;
  ++(req.IdOffset == kFloodOffset ? side->floods : side->questionsTaken);
}

void onLinkEvent(_RylDeviceId*, void* user, int event) {
  if (event == RYL_CONNECT_SUCCESS) ++static_cast<Side*>(user)->connects;
}

void onAnswerFromTheOther(uint16_t, const char*, uint32_t, void* user) { ++static_cast<Side*>(user)->answersBack; }

// A local client that floods a port with requests, from a thread of its own
// that writes whenever the server reads it and takes every answer as it
// comes. Told to stop, it writes nothing more (a frame under way stays
// unfinished) and reads on until every request it sent whole is answered,
// or its deadline passes.
class Flooder {
 public:
  Flooder(uint16_t port, bool overUnix) : m_port(port), m_fd(overUnix ? unixConnect(kServerPath) : tcpConnect(9999)) {}
  ~Flooder() {
    stop(0);
    join();
    if (m_fd >= 0) close(m_fd);
  }
  bool start() {
    if (m_fd < 0) return false;
    const int sndbuf = 64 * 1024;  // little of the flood waits in this side's kernel
    setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_thread = std::thread([this] { run(); });
    return true;
  }
  void stop(int drainMs) {
    m_deadline = (std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs)).time_since_epoch().count();
    m_stop = true;
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  // After join.
  uint32_t sent() const { return m_sent; }
  uint32_t answered() const { return m_answered; }
  const std::string& failure() const { return m_failure; }
  int64_t longestWaitMs() const { return m_longestWaitMs; }

 private:
  void run() {
    std::string frame = requestFrame(m_port, 1, 1026, kFloodOffset, std::string(kFloodBytes, 'f'));
    size_t off = 0;
    std::string in;
    char buf[65536];
    auto lastAnswer = std::chrono::steady_clock::now();
    for (;;) {
      const bool writing = !m_stop.load();
      if (!writing && m_answered == m_sent) return;
      if (!writing && std::chrono::steady_clock::now().time_since_epoch().count() > m_deadline) {
        m_failure = "not every request answered in time";
        return;
      }
      struct pollfd p = {m_fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 100) < 0 && errno != EINTR) {
        m_failure = "poll failed";
        return;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          m_failure = "the server ended the stream";
          return;
        }
        if (n > 0) in.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        for (uint32_t len; in.size() - at >= 8; at += 8 + len) {
          std::memcpy(&len, in.data() + at + 4, 4);
          if (in.size() - at < 8 + static_cast<size_t>(len)) break;
          uint32_t error = 0, invokeId = 0;
          if (len >= 13) {
            std::memcpy(&error, in.data() + at + 8, 4);
            std::memcpy(&invokeId, in.data() + at + 12, 4);
          }
          if (ntohl(error) != kAnswerError || ntohl(invokeId) != m_answered + 1) {
            m_failure = "answer " + std::to_string(ntohl(invokeId)) + " with error " + std::to_string(ntohl(error)) +
                        " where " + std::to_string(m_answered + 1) + " was due";
            return;
          }
          ++m_answered;
          m_longestWaitMs = std::max(m_longestWaitMs, msSince(lastAnswer));
          lastAnswer = std::chrono::steady_clock::now();
        }
        in.erase(0, at);
      }
      if (writing && (p.revents & POLLOUT)) {
        const ssize_t n = send(m_fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          m_failure = "send failed";
          return;
        }
        if (n > 0 && (off += static_cast<size_t>(n)) == frame.size()) {
          frame.replace(12, 4, be32(++m_sent + 1));  // the next request's invokeId
          off = 0;
        }
      }
    }
  }

  const uint16_t m_port;
  const int m_fd;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<std::chrono::steady_clock::rep> m_deadline{0};
  uint32_t m_sent = 0, m_answered = 0;
  int64_t m_longestWaitMs = 0;
  std::string m_failure;
};

struct Case {
  const char* name;
  int reconnectSeconds;  // 0: the client links stay as the library makes them
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace pair

class CmpPairWithServer : public CmpWithServer, public ::testing::WithParamInterface<pair::Case> {
 protected:
  void SetUp() override {
    // INFO shows a component going offline; the components show their
    // errors only, not a line per request.
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = info\n[" << pair::kNames[0]
                                         << "]\nloglevel = error\n[" << pair::kNames[1] << "]\nloglevel = error\n";
    CmpWithServer::SetUp();
  }
  void TearDown() override {
    flooders.clear();
    for (void* h : components)
      if (h) librylcmp_destory(h);
    for (pair::Side& side : sides)
      if (side.client) libryl_releaseInstance(side.client);
    CmpWithServer::TearDown();
  }
  std::string figures(int64_t floodMs, int64_t firstWaitOutMs, int64_t drainMs) const {
    std::string out = "flood " + std::to_string(floodMs) + " ms, first wait-out after " +
                      std::to_string(firstWaitOutMs) + " ms, drain " + std::to_string(drainMs) + " ms";
    for (int i = 0; i < 2; ++i) {
      const pair::Side& s = sides[i];
      out += std::string("; ") + pair::kNames[i] + ": " + std::to_string(s.floods.load()) + " floods and " +
             std::to_string(s.questionsTaken.load()) + " questions answered, asked " + std::to_string(s.asked.load()) +
             ", waited out " + std::to_string(s.waitedOut.load()) + " (result " +
             std::to_string(s.waitedOutResult.load()) + ", error " + std::to_string(s.waitedOutErrno.load()) +
             "), refused " + std::to_string(s.refused.load()) + ", longest send " +
             std::to_string(s.longestSendMs.load()) + " ms, link made again " + std::to_string(s.connects.load() - 1) +
             " times, answers back " + std::to_string(s.answersBack.load());
    }
    int64_t longestWait = 0;
    uint32_t sent = 0;
    for (const auto& f : flooders) {
      longestWait = std::max(longestWait, f->longestWaitMs());
      sent += f->sent();
    }
    return out + "; flooders sent " + std::to_string(sent) + ", longest wait for an answer " +
           std::to_string(longestWait) + " ms";
  }
  pair::Side sides[2];
  void* components[2] = {nullptr, nullptr};
  std::vector<std::unique_ptr<pair::Flooder>> flooders;
};

// Both keep serving: once a question has waited out its bound (both windows
// were full and each component waited for the other), each still answers
// eight more of its flooders' requests (32 MiB) within a minute; every
// flooder gets every answer, in order; neither component's own link to the
// server drops, and every answer of theirs is written whole. The question
// that ran out of its bound took its client link down with it; a link that
// the application lets reconnect comes back, and the pair may wait on each
// other again, each time no longer than the bound. Once the floods end, a
// fresh client's request to either is answered, and over a link that came
// back the question it sets off reaches the other and is answered.
TEST_P(CmpPairWithServer, AskingEachOtherWhileBothAreFloodedBothKeepServing) {
  using namespace pair;
  const Case& c = GetParam();
  constexpr int kServedAfterFirstWaitOut = 8;  // 32 MiB of floods
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    side.port = kPorts[i];
    side.otherPort = kPorts[1 - i];
    side.client = libryl_createInstanceEx(nullptr, LIBRYL_CONN_UNIX_DOMAIN, 1500, onLinkEvent, &side);
    ASSERT_NE(side.client, nullptr);
    ASSERT_EQ(side.connects.load(), 1);
    if (c.reconnectSeconds > 0) {
      ASSERT_EQ(libryl_reconnect_delay_set(side.client, c.reconnectSeconds), 0);
    }
    ASSERT_EQ(libryl__registerRouterEvent(side.client, side.otherPort, onAnswerFromTheOther, &side), 0);
    ASSERT_EQ(libryl_loop_start(side.client), 0);
  }
  for (int i = 0; i < 2; ++i) components[i] = component(kNames[i], kPorts[i], askTheOtherThenAnswer, &sides[i]);

  const auto floodStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 2 * kFloodersEach; ++i) {
    flooders.push_back(std::make_unique<Flooder>(kPorts[i % 2], (i / 2) % 2 == 0));
    ASSERT_TRUE(flooders.back()->start()) << "flooder " << i << " did not connect";
  }
  int atFirstWaitOut[2] = {-1, -1};
  int64_t firstWaitOutMs = -1;
  const bool served = eventually(
      [&] {
        if (atFirstWaitOut[0] < 0 && sides[0].waitedOut + sides[1].waitedOut > 0) {
          firstWaitOutMs = msSince(floodStart);
          for (int i = 0; i < 2; ++i) atFirstWaitOut[i] = sides[i].floods;
        }
        return atFirstWaitOut[0] >= 0 && sides[0].floods >= atFirstWaitOut[0] + kServedAfterFirstWaitOut &&
               sides[1].floods >= atFirstWaitOut[1] + kServedAfterFirstWaitOut;
      },
      60000, 10);
  const int64_t floodMs = msSince(floodStart);
  for (auto& f : flooders) f->stop(60000);
  for (auto& f : flooders) f->join();
  const std::string seen = figures(floodMs, firstWaitOutMs, msSince(floodStart) - floodMs);
  std::printf("%s: %s\n", c.name, seen.c_str());

  ASSERT_GE(atFirstWaitOut[0], 0) << "no question waited out its bound: the windows never held both up; " << seen;
  EXPECT_TRUE(served) << "a component stopped serving; " << seen;
  for (size_t i = 0; i < flooders.size(); ++i) {
    SCOPED_TRACE("flooder " + std::to_string(i));
    EXPECT_EQ(flooders[i]->failure(), "");
    EXPECT_EQ(flooders[i]->answered(), flooders[i]->sent());
  }
  flooders.clear();
  for (const Side& s : sides)
    EXPECT_EQ(s.answersNotWhole.load(), 0) << "an answer's send ran out of its bound; " << seen;
  EXPECT_EQ(server->output().find("is offline"), std::string::npos) << "a component's own link dropped";

  // The floods over, a fresh client is answered by both. A client link left
  // down stays down, and the question is not sent; one that the application
  // lets reconnect comes back by itself (after its interval; the fresh
  // client asks again meanwhile), and the question reaches the other and
  // its answer comes back.
  void* fresh = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(fresh, nullptr);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kNames[i]);
    Side& side = sides[i];
    const Side& other = sides[1 - i];
    const bool linkDown = c.reconnectSeconds == 0 && side.waitedOut > 0;
    const auto start = std::chrono::steady_clock::now();
    bool crossed = false;
    do {
      const int taken = other.questionsTaken, back = side.answersBack, refused = side.refused;
      ASSERT_EQ(libryl_sync_send(fresh, kPorts[i], 1026, kFloodOffset, "fresh", 5, 1000), 5 + 29);
      char buf[16];
      const int n = libryl_sync_recv(fresh, nullptr, buf, sizeof buf, 10000);
      ASSERT_EQ(libryl_get_errno(), static_cast<int>(kAnswerError));
      ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ok");
      if (linkDown) {
        EXPECT_EQ(side.refused.load(), refused + 1) << "a question went over a link left down";
        break;
      }
      crossed = eventually([&] { return other.questionsTaken > taken && side.answersBack > back; }, 1000, 10);
    } while (!crossed && msSince(start) < 15000);
    if (!linkDown) {
      EXPECT_TRUE(crossed) << "no question reached the other, or no answer came back";
    }
  }
  libryl_releaseInstance(fresh);
}

INSTANTIATE_TEST_SUITE_P(ClientLinks, CmpPairWithServer,
                         ::testing::Values(pair::Case{"LeftDown", 0}, pair::Case{"BackEverySecond", 1}),
                         [](const ::testing::TestParamInfo<pair::Case>& row) { return row.param.name; });

}  // namespace

// The embedded server interface, loaded as liblibrylserver.so, driven over
// real sockets in the sandbox (adapter ryl0 10.77.0.2/24).
#include "ryl/librylserver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "raw_socket.h"
#include "stdout_capture.h"

// The library's own error variable: a send's code is set on the calling thread.
extern "C" __thread int tlsErrno;

namespace {
std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
}  // namespace

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

struct Seen {
  std::mutex m;
  std::vector<void*> connected, closed, requested;
  std::atomic<int> stopResult{-100};
  std::atomic<void*> server{nullptr};
  std::atomic<void*> lastUdp{nullptr};
  // What the handler's reply send gave, and what each send of the "big"
  // request gave (result and error), in the order of kBigSends.
  std::atomic<int> replyResult{-100};
  std::atomic<int> bigResult[3], bigErrno[3];
};
// The payload lengths "big" sends: one past the largest frame a server
// connection reads, the largest one (which the client library refuses), and
// the largest frame the client library reads.
const int kBigSends[3] = {0xA00001, 0xA00000, 0xA00000 - 1};
Seen g_seen;

void onConnect(void* conn, void*) {
  std::lock_guard<std::mutex> lock(g_seen.m);
  g_seen.connected.push_back(conn);
}
void onClose(void* conn, void*) {
  std::lock_guard<std::mutex> lock(g_seen.m);
  g_seen.closed.push_back(conn);
}

// Port 700: answers "re:" + the payload on the request's connection; a
// payload "stop" tries to stop the server from here.
void handler(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  const std::string payload(data, len);
  {
    std::lock_guard<std::mutex> lock(g_seen.m);
    g_seen.requested.push_back(req.connection);
  }
  if (payload == "stop") g_seen.stopResult = librylserver_stop(g_seen.server.load());
  if (payload == "finit") g_seen.stopResult = librylserver_finit();
  if (payload == "udp") g_seen.lastUdp = req.connection;
  if (payload == "big") {
    const std::string huge(0xA00001, 'h');
    for (int i = 0; i < 3; ++i) {
      g_seen.bigResult[i] = librylserver_send(req.connection, huge.data(), kBigSends[i], port);
      g_seen.bigErrno[i] = tlsErrno;
    }
  }
  const std::string reply = "re:" + payload;
  g_seen.replyResult = librylserver_send(req.connection, reply.data(), static_cast<int>(reply.size()), port);
}

class Embedded : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
    ASSERT_EQ(librylserver_init(nullptr), 0);
    server = librylserver_create(&onConnect, &onClose, nullptr);
    ASSERT_NE(server, nullptr);
    g_seen.server = server;
  }
  void TearDown() override {
    if (server) librylserver_stop(server);
    librylserver_finit();
  }
  void start() {
    ASSERT_EQ(librylserver_start(server), 0);
    ASSERT_TRUE(eventually(
        [] {
          int fd = tcpConnect(9999);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        10000, 20))
        << "the embedded server does not serve";
  }
  void* server = nullptr;
};

TEST_F(Embedded, ArgumentsAndHandles) {
  EXPECT_EQ(librylserver_init(nullptr), 0) << "a second init";
  EXPECT_EQ(librylserver_addrouter(server, 100, &handler, nullptr), 4103) << "the echo task holds 100";
  EXPECT_EQ(librylserver_addrouter(server, 0, &handler, nullptr), 4101);
  EXPECT_EQ(librylserver_addrouter(server, 65536, &handler, nullptr), 4101) << "narrowed to port 0";
  EXPECT_EQ(librylserver_addrouter(server, 70100, &handler, nullptr), 4101) << "narrowed to another port";
  EXPECT_EQ(librylserver_addrouter(server, 701, nullptr, nullptr), 8196);
  EXPECT_EQ(librylserver_start(nullptr), 0);
  EXPECT_EQ(librylserver_stop(nullptr), 0);
  EXPECT_EQ(librylserver_send(nullptr, "x", 1, 700), 0);
  int unknown = 0;
  EXPECT_EQ(librylserver_start(&unknown), 8193);
  EXPECT_EQ(librylserver_stop(&unknown), 8193);
  EXPECT_EQ(librylserver_send(reinterpret_cast<void*>(uint64_t{1} << 40), nullptr, 5, 700), 8196);
  EXPECT_EQ(librylserver_send(reinterpret_cast<void*>(uint64_t{1} << 40), "x", -1, 700), 8196);
  EXPECT_EQ(librylserver_stop(server), 0);
  EXPECT_EQ(librylserver_stop(server), 8193) << "a double stop";
  server = nullptr;
}

// A request on an application port reaches its handler with a connection
// value the hooks saw too, and the handler's send answers it; after the
// connection closed, a send on that value reaches nobody (not the next peer
// of the same connection object); stop from a handler is refused.
TEST_F(Embedded, HandlerHooksAndStaleConnections) {
  librylserver_addrouter(server, 700, &handler, nullptr);  // 0 the first time; kept across tests
  start();
  int a = tcpConnect(9999);
  ASSERT_TRUE(writeAll(a, plainFrame(700, "hello")));
  EXPECT_EQ(readFrame(a, 5000), plainFrame(700, "re:hello"));
  void* token;
  {
    std::lock_guard<std::mutex> lock(g_seen.m);
    ASSERT_FALSE(g_seen.requested.empty());
    token = g_seen.requested.back();
    EXPECT_NE(std::find(g_seen.connected.begin(), g_seen.connected.end(), token), g_seen.connected.end())
        << "the hook and the request record name the connection differently";
  }
  ASSERT_TRUE(writeAll(a, plainFrame(700, "stop")));
  EXPECT_EQ(readFrame(a, 5000), plainFrame(700, "re:stop"));
  EXPECT_EQ(g_seen.stopResult.load(), 8196) << "stop from a handler";
  g_seen.stopResult = -100;
  ASSERT_TRUE(writeAll(a, plainFrame(700, "finit")));
  EXPECT_EQ(readFrame(a, 5000), plainFrame(700, "re:finit"));
  EXPECT_EQ(g_seen.stopResult.load(), 8196) << "finit from a handler";
  close(a);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(g_seen.m);
    return std::find(g_seen.closed.begin(), g_seen.closed.end(), token) != g_seen.closed.end();
  })) << "the close hook never saw the connection's token";
  std::this_thread::sleep_for(100ms);
  int b = tcpConnect(9999);
  ASSERT_TRUE(writeAll(b, plainFrame(700, "b")));
  EXPECT_EQ(readFrame(b, 5000), plainFrame(700, "re:b"));
  EXPECT_EQ(librylserver_send(token, "late", 4, 700), -1) << "a send on a closed connection was taken";
  EXPECT_EQ(readExact(b, 1, 300), "") << "a late send reached the next peer";
  close(b);

  // UDP: answered from within the handler, refused after it returned.
  int udp = udpSocket();
  ASSERT_TRUE(sendTo(udp, 38898, plainFrame(700, "udp")));
  EXPECT_EQ(recvDatagram(udp, 3000), plainFrame(700, "re:udp"));
  EXPECT_EQ(librylserver_send(g_seen.lastUdp.load(), "late", 4, 700), -1);
  EXPECT_EQ(recvDatagram(udp, 300), "");
  close(udp);
}

// A frame that the client library would not read (0xA00000 bytes or more
// behind its header: it drops the link and reconnects over it) is refused
// with 8196 and sends nothing: the peer gets the largest frame it reads,
// sent after them, then the reply. A stream's send gives 0; the UDP
// endpoint's gives the datagram's size, header included.
TEST_F(Embedded, SendResultsAndTheFrameLimit) {
  librylserver_addrouter(server, 700, &handler, nullptr);  // 0 the first time; kept across tests
  start();
  struct Case {
    const char* name;
    bool unixSocket;
  };
  const Case cases[] = {{"tcp", false}, {"unix socket", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) g_seen.bigResult[i] = g_seen.bigErrno[i] = -100;
    g_seen.replyResult = -100;
    int fd = c.unixSocket ? unixConnect("/var/tmp/ryl/rylserver") : tcpConnect(9999);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, plainFrame(700, "big")));
    // The handler's last send stores its result after all of them.
    ASSERT_TRUE(eventually([] { return g_seen.replyResult.load() != -100; }, 20000));
    const int results[3] = {8196, 8196, 0};
    const int errnos[3] = {8196, 8196, 0};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(kBigSends[i]);
      EXPECT_EQ(g_seen.bigResult[i].load(), results[i]);
      EXPECT_EQ(g_seen.bigErrno[i].load(), errnos[i]);
    }
    EXPECT_EQ(g_seen.replyResult.load(), 0);
    const std::string first = readExact(fd, 8, 10000);
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first, rylHeader(0, 700, 0xA00000 - 1)) << "the first frame is not the largest one read";
    const std::string body = readExact(fd, 0xA00000 - 1, 20000);
    EXPECT_TRUE(body == std::string(0xA00000 - 1, 'h')) << body.size() << " bytes of the largest frame";
    EXPECT_EQ(readFrame(fd, 5000), plainFrame(700, "re:big"));
    close(fd);
  }
  int udp = udpSocket();
  g_seen.replyResult = -100;
  ASSERT_TRUE(sendTo(udp, 38898, plainFrame(700, "udp")));
  EXPECT_EQ(recvDatagram(udp, 3000), plainFrame(700, "re:udp"));
  ASSERT_TRUE(eventually([] { return g_seen.replyResult.load() != -100; }));
  EXPECT_EQ(g_seen.replyResult.load(), 8 + 6) << "not the datagram's size";
  close(udp);
}

// The connect hook, every request record and the close hook of one
// connection carry one value, over TCP and the unix socket; the next
// connection, which takes the same pooled object, carries a new value of its
// own, and its hooks pair too.
TEST_F(Embedded, TheHooksAndRequestsOfOneConnectionCarryOneValue) {
  librylserver_addrouter(server, 700, &handler, nullptr);  // 0 the first time; kept across tests
  start();
  // The probe of start() has closed too.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(g_seen.m);
    return !g_seen.connected.empty() && g_seen.closed.size() == g_seen.connected.size();
  }));
  struct Case {
    const char* name;
    bool unixSocket;
  };
  const Case cases[] = {{"tcp", false}, {"unix socket", true}};
  std::vector<void*> values;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* previous = nullptr;
    bool reused = false;
    for (int peer = 0; peer < 3; ++peer) {
      SCOPED_TRACE(peer);
      size_t connects, requests, closes;
      {
        std::lock_guard<std::mutex> lock(g_seen.m);
        connects = g_seen.connected.size();
        requests = g_seen.requested.size();
        closes = g_seen.closed.size();
      }
      int fd = c.unixSocket ? unixConnect("/var/tmp/ryl/rylserver") : tcpConnect(9999);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(writeAll(fd, plainFrame(700, "one") + plainFrame(700, "two")));
      EXPECT_EQ(readFrame(fd, 5000), plainFrame(700, "re:one"));
      EXPECT_EQ(readFrame(fd, 5000), plainFrame(700, "re:two"));
      close(fd);
      ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(g_seen.m);
        return g_seen.closed.size() > closes;
      })) << "no close hook";
      std::lock_guard<std::mutex> lock(g_seen.m);
      ASSERT_EQ(g_seen.connected.size(), connects + 1);
      ASSERT_EQ(g_seen.requested.size(), requests + 2);
      ASSERT_EQ(g_seen.closed.size(), closes + 1);
      void* value = g_seen.connected.back();
      EXPECT_EQ(g_seen.requested[requests], value) << "the request record differs from the connect hook";
      EXPECT_EQ(g_seen.requested[requests + 1], value) << "the request record differs from the connect hook";
      EXPECT_EQ(g_seen.closed.back(), value) << "the close hook differs from the connect hook";
      EXPECT_EQ(std::find(values.begin(), values.end(), value), values.end()) << "a value given twice";
      values.push_back(value);
      // The high bits of a value name the connection object.
      if (previous != nullptr &&
          reinterpret_cast<uint64_t>(previous) >> 40 == reinterpret_cast<uint64_t>(value) >> 40) {
        reused = true;
      }
      previous = value;
    }
    EXPECT_TRUE(reused) << "no connection took its predecessor's object";
  }
}

// A send on the value of a stopped server's UDP endpoint reaches no freed
// object: refused with -1, also once later servers run, whose endpoints may
// sit where the old one was. Each endpoint takes a slot of its own: a
// destroyed one's slot is let go, not left naming its address for whatever
// is made there next.
TEST_F(Embedded, AStoppedServersUdpEndpointValueIsRefused) {
  librylserver_addrouter(server, 700, &handler, nullptr);
  start();
  auto endpointValue = [] {
    g_seen.lastUdp = nullptr;
    int udp = udpSocket();
    EXPECT_TRUE(sendTo(udp, 38898, plainFrame(700, "udp")));
    EXPECT_EQ(recvDatagram(udp, 3000), plainFrame(700, "re:udp"));
    close(udp);
    return g_seen.lastUdp.load();
  };
  void* const endpoint = endpointValue();
  ASSERT_NE(endpoint, nullptr);
  std::set<uint64_t> slots = {reinterpret_cast<uint64_t>(endpoint) >> 40};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(librylserver_stop(server), 0);
    server = nullptr;
    EXPECT_EQ(librylserver_send(endpoint, "late", 4, 700), -1);
    void* again = librylserver_create(&onConnect, &onClose, nullptr);
    ASSERT_NE(again, nullptr);
    server = again;
    g_seen.server = server;
    start();
    EXPECT_EQ(librylserver_send(endpoint, "late", 4, 700), -1);
    void* const fresh = endpointValue();
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(slots.insert(reinterpret_cast<uint64_t>(fresh) >> 40).second)
        << "a new server's endpoint took a stopped one's slot";
  }
}

// The embedding application's signal dispositions are left alone.
TEST(EmbeddedSignals, DispositionsAreLeftAlone) {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  ASSERT_EQ(librylserver_init(nullptr), 0);
  void* server = librylserver_create(nullptr, nullptr, nullptr);
  ASSERT_EQ(librylserver_start(server), 0);
  struct sigaction pipe = {}, hup = {};
  sigaction(SIGPIPE, nullptr, &pipe);
  sigaction(SIGHUP, nullptr, &hup);
  EXPECT_EQ(pipe.sa_handler, SIG_DFL);
  EXPECT_EQ(hup.sa_handler, SIG_DFL);
  EXPECT_EQ(librylserver_stop(server), 0);
  EXPECT_EQ(librylserver_finit(), 0);
}

// An embedding application's RYL_LOGLEVEL holds over the file's loglevel, as
// it holds over a component's section, and from init's first line on; unset,
// the file's level holds. "off" silences the library altogether.
TEST(EmbeddedLogLevel, EnvironmentHoldsOverTheFile) {
  struct Case {
    const char* file;
    const char* env;  // null: unset
    bool debugAfterInit;
    bool initShown;  // its INFO line "load config:", looked at when env is set
  };
  const Case cases[] = {
      {"debug", nullptr, true, true},   {"error", nullptr, false, false}, {"error", "debug", true, true},
      {"debug", "error", false, false}, {"trace", "off", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("loglevel = ") + c.file + ", RYL_LOGLEVEL " + (c.env ? c.env : "unset"));
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = " << c.file << "\n";
    if (c.env) {
      setenv("RYL_LOGLEVEL", c.env, 1);
    } else {
      unsetenv("RYL_LOGLEVEL");
    }
    StdoutCapture cap;
    ASSERT_EQ(librylserver_init(nullptr), 0);
    // The unix listener tells at DEBUG that it is set up.
    void* server = librylserver_create(nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(librylserver_stop(server), 0);
    EXPECT_EQ(librylserver_finit(), 0);
    const std::string text = cap.text();
    cap.restore();
    EXPECT_EQ(text.find("init domain server over") != std::string::npos, c.debugAfterInit) << text;
    if (c.env) {
      EXPECT_EQ(text.find("load config:") != std::string::npos, c.initShown) << text;
    }
    if (c.env && std::string(c.env) == "off") {
      EXPECT_EQ(text, "");
    }
  }
  unsetenv("RYL_LOGLEVEL");
}

// A taken port: start says so.
TEST(EmbeddedListeners, ATakenPortFailsTheStart) {
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(9999);
  ASSERT_EQ(bind(blocker, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  listen(blocker, 1);
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = critical\n";
  ASSERT_EQ(librylserver_init(nullptr), 0);
  void* server = librylserver_create(nullptr, nullptr, nullptr);
  EXPECT_EQ(librylserver_start(server), 8195);
  EXPECT_EQ(librylserver_stop(server), 0);
  EXPECT_EQ(librylserver_finit(), 0);
  close(blocker);
}

// init, create, start, stop, finit, and again: TCP, UDP and the socket path
// serve again, the earlier route still answers and cannot be added twice.
TEST(EmbeddedRestart, RunsAgainAfterStopAndFinit) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(librylserver_init(nullptr), 0);
    void* server = librylserver_create(nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    const int added = librylserver_addrouter(server, 710, &handler, nullptr);
    EXPECT_EQ(added, round == 0 ? 0 : 4103);
    ASSERT_EQ(librylserver_start(server), 0);
    int fd = -1;
    eventually(
        [&] {
          fd = tcpConnect(9999);
          return fd >= 0;
        },
        10000, 20);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, plainFrame(710, "again")));
    EXPECT_EQ(readFrame(fd, 5000), plainFrame(710, "re:again"));
    ASSERT_TRUE(writeAll(fd, plainFrame(100, "echo")));
    EXPECT_EQ(readFrame(fd, 5000), plainFrame(100, "echo"));
    close(fd);
    int u = unixConnect("/var/tmp/ryl/rylserver");
    ASSERT_GE(u, 0);
    ASSERT_TRUE(writeAll(u, plainFrame(100, "unix")));
    EXPECT_EQ(readFrame(u, 5000), plainFrame(100, "unix"));
    close(u);
    // Publish/subscribe runs again too: a subscriber gets a publication.
    {
      auto topic = [](const std::string& action, const std::string& data) {
        std::string r =
            le64(action.size()) + le64(5) + le64(data.size()) + action + '\0' + "again" + '\0' + data + '\0';
        return plainFrame(103, r);
      };
      int sub = tcpConnect(9999), pub = tcpConnect(9999);
      ASSERT_TRUE(writeAll(sub, topic("sub", "") + plainFrame(100, "sync")));
      EXPECT_EQ(readFrame(sub, 5000), plainFrame(100, "sync"));
      const std::string publication = topic("pub", "news");
      ASSERT_TRUE(writeAll(pub, publication));
      EXPECT_EQ(readFrame(sub, 5000), publication) << "no delivery after the restart";
      close(sub);
      close(pub);
    }
    int udp = udpSocket();
    ASSERT_TRUE(sendTo(udp, 38898, plainFrame(100, "dgram")));
    EXPECT_EQ(recvDatagram(udp, 3000), plainFrame(100, "dgram"));
    close(udp);
    EXPECT_EQ(librylserver_stop(server), 0);
    EXPECT_EQ(librylserver_finit(), 0);
  }
}

}  // namespace

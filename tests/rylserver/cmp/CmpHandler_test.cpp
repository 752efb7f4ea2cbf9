// Request forwarding between clients and a real component (the component
// library in this process) through the real rylserver program, in the
// sandbox (adapter ryl0 10.77.0.2/24, so that clients may come from an
// address that is not loopback).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "raw_socket.h"
#include "ryl/libryl.h"
#include "ryl/librylCmp.h"
#include "server_process.h"

namespace {

using namespace rawsock;

constexpr uint16_t kPort = 506;
const char* kAddress = "10.77.0.2";  // the sandbox's adapter: counted per address by the server
constexpr uint32_t kNoMemory = 8200;
constexpr uint32_t kTooLong = 4109;
// The component's answer: its errId and data.
constexpr uint32_t kAnswerError = 0x1002;
const std::string kAnswer = "ok";

// While closed, the component's handler holds the request it runs, and the
// component's one receive thread reads nothing more: the server's output to
// it backs up.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> seen{0};
  std::vector<uint32_t> lengths;
  void reset() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    seen = 0;
    lengths.clear();
  }
  void set(bool o) {
    std::lock_guard<std::mutex> lock(m);
    open = o;
    cv.notify_all();
  }
  void pass(uint32_t len) {
    std::unique_lock<std::mutex> lock(m);
    lengths.push_back(len);
    ++seen;
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return open; });
  }
};
Gate g_gate;

void answer(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  (void)data;
  g_gate.pass(len);
  req.errId = kAnswerError;
  int result = -1;
  librylcmp_send(port, kAnswer.data(), static_cast<int>(kAnswer.size()), 5000, &result, req);
}

// A reply frame as a raw client reads it.
struct Reply {
  uint32_t error = 0;
  uint32_t invokeId = 0;
  std::string data;
  bool ok = false;
};
Reply parseReply(const std::string& frame) {
  Reply r;
  if (frame.size() < 21) return r;
  uint32_t v;
  std::memcpy(&v, frame.data() + 8, 4);
  r.error = ntohl(v);
  std::memcpy(&v, frame.data() + 12, 4);
  r.invokeId = ntohl(v);
  r.data = frame.substr(21);
  r.ok = true;
  return r;
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = " << logLevel() << "\n";
    server = startRylServer();
    ASSERT_NE(server, nullptr);
    librylcmp_init();
    libryl_init();
    g_gate.reset();
    tagCmpDrvInfo info = {};
    info.B = 3;
    std::strncpy(info.name, "slow", sizeof info.name - 1);
    int err = -1;
    component = librylcmp_register(&info, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(librylcmp_addrouter(component, kPort, answer, nullptr), 0);
    ASSERT_EQ(librylcmp_loop_start(component), 0);
  }
  void TearDown() override {
    g_gate.set(true);
    for (int fd : fds) close(fd);
    for (std::thread& t : writers) t.join();
    if (component) librylcmp_destory(component);
    libryl_destory();
    librylcmp_finit();
  }

  // INFO shows a component going offline.
  virtual const char* logLevel() { return "info"; }
  int keep(int fd) {
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  // Writes frames on fd from a thread of its own: the server reads them as
  // they come while the test reads the answers.
  void writeInBackground(int fd, std::string bytes) {
    writers.emplace_back([fd, b = std::move(bytes)] { writeAll(fd, b); });
  }
  static std::string requests(uint32_t firstId, int count, size_t payloadBytes) {
    const std::string payload(payloadBytes, 'f');
    std::string out;
    for (int i = 0; i < count; ++i) out += requestFrame(kPort, firstId + i, 1026, 1, payload);
    return out;
  }
  // Reads replies on fd until the one for invokeId arrives; the refused ones
  // (kNoMemory) and the answered ones seen on the way are added to the sets.
  static bool readUntil(int fd, uint32_t invokeId, std::set<uint32_t>* refused, std::set<uint32_t>* answered,
                        Reply* last = nullptr, int timeoutMs = 30000) {
    for (;;) {
      Reply r = parseReply(readFrame(fd, timeoutMs));
      if (!r.ok) return false;
      if (r.error == kNoMemory && r.data.empty()) {
        refused->insert(r.invokeId);
      } else {
        EXPECT_EQ(r.error, kAnswerError) << "invokeId " << r.invokeId;
        EXPECT_EQ(r.data, kAnswer) << "invokeId " << r.invokeId;
        answered->insert(r.invokeId);
      }
      if (r.invokeId == invokeId) {
        if (last) *last = r;
        return true;
      }
    }
  }
  // The floods' requests: a quarter of a MiB, so that the component's reader
  // has each whole within its second also on a slow (sanitized, loaded) run.
  static constexpr size_t kFloodBytes = 256 * 1024;
  static constexpr int kPerMiB = (1 << 20) / kFloodBytes;
  // Floods fd with count requests of kFloodBytes (invokeIds from firstId),
  // then one more, `marker`; returns when the marker's answer arrived, with
  // the refused invokeIds up to it.
  void flood(int fd, uint32_t firstId, int count, uint32_t marker, std::set<uint32_t>* refused) {
    std::string bytes = requests(firstId, count, kFloodBytes) + requests(marker, 1, kFloodBytes);
    writeInBackground(fd, std::move(bytes));
    std::set<uint32_t> answered;
    ASSERT_TRUE(readUntil(fd, marker, refused, &answered)) << "no answer to the request past the mark";
    EXPECT_TRUE(answered.empty()) << "answered although the component holds its first request";
    EXPECT_EQ(refused->count(marker), 1u) << "the request past the mark was not refused";
  }
  std::string serverLog() { return server->output(); }

  std::unique_ptr<TestProcess> server;
  void* component = nullptr;
  std::vector<int> fds;
  std::vector<std::thread> writers;
};

// A request whose forwarded frame would be longer than the component library
// reads is answered with 4109 by the server; one byte less reaches the
// component. The client is the real client library, which sends frames of
// at most 0xA00000 bytes, header included.
TEST_F(Forwarding, ARequestTooLongForTheComponentIsAnsweredByTheServer) {
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(client, nullptr);
  struct Case {
    int payload;
    bool forwarded;
  };
  // Frame B's length is the payload's plus 34.
  const Case cases[] = {
      {0xA00000 - 29, false},  // the longest request the client library sends
      {0xA00000 - 34, false},  // frame B of 0xA00000 bytes
      {0xA00000 - 35, true},   // the longest frame B the component reads
  };
  const std::string payload(0xA00000, 'p');
  int forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ASSERT_EQ(libryl_sync_send(client, kPort, 1026, 1, payload.data(), c.payload, 5000), c.payload + 29);
    char buf[16];
    const int n = libryl_sync_recv(client, nullptr, buf, sizeof buf, 20000);
    const int err = libryl_get_errno();
    if (c.forwarded) {
      ++forwarded;
      EXPECT_EQ(std::string(buf, n > 0 ? n : 0), kAnswer);
      EXPECT_EQ(err, static_cast<int>(kAnswerError));
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(err, static_cast<int>(kTooLong));
    }
  }
  // What the component got: only the forwarded request, whole, on a link
  // that never dropped.
  std::lock_guard<std::mutex> lock(g_gate.m);
  ASSERT_EQ(g_gate.lengths.size(), static_cast<size_t>(forwarded));
  EXPECT_EQ(g_gate.lengths[0], 0xA00000u - 35);
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
  libryl_releaseInstance(client);
}

// A client that floods a component which reads slowly is refused with 8200
// at once past its mark; the component stays registered, and every other
// client, one from the flooder's own address included, is answered once the
// component catches up; so is the flooder again.
TEST_F(Forwarding, AFloodIsRefusedForItsClientOnly) {
  g_gate.set(false);
  int flooder = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int neighbour = keep(tcpConnectFrom(kAddress, 9999, kAddress));  // the flooder's address
  void* local = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(local, nullptr);
  ASSERT_TRUE(writeAll(flooder, requestFrame(kPort, 1, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";

  // 24 MiB more, while the component holds its first request.
  std::set<uint32_t> refused;
  flood(flooder, 100, 24 * kPerMiB, 999, &refused);
  EXPECT_GE(refused.size(), 4u * kPerMiB) << "refused well past a mark of 16 MiB";
  ASSERT_TRUE(writeAll(neighbour, requestFrame(kPort, 2000, 1026, 1, "neighbour")));
  ASSERT_EQ(libryl_sync_send(local, kPort, 1026, 1, "local", 5, 1000), 5 + 29);

  g_gate.set(true);
  // Everything that was not refused is answered, in order, on a link that
  // never dropped.
  std::set<uint32_t> expected = {1};
  for (uint32_t id = 100; id < 100 + 24 * kPerMiB; ++id)
    if (refused.count(id) == 0) expected.insert(id);
  std::set<uint32_t> answered, refusedLater;
  ASSERT_TRUE(readUntil(flooder, *expected.rbegin(), &refusedLater, &answered)) << "the flood's requests were lost";
  EXPECT_EQ(answered, expected);
  EXPECT_TRUE(refusedLater.empty());
  Reply r;
  std::set<uint32_t> none;
  ASSERT_TRUE(readUntil(neighbour, 2000, &none, &none, &r));
  EXPECT_EQ(r.error, kAnswerError) << "the flooder's neighbour was refused";
  char buf[16];
  const int n = libryl_sync_recv(local, nullptr, buf, sizeof buf, 30000);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), kAnswer);
  EXPECT_EQ(libryl_get_errno(), static_cast<int>(kAnswerError));
  // Drained: the flooder is served again.
  ASSERT_TRUE(writeAll(flooder, requests(3000, 2, 1 << 20)));
  answered.clear();
  ASSERT_TRUE(readUntil(flooder, 3001, &refusedLater, &answered));
  EXPECT_EQ(answered, (std::set<uint32_t>{3000, 3001}));
  EXPECT_TRUE(refusedLater.empty());
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
  libryl_releaseInstance(local);
}

// What the server's installed level, error, shows of the forwarding it
// refuses: a request too long for the component (4109) and one past its
// client's mark (8200), each with a line of its own.
class ForwardingAtError : public Forwarding {
 protected:
  const char* logLevel() override { return "error"; }
};

TEST_F(ForwardingAtError, RefusalsAreShown) {
  int client = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  ASSERT_TRUE(writeAll(client, requestFrame(kPort, 1, 1026, 1, std::string(0xA00000 - 34, 'l'))));
  Reply r = parseReply(readFrame(client, 30000));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.error, kTooLong);
  EXPECT_NE(server->waitFor("too long to forward", 5000), std::string::npos) << serverLog();

  g_gate.set(false);
  ASSERT_TRUE(writeAll(client, requestFrame(kPort, 2, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  std::set<uint32_t> refused;
  flood(client, 100, 24 * kPerMiB, 999, &refused);
  EXPECT_NE(server->waitFor("cmp:slow request of 262144 bytes from client fd:", 5000), std::string::npos)
      << serverLog();
  EXPECT_NE(serverLog().find("refused: the component has not read enough of that client's"), std::string::npos)
      << serverLog();
}

// One address cannot multiply the mark by its connections: past the share of
// its address, even a connection of it that holds nothing yet is refused,
// while a local client is not.
TEST_F(Forwarding, OneAddressHoldsAShareOfTheComponent) {
  g_gate.set(false);
  int first = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int second = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int third = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int late = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int loopback = keep(tcpConnect(9999));
  ASSERT_TRUE(writeAll(first, requestFrame(kPort, 1, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";

  std::set<uint32_t> refusedFirst;
  flood(first, 100, 20 * kPerMiB, 199, &refusedFirst);  // its own mark
  // 10 MiB more from the address: within its share. The echo behind them
  // comes back once the server has taken them all.
  std::set<uint32_t> refusedSecond, answered;
  writeInBackground(second, requests(200, 10 * kPerMiB, kFloodBytes) + requestFrame(kPort, 299, 1026, 1, "m") +
                                plainFrame(100, "taken"));
  ASSERT_EQ(readFrame(second, 30000), plainFrame(100, "taken"));
  // The third, with nothing queued of its own, reaches the address's share
  // long before a mark of its own.
  std::set<uint32_t> refusedThird;
  flood(third, 300, 12 * kPerMiB, 399, &refusedThird);
  int acceptedThird = 0;
  for (uint32_t id = 300; id < 300 + 12 * kPerMiB; ++id) acceptedThird += refusedThird.count(id) == 0;
  EXPECT_LE(acceptedThird, 9 * kPerMiB) << "the third connection was refused only at a mark of its own";
  ASSERT_TRUE(writeAll(late, requests(400, 1, 1 << 20)));
  Reply r;
  std::set<uint32_t> none, noneAnswered;
  ASSERT_TRUE(readUntil(late, 400, &none, &noneAnswered, &r, 10000));
  EXPECT_EQ(r.error, kNoMemory) << "a new connection of the address was not refused";
  ASSERT_TRUE(writeAll(loopback, requestFrame(kPort, 500, 1026, 1, "loopback")));

  g_gate.set(true);
  ASSERT_TRUE(readUntil(second, 299, &refusedSecond, &answered));
  EXPECT_TRUE(refusedSecond.empty()) << "refused within the address's share";
  answered.clear();
  none.clear();
  ASSERT_TRUE(readUntil(loopback, 500, &none, &answered, &r));
  EXPECT_EQ(r.error, kAnswerError) << "the local client was refused";
  // Drained: the address is served again, on every connection.
  ASSERT_TRUE(eventually(
      [&] {
        std::set<uint32_t> a, ref;
        return writeAll(late, requestFrame(kPort, 600, 1026, 1, "again")) && readUntil(late, 600, &ref, &a, &r) &&
               r.error == kAnswerError;
      },
      30000, 100));
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
}

}  // namespace

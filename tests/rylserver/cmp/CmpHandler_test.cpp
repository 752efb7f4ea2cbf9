// Request forwarding between clients and a real component (the component
// library in this process) through the real rylserver program, in the
// sandbox (adapter ryl0 10.77.0.2/24, so that clients may come from an
// address that is not loopback).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"
#include "ryl/libryl.h"
#include "ryl/librylCmp.h"
#include "server_process.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // resident memory under a sanitizer is its own
#else
constexpr bool kSanitized = false;
#endif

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
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = " << logLevel() << "\n" << serverKeys();
    TestProcess::Options options;
    options.env = serverEnv();
    server = startRylServer(options);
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
    // A writer may still be in send() on its socket when a test stops
    // early: shut down wakes it, and the descriptor is closed only once
    // nobody uses it.
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : writers) t.join();
    for (int fd : fds) close(fd);
    if (component) librylcmp_destory(component);
    libryl_destory();
    librylcmp_finit();
  }

  // INFO shows a component going offline.
  virtual const char* logLevel() { return "info"; }
  virtual std::vector<std::string> serverEnv() { return {}; }
  // More lines of the server's section.
  virtual std::string serverKeys() { return ""; }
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
  // Writes bytes on fd from a thread of its own without blocking in send
  // (so that TearDown's shutdown always ends it); the count says how far it
  // got.
  std::shared_ptr<std::atomic<size_t>> floodInBackground(int fd, std::shared_ptr<const std::string> bytes) {
    auto written = std::make_shared<std::atomic<size_t>>(0);
    writers.emplace_back([written, bytes, fd] {
      size_t off = 0;
      while (off < bytes->size()) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 100) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        const ssize_t n = send(fd, bytes->data() + off, bytes->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (n > 0) written->store(off += static_cast<size_t>(n));
      }
    });
    return written;
  }
  // Until none of the counts moves for half a second.
  static bool untilStuck(const std::vector<std::shared_ptr<std::atomic<size_t>>>& counts) {
    auto sum = [&] {
      size_t all = 0;
      for (const auto& c : counts) all += c->load();
      return all;
    };
    return eventually(
        [&] {
          const size_t was = sum();
          std::this_thread::sleep_for(500ms);
          return sum() == was && was > 0;
        },
        30000, 1);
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

// A client that floods a component which reads slowly is not read any more
// once its window is full: nothing is refused, the server holds the window
// and not the flood, its neighbour on the same address and a local client
// are taken meanwhile, and once the component reads, every request reaches
// it and every answer comes back in order; the flooder is served again.
TEST_F(Forwarding, AFloodWaitsForTheComponentWhileItsNeighboursGoOn) {
  g_gate.set(false);
  int flooder = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int neighbour = keep(tcpConnectFrom(kAddress, 9999, kAddress));  // the flooder's address
  void* local = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(local, nullptr);
  ASSERT_TRUE(writeAll(flooder, requestFrame(kPort, 1, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  const double before = residentMiB(server->pid());

  // 64 MiB more, four times the client's window, while the component holds
  // its first request: the writes stop getting through.
  const int count = 64 * kPerMiB;
  // The writer may outlive this body (TearDown joins it): it owns its bytes.
  auto flood = std::make_shared<const std::string>(requests(100, count, kFloodBytes));
  auto written = floodInBackground(flooder, flood);
  ASSERT_TRUE(untilStuck({written}));
  EXPECT_LT(written->load(), flood->size()) << "the server read the whole flood";
  // Taken meanwhile: the neighbour's request and the local one (the echo
  // behind the neighbour's request shows that the server read past it).
  ASSERT_TRUE(writeAll(neighbour, requestFrame(kPort, 2000, 1026, 1, "neighbour") + plainFrame(100, "taken")));
  ASSERT_EQ(readFrame(neighbour, 10000), plainFrame(100, "taken")) << "the flooder's neighbour waits too";
  ASSERT_EQ(libryl_sync_send(local, kPort, 1026, 1, "local", 5, 1000), 5 + 29);
  if (!kSanitized) {
    // The client's window and what one read takes, not the flood.
    EXPECT_LT(residentMiB(server->pid()) - before, 40.0) << "the server holds the flood";
  }

  g_gate.set(true);
  // Every request answered in order, none refused, on a link that never dropped.
  std::vector<uint32_t> order;
  for (uint32_t id = 1; id != 100 + count - 1;) {
    Reply r = parseReply(readFrame(flooder, 60000));
    ASSERT_TRUE(r.ok) << "the flood's answers stopped after " << order.size();
    ASSERT_EQ(r.error, kAnswerError) << "invokeId " << r.invokeId;
    id = r.invokeId;
    order.push_back(id);
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(count) + 1);
  for (size_t i = 1; i < order.size(); ++i) ASSERT_EQ(order[i], 100 + i - 1) << "out of order";
  Reply r = parseReply(readFrame(neighbour, 30000));
  EXPECT_EQ(r.error, kAnswerError) << "the flooder's neighbour was refused";
  EXPECT_EQ(r.invokeId, 2000u);
  char buf[16];
  const int n = libryl_sync_recv(local, nullptr, buf, sizeof buf, 30000);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), kAnswer);
  EXPECT_EQ(libryl_get_errno(), static_cast<int>(kAnswerError));
  // Drained: the flooder is served again.
  ASSERT_TRUE(writeAll(flooder, requests(3000, 2, 1 << 20)));
  std::set<uint32_t> answered, refused;
  ASSERT_TRUE(readUntil(flooder, 3001, &refused, &answered));
  EXPECT_EQ(answered, (std::set<uint32_t>{3000, 3001}));
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(g_gate.seen.load(), count + 5) << "requests lost on the way to the component";
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
  libryl_releaseInstance(local);
}

// The flood of many local clients towards a component that does not read
// fills the component's total, not the server: an echo client and a
// subscriber beside it get everything meanwhile, nobody is cut off, and once
// the component reads, every flooder gets every answer, in order.
TEST_F(Forwarding, ManyFloodersFillTheComponentsTotalAndNoOneElse) {
  g_gate.set(false);
  int holder = keep(tcpConnect(9999));
  ASSERT_TRUE(writeAll(holder, requestFrame(kPort, 1, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  const double before = residentMiB(server->pid());
  // 36 loopback clients, 8 MiB each: four times the component's total.
  constexpr int kFlooders = 36;
  constexpr int kEach = 8 * kPerMiB;
  auto flood = std::make_shared<const std::string>(requests(100, kEach, kFloodBytes));
  std::vector<int> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    const int fd = keep(tcpConnect(9999));
    const int sndbuf = 64 * 1024;  // little of the flood waits in this side's kernel
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    flooders.push_back(fd);
    writers.emplace_back([flood, fd] { writeAll(fd, *flood); });
  }
  // A subscriber over the unix socket and a publisher of twelve 1 MiB messages.
  int subscriber = keep(unixConnect("/var/tmp/ryl/rylserver"));
  std::string sub;
  for (uint64_t len : {uint64_t{3}, uint64_t{4}, uint64_t{0}}) sub += bytesOf(&len, sizeof len);
  sub += std::string("sub\0", 4) + std::string("news\0", 5) + std::string("\0", 1);
  ASSERT_TRUE(writeAll(subscriber, plainFrame(103, sub) + plainFrame(100, "subscribed")));
  ASSERT_EQ(readFrame(subscriber, 30000), plainFrame(100, "subscribed"));
  int publisher = keep(tcpConnect(9999));
  const std::string news(1 << 20, 'n');
  std::string pub;
  for (uint64_t len : {uint64_t{3}, uint64_t{4}, static_cast<uint64_t>(news.size())}) pub += bytesOf(&len, sizeof len);
  pub += std::string("pub\0", 4) + std::string("news\0", 5) + news + std::string("\0", 1);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(writeAll(publisher, plainFrame(103, pub)));
  int delivered = 0;
  for (; delivered < 12; ++delivered) {
    const std::string frame = readFrame(subscriber, 30000);
    if (frame.empty()) break;
    EXPECT_EQ(frame.size(), 8 + pub.size());
  }
  EXPECT_EQ(delivered, 12) << "the subscriber lost publications";
  // An echo of 8 MiB on a loopback connection.
  int echo = keep(tcpConnect(9999));
  const std::string big = plainFrame(100, std::string(8u << 20, 'e'));
  std::thread echoWriter([&] { writeAll(echo, big); });
  const std::string back = readExact(echo, big.size(), 30000);
  echoWriter.join();
  EXPECT_TRUE(back == big) << "the echo was cut after " << back.size() << " bytes";
  if (!kSanitized) {
    // The component's total (64 MiB), what each waiting flooder has read
    // (up to 1 MiB), the news and the echo: not the flood's 288 MiB.
    EXPECT_LT(residentMiB(server->pid()) - before, 160.0) << "the server holds the flood";
  }
  EXPECT_EQ(serverLog().find("peer does not read"), std::string::npos) << serverLog();

  g_gate.set(true);
  for (int i = 0; i < kFlooders; ++i) {
    SCOPED_TRACE(i);
    for (uint32_t id = 100; id < 100 + kEach; ++id) {
      Reply r = parseReply(readFrame(flooders[static_cast<size_t>(i)], 60000));
      ASSERT_TRUE(r.ok) << "the answers stopped before " << id;
      ASSERT_EQ(r.error, kAnswerError);
      ASSERT_EQ(r.invokeId, id) << "out of order";
    }
  }
  Reply r = parseReply(readFrame(holder, 10000));
  EXPECT_EQ(r.invokeId, 1u);
  EXPECT_EQ(g_gate.seen.load(), 1 + kFlooders * kEach);
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
}

// A client with a request held by the component that sends two requests of
// 9 MiB, past its window: every answer comes back in the order of the
// requests, the last one included, none refused.
TEST_F(Forwarding, AnswersAcrossTheWindowKeepTheirOrder) {
  g_gate.set(false);
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(libryl_sync_send(client, kPort, 1026, 1, "held", 4, 1000), 4 + 29);
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  const std::string big(9u << 20, 'n');
  std::thread sender([&] {
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(libryl_sync_send(client, kPort, 1026, 1, big.data(), static_cast<int>(big.size()), 30000),
                static_cast<int>(big.size()) + 29);
    EXPECT_EQ(libryl_sync_send(client, kPort, 1026, 1, "last", 4, 30000), 4 + 29);
  });
  // The second large request passes the window: the client waits, not refused.
  std::this_thread::sleep_for(500ms);
  g_gate.set(true);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    char buf[16];
    const int n = libryl_sync_recv(client, nullptr, buf, sizeof buf, 30000);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), kAnswer);
    EXPECT_EQ(libryl_get_errno(), static_cast<int>(kAnswerError)) << "refused or taken out of order";
  }
  sender.join();
  std::lock_guard<std::mutex> lock(g_gate.m);
  EXPECT_EQ(g_gate.lengths, (std::vector<uint32_t>{4, 9u << 20, 9u << 20, 4}));
  libryl_releaseInstance(client);
}

// UDP requests cannot wait: past the window they are dropped, unanswered,
// and take no place among the awaited UDP replies, so another requester's
// accepted requests still get their answers however many are dropped.
TEST_F(Forwarding, DroppedUdpRequestsEvictNoAcceptedOne) {
  g_gate.set(false);
  int holder = keep(tcpConnect(9999));
  ASSERT_TRUE(writeAll(holder, requestFrame(kPort, 1, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  int accepted = keep(udpSocket());
  for (uint32_t id : {11u, 12u}) ASSERT_TRUE(sendTo(accepted, 38898, requestFrame(kPort, id, 1026, 1, "mine")));
  // Another requester: 1100 requests of 60000 bytes, far past the window and
  // past the places of awaited replies; each followed by an echo, so that
  // the server has taken one before the next is sent.
  int flooder = keep(udpSocket());
  const std::string payload(60000, 'u');
  for (uint32_t id = 100; id < 1200; ++id) {
    ASSERT_TRUE(sendTo(flooder, 38898, requestFrame(kPort, id, 1026, 1, payload)));
    const std::string echo = plainFrame(100, std::to_string(id));
    std::string back;
    for (int tries = 0; tries < 5 && back != echo; ++tries) {
      ASSERT_TRUE(sendTo(flooder, 38898, echo));
      back = recvDatagram(flooder, 2000);
    }
    ASSERT_EQ(back, echo) << "the server does not answer its UDP echo";
  }
  EXPECT_NE(server->waitFor("from a UDP client dropped", 5000), std::string::npos) << serverLog();
  g_gate.set(true);
  std::set<uint32_t> mine;
  while (mine.size() < 2) {
    Reply r = parseReply(recvDatagram(accepted, 30000));
    ASSERT_TRUE(r.ok) << "an accepted request got no answer; answered: " << mine.size();
    EXPECT_EQ(r.error, kAnswerError);
    mine.insert(r.invokeId);
  }
  EXPECT_EQ(mine, (std::set<uint32_t>{11, 12}));
  // The flooder's answers: only for what was taken, none an error.
  size_t answers = 0;
  for (;;) {
    const std::string d = recvDatagram(flooder, 3000);
    if (d.empty()) break;
    Reply r = parseReply(d);
    if (!r.ok) continue;  // a late echo
    EXPECT_EQ(r.error, kAnswerError) << "invokeId " << r.invokeId;
    ++answers;
  }
  EXPECT_GT(answers, 0u);
  EXPECT_LT(answers, 1100u) << "nothing was dropped";
}

// A client that closes while its request waits for the component's window
// leaves nothing behind: the connection objects its close freed serve new
// peers at once and are never resumed for the old one, and what the client
// had queued still reaches the component.
TEST_F(Forwarding, AClientThatClosesWhileItWaitsLeavesNothingBehind) {
  g_gate.set(false);
  int flooder = tcpConnectFrom(kAddress, 9999, kAddress);
  ASSERT_GE(flooder, 0);
  ASSERT_TRUE(writeAll(flooder, requestFrame(kPort, 1, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  // 20 MiB: past the window, so the flooder waits; its close comes while it does.
  auto flood = std::make_shared<const std::string>(requests(100, 20 * kPerMiB, kFloodBytes));
  std::thread writer([flood, flooder] { writeAll(flooder, *flood); });
  std::this_thread::sleep_for(500ms);
  shutdown(flooder, SHUT_RDWR);
  writer.join();
  close(flooder);
  // New peers, on the objects the close gave back, are served meanwhile.
  for (int i = 0; i < 20; ++i) {
    int fd = keep(i % 2 ? tcpConnect(9999) : tcpConnectFrom(kAddress, 9999, kAddress));
    const std::string echo = plainFrame(100, "peer " + std::to_string(i));
    ASSERT_TRUE(writeAll(fd, echo));
    ASSERT_EQ(readFrame(fd, 10000), echo) << "peer " << i;
  }
  g_gate.set(true);
  // The component reads on: what was queued reaches it, and a client that
  // asks now is answered.
  int late = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  ASSERT_TRUE(writeAll(late, requestFrame(kPort, 7, 1026, 1, "late")));
  Reply r = parseReply(readFrame(late, 60000));
  EXPECT_EQ(r.error, kAnswerError);
  EXPECT_EQ(r.invokeId, 7u);
  EXPECT_GT(g_gate.seen.load(), 2) << "nothing the flooder queued reached the component";
  for (int fd : fds) {
    const std::string echo = plainFrame(100, "after");
    ASSERT_TRUE(writeAll(fd, echo));
    EXPECT_EQ(readFrame(fd, 10000), echo) << "a new peer is held";
  }
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
}

// A component that publishes, for each request, to a topic its waiting
// client subscribes to: the client is not read while its window is full,
// yet the deliveries and the answers still reach it, so neither waits for
// the other; every request gets both.
void* g_publisher = nullptr;
void publishAndAnswer(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  (void)data;
  const std::string note = "seen " + std::to_string(len);
  libryl_publish(g_publisher, "loop", note.data(), static_cast<uint32_t>(note.size()));
  req.errId = kAnswerError;
  int result = -1;
  librylcmp_send(port, kAnswer.data(), static_cast<int>(kAnswer.size()), 5000, &result, req);
}

TEST_F(Forwarding, AComponentPublishingToItsWaitingClientMakesNoCycle) {
  constexpr uint16_t kPublishingPort = 507;
  g_publisher = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(g_publisher, nullptr);
  ASSERT_EQ(librylcmp_addrouter(component, kPublishingPort, publishAndAnswer, nullptr), 0);
  int client = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  // Subscribed once the echo behind the record comes back.
  std::string sub;
  for (uint64_t len : {uint64_t{3}, uint64_t{4}, uint64_t{0}}) sub += bytesOf(&len, sizeof len);
  sub += std::string("sub\0", 4) + std::string("loop\0", 5) + std::string("\0", 1);
  ASSERT_TRUE(writeAll(client, plainFrame(103, sub) + plainFrame(100, "subscribed")));
  ASSERT_EQ(readFrame(client, 10000), plainFrame(100, "subscribed"));
  // 48 MiB of requests, three windows, written while the client reads.
  const int count = 48 * kPerMiB;
  std::string flood;
  const std::string payload(kFloodBytes, 'p');
  for (int i = 0; i < count; ++i) flood += requestFrame(kPublishingPort, 100 + i, 1026, 1, payload);
  writeInBackground(client, std::move(flood));
  int answers = 0, deliveries = 0;
  uint32_t last = 99;
  while (answers < count || deliveries < count) {
    const std::string frame = readFrame(client, 60000);
    ASSERT_FALSE(frame.empty()) << answers << " answers and " << deliveries << " deliveries";
    uint16_t port;
    std::memcpy(&port, frame.data() + 2, 2);  // the header's port, host order
    if (port == kPublishingPort) {
      const Reply r = parseReply(frame);
      EXPECT_EQ(r.error, kAnswerError);
      EXPECT_EQ(r.invokeId, last + 1) << "an answer out of order";
      last = r.invokeId;
      ++answers;
    } else {
      ASSERT_EQ(port, 103) << "neither an answer nor a delivery";
      EXPECT_NE(frame.find("seen " + std::to_string(kFloodBytes)), std::string::npos) << frame.size();
      ++deliveries;
    }
  }
  EXPECT_EQ(serverLog().find("peer does not read"), std::string::npos) << serverLog();
  libryl_releaseInstance(g_publisher);
  g_publisher = nullptr;
}

// What the server's installed level, error, shows of the forwarding it
// refuses: a request too long for the component (4109), with a line of its
// own. A client that waits for the component is not an error.
// The component answers a client that has closed, in its turn; those
// answers reach nobody, not the next peer that gets the same descriptor and
// asks the component something itself.
class ForwardingLogged : public Forwarding {
 protected:
  const char* logLevel() override { return "debug"; }
};

TEST_F(ForwardingLogged, AnswersToAClosedClientReachNoOtherPeer) {
  g_gate.set(false);
  int gone = tcpConnect(9999);
  ASSERT_GE(gone, 0);
  ASSERT_TRUE(writeAll(gone, requestFrame(kPort, 1, 1026, 1, "gone") + requestFrame(kPort, 2, 1026, 1, "gone")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  close(gone);
  ASSERT_NE(server->waitFor("connect cmp:slow client:", 10000), std::string::npos) << "the close was not seen";
  int next = keep(tcpConnect(9999));  // the descriptor the close gave back
  ASSERT_TRUE(writeAll(next, requestFrame(kPort, 7, 1026, 1, "next")));
  g_gate.set(true);
  Reply r = parseReply(readFrame(next, 30000));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.invokeId, 7u) << "an answer for the closed client";
  EXPECT_EQ(readFrame(next, 1000), "") << "more answers than requests";
  EXPECT_TRUE(eventually([] { return g_gate.seen.load() == 3; }, 10000));
}

class ForwardingAtError : public Forwarding {
 protected:
  const char* logLevel() override { return "error"; }
};

TEST_F(ForwardingAtError, ARefusalIsShownAndAWaitIsNot) {
  int client = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  ASSERT_TRUE(writeAll(client, requestFrame(kPort, 1, 1026, 1, std::string(0xA00000 - 34, 'l'))));
  Reply r = parseReply(readFrame(client, 30000));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.error, kTooLong);
  EXPECT_NE(server->waitFor("too long to forward", 5000), std::string::npos) << serverLog();

  g_gate.set(false);
  ASSERT_TRUE(writeAll(client, requestFrame(kPort, 2, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  writeInBackground(client, requests(100, 24 * kPerMiB, kFloodBytes));
  std::this_thread::sleep_for(1s);
  g_gate.set(true);
  std::set<uint32_t> refused, answered;
  ASSERT_TRUE(readUntil(client, 100 + 24 * kPerMiB - 1, &refused, &answered));
  EXPECT_TRUE(refused.empty());
  const std::string log = serverLog();
  EXPECT_EQ(log.find("waits"), std::string::npos) << log;
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

// One address cannot multiply the window by its connections: past the
// window of its address, even a connection of it that holds nothing yet
// waits, while a local client does not; once the component reads, every
// connection is answered, nothing refused.
TEST_F(Forwarding, OneAddressHoldsAWindowOfTheComponent) {
  g_gate.set(false);
  int first = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int second = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int third = keep(tcpConnectFrom(kAddress, 9999, kAddress));
  int loopback = keep(tcpConnect(9999));
  ASSERT_TRUE(writeAll(first, requestFrame(kPort, 1, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";

  // The first fills its own window; the echo behind its flood never comes.
  writeInBackground(first, requests(100, 20 * kPerMiB, kFloodBytes) + plainFrame(100, "first taken"));
  // 10 MiB more from the address: within its window. The echo behind them
  // comes back once the server has taken them all.
  writeInBackground(second, requests(200, 10 * kPerMiB, kFloodBytes) + plainFrame(100, "second taken"));
  ASSERT_EQ(readFrame(second, 30000), plainFrame(100, "second taken"));
  // The third, with nothing queued of its own, reaches the address's window
  // long before a window of its own: its echo does not come back either.
  writeInBackground(third, requests(300, 12 * kPerMiB, kFloodBytes) + plainFrame(100, "third taken"));
  ASSERT_TRUE(writeAll(loopback, requestFrame(kPort, 500, 1026, 1, "loopback") + plainFrame(100, "loopback taken")));
  ASSERT_EQ(readFrame(loopback, 10000), plainFrame(100, "loopback taken")) << "the local client waits";
  EXPECT_EQ(readFrame(third, 1000), "") << "the third connection was taken past its address's window";
  EXPECT_EQ(readFrame(first, 10), "") << "the first connection was taken past its window";

  g_gate.set(true);
  struct Expect {
    int fd;
    uint32_t from, to;
    const char* echo;
  };
  const Expect all[] = {{first, 100, 100 + 20 * kPerMiB - 1, "first taken"},
                        {second, 200, 200 + 10 * kPerMiB - 1, nullptr},
                        {third, 300, 300 + 12 * kPerMiB - 1, "third taken"},
                        {loopback, 500, 500, nullptr}};
  for (const Expect& e : all) {
    SCOPED_TRACE(e.from);
    std::vector<uint32_t> answered, expected;
    if (e.fd == first) expected.push_back(1);
    for (uint32_t id = e.from; id <= e.to; ++id) expected.push_back(id);
    // The echo comes back once the server has taken the requests before it,
    // among their answers.
    bool echoed = e.echo == nullptr;
    while (answered.size() < expected.size() || !echoed) {
      const std::string frame = readFrame(e.fd, 60000);
      ASSERT_FALSE(frame.empty()) << "stopped after " << answered.size() << " answers";
      if (e.echo && frame == plainFrame(100, e.echo)) {
        echoed = true;
        continue;
      }
      Reply r = parseReply(frame);
      ASSERT_EQ(r.error, kAnswerError) << "invokeId " << r.invokeId;
      answered.push_back(r.invokeId);
    }
    EXPECT_EQ(answered, expected);
  }
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
}

// Client numbers towards the component: eight of them, from 65532 past the
// wrap to 4 (the server's test settings), so that a few clients hold them
// all. A closed client's number is held, by default for 60 s.
// A client that waits for the component (its total is full) is not read,
// yet its close is seen: 130 network clients that each send the hanging
// component one request and close leave no descriptor, no connection place
// and nothing queued behind, and a fresh client is served meanwhile. Once
// the component reads again, the local clients that filled its total get
// every answer, in order.
TEST_F(Forwarding, ClientsThatCloseWhileTheyWaitForTheComponentAreLetGo) {
  g_gate.set(false);
  int holder = keep(tcpConnect(9999));
  ASSERT_TRUE(writeAll(holder, requestFrame(kPort, 1, 1026, 1, "first")));
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  // Five local clients of 20 MiB each fill the component's 64 MiB.
  constexpr int kFlooders = 5;
  constexpr int kEach = 20 * kPerMiB;
  auto flood = std::make_shared<const std::string>(requests(100, kEach, kFloodBytes));
  std::vector<int> flooders;
  std::vector<std::shared_ptr<std::atomic<size_t>>> written;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(keep(unixConnect("/var/tmp/ryl/rylserver")));
    written.push_back(floodInBackground(flooders.back(), flood));
  }
  ASSERT_TRUE(untilStuck(written));
  const int before = openDescriptors(server->pid());
  for (int i = 0; i < 130; ++i) {
    SCOPED_TRACE(i);
    // A few ahead of the closes the server has seen, no more: on a loaded
    // machine each close may take it a while, but each must come (before,
    // none did, and from about the 111th no connection was taken).
    ASSERT_TRUE(eventually([&] { return openDescriptors(server->pid()) <= before + 24; }, 10000))
        << openDescriptors(server->pid()) << " descriptors, " << before << " before the clients came";
    const int fd = tcpConnect(9999);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, requestFrame(kPort, 5000 + i, 1026, 1, "one")));
    close(fd);
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors(server->pid()) <= before; }, 10000))
      << openDescriptors(server->pid()) << " descriptors, " << before << " before the clients came and went";
  int fresh = keep(tcpConnect(9999));
  ASSERT_TRUE(writeAll(fresh, plainFrame(100, "fresh")));
  EXPECT_EQ(readFrame(fresh, 10000), plainFrame(100, "fresh")) << "a fresh client is not served";
  EXPECT_EQ(serverLog().find("no get conn"), std::string::npos) << serverLog();

  g_gate.set(true);
  EXPECT_EQ(parseReply(readFrame(holder, 30000)).invokeId, 1u);
  for (int i = 0; i < kFlooders; ++i) {
    SCOPED_TRACE(i);
    for (uint32_t id = 100; id < 100 + kEach; ++id) {
      Reply r = parseReply(readFrame(flooders[static_cast<size_t>(i)], 60000));
      ASSERT_TRUE(r.ok) << "the answers stopped before " << id;
      ASSERT_EQ(r.error, kAnswerError);
      ASSERT_EQ(r.invokeId, id) << "out of order";
    }
  }
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
}

// A component's answers are how the room its clients' frames hold comes
// back, so they never wait for that room: local clients whose large
// requests fill the frames' share (held behind the component's window and
// arriving behind them) are all answered with large answers, and the
// component stays online. The budget is small so that a few clients fill it.
constexpr uint16_t kLargeAnswerPort = 509;
constexpr size_t kLargeAnswerBytes = 1u << 20;
std::atomic<int> g_largeAnswered{0};
void answerLarge(uint16_t port, const char*, uint32_t, _msg_request req, void*) {
  static const std::string answer(kLargeAnswerBytes, 'A');
  req.errId = kAnswerError;
  int result = -1;
  librylcmp_send(port, answer.data(), static_cast<int>(answer.size()), 5000, &result, req);
  if (result == static_cast<int>(answer.size()) + 34) ++g_largeAnswered;
}

class ForwardingSmallBudget : public Forwarding {
 protected:
  // Shares of 12 MiB; a component's total 6 MiB.
  std::string serverKeys() override { return "memoryBudget = 48\n"; }
};

TEST_F(ForwardingSmallBudget, AComponentsLargeAnswersNeverWaitForItsClientsRoom) {
  ASSERT_EQ(librylcmp_addrouter(component, kLargeAnswerPort, answerLarge, nullptr), 0);
  g_largeAnswered = 0;
  // 16 local clients with one request each, four of which fill the frames'
  // 12 MiB share to within a few KiB: an answer that took room would wait.
  constexpr int kClients = 16;
  const std::string request = requestFrame(kLargeAnswerPort, 77, 1026, 1, std::string((3u << 20) - 1024, 'r'));
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(keep(unixConnect("/var/tmp/ryl/rylserver")));
    writeInBackground(clients.back(), request);
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const Reply r = parseReply(readFrame(clients[static_cast<size_t>(i)], 60000));
    ASSERT_TRUE(r.ok) << "no answer; " << g_largeAnswered.load() << " of " << kClients << " answered";
    EXPECT_EQ(r.error, kAnswerError);
    EXPECT_EQ(r.invokeId, 77u);
    EXPECT_EQ(r.data.size(), kLargeAnswerBytes);
  }
  EXPECT_EQ(g_largeAnswered.load(), kClients) << "an answer was not written whole";
  EXPECT_EQ(serverLog().find("is offline"), std::string::npos) << serverLog();
}

class ClientNumbers : public Forwarding {
 protected:
  // DEBUG shows a close seen and a client that waits for a number.
  const char* logLevel() override { return "debug"; }
  std::vector<std::string> serverEnv() override {
    return {"RYL_TEST_FIRST_CLIENT_NUMBER=65532", "RYL_TEST_CLIENT_NUMBERS=8"};
  }
  static constexpr int kNumbers = 8;
  static constexpr const char* kWaitsForNumber = "waits: all 8 client numbers are in use or held";

  // A client whose request to port the server has forwarded (the echo
  // behind it came back: the server read past it).
  int forwarded(uint32_t invokeId, uint16_t port = kPort) {
    const int fd = keep(tcpConnect(9999));
    EXPECT_TRUE(writeAll(fd, requestFrame(port, invokeId, 1026, 1, "ask") + plainFrame(100, "taken")));
    EXPECT_EQ(readFrame(fd, 10000), plainFrame(100, "taken")) << "request " << invokeId << " was not taken";
    return fd;
  }
  // A client whose request was answered (the component reads).
  int answered(uint32_t invokeId) {
    const int fd = keep(tcpConnect(9999));
    EXPECT_TRUE(writeAll(fd, requestFrame(kPort, invokeId, 1026, 1, "ask")));
    const Reply r = parseReply(readFrame(fd, 10000));
    EXPECT_EQ(r.invokeId, invokeId) << "request " << invokeId << " was not answered";
    return fd;
  }
  // A client whose request finds no number: it is not read (the echo
  // behind it waits too), and the server says why.
  int waiting(uint32_t invokeId) {
    const size_t from = serverLog().size();
    const int fd = keep(tcpConnect(9999));
    EXPECT_TRUE(writeAll(fd, requestFrame(kPort, invokeId, 1026, 1, "wait") + plainFrame(100, "taken")));
    EXPECT_NE(server->waitFor(kWaitsForNumber, 10000, from), std::string::npos) << serverLog();
    return fd;
  }
  // Closes fd and waits until the server has seen it.
  void closeSeen(int fd) {
    const size_t from = serverLog().size();
    shutdown(fd, SHUT_RDWR);
    ASSERT_NE(server->waitFor("connect cmp:slow client:", 10000, from), std::string::npos) << "the close was not seen";
  }
  // Reads fd until both the echo and the reply to invokeId came; anything
  // else is a failure. The reply, or one that is not ok.
  static Reply servedAfterWait(int fd, uint32_t invokeId) {
    Reply answer;
    bool echoed = false;
    while (!answer.ok || !echoed) {
      const std::string frame = readFrame(fd, 30000);
      if (frame.empty()) {
        ADD_FAILURE() << "request " << invokeId << " still waits (echo " << echoed << ", answer " << answer.ok << ")";
        return Reply();
      }
      if (frame == plainFrame(100, "taken")) {
        echoed = true;
        continue;
      }
      answer = parseReply(frame);
      EXPECT_EQ(answer.invokeId, invokeId) << "another client's answer";
    }
    return answer;
  }
};

// A client closes while the component holds its request; seven later
// clients take every other number, across 65535 to 1, and an eighth finds
// none free: it waits, unread, instead of getting the closed client's
// number. The component's late answer to the closed client then reaches no
// one, frees its number, and the eighth is served under it.
TEST_F(ClientNumbers, AnAnswerToAClosedClientReachesNoOneAfterTheNumbersWrap) {
  g_gate.set(false);
  const int gone = tcpConnect(9999);
  ASSERT_GE(gone, 0);
  ASSERT_TRUE(writeAll(gone, requestFrame(kPort, 1, 1026, 1, "gone")));  // number 65532
  ASSERT_TRUE(eventually([] { return g_gate.seen.load() == 1; }, 10000)) << "the component holds no request";
  closeSeen(gone);
  close(gone);
  std::vector<int> later;
  for (uint32_t i = 1; i < kNumbers; ++i) later.push_back(forwarded(100 + i));  // 65533 to 65535, 1 to 4
  later.push_back(waiting(100 + kNumbers));

  g_gate.set(true);
  for (uint32_t i = 1; i < kNumbers; ++i) {
    SCOPED_TRACE(i);
    const Reply r = parseReply(readFrame(later[i - 1], 30000));
    EXPECT_EQ(r.invokeId, 100 + i) << "another client's answer";
    EXPECT_EQ(r.error, kAnswerError);
  }
  const Reply last = servedAfterWait(later.back(), 100 + kNumbers);
  EXPECT_EQ(last.error, kAnswerError);
  EXPECT_EQ(last.data, kAnswer);
  // The line may reach the test's pipe after the answers reached their clients.
  EXPECT_NE(server->waitFor("not find dst client Id:65532", 10000), std::string::npos) << serverLog();
  EXPECT_TRUE(eventually([] { return g_gate.seen.load() == 1 + kNumbers; }, 10000)) << "a request was lost";
  for (int fd : later) EXPECT_EQ(readFrame(fd, 100), "") << "more answers than requests";
}

// A waiting client is served as soon as a number comes free by other means
// than an answer: a client with nothing due closes, or the component goes
// (then its port is no longer routed and the server answers 4102).
TEST_F(ClientNumbers, AWaitingClientGoesOnWhenANumberComesFree) {
  std::vector<int> holders;
  for (uint32_t i = 0; i < kNumbers; ++i) holders.push_back(answered(100 + i));
  const int waiter = waiting(200);
  closeSeen(holders[3]);
  const Reply r = servedAfterWait(waiter, 200);
  EXPECT_EQ(r.error, kAnswerError);
  EXPECT_EQ(r.data, kAnswer);

  const int second = waiting(201);
  librylcmp_destory(component);
  component = nullptr;
  const Reply refused = servedAfterWait(second, 201);
  EXPECT_EQ(refused.error, 4102u) << "not answered by the router";
}

// With no number free, a UDP request, which cannot wait, is dropped
// unanswered with an ERROR line; once a number is free, one is answered.
TEST_F(ClientNumbers, AUdpRequestWithNoFreeNumberIsDropped) {
  std::vector<int> holders;
  for (uint32_t i = 0; i < kNumbers; ++i) holders.push_back(answered(100 + i));
  const int udp = keep(udpSocket());
  ASSERT_TRUE(sendTo(udp, 38898, requestFrame(kPort, 300, 1026, 1, "udp")));
  EXPECT_NE(server->waitFor("request of 3 bytes from a UDP client dropped: no client number is free", 10000),
            std::string::npos)
      << serverLog();
  EXPECT_EQ(recvDatagram(udp, 500), "") << "a dropped request was answered";
  closeSeen(holders[0]);
  ASSERT_TRUE(sendTo(udp, 38898, requestFrame(kPort, 301, 1026, 1, "udp")));
  const Reply r = parseReply(recvDatagram(udp, 10000));
  EXPECT_EQ(r.invokeId, 301u);
  EXPECT_EQ(r.error, kAnswerError);
}

// A request the component never answers holds its closed client's number
// only for the hold time (shortened here): a client that waits for it is
// served then, though nothing else happens meanwhile.
std::atomic<int> g_unanswered{0};
void neverAnswer(uint16_t, const char*, uint32_t, _msg_request, void*) { ++g_unanswered; }

class ClientNumbersShortHold : public ClientNumbers {
 protected:
  static constexpr int kHoldMs = 1000;
  std::vector<std::string> serverEnv() override {
    std::vector<std::string> env = ClientNumbers::serverEnv();
    env.push_back("RYL_TEST_NUMBER_HOLD_MS=" + std::to_string(kHoldMs));
    return env;
  }
};

TEST_F(ClientNumbersShortHold, AWaitingClientIsServedWhenTheHoldRunsOut) {
  constexpr uint16_t kSilentPort = 508;
  ASSERT_EQ(librylcmp_addrouter(component, kSilentPort, neverAnswer, nullptr), 0);
  g_unanswered = 0;
  for (uint32_t i = 1; i < kNumbers; ++i) answered(100 + i);
  const int unanswered = forwarded(1, kSilentPort);  // the last number
  ASSERT_TRUE(eventually([] { return g_unanswered.load() == 1; }, 10000)) << "the component got no request";
  // It waits while all numbers are in use, and on once the closed client's
  // number is free: not at its close, at the end of its hold.
  const int waiter = waiting(200);
  const auto closed = std::chrono::steady_clock::now();
  closeSeen(unanswered);
  const Reply r = servedAfterWait(waiter, 200);
  EXPECT_EQ(r.error, kAnswerError);
  EXPECT_GE(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(kHoldMs))
      << "served before the closed client's number was free";
}

}  // namespace

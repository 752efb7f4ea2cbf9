// The client connection against a fake server that speaks raw bytes.
#include "rylclient/RylTcpclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_server.h"
#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

struct Events {
  std::mutex m;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> seen;
  static void on(_RylDeviceId*, void* user, int event) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->seen.emplace_back(event, std::chrono::steady_clock::now());
  }
  std::vector<int> codes() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<int> out;
    for (auto& e : seen) out.push_back(e.first);
    return out;
  }
  bool waitFor(int event, size_t count = 1, int timeoutMs = 5000) {
    return eventually(
        [&] {
          std::vector<int> c = codes();
          return static_cast<size_t>(std::count(c.begin(), c.end(), event)) >= count;
        },
        timeoutMs, 10);
  }
};

_RylDeviceId anyId() { return _RylDeviceId{{127, 0, 0, 1, 1, 1}}; }

std::unique_ptr<CTcpclient> client(uint16_t port, Events* events = nullptr) {
  auto c = std::make_unique<CTcpclient>(anyId(), anyId(), "ip=127.0.0.1;port=" + std::to_string(port), false);
  if (events) c->RegisterConnCallback(&Events::on, events);
  return c;
}

class TcpclientTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(LIBLOG_ERROR + 1); }
};

TEST_F(TcpclientTest, ParameterText) {
  struct Case {
    const char* text;
    bool domain;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"IP=10.0.0.5;PORT=9999", false, "10.0.0.5", 9999},
      {"ip=10.0.0.5", false, "10.0.0.5", 0},
      {"junk;ip=10.0.0.6;port= 77;", false, "10.0.0.6", 77},
      {"ip=1.1.1.1;ip=2.2.2.2;port=70000", false, "2.2.2.2", static_cast<uint16_t>(70000)},
      {"domain=/x", true, "/var/tmp/ryl/rylserver", 0},
      {"hostname=/tmp/s", true, "/tmp/s", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CTcpclient t(anyId(), anyId(), c.text, c.domain);
    EXPECT_EQ(t.hostName(), c.host);
    EXPECT_EQ(t.port(), c.port);
  }
  EXPECT_THROW(CTcpclient(anyId(), anyId(), "ip=1.2.3.4;port=abc", false), std::invalid_argument);
  EXPECT_THROW(CTcpclient(anyId(), anyId(), "ip=1.2.3.4;port=99999999999", false), std::out_of_range);
}

TEST_F(TcpclientTest, FrameABytesAndInvokeIdentifiers) {
  FakeServer server;
  Events events;
  auto c = client(server.port(), &events);
  ASSERT_TRUE(c->Connect(1000));
  EXPECT_EQ(events.codes(), (std::vector<int>{2, 1}));
  ASSERT_TRUE(server.accept());
  for (uint32_t invoke = 1; invoke <= 3; ++invoke) {
    EXPECT_EQ(c->Send(506, 1026, 4, "hello", 5, 1000), 34);
    std::string frame = server.read(34);
    std::string expected = std::string("\x00\x01\xfa\x01\x1a\x00\x00\x00", 8) + be32(0) + be32(invoke) + be16(9) +
                           be16(0) + std::string(1, '\0') + be32(1026) + be32(4) + "hello";
    EXPECT_EQ(frame, expected) << "request " << invoke;
  }
}

// The read request goes out as the 29 bytes the client always wrote (the
// literal is the hand-built frame of before), with the connection's next
// invoke identifier; unanswered, it ends at its deadline.
TEST_F(TcpclientTest, ReadRequestBytesOnTheWire) {
  FakeServer server;
  auto c = client(server.port());
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server.accept());
  EXPECT_EQ(c->Send(100, 0, 0, "x", 1, 1000), 30);  // takes invoke 1
  EXPECT_EQ(server.read(30).size(), 30u);
  _RylDeviceAddr dev = {anyId(), 101};
  char out[8];
  uint32_t outLen = 0;
  RylRequest request;
  request.device = &dev;
  request.cmd = 2;
  request.group = 0x1000;
  request.offset = 0x1001;
  request.length = sizeof out;
  request.outBuf = out;
  request.outLen = &outLen;
  request.deadline = RylRequest::DeadlineIn(100);
  EXPECT_EQ(c->AddRylRequest(request), 4104);
  static const unsigned char kHandBuilt[29] = {
      0x00, 0x01, 0x65, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x01,
  };
  EXPECT_EQ(server.read(29), std::string(reinterpret_cast<const char*>(kHandBuilt), sizeof kHandBuilt));
  EXPECT_EQ(outLen, 0u);
}

// Every write of the connection is one path: a frame above the libraries'
// limit is refused whole (0, nothing sent) whichever call carries it, and
// a link that is down gives -1 with error 5.
TEST_F(TcpclientTest, EveryWritePathSharesTheLimitAndTheLinkCheck) {
  FakeServer server;
  auto c = client(server.port());
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server.accept());
  std::string over(0xA00001, 'o');
  const std::string small = std::string("\x00\x00\x64\x00\x01\x00\x00\x00", 8) + "s";
  Frame overFrame(static_cast<uint32_t>(over.size()), over.data());
  Frame smallFrame(static_cast<uint32_t>(small.size()), small.data());
  struct iovec overParts[2] = {{&over[0], 0xA00000}, {&over[0xA00000], 1}};
  struct Case {
    const char* name;
    std::function<int()> write;
  };
  const Case tooBig[] = {
      {"Write", [&] { return c->Write(over.data(), static_cast<uint32_t>(over.size()), 1000); }},
      {"WriteFrame", [&] { return c->WriteFrame(overFrame); }},
      {"WriteParts", [&] { return c->WriteParts(overParts, 2, 1000); }},
      {"Send", [&] { return c->Send(100, 0, 0, over.data(), 0xA00000 - 29 + 1, 1000); }},
  };
  for (const Case& w : tooBig) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.write(), 0);
    EXPECT_TRUE(c->IsConnect()) << "a refused frame leaves the link alone";
  }
  // The small frames that follow arrive first: nothing of the big ones went out.
  EXPECT_EQ(c->Write(small.data(), static_cast<uint32_t>(small.size()), 1000), 9);
  EXPECT_EQ(c->WriteFrame(smallFrame), 9);
  EXPECT_EQ(server.read(18), small + small);
  c->Disconnect();
  const Case down[] = {
      {"Write", [&] { return c->Write(small.data(), static_cast<uint32_t>(small.size()), 1000); }},
      {"WriteFrame", [&] { return c->WriteFrame(smallFrame); }},
  };
  for (const Case& w : down) {
    SCOPED_TRACE(w.name);
    tlsErrno = 0;
    EXPECT_EQ(w.write(), -1);
    EXPECT_EQ(tlsErrno, 5);
  }
}

TEST_F(TcpclientTest, InvokeIdentifierSkipsZeroWhenItWraps) {
  CTcpclient c(anyId(), anyId(), "ip=127.0.0.1;port=1", false);
  for (uint32_t i = 1; i < 5; ++i) EXPECT_EQ(c.GetInvokeId(), i);
}

TEST_F(TcpclientTest, RecvTable) {
  struct Case {
    const char* name;
    std::string bytes;  // what the server sends (and then it keeps the link, unless closeAfter)
    bool closeAfter;
    int bufLen;
    int result;
    int error;
    std::string copied;
    bool stillConnected;
    bool event5;
  };
  const std::string reply10 = rylHeader(1, 506, 23) + zeqHeader(4098, 1, 9, 1) + "0123456789";
  const Case cases[] = {
      {"reply cut to a small buffer", reply10, false, 4, 10, 4098, "0123", true, false},
      {"plain frame", plainFrame(100, "abc"), false, 16, 3, 0, "abc", true, false},
      {"plain frame, buffer 0", plainFrame(100, "abc"), false, 0, 0, 0, "", true, false},
      {"reply, buffer 0", reply10, false, 0, -1, 4098, "", true, false},
      {"header length 0", rylHeader(0, 100, 0), false, 16, -1, 4104, "", true, false},
      {"reply shorter than its header", rylHeader(1, 506, 5) + "12345", false, 16, -1, 4108, "", true, false},
      {"nothing within the time", "", false, 16, -1, 4104, "", true, false},
      {"peer closes", "", true, 16, -1, 5, "", false, true},
      {"payload short of its length", rylHeader(0, 100, 10) + "1234", false, 16, -1, 4112, "", false, false},
      {"header cut short", rylHeader(0, 100, 10).substr(0, 5), false, 16, -1, 4104, "", false, true},
      {"length at the frame limit", rylHeader(0, 100, 0xA00000), false, 16, -1, 4109, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Events events;
    auto conn = client(server.port(), &events);
    ASSERT_TRUE(conn->Connect(1000));
    ASSERT_TRUE(server.accept());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(server.send(c.bytes));
    }
    if (c.closeAfter) server.closePeer();
    char buf[16] = {0};
    tlsErrno = 0;  // the C interface clears it on entry
    EXPECT_EQ(conn->Recv(nullptr, buf, c.bufLen, 300), c.result);
    EXPECT_EQ(tlsErrno, c.error);
    EXPECT_EQ(std::string(buf, c.copied.size()), c.copied);
    EXPECT_EQ(conn->IsConnect(), c.stillConnected);
    std::vector<int> codes = events.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 5), c.event5 ? 1 : 0);
  }
}

struct Delivered {
  std::mutex m;
  std::vector<uint32_t> lens;
  static void on(uint16_t, const char*, uint32_t len, void* user) {
    auto* self = static_cast<Delivered*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->lens.push_back(len);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return lens.size();
  }
};

TEST_F(TcpclientTest, ReceiveThread) {
  FakeServer server;
  Events events;
  Delivered delivered;
  auto c = client(server.port(), &events);
  ASSERT_EQ(c->AddUserMessaggeRouter(300, &Delivered::on, &delivered), 0);
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server.accept());
  c->start();
  ASSERT_TRUE(server.send(plainFrame(300, std::string(0x9FFFFF, 'p'))));
  eventually([&] { return delivered.count() != 0; }, 5000, 10);
  ASSERT_EQ(delivered.count(), 1u);
  EXPECT_EQ(delivered.lens[0], 0x9FFFFFu);
  ASSERT_TRUE(server.send(rylHeader(0, 300, 0xA00000)));
  EXPECT_TRUE(events.waitFor(5));
  EXPECT_FALSE(c->IsConnect());
  EXPECT_EQ(delivered.count(), 1u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(TcpclientTest, ReceiveThreadDropsTheLinkOnACutHeader) {
  FakeServer server;
  Events events;
  auto c = client(server.port(), &events);
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server.accept());
  c->start();
  ASSERT_TRUE(server.send(rylHeader(0, 300, 4).substr(0, 6)));
  EXPECT_TRUE(events.waitFor(5));
  EXPECT_FALSE(c->IsConnect());
  c->stop();
}

// The receive thread gives a frame's body up only when ten seconds pass
// without a byte of it: a large frame that trickles in over several seconds
// is delivered and keeps the link; one that stops is dropped with the link.
TEST_F(TcpclientTest, ReceiveThreadWaitsForAFrameAsLongAsItsBytesKeepComing) {
  struct Case {
    const char* name;
    int gapMs;  // between the body's four pieces
    bool delivered;
  };
  const Case cases[] = {{"trickling", 1500, true}, {"stalled", 11000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Events events;
    Delivered delivered;
    auto conn = client(server.port(), &events);
    ASSERT_EQ(conn->AddUserMessaggeRouter(300, &Delivered::on, &delivered), 0);
    ASSERT_TRUE(conn->Connect(1000));
    ASSERT_TRUE(server.accept());
    conn->start();
    const std::string frame = plainFrame(300, std::string(4 * 4096, 'p'));
    ASSERT_TRUE(server.send(frame.substr(0, 8)));
    for (size_t off = 8; off < frame.size(); off += 4096) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
      if (!c.delivered && !conn->IsConnect()) break;
      if (!server.send(frame.substr(off, 4096))) break;
    }
    if (c.delivered) {
      EXPECT_TRUE(eventually([&] { return delivered.count() == 1; }, 5000, 10));
      EXPECT_EQ(delivered.lens.at(0), 4u * 4096);
      EXPECT_TRUE(conn->IsConnect());
      EXPECT_FALSE(events.waitFor(5, 1, 200)) << "the link dropped";
    } else {
      EXPECT_TRUE(events.waitFor(5, 1, 5000));
      EXPECT_FALSE(conn->IsConnect());
      EXPECT_EQ(delivered.count(), 0u);
    }
    conn->stop();
  }
}

TEST_F(TcpclientTest, ReconnectionOffStaysLost) {
  FakeServer server;
  Events events;
  auto c = client(server.port(), &events);
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server.accept());
  c->start();
  server.closePeer();
  ASSERT_TRUE(events.waitFor(5));
  std::this_thread::sleep_for(500ms);
  tlsErrno = 0;
  EXPECT_EQ(c->Send(100, 0, 0, "x", 1, 200), -1);
  EXPECT_EQ(tlsErrno, 5);
  std::vector<int> codes = events.codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 1) << "no attempt after the first connect";
  c->stop();
}

TEST_F(TcpclientTest, ReconnectAttemptsAreAnIntervalApart) {
  Events events;
  auto server = std::make_unique<FakeServer>();
  uint16_t port = server->port();
  auto c = client(port, &events);
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server->accept());
  c->ReconnectSet(1, true);
  c->start();
  server.reset();  // gone: every attempt fails
  ASSERT_TRUE(events.waitFor(6, 3, 8000));
  std::vector<std::chrono::steady_clock::time_point> attempts;
  {
    std::lock_guard<std::mutex> lock(events.m);
    for (auto& e : events.seen)
      if (e.first == 2) attempts.push_back(e.second);
  }
  ASSERT_GE(attempts.size(), 3u);
  for (size_t i = 2; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], 950ms) << "attempt " << i;
  }
  // The server comes back on the same port: the link returns by itself.
  FakeServer back(port);
  ASSERT_TRUE(back.accept(5000));
  EXPECT_TRUE(events.waitFor(1, 2, 5000));
  c->stop();
}

TEST_F(TcpclientTest, PartialWriteEndsTheStream) {
  FakeServer server;
  Events events;
  auto c = client(server.port(), &events);
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server.accept());  // and never reads
  int small = 4096;
  setsockopt(server.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string big(0xA00000 - 64, 'w');
  tlsErrno = 0;
  int sent = c->Send(100, 0, 0, big.data(), static_cast<int>(big.size()), 300);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()) + 29);
  EXPECT_EQ(tlsErrno, 5);
  EXPECT_FALSE(c->IsConnect());
  EXPECT_TRUE(events.waitFor(5, 1, 5000));
}

TEST_F(TcpclientTest, TopicCallsReportFramesNotSentWhole) {
  FakeServer server;
  auto c = client(server.port());
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server.accept());
  std::string huge(0xA00000, 'h');
  tlsErrno = 0;
  EXPECT_EQ(c->Publish("t", huge.data(), static_cast<uint32_t>(huge.size())), 4109);
  EXPECT_EQ(tlsErrno, 4109);
  EXPECT_EQ(c->Subscribe("news", nullptr, nullptr), 0);
  EXPECT_EQ(c->Subscribe("news", nullptr, nullptr), 0);
  EXPECT_EQ(c->GetSubscribeTopics().size(), 1u);
  std::string sub = server.readFrame();
  EXPECT_EQ(sub.substr(29), server.readFrame().substr(29)) << "sub is sent both times";
  EXPECT_NE(sub.find(std::string("sub\0news\0", 9)), std::string::npos);
  EXPECT_EQ(c->UnSubscribe("never"), 4106);
  server.closePeer();
  c->Disconnect();
  tlsErrno = 0;
  EXPECT_EQ(c->Publish("t", "x", 1), 5) << "a lost link is never reported as 0";
  EXPECT_EQ(c->UnSubscribe("news"), 5);
}

TEST_F(TcpclientTest, ConcurrentSendersNeverInterleaveFrames) {
  FakeServer server;
  auto c = client(server.port());
  ASSERT_TRUE(c->Connect(1000));
  ASSERT_TRUE(server.accept());
  constexpr int kThreads = 4, kFrames = 200;
  std::atomic<int> bad{0};
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kFrames; ++i) {
      std::string f = server.readFrame(5000);
      if (f.size() < 29) {
        ++bad;
        return;
      }
      std::string payload = f.substr(29);
      if (payload.find_first_not_of(payload[0]) != std::string::npos) ++bad;
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      std::string payload(30000 + t * 1000, static_cast<char>('a' + t));
      for (int i = 0; i < kFrames; ++i) c->Send(100, 0, 0, payload.data(), static_cast<int>(payload.size()), 3000);
    });
  }
  for (auto& s : senders) s.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// How a test reads frames of port 300: the two synchronous calls, or the
// receive thread handing them to the router.
enum class Reader { kRecv, kRecvFrame, kThread };

const char* readerName(Reader r) {
  return r == Reader::kRecv ? "Recv" : r == Reader::kRecvFrame ? "RecvFrame" : "receive thread";
}

struct Payloads {
  std::mutex m;
  std::vector<std::string> seen;
  static void on(uint16_t, const char* data, uint32_t len, void* user) {
    auto* self = static_cast<Payloads*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->seen.emplace_back(data, len);
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(m);
    return seen;
  }
};

// Up to `want` payloads in arrival order; a synchronous read that fails
// ends the list. The receive thread, once started, keeps running. Recv
// copies into recvBytes of room, which no payload may exceed.
std::vector<std::string> readPayloads(CTcpclient& c, Reader r, size_t want, Payloads& thread, int waitMs = 3000,
                                      size_t recvBytes = 1 << 16) {
  std::vector<std::string> out;
  if (r == Reader::kThread) {
    c.start();
    eventually([&] { return thread.copy().size() >= want; }, waitMs, 5);
    return thread.copy();
  }
  for (size_t i = 0; i < want; ++i) {
    if (r == Reader::kRecv) {
      std::vector<char> buf(recvBytes);
      int rc = c.Recv(nullptr, buf.data(), static_cast<int>(buf.size()), waitMs);
      if (rc < 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(rc));
    } else {
      _RylHeader hdr;
      std::vector<char> payload;
      if (c.RecvFrame(hdr, payload, waitMs) < 0) break;
      out.emplace_back(payload.begin(), payload.end());
    }
  }
  return out;
}

// Nothing more arrives: a read within a short time finds nothing and the
// link stays up.
void expectNothingMore(CTcpclient& c, Reader r, Payloads& thread, size_t delivered, int waitMs = 100) {
  if (r == Reader::kThread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    EXPECT_EQ(thread.copy().size(), delivered);
  } else {
    tlsErrno = 0;
    std::vector<std::string> more = readPayloads(c, r, 1, thread, waitMs);
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(tlsErrno, RYL_RECV_TIMEOUT);
  }
  EXPECT_TRUE(c.IsConnect());
}

struct Linked {
  FakeServer server;
  Events events;
  Payloads thread;
  std::unique_ptr<CTcpclient> conn;
  bool up() {
    conn = client(server.port(), &events);
    conn->AddUserMessaggeRouter(300, &Payloads::on, &thread);
    if (!conn->Connect(1000) || !server.accept()) return false;
    // One write of the server should come out as one read of the client.
    int big = 1 << 20;
    setsockopt(server.peer(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return true;
  }
  ~Linked() {
    if (conn) conn->stop();
  }
};

const Reader kAllReaders[] = {Reader::kRecv, Reader::kRecvFrame, Reader::kThread};

TEST_F(TcpclientTest, FramesArrivingInOneReadAreAllDeliveredInOrder) {
  std::vector<std::string> payloads;
  std::string stream;
  for (size_t len : {1, 13, 0, 200, 7, 4096, 64, 3}) {
    std::string p(len, static_cast<char>('a' + payloads.size()));
    if (!p.empty()) p[0] = static_cast<char>('0' + payloads.size());
    // An empty body is no frame to the receive thread and a failed read to
    // Recv: it goes only where it means nothing.
    if (p.empty()) continue;
    payloads.push_back(p);
    stream += plainFrame(300, p);
  }
  for (Reader r : kAllReaders) {
    SCOPED_TRACE(readerName(r));
    Linked l;
    ASSERT_TRUE(l.up());
    ASSERT_TRUE(l.server.send(stream));
    EXPECT_EQ(readPayloads(*l.conn, r, payloads.size(), l.thread), payloads);
    expectNothingMore(*l.conn, r, l.thread, payloads.size());
  }
}

TEST_F(TcpclientTest, AFrameSplitAcrossReadsIsDeliveredOnceWhole) {
  // Two frames, so that a split also falls inside the second one while the
  // first is already whole in the same read.
  const std::string first = "first", second = "second!";
  const std::string stream = plainFrame(300, first) + plainFrame(300, second);
  for (Reader r : kAllReaders) {
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE(std::string(readerName(r)) + ", cut at " + std::to_string(cut));
      Linked l;
      ASSERT_TRUE(l.up());
      ASSERT_TRUE(l.server.send(stream.substr(0, cut)));
      std::thread rest([&] {
        // Long enough for the client to have read the first part alone.
        std::this_thread::sleep_for(15ms);
        l.server.send(stream.substr(cut));
      });
      std::vector<std::string> got = readPayloads(*l.conn, r, 2, l.thread);
      rest.join();
      EXPECT_EQ(got, (std::vector<std::string>{first, second}));
      expectNothingMore(*l.conn, r, l.thread, 2, 30);
    }
  }
}

TEST_F(TcpclientTest, AnOversizedLengthIsRefusedWhateverFollowsItInTheRead) {
  // The bytes behind the impossible header are already there, and so is a
  // good frame behind them: none of it is taken as a frame.
  const std::string stream =
      plainFrame(300, "before") + rylHeader(0, 300, 0xA00000) + std::string(5000, 'x') + plainFrame(300, "after");
  for (Reader r : kAllReaders) {
    SCOPED_TRACE(readerName(r));
    Linked l;
    ASSERT_TRUE(l.up());
    ASSERT_TRUE(l.server.send(stream));
    tlsErrno = 0;
    std::vector<std::string> got = readPayloads(*l.conn, r, 2, l.thread, 1000);
    EXPECT_EQ(got, std::vector<std::string>{"before"});
    if (r != Reader::kThread) {
      EXPECT_EQ(tlsErrno, RYL_PACKET_TOO_LONG);
    }
    EXPECT_TRUE(l.events.waitFor(5));
    EXPECT_FALSE(l.conn->IsConnect());
    l.conn->stop();
    EXPECT_EQ(l.thread.copy().size(), r == Reader::kThread ? 1u : 0u);
  }
}

TEST_F(TcpclientTest, AReadTimeoutHoldsWithPartOfAFrameAlreadyHeld) {
  const std::string whole = plainFrame(300, "whole");
  const std::string next = plainFrame(300, "never completed");
  struct Case {
    const char* name;
    size_t keep;  // bytes of the next frame sent behind the whole one
    int error;
    bool event5;
  };
  const Case cases[] = {
      {"header cut", 5, RYL_RECV_TIMEOUT, true},
      {"body cut", 12, RYL_HEADER_LENGTH_MISMATCH, false},
  };
  for (Reader r : {Reader::kRecv, Reader::kRecvFrame}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(readerName(r)) + ", " + c.name);
      Linked l;
      ASSERT_TRUE(l.up());
      ASSERT_TRUE(l.server.send(whole + next.substr(0, c.keep)));
      // The first read takes the whole frame and holds the start of the next.
      ASSERT_EQ(readPayloads(*l.conn, r, 1, l.thread, 1000), std::vector<std::string>{"whole"});
      tlsErrno = 0;
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(readPayloads(*l.conn, r, 1, l.thread, 300).empty());
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, 250ms) << "the rest of the frame is waited for";
      EXPECT_LT(took, 5s) << "but no longer than the time given";
      EXPECT_EQ(tlsErrno, c.error);
      EXPECT_FALSE(l.conn->IsConnect());
      std::vector<int> codes = l.events.codes();
      EXPECT_EQ(std::count(codes.begin(), codes.end(), 5), c.event5 ? 1 : 0);
    }
  }
}

// The libraries read a frame whose length is below 0xA00000: one byte less
// comes whole to every reader, through an inbox grown for it, and the frame
// behind it follows; at 0xA00000 nothing is taken, though its whole body is
// already there behind the header, and the link ends.
TEST_F(TcpclientTest, ALengthBelowTheFrameLimitIsReadAndTheLimitIsNot) {
  struct Case {
    const char* name;
    uint32_t len;
    bool read;
  };
  const Case cases[] = {
      {"one byte below the limit", 0x9FFFFF, true},
      {"at the limit", 0xA00000, false},
  };
  std::string longest(0xA00000, '\0');
  for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<char>(i % 251);
  for (Reader r : kAllReaders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(readerName(r)) + ", " + c.name);
      Linked l;
      ASSERT_TRUE(l.up());
      const std::string body = longest.substr(0, c.len);
      const std::string bytes = plainFrame(300, body) + plainFrame(300, "behind");
      std::thread writer([&] { l.server.send(bytes); });
      tlsErrno = 0;
      std::vector<std::string> got;
      if (c.read || r != Reader::kThread) {
        got = readPayloads(*l.conn, r, 2, l.thread, 10000, longest.size());
      } else {
        // Nothing is to come: the end of the link shows the refusal.
        l.conn->start();
        EXPECT_TRUE(l.events.waitFor(5, 1, 10000));
        got = l.thread.copy();
      }
      if (c.read) {
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[0] == body) << got[0].size() << " bytes";
        EXPECT_EQ(got[1], "behind");
        EXPECT_TRUE(l.conn->IsConnect());
      } else {
        EXPECT_TRUE(got.empty());
        if (r != Reader::kThread) {
          EXPECT_EQ(tlsErrno, RYL_PACKET_TOO_LONG);
        }
        EXPECT_TRUE(l.events.waitFor(5, 1, 10000));
        EXPECT_FALSE(l.conn->IsConnect());
      }
      l.conn->stop();
      shutdown(l.server.peer(), SHUT_RDWR);  // a writer the client stopped reading gives up
      writer.join();
    }
  }
}

// A handler on port 300 that reads the connection again before it returns,
// as a handler on the receive thread may; the frame it reads is sent only
// then, so the read has to fetch it from the socket.
struct ReadsAgain {
  CTcpclient* conn = nullptr;
  FakeServer* server = nullptr;
  std::string reply;
  std::mutex m;
  bool done = false;
  std::string before, after, inner;
  static void on(uint16_t, const char* data, uint32_t len, void* user) {
    auto* self = static_cast<ReadsAgain*>(user);
    const std::string mine(data, len);
    std::thread sender([self] { self->server->send(plainFrame(301, self->reply)); });
    std::vector<char> buf(self->reply.size() + 1);
    const int rc = self->conn->Recv(nullptr, buf.data(), static_cast<int>(buf.size()), 5000);
    sender.join();
    std::lock_guard<std::mutex> lock(self->m);
    self->inner = rc > 0 ? std::string(buf.data(), static_cast<size_t>(rc)) : "";
    self->before = mine;
    self->after.assign(data, len);
    self->done = true;
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(m);
    return done;
  }
};

TEST_F(TcpclientTest, AHandlerThatReadsAgainKeepsItsFrameWhereItLies) {
  struct Case {
    const char* name;
    size_t replyBytes;
  };
  const Case cases[] = {
      {"a reply that fits the room", 100},
      {"a reply larger than the room", 200000},
  };
  std::string outer(500, '\0');
  for (size_t i = 0; i < outer.size(); ++i) outer[i] = static_cast<char>('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    ReadsAgain nested;
    nested.server = &server;
    nested.reply = std::string(c.replyBytes, 'r');
    auto conn = client(server.port());
    nested.conn = conn.get();
    ASSERT_EQ(conn->AddUserMessaggeRouter(300, &ReadsAgain::on, &nested), 0);
    ASSERT_TRUE(conn->Connect(1000));
    ASSERT_TRUE(server.accept());
    conn->start();
    ASSERT_TRUE(server.send(plainFrame(300, outer)));
    ASSERT_TRUE(eventually([&] { return nested.finished(); }, 10000, 5));
    conn->stop();
    EXPECT_TRUE(nested.inner == nested.reply) << nested.inner.size() << " bytes read inside the handler";
    EXPECT_EQ(nested.before, outer);
    EXPECT_EQ(nested.after, outer) << "the handler's frame changed under it";
    EXPECT_TRUE(conn->IsConnect());
  }
}

// A connect while part of a frame is held starts a new stream: the held
// bytes of the old one are never read as the start of the new one's frames.
TEST_F(TcpclientTest, AConnectDropsWhatTheOldStreamLeftHeld) {
  for (Reader r : {Reader::kRecv, Reader::kRecvFrame}) {
    SCOPED_TRACE(readerName(r));
    Linked l;
    ASSERT_TRUE(l.up());
    ASSERT_TRUE(l.server.send(plainFrame(300, "first") + plainFrame(300, "cut off").substr(0, 5)));
    ASSERT_EQ(readPayloads(*l.conn, r, 1, l.thread, 1000), std::vector<std::string>{"first"});
    ASSERT_TRUE(l.conn->Connect(1000));
    ASSERT_TRUE(l.server.accept());
    ASSERT_TRUE(l.server.send(plainFrame(300, "fresh")));
    EXPECT_EQ(readPayloads(*l.conn, r, 1, l.thread, 1000), std::vector<std::string>{"fresh"});
    expectNothingMore(*l.conn, r, l.thread, 1);
  }
}

}  // namespace

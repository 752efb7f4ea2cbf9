#include "rylcore/tcp_conn.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventually.h"
#include "raw_socket.h"
#include "rylcomm/buffer/buf_pool.h"
#include "rylcomm/conn/ConnRef.h"
#include "rylcore/frame_room.h"
#include "rylcore/memory_budget.h"
#include "test_server.h"
#include "utils/utils_log.h"

namespace {

using namespace rawsock;
using namespace testsrv;
using namespace std::chrono_literals;

class TcpConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LIBLOG_ERROR);
    Journal::get().clear();
  }
};

std::string echoOf(const std::string& payload) { return plainFrame(kEchoPort, payload); }

TEST_F(TcpConnTest, FramingTable) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent with a pause between them
    std::string expected;
  };
  const std::string a = echoOf("first"), b = echoOf("second!");
  const std::string big = echoOf(std::string(9000, 'z'));
  const Case cases[] = {
      {"two frames in one write", {a + b}, a + b},
      {"one frame over three writes", {a.substr(0, 3), a.substr(3, 6), a.substr(9)}, a},
      {"header split inside the length", {b.substr(0, 6), b.substr(6)}, b},
      {"length 0", {echoOf("")}, echoOf("")},
      {"a frame larger than one block", {big.substr(0, 5000), big.substr(5000)}, big},
      {"one and a half frames, then the rest", {a + b.substr(0, 10), b.substr(10)}, a + b},
  };
  InTestServer srv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = tcpConnect(srv.port);
    ASSERT_GE(fd, 0);
    for (const std::string& w : c.writes) {
      ASSERT_TRUE(writeAll(fd, w));
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(readExact(fd, c.expected.size()), c.expected);
    EXPECT_EQ(readExact(fd, 1, 100), "") << "nothing beyond the expected frames";
    close(fd);
  }
}

TEST_F(TcpConnTest, LengthLimit) {
  InTestServer srv;
  // 0xA00001 closes at once, before any body arrives.
  int fd = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(fd, rylHeader(0, kEchoPort, 0xA00001)));
  EXPECT_TRUE(waitClosed(fd));
  close(fd);
  // 0xA00000 is a valid frame.
  std::string payload(0xA00000, 'm');
  payload[12345] = 'x';
  fd = tcpConnect(srv.port);
  std::string reply;
  std::thread reader([&] { reply = readExact(fd, payload.size() + 8, 20000); });
  ASSERT_TRUE(writeAll(fd, plainFrame(kEchoPort, payload)));
  reader.join();
  EXPECT_TRUE(reply == plainFrame(kEchoPort, payload)) << "echo of the largest frame differs";
  close(fd);
}

TEST_F(TcpConnTest, UnroutedRequestGetsExactly21Bytes) {
  InTestServer srv;
  int fd = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(fd, requestFrame(4321, 0x0A0B0C0D, 1026, 1, "payload")));
  std::string expected = rylHeader(1, 4321, 13) + zeqHeader(4102, 0x0A0B0C0D, 9, 1);
  EXPECT_EQ(readExact(fd, 21), expected);
  EXPECT_EQ(readExact(fd, 1, 200), "");
  close(fd);
}

TEST_F(TcpConnTest, CloseRunsHookAndObserversOnceAndReturnsTheObject) {
  static std::atomic<int> starts{0}, closes{0};
  ISocketServer::set_conn_start([](void*, void*) { ++starts; }, nullptr);
  ISocketServer::set_conn_close([](void*, void*) { ++closes; }, nullptr);
  {
    InTestServer srv;
    int idleBefore = ISocketServer::sockpool().idle();
    int fd = tcpConnect(srv.port);
    ASSERT_TRUE(writeAll(fd, plainFrame(kObservePort, "")));
    ASSERT_EQ(readExact(fd, 10), plainFrame(kObservePort, "ok"));
    EXPECT_EQ(ISocketServer::get_conn_num(), 1);
    EXPECT_EQ(ISocketServer::sockpool().idle(), idleBefore - 1);
    close(fd);
    eventually([] { return ISocketServer::get_conn_num() == 0; }, 3000, 10);
    EXPECT_EQ(ISocketServer::get_conn_num(), 0);
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(CountingObserver::get().notified.load(), 2) << "each attached entry is told once";
    EXPECT_EQ(ISocketServer::sockpool().idle(), idleBefore);
  }
  ISocketServer::set_conn_start(nullptr, nullptr);
  ISocketServer::set_conn_close(nullptr, nullptr);
}

TEST_F(TcpConnTest, StaleGenerationNeverReachesTheNextPeer) {
  InTestServer srv;
  int a = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(a, plainFrame(kRecordPort, "A")));
  ASSERT_EQ(readExact(a, 10), plainFrame(kRecordPort, "ok"));
  Seen first = Journal::get().all().at(0);
  close(a);
  eventually([] { return ISocketServer::get_conn_num() == 0; }, 3000, 10);

  // The next client gets the same object (most recently freed first) and,
  // very likely, the same descriptor number.
  int b = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(b, plainFrame(kRecordPort, "B")));
  ASSERT_EQ(readExact(b, 10), plainFrame(kRecordPort, "ok"));
  Seen second = Journal::get().all().at(1);
  ASSERT_EQ(second.conn, first.conn);
  ASSERT_NE(second.generation, first.generation);

  const std::string stray = plainFrame(77, "for A only");
  struct iovec part = libryl::protocol::GatherPart(stray.data(), stray.size());
  EXPECT_EQ(first.conn->send_parts(&part, 1, first.generation), -1);
  EXPECT_EQ(readExact(b, 1, 300), "") << "a send for the old peer reached the new one";
  EXPECT_EQ(second.conn->send_parts(&part, 1, second.generation), 0);
  EXPECT_EQ(readExact(b, stray.size()), stray);
  close(b);
}

// A batch on a thread outside the loops: two connections' frames stay back
// until it closes, then each connection gets its own frames whole and in
// order; a stale generation is still refused inside a batch. A copying batch
// may be given memory that changes before it closes; the other kind keeps
// large parts by reference until then.
TEST_F(TcpConnTest, SendBatchHoldsFramesUntilItClosesThenEachConnectionGetsItsOwnInOrder) {
  InTestServer srv;
  int a = tcpConnect(srv.port), b = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(a, plainFrame(kRecordPort, "A")));
  ASSERT_EQ(readExact(a, 10), plainFrame(kRecordPort, "ok"));
  ASSERT_TRUE(writeAll(b, plainFrame(kRecordPort, "B")));
  ASSERT_EQ(readExact(b, 10), plainFrame(kRecordPort, "ok"));
  const Seen sa = Journal::get().all().at(0), sb = Journal::get().all().at(1);
  ASSERT_NE(sa.conn, sb.conn);

  for (bool byReference : {false, true}) {
    SCOPED_TRACE(byReference ? "parts kept by reference" : "parts copied");
    std::vector<std::string> frames;  // alive until the batch has closed
    std::string expectA, expectB;
    std::thread worker([&] {
      send_round::SendBatch batch(byReference);
      std::string scratch;
      for (int i = 0; i < 5; ++i) {
        frames.push_back(plainFrame(77, "a" + std::to_string(i)));
        frames.push_back(plainFrame(78, std::string(4096, static_cast<char>('0' + i))));
        const std::string& fa = frames[frames.size() - 2];
        const std::string& fb = frames.back();
        expectA += fa;
        expectB += fb;
        scratch = fb;  // the copying batch is handed memory that changes at once
        const std::string& giveB = byReference ? fb : scratch;
        struct iovec pa = libryl::protocol::GatherPart(fa.data(), fa.size());
        struct iovec pb = libryl::protocol::GatherPart(giveB.data(), giveB.size());
        EXPECT_EQ(sa.conn->send_parts(&pa, 1, sa.generation), 0);
        EXPECT_EQ(sb.conn->send_parts(&pb, 1, sb.generation), 0);
        EXPECT_EQ(sb.conn->send_parts(&pa, 1, sb.generation + 1), -1) << "stale generation taken in a batch";
        if (!byReference) scratch.assign(scratch.size(), 'z');
      }
      EXPECT_EQ(readExact(a, 1, 200), "") << "a frame left before the batch closed";
      EXPECT_EQ(readExact(b, 1, 50), "") << "a frame left before the batch closed";
    });
    worker.join();
    for (std::string& f : frames) f.assign(f.size(), 'y');  // the batch is over: nothing refers to them
    EXPECT_EQ(readExact(a, expectA.size()), expectA);
    EXPECT_EQ(readExact(b, expectB.size()), expectB);
  }
  close(a);
  close(b);
}

// Restores the process's output marks at the end of a test that lowers them.
struct OutputLimits {
  explicit OutputLimits(size_t perConnection) { tcp_conn::set_output_limits(perConnection, 0); }
  ~OutputLimits() { tcp_conn::set_output_limits(0, 0); }
};

// Writes what the socket takes within timeoutMs; the bytes written.
size_t writeFor(int fd, std::string_view bytes, int timeoutMs) {
  size_t off = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (off < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) off += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  return off;
}

// A peer that sends requests and never reads its replies is not read any
// more once it owes the mark: the server's memory stays bounded, the other
// peers of the loop are served, nothing is shut down, and once the peer
// reads it gets every reply in order and is served again.
TEST_F(TcpConnTest, APeerThatDoesNotReadIsPausedNotShutDownAndServedOnceItReads) {
  const size_t mark = 2u << 20;
  OutputLimits limits(mark);
  InTestServer srv;  // no pool: every connection shares the listener's loop
  int a = tcpConnect(srv.port);
  // A fixed receive buffer, so that the kernel's share does not depend on
  // the host; not below a segment, where loopback TCP sends one segment per
  // retransmission timer.
  const int rcvbuf = 256 * 1024;
  ASSERT_EQ(setsockopt(a, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  // 64 MiB of requests, far past the mark and what the kernel holds: the
  // writes stop getting through once the server stops reading.
  std::string requests;
  for (int i = 0; i < 1024; ++i) requests += echoOf(std::string(65536 - 8, static_cast<char>('a' + i % 26)));
  size_t sent = 0;
  for (int i = 0; i < 100 && tcp_conn::total_pending() < mark; ++i)
    sent += writeFor(a, std::string_view(requests).substr(sent), 200);
  ASSERT_GE(tcp_conn::total_pending(), mark) << "the replies did not pile up";
  ASSERT_LT(sent, requests.size()) << "the server read on past its mark";
  // The kernel's buffers fill, then nothing more gets through: the server
  // holds the mark and one read round beyond it, however long A writes.
  sent += writeFor(a, std::string_view(requests).substr(sent), 2000);
  const size_t pending = tcp_conn::total_pending();
  EXPECT_LE(pending, mark + (2u << 20));
  sent += writeFor(a, std::string_view(requests).substr(sent), 1000);
  EXPECT_EQ(tcp_conn::total_pending(), pending) << "read while paused";
  // B, on the same loop, is served meanwhile.
  int b = tcpConnect(srv.port);
  ASSERT_GE(b, 0);
  for (int i = 0; i < 100; ++i) {
    std::string mine = echoOf(std::string(static_cast<size_t>(1 + (i * 613) % 70000), static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(writeAll(b, mine));
    ASSERT_TRUE(readExact(b, mine.size(), 8000) == mine) << "echo " << i << " on B";
  }
  EXPECT_EQ(ISocketServer::get_conn_num(), 2) << "A was shut down for not reading";

  // A reads: every reply of what it sent, in order, while it goes on sending.
  std::thread writer([&] {
    for (int i = 0; i < 300 && sent < requests.size(); ++i) {
      const size_t n = writeFor(a, std::string_view(requests).substr(sent), 200);
      if (n == 0 && ISocketServer::get_conn_num() < 2) break;
      sent += n;
    }
  });
  const std::string replies = readExact(a, requests.size(), 60000);
  writer.join();
  EXPECT_TRUE(replies == requests) << "read " << replies.size() << " of " << requests.size();
  ASSERT_TRUE(writeAll(a, echoOf("again")));
  EXPECT_EQ(readExact(a, 13), echoOf("again"));
  EXPECT_TRUE(eventually([] { return tcp_conn::total_pending() == 0; }, 10000, 5));
  close(a);
  close(b);
}

// Frames queued on behalf of others (charged to a share) are taken whatever
// the share holds (the sender checks its window first) and count against
// none of the connection's marks; whatever the peer reads goes back to the
// share. What others push to a peer that does not read shuts that peer down
// at the mark, and gives back what it held for the share.
TEST_F(TcpConnTest, ChargedFramesCountAgainstTheirShareOnlyAndPushedOnesShutTheIdlePeerDown) {
  OutputLimits limits(1u << 20);
  InTestServer srv;
  int peer = tcpConnect(srv.port);
  // A fixed receive buffer: the kernel holds at most its send buffer (4 MiB)
  // and this much of what the peer does not read, whatever the host's limits.
  const int rcvbuf = 256 * 1024;
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  ASSERT_TRUE(writeAll(peer, plainFrame(kRecordPort, "me")));
  ASSERT_EQ(readExact(peer, 10), plainFrame(kRecordPort, "ok"));
  const Seen seen = Journal::get().all().at(0);
  auto share = std::make_shared<OutputShare>(4u << 20, true);
  const std::string frame = plainFrame(600, std::string(65536 - 8, 'c'));
  struct iovec part = libryl::protocol::GatherPart(frame.data(), frame.size());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The peer reads nothing: the share fills, far past the connection's mark.
    int taken = 0;
    while (!share->full() && taken < 1000) {
      ASSERT_EQ(seen.conn->send_charged(&part, 1, seen.generation, share), 0);
      ++taken;
    }
    ASSERT_TRUE(share->full()) << "the share never filled";
    EXPECT_EQ(seen.conn->send_charged(&part, 1, seen.generation, share), 0) << "a full share refuses";
    ++taken;
    EXPECT_GT(share->held(), (4u << 20));
    EXPECT_EQ(ISocketServer::get_conn_num(), 1) << "shut down for frames charged to others";
    if (round == 0) {
      for (int i = 0; i < taken; ++i) ASSERT_TRUE(readExact(peer, frame.size(), 10000) == frame) << "frame " << i;
      EXPECT_TRUE(eventually([&] { return share->held() == 0; }, 5000));
    }
  }
  // Pushed frames past the mark (sent outside the peer's own read rounds)
  // shut it down, and the share gets back what waited for it.
  const std::string pushed = plainFrame(601, std::string(8u << 20, 'o'));
  struct iovec pushedPart = libryl::protocol::GatherPart(pushed.data(), pushed.size());
  EXPECT_EQ(seen.conn->send_parts(&pushedPart, 1, seen.generation), -1);
  EXPECT_EQ(share->held(), 0u);
  EXPECT_TRUE(eventually([] { return ISocketServer::get_conn_num() == 0; }, 10000, 5));
  close(peer);
}

// A started frame must end in time; a connection idle between frames may
// wait as long as it likes.
// A large frame that finds the room for unfinished frames taken waits,
// unread, and is not timed out while it waits; the room an abandoned frame
// held comes back when its connection is closed for it, and the waiting
// frame then arrives and is answered.
TEST_F(TcpConnTest, AFrameWithoutRoomWaitsUnreadAndUntimedUntilRoomComesBack) {
  struct Restore {
    ~Restore() {
      tcp_conn::set_frame_timeout(tcp_conn::kDefaultFrameTimeoutSeconds);
      FrameRoom::process().set_limits(0, 0, 0);
    }
  } restore;
  tcp_conn::set_frame_timeout(1);
  // TCP peers may hold 200 KiB of unfinished frames.
  FrameRoom::process().set_limits(0, 300u << 10, 100u << 10);
  InTestServer srv;
  // A: all but the last byte of 192 KiB, then nothing; it is closed after
  // 1 s + 3 s. B's 80 KiB have 1 s + 1 s.
  const std::string first = echoOf(std::string(192u << 10, 'a'));
  const std::string second = echoOf(std::string(80u << 10, 'b'));
  int a = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(a, first.substr(0, first.size() - 1)));
  ASSERT_TRUE(eventually([&] { return FrameRoom::process().held() == first.size(); }, 5000)) << "A took no room";
  // B: its whole frame, of which the server reads only the start.
  int b = tcpConnect(srv.port);
  const size_t sent = writeFor(b, second, 1000);
  ASSERT_TRUE(eventually([] { return FrameRoom::process().waiting() == 1; }, 5000)) << "B does not wait";
  EXPECT_TRUE(waitClosed(a, 10000)) << "the abandoned frame is held for ever";
  // B waited twice its own frame's time and was not closed for it.
  std::string reply;
  std::thread reader([&] { reply = readExact(b, second.size(), 15000); });
  writeFor(b, std::string_view(second).substr(sent), 10000);
  reader.join();
  EXPECT_TRUE(reply == second) << "B's frame: " << reply.size() << " bytes back";
  EXPECT_TRUE(eventually([] { return FrameRoom::process().held() == 0; }, 5000));
  EXPECT_EQ(FrameRoom::process().waiting(), 0u);
  close(a);
  close(b);
}

TEST_F(TcpConnTest, StartedFrameMustFinishInTime) {
  struct Restore {
    ~Restore() { tcp_conn::set_frame_timeout(tcp_conn::kDefaultFrameTimeoutSeconds); }
  } restore;
  tcp_conn::set_frame_timeout(1);
  InTestServer srv;
  int cut = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(cut, echoOf("x").substr(0, 2)));  // two bytes of a header, then nothing
  int dribble = tcpConnect(srv.port);
  const std::string small = echoOf(std::string(100, 'd'));
  int idle = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(idle, echoOf("before")));
  ASSERT_EQ(readExact(idle, 14), echoOf("before"));
  // A slow but honest frame: 192 KiB over about 1.5 s, within 1 s + 3 s.
  int slow = tcpConnect(srv.port);
  const std::string big = echoOf(std::string(196608, 's'));
  std::string slowReply;
  std::thread slowReader([&] { slowReply = readExact(slow, big.size(), 15000); });
  std::thread slowWriter([&] {
    for (size_t at = 0; at < big.size(); at += big.size() / 8 + 1) {
      writeAll(slow, big.substr(at, big.size() / 8 + 1));
      std::this_thread::sleep_for(190ms);
    }
  });
  std::thread dribbler([&] {
    for (size_t i = 0; i < small.size(); ++i) {
      if (!writeAll(dribble, small.substr(i, 1))) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  EXPECT_TRUE(waitClosed(cut, 10000)) << "a cut header is held for ever";
  EXPECT_TRUE(waitClosed(dribble, 10000)) << "a frame that never ends is held for ever";
  slowWriter.join();
  slowReader.join();
  EXPECT_TRUE(slowReply == big) << "the honest slow frame was cut off";
  ASSERT_TRUE(writeAll(idle, echoOf("after")));
  EXPECT_EQ(readExact(idle, 13), echoOf("after")) << "an idle connection must stay";
  shutdown(dribble, SHUT_RDWR);
  dribbler.join();
  for (int fd : {cut, dribble, idle, slow}) close(fd);
}

// Frames from several threads and the connection's own replies, all onto one
// slow reader: every frame arrives whole, each sender's in its order.
TEST_F(TcpConnTest, ConcurrentSendersKeepFramesWholeAndInOrder) {
  Options o;
  o.threads = 2;
  InTestServer srv(o);
  int fd = tcpConnect(srv.port);
  ASSERT_TRUE(writeAll(fd, plainFrame(kRecordPort, "me")));
  ASSERT_EQ(readExact(fd, 10), plainFrame(kRecordPort, "ok"));
  const Seen me = Journal::get().all().at(0);

  constexpr int kSenders = 4, kFrames = 300, kEchoes = 100;
  auto bodyOf = [](int sender, int seq) {
    std::string head = std::to_string(sender) + ":" + std::to_string(seq) + ":";
    return head + std::string(static_cast<size_t>((seq * 37 + sender * 101) % 3000), static_cast<char>('A' + sender));
  };
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int seq = 0; seq < kFrames; ++seq) {
        std::string body = bodyOf(t, seq);
        std::string head = rylHeader(0, 77, static_cast<uint32_t>(body.size()));
        size_t half = body.size() / 2;
        struct iovec parts[3] = {{&head[0], head.size()}, {&body[0], half}, {&body[half], body.size() - half}};
        if (me.conn->send_parts(parts, 3, me.generation) != 0) ++refused;
      }
    });
  }
  std::vector<std::string> echoes;
  std::thread asker([&] {
    for (int i = 0; i < kEchoes; ++i) {
      std::string e = echoOf(std::string(static_cast<size_t>(700 + i * 13), static_cast<char>('a' + i % 26)));
      writeAll(fd, e);
    }
  });
  for (int i = 0; i < kEchoes; ++i) {
    echoes.push_back(echoOf(std::string(static_cast<size_t>(700 + i * 13), static_cast<char>('a' + i % 26))));
  }
  std::this_thread::sleep_for(200ms);  // let output pile up before reading
  int next[kSenders] = {0, 0, 0, 0};
  int nextEcho = 0, bad = 0;
  for (int i = 0; i < kSenders * kFrames + kEchoes && bad == 0; ++i) {
    std::string f = readFrame(fd, 10000);
    if (f.size() < 8) {
      ++bad;
      ADD_FAILURE() << "frame " << i << " missing";
      break;
    }
    uint16_t port;
    std::memcpy(&port, f.data() + 2, 2);
    if (port == kEchoPort) {
      if (nextEcho >= kEchoes || f != echoes[static_cast<size_t>(nextEcho)]) ++bad;
      ++nextEcho;
      continue;
    }
    std::string body = f.substr(8);
    int sender = body.empty() ? -1 : body[0] - '0';
    if (port != 77 || sender < 0 || sender >= kSenders || body != bodyOf(sender, next[sender])) {
      ++bad;
      ADD_FAILURE() << "frame " << i << " is not the next of its sender";
      break;
    }
    ++next[sender];
  }
  asker.join();
  for (auto& t : senders) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(nextEcho, kEchoes);
  for (int t = 0; t < kSenders; ++t) EXPECT_EQ(next[t], kFrames) << "sender " << t;
  close(fd);
}

// Replies of a read round point at the request bytes until they leave; a
// reader that is slow makes them stay while later reads refill the block.
TEST_F(TcpConnTest, GatheredRepliesStayIntactWhileTheReaderLags) {
  InTestServer srv;
  for (const char* kind : {"tcp", "unix"}) {
    SCOPED_TRACE(kind);
    int fd = std::string(kind) == "tcp" ? tcpConnect(srv.port) : unixConnect("/var/tmp/ryl-test.sock");
    ASSERT_GE(fd, 0);
    std::string all;
    for (int i = 0; i < 120; ++i) {
      std::string payload(static_cast<size_t>(300 + (i * 7919) % 70000), '\0');
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>((k * 131 + i * 17) & 0xFF);
      all += echoOf(payload);
    }
    std::thread writer([&] { writeAll(fd, all); });
    std::this_thread::sleep_for(300ms);
    std::string got = readExact(fd, all.size(), 20000);
    writer.join();
    EXPECT_TRUE(got == all) << "echoes differ from the requests (" << got.size() << " of " << all.size() << " bytes)";
    close(fd);
  }
}

// A peer that reads slower than its replies come backs its connection up
// (within the output mark): it still gets every reply, whole and in order, as
// fast as it takes them, while another connection of the same loop is served
// at once, even while the slow one has stopped reading altogether.
TEST_F(TcpConnTest, SlowReaderGetsEveryReplyInOrderWhileItsLoopServesOthers) {
  Options one;
  one.threads = 1;  // both connections on the one pool loop
  InTestServer srv(one);
  struct Case {
    const char* kind;
    int frames;  // of 16 KiB: several times what the kernel buffers of the kind hold
  };
  for (const Case& c : {Case{"unix", 128}, Case{"tcp", 512}}) {
    SCOPED_TRACE(c.kind);
    const bool tcp = std::string(c.kind) == "tcp";
    int slow = tcp ? tcpConnect(srv.port) : unixConnect("/var/tmp/ryl-test.sock");
    ASSERT_GE(slow, 0);
    // Every frame differs, so a lost, repeated or reordered one shows.
    std::string all;
    for (int i = 0; i < c.frames; ++i) {
      std::string payload(16384, '\0');
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>((k * 131 + i * 7) & 0xFF);
      all += echoOf(payload);
    }
    std::thread writer([&] { writeAll(slow, all); });
    // Whatever fails below, the writer ends before the test does.
    struct Join {
      std::thread& t;
      int fd;
      ~Join() {
        ::shutdown(fd, SHUT_RDWR);
        t.join();
        ::close(fd);
      }
    } join{writer, slow};

    std::string got;
    auto readSome = [&](size_t upTo) {
      // Small pieces with pauses: slower than the server answers.
      while (got.size() < upTo) {
        std::string piece = readExact(slow, std::min<size_t>(4096, upTo - got.size()), 10000);
        if (piece.empty()) return false;
        got += piece;
        std::this_thread::sleep_for(100us);
      }
      return true;
    };
    ASSERT_TRUE(readSome(64 * 1024));
    ASSERT_TRUE(eventually([] { return tcp_conn::total_pending() > 0; }, 10000, 2))
        << "the slow reader's replies should be waiting in its output";

    // The slow reader stops reading; the other connection is served anyway.
    int other = tcp ? tcpConnect(srv.port) : unixConnect("/var/tmp/ryl-test.sock");
    ASSERT_GE(other, 0);
    for (int i = 0; i < 50; ++i) {
      std::string mine =
          echoOf(std::string(static_cast<size_t>(1 + (i * 977) % 20000), static_cast<char>('a' + i % 26)));
      ASSERT_TRUE(writeAll(other, mine));
      ASSERT_TRUE(readExact(other, mine.size(), 10000) == mine) << "echo " << i << " on the other connection";
    }
    EXPECT_GT(tcp_conn::total_pending(), 0u) << "the other connection was served only once the slow one drained";
    close(other);

    // Reading again, the slow one gets the rest as it takes it.
    ASSERT_TRUE(readSome(all.size())) << got.size() << " of " << all.size() << " bytes arrived";
    EXPECT_TRUE(got == all) << "the replies differ from the requests";
    EXPECT_TRUE(eventually([] { return tcp_conn::total_pending() == 0; }, 10000, 2));
    EXPECT_TRUE(eventually([] { return ISocketServer::get_conn_num() == 1; }, 10000, 2))
        << "the slow reader was cut off, or the other connection stayed";
  }
  EXPECT_TRUE(eventually([] { return ISocketServer::get_conn_num() == 0; }, 10000, 2));
}

TEST_F(TcpConnTest, ChurnNeverDeliversToTheWrongPeer) {
  Options o;
  o.threads = 2;
  InTestServer srv(o);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, answered{0};

  // Churners: connect, get recorded (so their connection and generation are
  // kept), disconnect, again and again.
  std::vector<std::thread> churners;
  for (int t = 0; t < 3; ++t) {
    churners.emplace_back([&] {
      while (!stop) {
        int fd = tcpConnect(srv.port);
        if (fd < 0) continue;
        writeAll(fd, plainFrame(kRecordPort, "churn"));
        readExact(fd, 10, 1000);
        close(fd);
      }
    });
  }
  // A sender on another thread keeps writing to every connection recorded so
  // far, with the generation it had; most of them are long gone.
  std::thread stray([&] {
    const std::string frame = plainFrame(kRecordPort, "stray");
    struct iovec part = libryl::protocol::GatherPart(frame.data(), frame.size());
    while (!stop) {
      for (const Seen& s : Journal::get().all()) s.conn->send_parts(&part, 1, s.generation);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Workers never get recorded; every frame they receive must be their own echo.
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      while (!stop) {
        int fd = tcpConnect(srv.port);
        if (fd < 0) continue;
        for (int i = 0; i < 20 && !stop; ++i) {
          std::string mine = echoOf("w" + std::to_string(w) + ":" + std::to_string(i));
          if (!writeAll(fd, mine)) break;
          std::string got = readExact(fd, mine.size(), 3000);
          if (got != mine) {
            ++wrong;
            break;
          }
          ++answered;
        }
        close(fd);
      }
    });
  }
  std::this_thread::sleep_for(2500ms);
  stop = true;
  for (auto& t : churners) t.join();
  for (auto& t : workers) t.join();
  stray.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 50);
  EXPECT_GT(Journal::get().all().size(), 20u);
}

// Output marks of a test, per connection and for all connections, put back
// at the end.
struct OutputMarks {
  OutputMarks(size_t perConnection, size_t total) { tcp_conn::set_output_limits(perConnection, total); }
  ~OutputMarks() { tcp_conn::set_output_limits(0, 0); }
};

// Room for unfinished frames of a test: 300 KiB, of which the last 100 KiB
// only unix-domain peers fill.
struct SmallFrameRoom {
  SmallFrameRoom() { FrameRoom::process().set_limits(0, 300u << 10, 100u << 10); }
  ~SmallFrameRoom() { FrameRoom::process().set_limits(0, 0, 0); }
};

struct FrameTimeout {
  explicit FrameTimeout(int seconds) { tcp_conn::set_frame_timeout(seconds); }
  ~FrameTimeout() { tcp_conn::set_frame_timeout(tcp_conn::kDefaultFrameTimeoutSeconds); }
};

const char* const kTestSocket = "/var/tmp/ryl-test.sock";

// Writes echo requests one at a time and reads nothing, until the server
// stops reading them for its replies (its output holds at least mark), so
// that what was written after it fits in the server's socket: a TCP FIN
// queued behind bytes the receiver has no window for never arrives, for
// anyone.
void fillOwnOutputAndSettle(int fd, size_t mark) {
  const std::string request = echoOf(std::string(65536 - 8, 'r'));
  for (int i = 0; i < 4096 && tcp_conn::total_pending() < mark; ++i) {
    writeFor(fd, request, 200);
    eventually([&] { return tcp_conn::total_pending() >= mark; }, 2);
  }
  eventually(
      [&] {
        int unsent = 0;
        return ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
      },
      3000);
}

// Bytes of the buffer pool's blocks that are in use (not on a free list).
int64_t poolBytesInUse() {
  CBufPool& pool = utility::Singleton<CBufPool>::instance();
  int64_t bytes = pool.total_kb() * 1024;
  for (int c : CBufPool::kClasses) bytes -= static_cast<int64_t>(pool.free_count(c)) * c;
  return bytes;
}

// A connection that is not read still sees its peer go: a TCP FIN raises
// neither error nor hang-up on a socket not watched for input, and a
// unix-domain peer that shuts its side down only half closes. Paused for
// its own replies or waiting for frame room, the connection is closed as a
// read would close it, and gives back its place, its output and its room.
TEST_F(TcpConnTest, APausedPeerThatEndsIsClosedAndGivesBackWhatItHeld) {
  struct Case {
    const char* name;
    bool unixDomain;
    bool forRoom;    // waits for frame room (else: its replies fill its mark)
    bool halfClose;  // shutdown(SHUT_WR) (else: close)
  };
  const Case cases[] = {
      {"tcp, its replies pending, shuts its side", false, false, true},
      {"tcp, its replies pending, closes", false, false, false},
      {"unix, its replies pending, shuts its side", true, false, true},
      {"tcp, waiting for room, closes", false, true, false},
      {"tcp, waiting for room, shuts its side", false, true, true},
      {"unix, waiting for room, shuts its side", true, true, true},
  };
  const size_t mark = 1u << 20;
  OutputMarks marks(mark, 0);
  SmallFrameRoom room;
  const std::string first = echoOf(std::string(192u << 10, 'a'));
  const std::string second = echoOf(std::string(192u << 10, 'b'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InTestServer srv;
    auto connect = [&] { return c.unixDomain ? unixConnect(kTestSocket) : tcpConnect(srv.port); };
    int holder = -1;
    int peer = connect();
    ASSERT_GE(peer, 0);
    if (c.forRoom) {
      holder = connect();
      ASSERT_TRUE(writeAll(holder, first.substr(0, first.size() - 1)));
      ASSERT_TRUE(eventually([&] { return FrameRoom::process().held() == first.size(); }, 5000));
      // Only the start of its frame: the rest of what it sent fits in the
      // server's socket, so its end can arrive behind it.
      ASSERT_TRUE(writeAll(peer, second.substr(0, 32u << 10)));
      ASSERT_TRUE(eventually([] { return FrameRoom::process().waiting() == 1; }, 5000)) << "it does not wait";
    } else {
      const int rcvbuf = 256 * 1024;
      setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      fillOwnOutputAndSettle(peer, mark);
      ASSERT_GE(tcp_conn::total_pending(), mark) << "its replies did not pile up";
    }
    const int before = ISocketServer::get_conn_num();
    if (c.halfClose) {
      shutdown(peer, SHUT_WR);
    } else {
      close(peer);
      peer = -1;
    }
    EXPECT_TRUE(eventually([&] { return ISocketServer::get_conn_num() == before - 1; }, 5000))
        << "the server holds a peer that has gone";
    EXPECT_EQ(FrameRoom::process().waiting(), 0u);
    if (!c.forRoom) {
      EXPECT_TRUE(eventually([] { return tcp_conn::total_pending() == 0; }, 5000));
    }
    if (c.forRoom) {
      EXPECT_TRUE(eventually([&] { return FrameRoom::process().held() == first.size(); }, 5000));
      // The holder finishes its frame and is answered.
      std::string reply;
      std::thread reader([&] { reply = readExact(holder, first.size(), 10000); });
      writeAll(holder, first.substr(first.size() - 1));
      reader.join();
      EXPECT_TRUE(reply == first) << reply.size() << " bytes back";
      close(holder);
    }
    if (peer >= 0) close(peer);
    ASSERT_TRUE(eventually([] { return ISocketServer::get_conn_num() == 0; }, 5000));
  }
}

// A peer paused because the replies others owe fill their share (it owes
// less than its own mark) is let go the same way when it ends.
TEST_F(TcpConnTest, APeerWaitingForOthersRepliesThatEndsIsClosed) {
  OutputMarks marks(8u << 20, 2u << 20);
  InTestServer srv;
  const int rcvbuf = 256 * 1024;
  int filler = tcpConnect(srv.port);
  setsockopt(filler, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  fillOwnOutputAndSettle(filler, (2u << 20) + 1);
  int peer = tcpConnect(srv.port);
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  Journal::get().clear();
  ASSERT_TRUE(writeAll(peer, plainFrame(kRecordPort, "p")));
  ASSERT_TRUE(Journal::get().waitFor(1));
  auto* conn = static_cast<tcp_conn*>(Journal::get().all().at(0).conn);
  const std::string request = echoOf(std::string(65536 - 8, 'r'));
  for (int i = 0; i < 1024 && !(conn->pauses() & IConnection::kPauseShare); ++i) {
    writeFor(peer, request, 200);
    eventually([&] { return (conn->pauses() & IConnection::kPauseShare) != 0; }, 2);
  }
  ASSERT_TRUE(conn->pauses() & IConnection::kPauseShare) << "it never waited for the others' share";
  // Until the kernels hold all they take: the share stays filled from then on.
  eventually(
      [] {
        const size_t was = tcp_conn::total_pending();
        std::this_thread::sleep_for(300ms);
        return tcp_conn::total_pending() == was;
      },
      10000, 1);
  ASSERT_TRUE(conn->pauses() & IConnection::kPauseShare) << "the share drained";
  eventually(
      [&] {
        int unsent = 0;
        return ioctl(peer, SIOCOUTQ, &unsent) == 0 && unsent == 0;
      },
      3000);
  const int before = ISocketServer::get_conn_num();
  shutdown(peer, SHUT_WR);
  EXPECT_TRUE(eventually([&] { return ISocketServer::get_conn_num() == before - 1; }, 5000))
      << "the server holds a peer that has gone";
  close(peer);
  close(filler);
  EXPECT_TRUE(eventually([] { return tcp_conn::total_pending() == 0 && ISocketServer::get_conn_num() == 0; }, 5000));
}

// Only a wait for someone else stops the clock of a started frame. A peer
// that does not read its replies keeps its own pause: the frame it began in
// the same read times out, and the room it took comes back for others.
TEST_F(TcpConnTest, AFramesClockRunsThroughAPauseThePeerKeepsItself) {
  FrameTimeout timeout(1);  // a 128 KiB frame has 1 s + 2 s
  OutputMarks marks(4u << 20, 0);
  SmallFrameRoom room;
  InTestServer srv;
  int peer = unixConnect(kTestSocket);
  ASSERT_GE(peer, 0);
  // 5 MiB of echo, all but its last byte read (its room taken); then in one
  // write the last byte and the first KiB of a 128 KiB frame: one read
  // brings both, the echo's reply is past the mark, and the begun frame
  // takes its room.
  const std::string big = echoOf(std::string(5u << 20, 'e'));
  const std::string begun = echoOf(std::string(128u << 10, 'p'));
  ASSERT_TRUE(writeAll(peer, big.substr(0, big.size() - 1)));
  ASSERT_TRUE(eventually([&] { return FrameRoom::process().held() == big.size(); }, 5000));
  ASSERT_TRUE(writeAll(peer, big.substr(big.size() - 1) + begun.substr(0, 1024)));
  ASSERT_TRUE(eventually([&] { return FrameRoom::process().held() == begun.size(); }, 5000))
      << "the begun frame took no room";
  ASSERT_GE(tcp_conn::total_pending(), 4u << 20);
  // A fresh peer's large frame waits for that room.
  int fresh = tcpConnect(srv.port);
  const std::string other = echoOf(std::string(192u << 10, 'f'));
  const size_t sent = writeFor(fresh, other, 500);
  ASSERT_TRUE(eventually([] { return FrameRoom::process().waiting() == 1; }, 5000));
  // Unread by its peer all along (reading would end the pause): closed by
  // the server, the fresh peer alone is left.
  EXPECT_TRUE(eventually([] { return ISocketServer::get_conn_num() == 1; }, 15000))
      << "a frame held up by its own peer is kept for ever";
  std::string reply;
  std::thread reader([&] { reply = readExact(fresh, other.size(), 15000); });
  writeFor(fresh, std::string_view(other).substr(sent), 10000);
  reader.join();
  EXPECT_TRUE(reply == other) << reply.size() << " bytes back";
  EXPECT_TRUE(eventually([] { return FrameRoom::process().held() == 0; }, 5000));
  close(peer);
  close(fresh);
}

// Past the total of pushed output the peers that hold the most of it are
// shut down, largest first, until the rest fits; a peer that reads and holds
// less than its fair part is never cut for what the others hold.
TEST_F(TcpConnTest, PastThePushedTotalTheLargestHoldersGoNotTheReader) {
  const size_t total = 20u << 20;
  OutputMarks marks(8u << 20, total);
  InTestServer srv;
  const int idle = 5;
  std::vector<int> fds;
  for (int i = 0; i <= idle; ++i) {
    int fd = unixConnect(kTestSocket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, plainFrame(kRecordPort, "p" + std::to_string(i))));
    ASSERT_EQ(readExact(fd, 10), plainFrame(kRecordPort, "ok"));
    fds.push_back(fd);
  }
  ASSERT_TRUE(Journal::get().waitFor(idle + 1));
  const std::vector<Seen> seen = Journal::get().all();
  // Five peers that do not read hold about 4 MiB each, 19 MiB in all.
  const std::string four = plainFrame(600, std::string(4u << 20, 'n'));
  struct iovec fourPart = libryl::protocol::GatherPart(four.data(), four.size());
  for (int i = 0; i < idle; ++i) ASSERT_EQ(seen[i].conn->send_parts(&fourPart, 1, seen[i].generation), 0);
  EXPECT_EQ(ISocketServer::get_conn_num(), idle + 1);
  // The reader gets ten deliveries of 2 MiB, each pushed once it has read the
  // one before: each passes the total while it waits in the server.
  const std::string two = plainFrame(601, std::string(2u << 20, 'r'));
  struct iovec twoPart = libryl::protocol::GatherPart(two.data(), two.size());
  const Seen& reader = seen[idle];
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(reader.conn->send_parts(&twoPart, 1, reader.generation), 0) << "the reader was cut";
    ASSERT_TRUE(readExact(fds[idle], two.size(), 10000) == two);
  }
  int cut = 0;
  for (int i = 0; i < idle; ++i) cut += waitClosed(fds[i], 2000) ? 1 : 0;
  EXPECT_GE(cut, 1) << "nobody was shut down for the total";
  EXPECT_LE(cut, 2) << "more were shut down than the total needed";
  EXPECT_TRUE(writeAll(fds[idle], echoOf("still")));
  EXPECT_EQ(readExact(fds[idle], 13), echoOf("still"));
  for (int fd : fds) close(fd);
}

// The stall check of a peer that reads is a timer on its loop; when the peer
// goes before it fires and its object serves a new peer on another loop, the
// late check (and a late resume) must leave the new binding alone. Checked
// builds end the program when a loop touches a connection of another loop.
TEST_F(TcpConnTest, ALateStallCheckOfAnEndedBindingDoesNothing) {
  Options o;
  o.threads = 2;
  InTestServer srv(o);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Journal::get().clear();
    int a = unixConnect(kTestSocket);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(writeAll(a, plainFrame(kRecordPort, "a")));
    ASSERT_EQ(readExact(a, 10), plainFrame(kRecordPort, "ok"));
    ASSERT_TRUE(Journal::get().waitFor(1));
    auto* conn = static_cast<tcp_conn*>(Journal::get().all().at(0).conn);
    // Requests written while a little of the replies is read: the server
    // sees a peer that reads and stops reading it at 1 MiB of replies.
    const std::string request = echoOf(std::string(65536 - 8, 'q'));
    std::string requests;
    for (int i = 0; i < 128; ++i) requests += request;
    std::atomic<bool> paused{false};
    // Paced, so that requests keep coming after the peer has begun to read:
    // a server that had read them all before would never look again.
    std::thread writer([&] {
      size_t at = 0;
      while (!paused && at < requests.size()) {
        at += writeFor(a, std::string_view(requests).substr(at, request.size()), 20);
        std::this_thread::sleep_for(2ms);
      }
    });
    char buf[16384];
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && !(conn->pauses() & IConnection::kPauseOwnOutput)) {
      struct pollfd p = {a, POLLIN, 0};
      if (poll(&p, 1, 1) == 1) recv(a, buf, sizeof buf, MSG_DONTWAIT);
      std::this_thread::sleep_for(5ms);  // reads, but far slower than it writes
    }
    paused = true;
    const bool wasPaused = (conn->pauses() & IConnection::kPauseOwnOutput) != 0;
    // Gone before its stall check fires; new peers take its object.
    shutdown(a, SHUT_RDWR);
    writer.join();
    close(a);
    ASSERT_TRUE(wasPaused) << "it was never paused for its replies";
    ASSERT_TRUE(eventually([] { return ISocketServer::get_conn_num() == 0; }, 5000));
    // New peers until one has its object on the other loop (within the
    // stall check's 100 ms, a few connections at most).
    event_loop* const oldLoop = conn->loop();
    std::vector<int> fresh;
    Journal::get().clear();
    for (size_t i = 0; i < 8; ++i) {
      fresh.push_back(unixConnect(kTestSocket));
      ASSERT_TRUE(writeAll(fresh.back(), plainFrame(kRecordPort, "f")));
      ASSERT_EQ(readExact(fresh.back(), 10), plainFrame(kRecordPort, "ok"));
      ASSERT_TRUE(Journal::get().waitFor(i + 1));
      const Seen s = Journal::get().all().at(i);
      if (s.conn == conn && static_cast<tcp_conn*>(s.conn)->loop() != oldLoop) break;
    }
    const auto served = std::chrono::steady_clock::now() + 300ms;
    do {
      for (int fd : fresh) {
        ASSERT_TRUE(writeAll(fd, echoOf("b")));
        ASSERT_EQ(readExact(fd, 9), echoOf("b"));
      }
    } while (std::chrono::steady_clock::now() < served);
    for (int fd : fresh) close(fd);
    ASSERT_TRUE(eventually([] { return ISocketServer::get_conn_num() == 0; }, 5000));
  }
}

// A receive block grown for a large frame goes back to the pool as soon as
// its frames are handled, also when a small frame has begun behind them; and
// a connection whose next large frame waits for room keeps no more block
// than what it has read of it.
TEST_F(TcpConnTest, ALargeReceiveBlockGoesBackOnceItsFramesAreHandled) {
  // Room for 1 MiB of unfinished frames: the large frame fits beside the
  // holder's, the next large one does not.
  FrameRoom::process().set_limits(0, 1u << 20, 4096);
  struct RoomBack {
    ~RoomBack() { FrameRoom::process().set_limits(0, 0, 0); }
  } roomBack;
  InTestServer srv;
  const std::string large = echoOf(std::string(512u << 10, 'L'));  // read into a 1 MiB block
  struct Case {
    const char* name;
    std::string next;  // what follows the large frame in the same write
    bool waits;        // the next frame waits for room
  };
  const Case cases[] = {
      {"a small frame begun behind it", echoOf(std::string(60000, 's')), false},
      {"a large frame that waits for room", echoOf(std::string(900u << 10, 'w')), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int holder = -1;
    const std::string first = echoOf(std::string(192u << 10, 'h'));
    if (c.waits) {
      holder = tcpConnect(srv.port);
      ASSERT_TRUE(writeAll(holder, first.substr(0, first.size() - 1)));
      ASSERT_TRUE(eventually([&] { return FrameRoom::process().held() == first.size(); }, 5000));
    }
    int fd = tcpConnect(srv.port);
    ASSERT_TRUE(eventually([] { return ISocketServer::get_conn_num() >= 1; }, 5000));
    const int64_t inUseBefore = poolBytesInUse();
    ASSERT_TRUE(writeAll(fd, large + c.next.substr(0, 100)));
    ASSERT_TRUE(readExact(fd, large.size(), 10000) == large);
    if (c.waits) {
      ASSERT_TRUE(eventually([] { return FrameRoom::process().waiting() == 1; }, 5000)) << "it does not wait";
    }
    EXPECT_TRUE(eventually([&] { return poolBytesInUse() - inUseBefore < (256 << 10); }, 5000))
        << "the large block is kept for 100 bytes of a frame of " << c.next.size() << ": "
        << (poolBytesInUse() - inUseBefore) << " bytes more in use";
    if (c.waits) close(holder);
    std::string reply;
    std::thread reader([&] { reply = readExact(fd, c.next.size(), 10000); });
    writeAll(fd, c.next.substr(100));
    reader.join();
    EXPECT_TRUE(reply == c.next) << reply.size() << " bytes back";
    close(fd);
    ASSERT_TRUE(eventually([] { return ISocketServer::get_conn_num() == 0; }, 5000));
    ASSERT_TRUE(eventually([] { return FrameRoom::process().held() == 0; }, 5000));
  }
}

// A port whose handler holds every frame that starts with 'H' until the test
// lets it go, as a component's full window holds its clients' requests.
constexpr uint16_t kHoldPort = 1003;
struct Holding {
  std::mutex m;
  std::vector<ConnRef> held;
  std::atomic<bool> letGo{false};
};
Holding g_holding;
void holdHandler(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  auto* conn = static_cast<IConnection*>(req.connection);
  if (len > 0 && data[0] == 'H' && !g_holding.letGo && conn->hold_frame(IConnection::kPauseForward)) {
    std::lock_guard<std::mutex> lock(g_holding.m);
    g_holding.held.push_back(ConnRef::Of(conn));
    return;
  }
  conn->send_message(data, static_cast<int>(len), port);
}

// A frame held whole behind a window is in memory: it counts in the room
// for frames (the budget's frames share) until it is handled, however it
// arrived — also when it came whole in the read that ended the frame before.
TEST_F(TcpConnTest, AFrameHeldWholeCountsAsFrameRoomUntilItIsHandled) {
  router().addUserMessaggeRouter(kHoldPort, holdHandler, nullptr);
  g_holding.letGo = false;
  g_holding.held.clear();
  InTestServer srv;
  int fd = unixConnect(kTestSocket);
  ASSERT_GE(fd, 0);
  const std::string before = echoOf(std::string(1u << 20, 'e'));
  const std::string held = plainFrame(kHoldPort, "H" + std::string(100000, 'x'));
  ASSERT_TRUE(writeAll(fd, before.substr(0, before.size() - 1)));
  ASSERT_TRUE(eventually([&] { return FrameRoom::process().held() == before.size(); }, 5000));
  // One write: the last byte of the echo and the whole held frame.
  ASSERT_TRUE(writeAll(fd, before.substr(before.size() - 1) + held));
  ASSERT_TRUE(readExact(fd, before.size(), 10000) == before);
  ASSERT_TRUE(eventually(
      [] {
        std::lock_guard<std::mutex> lock(g_holding.m);
        return g_holding.held.size() == 1;
      },
      5000));
  EXPECT_TRUE(eventually([&] { return FrameRoom::process().held() >= held.size(); }, 5000))
      << FrameRoom::process().held() << " bytes counted for a held frame of " << held.size();
  g_holding.letGo = true;
  ConnRef ref;
  {
    std::lock_guard<std::mutex> lock(g_holding.m);
    ref = g_holding.held.at(0);
  }
  ref.get()->resume(IConnection::kPauseForward, ref.generation());
  EXPECT_TRUE(readExact(fd, held.size(), 10000) == held);
  EXPECT_TRUE(eventually([] { return FrameRoom::process().held() == 0; }, 5000));
  close(fd);
  router().delMessageRouter(kHoldPort);
}

// A component's connection waits for none of its clients' room: with the
// room for frames taken, its large frame is read at once, counted in the
// budget alone, and given back when handled.
TEST_F(TcpConnTest, AComponentsFramesWaitForNoRoom) {
  SmallFrameRoom room;
  InTestServer srv;
  int holder = unixConnect(kTestSocket);
  const std::string first = echoOf(std::string(280u << 10, 'h'));
  ASSERT_TRUE(writeAll(holder, first.substr(0, first.size() - 1)));
  ASSERT_TRUE(eventually([&] { return FrameRoom::process().held() == first.size(); }, 5000));
  int component = unixConnect(kTestSocket);
  ASSERT_TRUE(writeAll(component, plainFrame(kRecordPort, "me")));
  ASSERT_EQ(readExact(component, 10), plainFrame(kRecordPort, "ok"));
  ASSERT_TRUE(Journal::get().waitFor(1));
  const Seen seen = Journal::get().all().at(0);
  seen.conn->set_component(true, seen.generation);
  const size_t framesBefore = MemoryBudget::process().held(MemoryBudget::kFrames);
  const std::string answer = echoOf(std::string(200u << 10, 'c'));
  std::string reply;
  std::thread reader([&] { reply = readExact(component, answer.size(), 10000); });
  ASSERT_TRUE(writeAll(component, answer));
  reader.join();
  EXPECT_TRUE(reply == answer) << "the component's frame waited: " << reply.size() << " bytes back";
  EXPECT_EQ(FrameRoom::process().held(), first.size()) << "the component took frame room";
  EXPECT_TRUE(eventually([&] { return MemoryBudget::process().held(MemoryBudget::kFrames) == framesBefore; }, 5000));
  close(holder);
  close(component);
}

}  // namespace

#include "rylcore/tcp_conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"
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
    for (int i = 0; i < 300 && ISocketServer::get_conn_num() != 0; ++i) std::this_thread::sleep_for(10ms);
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
  for (int i = 0; i < 300 && ISocketServer::get_conn_num() != 0; ++i) std::this_thread::sleep_for(10ms);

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

TEST_F(TcpConnTest, StalledReaderDoesNotStopOthersOnTheSameLoop) {
  InTestServer srv;  // no pool: every connection shares the listener's loop
  int a = tcpConnect(srv.port);
  int small = 4096;
  setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A floods echo requests and never reads its answers.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::string frame = echoOf(std::string(65536, 'f'));
    while (flooding && writeAll(a, frame)) {
    }
  });
  std::this_thread::sleep_for(300ms);
  int b = tcpConnect(srv.port);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(writeAll(b, echoOf("B")));
  EXPECT_EQ(readExact(b, 9, 8000), echoOf("B"));
  // A's connection is shut down and cleaned up: only B remains.
  for (int i = 0; i < 500 && ISocketServer::get_conn_num() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ISocketServer::get_conn_num(), 1);
  flooding = false;
  shutdown(a, SHUT_RDWR);
  flood.join();
  close(a);
  close(b);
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

}  // namespace

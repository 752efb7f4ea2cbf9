#include "rylcore/udp_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "raw_socket.h"
#include "rylcomm/conn/ConnRef.h"
#include "rylcomm/router/Router.h"
#include "rylcore/event_loop.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

constexpr uint16_t kRecord = 2000;     // records the payload
constexpr uint16_t kEcho = 2001;       // answers with the same payload
constexpr uint16_t kSized = 2002;      // answers with as many bytes as the payload's number says
constexpr uint16_t kOwnHeader = 2003;  // answers with the reply header the payload starts with, see ownHeader

std::mutex g_mutex;
std::vector<std::string> g_seen;
constexpr int kUnset = -100;
std::atomic<int> g_sizedResult{kUnset};

void record(uint16_t, const char* data, uint32_t len, _msg_request, void*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.emplace_back(data, len);
}

void echo(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  static_cast<IConnection*>(req.connection)->send_message(data, static_cast<int>(len), port);
}

void sized(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  int n = std::stoi(std::string(data, len));
  std::string body(n, 's');
  g_sizedResult = static_cast<IConnection*>(req.connection)->send_message(body.data(), n, port);
}

// The payload: the 13 bytes of a reply header, then how many payload bytes
// to answer with behind it.
void ownHeader(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  _ZeQHeader header;
  std::memcpy(&header, data, sizeof header);
  const int n = std::stoi(std::string(data + sizeof header, len - sizeof header));
  std::string body(n, 's');
  g_sizedResult = static_cast<IConnection*>(req.connection)->send_message(header, port, body.data(), n);
}

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LIBLOG_ERROR);
    auto& r = utility::Singleton<libryl::router::Router>::instance();
    r.addUserMessaggeRouter(kRecord, record, nullptr);
    r.addUserMessaggeRouter(kEcho, echo, nullptr);
    r.addUserMessaggeRouter(kSized, sized, nullptr);
    r.addUserMessaggeRouter(kOwnHeader, ownHeader, nullptr);
    server = new udp_server(&loop, "127.0.0.1", 0, &r);
    ASSERT_TRUE(server->valid());
    port = server->bound_port();
    loop.event_process();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
  }
  void TearDown() override {
    loop.event_stop();
    delete server;
  }
  event_loop loop;
  udp_server* server = nullptr;
  uint16_t port = 0;
};

TEST_F(UdpTest, DatagramMustMatchItsHeader) {
  struct Case {
    const char* name;
    std::string datagram;
    bool routed;
  };
  const std::string header3 = rylHeader(0, kRecord, 3);
  const Case cases[] = {
      {"exactly len + 8", header3 + "abc", true},
      {"one byte short", header3 + "ab", false},
      {"one byte over", header3 + "abcd", false},
      {"shorter than a header", header3.substr(0, 7), false},
      {"header alone with len 0", rylHeader(0, kRecord, 0), true},
      {"huge len", rylHeader(0, kRecord, 0xFFFFFFFF) + "abc", false},
  };
  int fd = udpSocket();
  size_t routed = 0;
  size_t marks = 0;
  for (const Case& c : cases) {
    ++marks;
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sendTo(fd, port, c.datagram));
    // A marker datagram after it: once the marker arrives, the case was handled.
    ASSERT_TRUE(sendTo(fd, port, rylHeader(0, kRecord, 4) + "mark"));
    eventually(
        [&] {
          std::lock_guard<std::mutex> lock(g_mutex);
          return static_cast<size_t>(std::count(g_seen.begin(), g_seen.end(), "mark")) == marks;
        },
        1500, 5);
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t expected = routed + (c.routed ? 1 : 0) + 1;
    ASSERT_EQ(g_seen.size(), expected);
    if (c.routed) {
      EXPECT_EQ(g_seen[expected - 2], c.datagram.substr(8));
    }
    routed = expected;
  }
  close(fd);
}

TEST_F(UdpTest, AddressThatDoesNotParseBindsNothing) {
  udp_server bad(&loop, "300.1.1.1", 0, nullptr);
  EXPECT_FALSE(bad.valid());
}

TEST_F(UdpTest, UnroutedRequestIsAnsweredToItsSender) {
  int fd = udpSocket();
  std::string body = zeqHeader(0, 99, 9, 0);
  ASSERT_TRUE(sendTo(fd, port, rylHeader(1, 3333, 13) + body));
  EXPECT_EQ(recvDatagram(fd, 10000), rylHeader(1, 3333, 13) + zeqHeader(4102, 99, 9, 1));
  close(fd);
}

TEST_F(UdpTest, AlternatingSendersGetTheirOwnAnswers) {
  int a = udpSocket(), b = udpSocket();
  for (int i = 0; i < 50; ++i) {
    std::string ma = "a" + std::to_string(i), mb = "b" + std::to_string(i);
    ASSERT_TRUE(sendTo(a, port, plainFrame(kEcho, ma)));
    ASSERT_TRUE(sendTo(b, port, plainFrame(kEcho, mb)));
    EXPECT_EQ(recvDatagram(a, 10000), plainFrame(kEcho, ma));
    EXPECT_EQ(recvDatagram(b, 10000), plainFrame(kEcho, mb));
  }
  close(a);
  close(b);
}

// The handler's send result, once the handler has stored it.
int sizedResult() {
  eventually([] { return g_sizedResult.load() != kUnset; }, 3000, 10);
  return g_sizedResult.exchange(kUnset);
}

TEST_F(UdpTest, LargestAnswerFitsOneDatagram) {
  int fd = udpSocket();
  g_sizedResult = kUnset;
  // A request of a third of the answer or more may have it (see below).
  const std::string padding = " " + std::string(22000, 'p');
  ASSERT_TRUE(sendTo(fd, port, plainFrame(kSized, "65499" + padding)));
  std::string got = recvDatagram(fd, 10000);
  EXPECT_EQ(got.size(), 65507u);
  EXPECT_EQ(sizedResult(), 65507);
  ASSERT_TRUE(sendTo(fd, port, plainFrame(kSized, "65500" + padding)));
  EXPECT_EQ(sizedResult(), -1);
  EXPECT_EQ(recvDatagram(fd, 200), "");
  close(fd);
}

// A small request with a forged source must not buy a large answer: at most
// three times the request datagram goes out.
TEST_F(UdpTest, AnswerAtMostThreeTimesTheRequest) {
  int fd = udpSocket();
  struct Case {
    std::string payload;  // the request is 8 bytes more
    int result;
  };
  const Case cases[] = {
      {"16", 24},     // 8 + 16 = 24 <= 3 x 10
      {"22", 30},     // exactly three times
      {"23", -1},     // one byte over
      {"65400", -1},  // the amplification itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    g_sizedResult = kUnset;
    ASSERT_TRUE(sendTo(fd, port, plainFrame(kSized, c.payload)));
    EXPECT_EQ(sizedResult(), c.result);
    std::string got = recvDatagram(fd, c.result > 0 ? 10000 : 200);
    EXPECT_EQ(got.size(), c.result > 0 ? static_cast<size_t>(c.result) : 0u);
  }
  close(fd);
}

// A reply too large for its request goes as the error alone: the handler's
// own reply header with 0x100D in its error field and every other byte as
// the handler gave it.
TEST_F(UdpTest, AReplyTooLargeForItsRequestKeepsTheHandlersHeader) {
  // error 5, invokeId 0x0A0B0C0D, cmd 0x0102, reserved 0xBEEF, direction 1
  const std::string header("\x00\x00\x00\x05\x0A\x0B\x0C\x0D\x01\x02\xBE\xEF\x01", 13);
  struct Case {
    const char* count;
    std::string reply;
  };
  const Case cases[] = {
      {"2", std::string("\x00\x01\xD3\x07\x0F\x00\x00\x00", 8) + header + "ss"},
      // 621 bytes to a request of 24: more than three times.
      {"600", std::string("\x00\x01\xD3\x07\x0D\x00\x00\x00"
                          "\x00\x00\x10\x0D\x0A\x0B\x0C\x0D\x01\x02\xBE\xEF\x01",
                          21)},
  };
  int fd = udpSocket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    g_sizedResult = kUnset;
    ASSERT_TRUE(sendTo(fd, port, plainFrame(kOwnHeader, header + c.count)));
    EXPECT_EQ(sizedResult(), 0);
    EXPECT_EQ(recvDatagram(fd, 10000), c.reply);
  }
  close(fd);
}

TEST_F(UdpTest, SendsFromAnotherThreadGoToTheNamedPeer) {
  int a = udpSocket(), b = udpSocket();
  struct sockaddr_in addrA = {};
  socklen_t len = sizeof addrA;
  getsockname(a, reinterpret_cast<struct sockaddr*>(&addrA), &len);
  const std::string frame = plainFrame(77, "to A");
  struct iovec part = libryl::protocol::GatherPart(frame.data(), frame.size());
  EXPECT_EQ(server->send_to(addrA, &part, 1), static_cast<int>(frame.size()));
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      server->send_to(addrA, &part, 1);
      std::this_thread::sleep_for(1ms);
    }
  });
  int mismatched = 0;
  for (int i = 0; i < 100; ++i) {
    std::string mine = plainFrame(kEcho, "b" + std::to_string(i));
    sendTo(b, port, mine);
    if (recvDatagram(b, 10000) != mine) ++mismatched;
  }
  stop = true;
  other.join();
  EXPECT_EQ(mismatched, 0);
  std::string atA = recvDatagram(a, 3000);
  EXPECT_EQ(atA, plainFrame(77, "to A"));
  close(a);
  close(b);
}

// Counts what it is told, and forgets the connection as a holder does.
class Holder : public IObserverConn {
 public:
  void NotifyConnEvent(IConnection* conn) override {
    told.push_back(conn);
    observed.forget(conn);
  }
  ObservedConns observed{this};
  std::vector<IConnection*> told;
};

class PlainObserver : public IObserverConn {
 public:
  void NotifyConnEvent(IConnection* conn) override { told.push_back(conn); }
  std::vector<IConnection*> told;
};

// The endpoint has no closes, but it goes with its server: whoever keeps it
// is told once, when it is destroyed after its loop stopped, and keeps
// nothing of it (a new endpoint may be made at the same address).
TEST_F(UdpTest, ObserversAreToldOnceWhenTheEndpointIsDestroyed) {
  Holder holder;
  PlainObserver plain;
  holder.observed.observe(server);
  holder.observed.observe(server);  // the same binding: attached once
  server->attach(&plain);
  ASSERT_TRUE(holder.observed.observes(server));
  ASSERT_EQ(holder.observed.size(), 1u);
  // Serving a request tells nobody.
  int fd = udpSocket();
  const std::string frame = plainFrame(kEcho, "still here");
  ASSERT_TRUE(sendTo(fd, port, frame));
  EXPECT_EQ(recvDatagram(fd, 3000), frame);
  close(fd);
  EXPECT_TRUE(holder.told.empty());
  EXPECT_TRUE(plain.told.empty());

  loop.event_stop();
  IConnection* const gone = server;
  delete server;
  server = nullptr;
  EXPECT_EQ(holder.told, std::vector<IConnection*>{gone});
  EXPECT_EQ(plain.told, std::vector<IConnection*>{gone});
  EXPECT_EQ(holder.observed.size(), 0u);
}

}  // namespace

// RylSyncReadReq: the request on the wire and its completion against a fake
// server on 127.0.0.1:9999 (the local identifier is routed there), two
// threads on one connection, and the time-out against the real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "raw_socket.h"
#include "ryl/libryl.h"
#include "server_process.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

_RylDeviceAddr localDevice(uint16_t port) {
  uint8_t raw[6];
  EXPECT_EQ(libryl_getLocalRylDeviceId(raw), 0);  // routed to 127.0.0.1
  _RylDeviceAddr a;
  memcpy(a.id.id, raw, 6);
  a.port = port;
  return a;
}

int listenOn9999() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(9999);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  listen(fd, 8);
  return fd;
}

uint32_t invokeOf(const std::string& request) {
  uint32_t v;
  memcpy(&v, request.data() + 12, 4);
  return ntohl(v);
}

std::string replyTo(uint32_t invokeId, uint32_t error, const std::string& payload, uint16_t port = 77) {
  return rylHeader(1, port, static_cast<uint32_t>(13 + payload.size())) + zeqHeader(error, invokeId, 2, 1) + payload;
}

class ReadRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    libryl_init();
    listener = listenOn9999();
  }
  void TearDown() override { close(listener); }
  int accept1() {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return -1;
    return accept(listener, nullptr, nullptr);
  }
  int listener = -1;
};

// The 29 bytes of a read request, the reply cut to the length asked for,
// and the reply's error as the result; a second call uses the same connection.
TEST_F(ReadRequests, TheRequestOnTheWireAndItsCompletion) {
  _RylDeviceAddr dev = localDevice(77);
  std::thread server([&] {
    int fd = accept1();
    ASSERT_GE(fd, 0);
    std::string req = readExact(fd, 29, 5000);
    ASSERT_EQ(req.size(), 29u);
    const uint32_t invoke = invokeOf(req);
    EXPECT_NE(invoke, 0u);
    EXPECT_EQ(req, rylHeader(1, 77, 21) + zeqHeader(0, invoke, 2, 0) + be32(0x1000) + be32(0x1001));
    ASSERT_TRUE(writeAll(fd, replyTo(invoke, 0, "abcdef")));
    std::string second = readExact(fd, 29, 5000);
    ASSERT_EQ(second.size(), 29u) << "the second call did not come on the same connection";
    ASSERT_TRUE(writeAll(fd, replyTo(invokeOf(second), 0x1003, "")));
    struct pollfd p = {listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a second connection was made";
    readExact(fd, 1, 1000);
    close(fd);
  });
  char buf[16] = {0};
  uint32_t len = 99;
  EXPECT_EQ(RylSyncReadReq(&dev, 0x1000, 0x1001, 4, buf, &len, 3000), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(RylSyncReadReq(&dev, 0x1000, 0x1001, 4, buf, &len, 3000), 0x1003);
  EXPECT_EQ(len, 0u);
  server.join();
}

// Two threads on one connection each get their own reply, whichever order
// the replies come in.
TEST_F(ReadRequests, TwoThreadsGetTheirOwnReplies) {
  _RylDeviceAddr dev = localDevice(78);
  std::thread server([&] {
    int fd = accept1();
    ASSERT_GE(fd, 0);
    std::string a = readExact(fd, 29, 5000), b = readExact(fd, 29, 5000);
    ASSERT_EQ(a.size() + b.size(), 58u);
    // Each reply names its request's offset; the later request is answered first.
    uint32_t offA, offB;
    memcpy(&offA, a.data() + 25, 4);
    memcpy(&offB, b.data() + 25, 4);
    ASSERT_TRUE(writeAll(fd, replyTo(invokeOf(b), 0, "for " + std::to_string(ntohl(offB)), 78)));
    ASSERT_TRUE(writeAll(fd, replyTo(invokeOf(a), 0, "for " + std::to_string(ntohl(offA)), 78)));
    readExact(fd, 1, 1500);
    close(fd);
  });
  std::string got[2];
  std::thread t0([&] {
    char buf[32];
    uint32_t len = 0;
    EXPECT_EQ(RylSyncReadReq(&dev, 1, 10, sizeof buf, buf, &len, 3000), 0);
    got[0].assign(buf, len);
  });
  std::thread t1([&] {
    char buf[32];
    uint32_t len = 0;
    EXPECT_EQ(RylSyncReadReq(&dev, 1, 11, sizeof buf, buf, &len, 3000), 0);
    got[1].assign(buf, len);
  });
  t0.join();
  t1.join();
  server.join();
  EXPECT_EQ(got[0], "for 10");
  EXPECT_EQ(got[1], "for 11");
}

TEST(ReadRequestArguments, RefusedAndReserved) {
  libryl_init();
  char buf[4];
  uint32_t len = 7;
  EXPECT_EQ(RylSyncReadReq(nullptr, 0, 0, 4, buf, &len, 100), 8196);
  _RylDeviceAddr dev = localDevice(79);
  EXPECT_EQ(RylSyncReadReq(&dev, 0, 0, 4, nullptr, &len, 100), 8196);
  EXPECT_EQ(RylSyncWriteReq(), 0);
}

// The real server's port 101 answers read requests with nothing: the
// deadline ends the wait with 4104 and no bytes.
TEST(ReadRequestTimeout, PortWithoutAnswerGivesRecvTimeout) {
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  libryl_init();
  _RylDeviceAddr dev = localDevice(101);
  char buf[16];
  uint32_t len = 5;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RylSyncReadReq(&dev, 0x1000, 0x1001, sizeof buf, buf, &len, 300), 4104);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms) << "gave up before the deadline";
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(libryl_get_errno(), 4104);
}

}  // namespace

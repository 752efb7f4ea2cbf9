// The discovery responder of the real server, asked over real UDP sockets in
// the sandbox (adapter ryl0 10.77.0.2/24, a recording stand-in for "route").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"
#include "server_process.h"
#include "utf8_check.h"
#include "utils/comm.h"
#include "utils/Json.h"
#include "utils/JsonParser.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;
using libryl::json::Json;

std::string request(uint8_t cmd, uint32_t stamp) {
  return std::string(1, static_cast<char>(cmd)) + be32(0) + be32(stamp);
}

// A UDP socket on an ephemeral port of the given address.
int scanSocket(const char* ip = "0.0.0.0") {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return fd;
}

bool sendToAddr(int fd, const char* ip, uint16_t port, const std::string& bytes) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

// One datagram and the port it came from.
std::string recvFrom(int fd, int timeoutMs, uint16_t* fromPort = nullptr) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return "";
  std::string buf(70000, '\0');
  struct sockaddr_in from = {};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, &buf[0], buf.size(), 0, reinterpret_cast<struct sockaddr*>(&from), &len);
  buf.resize(n > 0 ? n : 0);
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return buf;
}

// The text of the "device" member exactly as it stands in the document,
// from its opening brace to the brace that closes it (braces and escaped
// quotes inside strings do not count).
std::string deviceTextOf(const std::string& doc) {
  size_t start = doc.find("\"device\":{");
  if (start == std::string::npos) return "";
  start += 9;
  int depth = 0;
  bool inString = false;
  for (size_t i = start; i < doc.size(); ++i) {
    char c = doc[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return doc.substr(start, i - start + 1);
    }
  }
  return "";
}

class Responder : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink("/tmp/route-calls");
    setenv("RYL_ROUTE_LOG", "/tmp/route-calls", 1);  // the server inherits it
    std::ofstream("/opt/ryl/libryl.ini") << ini();
    server = startRylServer();
    ASSERT_NE(server, nullptr);
  }
  virtual std::string ini() { return "[rylserver]\nloglevel = error\n"; }
  // Asks until the responder's thread is up (it starts beside the listeners).
  std::string ask(int fd, const char* ip, uint16_t port, const std::string& req, uint16_t* from = nullptr) {
    for (int i = 0; i < 50; ++i) {
      if (!sendToAddr(fd, ip, port, req)) return "";
      std::string reply = recvFrom(fd, 200, from);
      if (!reply.empty()) return reply;
    }
    return "";
  }
  std::unique_ptr<TestProcess> server;
};

// A multicast request is answered to the asking socket with {1, 0, stamp}
// and the document: every value a string, keys sorted, md5 over the
// "device" text as it stands, the adapter among the frames.
TEST_F(Responder, MulticastRequestGetsTheDocument) {
  int fd = scanSocket("10.77.0.2");
  uint16_t from = 0;
  std::string reply = ask(fd, "239.255.0.3", 38897, request(0, 0x01020304), &from);
  ASSERT_GT(reply.size(), 9u) << "no reply";
  EXPECT_EQ(reply.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(0x01020304));
  EXPECT_EQ(from, 38897);
  const std::string text = reply.substr(9);
  Json doc;
  ASSERT_NO_THROW(doc.parse(text)) << text;
  ASSERT_TRUE(doc.isObject());
  EXPECT_EQ(doc.toString(), text) << "keys sorted, compact";
  Json device = doc.get("device");
  for (const char* key : {"clientIp", "hostName", "serialNo", "sn", "rylVersion", "yvdVersion", "systemType",
                          "rylDeviceId", "kovrinVersion"}) {
    EXPECT_TRUE(device.has(key) && device.get(key).isString()) << key;
  }
  EXPECT_EQ(device.get("clientIp").asString(), "10.77.0.2");
  EXPECT_EQ(device.get("rylDeviceId").asString(), "10.77.0.2.1.1");
  EXPECT_EQ(device.get("rylVersion").asString(), "0.2.0");
  EXPECT_EQ(device.get("serialNo").asString(), "");
  EXPECT_EQ(device.get("sn").asString(), "");
  std::string deviceText = deviceTextOf(text);
  EXPECT_EQ(deviceText, device.toString());
  EXPECT_EQ(doc.get("md5").asString(), CComm::GetMd5(deviceText));
  const Json& frames = doc.get("frames");
  ASSERT_EQ(frames.size(), 1);
  EXPECT_EQ(frames.get(0).get("frame").asString(), "ryl0");
  EXPECT_EQ(frames.get(0).get("frameIp").asString(), "10.77.0.2");
  EXPECT_EQ(frames.get(0).get("frameMacAddr").asString().size(), 17u);
  // The group route was asked for, without a shell, for the one adapter.
  std::ifstream calls("/tmp/route-calls");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "add -net 239.255.0.3 netmask 255.255.255.255 ryl0");
  close(fd);
}

// The table of what is answered: broadcast (from the multicast port), an
// unknown command (exactly 9 bytes carrying 0x2006), wrong lengths (nothing).
TEST_F(Responder, CommandsAndLengths) {
  int fd = scanSocket("10.77.0.2");
  uint16_t from = 0;
  std::string reply = ask(fd, "10.77.0.255", 38896, request(2, 77), &from);
  ASSERT_GT(reply.size(), 9u) << "no reply to a broadcast request";
  EXPECT_EQ(reply.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(77));
  EXPECT_EQ(from, 38897);

  ASSERT_TRUE(sendToAddr(fd, "239.255.0.3", 38897, request(5, 99)));
  EXPECT_EQ(recvFrom(fd, 2000), std::string("\x01", 1) + be32(0x2006) + be32(99));

  for (const std::string& odd : {request(0, 1).substr(0, 8), request(0, 1) + "x", std::string(1500, '\0')}) {
    ASSERT_TRUE(sendToAddr(fd, "239.255.0.3", 38897, odd));
    EXPECT_EQ(recvFrom(fd, 300), "") << odd.size() << " bytes answered";
  }
  close(fd);
}

// Any peer may set the serial number through port 101: quotes, backslashes
// and control bytes in it still make a document every client can read.
TEST_F(Responder, AHostileSerialNumberKeepsTheDocumentWhole) {
  const std::string serial = "a\"b\\c\n}{\x01";
  int udp = udpSocket();
  std::string payload = le32(0x1000) + le32(0x1003) + le32(static_cast<uint32_t>(serial.size())) + serial;
  ASSERT_TRUE(sendTo(udp, 38898, plainFrame(101, payload)));
  close(udp);
  int fd = scanSocket("10.77.0.2");
  std::string reply, text;
  eventually(
      [&] {
        reply = ask(fd, "239.255.0.3", 38897, request(0, 5));
        if (reply.size() <= 9) return true;  // no answer: the assertion below says so
        text = reply.substr(9);
        return text.find("\"serialNo\":\"\"") == std::string::npos;
      },
      2500, 50);
  ASSERT_GT(reply.size(), 9u);
  Json doc;
  ASSERT_NO_THROW(doc.parse(text)) << text;
  EXPECT_EQ(doc.get("device").get("serialNo").asString(), serial);
  std::string deviceText = deviceTextOf(text);
  EXPECT_EQ(doc.get("md5").asString(), CComm::GetMd5(deviceText));
  close(fd);
}

// The serial number is whatever bytes a peer sent to port 101. Bytes that are
// not UTF-8 must not reach the document raw: a strict reader would refuse
// the whole reply, so one peer could hide the device from every client. They
// come out as U+FFFD, the valid text around them as it was.
TEST_F(Responder, ASerialThatIsNotUtf8StillGivesAValidDocument) {
  const std::string serial = "SN\xff\xfe-\xc0\xaf-\xed\xa0\x80-\xe2\x82-\xc3\xa9\xf0\x9f\x98\x80";
  const std::string R = "\xef\xbf\xbd";
  const std::string shown = "SN" + R + R + "-" + R + R + "-" + R + R + R + "-" + R + "-\xc3\xa9\xf0\x9f\x98\x80";
  ASSERT_FALSE(utf8check::valid(serial));
  int udp = udpSocket();
  std::string payload = le32(0x1000) + le32(0x1003) + le32(static_cast<uint32_t>(serial.size())) + serial;
  ASSERT_TRUE(sendTo(udp, 38898, plainFrame(101, payload)));
  close(udp);
  int fd = scanSocket("127.0.0.1");
  std::string reply, text;
  eventually(
      [&] {
        reply = ask(fd, "127.0.0.1", 38897, request(0, 6));
        if (reply.size() <= 9) return true;  // no answer: the assertion below says so
        text = reply.substr(9);
        return text.find("\"serialNo\":\"\"") == std::string::npos;
      },
      2500, 50);
  ASSERT_GT(reply.size(), 9u) << "no reply";
  EXPECT_EQ(reply.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(6));
  const size_t bad = utf8check::firstInvalid(text);
  EXPECT_EQ(bad, std::string::npos) << "byte " << bad << " of " << ::testing::PrintToString(text);
  Json doc;
  ASSERT_NO_THROW(doc.parse(text)) << text;
  EXPECT_EQ(doc.get("device").get("serialNo").asString(), shown);
  std::string deviceText = deviceTextOf(text);
  EXPECT_EQ(doc.get("md5").asString(), CComm::GetMd5(deviceText));
  close(fd);
}

// A reply is never answered: two responders, or a reply reflected back to
// one, would otherwise keep each other busy for ever (a bare error reply is
// exactly 9 bytes, the length of a request). The wait is bounded by what a
// loopback answer takes, which the request before and after it shows.
TEST_F(Responder, RepliesGetNoAnswer) {
  int fd = scanSocket("127.0.0.1");
  const std::string full = ask(fd, "127.0.0.1", 38897, request(0, 40));
  ASSERT_GT(full.size(), 9u) << "the responder does not answer at all";
  const struct {
    const char* what;
    std::string datagram;
  } replies[] = {
      {"an error reply", std::string("\x01", 1) + be32(0x2006) + be32(41)},
      {"a bare reply without error", std::string("\x01", 1) + be32(0) + be32(42)},
      {"a whole reply reflected back", full},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.what);
    for (uint16_t port : {38897, 38896}) {
      ASSERT_TRUE(sendToAddr(fd, "127.0.0.1", port, r.datagram));
      // Loopback answers come within milliseconds; 400 ms of silence is
      // none, and the request below proves the responder was listening.
      EXPECT_EQ(recvFrom(fd, 400), "") << "answered on port " << port;
    }
  }
  ASSERT_TRUE(sendToAddr(fd, "127.0.0.1", 38897, request(0, 43)));
  const std::string after = recvFrom(fd, 2000);
  ASSERT_GT(after.size(), 9u) << "a request after the replies went unanswered";
  EXPECT_EQ(after.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(43));
  close(fd);
}

// One source asking in a burst gets its 20 and then about 10 a second, and
// an ERROR line says so; another source is answered meanwhile.
TEST_F(Responder, RepliesAreLimitedPerSource) {
  int greedy = scanSocket("10.77.0.2");
  ASSERT_FALSE(ask(greedy, "239.255.0.3", 38897, request(0, 1)).empty());
  int answered = 0;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(sendToAddr(greedy, "239.255.0.3", 38897, request(0, 1)));
  while (!recvFrom(greedy, 500).empty()) ++answered;
  EXPECT_GE(answered, 15);
  EXPECT_LE(answered, 35) << "a burst of 60 requests was answered " << answered << " times";
  int other = scanSocket("127.0.0.1");
  EXPECT_FALSE(ask(other, "127.0.0.1", 38897, request(0, 2)).empty()) << "another source went unanswered";
  EXPECT_NE(server->waitFor("discovery replies limited: ", 5000), std::string::npos) << "shown at loglevel error";
  close(greedy);
  close(other);
}

// A server that serves loopback only announces the device to local askers
// only: no group route, no adapter joined, and a request from the adapter's
// address, to the group, the broadcast address or the adapter itself, gets
// no answer while one over loopback does (before and after, so the silence
// is not a responder that is not up).
class LoopbackResponder : public Responder {
 protected:
  std::string ini() override { return "[rylserver]\nbind = 127.0.0.1\nloglevel = debug\n"; }
};

TEST_F(LoopbackResponder, AnswersLocalAskersOnly) {
  int local = scanSocket("127.0.0.1");
  ASSERT_GT(ask(local, "127.0.0.1", 38897, request(0, 50)).size(), 9u) << server->output();
  int adapter = scanSocket("10.77.0.2");
  const struct {
    const char* ip;
    uint16_t port;
  } targets[] = {{"239.255.0.3", 38897}, {"10.77.0.255", 38896}, {"10.77.0.2", 38897}, {"10.77.0.2", 38896}};
  for (const auto& t : targets) {
    SCOPED_TRACE(std::string(t.ip) + ":" + std::to_string(t.port));
    ASSERT_TRUE(sendToAddr(adapter, t.ip, t.port, request(0, 51)));
    EXPECT_EQ(recvFrom(adapter, 400), "");
  }
  ASSERT_TRUE(sendToAddr(local, "127.0.0.1", 38896, request(2, 52)));
  const std::string after = recvFrom(local, 2000);
  ASSERT_GT(after.size(), 9u) << "a local request went unanswered";
  EXPECT_EQ(after.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(52));
  std::ifstream routes("/tmp/route-calls");
  EXPECT_FALSE(routes.good()) << "a group route was asked for";
  EXPECT_EQ(server->output().find("Join mutil cast"), std::string::npos) << server->output();
  close(local);
  close(adapter);
}

// Port 38897 taken by a program without SO_REUSEADDR: the main socket
// cannot be made (the bind line says so), and a broadcast request is still
// answered, through the socket that heard it.
class ResponderWithoutMainSocket : public Responder {
 protected:
  void SetUp() override {
    blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(38897);
    ASSERT_EQ(bind(blocker, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    Responder::SetUp();
  }
  void TearDown() override { close(blocker); }
  int blocker = -1;
};

TEST_F(ResponderWithoutMainSocket, BroadcastRequestsAreStillAnswered) {
  int fd = scanSocket("10.77.0.2");
  uint16_t from = 0;
  std::string reply = ask(fd, "10.77.0.255", 38896, request(2, 31), &from);
  ASSERT_GT(reply.size(), 9u) << "no reply without the main socket";
  EXPECT_EQ(reply.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(31));
  EXPECT_EQ(from, 38896);
  EXPECT_NE(server->waitFor("bind RYL_MUTILCAST_PORT:38897 error", 5000), std::string::npos) << server->output();
  close(fd);
}

// No "route" command on the host: one ERROR line, and discovery goes on.
TEST(ResponderWithoutRoute, AMissingRouteCommandIsLoggedOnceAndDiscoveryGoesOn) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  TestProcess::Options o;
  o.env = {"PATH=/nonexistent"};
  TestProcess server(RYLSERVER_BIN, o);
  ASSERT_TRUE(rylServerServing(10000));
  int fd = scanSocket("10.77.0.2");
  std::string reply;
  for (int i = 0; i < 50 && reply.empty(); ++i) {
    sendToAddr(fd, "239.255.0.3", 38897, request(0, 3));
    reply = recvFrom(fd, 200);
  }
  EXPECT_GT(reply.size(), 9u) << "no reply without the route command";
  // The server logs the line before it answers, but its output comes in on
  // the reader thread, which a loaded machine may not have run yet.
  const size_t first = server.waitFor("cmd:route add -net 239.255.0.3 netmask 255.255.255.255 ryl0 fail,error:");
  const std::string out = server.output();
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("fail,error:", first + 1 + 60), std::string::npos) << "logged more than once";
  close(fd);
}

}  // namespace

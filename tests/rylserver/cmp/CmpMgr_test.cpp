/*
 * Tests the component registry end to end through a live test server: components register names
 * and claim ports with port-102 records over a Unix socket, then clients send frames over TCP,
 * Unix or UDP. Each test reads the forwarded frame B at the component, or the reply frame D at the
 * client, and checks it byte for byte. The helpers below build registration records, forward
 * headers and component replies (frame C). The fixture starts a fresh two-thread server for each
 * test, but the registry is a singleton, so names registered in earlier tests stay known to later
 * ones.
 */
#include "rylserver/cmp/CmpMgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "raw_socket.h"
#include "rylcore/udp_server.h"
#include "stdout_capture.h"
#include "test_server.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

using namespace rawsock;
using namespace testsrv;
using namespace std::chrono_literals;

// Path shared by the server and every local connection; the tests show that registration is
// honoured only on this socket, not over TCP.
const std::string kSock = "/var/tmp/ryl-cmp-test.sock";

// The registration record as the wire carries it.
std::string record(uint16_t cmd, uint32_t err, const std::string& name, uint32_t w1, uint32_t w2, bool withPort,
                   uint32_t port, uint8_t type = 0) {
  // Fields in order: type byte, 16-bit command, 32-bit error, 16-bit name length, two 32-bit
  // words, then the name. For "nimbrel" this is 1+2+4+2+4+4+7 = 24 bytes, or 28 with the port
  // word.
  std::string r = std::string(1, static_cast<char>(type)) + le16(cmd) + le32(err) +
                  le16(static_cast<uint16_t>(name.size())) + le32(w1) + le32(w2) + name;
  // Only the port-carrying commands append the port, which makes the record 4 bytes longer.
  if (withPort) r += le32(port);
  return r;
}

// A client or component's port-102 request: frame A with identifier pair 0, 0.
std::string registration(uint16_t cmd, const std::string& name, uint32_t port = 0, uint32_t w1 = 0, uint32_t w2 = 3) {
  // Commands 3 (claim) and 4 (release) carry a port; 1 (register) and 2 (unregister) do not.
  bool withPort = cmd == 3 || cmd == 4;
  return requestFrame(102, 1, 0, 0, record(cmd, 0, name, w1, w2, withPort, port));
}

// The server answers with the command plus 0x1000. 0x1001 answers both register and unregister,
// and 0x1003 answers both claim and release, so only 0x1003 replies carry the port.
std::string registrationReply(uint16_t cmd, uint32_t err, const std::string& name, uint32_t port = 0, uint32_t w1 = 0,
                              uint32_t w2 = 3) {
  bool withPort = cmd == 0x1003;
  return plainFrame(102, record(cmd, err, name, w1, w2, withPort, port));
}

class CmpTest : public ::testing::Test {
 protected:
  // The level is set to errors only so the server stays quiet; CmpTest.OfflineAndBackOnline raises
  // it temporarily.
  void SetUp() override {
    SetLogLevel(LIBLOG_ERROR);
    // The registry is rebound to the router singleton before each server is built, so every test
    // routes through that router.
    utility::Singleton<libryl::cmp::CmpMgr>::instance().InitCmpManager(
        utility::Singleton<libryl::router::Router>::instance());
    Options o;
    o.threads = 2;
    o.unixPath = kSock;
    server = std::make_unique<InTestServer>(o);
  }
  // Only the server is destroyed; the registry singleton and its names survive into the next test.
  void TearDown() override { server.reset(); }

  // A component connection that has registered name (and claimed port when not 0).
  int component(const std::string& name, uint16_t port = 0) {
    // EXPECT_* is used because ASSERT_* cannot return from a function that returns a value, so a
    // failed step is recorded and the descriptor is still returned.
    int fd = unixConnect(kSock);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(writeAll(fd, registration(1, name)));
    EXPECT_EQ(readFrame(fd), registrationReply(0x1001, 0, name));
    if (port) {
      EXPECT_TRUE(writeAll(fd, registration(3, name, port)));
      EXPECT_EQ(readFrame(fd), registrationReply(0x1003, 0, name, port));
    }
    return fd;
  }
  // The server sees a component's close on its own loop; until then the
  // record is online and its ports are still routed.
  static bool waitOffline(const std::string& name) {
    auto& registry = utility::Singleton<libryl::cmp::CmpMgr>::instance();
    // GetCmpHandler is dereferenced without a check, so the name must already have been
    // registered.
    return eventually([&] { return !registry.GetCmpHandler(name)->isOnline(); }, 10000, 10);
  }

  std::unique_ptr<InTestServer> server;
};

// Client number and component number of a received frame B.
struct Numbers {
  uint16_t src, dst;
};
// Frame B is an 8-byte header, a 13-byte zeq header, 8 identifier bytes, then the 13-byte forward
// header. src therefore sits 5 bytes into the forward header and dst 2 bytes later.
Numbers numbersOf(const std::string& frameB) {
  Numbers n;
  std::memcpy(&n.src, frameB.data() + 29 + 5, 2);
  std::memcpy(&n.dst, frameB.data() + 29 + 7, 2);
  return n;
}

// 13 bytes: version, a zero 32-bit word, source number, destination number, message id.
std::string forwardHeader(uint8_t version, uint16_t src, uint16_t dst, uint32_t messageId) {
  return std::string(1, static_cast<char>(version)) + le32(0) + le16(src) + le16(dst) + le32(messageId);
}

// Frame C: the component's reply to client number dst.
std::string componentReply(uint16_t port, uint32_t error, uint32_t invokeId, uint16_t dst, const std::string& data,
                           uint8_t direction = 1) {
  // Frame C carries no 8-byte identifier pair between the zeq and forward headers, unlike frame B;
  // the source number is 0 and dst names the client.
  std::string body = zeqHeader(error, invokeId, 9, direction) + forwardHeader(0, 0, dst, invokeId) + data;
  // The length field counts only the body after the 8-byte header.
  return rylHeader(1, port, static_cast<uint32_t>(body.size())) + body;
}

TEST_F(CmpTest, RegistrationAndClaimReplies) {
  int fd = unixConnect(kSock);
  ASSERT_TRUE(writeAll(fd, registration(1, "nimbrel")));
  std::string reply = readFrame(fd);
  // 8-byte header plus the 24-byte record; the claim reply below is 8 + 28.
  EXPECT_EQ(reply.size(), 32u);
  EXPECT_EQ(reply, rylHeader(0, 102, 24) + record(0x1001, 0, "nimbrel", 0, 3, false, 0));
  ASSERT_TRUE(writeAll(fd, registration(3, "nimbrel", 506)));
  reply = readFrame(fd);
  EXPECT_EQ(reply.size(), 36u);
  EXPECT_EQ(reply, rylHeader(0, 102, 28) + record(0x1003, 0, "nimbrel", 0, 3, true, 506));
  close(fd);
}

TEST_F(CmpTest, CommandTable) {
  // Each row: what a connection sends on port 102, and the reply (or silence).
  int comp = component("owner", 506);
  int other = unixConnect(kSock);
  struct Case {
    const char* name;
    int fd;
    std::string request;
    std::string reply;  // "" = no reply
  };
  // Codes seen: 0x4003 for a name held by another connection, 0x4001 for commands on a name the
  // connection does not hold, and 4103 for a port already routed. 4102 is for releasing an
  // unclaimed port. A port of 65536+508 is accepted with 0 and echoed in full. Command 7 and an
  // empty record get no reply at all.
  const Case cases[] = {
      {"same name from another connection", other, registration(1, "owner"),
       registrationReply(0x1001, 0x4003, "owner")},
      {"claim from another connection", other, registration(3, "owner", 507),
       registrationReply(0x1003, 0x4001, "owner", 507)},
      {"release from another connection", other, registration(4, "owner", 506),
       registrationReply(0x1003, 0x4001, "owner", 506)},
      {"unregister from another connection", other, registration(2, "owner"),
       registrationReply(0x1001, 0x4001, "owner")},
      {"claim for an unknown name", other, registration(3, "nobody", 600),
       registrationReply(0x1003, 0x4001, "nobody", 600)},
      {"claim a port routed by the server", comp, registration(3, "owner", kEchoPort),
       registrationReply(0x1003, 4103, "owner", kEchoPort)},
      {"claim a port routed already by itself", comp, registration(3, "owner", 506),
       registrationReply(0x1003, 4103, "owner", 506)},
      {"release a port it never claimed", comp, registration(4, "owner", 999),
       registrationReply(0x1003, 4102, "owner", 999)},
      {"port field above 16 bits", comp, registration(3, "owner", 65536 + 508),
       registrationReply(0x1003, 0, "owner", 65536 + 508)},
      {"unknown command", comp, registration(7, "owner"), ""},
      {"empty message", comp, requestFrame(102, 1, 0, 0, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeAll(c.fd, c.request));
    if (c.reply.empty()) {
      // An empty read means no byte arrived within the wait.
      EXPECT_EQ(readExact(c.fd, 1, 300), "");
    } else {
      EXPECT_EQ(readFrame(c.fd), c.reply);
    }
  }
  // The refused commands changed nothing: 506 still reaches the owner, the
  // echo route still answers, and 508 (the low 16 bits) is routed.
  int client = tcpConnect(server->port);
  for (uint16_t port : {506, 508}) {
    ASSERT_TRUE(writeAll(client, requestFrame(port, 5, 1, 2, "x")));
    // 43 = the 42 bytes of headers plus the one-byte payload "x".
    std::string b = readFrame(comp);
    ASSERT_EQ(b.size(), 43u) << port;
    uint16_t got;
    // Bytes 2 and 3 of frame B hold the destination port, so 65536+508 must show up as 508.
    std::memcpy(&got, b.data() + 2, 2);
    EXPECT_EQ(got, port);
  }
  ASSERT_TRUE(writeAll(client, plainFrame(kEchoPort, "e")));
  EXPECT_EQ(readFrame(client), plainFrame(kEchoPort, "e"));
  close(client);
  close(other);
  close(comp);
}

TEST_F(CmpTest, RequestAndReplyFramesByteForByte) {
  int comp = component("nimbrel", 506);
  int client = tcpConnect(server->port);
  const std::string zeq = zeqHeader(0, 7, 9, 0);
  ASSERT_TRUE(writeAll(client, requestFrame(506, 7, 1026, 1, "hello")));
  std::string b = readFrame(comp);
  ASSERT_EQ(b.size(), 47u);
  Numbers n = numbersOf(b);
  EXPECT_NE(n.src, n.dst);
  // The length is 39 = 13 + 8 + 13 + 5. The forward header's version is 1 and its message id is
  // the invoke id 7.
  const std::string expectedB = rylHeader(1, 506, 39) + zeq + std::string("\0\0\x04\x02\0\0\0\x01", 8) +
                                forwardHeader(1, n.src, n.dst, 7) + "hello";
  EXPECT_EQ(b, expectedB);

  // The component addresses its reply to the client number that the server put in the src field of
  // frame B.
  ASSERT_TRUE(writeAll(comp, componentReply(506, 0, 7, n.src, "abc")));
  std::string d = readFrame(client);
  EXPECT_EQ(d.size(), 24u);
  // Frame D is 8 + 13 + 3 = 24 bytes: the forward header is stripped and the direction byte
  // becomes 1.
  EXPECT_EQ(d, rylHeader(1, 506, 16) + zeqHeader(0, 7, 9, 1) + "abc");

  // An error-only reply: frame D of 21 bytes, the component's header unchanged.
  ASSERT_TRUE(writeAll(comp, componentReply(506, 4098, 7, n.src, "")));
  EXPECT_EQ(readFrame(client), rylHeader(1, 506, 13) + zeqHeader(4098, 7, 9, 1));

  // A plain frame and a reply-direction frame from the client.
  ASSERT_TRUE(writeAll(client, plainFrame(506, "raw body")));
  // A plain frame gets a zeroed zeq header, a zero identifier pair and a forward header with
  // version 0 and message id 0. That is 34 bytes of overhead on top of the 8-byte body.
  EXPECT_EQ(readFrame(comp), rylHeader(1, 506, 8 + 34) + std::string(13, '\0') + std::string(8, '\0') +
                                 forwardHeader(0, n.src, n.dst, 0) + "raw body");
  // The direction byte here is 1, so the first 8 body bytes are not taken as an identifier pair.
  // They stay in the payload, zeros fill the pair slot, and the message id comes from invoke id 9.
  std::string dirBody = zeqHeader(0, 9, 9, 1) + "12345678" + "tail";
  ASSERT_TRUE(writeAll(client, rylHeader(1, 506, static_cast<uint32_t>(dirBody.size())) + dirBody));
  EXPECT_EQ(readFrame(comp), rylHeader(1, 506, 12 + 34) + zeqHeader(0, 9, 9, 1) + std::string(8, '\0') +
                                 forwardHeader(1, n.src, n.dst, 9) + "12345678tail");
  close(client);
  close(comp);
}

TEST_F(CmpTest, ComponentFrameIsNeverReadAsARequest) {
  int comp = component("strict", 506);
  int client = tcpConnect(server->port);
  ASSERT_TRUE(writeAll(client, requestFrame(506, 3, 1, 1, "q")));
  Numbers n = numbersOf(readFrame(comp));
  // A reply whose direction byte says "request": no identifier pair may be
  // taken from it, or its forward header would be misread.
  ASSERT_TRUE(writeAll(comp, componentReply(506, 0, 3, n.src, "payload", 0)));
  // The forward header is still removed, and the direction byte 0 is passed through unchanged: 13
  // + 7 bytes.
  EXPECT_EQ(readFrame(client), rylHeader(1, 506, 13 + 7) + zeqHeader(0, 3, 9, 0) + "payload");
  // Too short for a forward header: dropped.
  std::string shortBody = zeqHeader(0, 3, 9, 1) + "abc";
  ASSERT_TRUE(writeAll(comp, rylHeader(1, 506, static_cast<uint32_t>(shortBody.size())) + shortBody));
  EXPECT_EQ(readExact(client, 1, 300), "");
  close(client);
  close(comp);
}

TEST_F(CmpTest, OfflineAndBackOnline) {
  int comp = component("nimbrel", 506);
  int client = tcpConnect(server->port);
  close(comp);
  ASSERT_TRUE(waitOffline("nimbrel"));
  ASSERT_TRUE(writeAll(client, requestFrame(506, 11, 1026, 1, "x")));
  // Requests for an offline name are answered by the server itself with error 4102 and a 13-byte
  // body.
  EXPECT_EQ(readFrame(client), rylHeader(1, 506, 13) + zeqHeader(4102, 11, 9, 1));

  SetLogLevel(LIBLOG_INFO);
  // The log line is printed at info level, so it is captured between raising and restoring the
  // level.
  StdoutCapture cap;
  // Registering the same name again after it went offline returns 0, not the 0x4003 a live holder
  // would cause.
  int again = component("nimbrel");  // registered again from a new connection: errId 0
  EXPECT_NE(cap.text().find("cmp:nimbrel is online,last online time:"), std::string::npos);
  cap.restore();
  SetLogLevel(LIBLOG_ERROR);
  // Its ports must be claimed again.
  ASSERT_TRUE(writeAll(client, requestFrame(506, 12, 1026, 1, "x")));
  // The claims did not survive going offline, so 506 stays unrouted until it is claimed again.
  EXPECT_EQ(readFrame(client), rylHeader(1, 506, 13) + zeqHeader(4102, 12, 9, 1));
  ASSERT_TRUE(writeAll(again, registration(3, "nimbrel", 506)));
  EXPECT_EQ(readFrame(again), registrationReply(0x1003, 0, "nimbrel", 506));
  ASSERT_TRUE(writeAll(client, requestFrame(506, 13, 1026, 1, "x")));
  EXPECT_EQ(readFrame(again).size(), 43u);
  close(client);
  close(again);
}

TEST_F(CmpTest, OldComponentCloseLeavesNewerClaimsAlone) {
  int a = component("a", 506);
  // After a releases 506, b can claim it; a's later close must then remove nothing of b's.
  ASSERT_TRUE(writeAll(a, registration(4, "a", 506)));
  EXPECT_EQ(readFrame(a), registrationReply(0x1003, 0, "a", 506));
  int b = component("b", 506);
  close(a);
  // The pause gives the server time to handle a's close before the client's request arrives.
  std::this_thread::sleep_for(200ms);
  int client = tcpConnect(server->port);
  ASSERT_TRUE(writeAll(client, requestFrame(506, 1, 1, 1, "to b")));
  // 46 = 42 + 4 bytes of "to b".
  EXPECT_EQ(readFrame(b).size(), 46u) << "b's claim of 506 must survive a's close";
  close(client);
  close(b);
}

TEST_F(CmpTest, UnregisterLeavesNothingBehind) {
  int comp = component("gone", 506);
  int client = tcpConnect(server->port);
  ASSERT_TRUE(writeAll(client, requestFrame(506, 1, 1, 1, "x")));
  ASSERT_EQ(readFrame(comp).size(), 43u);
  ASSERT_TRUE(writeAll(comp, registration(2, "gone")));
  // Only the connection holding the name can unregister it, and this removes its route as well:
  // the next request gets 4102.
  EXPECT_EQ(readFrame(comp), registrationReply(0x1001, 0, "gone"));
  ASSERT_TRUE(writeAll(client, requestFrame(506, 2, 1, 1, "x")));
  EXPECT_EQ(readFrame(client), rylHeader(1, 506, 13) + zeqHeader(4102, 2, 9, 1));
  // The client and the old component connection close later: nothing to
  // notify may point to freed memory (ASan).
  close(client);
  // Lets the server process the client's close while the old component connection is still open.
  std::this_thread::sleep_for(100ms);
  // The name is free again.
  int next = component("gone", 506);
  int client2 = tcpConnect(server->port);
  ASSERT_TRUE(writeAll(client2, requestFrame(506, 3, 1, 1, "y")));
  EXPECT_EQ(readFrame(next).size(), 43u);
  // The old connection is closed only after its name has been taken by another connection.
  close(comp);
  close(client2);
  close(next);
}

// Refused with an ERROR line, so that the level a server is installed with
// shows it.
TEST_F(CmpTest, NetworkRegistrationHasNoEffect) {
  // No level is raised here, so the line must appear at the error level set in SetUp.
  StdoutCapture cap;
  int tcp = tcpConnect(server->port);
  ASSERT_TRUE(writeAll(tcp, registration(1, "intruder")));
  EXPECT_EQ(readExact(tcp, 1, 300), "");
  // The log is written on a server thread, so the capture is polled rather than read once.
  const bool shown =
      eventually([&] { return cap.text().find("ignored: not a local connection") != std::string::npos; });
  const std::string lines = cap.text();
  cap.restore();
  EXPECT_TRUE(shown) << lines;
  int real = component("intruder", 506);  // the name was not taken
  // A release sent over TCP is also ignored, so the route to the real holder stays.
  ASSERT_TRUE(writeAll(tcp, registration(4, "intruder", 506)));
  EXPECT_EQ(readExact(tcp, 1, 300), "");
  ASSERT_TRUE(writeAll(tcp, requestFrame(506, 4, 1, 1, "still routed")));
  // 42 + 12 bytes of "still routed".
  EXPECT_EQ(readFrame(real).size(), 42u + 12u);
  close(tcp);
  close(real);
}

TEST_F(CmpTest, NameMustBeOnePlainFileName) {
  // "nimbrel\0x" must leave the record of "nimbrel", which the router and
  // the connections point to, alone: it is refused like any name that is not
  // one plain file name of at most 31 bytes.
  int first = component("nimbrel", 506);
  struct Case {
    const char* what;
    std::string name;
    uint32_t error;
  };
  // Every invalid name gets 0x2004. The 31-byte name is the longest accepted, and 32 bytes is
  // refused.
  const Case cases[] = {
      {"a NUL inside", std::string("nimbrel\0x", 9), 0x2004},
      {"empty", "", 0x2004},
      {"a slash", "cmp/../../etc", 0x2004},
      {"dot", ".", 0x2004},
      {"dot dot", "..", 0x2004},
      {"32 bytes", std::string(32, 'n'), 0x2004},
      {"60000 bytes", std::string(60000, 'n'), 0x2004},
      {"31 bytes", std::string(31, 'n'), 0},
  };
  int fd = unixConnect(kSock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeAll(fd, registration(1, c.name)));
    // Even refused names are echoed in the reply as sent; 60000 still fits the 16-bit length
    // field.
    EXPECT_EQ(readFrame(fd), registrationReply(0x1001, c.error, c.name));
    auto& registry = utility::Singleton<libryl::cmp::CmpMgr>::instance();
    EXPECT_EQ(registry.IsExistCmp(c.name), c.error == 0);
  }
  close(fd);
  auto& registry = utility::Singleton<libryl::cmp::CmpMgr>::instance();
  EXPECT_TRUE(registry.GetCmpHandler("nimbrel")->isOnline());
  int client = tcpConnect(server->port);
  ASSERT_TRUE(writeAll(client, requestFrame(506, 1, 1, 1, "to nimbrel")));
  // 42 + 10 bytes of "to nimbrel".
  EXPECT_EQ(readFrame(first).size(), 42u + 10u);
  close(client);
  close(first);
}

TEST_F(CmpTest, CutRecordRegistersNothing) {
  // The whole record is 24 bytes, of which the fixed part before the name is 17.
  const std::string whole = record(1, 0, "cutname", 0, 3, false, 0);
  int fd = unixConnect(kSock);
  // The cuts fall inside the command, inside the first word, one byte short of the fixed part,
  // right after it with no name bytes, and one byte short of the full name.
  for (size_t keep : {size_t{3}, size_t{10}, size_t{16}, size_t{17}, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    ASSERT_TRUE(writeAll(fd, requestFrame(102, 1, 0, 0, whole.substr(0, keep))));
    EXPECT_EQ(readExact(fd, 1, 200), "") << "a cut record gets no reply";
  }
  auto& registry = utility::Singleton<libryl::cmp::CmpMgr>::instance();
  EXPECT_FALSE(registry.IsExistCmp(""));
  EXPECT_FALSE(registry.IsExistCmp("cutname"));
  // A cut port claim is refused the same way.
  ASSERT_TRUE(writeAll(fd, registration(1, "cutname")));
  EXPECT_EQ(readFrame(fd), registrationReply(0x1001, 0, "cutname"));
  std::string claim = record(3, 0, "cutname", 0, 3, true, 506);
  // The claim is 28 bytes; cutting one byte leaves the port word incomplete.
  ASSERT_TRUE(writeAll(fd, requestFrame(102, 1, 0, 0, claim.substr(0, claim.size() - 1))));
  EXPECT_EQ(readExact(fd, 1, 200), "");
  close(fd);
}

TEST_F(CmpTest, RegistryKeepsABoundedNumberOfNames) {
  auto& registry = utility::Singleton<libryl::cmp::CmpMgr>::instance();
  int fd = unixConnect(kSock);
  size_t kept = 0;
  // Names are added until kMaxNames have been accepted or the first refusal is seen. The loop is
  // capped at twice the limit so it always ends.
  for (size_t i = 0; kept < libryl::cmp::CmpMgr::kMaxNames && i < 2 * libryl::cmp::CmpMgr::kMaxNames; ++i) {
    std::string name = "n" + std::to_string(i);
    ASSERT_TRUE(writeAll(fd, registration(1, name)));
    std::string reply = readFrame(fd);
    if (reply == registrationReply(0x1001, 0, name)) ++kept;
    if (reply == registrationReply(0x1001, 0x4003, name)) break;  // names of earlier tests count too
  }
  const std::string extra = "one-too-many";
  ASSERT_TRUE(writeAll(fd, registration(1, extra)));
  // Past the limit a new name gets 0x4003, the same code as a name already held.
  EXPECT_EQ(readFrame(fd), registrationReply(0x1001, 0x4003, extra));
  EXPECT_FALSE(registry.IsExistCmp(extra));
  close(fd);
  // A name already kept comes back online as before.
  ASSERT_TRUE(waitOffline("n0"));
  // An already kept name can register again even when the registry is full.
  int again = component("n0");
  EXPECT_TRUE(registry.GetCmpHandler("n0")->isOnline());
  close(again);
}

TEST_F(CmpTest, SimultaneousRegistrationsOfOneNameHaveOneWinner) {
  for (int round = 0; round < 5; ++round) {
    // A fresh name each round, since names from earlier rounds stay in the registry.
    const std::string name = "race" + std::to_string(round);
    constexpr int kContenders = 6;
    std::vector<int> fds;
    for (int i = 0; i < kContenders; ++i) fds.push_back(unixConnect(kSock));
    std::atomic<int> winners{0}, refused{0};
    std::vector<std::thread> threads;
    for (int fd : fds) {
      threads.emplace_back([&, fd] {
        writeAll(fd, registration(1, name));
        std::string r = readFrame(fd);
        if (r == registrationReply(0x1001, 0, name)) ++winners;
        if (r == registrationReply(0x1001, 0x4003, name)) ++refused;
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one of the six concurrent registrations wins; the other five see the name as taken.
    EXPECT_EQ(winners.load(), 1) << name;
    EXPECT_EQ(refused.load(), kContenders - 1) << name;
    for (int fd : fds) close(fd);
  }
}

TEST_F(CmpTest, ReplyForAClosedClientNeverReachesTheNextOne) {
  int comp = component("nimbrel", 506);
  int x = tcpConnect(server->port);
  ASSERT_TRUE(writeAll(x, requestFrame(506, 21, 1, 1, "from x")));
  Numbers nx = numbersOf(readFrame(comp));
  close(x);
  // Gives the server time to handle x's close before y connects.
  std::this_thread::sleep_for(200ms);
  int y = tcpConnect(server->port);  // very likely the same descriptor number on the server
  ASSERT_TRUE(writeAll(comp, componentReply(506, 0, 21, nx.src, "for x")));
  // y must not receive the reply addressed to x's client number, even if y took over x's
  // descriptor.
  EXPECT_EQ(readExact(y, 1, 300), "");
  ASSERT_TRUE(writeAll(y, requestFrame(506, 22, 1, 1, "from y")));
  Numbers ny = numbersOf(readFrame(comp));
  ASSERT_TRUE(writeAll(comp, componentReply(506, 0, 22, ny.src, "for y")));
  // 13 + 5 bytes of "for y".
  EXPECT_EQ(readFrame(y), rylHeader(1, 506, 18) + zeqHeader(0, 22, 9, 1) + "for y");
  close(y);
  close(comp);
}

TEST_F(CmpTest, TwoClientsInterleaved) {
  int comp = component("nimbrel", 506);
  // One TCP and one Unix client share the same component.
  int a = tcpConnect(server->port), b = unixConnect(kSock);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(writeAll(a, requestFrame(506, 100 + i, 1, 1, "a")));
    ASSERT_TRUE(writeAll(b, requestFrame(506, 200 + i, 1, 1, "b")));
    std::string f1 = readFrame(comp), f2 = readFrame(comp);
    // Answer in reverse order of arrival.
    for (const std::string* f : {&f2, &f1}) {
      Numbers n = numbersOf(*f);
      uint32_t id;
      // The message id sits 9 bytes into the forward header, which starts at offset 29.
      std::memcpy(&id, f->data() + 29 + 9, 4);
      // The payload starts after the 42 bytes of headers in frame B.
      ASSERT_TRUE(writeAll(comp, componentReply(506, 0, id, n.src, f->substr(42))));
    }
    // 14 = 13 + the one-byte payload; each reply reaches its own client despite the reversed
    // order.
    EXPECT_EQ(readFrame(a), rylHeader(1, 506, 14) + zeqHeader(0, 100 + i, 9, 1) + "a");
    EXPECT_EQ(readFrame(b), rylHeader(1, 506, 14) + zeqHeader(0, 200 + i, 9, 1) + "b");
  }
  close(a);
  close(b);
  close(comp);
}

TEST_F(CmpTest, RequestTooLongToForwardIsRefused) {
  int comp = component("nimbrel", 506);
  int client = tcpConnect(server->port);
  // 0xA00000 - 34 payload bytes: frame A is within the server's limit, but
  // frame B's length would reach the component's.
  std::string payload(0xA00000 - 34, 'p');
  // The write runs on its own thread because a 10 MiB write can block until the server reads it.
  std::thread writer([&] { writeAll(client, requestFrame(506, 31, 1, 1, payload)); });
  std::string reply = readFrame(client, 20000);
  writer.join();
  EXPECT_EQ(reply, rylHeader(1, 506, 13) + zeqHeader(4109, 31, 9, 1));
  payload.resize(0xA00000 - 34 - 1);  // one byte less is forwarded
  std::thread writer2([&] { writeAll(client, requestFrame(506, 32, 1, 1, payload)); });
  std::string b = readFrame(comp, 20000);
  writer2.join();
  // The 8-byte header plus a body of 0xA00000 − 1 bytes.
  EXPECT_EQ(b.size(), 8u + 0xA00000 - 1);
  // A plain frame of the same size is dropped without an answer.
  std::string plain(0xA00000 - 34, 'v');
  std::thread writer3([&] { writeAll(client, plainFrame(506, plain)); });
  writer3.join();
  // The component must receive nothing for the oversized plain frame.
  EXPECT_EQ(readExact(comp, 1, 500), "");
  close(client);
  close(comp);
}

// Over UDP the requester may be a forged address: a reply more than three
// times the request datagram is replaced by the error reply 4109.
TEST_F(CmpTest, UdpReplyAtMostThreeTimesTheRequest) {
  // A separate event loop runs a UDP server on a port chosen by the system, routing through the
  // same router.
  event_loop udpLoop;
  udp_server udp(&udpLoop, "127.0.0.1", 0, &utility::Singleton<libryl::router::Router>::instance());
  udpLoop.event_process();
  int comp = component("nimbrel", 506);
  int client = udpSocket();
  const std::string request = requestFrame(506, 0, 1, 1, "x");  // 30 bytes: replies up to 90
  ASSERT_EQ(request.size(), 30u);
  struct Case {
    size_t data;
    bool whole;
  };
  // Replies of 8 + 13 + 69 = 90 bytes, exactly three times 30, arrive whole. 91 bytes, or 65400
  // bytes of data, are replaced by the 13-byte 4109 reply.
  const Case cases[] = {{69, true}, {70, false}, {65400, false}};
  uint32_t invoke = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ++invoke;
    // Each case sends a new 30-byte request with invoke ids 61, 62 and 63 in turn.
    ASSERT_TRUE(sendTo(client, udp.bound_port(), requestFrame(506, invoke, 1, 1, "x")));
    std::string fb = readFrame(comp);
    ASSERT_FALSE(fb.empty());
    const std::string data(c.data, 'r');
    ASSERT_TRUE(writeAll(comp, componentReply(506, 0, invoke, numbersOf(fb).src, data)));
    std::string got = recvDatagram(client, 10000);
    if (c.whole) {
      EXPECT_EQ(got, rylHeader(1, 506, static_cast<uint32_t>(13 + c.data)) + zeqHeader(0, invoke, 9, 1) + data);
    } else {
      EXPECT_EQ(got, rylHeader(1, 506, 13) + zeqHeader(4109, invoke, 9, 1));
    }
  }
  close(comp);
  auto record = utility::Singleton<libryl::cmp::CmpMgr>::instance().GetCmpHandler("nimbrel");
  // Waits for the record to go offline before the UDP loop stops, because the record keeps the
  // endpoint in its client table until then.
  eventually([&] { return !record->isOnline(); }, 3000, 10);
  udpLoop.event_stop();
  close(client);
}

TEST_F(CmpTest, UdpRepliesGoToTheRequester) {
  event_loop udpLoop;
  udp_server udp(&udpLoop, "127.0.0.1", 0, &utility::Singleton<libryl::router::Router>::instance());
  udpLoop.event_process();
  int comp = component("nimbrel", 506);
  int a = udpSocket(), b = udpSocket();
  ASSERT_TRUE(sendTo(a, udp.bound_port(), requestFrame(506, 41, 1, 1, "from a")));
  std::string fb = readFrame(comp);
  // 42 + 6 bytes of "from a".
  ASSERT_EQ(fb.size(), 48u);
  // b sends afterwards: the reply for a must still go to a.
  ASSERT_TRUE(sendTo(b, udp.bound_port(), plainFrame(kEchoPort, "ping")));
  EXPECT_EQ(recvDatagram(b, 10000), plainFrame(kEchoPort, "ping"));
  ASSERT_TRUE(writeAll(comp, componentReply(506, 0, 41, numbersOf(fb).src, "for a")));
  EXPECT_EQ(recvDatagram(a, 10000), rylHeader(1, 506, 18) + zeqHeader(0, 41, 9, 1) + "for a");
  // Nothing meant for a may arrive at b.
  EXPECT_EQ(recvDatagram(b, 300), "");

  // Two requesters with the same invoke identifier cannot be told apart.
  ASSERT_TRUE(sendTo(a, udp.bound_port(), requestFrame(506, 42, 1, 1, "a")));
  ASSERT_TRUE(sendTo(b, udp.bound_port(), requestFrame(506, 42, 1, 1, "b")));
  std::string f1 = readFrame(comp), f2 = readFrame(comp);
  ASSERT_FALSE(f2.empty());
  // Both frames have invoke id 42, so the reply, though addressed to f1's client number, reaches
  // neither a nor b.
  ASSERT_TRUE(writeAll(comp, componentReply(506, 0, 42, numbersOf(f1).src, "who")));
  EXPECT_EQ(recvDatagram(a, 300), "");
  EXPECT_EQ(recvDatagram(b, 300), "");
  // The record keeps the endpoint in its client table until the component
  // goes offline: only then may the endpoint go away.
  close(comp);
  auto record = utility::Singleton<libryl::cmp::CmpMgr>::instance().GetCmpHandler("nimbrel");
  eventually([&] { return !record->isOnline(); }, 3000, 10);
  EXPECT_FALSE(record->isOnline());
  udpLoop.event_stop();
  close(a);
  close(b);
}

}  // namespace

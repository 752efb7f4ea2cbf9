/*
 * Checks how CMsgRouter passes a frame to the handler registered for its port. deliver builds a
 * header from a version, port and body and calls the router, and Seen records what each handler
 * receives. User routes get version 0 bodies whole and version 1 bodies with 13 leading bytes
 * dropped, while component routes get every version unchanged. Registration, removal and
 * unknown-port codes are checked both as return values and in tlsErrno.
 */
#include "rylclient/msgrouter/CMsgRouter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw_socket.h"
#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

namespace {

struct Seen {
  std::vector<std::string> payloads;
  std::vector<uint32_t> lens;
  static void onUser(uint16_t, const char* data, uint32_t len, void* user) {
    static_cast<Seen*>(user)->payloads.emplace_back(data, len);
    static_cast<Seen*>(user)->lens.push_back(len);
  }
  static void onCmp(const _RylHeader& hdr, const char* data, uint32_t len, void*, void* user) {
    static_cast<Seen*>(user)->payloads.push_back(std::to_string(hdr.version) + ":" + std::string(data, len));
  }
};

// Passes a mutable copy of body as the frame data, so the caller's string is left as it was, and
// returns the router's code unchanged.
int deliver(CMsgRouter& r, uint8_t version, uint16_t port, const std::string& body) {
  _RylHeader h{0, version, port, static_cast<uint32_t>(body.size())};
  std::string copy = body;
  return r.call(h, copy.data(), static_cast<uint32_t>(copy.size()), nullptr);
}

TEST(CMsgRouterTest, UserRouteTable) {
  SetLogLevel(LIBLOG_ERROR);
  struct Case {
    const char* name;
    uint8_t version;
    std::string body;
    int result;
    bool called;
    std::string payload;
  };
  const std::string zeq = rawsock::zeqHeader(4098, 7, 9, 1);
  // A version 1 body needs all 13 header bytes: with 12, the call returns 4108 but leaves tlsErrno
  // at 0 and calls no handler, while exactly 13 bytes deliver an empty payload.
  const Case cases[] = {
      {"v0 whole", 0, "abc", 0, true, "abc"},
      {"v0 empty", 0, "", 0, true, ""},
      {"v1 drops the 13-byte header only", 1, zeq + rawsock::be32(1) + rawsock::be32(2) + "x", 0, true,
       rawsock::be32(1) + rawsock::be32(2) + "x"},
      {"v1 exactly 13 bytes", 1, zeq, 0, true, ""},
      {"v1 12 bytes", 1, zeq.substr(0, 12), 4108, false, ""},
      {"v2", 2, "abc", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMsgRouter r;
    Seen seen;
    ASSERT_EQ(r.addUserMessaggeRouter(500, &Seen::onUser, &seen), 0);
    tlsErrno = 0;
    EXPECT_EQ(deliver(r, c.version, 500, c.body), c.result);
    EXPECT_EQ(tlsErrno, 0);
    ASSERT_EQ(seen.payloads.size(), c.called ? 1u : 0u);
    if (c.called) {
      EXPECT_EQ(seen.payloads[0], c.payload);
    }
  }
}

TEST(CMsgRouterTest, ComponentRouteGetsEveryVersionWhole) {
  CMsgRouter r;
  Seen seen;
  ASSERT_EQ(r.addCmpMessageRouter(506, &Seen::onCmp, &seen), 0);
  EXPECT_EQ(deliver(r, 2, 506, "raw"), 0);
  EXPECT_EQ(deliver(r, 1, 506, "short"), 0);
  EXPECT_EQ(seen.payloads, (std::vector<std::string>{"2:raw", "1:short"}));
}

TEST(CMsgRouterTest, RegistrationRulesAndUnknownPorts) {
  CMsgRouter r;
  Seen a, b;
  tlsErrno = 0;
  EXPECT_EQ(r.addUserMessaggeRouter(7, &Seen::onUser, &a), 0);
  // A second registration on a taken port returns 4103 and keeps the first handler in place.
  EXPECT_EQ(r.addUserMessaggeRouter(7, &Seen::onUser, &b), 4103);
  EXPECT_EQ(tlsErrno, 4103);
  deliver(r, 0, 7, "x");
  EXPECT_EQ(a.payloads.size(), 1u);
  EXPECT_TRUE(b.payloads.empty());
  EXPECT_EQ(r.delMessageRouter(7), 0);
  tlsErrno = 0;
  // Removing a port twice gives 4102 the second time, and delivering to the removed port gives
  // 4101.
  EXPECT_EQ(r.delMessageRouter(7), 4102);
  EXPECT_EQ(tlsErrno, 4102);
  tlsErrno = 0;
  EXPECT_EQ(deliver(r, 0, 7, "x"), 4101);
  EXPECT_EQ(tlsErrno, 4101);
}

struct SelfRemoving {
  CMsgRouter* router;
  int calls = 0;
  static void on(uint16_t port, const char*, uint32_t, void* user) {
    auto* self = static_cast<SelfRemoving*>(user);
    ++self->calls;
    self->router->delMessageRouter(port);
  }
};

TEST(CMsgRouterTest, HandlerRemovingItsOwnRoute) {
  CMsgRouter r;
  SelfRemoving s{&r};
  ASSERT_EQ(r.addUserMessaggeRouter(9, &SelfRemoving::on, &s), 0);
  // The handler drops its own route during the call, yet this call still returns 0; the next
  // delivery finds no route.
  EXPECT_EQ(deliver(r, 0, 9, ""), 0);
  EXPECT_EQ(deliver(r, 0, 9, ""), 4101);
  EXPECT_EQ(s.calls, 1);
}

}  // namespace

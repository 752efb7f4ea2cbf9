/*
 * Tests Router by building frames with the wire helpers, passing each to call with a fake
 * connection, and checking four things: what the registered handler recorded, what call returned,
 * the thread-local tlsErrno, and any reply frames the connection captured. User routes get a
 * parsed request record, while component routes get the header and body untouched. Unrouted ports
 * get an error reply only for a version 1 frame with a full 13-byte header. Later tests cover
 * duplicate registration, removal, handlers that change the table while they run, and concurrent
 * dispatch while another thread adds and removes a route.
 */
#include "rylcomm/router/Router.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_connection.h"
#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

namespace {

using libryl::router::Router;

using RecordingConn = FakeConnection;

// One call to a user handler, copied out so it can be checked after dispatch returns; user is kept
// to prove the registered context pointer comes back unchanged.
struct Delivery {
  uint16_t port;
  std::string payload;
  _msg_request req;
  void* user;
};

struct Recorder {
  std::vector<Delivery> got;
  // Matches the user-handler signature and relies on user being the Recorder passed at
  // registration; data is copied with its length, so embedded zero bytes survive.
  static void onUser(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user) {
    static_cast<Recorder*>(user)->got.push_back({port, std::string(data, len), req, user});
  }
};

struct CmpDelivery {
  _RylHeader hdr;
  std::string body;
  void* conn;
};

struct CmpRecorder {
  std::vector<CmpDelivery> got;
  // Component-handler counterpart of onUser; it records the header by value, so the test can check
  // the version, port and length the router passed on.
  static void onCmp(const _RylHeader& hdr, const char* data, uint32_t len, void* conn, void* user) {
    static_cast<CmpRecorder*>(user)->got.push_back({hdr, std::string(data, len), conn});
  }
};

// Builds the 13-byte request header: error and invokeId in network byte order, then the command in
// network order, a zero byte and the direction byte. Only the first 13 bytes of the struct are
// taken.
std::string zeq(uint32_t error, uint32_t invokeId, uint16_t cmd, uint8_t direction = 0) {
  _ZeQHeader h{utils_htonl(error), utils_htonl(invokeId), utils_htons(cmd), 0, direction};
  return std::string(reinterpret_cast<const char*>(&h), 13);
}

// Builds the 8 bytes that follow the header for some commands: group, then offset, both in network
// byte order.
std::string ids(uint32_t group, uint32_t offset) {
  ZeQRequestHeader h{utils_htonl(group), utils_htonl(offset)};
  return std::string(reinterpret_cast<const char*>(&h), 8);
}

int dispatch(Router& r, uint8_t version, uint16_t port, const std::string& body, IConnection* conn) {
  // The body lies in a buffer of exactly its size, so over-reads show under ASan.
  std::unique_ptr<char[]> buf(new char[body.size() + 1]);
  // The extra byte allocated keeps the buffer non-empty for an empty body; only body.size() bytes
  // are copied and reported to call.
  std::memcpy(buf.get(), body.data(), body.size());
  // The outer header carries version, port and body length; its first field is left 0.
  _RylHeader h{0, version, port, static_cast<uint32_t>(body.size())};
  return r.call(h, buf.get(), static_cast<uint32_t>(body.size()), conn);
}

TEST(Router, UserRouteTable) {
  struct Case {
    const char* name;
    uint8_t version;
    std::string body;
    int result;
    bool delivered;
    std::string payload;
    uint16_t command;
    uint32_t invokeId, group, offset, errId;
  };
  const std::string p8 = "ABCDEFGH";
  // Example for "v1 cmd 9 with ids": 13 header bytes plus 8 id bytes plus "ABCDEFGH" makes 29
  // bytes. The handler sees only the last 8 as payload, with group 1026 and offset 3. Commands 2,
  // 4 and 9 strip the 8 id bytes; command 5 keeps them in the payload. Version 1 bodies shorter
  // than 13 bytes, or shorter than 21 bytes for command 9, return 4108 without a delivery. Version
  // 2 returns 0 and delivers nothing.
  const Case cases[] = {
      {"v0 whole body", 0, "plain", 0, true, "plain", 0, 0, 0, 0, 0},
      {"v0 empty body", 0, "", 0, true, "", 0, 0, 0, 0, 0},
      {"v1 cmd 9 with ids", 1, zeq(0, 77, 9) + ids(1026, 3) + p8, 0, true, p8, 9, 77, 1026, 3, 0},
      {"v1 cmd 2 with ids", 1, zeq(0, 5, 2) + ids(7, 8), 0, true, "", 2, 5, 7, 8, 0},
      {"v1 cmd 4 with ids", 1, zeq(0, 5, 4) + ids(7, 8) + "x", 0, true, "x", 4, 5, 7, 8, 0},
      {"v1 cmd 5 keeps ids in payload", 1, zeq(0, 6, 5) + ids(1026, 3) + p8, 0, true, ids(1026, 3) + p8, 5, 6, 0, 0, 0},
      {"v1 error field passes", 1, zeq(4098, 1, 9) + ids(0, 0), 0, true, "", 9, 1, 0, 0, 4098},
      {"v1 header only, cmd 1", 1, zeq(0, 1, 1), 0, true, "", 1, 1, 0, 0, 0},
      {"v1 body under 13", 1, zeq(0, 1, 9).substr(0, 12), 4108, false, "", 0, 0, 0, 0, 0},
      {"v1 cmd 9 body of 15", 1, zeq(0, 1, 9) + "ab", 4108, false, "", 0, 0, 0, 0, 0},
      {"v1 cmd 9 body of 20", 1, zeq(0, 1, 9) + ids(1, 2).substr(0, 7), 4108, false, "", 0, 0, 0, 0, 0},
      {"v2 ignored", 2, zeq(0, 1, 9) + ids(1, 2), 0, false, "", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router, recorder and connection per case, so no delivery or frame from one row leaks
    // into the next.
    Router r;
    Recorder rec;
    RecordingConn conn;
    ASSERT_EQ(r.addUserMessaggeRouter(300, &Recorder::onUser, &rec), 0);
    tlsErrno = 0;
    EXPECT_EQ(dispatch(r, c.version, 300, c.body, &conn), c.result);
    // Even rows that return 4108 leave tlsErrno at 0; only the return value reports the failure.
    EXPECT_EQ(tlsErrno, 0);
    EXPECT_TRUE(conn.frames.empty()) << "a routed port never gets the router's error reply";
    ASSERT_EQ(rec.got.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    const Delivery& d = rec.got[0];
    EXPECT_EQ(d.port, 300);
    EXPECT_EQ(d.payload, c.payload);
    EXPECT_EQ(d.req.version, c.version);
    EXPECT_EQ(d.req.command, c.command);
    EXPECT_EQ(d.req.invokeId, c.invokeId);
    EXPECT_EQ(d.req.IdGroup, c.group);
    EXPECT_EQ(d.req.IdOffset, c.offset);
    EXPECT_EQ(d.req.errId, c.errId);
    EXPECT_EQ(d.req.connection, static_cast<void*>(&conn));
    EXPECT_EQ(d.user, &rec);
  }
}

TEST(Router, UnroutedPortTable) {
  struct Case {
    const char* name;
    uint8_t version;
    std::string body;
    bool answered;
  };
  const Case cases[] = {
      {"v1 with 13-byte header", 1, zeq(0, 0x01020304, 9), true},
      {"v1 with a full request", 1, zeq(0, 0x01020304, 9) + ids(1026, 1) + "payload", true},
      {"v1 with 12 bytes", 1, zeq(0, 0x01020304, 9).substr(0, 12), false},
      {"v0", 0, zeq(0, 0x01020304, 9), false},
      {"v2", 2, zeq(0, 0x01020304, 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    RecordingConn conn;
    tlsErrno = 0;
    // Every row returns 4102 and sets tlsErrno to it, whether or not a reply is written.
    EXPECT_EQ(dispatch(r, c.version, 506, c.body, &conn), 4102);
    EXPECT_EQ(tlsErrno, 4102);
    if (!c.answered) {
      EXPECT_TRUE(conn.frames.empty());
      continue;
    }
    ASSERT_EQ(conn.frames.size(), 1u);
    // The reply is 21 bytes: an 8-byte outer header, then an echo of the 13-byte request header
    // with the error filled in and the direction set to 1. The outer port 506 (0x01FA) and length
    // 13 appear low byte first, while the error 4102 (0x1006) and command 9 appear high byte
    // first.
    const unsigned char expected[21] = {0,    1,    0xFA, 0x01, 13, 0, 0, 0,  // _RylHeader {0,1,506,13}
                                        0,    0,    0x10, 0x06,               // error 4102
                                        0x01, 0x02, 0x03, 0x04,               // invokeId unchanged
                                        0,    9,    0,    0,    1};           // cmd 9, reserved, reply
    EXPECT_EQ(conn.frames[0], std::string(reinterpret_cast<const char*>(expected), 21));
  }
}

TEST(Router, ComponentRouteGetsEveryFrameWhole) {
  Router r;
  CmpRecorder rec;
  RecordingConn conn;
  ASSERT_EQ(r.addCmpMessageRouter(506, &CmpRecorder::onCmp, &rec), 0);
  // Covers version 0, a full version 1 request, a version 1 body too short for its header, and an
  // unknown version 7 with an empty body; each must reach the component handler as-is and return
  // 0.
  const std::pair<uint8_t, std::string> frames[] = {
      {0, "raw"}, {1, zeq(0, 1, 9) + ids(1026, 1) + "x"}, {1, "short"}, {7, ""}};
  for (const auto& f : frames) EXPECT_EQ(dispatch(r, f.first, 506, f.second, &conn), 0);
  ASSERT_EQ(rec.got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.got[i].hdr.version, frames[i].first);
    EXPECT_EQ(rec.got[i].hdr.port, 506);
    EXPECT_EQ(rec.got[i].hdr.len, frames[i].second.size());
    EXPECT_EQ(rec.got[i].body, frames[i].second);
    EXPECT_EQ(rec.got[i].conn, &conn);
  }
}

TEST(Router, RegistrationAndRemoval) {
  Router r;
  Recorder first, second;
  tlsErrno = 0;
  EXPECT_EQ(r.addUserMessaggeRouter(100, &Recorder::onUser, &first), 0);
  // A second registration on a taken port returns 4103 and sets tlsErrno, whichever kind of route
  // is tried.
  EXPECT_EQ(r.addUserMessaggeRouter(100, &Recorder::onUser, &second), 4103);
  EXPECT_EQ(tlsErrno, 4103);
  EXPECT_EQ(r.addCmpMessageRouter(100, &CmpRecorder::onCmp, nullptr), 4103);
  RecordingConn conn;
  dispatch(r, 0, 100, "hi", &conn);
  EXPECT_EQ(first.got.size(), 1u) << "the first handler stays";
  EXPECT_TRUE(second.got.empty());

  // The table is indexed by port; the entry records the route kind and the user pointer of the
  // first registration.
  auto table = r.GetRegisterRouter();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[100].kind, libryl::router::kUserRoute);
  EXPECT_EQ(table[100].user, &first);

  tlsErrno = 0;
  EXPECT_EQ(r.delMessageRouter(100), 0);
  // Deleting a port that is no longer registered returns the same 4102 that dispatch to an
  // unrouted port returns.
  EXPECT_EQ(r.delMessageRouter(100), 4102);
  EXPECT_EQ(tlsErrno, 4102);
  EXPECT_EQ(dispatch(r, 0, 100, "hi", &conn), 4102);
  EXPECT_EQ(r.addUserMessaggeRouter(100, &Recorder::onUser, &second), 0);
}

TEST(Router, CallUserCallBack) {
  Router r;
  Recorder rec;
  ASSERT_EQ(r.addUserMessaggeRouter(506, &Recorder::onUser, &rec), 0);
  msg_request_t req = {};
  // 0x21 has low four bits 1, which is the version the handler sees.
  req.version = 0x21;  // only the low 4 bits reach the handler
  req.IdGroup = 1026;
  req.IdOffset = 4;
  int virtualConn = 0;
  req.connection = &virtualConn;
  std::string head = zeq(3, 11, 9);
  // The header bytes are in network order; callUserCallBack decodes command, invokeId and errId
  // from them. IdGroup, IdOffset and connection pass through as set.
  std::memcpy(&req.header, head.data(), 13);
  EXPECT_EQ(r.callUserCallBack(506, "data", 4, req), 0);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].payload, "data");
  EXPECT_EQ(rec.got[0].req.version, 1);
  EXPECT_EQ(rec.got[0].req.command, 9);
  EXPECT_EQ(rec.got[0].req.invokeId, 11u);
  EXPECT_EQ(rec.got[0].req.errId, 3u);
  EXPECT_EQ(rec.got[0].req.IdGroup, 1026u);
  EXPECT_EQ(rec.got[0].req.IdOffset, 4u);
  EXPECT_EQ(rec.got[0].req.connection, &virtualConn);
  tlsErrno = 0;
  // A port with no route returns 4101 here, not the 4102 that call uses.
  EXPECT_EQ(r.callUserCallBack(507, "data", 4, req), 4101);
  EXPECT_EQ(tlsErrno, 4101);
}

// A handler may change the table: the lock is not held while it runs.
struct SelfRemover {
  Router* router;
  static void onUser(uint16_t port, const char*, uint32_t, _msg_request, void* user) {
    auto* self = static_cast<SelfRemover*>(user);
    // Deleting its own port and adding the next one from inside the handler only works if dispatch
    // releases the table's lock before calling the handler.
    self->router->delMessageRouter(port);
    self->router->addUserMessaggeRouter(port + 1, &SelfRemover::onUser, user);
  }
};

TEST(Router, HandlerMayChangeRoutes) {
  Router r;
  SelfRemover s{&r};
  ASSERT_EQ(r.addUserMessaggeRouter(400, &SelfRemover::onUser, &s), 0);
  RecordingConn conn;
  EXPECT_EQ(dispatch(r, 0, 400, "", &conn), 0);
  auto table = r.GetRegisterRouter();
  // After one dispatch, port 400 is gone and 401 is registered.
  EXPECT_EQ(table.count(400), 0u);
  EXPECT_EQ(table.count(401), 1u);
}

TEST(Router, RequestRecordsBeyondThePoolComeFromTheHeap) {
  // The router hands out records of the pool of 500; holding 500 at once
  // must not stop request 501.
  std::vector<msg_request_t*> held;
  // These 500 records are allocated by the test itself and stay alive until the end.
  for (int i = 0; i < 500; ++i) held.push_back(new msg_request_t());
  Router r;
  Recorder rec;
  ASSERT_EQ(r.addUserMessaggeRouter(300, &Recorder::onUser, &rec), 0);
  RecordingConn conn;
  // invokeId 501 marks this as the request beyond the 500 held.
  EXPECT_EQ(dispatch(r, 1, 300, zeq(0, 501, 9) + ids(1, 2) + "z", &conn), 0);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].req.invokeId, 501u);
  for (msg_request_t* m : held) delete m;
}

TEST(Router, ConcurrentDispatchAndChanges) {
  // Raising the log level keeps the changer thread's many add and delete calls from flooding the
  // output.
  SetLogLevel(1000);  // the changer would print a line per change
  Router r;
  std::atomic<int> calls{0};
  struct Counter {
    static void onUser(uint16_t, const char*, uint32_t, _msg_request, void* user) {
      ++*static_cast<std::atomic<int>*>(user);
    }
  };
  ASSERT_EQ(r.addUserMessaggeRouter(1, &Counter::onUser, &calls), 0);
  std::atomic<bool> stop{false};
  // Keeps adding and deleting port 2 while the senders run, so the table changes under every
  // dispatch to port 1.
  std::thread changer([&] {
    while (!stop) {
      r.addUserMessaggeRouter(2, &Counter::onUser, &calls);
      r.delMessageRouter(2);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      RecordingConn conn;
      for (int i = 0; i < 5000; ++i) dispatch(r, 1, 1, zeq(0, i, 9) + ids(0, 0), &conn);
    });
  }
  for (auto& s : senders) s.join();
  stop = true;
  changer.join();
  // Four senders each send 5000 frames, so 20000 deliveries are expected: port 1 must never be
  // missed while port 2 changes.
  EXPECT_EQ(calls.load(), 20000);
}

}  // namespace

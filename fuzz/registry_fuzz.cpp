// The component registry behind port 102 and the component records behind
// the ports they claim, driven through the process-wide router from four
// connections without sockets: 0 and 1 are local (unix-domain) peers that may
// register as components, 2 and 3 remote (TCP) clients. Connections close
// and open again like pooled ones: a new generation, and the lowest free
// descriptor number, so client numbers get reused by other connections.
//
// Input: records, each starting with an op byte; bits 2-3 pick the
// connection.
//   op & 3 == 0: a frame from it: [version][port: 2][len: 2][len bytes];
//   op & 3 == 1: it closes (its observers are told);
//   op & 3 == 2: it opens again when closed;
//   op & 3 == 3: a registration command from it, built from
//                [cmd][name: 1 byte, one of four names][port: 2].
//
// Checks: every frame the registry sends is whole (its length field matches);
// a request forwarded to a component names that component; an answer reaches
// a client only when that client, since it last opened, had a request
// forwarded (the number the component answers to is handed out per client,
// not its descriptor, so answers to a closed client reach no one that took
// its descriptor); nothing reaches a closed connection; and once every
// connection is closed, no claimed port is left routed.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "fuzz_util.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylcomm/router/Router.h"
#include "rylserver/cmp/CmpMgr.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

using libryl::cmp::CmpMgr;
using libryl::protocol::CmpRegisterProtocol;
using libryl::router::Router;

namespace {

constexpr int kConns = 4;
constexpr int kFirstNumber = 10;

Router& router() { return utility::Singleton<Router>::instance(); }

class FakeConn;
FakeConn* g_conns[kConns];     // made once, never freed
FakeConn* g_sender = nullptr;  // whose frame the router is handling

class FakeConn : public FakeConnection {
 public:
  // Closed until the first run opens it.
  explicit FakeConn(ConnKind kind) : FakeConnection(kind, -1, false) { recording = false; }

  bool isOpen() const { return is_open(); }
  int number() const { return m_number; }

  void open(int number) {
    FakeConnection::open();
    m_number = number;
    set_fd(number);
    m_asked = false;
  }

  bool m_asked = false;  // had a request forwarded since it opened

 private:
  // A frame it took: open, and of the generation the send named.
  void received(const std::string& frame) override;

  int m_number = -1;
};

FakeConn* connWithNumber(int number) {
  for (FakeConn* c : g_conns) {
    if (c->isOpen() && c->number() == number) return c;
  }
  return nullptr;
}

void FakeConn::received(const std::string& frame) {
  FUZZ_CHECK(frame.size() >= sizeof(_RylHeader));
  _RylHeader hdr;
  std::memcpy(&hdr, frame.data(), sizeof hdr);
  FUZZ_CHECK(hdr.len == frame.size() - sizeof hdr);
  FUZZ_CHECK(g_sender != nullptr);
  if (this == g_sender) return;  // an answer to the sender itself
  // Another connection got a frame: a forwarded request or a component's answer.
  const size_t kForwarded = sizeof(_RylHeader) + sizeof(_ZeQHeader) + sizeof(ZeQRequestHeader);
  if (frame.size() >= kForwarded + sizeof(_RylforwardHeader) && hdr.version == 1) {
    _RylforwardHeader fwd;
    std::memcpy(&fwd, frame.data() + kForwarded, sizeof fwd);
    if (fwd.dstId == static_cast<uint16_t>(m_number)) {
      g_sender->m_asked = true;  // a request went to this component
      return;
    }
  }
  FUZZ_CHECK(m_asked);  // an answer, for a client that asked
}

void sendFrom(FakeConn* conn, uint8_t version, uint16_t port, const std::string& body) {
  if (!conn->isOpen()) return;
  _RylHeader hdr{0, version, port, static_cast<uint32_t>(body.size())};
  g_sender = conn;
  router().call(hdr, body.data(), static_cast<uint32_t>(body.size()), conn);
  g_sender = nullptr;
}

int lowestFreeNumber() {
  for (int n = kFirstNumber;; ++n) {
    if (connWithNumber(n) == nullptr) return n;
  }
}

std::string frameA(const std::string& payload) {
  // A request header (cmd 9, identifier pair 0, 0), as the libraries send it.
  _ZeQHeader zeq{0, utils_htonl(1), utils_htons(libryl::protocol::kZeqCmdSend), 0, 0};
  ZeQRequestHeader ids{0, 0};
  return std::string(reinterpret_cast<const char*>(&zeq), sizeof zeq) +
         std::string(reinterpret_cast<const char*>(&ids), sizeof ids) + payload;
}

CmpMgr* g_registry = nullptr;

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  SetLogLevel(1 << 20);
  for (int i = 0; i < kConns; ++i) g_conns[i] = new FakeConn(i < 2 ? ConnKind::Unix : ConnKind::Tcp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  if (g_registry) {
    router().delMessageRouter(RYL_REGISTER_PORT);
    delete g_registry;
  }
  g_registry = new CmpMgr;
  FUZZ_CHECK(g_registry->InitCmpManager(router()) == 0);
  for (FakeConn* c : g_conns) c->open(lowestFreeNumber());

  static const char* const kNames[] = {"nimbrel", "cmp", "", "nimbrel\x01"};
  fuzz::Reader in(data, size);
  while (!in.empty()) {
    uint8_t op = in.u8();
    FakeConn* conn = g_conns[(op >> 2) & 3];
    switch (op & 3) {
      case 0: {
        uint8_t version = in.u8();
        uint16_t port = in.u16();
        uint16_t len = in.u16();
        sendFrom(conn, version, port, in.bytes(len));
        break;
      }
      case 1:
        if (conn->isOpen()) conn->close();
        break;
      case 2:
        if (!conn->isOpen()) conn->open(lowestFreeNumber());
        break;
      default: {
        uint8_t cmd = in.u8();
        const char* name = kNames[in.u8() & 3];
        uint16_t port = in.u16();
        CmpRegisterProtocol record(0, static_cast<uint16_t>(cmd % 5), 0, name, 0, 3, port);
        libryl::protocol::Message m = record.serialization();
        sendFrom(conn, 1, RYL_REGISTER_PORT, frameA(std::string(m.data, m.length)));
        break;
      }
    }
  }
  for (FakeConn* c : g_conns) {
    if (c->isOpen()) c->close();
  }
  auto routes = router().GetRegisterRouter();
  FUZZ_CHECK(routes.size() == 1 && routes.count(RYL_REGISTER_PORT));
  return 0;
}

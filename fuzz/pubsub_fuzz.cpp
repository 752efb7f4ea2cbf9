// Publish/subscribe behind port 103: the engine driven from four connections
// without sockets (two TCP, one unix, one UDP) that close and open again like
// pooled ones, with no worker threads: deliveries are drained here, so a run
// is the same every time.
//
// Input: records, each starting with an op byte; bits 2-3 pick the connection.
//   op & 3 == 0: a record from it, built from [action][topic][n][n data bytes]
//                (action and topic pick from short tables, 0xff: garbage);
//   op & 3 == 1: raw bytes from it as a record: [n][n bytes];
//   op & 3 == 2: it closes (its observers are told) or, when closed, opens;
//   op & 3 == 3: every topic's queue is delivered.
//
// Checks: a delivery is a plain frame on port 103 whose body is a "pub"
// record that decodes whole; it goes only to an open, non-UDP connection that
// is subscribed to the record's topic since it last opened; a closed
// connection, or one that never subscribed, gets nothing.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fake_connection.h"
#include "fuzz_util.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylserver/pubsub/PubSubSys.h"
#include "utils/utils_log.h"

using libryl::protocol::Message;
using libryl::protocol::TopicProtocol;
using libryl::pubsub::PubSubSys;

namespace {

constexpr int kConns = 4;
const char* const kActions[] = {"sub", "unsub", "pub", "regist", "unpub", "Sub", ""};
const std::string kTopics[] = {"t", "news", "", std::string(300, 'x'), "a/b"};

class FakeConn : public FakeConnection {
 public:
  explicit FakeConn(ConnKind kind) : FakeConnection(kind, 10, false) { recording = false; }

  void open() {
    FakeConnection::open();
    subscribed.clear();
  }
  void close() {
    subscribed.clear();
    FakeConnection::close();
  }

  // The topics this connection subscribed to since it last opened (the model).
  std::set<std::string> subscribed;

 private:
  void received(const std::string& frame) override {
    FUZZ_CHECK(kind() != ConnKind::Udp);
    FUZZ_CHECK(frame.size() >= sizeof(_RylHeader));
    _RylHeader hdr;
    std::memcpy(&hdr, frame.data(), sizeof hdr);
    FUZZ_CHECK(hdr.version == 0 && hdr.port == 103 && hdr.len == frame.size() - sizeof hdr);
    Message body(frame.data() + sizeof hdr, hdr.len);
    TopicProtocol record;
    record.deserialization(body);
    FUZZ_CHECK(record.getAction() == "pub");
    FUZZ_CHECK(subscribed.count(record.getTopic()) == 1);
  }
};

FakeConn* g_conns[kConns];
PubSubSys* g_engine = nullptr;
std::set<std::string> g_topicsSeen;

void setup() {
  if (g_engine) return;
  SetLogLevel(LIBLOG_CRITICAL);
  g_conns[0] = new FakeConn(ConnKind::Tcp);
  g_conns[1] = new FakeConn(ConnKind::Tcp);
  g_conns[2] = new FakeConn(ConnKind::Unix);
  g_conns[3] = new FakeConn(ConnKind::Udp);
  g_engine = new PubSubSys(0);  // no workers: deliveries run here
}

void deliverAll() {
  for (const std::string& topic : g_topicsSeen) {
    if (auto q = g_engine->queueOf(topic)) {
      while (q->send() == 1) {
      }
    }
  }
}

void from(FakeConn* c, const Message& m) {
  if (!c->is_open()) return;
  TopicProtocol record;
  record.deserialization(m);
  const std::string& action = record.getAction();
  g_topicsSeen.insert(record.getTopic());
  // The model: what the engine must do with a subscription.
  if (c->kind() != ConnKind::Udp) {
    if (action == "sub" && record.getTopic().size() <= PubSubSys::kMaxTopicLength)
      c->subscribed.insert(record.getTopic());
    if (action == "unsub") c->subscribed.erase(record.getTopic());
  }
  g_engine->filter(c, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  // Every run starts with every connection open and nothing subscribed.
  for (FakeConn* c : g_conns) {
    if (c->is_open()) c->close();
    c->open();
  }
  deliverAll();
  fuzz::Reader in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.u8();
    FakeConn* c = g_conns[(op >> 2) & 3];
    switch (op & 3) {
      case 0: {
        const uint8_t a = in.u8(), t = in.u8(), n = in.u8();
        std::string payload = in.bytes(n);
        std::string action = a == 0xff ? payload.substr(0, 3) : kActions[a % (sizeof kActions / sizeof kActions[0])];
        std::string topic = kTopics[t % (sizeof kTopics / sizeof kTopics[0])];
        Message m = TopicProtocol(action, topic, payload).serialization();
        from(c, m);
        break;
      }
      case 1: {
        const uint8_t n = in.u8();
        std::string raw = in.bytes(n);
        from(c, Message(raw.data(), raw.size()));
        break;
      }
      case 2:
        if (c->is_open()) {
          c->close();
        } else {
          c->open();
        }
        break;
      default:
        deliverAll();
        break;
    }
  }
  deliverAll();
  return 0;
}

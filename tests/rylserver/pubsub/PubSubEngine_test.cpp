#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "fake_connection.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylserver/pubsub/PubSubSys.h"
#include "utils/utils_log.h"

namespace {

using libryl::protocol::Message;
using libryl::protocol::TopicProtocol;
using libryl::pubsub::PubSubSys;

Message record(const std::string& action, const std::string& topic, const std::string& data = "") {
  return TopicProtocol(action, topic, data).serialization();
}

// Sees how often it is observed.
class Observed : public FakeConnection {
 public:
  size_t observers() const { return m_observers.size(); }
};

TEST(PubSubEngine, TopicNamesAndCountAreBounded) {
  SetLogLevel(LIBLOG_CRITICAL);
  PubSubSys engine(0);  // no workers: what is published stays queued
  Observed conn;
  engine.filter(&conn, record("sub", std::string(PubSubSys::kMaxTopicLength, 'n')));
  EXPECT_NE(engine.queueOf(std::string(PubSubSys::kMaxTopicLength, 'n')), nullptr);
  engine.filter(&conn, record("sub", std::string(PubSubSys::kMaxTopicLength + 1, 'n')));
  EXPECT_EQ(engine.queueOf(std::string(PubSubSys::kMaxTopicLength + 1, 'n')), nullptr) << "a name too long is kept";
  // Fill the table with topics that each hold a waiting message.
  for (size_t i = engine.topicCount(); i < PubSubSys::kMaxTopics; ++i) {
    engine.filter(&conn, record("pub", "topic" + std::to_string(i), "x"));
  }
  ASSERT_EQ(engine.topicCount(), PubSubSys::kMaxTopics);
  engine.filter(&conn, record("pub", "one-more", "x"));
  EXPECT_EQ(engine.queueOf("one-more"), nullptr) << "every topic is in use: nothing gives way";
  EXPECT_EQ(engine.topicCount(), PubSubSys::kMaxTopics);
  // A topic without subscribers and messages gives way to a new one.
  ASSERT_EQ(engine.queueOf("topic100")->send(), 1);
  engine.filter(&conn, record("pub", "one-more", "x"));
  EXPECT_NE(engine.queueOf("one-more"), nullptr);
  EXPECT_EQ(engine.queueOf("topic100"), nullptr);
  EXPECT_EQ(engine.topicCount(), PubSubSys::kMaxTopics);
}

// Observed once however often it subscribes; its close empties its
// subscriptions, and its next peer is observed afresh.
TEST(PubSubEngine, AConnectionIsObservedOnce) {
  SetLogLevel(LIBLOG_CRITICAL);
  PubSubSys engine(0);
  Observed conn;
  for (int i = 0; i < 10; ++i) engine.filter(&conn, record("sub", "t" + std::to_string(i % 3)));
  EXPECT_EQ(conn.observers(), 1u);
  EXPECT_EQ(engine.queueOf("t0")->connectionCount(), 1u);
  conn.notify();  // the connection closes
  conn.detachAll();
  EXPECT_EQ(engine.queueOf("t0")->connectionCount(), 0u);
  EXPECT_EQ(engine.queueOf("t2")->connectionCount(), 0u);
  engine.filter(&conn, record("sub", "t0"));
  EXPECT_EQ(conn.observers(), 1u);
  // "regist" and "unsub" of an unknown topic change no delivery.
  engine.filter(&conn, record("regist", ""));
  engine.filter(&conn, record("unsub", "never"));
  EXPECT_EQ(engine.queueOf("t0")->connectionCount(), 1u);
}

// A connection that only registers is observed too, once: its close is what
// removes its entry, which would otherwise pass to the object's next peer.
TEST(PubSubEngine, ARegisteredConnectionIsObservedOnce) {
  SetLogLevel(LIBLOG_CRITICAL);
  PubSubSys engine(0);
  Observed conn;
  engine.filter(&conn, record("regist", ""));
  engine.filter(&conn, record("regist", ""));
  EXPECT_EQ(conn.observers(), 1u);
  conn.close();
  EXPECT_EQ(conn.observers(), 0u);
  conn.open();
  engine.filter(&conn, record("regist", ""));
  EXPECT_EQ(conn.observers(), 1u) << "its next peer is observed afresh";
}

// An address's share counts the topics its connections hold, each once
// however many of them subscribe to it: a topic of the address is never
// refused, a new one past the share always. The entry that a pooled object's
// earlier peer left behind (its close notice not yet come) gives its places
// back when the next peer subscribes.
TEST(PubSubEngine, AnAddressShareCountsTopicsNotSubscriptions) {
  SetLogLevel(LIBLOG_CRITICAL);
  constexpr size_t kPerConn = PubSubSys::kMaxTopicsPerConnection;
  constexpr size_t kFillers = PubSubSys::kMaxTopicsPerAddress / kPerConn - 1;
  PubSubSys engine(0);
  auto topic = [](const std::string& who, size_t i) { return who + "-" + std::to_string(i); };
  auto subscribeAll = [&](Observed& conn, const std::string& who) {
    for (size_t i = 0; i < kPerConn; ++i) engine.filter(&conn, record("sub", topic(who, i)));
  };
  // More connections than the share has room for, on the same topics.
  std::deque<Observed> same(kFillers + 3);
  for (Observed& c : same) {
    c.set_peer_address("10.1.0.1");
    subscribeAll(c, "same");
  }
  EXPECT_EQ(engine.queueOf(topic("same", kPerConn - 1))->connectionCount(), same.size());
  std::deque<Observed> fillers(kFillers);
  for (size_t f = 0; f < fillers.size(); ++f) {
    fillers[f].set_peer_address("10.1.0.1");
    subscribeAll(fillers[f], "filler" + std::to_string(f));
  }
  ASSERT_NE(engine.queueOf(topic("filler" + std::to_string(kFillers - 1), kPerConn - 1)), nullptr);
  Observed late;
  late.set_peer_address("10.1.0.1");
  engine.filter(&late, record("sub", "past the share"));
  EXPECT_EQ(engine.queueOf("past the share"), nullptr) << "a topic past the address's share was made";
  engine.filter(&late, record("sub", topic("same", 0)));
  EXPECT_EQ(engine.queueOf(topic("same", 0))->connectionCount(), same.size() + 1) << "a topic the address holds";

  Observed& earlier = fillers[0];
  earlier.detach(&engine);  // closes, and the engine is not told
  earlier.close();
  earlier.open();
  engine.filter(&earlier, record("sub", "next peer"));
  EXPECT_NE(engine.queueOf("next peer"), nullptr);
  EXPECT_EQ(engine.queueOf(topic("filler0", 0))->connectionCount(), 0u);
  engine.filter(&late, record("sub", "past the share"));
  EXPECT_NE(engine.queueOf("past the share"), nullptr) << "the earlier peer's places stayed taken";
}

// What a pooled object's earlier peer subscribed to is that peer's, also
// while its close notice has not come: whatever the object's next peer sends
// first, the earlier peer's topics no longer deliver to the object, and the
// next peer holds only what it subscribes to itself.
TEST(PubSubEngine, AnEarlierPeersSubscriptionsNeverPassToTheNextOne) {
  SetLogLevel(LIBLOG_CRITICAL);
  const struct {
    const char* first;  // what the next peer sends first
    const char* topic;
  } cases[] = {{"sub", "mine"}, {"unsub", "mine"}, {"unsub", "earlier"}, {"regist", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.topic);
    PubSubSys engine(0);
    Observed conn;
    Observed other;  // keeps the topics subscribed, so they stay
    engine.filter(&other, record("sub", "earlier"));
    engine.filter(&other, record("sub", "mine"));
    engine.filter(&conn, record("sub", "earlier"));
    ASSERT_EQ(engine.queueOf("earlier")->connectionCount(), 2u);
    conn.detach(&engine);  // closes, and the engine is not told
    conn.close();
    conn.open();
    engine.filter(&conn, record(c.first, c.topic));
    EXPECT_EQ(engine.queueOf("earlier")->connectionCount(), 1u) << "the earlier peer's topic still lists the object";
    const bool subscribed = std::string(c.first) == "sub";
    EXPECT_EQ(engine.queueOf("mine")->connectionCount(), subscribed ? 2u : 1u);
    // Its close takes only what it holds itself.
    conn.close();
    EXPECT_EQ(engine.queueOf("earlier")->connectionCount(), 1u);
    EXPECT_EQ(engine.queueOf("mine")->connectionCount(), 1u);
    // Deliveries go to the one subscriber left.
    engine.filter(&other, record("pub", "earlier", "x"));
    ASSERT_EQ(engine.queueOf("earlier")->send(), 1);
    EXPECT_EQ(other.frame_count(), 1u);
    EXPECT_EQ(conn.frame_count(), 0u);
  }
}

}  // namespace

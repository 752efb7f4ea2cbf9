// Publish/subscribe through the real server, over raw sockets: the bytes a
// subscriber receives, the Part's cases, the workers, UDP and the switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"
#include "rylcomm/protocol/Protocol.h"
#include "server_process.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;
using libryl::protocol::TopicProtocol;

std::string record(const std::string& action, const std::string& topic, const std::string& data = "") {
  libryl::protocol::Message m = TopicProtocol(action, topic, data).serialization();
  return std::string(m.data, m.length);
}
std::string topicFrame(const std::string& action, const std::string& topic, const std::string& data = "") {
  return plainFrame(103, record(action, topic, data));
}
size_t countOf(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}
// The server handles a connection's frames in order: once the echo is back,
// the frames before it took effect.
void settle(int fd) {
  ASSERT_TRUE(writeAll(fd, plainFrame(100, "sync")));
  ASSERT_EQ(readFrame(fd, 5000), plainFrame(100, "sync"));
}

class PubSub : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream("/opt/ryl/libryl.ini") << ini();
    server = startRylServer();
    ASSERT_NE(server, nullptr);
  }
  virtual std::string ini() { return "[rylserver]\nloglevel = error\n"; }
  int subscriber(const std::vector<std::string>& topics) {
    int fd = tcpConnect(9999);
    for (const std::string& t : topics) writeAll(fd, topicFrame("sub", t));
    settle(fd);
    return fd;
  }
  std::unique_ptr<TestProcess> server;
};

// Topic "t", data "abc": the subscriber gets the 42-byte frame, the
// publisher nothing.
TEST_F(PubSub, DeliveryBytesAreThePublishersRecord) {
  int sub = subscriber({"t"});
  int pub = tcpConnect(9999);
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", "t", "abc")));
  const std::string expected = topicFrame("pub", "t", "abc");
  ASSERT_EQ(expected.size(), 42u);
  EXPECT_EQ(readFrame(sub, 5000), expected);
  EXPECT_EQ(readExact(pub, 1, 300), "") << "the publisher gets no answer";
  close(sub);
  close(pub);
}

TEST_F(PubSub, CaseTable) {
  // A publisher subscribed to its own topic receives its own messages; two
  // "sub" of one topic deliver once.
  int self = subscriber({"own", "own"});
  ASSERT_TRUE(writeAll(self, topicFrame("pub", "own", "mine")));
  EXPECT_EQ(readFrame(self, 5000), topicFrame("pub", "own", "mine"));
  EXPECT_EQ(readExact(self, 1, 300), "") << "delivered twice";

  // A publication before anyone subscribed reaches nobody later.
  int early = tcpConnect(9999);
  ASSERT_TRUE(writeAll(early, topicFrame("pub", "before", "lost")));
  settle(early);
  std::this_thread::sleep_for(200ms);
  int late = subscriber({"before"});
  EXPECT_EQ(readExact(late, 1, 300), "");

  // A subscriber of two topics closes; the other subscriber still gets both.
  int leaving = subscriber({"a", "b"});
  int staying = subscriber({"a", "b"});
  close(leaving);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(writeAll(early, topicFrame("pub", "a", "1") + topicFrame("pub", "b", "2")));
  std::set<std::string> got = {readFrame(staying, 5000), readFrame(staying, 5000)};
  EXPECT_EQ(got, (std::set<std::string>{topicFrame("pub", "a", "1"), topicFrame("pub", "b", "2")}));

  // "unsub" of a topic not subscribed leaves the own subscriptions alone.
  ASSERT_TRUE(writeAll(staying, topicFrame("unsub", "own") + topicFrame("unsub", "never")));
  settle(staying);
  ASSERT_TRUE(writeAll(early, topicFrame("pub", "a", "3")));
  EXPECT_EQ(readFrame(staying, 5000), topicFrame("pub", "a", "3"));
  // "unsub" of its own topic stops the deliveries.
  ASSERT_TRUE(writeAll(staying, topicFrame("unsub", "a")));
  settle(staying);
  ASSERT_TRUE(writeAll(early, topicFrame("pub", "a", "4")));
  EXPECT_EQ(readExact(staying, 1, 300), "");

  // An action outside the five: an ERROR line naming it, nothing else.
  ASSERT_TRUE(writeAll(early, topicFrame("shout", "a", "x") + topicFrame("unpub", "a")));
  EXPECT_NE(server->waitFor("publisherStub: no such command:shout", 5000), std::string::npos) << server->output();
  EXPECT_NE(server->waitFor("Unpublish error: no such a topic....", 5000), std::string::npos);
  for (int fd : {self, early, late, staying}) close(fd);
}

// One worker or three: every subscriber receives a topic's messages in the
// order they were published, and a subscriber that stops reading delays
// nobody else.
TEST_F(PubSub, OrderAndAStalledSubscriber) {
  int stalled = subscriber({"flow"});
  int reader = subscriber({"flow"});
  int pub = tcpConnect(9999);
  std::string burst, expected;
  for (int i = 0; i < 500; ++i) {
    std::string data = std::to_string(i) + std::string(2000, 'f');
    burst += topicFrame("pub", "flow", data);
    expected += topicFrame("pub", "flow", data);
  }
  ASSERT_TRUE(writeAll(pub, burst));
  std::string got = readExact(reader, expected.size(), 20000);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes, in order";
  for (int fd : {stalled, reader, pub}) close(fd);
}

TEST_F(PubSub, WorkersAreNamedAndUdpSubscriptionsIgnored) {
  std::set<std::string> names = threadNamesOf(server->pid());
  for (const char* n : {"pubsubsys1", "pubsubsys2", "pubsubsys3"}) EXPECT_EQ(names.count(n), 1u) << n;
  EXPECT_EQ(names.count("pubsubsys4"), 0u);
  int udp = udpSocket();
  ASSERT_TRUE(sendTo(udp, 38898, topicFrame("sub", "u")));
  std::this_thread::sleep_for(200ms);
  int pub = tcpConnect(9999);
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", "u", "to whoever sent last")));
  EXPECT_EQ(recvDatagram(udp, 500), "") << "a UDP subscription took effect";
  EXPECT_NE(server->waitFor("pubsub sub over udp ignored", 5000), std::string::npos) << "shown at loglevel error";
  close(pub);
  close(udp);
}

// One connection that subscribes to as many long topics as the whole table
// holds keeps only its share: the others' new topics still deliver. Past its
// share a subscription is refused (one ERROR line for the run) and changes
// nothing; an "unsub" gives a place back, and the next peer starts with none.
TEST_F(PubSub, OneConnectionHoldsOnlyItsShareOfTopics) {
  const size_t share = 256, table = 4096;
  auto name = [](const std::string& who, size_t i) {
    std::string n = who + std::to_string(i);
    n.resize(255, '.');
    return n;
  };
  auto subscribeAll = [&](int fd, const std::string& who, size_t count) {
    std::string frames;
    for (size_t i = 0; i < count; ++i) frames += topicFrame("sub", name(who, i));
    ASSERT_TRUE(writeAll(fd, frames));
    settle(fd);
  };
  int hog = tcpConnect(9999);
  subscribeAll(hog, "hog", table);
  EXPECT_NE(server->waitFor("pubsub subscription refused", 5000), std::string::npos) << server->output();
  int other = subscriber({"fresh"});
  int pub = tcpConnect(9999);
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", "fresh", "news")));
  EXPECT_EQ(readFrame(other, 5000), topicFrame("pub", "fresh", "news")) << "a new topic of another connection";

  // Its last topic within the share delivers, the first beyond it does not.
  ASSERT_TRUE(writeAll(
      pub, topicFrame("pub", name("hog", share), "beyond") + topicFrame("pub", name("hog", share - 1), "within")));
  EXPECT_EQ(readFrame(hog, 5000), topicFrame("pub", name("hog", share - 1), "within"));
  EXPECT_EQ(readExact(hog, 1, 300), "") << "a refused subscription delivers";
  EXPECT_EQ(countOf(server->output(), "pubsub subscription refused"), 1u) << "every refusal of the run was logged";

  // "unsub" of a held topic makes room for one more.
  ASSERT_TRUE(
      writeAll(hog, topicFrame("unsub", name("hog", 0)) + topicFrame("sub", "room") + topicFrame("sub", "no room")));
  settle(hog);
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", "no room", "x") + topicFrame("pub", "room", "y")));
  EXPECT_EQ(readFrame(hog, 5000), topicFrame("pub", "room", "y"));
  EXPECT_EQ(readExact(hog, 1, 300), "");

  // The next peer (most likely on the same connection object) has a whole share.
  close(hog);
  std::this_thread::sleep_for(200ms);
  int next = tcpConnect(9999);
  subscribeAll(next, "next", share);
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", name("next", share - 1), "mine")));
  EXPECT_EQ(readFrame(next, 5000), topicFrame("pub", name("next", share - 1), "mine"));
  for (int fd : {other, pub, next}) close(fd);
}

// Seventeen connections from one address with 256 topics each would fill the
// table. The address keeps only its share (four connections' worth here): a
// new topic of another address, of a loopback and of a unix-domain peer still
// delivers, and so does the last topic within the share; past it a
// subscription changes nothing, with one ERROR line for the run. An "unsub"
// and a closed connection give places back.
TEST_F(PubSub, OneAddressHoldsOnlyItsShareOfTopics) {
  ASSERT_EQ(system("ip addr add 10.77.0.3/24 dev ryl0"), 0) << "a second address in the sandbox";
  const size_t perConnection = 256, share = 1024;
  auto name = [](size_t c, size_t i) { return "a" + std::to_string(c) + "-" + std::to_string(i); };
  std::vector<int> hog;
  for (size_t c = 0; c < 17; ++c) {
    hog.push_back(tcpConnectFrom("10.77.0.2", 9999, "10.77.0.2"));
    ASSERT_GE(hog.back(), 0);
    std::string frames;
    for (size_t i = 0; i < perConnection; ++i) frames += topicFrame("sub", name(c, i));
    ASSERT_TRUE(writeAll(hog.back(), frames));
    settle(hog.back());
  }
  const std::string refused = "pubsub subscription refused: 10.77.0.2 holds 1024 topics, the most one address may";
  EXPECT_NE(server->waitFor(refused, 5000), std::string::npos) << server->output();
  int pub = tcpConnect(9999);
  struct Other {
    const char* what;
    int fd;
  } others[] = {
      {"another address", tcpConnectFrom("10.77.0.3", 9999, "10.77.0.2")},
      {"loopback", tcpConnect(9999)},
      {"unix-domain", unixConnect("/var/tmp/ryl/rylserver")},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.what);
    ASSERT_GE(o.fd, 0);
    ASSERT_TRUE(writeAll(o.fd, topicFrame("sub", o.what)));
    settle(o.fd);
    ASSERT_TRUE(writeAll(pub, topicFrame("pub", o.what, "news")));
    EXPECT_EQ(readFrame(o.fd, 5000), topicFrame("pub", o.what, "news")) << "a new topic of another peer";
    close(o.fd);
  }
  const size_t lastHolder = share / perConnection - 1;
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", name(lastHolder + 1, 0), "beyond") +
                                topicFrame("pub", name(lastHolder, perConnection - 1), "within")));
  EXPECT_EQ(readFrame(hog[lastHolder], 5000), topicFrame("pub", name(lastHolder, perConnection - 1), "within"));
  EXPECT_EQ(readExact(hog[lastHolder + 1], 1, 300), "") << "a subscription past the share delivers";
  EXPECT_EQ(countOf(server->output(), "pubsub subscription refused"), 1u) << "every refusal of the run was logged";

  // An "unsub" makes room for one topic of any of the address's connections.
  const int latecomer = hog.back();
  ASSERT_TRUE(writeAll(hog[0], topicFrame("unsub", name(0, 0))));
  settle(hog[0]);
  ASSERT_TRUE(writeAll(latecomer, topicFrame("sub", "room") + topicFrame("sub", "no room")));
  settle(latecomer);
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", "no room", "x") + topicFrame("pub", "room", "y")));
  EXPECT_EQ(readFrame(latecomer, 5000), topicFrame("pub", "room", "y"));
  EXPECT_EQ(readExact(latecomer, 1, 300), "");

  // A closed connection gives its places back once its loop has ended it.
  close(hog[1]);
  hog[1] = -1;
  int attempt = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const std::string topic = "after close " + std::to_string(attempt++);
        if (!writeAll(latecomer, topicFrame("sub", topic))) return false;
        settle(latecomer);
        writeAll(pub, topicFrame("pub", topic, "z"));
        return readFrame(latecomer, 300) == topicFrame("pub", topic, "z");
      },
      5000, 10));
  for (int fd : hog) {
    if (fd >= 0) close(fd);
  }
  close(pub);
}

// Four addresses, each within its share (four connections of 256 topics),
// would make all 4096 topics: the network makes 3584, with one ERROR line
// for the run of refusals, and the 512 left are for loopback and unix-domain
// peers. Once they are taken too, the table is full for everyone.
TEST_F(PubSub, LocalPeersKeepTopicsOfTheirOwn) {
  const char* const addresses[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"};
  for (const char* a : {"10.77.0.3", "10.77.0.4", "10.77.0.5"}) {
    ASSERT_EQ(system(("ip addr add " + std::string(a) + "/24 dev ryl0").c_str()), 0) << a;
  }
  const size_t perConnection = 256;
  auto name = [](size_t c, size_t i) { return "n" + std::to_string(c) + "-" + std::to_string(i); };
  std::vector<int> network;
  for (size_t c = 0; c < 16; ++c) {
    network.push_back(tcpConnectFrom(addresses[c / 4], 9999, "10.77.0.2"));
    ASSERT_GE(network.back(), 0);
    std::string frames;
    for (size_t i = 0; i < perConnection; ++i) frames += topicFrame("sub", name(c, i));
    ASSERT_TRUE(writeAll(network.back(), frames));
    settle(network.back());
  }
  const std::string reserved =
      "pubsub topic refused: 3584 topics are held, the other 512 are kept for loopback and unix-domain peers";
  EXPECT_NE(server->waitFor(reserved, 5000), std::string::npos) << server->output();
  EXPECT_EQ(countOf(server->output(), "pubsub topic refused:"), 1u) << "once for the run";
  int pub = tcpConnect(9999);
  const size_t lastMade = 3584 / perConnection - 1;
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", name(lastMade, perConnection - 1), "within")));
  EXPECT_EQ(readFrame(network[lastMade], 5000), topicFrame("pub", name(lastMade, perConnection - 1), "within"));

  struct Local {
    const char* what;
    int fd;
  } locals[] = {
      {"loopback", tcpConnect(9999)},
      {"unix-domain", unixConnect("/var/tmp/ryl/rylserver")},
  };
  for (const Local& l : locals) {
    SCOPED_TRACE(l.what);
    ASSERT_GE(l.fd, 0);
    std::string frames;
    for (size_t i = 0; i < perConnection; ++i) frames += topicFrame("sub", l.what + std::to_string(i));
    ASSERT_TRUE(writeAll(l.fd, frames));
    settle(l.fd);
    const std::string last = l.what + std::to_string(perConnection - 1);
    ASSERT_TRUE(writeAll(pub, topicFrame("pub", last, "news")));
    EXPECT_EQ(readFrame(l.fd, 5000), topicFrame("pub", last, "news")) << "a new topic of a local peer";
  }
  // All 4096 are taken: a new topic is refused for a local peer as well, and
  // what the network was refused stays refused.
  int third = unixConnect("/var/tmp/ryl/rylserver");
  ASSERT_TRUE(writeAll(third, topicFrame("sub", "full")));
  settle(third);
  ASSERT_TRUE(writeAll(pub, topicFrame("pub", "full", "x") + topicFrame("pub", name(lastMade + 1, 0), "y")));
  EXPECT_NE(server->waitFor("and 4096 topics are kept at most", 5000), std::string::npos) << server->output();
  settle(pub);
  EXPECT_EQ(readExact(third, 1, 300), "") << "a topic past the table delivers";
  EXPECT_EQ(readExact(network[lastMade + 1], 1, 300), "") << "a topic past the network's part delivers";
  for (int fd : network) close(fd);
  for (const Local& l : locals) close(l.fd);
  for (int fd : {pub, third}) close(fd);
}

// Past 16 MiB of deliveries it does not read (42 MB go out here, a few of
// them into the kernels' buffers), a subscriber is cut off with an ERROR
// line, shown at the installed level; the subscriber that reads gets every
// message in order meanwhile, and the server still stops at once. The
// publisher stays within 4 MB of the reader, so a reader slowed by a busy
// machine never nears its own mark.
TEST_F(PubSub, AStalledSubscriberIsCutOffAtItsMarkAndTheServerStillStops) {
  int stalled = subscriber({"flood"});
  int reader = subscriber({"flood"});
  int pub = tcpConnect(9999);
  std::vector<std::string> frames;
  size_t total = 0;
  for (int i = 0; i < 700; ++i) {
    frames.push_back(topicFrame("pub", "flood", std::to_string(i) + std::string(60000, 'f')));
    total += frames.back().size();
  }
  std::atomic<size_t> received{0};
  std::thread publisher([&] {
    size_t sent = 0;
    for (const std::string& f : frames) {
      eventually([&] { return sent <= received.load() + (4u << 20); }, 30000, 10);
      ASSERT_TRUE(writeAll(pub, f));
      sent += f.size();
    }
  });
  std::string got;
  for (const std::string& f : frames) {
    std::string one = readExact(reader, f.size(), 30000);
    got += one;
    received += one.size();
    if (one.size() < f.size()) break;
  }
  publisher.join();
  std::string burst;
  for (const std::string& f : frames) burst += f;
  EXPECT_TRUE(got == burst) << got.size() << " of " << total << " bytes, in order";
  EXPECT_NE(server->waitFor("peer does not read", 10000), std::string::npos) << server->output();
  // What the kernels hold still comes, then the end.
  EXPECT_TRUE(waitClosed(stalled, 20000)) << "the stalled subscriber was not cut off";
  server->kill(SIGTERM);
  EXPECT_TRUE(server->wait(5000)) << "the server did not stop";
  EXPECT_EQ(server->exitCode(), 0);
  for (int fd : {stalled, reader, pub}) close(fd);
}

// Past the pushed share of the memory budget the peers holding most of it
// are cut, not the one whose delivery went past: subscribers that never read
// park most of the share, then a subscriber of another topic that reads gets
// every large delivery whole, and some of the parked ones go.
class PubSubSmallBudget : public PubSub {
  // A pushed share of 12 MiB, which is also a connection's mark.
  std::string ini() override { return "[rylserver]\nloglevel = error\nmemoryBudget = 48\n"; }
};

TEST_F(PubSubSmallBudget, PastThePushedShareTheLargestHoldersGoNotTheReader) {
  auto unixSubscriber = [&](const std::string& topic) {
    int fd = unixConnect("/var/tmp/ryl/rylserver");
    writeAll(fd, topicFrame("sub", topic));
    settle(fd);
    return fd;
  };
  // Four that never read, each parked with about 3 MiB: 11-12 MiB in all.
  std::vector<int> parked;
  for (int i = 0; i < 4; ++i) parked.push_back(unixSubscriber("parked"));
  int pub = tcpConnect(9999);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writeAll(pub, topicFrame("pub", "parked", std::string(1u << 20, 'p'))));
  settle(pub);
  EXPECT_EQ(countOf(server->output(), "peer does not read"), 0u) << "parked under the share, yet cut";
  int reader = unixSubscriber("live");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string f = topicFrame("pub", "live", std::to_string(i) + std::string(2u << 20, 'l'));
    ASSERT_TRUE(writeAll(pub, f));
    const std::string got = readExact(reader, f.size(), 30000);
    ASSERT_TRUE(got == f) << got.size() << " of " << f.size() << " bytes delivered\n" << server->output();
  }
  settle(reader);
  EXPECT_NE(server->waitFor("peer does not read", 10000), std::string::npos) << "none of the parked ones went";
  int cut = 0;
  for (int fd : parked) cut += waitClosed(fd, 2000) ? 1 : 0;
  EXPECT_GE(cut, 1);
  for (int fd : parked) close(fd);
  close(reader);
  close(pub);
}

class PubSubDisabled : public PubSub {
  std::string ini() override { return "[rylserver]\nloglevel = error\n[pubsub]\nenable = false\n"; }
};

TEST_F(PubSubDisabled, EnableFalseLeavesPort103Unrouted) {
  int fd = tcpConnect(9999);
  ASSERT_TRUE(writeAll(fd, requestFrame(103, 7, 1, 1, record("sub", "t"))));
  EXPECT_EQ(readExact(fd, 21, 5000), rylHeader(1, 103, 13) + zeqHeader(4102, 7, 9, 1));
  EXPECT_EQ(threadNamesOf(server->pid()).count("pubsubsys1"), 0u);
  close(fd);
}

class PubSubOneWorker : public PubSub {
  std::string ini() override { return "[rylserver]\nloglevel = error\n[pubsub]\nthreadNum = 1\n"; }
};

TEST_F(PubSubOneWorker, OneWorkerKeepsTheOrderToo) {
  std::set<std::string> names = threadNamesOf(server->pid());
  EXPECT_EQ(names.count("pubsubsys1"), 1u);
  EXPECT_EQ(names.count("pubsubsys2"), 0u);
  int reader = subscriber({"flow"});
  int pub = tcpConnect(9999);
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += topicFrame("pub", "flow", std::to_string(i));
  ASSERT_TRUE(writeAll(pub, burst));
  EXPECT_TRUE(readExact(reader, burst.size(), 20000) == burst);
  close(reader);
  close(pub);
}

}  // namespace

#include "rylserver/queue/MessageQueue.h"

#include <gtest/gtest.h>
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
#include "rylserver/queue/ThreadPool.h"
#include "test_server.h"
#include "utils/utils_log.h"

namespace {

using libryl::protocol::Message;
using libryl::protocol::TopicProtocol;
using libryl::queue::MessageQueue;
using libryl::queue::ThreadPool;
using namespace rawsock;
using namespace testsrv;
using namespace std::chrono_literals;

Message publication(const std::string& topic, const std::string& data) {
  return TopicProtocol("pub", topic, data).serialization();
}

std::string deliveryOf(const Message& m) {
  return rylHeader(0, 103, static_cast<uint32_t>(m.length)) + std::string(m.data, m.length);
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LIBLOG_ERROR);
    Journal::get().clear();
  }
  // A real server connection, as the server sees it, and the client's socket.
  struct Subscriber {
    int fd;
    IConnection* conn;
    uint64_t generation;
  };
  Subscriber subscriber() {
    int fd = tcpConnect(srv.port);
    size_t before = Journal::get().all().size();
    writeAll(fd, plainFrame(kRecordPort, "sub"));
    readExact(fd, 10);
    Seen s = Journal::get().all().at(before);
    return {fd, s.conn, s.generation};
  }
  InTestServer srv;
};

// Topic "t", data "abc": the 42-byte frame, byte for byte, to every subscriber once.
TEST_F(QueueTest, DeliveryIsThePublicationInAPlainFrameOnPort103) {
  MessageQueue q(MessageQueue::kDefaultCapacity);
  Subscriber a = subscriber(), b = subscriber();
  q.addConnection(a.conn);
  q.addConnection(a.conn);  // once, however often
  q.addConnection(b.conn);
  Message m = publication("t", "abc");
  ASSERT_TRUE(q.recv(m, "t"));
  EXPECT_EQ(q.send(), 1);
  const std::string expected = deliveryOf(m);
  ASSERT_EQ(expected.size(), 42u);
  EXPECT_EQ(readExact(a.fd, 42), expected);
  EXPECT_EQ(readExact(b.fd, 42), expected);
  EXPECT_EQ(readExact(a.fd, 1, 200), "") << "delivered twice";
  EXPECT_EQ(q.send(), -1) << "nothing left";
  close(a.fd);
  close(b.fd);
}

TEST_F(QueueTest, CapacityKeepsTheNewest) {
  struct Case {
    int capacity;
    int published;
    int kept;
  };
  const Case cases[] = {{0, 2, 1}, {1000, 1001, 1000}, {1000, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    MessageQueue q(c.capacity);
    for (int i = 0; i < c.published; ++i) q.recv(publication("t", std::to_string(i)), "t");
    EXPECT_EQ(q.size(), static_cast<size_t>(c.kept));
    Subscriber s = subscriber();
    q.addConnection(s.conn);
    ASSERT_EQ(q.send(), 1);
    // The oldest kept is the first of the newest `kept`.
    EXPECT_EQ(readFrame(s.fd), deliveryOf(publication("t", std::to_string(c.published - c.kept))));
    close(s.fd);
  }
  // Without subscribers a message is taken off and lost.
  MessageQueue lonely(10);
  lonely.recv(publication("t", "x"), "t");
  EXPECT_EQ(lonely.send(), 1);
  EXPECT_EQ(lonely.size(), 0u);
}

// Bytes are bounded beside the count: one message at the frame limit fits,
// more than the bound is refused.
TEST_F(QueueTest, QueuedBytesAreBounded) {
  MessageQueue q(MessageQueue::kDefaultCapacity);
  const std::string big(0xA00000 - 40, 'b');
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += q.recv(publication("t", big), "t") ? 1 : 0;
  EXPECT_EQ(taken, static_cast<int>(MessageQueue::kMaxQueuedBytes / 0xA00000));
  EXPECT_LE(q.queuedBytes(), MessageQueue::kMaxQueuedBytes);
  while (q.send() == 1) {
  }
  EXPECT_EQ(q.queuedBytes(), 0u);
  EXPECT_TRUE(q.recv(publication("t", big), "t")) << "room again once delivered";
}

// A publication refused for the byte bound costs no other message: the ones
// queued before it are all still delivered, the oldest among them too, also
// when the queue was at its count and would have made room for it.
TEST_F(QueueTest, ARefusedPublicationDropsNothingElse) {
  struct Case {
    const char* name;
    int capacity;
    std::vector<size_t> queued;  // data bytes of the messages queued first
    size_t refused;              // data bytes of the one that does not fit
  };
  const size_t tenMiB = 10u << 20;
  const Case cases[] = {
      {"one slot, taken", 1, {5}, MessageQueue::kMaxQueuedBytes},
      {"at the count, near the bytes", 4, {1, tenMiB, tenMiB, tenMiB}, 3u << 20},
      {"below the count, near the bytes", 1000, {3, tenMiB, tenMiB, tenMiB}, 3u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageQueue q(c.capacity);
    std::vector<Message> kept;
    for (size_t i = 0; i < c.queued.size(); ++i) {
      kept.push_back(publication("t", std::to_string(i) + std::string(c.queued[i], 'q')));
      ASSERT_TRUE(q.recv(kept.back(), "t"));
    }
    const uint64_t bytesBefore = q.queuedBytes();
    EXPECT_FALSE(q.recv(publication("t", std::string(c.refused, 'r')), "t")) << "it fits after all";
    EXPECT_EQ(q.size(), kept.size());
    EXPECT_EQ(q.queuedBytes(), bytesBefore);
    Subscriber s = subscriber();
    q.addConnection(s.conn);
    for (size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(q.send(), 1);
      const std::string expected = deliveryOf(kept[i]);
      const std::string got = readExact(s.fd, expected.size(), 10000);
      EXPECT_TRUE(got == expected) << got.size() << " bytes, not the message queued " << i << "th";
    }
    EXPECT_EQ(q.send(), -1);
    close(s.fd);
  }
}

// A subscriber that closed never passes a delivery on to the next peer of
// its pooled connection object.
TEST_F(QueueTest, StaleSubscriberNeverReachesTheNextPeer) {
  MessageQueue q(MessageQueue::kDefaultCapacity);
  Subscriber old = subscriber();
  q.addConnection(old.conn);
  close(old.fd);
  eventually([] { return ISocketServer::get_conn_num() == 0; }, 3000, 10);
  Subscriber next = subscriber();  // most likely the same object
  q.recv(publication("t", "for the old one"), "t");
  EXPECT_EQ(q.send(), 1);
  EXPECT_EQ(readExact(next.fd, 1, 300), "") << "a delivery reached the next peer";
  close(next.fd);
}

// A subscriber that stops reading holds up nobody: the others get every
// message and the delivery returns.
TEST_F(QueueTest, StalledSubscriberDelaysNobody) {
  MessageQueue q(MessageQueue::kDefaultCapacity);
  Subscriber stalled = subscriber();
  int small = 4096;
  setsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Subscriber reader = subscriber();
  q.addConnection(stalled.conn);
  q.addConnection(reader.conn);
  const std::string data(60000, 'd');
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    Message m = publication("t", data + std::to_string(i));
    expected += deliveryOf(m);
    q.recv(m, "t");
  }
  std::string got;
  std::thread drain([&] { q.drain(); });
  got = readExact(reader.fd, expected.size(), 20000);
  drain.join();
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
  close(stalled.fd);
  close(reader.fd);
}

// One task per topic at a time keeps the topic's order with any number of
// workers.
TEST_F(QueueTest, OrderHoldsWithOneAndWithThreeWorkers) {
  for (size_t workers : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(workers);
    ThreadPool pool(workers, "pubsubsys");
    MessageQueue q(MessageQueue::kDefaultCapacity);
    Subscriber s = subscriber();
    q.addConnection(s.conn);
    std::string expected;
    std::atomic<int> running{0}, mostAtOnce{0};
    // Fewer than the capacity: none may be dropped however the workers lag.
    for (int i = 0; i < 900; ++i) {
      Message m = publication("t", "message " + std::to_string(i));
      expected += deliveryOf(m);
      q.recv(m, "t");
      if (q.claimTask()) {
        pool.enques([&] {
          int now = ++running;
          int seen = mostAtOnce.load();
          while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
          }
          q.drain();
          --running;
        });
      }
    }
    std::string got = readExact(s.fd, expected.size(), 20000);
    EXPECT_TRUE(got == expected) << "deliveries out of order or missing: " << got.size() << " of " << expected.size()
                                 << " bytes";
    pool.stop();
    EXPECT_EQ(mostAtOnce.load(), 1) << "two delivery tasks of one topic ran at once";
    close(s.fd);
  }
}

TEST(PublishingWorkers, NamedStoppedPromptlyAndRefuseLateTasks) {
  SetLogLevel(LIBLOG_ERROR);
  auto pool = std::make_unique<ThreadPool>(3, "pubsubsys");
  std::set<std::string> names = threadNamesOf(getpid());
  for (const char* n : {"pubsubsys1", "pubsubsys2", "pubsubsys3"}) EXPECT_EQ(names.count(n), 1u) << n;
  std::atomic<int> ran{0};
  pool->enques([&] { ++ran; }).wait();
  EXPECT_EQ(ran.load(), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool->stop(), 0);  // all three wait for tasks
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(pool->enques([&] { ++ran; }).valid()) << "a stopped pool refuses tasks";
  EXPECT_EQ(pool->threadCount(), 0u);
  pool.reset();
  EXPECT_EQ(ran.load(), 1);
  // No workers: a task waits and never runs.
  ThreadPool none(0, "pubsubsys");
  auto f = none.enques([&] { ++ran; });
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  none.stop();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace

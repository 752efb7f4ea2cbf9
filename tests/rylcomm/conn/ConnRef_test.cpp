// The connection reference and the observed set, on the fake connection,
// which opens, closes and refuses sends as a pooled server connection does.
#include "rylcomm/conn/ConnRef.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_connection.h"

namespace {

int sendText(const ConnRef& ref, const std::string& text) {
  struct iovec part = {const_cast<char*>(text.data()), text.size()};
  return ref.send_parts(&part, 1);
}

// A reference names one peer: once its pooled object serves the next one, a
// send through it is refused and writes nothing, while a reference taken now
// reaches the new peer.
TEST(ConnRef, AStaleReferenceReachesNobodyAfterReuse) {
  FakeConnection conn(ConnKind::Tcp);
  const ConnRef first = ConnRef::Of(&conn);
  EXPECT_EQ(sendText(first, "one"), 0);
  EXPECT_TRUE(first.isNow(&conn));
  conn.close();
  EXPECT_EQ(sendText(first, "closed"), -1);
  conn.open();
  const ConnRef second = ConnRef::Of(&conn);
  EXPECT_FALSE(first.isNow(&conn));
  EXPECT_FALSE(first.samePeer(second));
  EXPECT_TRUE(second.samePeer(ConnRef::Of(&conn)));
  EXPECT_EQ(sendText(first, "stale"), -1);
  EXPECT_EQ(sendText(second, "two"), 0);
  EXPECT_EQ(conn.frames, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(sendText(ConnRef::Of(nullptr), "none"), -1);
  EXPECT_FALSE(ConnRef().isNow(nullptr));
}

// Counts the closes it is told of, and forgets the connection as a holder does.
class Holder : public IObserverConn {
 public:
  void NotifyConnEvent(IConnection* conn) override {
    ++told;
    observed.forget(conn);
  }
  ObservedConns observed{this};
  int told = 0;
};

// Observed once per binding however often the holder asks, told once per
// close, and observed again for the next peer; a release detaches.
TEST(ObservedConns, OncePerGenerationAndAgainAfterReuse) {
  FakeConnection conn(ConnKind::Tcp);
  Holder holder;
  struct Step {
    const char* what;
    int observes;
    bool closeAfter;
    int toldAfter;
  };
  const Step steps[] = {
      {"first peer", 3, true, 1},
      {"next peer of the same object", 2, true, 2},
      {"a third peer", 1, false, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (int i = 0; i < step.observes; ++i) holder.observed.observe(&conn);
    EXPECT_EQ(conn.observer_count(), 1u);
    EXPECT_TRUE(holder.observed.observes(&conn));
    if (step.closeAfter) {
      conn.close();
      EXPECT_FALSE(holder.observed.observes(&conn));
      EXPECT_EQ(holder.observed.size(), 0u);
      conn.open();
    }
    EXPECT_EQ(holder.told, step.toldAfter);
  }
  // A generation that moved on without the holder being told (it missed
  // nothing: the list is fresh) is observed again, once.
  FakeConnection other(ConnKind::Unix, 7);
  holder.observed.observe(&other);
  other.detachAll();
  other.open();
  holder.observed.observe(&other);
  holder.observed.observe(&other);
  EXPECT_EQ(other.observer_count(), 1u);
  holder.observed.release(&conn);
  EXPECT_EQ(conn.observer_count(), 0u);
  conn.close();
  EXPECT_EQ(holder.told, 2) << "told of a close after the release";
}

}  // namespace

// The send round on its own: which connections it lists, what it flushes and
// when, seen through outputs that only record their flushes. The gathering
// on real connections is tested in tcp_conn_test.
#include "rylcore/send_round.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Flushes = std::vector<std::pair<char, uint64_t>>;

// Records every flush it is told of, with its name, into a shared log.
class RecordingOutput : public RoundOutput {
 public:
  RecordingOutput(char name, Flushes& log) : m_name(name), m_log(log) {}
  void flush_round(uint64_t generation) override { m_log.emplace_back(m_name, generation); }

 private:
  const char m_name;
  Flushes& m_log;
};

// What a connection's send does on this thread: gathered while a round or a
// batch is open, written at once otherwise (nothing to list then).
bool send(RecordingOutput& conn, uint64_t generation) {
  send_round::State& s = send_round::current();
  if (!send_round::gathering(s)) return false;
  send_round::enlist(s, &conn, generation);
  return true;
}

std::string listedNames(const std::vector<std::pair<RoundOutput*, uint64_t>>& listed, const RoundOutput* a,
                        const RoundOutput* b) {
  std::string names;
  for (const auto& entry : listed) names += entry.first == a ? 'A' : entry.first == b ? 'B' : '?';
  return names;
}

class SendRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const send_round::State& s = send_round::current();
    ASSERT_FALSE(send_round::gathering(s)) << "a round left open by an earlier test";
    ASSERT_TRUE(s.listed.empty());
  }
  Flushes log;
  RecordingOutput a{'A', log}, b{'B', log};
  const char request[64] = {};
};

// A connection is listed once per run of sends to it, with the generation of
// the run's first send; finish flushes each entry once, in order, with that
// generation, and leaves nothing for a second finish.
TEST_F(SendRoundTest, EachRunOfSendsIsListedOnceAndFlushedWithItsGeneration) {
  struct Case {
    const char* sends;  // connection names, one send each
    const char* listed;
  };
  const Case cases[] = {
      {"AABA", "ABA"}, {"A", "A"}, {"ABBBAA", "ABA"}, {"BBBB", "B"}, {"ABAB", "ABAB"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sends);
    log.clear();
    send_round::SendBatch batch;
    Flushes expected;
    uint64_t generation = 10;
    char previous = 0;
    for (const char* p = c.sends; *p; ++p, ++generation) {
      ASSERT_TRUE(send(*p == 'A' ? a : b, generation));
      if (*p != previous) expected.emplace_back(*p, generation);
      previous = *p;
    }
    send_round::State& s = send_round::current();
    EXPECT_EQ(listedNames(s.listed, &a, &b), c.listed);
    EXPECT_TRUE(log.empty()) << "a send flushed before the round ended";
    send_round::finish();
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(s.listed.empty());
    send_round::finish();
    EXPECT_EQ(log, expected) << "a second finish flushed again";
  }
  EXPECT_FALSE(send_round::gathering(send_round::current())) << "the batch did not close";
}

// Only the reader whose round runs ends it early; what it gathered is
// flushed then, its request bytes are no longer kept by reference, and the
// round itself goes on until it ends.
TEST_F(SendRoundTest, EndIfReadingActsOnlyForTheReaderWhoseRoundRuns) {
  struct Case {
    const char* name;
    bool readRound;  // else a batch keeping memory by reference
    bool asksTheReader;
    bool ends;
  };
  const Case cases[] = {
      {"the reader of the round", true, true, true},
      {"another connection, inside a read round", true, false, false},
      {"a connection, inside a batch", false, true, false},
  };
  const int reader = 0, other = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    {
      std::unique_ptr<send_round::ReadRound> round;
      std::unique_ptr<send_round::SendBatch> batch;
      if (c.readRound) {
        round.reset(new send_round::ReadRound(&reader, request, request + sizeof request));
      } else {
        batch.reset(new send_round::SendBatch(true));
      }
      ASSERT_TRUE(send(a, 3));
      ASSERT_TRUE(send_round::current().refs.holds(request + 8, 8));
      send_round::end_if_reading(c.asksTheReader ? &reader : &other);
      EXPECT_EQ(log, (c.ends ? Flushes{{'A', 3}} : Flushes()));
      EXPECT_EQ(send_round::current().refs.holds(request + 8, 8), !c.ends);
      EXPECT_TRUE(send_round::gathering(send_round::current())) << "the round must run on to its end";
      ASSERT_TRUE(send(b, 4));
    }
    EXPECT_EQ(log, (Flushes{{'A', 3}, {'B', 4}}))
        << "each gathered send flushed once, by the round's end at the latest";
    EXPECT_FALSE(send_round::gathering(send_round::current()));
  }
}

// A batch opened while this thread already gathers adds nothing: it changes
// neither what may be kept by reference nor the list, its end flushes
// nothing, and the enclosing round or batch flushes everything at its end.
TEST_F(SendRoundTest, ABatchInsideARoundOrABatchAddsNothing) {
  struct Case {
    const char* name;
    bool outerIsReadRound;  // else a batch keeping memory by reference
    bool innerByReference;
  };
  const Case cases[] = {
      {"copying batch in a read round", true, false},
      {"by-reference batch in a read round", true, true},
      {"copying batch in a by-reference batch", false, false},
      {"by-reference batch in a by-reference batch", false, true},
  };
  const int reader = 0;
  const char elsewhere[16] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    {
      std::unique_ptr<send_round::ReadRound> round;
      std::unique_ptr<send_round::SendBatch> outer;
      if (c.outerIsReadRound) {
        round.reset(new send_round::ReadRound(&reader, request, request + sizeof request));
      } else {
        outer.reset(new send_round::SendBatch(true));
      }
      const bool keepsElsewhere = !c.outerIsReadRound;
      ASSERT_TRUE(send(a, 1));
      {
        send_round::SendBatch inner(c.innerByReference);
        EXPECT_TRUE(send_round::current().refs.holds(request, sizeof request));
        EXPECT_EQ(send_round::current().refs.holds(elsewhere, sizeof elsewhere), keepsElsewhere);
        ASSERT_TRUE(send(a, 1));
        ASSERT_TRUE(send(b, 2));
      }
      EXPECT_TRUE(log.empty()) << "the inner batch flushed at its end";
      EXPECT_TRUE(send_round::gathering(send_round::current())) << "the inner batch closed the outer round";
      EXPECT_TRUE(send_round::current().refs.holds(request, sizeof request));
      EXPECT_EQ(send_round::current().refs.holds(elsewhere, sizeof elsewhere), keepsElsewhere);
      ASSERT_TRUE(send(a, 1));
    }
    EXPECT_EQ(log, (Flushes{{'A', 1}, {'B', 2}, {'A', 1}}));
    EXPECT_FALSE(send_round::gathering(send_round::current()));
    EXPECT_FALSE(send_round::current().refs.holds(request, sizeof request));
  }
}

// A read round ends on every way out of its scope; one that finished
// already flushes nothing again when destroyed. Outside a round nothing is
// gathered and nothing is kept by reference.
TEST_F(SendRoundTest, AReadRoundEndsWhenDestroyedUnlessItFinished) {
  const int reader = 0;
  for (bool finishFirst : {false, true}) {
    SCOPED_TRACE(finishFirst ? "finished, then destroyed" : "destroyed only");
    log.clear();
    {
      send_round::ReadRound round(&reader, request, request + sizeof request);
      EXPECT_EQ(send_round::current().reader, &reader);
      EXPECT_TRUE(send_round::current().refs.holds(request, sizeof request));
      EXPECT_FALSE(send_round::current().refs.holds(request, sizeof request + 1)) << "kept past the request";
      ASSERT_TRUE(send(b, 7));
      ASSERT_TRUE(send(a, 8));
      if (finishFirst) {
        round.finish();
        EXPECT_EQ(log, (Flushes{{'B', 7}, {'A', 8}}));
        EXPECT_FALSE(send_round::gathering(send_round::current()));
        EXPECT_FALSE(send(a, 9)) << "sends after the round's finish were still gathered";
      } else {
        EXPECT_TRUE(log.empty());
      }
    }
    EXPECT_EQ(log, (Flushes{{'B', 7}, {'A', 8}}));
    EXPECT_FALSE(send_round::gathering(send_round::current()));
    EXPECT_EQ(send_round::current().reader, nullptr);
    EXPECT_FALSE(send_round::current().refs.holds(request, 1));
    EXPECT_TRUE(send_round::current().listed.empty());
  }
}

// A copying batch keeps nothing by reference; a by-reference one anything.
// Another thread's round is its own: it neither gathers nor sees this one's.
TEST_F(SendRoundTest, ABatchBelongsToItsThreadAndKeepsWhatItsOpenerVouchesFor) {
  for (bool byReference : {false, true}) {
    SCOPED_TRACE(byReference ? "by reference" : "copying");
    log.clear();
    {
      send_round::SendBatch batch(byReference);
      EXPECT_EQ(send_round::current().refs.holds(request, sizeof request), byReference);
      ASSERT_TRUE(send(a, 5));
      bool otherGathers = true;
      size_t otherListed = 1;
      std::thread other([&] {
        otherGathers = send(b, 6);
        otherListed = send_round::current().listed.size();
      });
      other.join();
      EXPECT_FALSE(otherGathers) << "another thread's send joined this thread's batch";
      EXPECT_EQ(otherListed, 0u);
      EXPECT_EQ(listedNames(send_round::current().listed, &a, &b), "A");
    }
    EXPECT_EQ(log, (Flushes{{'A', 5}}));
    EXPECT_FALSE(send_round::current().refs.holds(request, 1));
  }
}

}  // namespace

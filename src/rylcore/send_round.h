#pragma once
// The send round of a thread: while one is open, the sends this thread makes
// on server connections are gathered per connection and leave together when
// it ends, one write per connection. A loop thread opens one for each read
// round of a connection (the replies to everything that one read brought);
// a worker that delivers many messages to many connections opens a batch.
//
// Thread-local: everything here belongs to the calling thread, and a round
// never sees another thread's sends. Only bytes a round says stay put (the
// request being read, or memory its opener vouches for) are kept by
// reference; everything else a send hands in is copied before it returns.
#include <cstdint>
#include <utility>
#include <vector>

#include "rylcore/output_queue.h"

// A connection that gathered output in a round, told to write it when the
// round ends, with the generation it had when it gathered (a connection that
// serves another peer by then drops nothing of the new peer's and sends none
// of the old one's).
class RoundOutput {
 public:
  virtual void flush_round(uint64_t generation) = 0;

 protected:
  ~RoundOutput() = default;
};

namespace send_round {

struct State {
  // The connection whose read round runs, null outside one.
  const void* reader = nullptr;
  // A send batch is open.
  bool batch = false;
  // What the round's sends may keep by reference.
  OutputQueue::RefRange refs;
  std::vector<std::pair<RoundOutput*, uint64_t>> listed;
};

// This thread's round.
State& current();

// Inside a read round or a batch: sends gather instead of writing.
inline bool gathering(const State& s) { return s.reader != nullptr || s.batch; }

// Notes that conn gathered output; once per run of sends to it. False when
// no memory could be had to list it: the caller flushes its output itself
// then, at once (nothing throws).
bool enlist(State& s, RoundOutput* conn, uint64_t generation) noexcept;

// Every connection that gathered output writes (or copies) what it holds.
// A flush only writes and copies, it never sends anew: the list stays put.
// A flush that throws is reported, and the others still run (a round ends
// in destructors, where nothing may escape).
void finish() noexcept;

// Ends reader's read round early when one runs (the reader is closing, and
// what was gathered may point into the receive block its next peer reuses).
void end_if_reading(const void* reader);

// A read round of reader, whose bytes between begin and end stay in place
// until the round ends: at finish() or, on every other way out, at
// destruction.
class ReadRound {
 public:
  ReadRound(const void* reader, const char* begin, const char* end);
  ~ReadRound() { finish(); }
  ReadRound(const ReadRound&) = delete;
  ReadRound& operator=(const ReadRound&) = delete;
  void finish();
};

// Parts are copied, unless the opener says the memory they point to
// outlives the batch; at the end what the sockets do not take is copied.
// Inside a read round, or another batch, it adds nothing: that one already
// gathers.
class SendBatch {
 public:
  explicit SendBatch(bool memoryOutlivesBatch = false);
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

 private:
  bool m_opened = false;
};

}  // namespace send_round

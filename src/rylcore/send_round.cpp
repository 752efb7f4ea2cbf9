/*
 * Keeps one State per thread: a ReadRound or SendBatch sets the reader or batch flag and the
 * reference range, sends enlist their connection, and finish() flushes each listed entry once and
 * empties the list. Each way out of a round resets the range, so it never outlives the memory it
 * names.
 */
#include "rylcore/send_round.h"

#include <exception>

#include "utils/utils_log.h"

namespace send_round {

namespace {
thread_local State t_round;
}  // namespace

State& current() { return t_round; }

bool enlist(State& s, RoundOutput* conn, uint64_t generation) noexcept {
  // Back-to-back sends to one connection list it once; reached again after another connection, it
  // is listed and flushed again.
  if (!s.listed.empty() && s.listed.back().first == conn) return true;
  // Room is reserved ahead, doubling from 16 (16, 32, 64), so that emplace_back cannot throw.
  if (s.listed.size() == s.listed.capacity()) {
    try {
      s.listed.reserve(s.listed.capacity() < 16 ? 16 : s.listed.capacity() * 2);
    } catch (...) {
      return false;
    }
  }
  s.listed.emplace_back(conn, generation);  // within the room: asks for no memory
  return true;
}

void finish() noexcept {
  State& s = t_round;
  for (const auto& entry : s.listed) {
    try {
      try {
        entry.first->flush_round(entry.second);
      } catch (const std::exception& e) {
        RYL_ERROR("flush of a send round threw: %s", e.what());
      } catch (...) {
        RYL_ERROR("flush of a send round threw");
      }
    } catch (...) {
      // The report itself failed: nothing may leave a round's end.
    }
  }
  s.listed.clear();
}

void end_if_reading(const void* reader) {
  State& s = t_round;
  // Only this reader's round ends; another reader's keeps gathering.
  if (s.reader != reader) return;
  finish();
  s.refs = OutputQueue::RefRange();
}

ReadRound::ReadRound(const void* reader, const char* begin, const char* end) {
  t_round.reader = reader;
  t_round.refs = OutputQueue::RefRange::Of(begin, end);
}

void ReadRound::finish() {
  State& s = t_round;
  if (s.reader == nullptr) return;
  send_round::finish();
  s.reader = nullptr;
  s.refs = OutputQueue::RefRange();
}

SendBatch::SendBatch(bool memoryOutlivesBatch) {
  State& s = t_round;
  // Nested, m_opened stays false, so the destructor leaves the outer round alone.
  if (gathering(s)) return;
  s.batch = true;
  s.refs = memoryOutlivesBatch ? OutputQueue::RefRange::Anywhere() : OutputQueue::RefRange();
  m_opened = true;
}

SendBatch::~SendBatch() {
  if (!m_opened) return;
  send_round::finish();
  State& s = t_round;
  s.batch = false;
  s.refs = OutputQueue::RefRange();
}

}  // namespace send_round

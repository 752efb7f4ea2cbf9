#include "rylcore/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct SocketPair {
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  std::string drain() {
    std::string out;
    char buf[65536];
    ssize_t r;
    while ((r = read(fds[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
    return out;
  }
  int fds[2] = {-1, -1};
};

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
  return s;
}

// Lets the peer read until the queue is empty; what it read must be expected.
void expectStream(OutputQueue& q, SocketPair& sp, const std::string& expected) {
  std::string got;
  while (!q.empty()) {
    got += sp.drain();
    q.flush(sp.fds[0], true);
  }
  got += sp.drain();
  EXPECT_TRUE(got == expected) << "the stream differs from the frames appended (" << got.size() << " of "
                               << expected.size() << " bytes)";
}

void appendFrame(OutputQueue& q, const std::string& head, const std::string& body, OutputQueue::RefRange refs) {
  struct iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                           {const_cast<char*>(body.data()), body.size()}};
  q.append(parts, 2, refs);
}

// Bytes kept by reference must be copied by the flush that leaves them
// pending: the caller reuses its memory right after.
TEST(OutputQueue, ReferencedBytesSurviveTheirOwnerOnceFlushed) {
  SocketPair sp;
  OutputQueue q;
  std::string expected;
  std::vector<char> block(1 << 20);
  OutputQueue::RefRange refs = OutputQueue::RefRange::Of(block.data(), block.data() + block.size());
  for (int round = 0; round < 4; ++round) {
    // A "round": frames point into the block, then one flush, then the block
    // is overwritten as the next read would.
    const size_t before = q.pending();
    size_t added = 0;
    for (int f = 0; f < 8; ++f) {
      std::string body = pattern(20000 + f, round * 8 + f);
      std::copy(body.begin(), body.end(), block.begin() + f * 30000);
      std::string head = "H" + std::to_string(round) + ":" + std::to_string(f);
      struct iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {block.data() + f * 30000, body.size()}};
      q.append(parts, 2, refs);
      expected += head + body;
      added += head.size() + body.size();
    }
    EXPECT_EQ(q.pending(), before + added) << "pending counts every byte, referenced or copied";
    // Odd rounds do not write, as when the loop already waits for room.
    OutputQueue::FlushResult r = q.flush(sp.fds[0], round % 2 == 0);
    EXPECT_EQ(r, OutputQueue::kPending) << "the small socket cannot take it all";
    std::fill(block.begin(), block.end(), 'X');
  }
  expectStream(q, sp, expected);
}

// A reply's small first part that the bytes just before its referenced
// body repeat (an echo's header is its request's) is sent from the request
// bytes; one that differs, or whose bytes there lie outside what may be
// referenced, is sent as given. Replies to frames read one after the other
// leave as one piece, and still whole once the block is overwritten.
TEST(OutputQueue, AHeaderTheRequestBytesRepeatIsSentFromThem) {
  SocketPair sp;
  OutputQueue q;
  std::vector<char> block(1 << 18, 'X');
  // The header of the first frame would lie before the block: never read.
  const size_t start = 0;
  std::string expected;
  size_t at = start;
  for (int f = 0; f < 12; ++f) {
    const std::string body = pattern(600 + 50 * f, f);
    std::string head = "hdr" + std::to_string(100 + f);  // 6 bytes
    if (f > 0) {
      std::copy(head.begin(), head.end(), block.begin() + static_cast<long>(at));
      at += head.size();
    }
    std::copy(body.begin(), body.end(), block.begin() + static_cast<long>(at));
    if (f % 3 == 2) head = "HDR" + std::to_string(100 + f);  // differs from the request's
    const OutputQueue::RefRange refs = OutputQueue::RefRange::Of(block.data() + start, block.data() + block.size());
    struct iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {block.data() + at, body.size()}};
    ASSERT_TRUE(q.append(parts, 2, refs));
    expected += head + body;
    at += body.size();
  }
  EXPECT_EQ(q.pending(), expected.size());
  EXPECT_EQ(q.flush(sp.fds[0], true), OutputQueue::kPending) << "the small socket cannot take it all";
  std::fill(block.begin(), block.end(), 'Y');
  expectStream(q, sp, expected);
}

// The ring keeps its bytes in order whatever the front and the tail do:
// appends that wrap round the end of the area, front parts that leave, and
// growth while the bytes lie in two parts, checked against a plain string.
TEST(ByteRing, KeepsOrderAcrossWrapsAndGrowth) {
  ByteRing ring;
  std::string model;
  auto held = [&] {
    struct iovec parts[2];
    const int n = ring.parts(parts);
    std::string out;
    for (int i = 0; i < n; ++i) out.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return out;
  };
  bool wrapped = false;
  size_t grown = 0, capacity = 0;
  for (int step = 0; step < 2000; ++step) {
    const std::string bytes = pattern(static_cast<size_t>(1 + (step * 7919) % 3000), step);
    ASSERT_TRUE(ring.append(bytes.data(), bytes.size()));
    model += bytes;
    const size_t leave = std::min(model.size(), static_cast<size_t>((step * 104729) % 3500));
    ring.consume(leave);
    model.erase(0, leave);
    struct iovec parts[2];
    wrapped = wrapped || ring.parts(parts) == 2;
    if (ring.capacity() != capacity) {
      ++grown;
      capacity = ring.capacity();
    }
    ASSERT_EQ(ring.size(), model.size()) << "step " << step;
    ASSERT_TRUE(held() == model) << "step " << step;
  }
  EXPECT_TRUE(wrapped) << "the bytes never wrapped round the area";
  EXPECT_GT(grown, 1u) << "the ring never grew";
  ring.consume(ring.size());
  EXPECT_TRUE(ring.empty());
  struct iovec parts[2];
  EXPECT_EQ(ring.parts(parts), 0);
}

TEST(OutputQueue, OrderHoldsAcrossPartialWritesAndLaterFrames) {
  SocketPair sp;
  OutputQueue q;
  std::string expected, got;
  for (int i = 0; i < 300; ++i) {
    std::string head = "<" + std::to_string(i) + ">";
    std::string body = pattern(static_cast<size_t>((i * 997) % 5000), i);
    appendFrame(q, head, body, OutputQueue::RefRange::Anywhere());
    expected += head + body;
    q.flush(sp.fds[0], true);  // whatever stays is copied: head and body die here
    if (i % 7 == 0) got += sp.drain();
  }
  EXPECT_GT(q.pending(), 0u);
  while (!q.empty()) {
    got += sp.drain();
    q.flush(sp.fds[0], true);
  }
  got += sp.drain();
  EXPECT_TRUE(got == expected);
}

// A queue that backed up keeps its large storage once drained, so the next
// back-up reuses it; trim() gives it back, but never while bytes wait.
TEST(OutputQueue, LargeStorageOutlivesADrainUntilTrimmed) {
  SocketPair sp;
  OutputQueue q;
  std::string expected, got;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 40; ++i) {
      std::string body = pattern(16384, i + round * 40);
      appendFrame(q, "h" + std::to_string(i), body, OutputQueue::RefRange());
      expected += "h" + std::to_string(i) + body;
    }
    ASSERT_EQ(q.flush(sp.fds[0], true), OutputQueue::kPending);
    const size_t held = q.storage();
    ASSERT_GT(held, OutputQueue::kKeepBytes);
    q.trim();
    EXPECT_EQ(q.storage(), held) << "trimmed while bytes were waiting";
    while (!q.empty()) {
      got += sp.drain();
      q.flush(sp.fds[0], true);
    }
    EXPECT_GT(q.storage(), OutputQueue::kKeepBytes) << "a drain gave the storage back";
  }
  got += sp.drain();
  EXPECT_TRUE(got == expected);
  q.trim();
  EXPECT_LE(q.storage(), OutputQueue::kKeepBytes);
}

// Charged frames, interleaved with others and with each other, give their
// share back exactly the bytes the socket has taken, partly written frames
// included; clearing the queue gives back the rest at once.
TEST(OutputQueue, ChargedBytesGoBackAsTheSocketTakesThem) {
  SocketPair sp;
  OutputQueue q;
  auto a = std::make_shared<OutputShare>(size_t{1} << 30, true);
  auto b = std::make_shared<OutputShare>(size_t{1} << 30, true);
  // Each frame's place in the stream, and whose it is (null: the peer's own).
  struct Placed {
    OutputShare* share;
    uint64_t begin, end;
  };
  std::vector<Placed> layout;
  uint64_t queued = 0;  // in the stream of this round's frames
  // a a own b a b b own a: runs of one share, and switches.
  OutputShare* const order[] = {a.get(), a.get(), nullptr, b.get(), a.get(), b.get(), b.get(), nullptr, a.get()};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    uint64_t written = 0;
    for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i) {
      const std::string body = pattern(3000 + 1700 * i, static_cast<int>(i));
      struct iovec parts[2] = {{const_cast<char*>("hd"), 2}, {const_cast<char*>(body.data()), body.size()}};
      const size_t bytes = 2 + body.size();
      if (order[i] == nullptr) {
        ASSERT_TRUE(q.append(parts, 2, OutputQueue::RefRange()));
      } else {
        const std::shared_ptr<OutputShare>& share = order[i] == a.get() ? a : b;
        ASSERT_TRUE(share->take(bytes));
        ASSERT_TRUE(q.append_charged(parts, 2, OutputQueue::RefRange(), share, bytes));
      }
      layout.push_back({order[i], queued, queued + bytes});
      queued += bytes;
    }
    auto expectHeld = [&](uint64_t taken) {
      uint64_t wantA = 0, wantB = 0;
      for (const Placed& p : layout) {
        const uint64_t left = p.end > taken ? p.end - (p.begin > taken ? p.begin : taken) : 0;
        if (p.share == a.get()) wantA += left;
        if (p.share == b.get()) wantB += left;
      }
      EXPECT_EQ(a->held(), wantA) << "after " << taken << " bytes";
      EXPECT_EQ(b->held(), wantB) << "after " << taken << " bytes";
      EXPECT_EQ(q.charged(), wantA + wantB);
    };
    if (round == 0) {
      // Drained in small steps: every partial write is given back as it goes.
      while (!q.empty()) {
        q.flush(sp.fds[0], true);
        written += sp.drain().size();
        ASSERT_EQ(written + q.pending(), queued);
        expectHeld(written);
      }
    } else {
      q.flush(sp.fds[0], true);
      ASSERT_GT(q.charged(), 0u);
      q.clear();
      EXPECT_EQ(a->held(), 0u);
      EXPECT_EQ(b->held(), 0u);
      EXPECT_EQ(q.charged(), 0u);
    }
    layout.clear();
    queued = 0;
  }
}

TEST(OutputQueue, SocketErrorEmptiesTheQueue) {
  SocketPair sp;
  close(sp.fds[1]);
  sp.fds[1] = -1;
  OutputQueue q;
  appendFrame(q, "head", pattern(3000, 1), OutputQueue::RefRange());
  EXPECT_EQ(q.flush(sp.fds[0], true), OutputQueue::kSocketError);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.flush(sp.fds[0], true), OutputQueue::kDrained);
}

}  // namespace

/*
 * Tests SendBuf and RecvBuf, byte queues backed by blocks from the shared CBufPool: data is
 * appended, consumed from the front with pop, written to or read from a socket, and the block
 * moves into the next size class when more room is needed. The socket tests use a Unix stream
 * socketpair, one end nonblocking wherever a call must not wait, with readAll draining the other
 * end in a helper thread so that a blocking write can finish.
 */
#include "rylcomm/buffer/reactor_buf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "utils/ObjectPoolBase.h"

namespace {

// The buffers take blocks from this process-wide pool, so its free counts show when a block is
// returned.
CBufPool& pool() { return utility::Singleton<CBufPool>::instance(); }

struct SocketPair {
  SocketPair() {
    // SOCK_CLOEXEC keeps the descriptors out of any child process; a failure throws, which fails
    // the test.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  }
  ~SocketPair() {
    // Ends already closed through closeEnd are marked -1 and skipped, so no descriptor is closed
    // twice.
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void nonblocking(int i) { fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK); }
  void closeEnd(int i) {
    close(fds[i]);
    fds[i] = -1;
  }
  int fds[2] = {-1, -1};
};

std::string readAll(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, &out[got], n - got);
    // Stops at end of stream or on error and returns what arrived, so missing bytes show up as a
    // short string instead of a hang.
    if (r <= 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

TEST(ReactorBuf, PopAndClear) {
  SendBuf buf;
  ASSERT_EQ(buf.send_data("0123456789", 10), 0);
  // A pop larger than the held length is ignored entirely instead of emptying the buffer.
  buf.pop(11);  // more than held: unchanged
  EXPECT_EQ(buf.length(), 10u);
  buf.pop(4);
  EXPECT_EQ(buf.length(), 6u);
  EXPECT_EQ(std::string(buf.data(), 6), "456789");
  int freeBefore = pool().free_count(4096);
  // Popping the last held byte returns the block to its class, so data() becomes null and the 4096
  // class has one more free block.
  buf.pop(6);  // exactly all: the block goes back
  EXPECT_EQ(buf.length(), 0u);
  EXPECT_EQ(buf.data(), nullptr);
  EXPECT_EQ(pool().free_count(4096), freeBefore + 1);
}

TEST(ReactorBuf, ResetKeepsTheBlock) {
  SendBuf buf;
  ASSERT_EQ(buf.send_data("abc", 3), 0);
  const char* block = buf.data();
  // reset empties the buffer but keeps its 4096-byte block, and the next send reuses that same
  // memory.
  buf.reset();
  EXPECT_EQ(buf.length(), 0u);
  EXPECT_EQ(buf.capacity(), 4096);
  ASSERT_EQ(buf.send_data("x", 1), 0);
  EXPECT_EQ(buf.data(), block);
}

TEST(SendBufTest, GrowsIntoTheNextClassKeepingHeldBytes) {
  SendBuf buf;
  std::string first(100, 'a');
  std::string second(5000, 'b');
  ASSERT_EQ(buf.send_data(first.data(), 100), 0);
  EXPECT_EQ(buf.capacity(), 4096);
  // 100 + 5000 held bytes need more than 4096, so the block moves to the 8192 class with the first
  // 100 bytes copied ahead of the new ones.
  ASSERT_EQ(buf.send_data(second.data(), 5000), 0);
  EXPECT_EQ(buf.capacity(), 8192);
  EXPECT_EQ(std::string(buf.data(), buf.length()), first + second);
  // Zero and negative lengths add nothing and still return 0.
  EXPECT_EQ(buf.send_data("zz", 0), 0);
  EXPECT_EQ(buf.send_data("zz", -3), 0);
  EXPECT_EQ(buf.length(), 5100u);
}

TEST(SendBufTest, RefusalKeepsWhatWasHeld) {
  SendBuf buf;
  ASSERT_EQ(buf.send_data("keep", 4), 0);
  std::vector<char> huge(31457280, 'h');  // with 4 held bytes this needs more than 30 MiB
  // Growth is refused with -1, and the old block and its four bytes stay in place.
  EXPECT_EQ(buf.send_data(huge.data(), static_cast<int>(huge.size())), -1);
  EXPECT_EQ(std::string(buf.data(), buf.length()), "keep");
}

TEST(SendBufTest, WritesEverythingAndEmpties) {
  SocketPair sp;
  SendBuf buf;
  std::string msg(20000, 'q');
  ASSERT_EQ(buf.send_data(msg.data(), static_cast<int>(msg.size())), 0);
  std::string got;
  std::thread reader([&] { got = readAll(sp.fds[1], msg.size()); });
  // write2fd returns the count written, empties the buffer and keeps the block; the reader must
  // run alongside because 20000 bytes may be more than the socket holds at once.
  EXPECT_EQ(buf.write2fd(sp.fds[0]), 20000);
  reader.join();
  EXPECT_EQ(got, msg);
  EXPECT_EQ(buf.length(), 0u);
  EXPECT_GT(buf.capacity(), 0) << "the block is kept after a write";
}

TEST(SendBufTest, PeerClosedDropsTheData) {
  SocketPair sp;
  sp.closeEnd(1);
  SendBuf buf;
  ASSERT_EQ(buf.send_data("lost", 4), 0);
  // With the peer closed the write returns 0 and the held data is discarded.
  EXPECT_EQ(buf.write2fd(sp.fds[0]), 0);
  EXPECT_EQ(buf.length(), 0u);
}

TEST(SendBufTest, StalledPeerIsBoundedAndShutDown) {
  SocketPair sp;
  sp.nonblocking(0);
  int small = 4096;
  // A small send buffer fills at once, so the nonblocking write stalls.
  setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SendBuf buf;
  std::vector<char> big(4 << 20, 's');  // far more than the socket buffers take
  ASSERT_EQ(buf.send_data(big.data(), static_cast<int>(big.size())), 0);
  auto start = std::chrono::steady_clock::now();
  // The second argument bounds the wait for a stalled peer; when it runs out write2fd returns -1,
  // drops the unsent rest and shuts the socket down.
  EXPECT_EQ(buf.write2fd(sp.fds[0], 200), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(5)) << "the wait for a stalled peer must be bounded";
  EXPECT_EQ(buf.length(), 0u) << "the unsent rest is dropped";
  // The socket was shut down: the peer sees the end of the stream after the
  // bytes that did go out, and further sends fail.
  sp.nonblocking(1);
  char sink[65536];
  ssize_t r;
  size_t total = 0;
  while ((r = read(sp.fds[1], sink, sizeof sink)) > 0) total += r;
  EXPECT_EQ(r, 0) << "end of stream after the shutdown";
  EXPECT_LT(total, big.size());
}

TEST(RecvBufTest, ReadsWhatIsWaitingAndAppends) {
  SocketPair sp;
  sp.nonblocking(0);
  RecvBuf buf;
  ASSERT_EQ(write(sp.fds[1], "hello", 5), 5);
  // Each call returns the bytes read by that call and appends them after those already held.
  EXPECT_EQ(buf.read_data(sp.fds[0]), 5);
  ASSERT_EQ(write(sp.fds[1], " world", 6), 6);
  EXPECT_EQ(buf.read_data(sp.fds[0]), 6);
  EXPECT_EQ(std::string(buf.data(), buf.length()), "hello world");
}

TEST(RecvBufTest, NothingWaitingReturnsToTheLoop) {
  SocketPair sp;
  sp.nonblocking(0);
  RecvBuf buf;
  // With nothing waiting on a nonblocking socket the result is kWouldBlock, kept apart from 0,
  // which means end of stream.
  EXPECT_EQ(buf.read_data(sp.fds[0]), RecvBuf::kWouldBlock);
}

TEST(RecvBufTest, PeerCloseAndBadDescriptorReadAsEnd) {
  SocketPair sp;
  sp.closeEnd(1);
  RecvBuf buf;
  EXPECT_EQ(buf.read_data(sp.fds[0]), 0);
  RecvBuf other;
  EXPECT_EQ(other.read_data(987654), 0) << "EBADF is treated like the end of the stream";
}

TEST(RecvBufTest, GrowsWhenMoreIsWaitingThanFits) {
  SocketPair sp;
  sp.nonblocking(0);
  RecvBuf buf;
  std::string a(4000, 'a');
  ASSERT_EQ(write(sp.fds[1], a.data(), a.size()), static_cast<ssize_t>(a.size()));
  // 4000 bytes fit the first 4096-byte block; the 10000 that follow need 14000 in all, so the
  // block grows to the 16384 class and one call still reads all 10000.
  ASSERT_EQ(buf.read_data(sp.fds[0]), 4000);
  EXPECT_EQ(buf.capacity(), 4096);
  std::string b(10000, 'b');
  ASSERT_EQ(write(sp.fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  ASSERT_EQ(buf.read_data(sp.fds[0]), 10000);
  EXPECT_EQ(buf.capacity(), 16384);
  EXPECT_EQ(std::string(buf.data(), buf.length()), a + b);
}

// A bounded read leaves what is beyond the bound in the socket, whether the
// block had room for it or only the overflow area did; a block already
// holding the bound (the start of a larger frame) reads on.
TEST(RecvBufTest, ABoundLeavesTheRestInTheSocketUntilTheBlockHoldsIt) {
  SocketPair sp;
  sp.nonblocking(0);
  std::string sent;
  for (int i = 0; i < 40000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(write(sp.fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::string got;
  RecvBuf small;  // a 4 KiB block: the overflow area takes the rest of the bound
  // Bounded at 10000 with a 4096-byte block, the read fills the block and takes the rest of the
  // bound through the overflow area, leaving 30000 bytes in the socket.
  ASSERT_EQ(small.read_data(sp.fds[0], 10000), 10000);
  got.append(small.data(), small.length());
  small.pop(static_cast<int>(small.length()));
  RecvBuf large;  // room for everything: the bound alone stops the read
  // make_room(65536) gives a block big enough for the rest, so only the bound limits the next
  // reads.
  ASSERT_TRUE(large.make_room(65536));
  ASSERT_EQ(large.read_data(sp.fds[0], 10000), 10000);
  // Traced: with 10000 held, a bound of 15000 reads 5000 to reach it; at the bound, the next call
  // reads the remaining 15000 the block has room for, and the socket is then empty.
  ASSERT_EQ(large.read_data(sp.fds[0], 15000), 5000) << "only what brings the block to the bound";
  ASSERT_EQ(large.read_data(sp.fds[0], 15000), 15000) << "a block at the bound takes what it has room for";
  got.append(large.data(), large.length());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(large.read_data(sp.fds[0], 15000), RecvBuf::kWouldBlock);
}

TEST(RecvBufTest, FullBlockIsNotMistakenForAClosedPeer) {
  SocketPair sp;
  sp.nonblocking(0);
  RecvBuf buf;
  std::string a(4096, 'a');
  ASSERT_EQ(write(sp.fds[1], a.data(), a.size()), 4096);
  // Exactly 4096 bytes fill the 4096-byte block, leaving no room for the next read.
  ASSERT_EQ(buf.read_data(sp.fds[0]), 4096);
  ASSERT_EQ(buf.capacity(), 4096);
  // Nothing waiting and no room: the read must not report 0 (peer closed).
  EXPECT_EQ(buf.read_data(sp.fds[0]), RecvBuf::kWouldBlock);
  EXPECT_EQ(buf.length(), 4096u);
  sp.closeEnd(1);
  // Once the peer closes, the full buffer reports end of stream as 0.
  EXPECT_EQ(buf.read_data(sp.fds[0]), 0);
}

}  // namespace

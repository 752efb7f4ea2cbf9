// The client's receive buffer reading a real unix-domain stream whose far
// end the test writes: frames cut anywhere, the room moved, grown and given
// back, a pinned frame left where it lies, and a new stream followed.
#include "rylclient/FrameInbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "rylcomm/socket/Socket.h"
#include "temp_dir.h"
#include "utils/utils_log.h"

namespace {

using namespace rawsock;

constexpr size_t kHeader = 8;

// A body in which every four bytes count up from seed: bytes taken from
// any other offset of it, or of another body, never match.
std::string patterned(size_t len, uint32_t seed) {
  std::string s;
  s.reserve(len + 4);
  for (uint32_t w = seed; s.size() < len; ++w) s += be32(w);
  s.resize(len);
  return s;
}

// The length field of the header at p (little-endian on the wire).
uint32_t lengthAt(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p + 4);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// Whether got is want, told by the first byte that differs rather than by
// printing megabytes.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were sent, first difference at " << i;
}

// A connected stream: the inbox reads sock, the test writes at server.
struct Link {
  TempDir dir{"inbox"};
  FakeServer server{dir / "s"};
  DomainTcpSocket sock{(dir / "s").c_str()};
  std::thread writer;

  bool up() { return dir.ok() && sock.Connect(0) && server.accept(1000); }
  // For more bytes than the socket buffers: they go in as the inbox reads.
  void sendLater(std::string bytes) {
    writer = std::thread([this, b = std::move(bytes)] { server.send(b); });
  }
  ~Link() {
    sock.Shutdown();  // a writer still blocked fails instead of waiting for ever
    if (writer.joinable()) writer.join();
  }
};

struct Taken {
  std::vector<std::string> frames;
  size_t partial = 0;  // bytes of the next frame held, as the answers count them
};

// Takes in place every frame that the inbox can make whole without waiting,
// from what it holds and what the socket has now.
Taken takeWhatIsThere(FrameInbox& inbox, Socket& sock) {
  Taken t;
  for (;;) {
    const int head = inbox.need(sock, 0, kHeader, 0);
    EXPECT_GE(head, 0);
    if (head < static_cast<int>(kHeader)) {
      t.partial = head > 0 ? static_cast<size_t>(head) : 0;
      EXPECT_FALSE(inbox.holdsFrame());
      return t;
    }
    const uint32_t len = lengthAt(inbox.front());
    const int body = inbox.need(sock, kHeader, kHeader + len, 0);
    EXPECT_GE(body, 0);
    if (body < static_cast<int>(len)) {
      t.partial = kHeader + (body > 0 ? static_cast<size_t>(body) : 0);
      EXPECT_FALSE(inbox.holdsFrame());
      return t;
    }
    EXPECT_TRUE(inbox.holdsFrame());
    t.frames.emplace_back(inbox.front(), kHeader + len);
    inbox.consume(kHeader + len);
  }
}

// Reads one whole frame in place, waiting for it, and consumes it; "" when
// it did not come whole.
std::string takeOne(FrameInbox& inbox, Socket& sock, const char** at = nullptr) {
  if (inbox.need(sock, 0, kHeader, 5000) != static_cast<int>(kHeader)) return "";
  const uint32_t len = lengthAt(inbox.front());
  if (inbox.need(sock, kHeader, kHeader + len, 5000) != static_cast<int>(len)) return "";
  if (at) *at = inbox.front();
  std::string frame(inbox.front(), kHeader + len);
  inbox.consume(kHeader + len);
  return frame;
}

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(LIBLOG_ERROR + 1); }
};

// The stream is sent in two writes, cut at every byte: the first write's
// whole frames are taken, what it holds of the next is counted, and the rest
// completes that frame (or the peer's close is answered as one).
TEST_F(InboxTest, AStreamCutAtEveryByte) {
  const std::vector<std::string> frames = {plainFrame(300, "first"), plainFrame(301, patterned(11, 1))};
  const std::string stream = frames[0] + frames[1];
  for (bool closes : {false, true}) {
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE(std::string(closes ? "peer closes" : "rest arrives") + ", cut at " + std::to_string(cut));
      Link l;
      ASSERT_TRUE(l.up());
      FrameInbox inbox;
      ASSERT_TRUE(l.server.send(stream.substr(0, cut)));
      const size_t whole = cut >= frames[0].size() ? 1 : 0;
      Taken first = takeWhatIsThere(inbox, l.sock);
      EXPECT_EQ(first.frames, std::vector<std::string>(frames.begin(), frames.begin() + whole));
      EXPECT_EQ(first.partial, cut - (whole ? frames[0].size() : 0));
      EXPECT_EQ(inbox.held(), first.partial);
      if (closes) {
        l.server.closePeer();
        const int got = inbox.held() < kHeader ? inbox.need(l.sock, 0, kHeader, 0)
                                               : inbox.need(l.sock, kHeader, kHeader + lengthAt(inbox.front()), 0);
        EXPECT_EQ(got, 0);
        EXPECT_FALSE(l.sock.isConnected());
        continue;
      }
      ASSERT_TRUE(l.server.send(stream.substr(cut)));
      Taken rest = takeWhatIsThere(inbox, l.sock);
      EXPECT_EQ(rest.frames, std::vector<std::string>(frames.begin() + whole, frames.end()));
      EXPECT_EQ(rest.partial, 0u);
      EXPECT_EQ(inbox.held(), 0u);
      EXPECT_TRUE(l.sock.isConnected());
    }
  }
}

// A first frame leaves the head 40000 bytes into the starting room with the
// start of a second frame held behind it; the rest of the second comes
// later, with a third frame behind it.
TEST_F(InboxTest, RoomIsMadeWithoutLosingTheStartOfAFrame) {
  struct Case {
    const char* name;
    size_t secondBytes;
  };
  const Case cases[] = {
      {"moved to the front of the room", 30000},
      {"grown beyond the room", 100000},
      {"grown to megabytes", 3u << 20},
  };
  const std::string first = plainFrame(300, patterned(40000 - kHeader, 1));
  const std::string third = plainFrame(302, "after");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string second = plainFrame(301, patterned(c.secondBytes - kHeader, 2));
    Link l;
    ASSERT_TRUE(l.up());
    FrameInbox inbox;
    ASSERT_TRUE(l.server.send(first + second.substr(0, 100)));
    ASSERT_EQ(inbox.need(l.sock, 0, kHeader, 0), static_cast<int>(kHeader));
    ASSERT_EQ(inbox.held(), first.size() + 100) << "one read takes what the socket holds beyond the header";
    ASSERT_TRUE(sameBytes(takeOne(inbox, l.sock), first));
    ASSERT_EQ(inbox.held(), 100u);
    l.sendLater(second.substr(100) + third);
    EXPECT_TRUE(sameBytes(takeOne(inbox, l.sock), second));
    EXPECT_EQ(takeOne(inbox, l.sock), third);
    EXPECT_EQ(inbox.held(), 0u);
  }
}

// The room a frame needed is kept up to kKeepAtMost bytes; past that it is
// given back when the next frame comes. The fresh room is allocated while
// the old one still exists, so the front of a room given back lies outside
// the bytes the large frame had.
TEST_F(InboxTest, TheRoomOfALargeFrameIsGivenBackOnceItIsGone) {
  struct Case {
    const char* name;
    size_t frameBytes;
    bool givenBack;
  };
  const Case cases[] = {
      {"a frame of kKeepAtMost bytes keeps its room", FrameInbox::kKeepAtMost, false},
      {"one byte more gives it back", FrameInbox::kKeepAtMost + 1, true},
  };
  const std::string small = plainFrame(301, "small");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string large = plainFrame(300, patterned(c.frameBytes - kHeader, 3));
    Link l;
    ASSERT_TRUE(l.up());
    FrameInbox inbox;
    l.sendLater(large);
    const char* room = nullptr;
    ASSERT_TRUE(sameBytes(takeOne(inbox, l.sock, &room), large));
    l.writer.join();
    ASSERT_TRUE(l.server.send(small));
    ASSERT_EQ(inbox.need(l.sock, 0, kHeader, 0), static_cast<int>(kHeader));
    const auto front = reinterpret_cast<uintptr_t>(inbox.front());
    const auto begin = reinterpret_cast<uintptr_t>(room);
    EXPECT_EQ(front < begin || front >= begin + large.size(), c.givenBack);
    EXPECT_EQ(takeOne(inbox, l.sock), small);
  }
}

// What a read inside a callback does: the frame handed to the callback is
// pinned where it lies, and the nested read copies the next frame out, first
// from what is held (cut at every byte), then from the socket.
TEST_F(InboxTest, AFrameCopiedOutLeavesThePinnedOneInPlace) {
  const std::string pinnedFrame = plainFrame(300, patterned(1000, 4));
  const std::string next = plainFrame(301, patterned(50, 5));
  for (size_t held = 0; held <= next.size(); ++held) {
    SCOPED_TRACE("held of the next frame: " + std::to_string(held));
    Link l;
    ASSERT_TRUE(l.up());
    FrameInbox inbox;
    ASSERT_TRUE(l.server.send(pinnedFrame + next.substr(0, held)));
    const char* at = nullptr;
    ASSERT_EQ(takeOne(inbox, l.sock, &at), pinnedFrame);
    ASSERT_EQ(inbox.held(), held);
    EXPECT_FALSE(inbox.pinned());
    {
      FrameInbox::Pin pin(inbox);
      EXPECT_TRUE(inbox.pinned());
      if (held < next.size()) {
        ASSERT_TRUE(l.server.send(next.substr(held)));
      }
      std::string copy(next.size(), '\0');
      {
        FrameInbox::Pin nested(inbox);
        EXPECT_EQ(inbox.takeExact(l.sock, &copy[0], kHeader, 1000), static_cast<int>(kHeader));
        EXPECT_EQ(inbox.takeExact(l.sock, &copy[kHeader], next.size() - kHeader, 1000),
                  static_cast<int>(next.size() - kHeader));
      }
      EXPECT_TRUE(inbox.pinned()) << "the outer pin still holds";
      EXPECT_EQ(copy, next);
      EXPECT_TRUE(sameBytes(std::string(at, pinnedFrame.size()), pinnedFrame)) << "the pinned frame moved";
      EXPECT_EQ(inbox.held(), 0u);
    }
    EXPECT_FALSE(inbox.pinned());
  }
}

TEST_F(InboxTest, FollowingAnotherStreamDropsWhatTheOldOneLeft) {
  Link a, b;
  ASSERT_TRUE(a.up());
  ASSERT_TRUE(b.up());
  FrameInbox inbox;
  inbox.follow(1);
  const std::string old = plainFrame(300, "old");
  ASSERT_TRUE(a.server.send(old + plainFrame(300, "never whole").substr(0, 11)));
  Taken t = takeWhatIsThere(inbox, a.sock);
  ASSERT_EQ(t.frames, std::vector<std::string>{old});
  ASSERT_EQ(inbox.held(), 11u);
  inbox.follow(1);
  EXPECT_EQ(inbox.held(), 11u) << "the same stream keeps its bytes";
  inbox.follow(2);
  EXPECT_EQ(inbox.held(), 0u);
  const std::string fresh = plainFrame(301, "fresh");
  ASSERT_TRUE(b.server.send(fresh));
  t = takeWhatIsThere(inbox, b.sock);
  EXPECT_EQ(t.frames, std::vector<std::string>{fresh});
  EXPECT_EQ(t.partial, 0u);
}

}  // namespace

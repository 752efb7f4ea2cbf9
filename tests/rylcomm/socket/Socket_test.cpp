// Runs in the sandbox with the adapter ryl0 (10.77.0.2/24); 10.77.0.99 never answers.
#include "rylcomm/socket/Socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "fake_server.h"
#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {

using namespace std::chrono_literals;

// Returns an empty set if the directory cannot be opened; the names include "." and "..".
std::set<std::string> filesIn(const char* dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir);
  if (!d) return names;
  while (struct dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  return names;
}

// F_GETFD fails on a closed descriptor, so this tells whether a number is still open without
// changing it.
bool fdOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

TEST(TcpSocketTest, ConnectsToAListeningPort) {
  SetLogLevel(LIBLOG_ERROR);
  FakeServer server;
  TcpSocket s("127.0.0.1", server.port());
  EXPECT_TRUE(s.Connect(1000));
  EXPECT_TRUE(s.isConnected());
  EXPECT_TRUE(server.accept());
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  getsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  // Connect turns on TCP_NODELAY for the client socket.
  EXPECT_EQ(nodelay, 1);
}

TEST(TcpSocketTest, EveryFailureClosesTheDescriptor) {
  SetLogLevel(LIBLOG_ERROR);
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    int timeoutMs;
    int maxMs;
  };
  // Port 1 on loopback is refused at once; the "nobody answers" row relies on its 100 ms timeout
  // to end. Every row must fail within 900 ms.
  const Case cases[] = {
      {"refused at once", "127.0.0.1", 1, 1000, 900},
      {"no route", "192.0.2.1", 9999, 1000, 900},
      {"nobody answers", "10.77.0.99", 9999, 100, 900},
      {"address does not parse", "not-an-ip", 9999, 1000, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpSocket s(c.host, c.port);
    // Saved before Connect, because a failed Connect resets fd() to -1, and the old number is
    // needed to check that it was closed.
    int fd = s.fd();
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Connect(c.timeoutMs));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.maxMs));
    EXPECT_FALSE(s.isConnected());
    EXPECT_EQ(s.fd(), -1);
    EXPECT_FALSE(fdOpen(fd)) << "the descriptor must be closed";
  }
}

TEST(DomainSocketTest, ConnectsWithoutNamingItselfInTmp) {
  SetLogLevel(LIBLOG_ERROR);
  FakeServer server("/var/tmp/ryl-domain-test.sock");
  auto before = filesIn("/tmp");
  DomainTcpSocket a("/var/tmp/ryl-domain-test.sock");
  DomainTcpSocket b("/var/tmp/ryl-domain-test.sock");
  // The same path serves two clients; a timeout of 0 is passed for the Unix sockets.
  EXPECT_TRUE(a.Connect(0));
  EXPECT_TRUE(b.Connect(0));
  EXPECT_EQ(filesIn("/tmp"), before) << "no client socket file may appear";
  // The client socket is never bound to a name, so no file appears in /tmp and its name reads back
  // empty.
  EXPECT_STREQ(a.GetSocketName(), "");
  a.Shutdown();
  EXPECT_FALSE(a.isConnected());
  // Shutting down one client leaves the other connected.
  EXPECT_TRUE(b.isConnected());
}

TEST(DomainSocketTest, PathThatDoesNotFitIsRefused) {
  // "/var/tmp/" plus 120 characters is 129 bytes, more than the 108-byte sun_path on Linux, so
  // Connect fails and leaves fd() at -1.
  std::string longPath = "/var/tmp/" + std::string(120, 'd');
  DomainTcpSocket s(longPath.c_str());
  EXPECT_FALSE(s.Connect(0));
  EXPECT_EQ(s.fd(), -1);
  DomainTcpSocket none("/var/tmp/nobody-listens.sock");
  EXPECT_FALSE(none.Connect(0));
}

TEST(SocketIo, WriteRefusesOversizedFramesAndSendsTheLargest) {
  SetLogLevel(LIBLOG_ERROR);
  FakeServer server;
  TcpSocket s("127.0.0.1", server.port());
  ASSERT_TRUE(s.Connect(1000));
  ASSERT_TRUE(server.accept());
  // 0xA00001 is one byte over 0xA00000; write refuses it and returns 0 without sending.
  Frame tooBig(0xA00001);
  tooBig.prepend(std::string(0xA00001, 'x').data(), 0xA00001);
  EXPECT_EQ(s.write(tooBig, 1000), 0);
  Frame largest(0xA00000);
  largest.prepend(std::string(0xA00000, 'y').data(), 0xA00000);
  std::string got;
  // The reader runs at the same time as the write, because 10 MiB exceeds the socket buffers and
  // the write would otherwise stall until its deadline.
  std::thread reader([&] { got = server.read(0xA00000, 10000); });
  EXPECT_EQ(s.write(largest, 5000), 0xA00000);
  reader.join();
  EXPECT_EQ(got.size(), 0xA00000u);
}

TEST(SocketIo, TimedReadReturnsWhatCameWithinTheTime) {
  FakeServer server;
  TcpSocket s("127.0.0.1", server.port());
  ASSERT_TRUE(s.Connect(1000));
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.send("12345"));
  uint8_t buf[8];
  auto start = std::chrono::steady_clock::now();
  // Eight bytes are asked for but only five arrive, so readn waits out its 300 ms and returns the
  // five it has, leaving the socket connected.
  EXPECT_EQ(s.readn(buf, 8, 300), 5);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(s.isConnected());
  server.closePeer();
  // After the peer closes, readn returns 0 and the socket marks itself disconnected.
  EXPECT_EQ(s.readn(buf, 8, 1000), 0);
  EXPECT_FALSE(s.isConnected()) << "the peer's close is seen";
}

TEST(SocketIo, TimedReadWorksOnTheUnixSocketToo) {
  FakeServer server("/var/tmp/ryl-domain-read.sock");
  DomainTcpSocket s("/var/tmp/ryl-domain-read.sock");
  ASSERT_TRUE(s.Connect(0));
  ASSERT_TRUE(server.accept());
  uint8_t buf[4];
  auto start = std::chrono::steady_clock::now();
  // No data is sent, so readn returns 0 once its 200 ms pass instead of blocking.
  EXPECT_EQ(s.readn(buf, 4, 200), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the read must not block past its time";
  ASSERT_TRUE(server.send("abcd"));
  EXPECT_EQ(s.readn(buf, 4, 1000), 4);
}

TEST(SocketIo, WriteToAPeerThatStopsReadingHonoursTheDeadline) {
  FakeServer server;
  TcpSocket s("127.0.0.1", server.port());
  ASSERT_TRUE(s.Connect(1000));
  ASSERT_TRUE(server.accept());
  // 32 MiB to a peer that never reads fills both socket buffers, so write must stop at its 300 ms
  // deadline with a short count.
  std::string big(32 << 20, 'b');
  auto start = std::chrono::steady_clock::now();
  int sent = s.write(big.data(), static_cast<uint32_t>(big.size()), 300);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(UdpSocketTest, DestroyingClosesTheDescriptor) {
  int fd;
  {
    // Nothing is sent; the test only needs the descriptor the constructor opened.
    UdpSocket u("127.0.0.1", 38898);
    fd = u.fd();
    EXPECT_TRUE(fdOpen(fd));
  }
  EXPECT_FALSE(fdOpen(fd));
}

TEST(FrameTest, PrependFillsFromTheBackAndGrows) {
  Frame f(6);
  // Prepending fills the 6-byte frame from its end, so after two 2-byte prepends 2 bytes are free
  // in front and the capacity is still 6.
  f.prepend("ab", 2);
  f.prepend("cd", 2);
  EXPECT_EQ(std::string(f.data(), f.size()), "cdab");
  EXPECT_EQ(f.capacity(), 6u);
  f.prepend("12345678", 8);  // 2 bytes free in front
  // Prepending 8 bytes with only 2 free grows the capacity by the 8 bytes prepended, from 6 to 14,
  // and keeps the existing bytes after them.
  EXPECT_EQ(f.capacity(), 14u);
  EXPECT_EQ(std::string(f.data(), f.size()), "12345678cdab");
  f.remove(3);
  EXPECT_EQ(std::string(f.data(), f.size()), "45678cdab");
  // Removing more than the frame holds empties it.
  f.remove(100);
  EXPECT_EQ(f.size(), 0u);
  Frame copy(3, "xyz");
  EXPECT_EQ(std::string(copy.data(), copy.size()), "xyz");
}

TEST(BufferTest, AppendPrependAndRetrieve) {
  Buffer b;
  std::string doc(3000, 'j');
  b.append(doc.data(), doc.size());
  b.prepend("123456789", 9);
  // The 9 prepended bytes are not counted as readable; prependAndData starts at them.
  EXPECT_EQ(b.readableBytes(), 3000u);
  EXPECT_EQ(std::string(b.prependAndData(), 12), "123456789jjj");
  b.retrieveAll();
  EXPECT_EQ(b.readableBytes(), 0u);
}

// Reused as the discovery responder reuses it, one reply after another: a
// short content after a long one goes out alone behind its header, and a
// header of another size than the prepend area is refused with its line,
// the area left as it was.
TEST(BufferTest, ReusedForAShorterContentTakesOnlyANineByteHeader) {
  const int saved = GetLogLevel();
  SetLogLevel(LIBLOG_ERROR);
  Buffer b;
  const std::string longer(3000, 'j');
  b.append(longer.data(), longer.size());
  b.prepend("123456789", 9);
  // retrieveAll empties the buffer; the next content and header then sit right against each other,
  // with none of the earlier 3000 bytes between them.
  b.retrieveAll();
  b.append("ok", 2);
  b.prepend("abcdefghi", 9);
  EXPECT_EQ(b.readableBytes(), 2u);
  EXPECT_EQ(std::string(b.prependAndData(), 11), "abcdefghiok");
  for (size_t size : {8, 10}) {
    SCOPED_TRACE(size);
    StdoutCapture capture;
    // Header sizes 8 and 10 differ from the 9-byte prepend area, so each is refused with a log
    // line naming both sizes. The earlier header stays, as the following check shows.
    b.prepend("ABCDEFGHIJ", size);
    const std::string log = capture.text();
    EXPECT_NE(log.find("write prenpend size:" + std::to_string(size) + "!=kCheapPrepend_:9"), std::string::npos) << log;
    EXPECT_EQ(std::string(b.prependAndData(), 11), "abcdefghiok");
  }
  SetLogLevel(saved);
}

}  // namespace

// The socket options of both socket families on real sockets: what each sets
// is what the kernel then reports, and each failure says which option failed.
#include "rylcomm/socket/SocketOptions.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {

using namespace libryl::sockopt;

// Starts at -1, so a failed getsockopt shows as -1 besides the recorded expectation failure.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

class SocketOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // At trace level the option setters also log their successes, which the first test looks for.
    SetLogLevel(LIBLOG_TRACE);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    close(fd);
    // Puts the level back, so tests that follow are not flooded with trace lines.
    SetLogLevel(LIBLOG_ERROR);
  }
  int fd = -1;
};

TEST_F(SocketOptions, WhatIsSetIsWhatTheKernelReports) {
  StdoutCapture out;
  EXPECT_TRUE(SetLinger(fd, true, 0));
  // l_linger is seeded with 7, so reading back 0 proves the kernel wrote the field.
  struct linger l = {0, 7};
  socklen_t len = sizeof l;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);
  // Turning linger off with a nonzero time must still read back as off; len is reused, still
  // holding sizeof l.
  EXPECT_TRUE(SetLinger(fd, false, 5));
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 0);

  EXPECT_TRUE(SetKeepAlive(fd));
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_TRUE(SetReusePort(fd));
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_TRUE(Enable(fd, SOL_SOCKET, SO_REUSEADDR));
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_TRUE(SetNoDelay(fd));
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);

  // The kernel doubles what it is given (room for its own bookkeeping); the
  // getters report the kernel's figure.
  EXPECT_TRUE(SetSendBuffer(fd, 65536));
  EXPECT_EQ(GetSendBuffer(fd), intOption(fd, SOL_SOCKET, SO_SNDBUF));
  // Linux stores twice the requested size, so 65536 reads back as 131072; the getter must return
  // the kernel's value, not the request.
  EXPECT_EQ(GetSendBuffer(fd), 2 * 65536);
  EXPECT_TRUE(SetRecvBuffer(fd, 32768));
  EXPECT_EQ(GetRecvBuffer(fd), intOption(fd, SOL_SOCKET, SO_RCVBUF));
  EXPECT_EQ(GetRecvBuffer(fd), 2 * 32768);

  const std::string text = out.text();
  // Each log line ends with a newline after a prefix ending in "]:"; matching from that prefix
  // pins the exact message text.
  EXPECT_NE(text.find("]:socket set TCP_NODELAY Success\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]:socket set send buffer 65536 byte\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]:socket set recv buffer 32768 byte\n"), std::string::npos) << text;
  // Any failure message contains "error", so its absence shows that no setter failed.
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

// On a descriptor that is no socket every option fails, reports it, and
// logs its own line with the error number and its text.
TEST_F(SocketOptions, EachFailureNamesItsOption) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A pipe end is a valid open descriptor but not a socket, so every option call fails with
  // ENOTSOCK rather than EBADF.
  const int notASocket = pipeFds[0];
  struct Case {
    const char* line;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"socket set sock linger error: errno=88 errstr=Socket operation on non-socket",
       [&] { return SetLinger(notASocket, true, 0); }},
      {"socket set sock keep alive error: errno=88 errstr=Socket operation on non-socket",
       [&] { return SetKeepAlive(notASocket); }},
      {"socket set sock reuser port error: errno=88 errstr=Socket operation on non-socket",
       [&] { return SetReusePort(notASocket); }},
      {"socket set TCP_NODELAY error: errno=88 errstr=Socket operation on non-socket",
       [&] { return SetNoDelay(notASocket); }},
      {"socket set send buffer error: errno=88 errstr=Socket operation on non-socket",
       [&] { return SetSendBuffer(notASocket, 4096); }},
      {"socket set recv buffer error: errno=88 errstr=Socket operation on non-socket",
       [&] { return SetRecvBuffer(notASocket, 4096); }},
      {"socket get send buffer error: errno=88 errstr=Socket operation on non-socket",
       [&] { return GetSendBuffer(notASocket) >= 0; }},
      {"socket get recv buffer error: errno=88 errstr=Socket operation on non-socket",
       [&] { return GetRecvBuffer(notASocket) >= 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A capture per case, so each case sees only its own log output.
    StdoutCapture out;
    EXPECT_FALSE(c.call());
    const std::string text = out.text();
    // The expected line must appear whole, from the prefix to the newline, including errno 88 and
    // its text.
    EXPECT_NE(text.find(std::string("]:") + c.line + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Success"), std::string::npos) << text;
  }
  // The silent one leaves the message to its caller.
  StdoutCapture out;
  // Cleared first, so ENOTSOCK afterwards can only come from Enable's own getsockopt or setsockopt
  // call.
  errno = 0;
  EXPECT_FALSE(Enable(notASocket, SOL_SOCKET, SO_REUSEADDR));
  EXPECT_EQ(errno, ENOTSOCK);
  // Enable reports failure only through its return value and errno, and logs nothing.
  EXPECT_EQ(out.text(), "");
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace

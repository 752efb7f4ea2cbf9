// The listeners' set-up descriptor on real sockets: what it makes, what it
// closes on an early return and what it hands over.
#include "rylcore/setup_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "raw_socket.h"
#include "rylcore/net_addr.h"
#include "temp_dir.h"

namespace {

// Only EBADF means the descriptor is closed; any other failure of F_GETFD still counts as open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Returns, in host byte order, the port the kernel chose for an IPv4 socket bound to port 0.
uint16_t boundPort(int fd) {
  struct sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

// For each family and type, the descriptor comes back non-blocking and close-on-exec with the
// requested SO_TYPE, and leaving the scope without keep() closes it.
TEST(SetupSocket, EveryKindIsNonBlockingAndClosedOnExecAndClosedUnlessKept) {
  struct Case {
    const char* name;
    int family;
    int type;
    int socketType;
  } cases[] = {
      {"tcp", AF_INET, SOCK_STREAM, SOCK_STREAM},
      {"udp", AF_INET, SOCK_DGRAM, SOCK_DGRAM},
      {"unix", AF_UNIX, SOCK_STREAM, SOCK_STREAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    {
      SetupSocket s(c.family, c.type);
      ASSERT_TRUE(s.ok()) << strerror(errno);
      fd = s.fd();
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      int type = -1;
      socklen_t len = sizeof type;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
      EXPECT_EQ(type, c.socketType);
    }
    EXPECT_FALSE(isOpen(fd));
  }
}

TEST(SetupSocket, AKeptListenerStaysOpenAndAccepts) {
  int fd = -1;
  {
    SetupSocket s(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(s.ok());
    struct sockaddr_in addr;
    ASSERT_TRUE(make_ipv4_addr("127.0.0.1", 0, addr));
    ASSERT_TRUE(s.bind(addr)) << strerror(errno);
    ASSERT_TRUE(s.listen()) << strerror(errno);
    // keep() hands the descriptor over and clears the set-up, so ok() turns false and the
    // destructor leaves the listener open.
    fd = s.keep();
    EXPECT_FALSE(s.ok());
  }
  ASSERT_TRUE(isOpen(fd));
  int client = rawsock::tcpConnect(boundPort(fd));
  ASSERT_GE(client, 0);
  struct pollfd p = {fd, POLLIN, 0};
  // The listener is non-blocking, so the test waits up to 10 s for the client's connection to be
  // pending before it accepts.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  int accepted = accept(fd, nullptr, nullptr);
  EXPECT_GE(accepted, 0) << strerror(errno);
  close(accepted);
  close(client);
  close(fd);
}

// A failed step leaves errno to the caller's log line, and the descriptor
// goes with the set-up.
TEST(SetupSocket, AFailedStepReportsItsErrorAndTheDescriptorCloses) {
  SetupSocket taken(AF_INET, SOCK_STREAM);
  struct sockaddr_in addr;
  ASSERT_TRUE(make_ipv4_addr("127.0.0.1", 0, addr));
  ASSERT_TRUE(taken.bind(addr));
  ASSERT_TRUE(taken.listen());
  // The address now names the port `taken` listens on, so binding a second socket to it fails with
  // EADDRINUSE.
  ASSERT_TRUE(make_ipv4_addr("127.0.0.1", boundPort(taken.fd()), addr));

  int fd = -1;
  {
    SetupSocket s(AF_INET, SOCK_STREAM);
    fd = s.fd();
    errno = 0;
    EXPECT_FALSE(s.bind(addr));
    EXPECT_EQ(errno, EADDRINUSE);
  }
  EXPECT_FALSE(isOpen(fd));

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct sockaddr_un unixAddr = {};
  unixAddr.sun_family = AF_UNIX;
  // The "absent" directory is never created, so binding a unix socket to a path inside it fails
  // with ENOENT.
  const std::string path = dir.path() + "/absent/listener";
  // The path and its terminating null must fit in sun_path before strcpy copies it.
  ASSERT_LT(path.size(), sizeof unixAddr.sun_path);
  strcpy(unixAddr.sun_path, path.c_str());
  SetupSocket s(AF_UNIX, SOCK_STREAM);
  errno = 0;
  EXPECT_FALSE(s.bind(unixAddr));
  EXPECT_EQ(errno, ENOENT);
  // A datagram socket cannot listen.
  SetupSocket udp(AF_INET, SOCK_DGRAM);
  errno = 0;
  EXPECT_FALSE(udp.listen());
  EXPECT_EQ(errno, EOPNOTSUPP);
}

}  // namespace

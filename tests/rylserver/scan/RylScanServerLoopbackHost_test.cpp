// The discovery responder of the real server on a host whose only adapter is
// loopback (this program's sandbox has no other, so there is no route for
// the group), asked over real UDP sockets from 127.0.0.1.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "process.h"
#include "raw_socket.h"
#include "server_process.h"

namespace {

using namespace rawsock;

std::string request(uint8_t cmd, uint32_t stamp) {
  return std::string(1, static_cast<char>(cmd)) + be32(0) + be32(stamp);
}

// The reply to one request to 127.0.0.1:port, asked a few times while the
// responder's thread comes up beside the listeners; "" when none comes.
std::string ask(uint16_t port, uint8_t cmd, uint32_t stamp) {
  int fd = udpSocket();
  std::string reply;
  for (int i = 0; i < 15 && reply.empty(); ++i) {
    if (!sendTo(fd, port, request(cmd, stamp))) break;
    reply = recvDatagram(fd, 200);
  }
  close(fd);
  return reply;
}

// Served on loopback only, the responder joins no group, so it answers on
// the multicast port as on the broadcast port. Serving every address, its
// main socket must join the group on the default interface, which a host
// without a route for it refuses: that socket is closed (the line says why)
// and only the broadcast port answers, from that port.
TEST(ResponderOnALoopbackOnlyHost, AnswersWhatTheReadmeSays) {
  struct Case {
    const char* bind;
    bool multicastPortAnswers;
    bool membershipRefused;
  };
  const Case cases[] = {{"127.0.0.1", true, false}, {"0.0.0.0", false, true}};
  uint32_t stamp = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("bind = ") + c.bind);
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nbind = " << c.bind << "\nloglevel = error\n";
    auto server = startRylServer();
    ASSERT_NE(server, nullptr);
    // The broadcast port first: once it answers, the responder's sockets are
    // all made, so silence on the other port is no responder still starting.
    const std::string broadcast = ask(38896, 2, ++stamp);
    ASSERT_GT(broadcast.size(), 9u) << server->output();
    EXPECT_EQ(broadcast.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(stamp));
    const std::string multicast = ask(38897, 0, ++stamp);
    if (c.multicastPortAnswers) {
      ASSERT_GT(multicast.size(), 9u) << server->output();
      EXPECT_EQ(multicast.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(stamp));
      EXPECT_EQ(multicast.substr(9).rfind("{\"device\":{\"clientIp\":\"127.0.0.1\"", 0), 0u) << multicast;
    } else {
      EXPECT_EQ(multicast, "") << "nothing listens on 38897";
    }
    const std::string out = server->output();
    EXPECT_EQ(out.find("setsockopt IP_ADD_MEMBERSHIP error,No such device") != std::string::npos, c.membershipRefused)
        << out;
    server->kill(SIGTERM);
    ASSERT_TRUE(server->wait(15000)) << server->output();
  }
}

// Another user's process beside the server: a UDP socket with the options
// given, bound to ip:port as uid (and its group). Its bind's result comes
// through a pipe: 0 or the errno; the socket stays bound until release.
class BoundAs {
 public:
  BoundAs(uid_t uid, bool reuseAddr, bool reusePort, const char* ip, uint16_t port) {
    int result[2], hold[2];
    if (pipe2(result, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(result[0]);
      close(hold[1]);
      int error = 0;
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) error = -1;
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = 1;
      if (error == 0 && reuseAddr && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) error = -2;
      if (error == 0 && reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) error = -3;
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, ip, &a.sin_addr);
      if (error == 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) error = errno;
      if (write(result[1], &error, sizeof error) != sizeof error) _exit(1);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(result[1]);
    close(hold[0]);
    m_hold = hold[1];
    if (read(result[0], &m_error, sizeof m_error) != sizeof m_error) m_error = -100;
    close(result[0]);
  }
  ~BoundAs() { release(); }
  // 0 when the bind succeeded, else its errno (negative: a step before it failed).
  int error() const { return m_error; }
  pid_t pid() const { return m_pid; }
  void release() {
    if (m_hold >= 0) close(m_hold);
    m_hold = -1;
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_hold = -1;
  int m_error = -100;
};

constexpr uid_t kOtherUser = 65534;

// Served on loopback only, the responder's main socket joins no group, so a
// request to 127.0.0.1:38897 reaches one socket bound to that port: another
// user binds none beside it, whichever way it asks to share the port; the
// server's own user still may.
TEST(ResponderOnALoopbackOnlyHost, AnotherUserCannotBindBesideIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nbind = 127.0.0.1\nloglevel = error\n";
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  uint32_t stamp = 300;
  ASSERT_GT(ask(38897, 0, ++stamp).size(), 9u) << server->output();
  struct Case {
    const char* what;
    uid_t uid;
    bool reuseAddr, reusePort;
    const char* ip;
    int error;
  };
  const Case cases[] = {
      {"another user, SO_REUSEADDR, 127.0.0.1", kOtherUser, true, false, "127.0.0.1", EADDRINUSE},
      {"another user, SO_REUSEADDR, any address", kOtherUser, true, false, "0.0.0.0", EADDRINUSE},
      {"another user, SO_REUSEPORT, 127.0.0.1", kOtherUser, false, true, "127.0.0.1", EADDRINUSE},
      {"another user, both, 127.0.0.1", kOtherUser, true, true, "127.0.0.1", EADDRINUSE},
      {"the server's user, SO_REUSEPORT", 0, false, true, "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundAs other(c.uid, c.reuseAddr, c.reusePort, c.ip, 38897);
    EXPECT_EQ(other.error(), c.error);
  }
  const std::string reply = ask(38897, 0, ++stamp);
  ASSERT_GT(reply.size(), 9u) << server->output();
  EXPECT_EQ(reply.substr(0, 9), std::string("\x01", 1) + be32(0) + be32(stamp));
  server->kill(SIGTERM);
  ASSERT_TRUE(server->wait(15000)) << server->output();
}

// A discovery port that another user's process took before the server
// started is named in the log with what holds it.
TEST(ResponderOnALoopbackOnlyHost, APortTakenBeforeTheStartIsNamedWithItsHolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nbind = 127.0.0.1\nloglevel = error\n";
  struct Case {
    uint16_t port;
    bool reuseAddr;
  };
  // 38897 shared the way the server used to share it; 38896 not shared at all.
  const Case cases[] = {{38897, true}, {38896, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("port " + std::to_string(c.port));
    BoundAs other(kOtherUser, c.reuseAddr, false, "127.0.0.1", c.port);
    ASSERT_EQ(other.error(), 0);
    auto server = startRylServer();
    ASSERT_NE(server, nullptr);
    const std::string line = "discovery port " + std::to_string(c.port) +
                             " already taken by 127.0.0.1:" + std::to_string(c.port) + " uid 65534 pid " +
                             std::to_string(other.pid()) + " (";
    EXPECT_NE(server->waitFor(line), std::string::npos) << server->output();
    server->kill(SIGTERM);
    ASSERT_TRUE(server->wait(15000)) << server->output();
  }
}

}  // namespace

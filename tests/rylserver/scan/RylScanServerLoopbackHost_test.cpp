// The discovery responder of the real server on a host whose only adapter is
// loopback (this program's sandbox has no other, so there is no route for
// the group), asked over real UDP sockets from 127.0.0.1.
#include <gtest/gtest.h>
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

}  // namespace

// The server object as an embedding application builds it: from a
// configuration and a router of its own choosing. Runs in the sandbox (fixed
// ports on a private loopback).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "raw_socket.h"
#include "rylcomm/buffer/buf_pool.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/router/Router.h"
#include "rylserver/rylServer.h"
#include "rylserver/ServerSettings.h"
#include "temp_dir.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

using namespace rawsock;

// Answers every frame with its own payload, on the port it came on.
void echoBack(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  static_cast<IConnection*>(req.connection)->send_message(data, static_cast<int>(len), port);
}

// Frames reach the router the server was made with, and addRouter adds
// there; the process's router never sees the route. The listeners are the
// configured ones.
TEST(CRylServerObject, ServesTheSettingsAndTheRouterItWasGiven) {
  SetLogLevel(LIBLOG_ERROR);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string socketPath = dir / "server.sock";
  const std::string ini = dir.write("server.ini",
                                    "[rylserver]\nTcpListenPort = 19911\nUdpListenPort = 19912\nthreadNum = 1\n"
                                    "bind = 127.0.0.1\nDomainPath = " +
                                        socketPath + "\n");
  utility::Singleton<CBufPool>::instance().init_bufpool(0);
  // Its own settings and device information, not the process's start-up.
  const ServerSettings settings = ReadServerSettings(ini);
  libryl::router::Router own;
  CRylServer server(settings, std::make_shared<CSystemInfo>(), own);
  ASSERT_TRUE(server.listenersReady());
  EXPECT_EQ(server.tcp_port(), 19911);
  EXPECT_EQ(server.udp_port(), 19912);
  constexpr uint16_t kPort = 707;
  ASSERT_EQ(server.addRouter(kPort, echoBack, nullptr), 0);
  EXPECT_EQ(own.GetRegisterRouter().count(kPort), 1u);
  EXPECT_EQ(utility::Singleton<libryl::router::Router>::instance().GetRegisterRouter().count(kPort), 0u);
  ASSERT_EQ(server.start(), 0);
  struct Case {
    const char* what;
    int fd;
  };
  const Case cases[] = {{"tcp", tcpConnect(19911)}, {"unix socket", unixConnect(socketPath)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(writeAll(c.fd, plainFrame(kPort, "through own router")));
    EXPECT_EQ(readFrame(c.fd), plainFrame(kPort, "through own router"));
    close(c.fd);
  }
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace

// liblibrylserver and liblibryl in one process: each keeps its own error
// variable, router and singletons, and the client reaches the embedded
// server over its socket.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "eventually.h"
#include "ryl/libryl.h"
#include "ryl/librylserver.h"

namespace {

using namespace std::chrono_literals;

void answer(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  const std::string reply = "server:" + std::string(data, len);
  librylserver_send(req.connection, reply.data(), static_cast<int>(reply.size()), port);
}
void clientSide(uint16_t, const char*, uint32_t, void*) {}

TEST(TwoLibraries, EachKeepsItsOwnState) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  ASSERT_EQ(librylserver_init(nullptr), 0);
  void* server = librylserver_create(nullptr, nullptr, nullptr);
  ASSERT_EQ(librylserver_start(server), 0);
  ASSERT_EQ(libryl_init(), 0);
  void* client = nullptr;
  eventually(
      [&] {
        client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
        return client != nullptr;
      },
      2000, 20);
  ASSERT_NE(client, nullptr);
  // The client's router is its own: a client route on 720 leaves the
  // server's port free.
  ASSERT_EQ(libryl__registerRouterEvent(client, 720, &clientSide, nullptr), 0);
  ASSERT_EQ(librylserver_addrouter(server, 720, &answer, nullptr), 0);
  // The error variables are apart: a server failure leaves the client's 0.
  ASSERT_EQ(libryl_reconnect_delay_set(client, 1), 0);
  EXPECT_EQ(librylserver_addrouter(server, 100, &answer, nullptr), 4103);
  EXPECT_EQ(libryl_get_errno(), 0) << "the server's error reached the client library's variable";
  const std::string payload = "hi";
  int sent = -1;
  eventually(
      [&] {
        sent = libryl_sync_send(client, 720, 0, 0, payload.data(), 2, 1000);
        return sent > 0;
      },
      5000, 20);
  ASSERT_GT(sent, 0);
  char buf[64];
  int n = libryl_sync_recv(client, nullptr, buf, sizeof buf, 3000);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "server:hi");
  libryl_releaseInstance(client);
  EXPECT_EQ(librylserver_stop(server), 0);
  EXPECT_EQ(librylserver_finit(), 0);
}

}  // namespace

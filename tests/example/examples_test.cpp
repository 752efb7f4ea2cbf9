// The two example programs, run as they are: the client against the real
// server (nothing holds port 700 there), and the client against the example
// embedded server.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "process.h"
#include "server_process.h"

namespace {

void writeIni() { std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n"; }

TEST(ExampleClient, AgainstAServerWithoutPort700) {
  writeIni();
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  TestProcess client(EXAMPLE_CLIENT_BIN);
  EXPECT_NE(client.waitFor("libryl_sync_recv:4102,", 10000), std::string::npos) << client.output();
  EXPECT_NE(client.waitFor("revc size:-1,data:", 10000), std::string::npos) << client.output();
}

TEST(ExamplePair, TheClientAgainstTheEmbeddedServer) {
  writeIni();
  auto server = std::make_unique<TestProcess>(EXAMPLE_SERVER_BIN);
  ASSERT_NE(server->waitFor("librylserver_start compelete", 10000), std::string::npos) << server->output();
  ASSERT_TRUE(rylServerServing(10000));
  {
    TestProcess client(EXAMPLE_CLIENT_BIN);
    EXPECT_NE(client.waitFor("libryl_sync_recv:4102,", 10000), std::string::npos) << client.output();
    EXPECT_NE(server->waitFor("new conn:", 10000), std::string::npos) << server->output();
  }  // the client is killed: its connection closes
  EXPECT_NE(server->waitFor("disconnect conn:", 10000), std::string::npos) << server->output();
  const std::string out = server->output();
  EXPECT_LT(out.find("librylserver_init start"), out.find("librylserver_init over"));
  EXPECT_LT(out.find("in librylserver_addrouter compelete"), out.find("librylserver_start compelete"));
}

}  // namespace

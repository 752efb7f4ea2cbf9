// The example embedded server: runs the message server inside this process
// with two connection hooks, and then only sleeps. Runs until it is killed.
#include <cstdint>
#include <cstdio>

#include "ryl/librylserver.h"
#include "utils/comm.h"
#include "utils/utils_log.h"

static void OnClientConnect(void* conn, void*) { RYL_DEBUG("new conn:%p", conn); }

static void OnClientDisConnect(void* conn, void*) { RYL_DEBUG("disconnect conn:%p", conn); }

// An echo handler, shown but not registered (no user route is added).
[[maybe_unused]] static int printMsgRouterCallBack(uint16_t port, const char* data, uint32_t len, void* conn) {
  RYL_INFO("recv message len:%d,port,%d", static_cast<int>(len), static_cast<int>(port));
  return librylserver_send(conn, data, static_cast<int>(len), port);
}

int main() {
  // A line at a time also into a pipe or a journal: the lines are the program's output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  RYL_INFO("librylserver_init start");
  librylserver_init(nullptr);
  void* server = librylserver_create(OnClientConnect, OnClientDisConnect, nullptr);
  RYL_INFO("librylserver_init over");
  RYL_INFO("in librylserver_addrouter compelete");
  librylserver_start(server);
  RYL_INFO("librylserver_start compelete");
  for (;;) CComm::Sleep(10000);
}

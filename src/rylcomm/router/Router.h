#pragma once
// The table from router port to handler. One process-wide instance
// (utility::Singleton<Router>), and one more inside each component handle.
// All calls are safe from any thread. Changes take the table's lock; a
// dispatch takes none (see PortTable) and nothing is sent or handled under
// the lock, so a handler may add or remove routes. The request record of a
// frame lives on the dispatching thread's stack for the handler's call.
#include <cstdint>
#include <map>
#include <mutex>

#include "ryl/ryl_types.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/router/PortTable.h"
#include "rylcomm/RylProtocol.h"

namespace libryl {
namespace router {

// Handler of a component route: the frame's header and its whole body.
typedef void (*CmpMsgRouterCallback)(const _RylHeader& hdr, const char* data, uint32_t len, void* conn, void* user);

enum RouteKind : uint8_t { kUserRoute = 0, kCmpRoute = 1 };

struct PortRegister {
  uint8_t kind = kUserRoute;
  uint16_t port = 0;
  void* user = nullptr;
  MsgRouterCallBack userCallback = nullptr;
  CmpMsgRouterCallback cmpCallback = nullptr;
};

class Router : public IFrameSink {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  int addUserMessaggeRouter(uint16_t port, MsgRouterCallBack cb, void* user);
  int addCmpMessageRouter(uint16_t port, CmpMsgRouterCallback cb, void* user);
  int delMessageRouter(uint16_t port);

  // Dispatches one received frame; data/len is the body behind the header and
  // conn the receiving IConnection.
  int call(const _RylHeader& hdr, const char* data, uint32_t len, void* conn);
  // The connections' hand-over: call() for every frame they read.
  void on_frame(const _RylHeader& hdr, const char* body, uint32_t len, IConnection* from) override {
    call(hdr, body, len, from);
  }

  // Delivers an already decoded request to a user route.
  int callUserCallBack(uint16_t port, const char* data, uint32_t len, const msg_request_t& req);

  std::map<uint16_t, PortRegister> GetRegisterRouter();

 private:
  int addRoute(const PortRegister& route);
  static int UserDataCallback(const PortRegister& route, const char* data, uint32_t len, const msg_request_t& req);
  static int CmpDataCallBack(const PortRegister& route, const _RylHeader& hdr, const char* data, uint32_t len,
                             void* conn);
  static int callProtocolV0(const PortRegister& route, const char* data, uint32_t len, msg_request_t& req);
  static int callProtocolV1(const PortRegister& route, const _RylHeader& hdr, const char* data, uint32_t len,
                            msg_request_t& req);
  static void ErrorResponse(const _RylHeader& hdr, const _ZeQHeader& request, uint32_t error, void* conn);

  PortTable<PortRegister> m_routes;
};

}  // namespace router
}  // namespace libryl

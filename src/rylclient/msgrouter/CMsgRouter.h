#pragma once
// A client connection's table from router port to handler. Routes may be
// added and removed from any thread; the connection's receive thread calls
// `call`, and the handler runs outside the table lock.
#include <cstdint>
#include <map>
#include <mutex>

#include "ryl/ryl_types.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/router/PortTable.h"
#include "rylcomm/router/Router.h"
#include "rylcomm/RylProtocol.h"

struct CMsgPort {
  uint8_t kind = 0;  // 0 user route, 1 component route
  uint16_t port = 0;
  void* user = nullptr;
  ClientMsgRouterCallBack userCallback = nullptr;
  libryl::router::CmpMsgRouterCallback cmpCallback = nullptr;
};

class CMsgRouter {
 public:
  int addUserMessaggeRouter(uint16_t port, ClientMsgRouterCallBack cb, void* user);
  int addCmpMessageRouter(uint16_t port, libryl::router::CmpMsgRouterCallback cb, void* user);
  int delMessageRouter(uint16_t port);
  int call(const _RylHeader& hdr, const char* data, uint32_t len, void* conn);

 private:
  int add(const CMsgPort& route);
  static int callProtocolV0(const CMsgPort& route, const char* data, uint32_t len);
  static int callProtocolV1(const CMsgPort& route, const _RylHeader& hdr, const char* data, uint32_t len);
  static int CmpDataCallBack(const CMsgPort& route, const _RylHeader& hdr, const char* data, uint32_t len, void* conn);

  libryl::router::PortTable<CMsgPort> m_routes;
};

/*
 * Maps router ports to handlers and dispatches each received frame. User routes get a decoded
 * request record; component routes get the raw header and body. Routes live in a PortTable, so
 * registering takes its lock while call() works on the thread's own copy. A frame for an
 * unregistered port sets the thread error; for a version-1 frame whose request header parses, an
 * error reply is also sent back on the receiving connection.
 */
#include "rylcomm/router/Router.h"

#include <cstring>

#include "rylcomm/conn/IConnection.h"
#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

namespace libryl {
namespace router {

int Router::addRoute(const PortRegister& route) {
  // The info line is chosen by route kind and is logged with the port only when the add succeeds.
  return m_routes.add(route.port, route,
                      route.kind == kUserRoute ? "User port:%d router register..." : "Cmp port:%d router register...");
}

int Router::addUserMessaggeRouter(uint16_t port, MsgRouterCallBack cb, void* user) {
  PortRegister route;
  route.kind = kUserRoute;
  route.port = port;
  route.user = user;
  route.userCallback = cb;
  return addRoute(route);
}

int Router::addCmpMessageRouter(uint16_t port, CmpMsgRouterCallback cb, void* user) {
  PortRegister route;
  route.kind = kCmpRoute;
  route.port = port;
  route.user = user;
  route.cmpCallback = cb;
  return addRoute(route);
}

int Router::delMessageRouter(uint16_t port) { return m_routes.remove(port); }

std::map<uint16_t, PortRegister> Router::GetRegisterRouter() { return m_routes.snapshot(); }

void Router::ErrorResponse(const _RylHeader& hdr, const _ZeQHeader& request, uint32_t error, void* conn) {
  if (conn == nullptr) return;
  static_cast<IConnection*>(conn)->send_message(protocol::MakeErrorReplyHeader(request, error), hdr.port, nullptr, 0);
}

int Router::call(const _RylHeader& hdr, const char* data, uint32_t len, void* conn) {
  PortRegister route;
  // The missing-route action parses only the request header, which is all ErrorResponse needs to
  // address the error reply.
  bool routed = m_routes.find(hdr.port, route, [&] {
    tlsErrno = RYL_PORT_NOT_REGISTER;
    protocol::FrameView request;
    if (hdr.version == 1 &&
        protocol::ParseFrame(hdr, data, len, protocol::HeaderStack::kRequestHeaderOnly, request) == 0) {
      ErrorResponse(hdr, request.zeq, RYL_PORT_NOT_REGISTER, conn);
    }
  });
  if (!routed) return RYL_PORT_NOT_REGISTER;

  // Component routes get the frame before any version check, so they see every version.
  if (route.kind == kCmpRoute) return CmpDataCallBack(route, hdr, data, len, conn);

  // Frames of any other version are dropped with a 0 result and no reply.
  if (hdr.version != 0 && hdr.version != 1) return 0;
  msg_request_t req = {};
  req.version = hdr.version;
  req.connection = conn;
  if (hdr.version == 0) return callProtocolV0(route, data, len, req);
  return callProtocolV1(route, hdr, data, len, req);
}

int Router::callUserCallBack(uint16_t port, const char* data, uint32_t len, const msg_request_t& req) {
  PortRegister route;
  // An unknown port here reports RYL_INVALID_PORT rather than RYL_PORT_NOT_REGISTER, and nothing
  // is sent back.
  if (!m_routes.find(port, route, [] { tlsErrno = RYL_INVALID_PORT; })) return RYL_INVALID_PORT;
  UserDataCallback(route, data, len, req);
  return 0;
}

int Router::CmpDataCallBack(const PortRegister& route, const _RylHeader& hdr, const char* data, uint32_t len,
                            void* conn) {
  if (route.cmpCallback) route.cmpCallback(hdr, data, len, conn, route.user);
  return 0;
}

int Router::callProtocolV0(const PortRegister& route, const char* data, uint32_t len, msg_request_t& req) {
  UserDataCallback(route, data, len, req);
  return 0;
}

int Router::callProtocolV1(const PortRegister& route, const _RylHeader& hdr, const char* data, uint32_t len,
                           msg_request_t& req) {
  protocol::FrameView view;
  int rc = protocol::ParseFrame(hdr, data, len, protocol::HeaderStack::kRoutedRequest, view);
  // Checked before rc. Without a request header, a short frame fails with RYL_PACKET_TOO_SMALL
  // whatever ParseFrame returned.
  if (!view.hasZeq) {
    RYL_ERROR("ryl version 1,dataLen %d < %d", static_cast<int>(len), static_cast<int>(sizeof(_ZeQHeader)));
    return RYL_PACKET_TOO_SMALL;
  }
  req.header = view.zeq;
  RYL_TRACE("ZeqHeader:error:%d,invokeId:%d,Cmd:%d", static_cast<int>(view.error()), static_cast<int>(view.invokeId()),
            view.command());
  if (rc != 0) return rc;  // the command carries an identifier pair that is not there
  req.IdGroup = view.group;
  req.IdOffset = view.offset;
  // The handler gets only the bytes past the parsed headers, not the whole frame body.
  UserDataCallback(route, view.body, view.bodyLen, req);
  return 0;
}

int Router::UserDataCallback(const PortRegister& route, const char* data, uint32_t len, const msg_request_t& req) {
  if (route.userCallback == nullptr) return 0;
  // The record lives on this thread's stack and is valid only during the handler's call.
  _msg_request record;
  // Only the low four bits of the version reach the handler.
  record.version = req.version & 0x0F;
  record.command = protocol::CommandOf(req.header);
  record.invokeId = protocol::InvokeIdOf(req.header);
  record.IdGroup = req.IdGroup;
  record.IdOffset = req.IdOffset;
  record.errId = protocol::ErrorOf(req.header);
  record.connection = req.connection;
  route.userCallback(route.port, data, len, record, route.user);
  return 0;
}

}  // namespace router
}  // namespace libryl

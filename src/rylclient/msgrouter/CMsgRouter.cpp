/*
 * Dispatches frames received by a client connection to the handler registered for the frame's
 * router port. Registration fills a CMsgPort of kind 0 (user) or 1 (component) and stores it in
 * the port table under its port. call copies the record out by the header's port and branches on
 * kind, and for user routes on header version as well. Component handlers get the header, the raw
 * bytes and the connection. User handlers get the port and either the whole payload (version 0) or
 * the body behind the parsed version-1 headers.
 */
#include "rylclient/msgrouter/CMsgRouter.h"

#include <cstring>

#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

int CMsgRouter::add(const CMsgPort& route) {
  // Only component routes pass a registration log text to the port table; user routes pass none.
  // The result is the table's own.
  return m_routes.add(route.port, route, route.kind == 1 ? "Cmp port:%d router register..." : nullptr);
}

int CMsgRouter::addUserMessaggeRouter(uint16_t port, ClientMsgRouterCallBack cb, void* user) {
  CMsgPort route;
  route.kind = 0;
  route.port = port;
  route.user = user;
  route.userCallback = cb;
  return add(route);
}

int CMsgRouter::addCmpMessageRouter(uint16_t port, libryl::router::CmpMsgRouterCallback cb, void* user) {
  CMsgPort route;
  route.kind = 1;
  route.port = port;
  route.user = user;
  route.cmpCallback = cb;
  return add(route);
}

int CMsgRouter::delMessageRouter(uint16_t port) { return m_routes.remove(port); }

int CMsgRouter::call(const _RylHeader& hdr, const char* data, uint32_t len, void* conn) {
  CMsgPort route;
  // The route is copied out of the table, so the handler below runs on that copy. An unregistered
  // port returns RYL_INVALID_PORT, and the lambda records the same code in tlsErrno.
  if (!m_routes.find(hdr.port, route, [] { tlsErrno = RYL_INVALID_PORT; })) return RYL_INVALID_PORT;
  if (route.kind == 1) return CmpDataCallBack(route, hdr, data, len, conn);
  // User routes branch on header version; any version other than 0 or 1 returns 0 without calling
  // the handler.
  if (hdr.version == 0) return callProtocolV0(route, data, len);
  if (hdr.version == 1) return callProtocolV1(route, hdr, data, len);
  return 0;
}

int CMsgRouter::callProtocolV0(const CMsgPort& route, const char* data, uint32_t len) {
  if (route.userCallback) route.userCallback(route.port, data, len, route.user);
  return 0;
}

int CMsgRouter::callProtocolV1(const CMsgPort& route, const _RylHeader& hdr, const char* data, uint32_t len) {
  libryl::protocol::FrameView view;
  // A frame the codec rejects returns RYL_PACKET_TOO_SMALL and the handler is not called.
  if (libryl::protocol::ParseFrame(hdr, data, len, libryl::protocol::HeaderStack::kRequestHeaderOnly, view) != 0) {
    RYL_ERROR("ryl version 1,dataLen %d < %d", static_cast<int>(len), static_cast<int>(sizeof(_ZeQHeader)));
    return RYL_PACKET_TOO_SMALL;
  }
  RYL_DEBUG("ZeqHeader:error:%d,invokeId:%d,Cmd:%d", static_cast<int>(view.error()), static_cast<int>(view.invokeId()),
            view.command());
  if (route.userCallback) route.userCallback(route.port, view.body, view.bodyLen, route.user);
  return 0;
}

int CMsgRouter::CmpDataCallBack(const CMsgPort& route, const _RylHeader& hdr, const char* data, uint32_t len,
                                void* conn) {
  if (route.cmpCallback) route.cmpCallback(hdr, data, len, conn, route.user);
  return 0;
}

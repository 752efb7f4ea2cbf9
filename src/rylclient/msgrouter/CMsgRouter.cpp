#include "rylclient/msgrouter/CMsgRouter.h"

#include <cstring>

#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

int CMsgRouter::add(const CMsgPort& route) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_routes.count(route.port)) {
    RYL_ERROR("port:%d router is already register...", route.port);
    tlsErrno = RYL_PORT_ALREADY_REGISTER;
    return RYL_PORT_ALREADY_REGISTER;
  }
  if (route.kind == 1) RYL_INFO("Cmp port:%d router register...", route.port);
  m_routes[route.port] = route;
  return 0;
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

int CMsgRouter::delMessageRouter(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_routes.find(port);
  if (it == m_routes.end()) {
    RYL_ERROR("port:%d router is not register...", port);
    tlsErrno = RYL_PORT_NOT_REGISTER;
    return RYL_PORT_NOT_REGISTER;
  }
  m_routes.erase(it);
  return 0;
}

int CMsgRouter::call(const _RylHeader& hdr, const char* data, uint32_t len, void* conn) {
  CMsgPort route;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_routes.find(hdr.port);
    if (it == m_routes.end()) {
      RYL_ERROR("port:%d router is not register...", hdr.port);
      tlsErrno = RYL_INVALID_PORT;
      return RYL_INVALID_PORT;
    }
    route = it->second;
  }
  if (route.kind == 1) return CmpDataCallBack(route, hdr, data, len, conn);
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

#include "rylclient/RylCreateFactory.h"

#include <exception>
#include <string>
#include <vector>

#include "ryl/ryl_defaults.h"
#include "rylclient/routetable/RouterTable.h"
#include "rylclient/RylTcpclient.h"
#include "rylcomm/ErrorCode.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

IRylPeerConnection* CPeerConnMgr::CreateFactoryConnection(_RylDeviceId* id, int type) {
  if (type == 1 || type == 2 || type == 3) {
    tlsErrno = RYL_NO_SUPPORT_PROTOCOL;
    return nullptr;
  }
  std::shared_ptr<CTcpclient> conn =
      type == kTypeUnixDomain ? CreateUnixDomainTcpClientConnection(id) : CreateTcpClientConnection(id);
  if (!conn) return nullptr;
  AddPeerConnection(conn);
  return conn.get();
}

std::shared_ptr<CTcpclient> CPeerConnMgr::CreateTcpClientConnection(_RylDeviceId* id) {
  if (id == nullptr) {
    tlsErrno = RYL_INVALID_DEVICE_ID;
    return nullptr;
  }
  std::string host = utility::Singleton<CRouterTable>::instance().GetHostIpFromDeviceId(*id);
  std::string text = "ip=" + host + ";port=" + std::to_string(RYL_SERVER_TCP_PORT);
  RYL_TRACE("create tcp client <param:%s>", text.c_str());
  return std::make_shared<CTcpclient>(*id, text, false);
}

std::shared_ptr<CTcpclient> CPeerConnMgr::CreateUnixDomainTcpClientConnection(_RylDeviceId* id) {
  _RylDeviceId device = id ? *id : utility::Singleton<CRylClientSysInit>::instance().GetRylDeviceId();
  std::string text = std::string("domain=") + RYL_SERVER_SOCKET_PATH;
  RYL_TRACE("create unix domain tcp client <param:%s>", text.c_str());
  return std::make_shared<CTcpclient>(device, text, true);
}

void CPeerConnMgr::AddPeerConnection(std::shared_ptr<IRylPeerConnection> conn) { m_conns.add(std::move(conn)); }

std::shared_ptr<IRylPeerConnection> CPeerConnMgr::GetPeerConnection(void* handle) { return m_conns.find(handle); }

// The receive thread is joined without the manager's lock: a handler on that
// thread may be calling into the library right now.
int CPeerConnMgr::DelPeerConnection(void* handle) {
  return m_conns.remove(handle, [](IRylPeerConnection& conn) { conn.stop(); });
}

int CPeerConnMgr::ClearPeerConnection() {
  return m_conns.clear([](IRylPeerConnection& conn) { conn.stop(); });
}

int CRylClientSysInit::InitRylClient() { return utility::Singleton<CRylDeviceIdGenerator>::instance().Init(); }

_RylDeviceId CRylClientSysInit::GetRylDeviceId() {
  return utility::Singleton<CRylDeviceIdGenerator>::instance().GetLocalDeviceId();
}

std::string CRylClientSysInit::GetRylDeviceIdString() { return ToString(GetRylDeviceId()); }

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

void CPeerConnMgr::AddPeerConnection(std::shared_ptr<IRylPeerConnection> conn) {
  if (!conn) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_conns[conn.get()] = std::move(conn);
}

std::shared_ptr<IRylPeerConnection> CPeerConnMgr::GetPeerConnection(void* handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_conns.find(static_cast<IRylPeerConnection*>(handle));
  return it == m_conns.end() ? nullptr : it->second;
}

int CPeerConnMgr::DelPeerConnection(void* handle) {
  std::shared_ptr<IRylPeerConnection> conn;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_conns.find(static_cast<IRylPeerConnection*>(handle));
    if (it == m_conns.end()) return RYL_INVALID_HANDLER;
    // Its own receive thread cannot wait for itself to end.
    if (it->second->onReceiveThread()) return RYL_INVALID_PARAM;
    conn = it->second;
    m_conns.erase(it);
  }
  // Joined without the manager's lock: a handler on that thread may be
  // calling into the library right now.
  conn->stop();
  return 0;
}

int CPeerConnMgr::ClearPeerConnection() {
  std::vector<std::shared_ptr<IRylPeerConnection>> all;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& kv : m_conns) {
      if (kv.second->onReceiveThread()) return RYL_INVALID_PARAM;
    }
    for (auto& kv : m_conns) all.push_back(kv.second);
    m_conns.clear();
  }
  for (auto& conn : all) conn->stop();
  return 0;
}

int CRylClientSysInit::InitRylClient() { return utility::Singleton<CRylDeviceIdGenerator>::instance().Init(); }

_RylDeviceId CRylClientSysInit::GetRylDeviceId() {
  return utility::Singleton<CRylDeviceIdGenerator>::instance().GetLocalDeviceId();
}

std::string CRylClientSysInit::GetRylDeviceIdString() { return ToString(GetRylDeviceId()); }

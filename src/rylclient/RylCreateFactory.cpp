/*
 * Makes client connections, registers them by handle and holds this host's identifier source.
 * CreateFactoryConnection picks TCP or Unix-domain by type and builds a CTcpclient carrying the
 * host's identifier as its local one. It then hands the connection to the registry, whose shared
 * pointer keeps it alive. The raw pointer it returns is the handle that is later passed to
 * GetPeerConnection and DelPeerConnection.
 */
#include "rylclient/RylCreateFactory.h"

#include <exception>
#include <string>
#include <vector>

#include "ryl/ryl_defaults.h"
#include "rylclient/routetable/RouterTable.h"
#include "rylclient/RylTcpclient.h"
#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

IRylPeerConnection* CPeerConnMgr::CreateFactoryConnection(_RylDeviceId* id, int type, CRouterTable& routes,
                                                          CRylClientSysInit& host) {
  // Any type other than 1 to 3 and kTypeUnixDomain, such as 0, takes the TCP path.
  if (type == 1 || type == 2 || type == 3) {
    tlsErrno = RYL_NO_SUPPORT_PROTOCOL;
    return nullptr;
  }
  std::shared_ptr<CTcpclient> conn = type == kTypeUnixDomain ? CreateUnixDomainTcpClientConnection(id, host)
                                                             : CreateTcpClientConnection(id, routes, host);
  if (!conn) return nullptr;
  AddPeerConnection(conn);
  return conn.get();
}

std::shared_ptr<CTcpclient> CPeerConnMgr::CreateTcpClientConnection(_RylDeviceId* id, CRouterTable& routes,
                                                                    CRylClientSysInit& host) {
  if (id == nullptr) {
    tlsErrno = RYL_INVALID_DEVICE_ID;
    return nullptr;
  }
  // The address is whatever routes last recorded for this identifier; the port is always the
  // server's TCP one.
  std::string ip = routes.GetHostIpFromDeviceId(*id);
  std::string text = "ip=" + ip + ";port=" + std::to_string(RYL_SERVER_TCP_PORT);
  RYL_TRACE("create tcp client <param:%s>", text.c_str());
  return std::make_shared<CTcpclient>(*id, host.GetRylDeviceId(), text, false);
}

std::shared_ptr<CTcpclient> CPeerConnMgr::CreateUnixDomainTcpClientConnection(_RylDeviceId* id,
                                                                              CRylClientSysInit& host) {
  const _RylDeviceId local = host.GetRylDeviceId();
  // A null id is allowed here, unlike on the TCP path: the far end is then this host itself.
  _RylDeviceId device = id ? *id : local;
  std::string text = std::string("domain=") + RYL_SERVER_SOCKET_PATH;
  RYL_TRACE("create unix domain tcp client <param:%s>", text.c_str());
  return std::make_shared<CTcpclient>(device, local, text, true);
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

int CRylClientSysInit::InitRylClient(CRylDeviceIdGenerator& ids) {
  utility::LockGuard lock(m_mutex);
  // A later call keeps the first generator and returns 0, even when the first Init failed.
  if (m_ids != nullptr) return 0;
  m_ids = &ids;
  return ids.Init();
}

_RylDeviceId CRylClientSysInit::GetRylDeviceId() {
  CRylDeviceIdGenerator* ids;
  {
    utility::LockGuard lock(m_mutex);
    ids = m_ids;
  }
  // The pointer is read under the lock and the generator is asked outside it, so m_mutex is not
  // held during GetLocalDeviceId.
  return ids ? ids->GetLocalDeviceId() : _RylDeviceId{};
}

std::string CRylClientSysInit::GetRylDeviceIdString() { return ToString(GetRylDeviceId()); }

#include "rylclient/RylReqManager.h"

#include "rylclient/RylCreateFactory.h"
#include "utils/utils_log.h"

std::shared_ptr<IRylPeerConnection> CRylReqManager::GetConnection(const _RylDeviceId& id,
                                                                  const PeerConnContext& peers) {
  CPeerConnMgr& manager = peers.connections;
  // One lock for the look-up and the making: a second caller for the same
  // device waits for this connection instead of making another.
  utility::LockGuard lock(m_mutex);
  auto it = m_handles.find(id);
  if (it != m_handles.end()) {
    if (std::shared_ptr<IRylPeerConnection> conn = manager.GetPeerConnection(it->second)) return conn;
    m_handles.erase(it);  // released meanwhile (libryl_destory)
  }
  _RylDeviceId copy = id;
  IRylPeerConnection* handle = manager.CreateFactoryConnection(&copy, 0, peers.routes, peers.host);  // TCP
  std::shared_ptr<IRylPeerConnection> conn = manager.GetPeerConnection(handle);
  if (!conn) return nullptr;
  conn->Connect(1500);
  conn->start();
  m_handles[id] = handle;
  return conn;
}

int CRylReqManager::AddRylRequest(RylRequest& request, const PeerConnContext& peers) {
  if (request.outLen != nullptr) *request.outLen = 0;
  if (request.device == nullptr) return -1;
  std::shared_ptr<IRylPeerConnection> conn = GetConnection(request.device->id, peers);
  if (!conn) return -1;
  return conn->AddRylRequest(request);
}

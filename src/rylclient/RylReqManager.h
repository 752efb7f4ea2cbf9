#pragma once
// Read requests addressed by device instead of by connection handle: one
// client connection per device identifier, made on the first request, with
// its receive thread running so that replies complete their waiters. The
// connections are looked up through the connection manager on every use:
// one that libryl_destory released is made again. Safe from any thread;
// concurrent first requests to one device wait for its one connection. One
// per library (utility::Singleton<CRylReqManager>, taken by the C entry).
#include <map>
#include <memory>
#include <mutex>

#include "rylclient/RylCreateFactory.h"
#include "rylclient/RylPeerConn.h"
#include "rylcomm/RylDeviceId.h"
#include "rylcomm/RylRequest.h"
#include "utils/thread_annotations.h"

class CRylReqManager {
 public:
  // Sets *outLen to 0, then sends the request on the device's connection and
  // waits: 0 with the reply copied, the reply's error code, 4104 at the
  // deadline, -1 when no connection could be made or nothing was sent.
  // Connections are made and found with peers.
  int AddRylRequest(RylRequest& request, const PeerConnContext& peers);
  std::shared_ptr<IRylPeerConnection> GetConnection(const _RylDeviceId& id, const PeerConnContext& peers);

 private:
  // Held while a connection is looked up or made (not while a request waits).
  utility::Mutex m_mutex;
  std::map<_RylDeviceId, void*> m_handles RYL_GUARDED_BY(m_mutex);
};

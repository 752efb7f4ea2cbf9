#pragma once
// The process-wide objects behind every client connection: the connection
// manager (which makes connections and owns them: a handle is valid while it
// is registered here) and the client system object (this host's device
// identifier). Both are utility::Singleton instances, taken only by the
// library's C entries, which hand them down; every call is safe from any
// thread.
#include <map>
#include <memory>
#include <mutex>

#include "rylclient/RylPeerConn.h"
#include "rylcomm/HandleRegistry.h"
#include "rylcomm/RylDeviceId.h"
#include "utils/thread_annotations.h"

class CTcpclient;
class CRouterTable;
class CRylClientSysInit;

class CPeerConnMgr {
 public:
  enum { kTypeUnixDomain = 4 };

  // Makes and registers a connection (not connected yet); null with the
  // thread error 4107 for types 1 to 3, 4097 for TCP without an identifier.
  // A TCP connection goes where routes last saw the device; every
  // connection carries host's identifier as its own.
  IRylPeerConnection* CreateFactoryConnection(_RylDeviceId* id, int type, CRouterTable& routes,
                                              CRylClientSysInit& host);
  std::shared_ptr<CTcpclient> CreateTcpClientConnection(_RylDeviceId* id, CRouterTable& routes,
                                                        CRylClientSysInit& host);
  std::shared_ptr<CTcpclient> CreateUnixDomainTcpClientConnection(_RylDeviceId* id, CRylClientSysInit& host);
  void AddPeerConnection(std::shared_ptr<IRylPeerConnection> conn);
  // The registered connection for a handle, kept alive for as long as the
  // caller holds it; null for an unknown handle.
  std::shared_ptr<IRylPeerConnection> GetPeerConnection(void* handle);
  // Takes the connection out, stops its receive thread (outside the lock) and
  // lets it go. 0; 8193 for an unknown handle; 8196 (nothing done) from the
  // connection's own receive thread.
  int DelPeerConnection(void* handle);
  // The same for every connection; 8196 (nothing done) from any of their
  // receive threads.
  int ClearPeerConnection();

 private:
  HandleRegistry<IRylPeerConnection> m_conns;
};

class CRylClientSysInit {
 public:
  // Settles this host's identifier with the generator ids (which must
  // outlive this object): the first call runs its Init and returns that
  // result; later calls do nothing and return 0.
  int InitRylClient(CRylDeviceIdGenerator& ids);
  // The generator's identifier; all zero before InitRylClient.
  _RylDeviceId GetRylDeviceId();
  std::string GetRylDeviceIdString();

 private:
  utility::Mutex m_mutex;
  CRylDeviceIdGenerator* m_ids RYL_GUARDED_BY(m_mutex) = nullptr;
};

// The library's objects that client connections are made and found with,
// handed down from the C entries; they live as long as the library.
struct PeerConnContext {
  CPeerConnMgr& connections;
  CRouterTable& routes;
  CRylClientSysInit& host;
};

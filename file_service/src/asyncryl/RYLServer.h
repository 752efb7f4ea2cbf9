#pragma once
// A thin wrapper around the component interface that logs every failed call
// (module "nimbrel::ryl"). Used by the service's main thread and, for the
// replies, by the component's receive thread.
#include <cstdint>
#include <string>

#include "ryl/librylCmp.h"

namespace nimbrel {
namespace ryl {

class RYLServer {
 public:
  RYLServer(CmpMsgCallback messageCallback, MsgRouterCallBack routerCallback);
  virtual ~RYLServer();
  RYLServer(const RYLServer&) = delete;
  RYLServer& operator=(const RYLServer&) = delete;

  int Register(tagCmpDrvInfo* info, uint32_t port, void* user);
  int Unregister();
  int LoopStart();
  int LoopStop();
  // Every reply leaves through here; virtual so that a test can take the
  // replies instead of sending them.
  virtual int ResponseMsg(_msg_request req, uint32_t port, const std::string& bytes, int timeoutMs);
  int ResponseMsg(_msg_request req, uint32_t port, const std::string& bytes);
  int ResponseError(_msg_request req, uint32_t port);

 private:
  int logged(const char* call, int rc);

  uint32_t m_timeout = 1000;
  void* m_handle = nullptr;
  CmpMsgCallback m_messageCallback;
  MsgRouterCallBack m_routerCallback;
};

}  // namespace ryl
}  // namespace nimbrel

#pragma once
// The component registry: the handler of router port 102. One per process
// (utility::Singleton<CmpMgr>, taken by the start-up), never destroyed.
// Safe from any loop thread; its lock guards the name map and the router,
// and is taken before any record's lock.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ryl/ryl_types.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylcomm/router/Router.h"
#include "rylserver/cmp/CmpHandler.h"
#include "utils/thread_annotations.h"

namespace libryl {
namespace cmp {

class CmpMgr {
 public:
  // The longest name: what tagCmpDrvInfo's name holds with its NUL.
  static constexpr size_t kMaxNameLength = 31;
  // Names the registry keeps (online, offline or retired) at most; a new
  // name beyond them is refused with 0x4003.
  static constexpr size_t kMaxNames = 1024;

  // Routes port 102 to the registry on router, which then also carries the
  // ports that components claim.
  int InitCmpManager(router::Router& router);
  static void CmpRegisterRouterCallBack(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user);
  int DealCmpMessage(int port, const char* data, uint32_t len, IConnection* conn);

  int AcceptCmpRegister(int port, protocol::CmpRegisterProtocol& record, IConnection* conn);
  int RemoveCmpRegister(int port, protocol::CmpRegisterProtocol& record, IConnection* conn);
  int AcceptCmpPortRegister(int port, protocol::CmpRegisterProtocol& record, IConnection* conn);
  int RemoveCmpPortRegister(int port, protocol::CmpRegisterProtocol& record, IConnection* conn);

  std::shared_ptr<CmpHandler> GetCmpHandler(const std::string& name);
  bool IsExistCmp(const std::string& name);
  int AddCmpHandler(std::shared_ptr<CmpHandler> handler);
  int DelCmpHandler(const std::string& name);

 private:
  void addLocked(std::shared_ptr<CmpHandler> handler) RYL_REQUIRES(m_mutex);
  void delLocked(const std::string& name) RYL_REQUIRES(m_mutex);
  int portCommand(int port, protocol::CmpRegisterProtocol& record, IConnection* conn, bool claim);
  static void reply(IConnection* conn, int port, protocol::CmpRegisterProtocol& record, uint16_t cmdId);

  utility::Mutex m_mutex;
  router::Router* m_router RYL_GUARDED_BY(m_mutex) = nullptr;
  std::map<std::string, std::shared_ptr<CmpHandler>> m_components RYL_GUARDED_BY(m_mutex);
  // Unregistered records, kept (they may still be referenced) and reused
  // when their name registers again.
  std::map<std::string, std::shared_ptr<CmpHandler>> m_retired RYL_GUARDED_BY(m_mutex);
};

}  // namespace cmp
}  // namespace libryl

/*
 * Handles the registry's commands. Each message on the registry port is decoded, checked and sent
 * to one of four commands: register, unregister, claim a port or release a port. Each command
 * sends the record back to the sender with its error field set. m_components keeps online and
 * offline records by name, and m_retired keeps unregistered ones for reuse, so no record is freed.
 * InitCmpManager must run first, or every registration is refused. The registry lock is held only
 * while records are looked up or changed; every reply is sent after it is released.
 */
#include "rylserver/cmp/CmpMgr.h"

#include "ryl/ryl_defaults.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/router/Router.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace libryl {
namespace cmp {

using protocol::CmpRegisterProtocol;
using protocol::Message;

namespace {

// A name names the component's socket (/var/tmp/ryl/cmp/<name>) and is the
// registry's key: one plain file name, as the component library requires.
bool plainName(const std::string& name) {
  // Accepts a name that is not empty, is at most kMaxNameLength bytes, is not "." or "..", and has
  // no slash or NUL inside. So "a/b" and a decoded name with an embedded NUL are both refused.
  return !name.empty() && name.size() <= CmpMgr::kMaxNameLength && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

int CmpMgr::InitCmpManager(router::Router& router) {
  {
    utility::LockGuard lock(m_mutex);
    // Set under the lock because AcceptCmpRegister reads m_router under the same lock from other
    // loop threads.
    m_router = &router;
  }
  return router.addUserMessaggeRouter(RYL_REGISTER_PORT, CmpRegisterRouterCallBack, this);
}

void CmpMgr::CmpRegisterRouterCallBack(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user) {
  if (user == nullptr) return;
  // req.connection is the connection the registration arrived on; a null one is ignored by
  // DealCmpMessage.
  static_cast<CmpMgr*>(user)->DealCmpMessage(port, data, len, static_cast<IConnection*>(req.connection));
}

int CmpMgr::DealCmpMessage(int port, const char* data, uint32_t len, IConnection* conn) {
  if (conn == nullptr) return 0;
  // Components always register over the local socket; a registration from
  // the network could take over a component's name and ports.
  if (conn->kind() != ConnKind::Unix) {
    RYL_ERROR("cmp register message on fd:%d ignored: not a local connection", conn->get_fd());
    return 0;
  }
  Message m(data, len);
  CmpRegisterProtocol record;
  record.deserialization(m);
  // Every field must be there: a cut record would register the empty name.
  const uint64_t whole =
      CmpRegisterProtocol::kFixedSize + static_cast<uint64_t>(record.getNameLength()) + (record.carriesPort() ? 4 : 0);
  // A short record is dropped without a reply.
  if (len < whole) {
    RYL_ERROR("cmp register record of %d bytes is cut, refused", static_cast<int>(len));
    return 0;
  }
  RYL_INFO("register type:%d,cmdId:%d,cmpName:%s,error:%d", record.getType(), record.getCmdId(),
           record.getName().c_str(), static_cast<int>(record.getErrId()));
  switch (record.getCmdId()) {
    case protocol::kCmpRegister:
      return AcceptCmpRegister(port, record, conn);
    case protocol::kCmpUnregister:
      return RemoveCmpRegister(port, record, conn);
    case protocol::kCmpAddPort:
      return AcceptCmpPortRegister(port, record, conn);
    case protocol::kCmpRemovePort:
      return RemoveCmpPortRegister(port, record, conn);
    default:
      // An unknown command is ignored and gets no reply.
      return 0;
  }
}

void CmpMgr::reply(IConnection* conn, int port, CmpRegisterProtocol& record, uint16_t cmdId) {
  // Only the command is changed; the decoded name, port and error field go back to the sender as
  // they are.
  record.setCmdId(cmdId);
  Message m = record.serialization();
  conn->send_message(m.data, static_cast<int>(m.length), port);
}

int CmpMgr::AcceptCmpRegister(int port, CmpRegisterProtocol& record, IConnection* conn) {
  const std::string& name = record.getName();
  if (!plainName(name)) {
    RYL_ERROR("cmp name of %d bytes is not a plain file name of at most %d bytes, refuse register",
              static_cast<int>(name.size()), static_cast<int>(kMaxNameLength));
    record.setErrId(RYL_INVALID_PARAM);
    reply(conn, port, record, protocol::kCmpRegister | protocol::kCmpReplyFlag);
    return 0;
  }
  {
    utility::LockGuard lock(m_mutex);
    auto it = m_components.find(name);
    // A name already kept in either map does not count toward kMaxNames, so an offline or retired
    // name can always come back.
    const bool known = it != m_components.end() || m_retired.count(name) != 0;
    if (m_router == nullptr) {
      // Reached without InitCmpManager: there is no router for its ports.
      RYL_ERROR("cmp:%s refused: the registry has no router", name.c_str());
      record.setErrId(RYL_INIT_RESOURCE_FAIL);
    } else if (!known && m_components.size() + m_retired.size() >= kMaxNames) {
      RYL_ERROR("cmp:%s refused: the registry keeps %d names already", name.c_str(), static_cast<int>(kMaxNames));
      record.setErrId(RYL_CMP_ALREADY_REGISTER);
    } else if (it != m_components.end() && it->second->isOnline()) {
      RYL_ERROR("cmp:%s is already register,register time:%s,refuse register", name.c_str(),
                it->second->registerTimeText().c_str());
      record.setErrId(RYL_CMP_ALREADY_REGISTER);
    } else if (it != m_components.end()) {
      std::string before = it->second->comeOnline(conn);
      RYL_INFO("cmp:%s is online,last online time:%s", name.c_str(), before.c_str());
    } else {
      auto retired = m_retired.find(name);
      std::shared_ptr<CmpHandler> handler;
      // A retired record is reused rather than remade, because the router and observer lists may
      // still hold its address.
      if (retired != m_retired.end()) {
        handler = retired->second;
        m_retired.erase(retired);
        handler->comeOnline(conn);
      } else {
        handler = std::make_shared<CmpHandler>(name, conn, *m_router);
      }
      addLocked(handler);
      RYL_INFO("new cmp:%s register", name.c_str());
    }
  }
  // On success the error field is left as it was decoded.
  reply(conn, port, record, protocol::kCmpRegister | protocol::kCmpReplyFlag);
  return 0;
}

int CmpMgr::RemoveCmpRegister(int port, CmpRegisterProtocol& record, IConnection* conn) {
  const std::string name = record.getName();
  {
    utility::LockGuard lock(m_mutex);
    auto it = m_components.find(name);
    // Only the connection now serving the online component may unregister it; any other sender
    // gets RYL_CMP_NOT_REGISTER.
    if (it != m_components.end() && it->second->isFrom(conn)) {
      // Nothing may point to a record that left the registry: unroute it
      // and keep it for reuse rather than free it.
      std::shared_ptr<CmpHandler> handler = it->second;
      // Retired while the registry lock is held, which keeps the lock order: registry first, then
      // the record.
      handler->retire();
      delLocked(name);
      m_retired[name] = handler;
    } else {
      record.setErrId(RYL_CMP_NOT_REGISTER);
    }
  }
  reply(conn, port, record, protocol::kCmpRegister | protocol::kCmpReplyFlag);
  RYL_INFO("Remove cmp:%s register", name.c_str());
  return 0;
}

int CmpMgr::portCommand(int port, CmpRegisterProtocol& record, IConnection* conn, bool claim) {
  std::shared_ptr<CmpHandler> handler = GetCmpHandler(record.getName());
  // kNotFromComponent also stands for an unknown name, so both cases are answered with
  // RYL_CMP_NOT_REGISTER.
  int rc = CmpHandler::kNotFromComponent;
  if (handler) rc = claim ? handler->claimPort(conn, record.getPort()) : handler->releasePort(conn, record.getPort());
  bool fromComponent = rc != CmpHandler::kNotFromComponent;
  record.setErrId(fromComponent ? static_cast<uint32_t>(rc) : static_cast<uint32_t>(RYL_CMP_NOT_REGISTER));
  reply(conn, port, record, protocol::kCmpAddPort | protocol::kCmpReplyFlag);
  RYL_INFO(claim ? "cmp:%s register port:%d" : "cmp:%s remove register port:%d", record.getName().c_str(),
           static_cast<int>(record.getPort()));
  // The router's result, or 0 when no route was touched.
  return (!fromComponent || (!claim && rc == RYL_PORT_NOT_REGISTER)) ? 0 : rc;
}

int CmpMgr::AcceptCmpPortRegister(int port, CmpRegisterProtocol& record, IConnection* conn) {
  return portCommand(port, record, conn, true);
}

int CmpMgr::RemoveCmpPortRegister(int port, CmpRegisterProtocol& record, IConnection* conn) {
  return portCommand(port, record, conn, false);
}

// Finds both online and offline records, but not retired ones; the shared pointer keeps the record
// alive after the lock is released.
std::shared_ptr<CmpHandler> CmpMgr::GetCmpHandler(const std::string& name) {
  utility::LockGuard lock(m_mutex);
  auto it = m_components.find(name);
  return it == m_components.end() ? nullptr : it->second;
}

bool CmpMgr::IsExistCmp(const std::string& name) {
  utility::LockGuard lock(m_mutex);
  return m_components.count(name) != 0;
}

int CmpMgr::AddCmpHandler(std::shared_ptr<CmpHandler> handler) {
  utility::LockGuard lock(m_mutex);
  addLocked(std::move(handler));
  return 0;
}

int CmpMgr::DelCmpHandler(const std::string& name) {
  utility::LockGuard lock(m_mutex);
  delLocked(name);
  return 0;
}

void CmpMgr::addLocked(std::shared_ptr<CmpHandler> handler) {
  std::string name = handler->getCmpName();
  // Assigning through operator[] replaces any record already held under the same name.
  m_components[name] = std::move(handler);
  RYL_INFO("Success Add Cmp Plugin <%s>,current CmpPlugin Num:%d", name.c_str(), static_cast<int>(m_components.size()));
}

void CmpMgr::delLocked(const std::string& name) {
  m_components.erase(name);
  RYL_INFO("Del Cmp Plugin <%s>,current CmpPlugin Num:%d", name.c_str(), static_cast<int>(m_components.size()));
}

}  // namespace cmp
}  // namespace libryl

// The component C interface. Every function (the error queries and
// librylcmp_finit excepted) clears the calling thread's error code on entry;
// handles are looked up in the component registry and held for the whole
// call; no exception gets out (one from below becomes 8195).
#include "ryl/librylCmp.h"
#include "ryl/ryl_version.h"

#include <cstring>
#include <exception>
#include <memory>

#include "cmpserver/CmpInit.h"
#include "cmpserver/CmpServer.h"
#include "libryl/c_api_guard.h"
#include "ryl/libryl.h"
#include "rylcomm/ErrorCode.h"
#include "utils/comm.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

using libryl::cmpserver::CCmpInit;
using libryl::cmpserver::CmpServer;
using libryl::cmpserver::CmpServerMgr;
using libryl::cmpserver::_CmpVirtualConn;

namespace {

CmpServerMgr& registry() { return utility::Singleton<CmpServerMgr>::instance(); }

// The name names a path (/var/tmp/ryl/cmp/<name>) that the listener unlinks
// and binds: it must stay one plain file name.
bool validName(const tagCmpDrvInfo* info) {
  const void* nul = std::memchr(info->name, '\0', sizeof info->name);
  if (nul == nullptr) return false;
  std::string name(info->name);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

template <class Body>
int withHandle(void* handle, Body body) {
  std::shared_ptr<CmpServer> h = registry().GetCmpServerFromHandler(handle);
  if (!h) {
    tlsErrno = RYL_INVALID_HANDLER;
    return RYL_INVALID_HANDLER;
  }
  return body(*h);
}

}  // namespace

extern "C" {

int librylcmp_init(void) {
  try {
    RYL_NOTICE("librylcmp Version %d.%d.%d", RYL_VERSION_MAJOR, RYL_VERSION_MINOR, RYL_VERSION_PATCH);
    RYL_NOTICE("librylcmp Compile Time:%s", CComm::GetCompileTime().c_str());
    tlsErrno = 0;
    SetLogLevel(LIBLOG_DEBUG);
    utility::Singleton<CCmpInit>::instance().InitCmpSys();
    return 0;
  }
  RYL_C_API_GUARD("librylcmp", RYL_INIT_RESOURCE_FAIL)
}

void* librylcmp_register(tagCmpDrvInfo* info, CmpMsgCallback callback, void* user, int* err) {
  tlsErrno = 0;
  if (err == nullptr) {
    tlsErrno = RYL_INVALID_PARAM;
    return nullptr;
  }
  if (info == nullptr || !validName(info)) {
    *err = RYL_INVALID_PARAM;
    return nullptr;
  }
  try {
    auto handle = std::make_shared<CmpServer>(info, callback, user);
    *err = handle->registerCmp();
    tlsErrno = *err;
    registry().AddCmpServer(handle);
    return handle.get();
  } catch (const std::exception& e) {
    RYL_ERROR("librylcmp: %s", e.what());
    *err = RYL_INIT_RESOURCE_FAIL;
    tlsErrno = RYL_INIT_RESOURCE_FAIL;
    return nullptr;
  } catch (...) {
    *err = RYL_INIT_RESOURCE_FAIL;
    tlsErrno = RYL_INIT_RESOURCE_FAIL;
    return nullptr;
  }
}

int librylcmp_addrouter(void* handle, uint32_t port, MsgRouterCallBack handler, void* user) {
  tlsErrno = 0;
  try {
    return withHandle(handle, [&](CmpServer& h) { return h.addRouter(port, handler, user); });
  }
  RYL_C_API_GUARD("librylcmp", RYL_INIT_RESOURCE_FAIL)
}

int librylcmp_loop_start(void* handle) {
  tlsErrno = 0;
  try {
    return withHandle(handle, [&](CmpServer& h) { return h.start(); });
  }
  RYL_C_API_GUARD("librylcmp", RYL_INIT_RESOURCE_FAIL)
}

int librylcmp_loop_stop(void* handle) {
  tlsErrno = 0;
  return withHandle(handle, [&](CmpServer& h) { return h.stop(); });
}

int librylcmp_publish(void* handle, const char* topic, const char* data, uint32_t len) {
  tlsErrno = 0;
  if (topic == nullptr || (data == nullptr && len > 0)) {
    tlsErrno = RYL_INVALID_PARAM;
    return RYL_INVALID_PARAM;
  }
  try {
    return withHandle(handle, [&](CmpServer& h) {
      h.publish(topic, data, len);
      return 0;
    });
  }
  RYL_C_API_GUARD("librylcmp", RYL_INIT_RESOURCE_FAIL)
}

int librylcmp_subscribe(void* handle, const char* topic, SubscribeCallBack callback, void* user) {
  tlsErrno = 0;
  if (topic == nullptr) {
    tlsErrno = RYL_INVALID_PARAM;
    return RYL_INVALID_PARAM;
  }
  try {
    return withHandle(handle, [&](CmpServer& h) {
      h.subscribe(topic, callback, user);
      return 0;
    });
  }
  RYL_C_API_GUARD("librylcmp", RYL_INIT_RESOURCE_FAIL)
}

int librylcmp_unsubscribe(void* handle, const char* topic) {
  tlsErrno = 0;
  if (topic == nullptr) {
    tlsErrno = RYL_INVALID_PARAM;
    return RYL_INVALID_PARAM;
  }
  try {
    return withHandle(handle, [&](CmpServer& h) {
      h.unsubscribe(topic);
      return 0;
    });
  }
  RYL_C_API_GUARD("librylcmp", RYL_INIT_RESOURCE_FAIL)
}

int librylcmp_send(int port, const char* data, int len, int timeoutMs, int* result, _msg_request req) {
  tlsErrno = 0;
  if (result == nullptr || len < 0 || (data == nullptr && len > 0)) {
    tlsErrno = RYL_INVALID_PARAM;
    return 0;
  }
  auto* vconn = static_cast<_CmpVirtualConn*>(req.connection);
  if (vconn == nullptr) return 0;
  try {
    // Only the handle that received the request, if it is still the one at
    // that address, may answer it.
    std::shared_ptr<CmpServer> h = registry().GetCmpServer(vconn->handle, vconn->handleGeneration);
    if (!h) return 0;
    h->SendMessageClient(req, vconn, static_cast<uint32_t>(port), data, static_cast<uint32_t>(len),
                         static_cast<uint32_t>(timeoutMs < 0 ? 0 : timeoutMs), result);
    return 0;
  }
  RYL_C_API_GUARD("librylcmp", 0)
}

int librylcmp_destory(void* handle) {
  tlsErrno = 0;
  try {
    int rc = registry().DelCmpServer(handle);
    if (rc) tlsErrno = rc;
    return rc;
  }
  RYL_C_API_GUARD("librylcmp", RYL_INIT_RESOURCE_FAIL)
}

int librylcmp_get_errno(void) { return tlsErrno; }

const char* librylcmp_strerror(int code) { return LibrylGetErrorString(code); }

int librylcmp_finit(void) {
  try {
    return registry().ClearCmpServer();
  } catch (...) {
    return RYL_INIT_RESOURCE_FAIL;
  }
}

}  // extern "C"

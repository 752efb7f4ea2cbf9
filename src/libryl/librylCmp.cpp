// The component C interface. Every function (the error queries and
// librylcmp_finit excepted) runs in the frame of c_api_guard.h: the calling
// thread's error code is cleared on entry, handles are looked up in the
// component registry and held for the whole call, and no exception gets out
// (one from below becomes 8195).
#include "ryl/librylCmp.h"

#include <cstring>
#include <exception>
#include <memory>

#include "cmpserver/CmpInit.h"
#include "cmpserver/CmpServer.h"
#include "libryl/client_context.h"
#include "libryl/library_start.h"
#include "ryl/libryl.h"
#include "rylcomm/buffer/buf_pool.h"
#include "rylcomm/c_api_guard.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/router/Router.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

using libryl::cmpserver::_CmpVirtualConn;
using libryl::cmpserver::CCmpInit;
using libryl::cmpserver::CmpServer;
using libryl::cmpserver::CmpServerMgr;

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

constexpr const char* kApi = "librylcmp";
constexpr int kFailed = RYL_INIT_RESOURCE_FAIL;

std::shared_ptr<CmpServer> findHandle(void* handle) { return registry().GetCmpServerFromHandler(handle); }

template <class R, class Body>
R guarded(R onException, Body&& body) {
  return capi::guarded(kApi, onException, std::forward<Body>(body));
}

// Runs body with a registered handle; 8193 otherwise.
template <class Body>
int withHandle(void* handle, Body&& body) {
  return capi::withHandle(kApi, findHandle, handle, static_cast<int>(RYL_INVALID_HANDLER), kFailed,
                          std::forward<Body>(body));
}

}  // namespace

extern "C" {

int librylcmp_init(void) {
  return guarded(kFailed, [func = __func__] {
    // The component's section of the INI file may change the threshold at
    // registration.
    StartLibraryLog("librylcmp", __FILE__, func);
    utility::Singleton<CCmpInit>::instance().InitCmpSys(utility::Singleton<CBufPool>::instance());
    return 0;
  });
}

void* librylcmp_register(tagCmpDrvInfo* info, CmpMsgCallback callback, void* user, int* err) {
  return guarded(static_cast<void*>(nullptr), [&]() -> void* {
    if (err == nullptr) {
      tlsErrno = RYL_INVALID_PARAM;
      return nullptr;
    }
    if (info == nullptr || !validName(info)) {
      *err = RYL_INVALID_PARAM;
      return nullptr;
    }
    // Until the registration has answered, a failure on the way reports the
    // resource error here too.
    *err = RYL_INIT_RESOURCE_FAIL;
    auto handle =
        std::make_shared<CmpServer>(info, callback, user, clientPeers(), utility::Singleton<CCmpInit>::instance(),
                                    utility::Singleton<libryl::router::Router>::instance());
    int rc = handle->registerCmp();
    registry().AddCmpServer(handle);
    *err = rc;
    tlsErrno = rc;
    return handle.get();
  });
}

int librylcmp_addrouter(void* handle, uint32_t port, MsgRouterCallBack handler, void* user) {
  return withHandle(handle, [&](CmpServer& h) { return h.addRouter(port, handler, user); });
}

int librylcmp_loop_start(void* handle) {
  return withHandle(handle, [&](CmpServer& h) { return h.start(); });
}

int librylcmp_loop_stop(void* handle) {
  return withHandle(handle, [&](CmpServer& h) { return h.stop(); });
}

// The topic calls return 0 once the handle is known; what the connection
// operation reported stays in the thread's error code.
int librylcmp_publish(void* handle, const char* topic, const char* data, uint32_t len) {
  return guarded(kFailed, [&] {
    if (topic == nullptr || (data == nullptr && len > 0)) return capi::fail(RYL_INVALID_PARAM);
    return withHandle(handle, [&](CmpServer& h) {
      h.publish(topic, data, len);
      return 0;
    });
  });
}

int librylcmp_subscribe(void* handle, const char* topic, SubscribeCallBack callback, void* user) {
  return guarded(kFailed, [&] {
    if (topic == nullptr) return capi::fail(RYL_INVALID_PARAM);
    return withHandle(handle, [&](CmpServer& h) {
      h.subscribe(topic, callback, user);
      return 0;
    });
  });
}

int librylcmp_unsubscribe(void* handle, const char* topic) {
  return guarded(kFailed, [&] {
    if (topic == nullptr) return capi::fail(RYL_INVALID_PARAM);
    return withHandle(handle, [&](CmpServer& h) {
      h.unsubscribe(topic);
      return 0;
    });
  });
}

int librylcmp_send(int port, const char* data, int len, int timeoutMs, int* result, _msg_request req) {
  return guarded(0, [&] {
    if (result == nullptr || len < 0 || (data == nullptr && len > 0)) {
      tlsErrno = RYL_INVALID_PARAM;
      return 0;
    }
    auto* vconn = static_cast<_CmpVirtualConn*>(req.connection);
    if (vconn == nullptr) return 0;
    // Only the handle that received the request, if it is still the one at
    // that address, may answer it.
    std::shared_ptr<CmpServer> h = registry().GetCmpServer(vconn->handle, vconn->handleGeneration);
    if (!h) return 0;
    h->SendMessageClient(req, vconn, static_cast<uint32_t>(port), data, static_cast<uint32_t>(len),
                         static_cast<uint32_t>(timeoutMs < 0 ? 0 : timeoutMs), result);
    return 0;
  });
}

int librylcmp_destory(void* handle) {
  return guarded(kFailed, [&] {
    int rc = registry().DelCmpServer(handle);
    return rc ? capi::fail(rc) : 0;
  });
}

int librylcmp_get_errno(void) { return tlsErrno; }

const char* librylcmp_strerror(int code) { return LibrylGetErrorString(code); }

// Leaves the thread's error code alone, so it is not framed like the others.
int librylcmp_finit(void) {
  try {
    return registry().ClearCmpServer();
  } catch (...) {
    return RYL_INIT_RESOURCE_FAIL;
  }
}

}  // extern "C"

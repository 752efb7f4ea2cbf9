// The client C interface. Every function runs in the frame of c_api_guard.h
// (the error queries excepted): the calling thread's error code is cleared on
// entry, the handle is checked and held, and no exception gets out (one that
// escapes the layers below becomes 8195).
#include "ryl/libryl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libryl/client_context.h"
#include "libryl/library_start.h"
#include "ryl/ryl_version.h"
#include "rylclient/CFileThread.h"
#include "rylclient/RemoteDeviceId.h"
#include "rylclient/routetable/RouterTable.h"
#include "rylclient/RylCreateFactory.h"
#include "rylclient/RylReqManager.h"
#include "rylclient/RylScanClient.h"
#include "rylcomm/c_api_guard.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/RylDeviceId.h"
#include "utils/comm.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

using capi::fail;

namespace {

// The prefix this interface's guards put before the text of an exception they catch.
constexpr const char* kApi = "libryl";
// The two fixed answers of a guarded call: 8193 when the handle is not registered, and the
// thread's error code when an exception escapes.
constexpr int kUnknownHandle = RYL_INVALID_HANDLER;
constexpr int kFailed = RYL_INIT_RESOURCE_FAIL;

// Set by libryl_init: the discovery calls need its thread.
std::atomic<bool> g_initialised{false};

// Null until libryl_init has finished once, so the scan calls fail with RYL_INIT_RESOURCE_FAIL
// instead of using a client whose thread was never started; nothing in this file clears the flag
// again, libryl_destory included.
CRylScanClient* scanClient() {
  return g_initialised.load() ? &utility::Singleton<CRylScanClient>::instance() : nullptr;
}

CPeerConnMgr& manager() { return clientPeers().connections; }

// A shared owner, or null for an unknown handle: while a call holds it, a concurrent
// libryl_releaseInstance cannot free the connection under it.
std::shared_ptr<IRylPeerConnection> findConnection(void* handle) { return manager().GetPeerConnection(handle); }

// The guard shared by every entry point, fixed to this interface's prefix.
template <class R, class Body>
R guarded(R onException, Body&& body) {
  return capi::guarded(kApi, onException, std::forward<Body>(body));
}

// Runs body with a registered connection; onUnknown (8193) otherwise.
template <class R, class Body>
R withConnection(void* handle, R onUnknown, R onException, Body&& body) {
  return capi::withHandle(kApi, findConnection, handle, onUnknown, onException, std::forward<Body>(body));
}
// The common case: 8193 for an unknown handle, RYL_INIT_RESOURCE_FAIL when the body throws.
template <class Body>
int withConnection(void* handle, Body&& body) {
  return withConnection(handle, kUnknownHandle, kFailed, std::forward<Body>(body));
}

}  // namespace

// Making it settles this host's identifier, as the first connection, the
// first local-identifier query or libryl_init, whichever comes first, does.
const PeerConnContext& clientPeers() {
  // A function-local static, so the lambda runs once even when several threads arrive together,
  // the later ones waiting for it; the context is allocated and never freed, so it stays valid
  // while other statics are destroyed at exit.
  static const PeerConnContext* peers = [] {
    CRylClientSysInit& host = utility::Singleton<CRylClientSysInit>::instance();
    // The host is initialised before the context exists, so nothing reached through the context
    // sees it half set up.
    host.InitRylClient(utility::Singleton<CRylDeviceIdGenerator>::instance());
    return new PeerConnContext{utility::Singleton<CPeerConnMgr>::instance(),
                               utility::Singleton<CRouterTable>::instance(), host};
  }();
  return *peers;
}

extern "C" {

int libryl_init(void) {
  // __func__ is captured here because inside the lambda it would name the lambda's operator(), not
  // libryl_init.
  return guarded(kFailed, [func = __func__] {
    StartLibraryLog("librylclient", __FILE__, func);
    const PeerConnContext& peers = clientPeers();
    // One discovery thread however often this runs.
    CRylScanClient& scan = utility::Singleton<CRylScanClient>::instance();
    // The flag is stored last: if attach or start throws, the scan calls keep failing instead of
    // reaching a client that is not running.
    scan.attach(peers.routes, utility::Singleton<CRylDeviceIdGenerator>::instance());
    scan.start();
    g_initialised.store(true);
    return 0;
  });
}

int RylInit(void) { return libryl_init(); }

int libryl_version(int* major, int* minor, int* patch) {
  return guarded(kFailed, [&] {
    // All three pointers are required; when one is missing none of them is written.
    if (major == nullptr || minor == nullptr || patch == nullptr) return fail(RYL_INVALID_PARAM);
    *major = RYL_VERSION_MAJOR;
    *minor = RYL_VERSION_MINOR;
    *patch = RYL_VERSION_PATCH;
    return 0;
  });
}

int libryl_destory(void) {
  return guarded(kFailed, [] {
    // Only the connections are cleared: the discovery thread keeps running and the scan calls stay
    // available.
    int rc = manager().ClearPeerConnection();
    return rc ? fail(rc) : 0;
  });
}

int libryl_registerRylScanEvent(ScanEventCallback callback, void* user) {
  return guarded(kFailed, [&] {
    CRylScanClient* scan = scanClient();
    if (scan == nullptr) return fail(RYL_INIT_RESOURCE_FAIL);
    return scan->registerRylSacnEvent(callback, user);
  });
}

int libryl_startRylScan(void) {
  return guarded(kFailed, [] {
    CRylScanClient* scan = scanClient();
    if (scan == nullptr) return fail(RYL_INIT_RESOURCE_FAIL);
    return scan->startScan();
  });
}

int libryl_stopRylScan(void) {
  return guarded(kFailed, [] {
    CRylScanClient* scan = scanClient();
    if (scan == nullptr) return fail(RYL_INIT_RESOURCE_FAIL);
    return scan->stopScan();
  });
}

int RylSyncReadReq(const _RylDeviceAddr* dev, uint32_t group, uint32_t offset, uint32_t length, char* outBuf,
                   uint32_t* outLen, uint32_t timeoutMs) {
  return guarded(kFailed, [&] {
    // A zero length lets outBuf be null; outLen is passed on unchecked.
    if (dev == nullptr || (length > 0 && outBuf == nullptr)) return fail(RYL_INVALID_PARAM);
    RylRequest request;
    request.device = dev;
    request.group = group;
    request.offset = offset;
    request.cmd = 2;
    request.length = length;
    request.outBuf = outBuf;
    request.outLen = outLen;
    request.deadline = RylRequest::DeadlineIn(timeoutMs);
    int rc = utility::Singleton<CRylReqManager>::instance().AddRylRequest(request, clientPeers());
    // A positive result is itself the error code and becomes the thread's error; any other nonzero
    // result is recorded as RYL_NO_CONNECTION. For example, 8193 stays 8193 while -1 becomes
    // RYL_NO_CONNECTION, and either is still returned unchanged.
    if (rc != 0) tlsErrno = rc > 0 ? rc : RYL_NO_CONNECTION;
    return rc;
  });
}

int RylSyncWriteReq(void) { return 0; }

int RylFileTransfer(_RylDeviceAddr dev, uint32_t w1, uint32_t w2, const char* localPath, const char* remoteDir,
                    FileProgressCallback callback, void* user) {
  // The thread's error code is left alone, except for a full queue.
  try {
    // Shared by all callers and threads; the first transfer gets 0.
    static std::atomic<int> nextId{0};
    CFileThread& uploads = utility::Singleton<CFileThread>::instance();
    // The slot is reserved before an id is drawn, so a refusal for a full queue uses up no id.
    if (!uploads.reserveSlot()) {
      tlsErrno = RYL_NO_MEMORY;
      return -1;
    }
    const int id = nextId.fetch_add(1);
    auto transfer = std::make_unique<CFileTransfer>(id, dev, w1, w2, localPath, remoteDir, callback, user);
    // Status 0 on the caller's thread; a cancel or a file that did not open
    // ends the transfer here, with nothing sent.
    if (!transfer->notifyQueued() || transfer->IsTransferEnd()) {
      // A transfer that ended already gives its slot back at once, but its id is still returned,
      // so the caller can match the status it was given.
      uploads.releaseSlot();
      return id;
    }
    // The first upload to a device connects on the caller's thread.
    uploads.GetHandlerFromDeviceid(dev.id, clientPeers());
    // The transfer and the slot reserved for it pass to the upload thread; an exception from here
    // on is answered with -1, with no thread error set.
    uploads.AddTransferList(std::move(transfer), clientPeers());
    return id;
  } catch (...) {
    return -1;
  }
}

// Outside the guard, so reading the error does not clear it.
int libryl_get_errno(void) { return tlsErrno; }

const char* libryl_strerror(int code) { return LibrylGetErrorString(code); }

const char* LibrylGetErrorString(int code) { return ErrorCodeText(code); }

int libryl_makeRylDeviceId(const char* text, _RylDeviceId* out) {
  return guarded(kFailed, [&] {
    if (text == nullptr) return fail(RYL_INVALID_PARAM);
    int err = 0;
    // The id is written to out even when parsing failed, and err is returned without becoming the
    // thread's error.
    _RylDeviceId id = make_RylDeviceId(text, &err);
    if (out) *out = id;
    return err;
  });
}

int RylMakeDeviceId(const char* text, _RylDeviceId* out) { return libryl_makeRylDeviceId(text, out); }

int libryl_makeRylDeviceAddr(const char* text, int port, _RylDeviceAddr* out) {
  return guarded(kFailed, [&] {
    if (text == nullptr) return fail(RYL_INVALID_PARAM);
    int err = 0;
    _RylDeviceId id = make_RylDeviceId(text, &err);
    // Unlike the id-only variant, out is written only when parsing succeeded; the port is cut to
    // 16 bits, so 65537 becomes 1.
    if (err == 0 && out) {
      out->id = id;
      out->port = static_cast<uint16_t>(port);
    }
    return err;
  });
}

int libryl_getLocalRylDeviceId(uint8_t out[6]) {
  // func is captured for the same reason as in libryl_init, so that the debug line names this
  // function.
  return guarded(kFailed, [&, func = __func__] {
    if (out == nullptr) return fail(RYL_INVALID_PARAM);
    const PeerConnContext& peers = clientPeers();
    _RylDeviceId id = peers.host.GetRylDeviceId();
    std::memcpy(out, id.id, 6);
    // Every call records the local id against the loopback address in the route table.
    peers.routes.AddDeviceId2RouterTable(id, "127.0.0.1");
    RYL_LOG_IN(func, LIBLOG_DEBUG, "Get Local DeviceId:%s", ToString(id).c_str());
    return 0;
  });
}

int RylGetLocalDeviceId(uint8_t out[6]) { return libryl_getLocalRylDeviceId(out); }

int libryl_getRemoteRylDeviceId(const char* ip, int timeoutMs, _RylDeviceId* out) {
  return guarded(kFailed, [&] {
    if (out == nullptr || ip == nullptr) return fail(RYL_INVALID_PARAM);
    int rc = QueryRemoteDeviceId(ip, timeoutMs, out, clientPeers().routes);
    return rc ? fail(rc) : 0;
  });
}

// Same as libryl_getRemoteRylDeviceId, with the timeout as the last argument.
int RylGetRemoteDeviceId(const char* ip, _RylDeviceId* out, int timeoutMs) {
  return libryl_getRemoteRylDeviceId(ip, timeoutMs, out);
}

void* libryl_createInstanceEx(_RylDeviceId* id, int type, int timeoutMs, ConnEventCallback callback, void* user) {
  return guarded(static_cast<void*>(nullptr), [&]() -> void* {
    const PeerConnContext& peers = clientPeers();
    // The returned pointer is itself the handle the caller gets back.
    IRylPeerConnection* conn = peers.connections.CreateFactoryConnection(id, type, peers.routes, peers.host);
    if (conn == nullptr) return nullptr;
    std::shared_ptr<IRylPeerConnection> held = manager().GetPeerConnection(conn);
    if (!held) return nullptr;  // released by another thread already
    // The callback is registered before the connect, so it can receive that connect's events.
    held->RegisterConnCallback(callback, user);
    // The connect's result is ignored: the handle is returned whether or not the link came up; a
    // timeout below 100 ms is raised to 100, so 0 becomes 100.
    held->Connect(std::max(timeoutMs, 100));
    return conn;
  });
}

void* libryl_createInstance(_RylDeviceId* id, int type) {
  // 1500 ms and no event callback.
  return libryl_createInstanceEx(id, type, 1500, nullptr, nullptr);
}

int libryl_releaseInstance(void* handle) {
  return guarded(kFailed, [&] {
    int rc = manager().DelPeerConnection(handle);
    return rc ? fail(rc) : 0;
  });
}

int libryl_reconnect_delay_set(void* handle, int seconds) {
  return withConnection(handle, [&](IRylPeerConnection& c) {
    c.ReconnectSet(seconds, true);
    return 0;
  });
}

int libryl_reconnect(void* handle, int timeoutMs) {
  // An unknown handle and an exception both answer 0, so the caller only ever sees 1 (linked) or
  // 0; a timeout below 50 ms is raised to 50.
  return withConnection(handle, 0, 0, [&](IRylPeerConnection& c) {
    // A working link stays as it is: no new connect, no events.
    if (c.IsConnect()) return 1;
    return c.Reconnect(std::max(timeoutMs, 50)) ? 1 : 0;
  });
}

int libryl_sync_send(void* handle, uint16_t port, uint32_t group, uint32_t offset, const char* data, int len,
                     int timeoutMs) {
  return guarded(-1, [&] {
    // The length is checked first, so a zero length with null data reports
    // RYL_INVALID_BUFF_LENGTH.
    if (len < 1) {
      tlsErrno = RYL_INVALID_BUFF_LENGTH;
      return -1;
    }
    if (data == nullptr) {
      tlsErrno = RYL_INVALID_PARAM;
      return -1;
    }
    // Unknown handles answer -1 here rather than 8193; Send's own result is returned unchanged.
    return withConnection(handle, -1, -1,
                          [&](IRylPeerConnection& c) { return c.Send(port, group, offset, data, len, timeoutMs); });
  });
}

int libryl_sync_recv(void* handle, uint16_t* port, char* buf, int len, int timeoutMs) {
  return guarded(-1, [&] {
    // A null buffer is accepted only when len is zero or negative.
    if (buf == nullptr && len > 0) {
      tlsErrno = RYL_INVALID_PARAM;
      return -1;
    }
    return withConnection(handle, -1, -1, [&](IRylPeerConnection& c) { return c.Recv(port, buf, len, timeoutMs); });
  });
}

int libryl__registerRouterEvent(void* handle, uint16_t port, ClientMsgRouterCallBack handler, void* user) {
  // The connection's own result is returned as it is, without becoming the thread's error.
  return withConnection(handle, [&](IRylPeerConnection& c) { return c.AddUserMessaggeRouter(port, handler, user); });
}

int libryl__unregisterRouterEvent(void* handle, uint16_t port) {
  return withConnection(handle, [&](IRylPeerConnection& c) { return c.DelMessageRouter(port); });
}

int libryl_loop_start(void* handle) {
  return withConnection(handle, [&](IRylPeerConnection& c) { return c.start(); });
}

int libryl_loop_stop(void* handle) {
  return withConnection(handle, [&](IRylPeerConnection& c) {
    // Only a stop from the connection's own thread is reported, as RYL_INVALID_PARAM; every other
    // result of stop becomes 0.
    return c.stop() == IRylPeerConnection::kOnOwnThread ? fail(RYL_INVALID_PARAM) : 0;
  });
}

int libryl_publish(void* handle, const char* topic, const char* data, uint32_t len) {
  return guarded(kFailed, [&] {
    // Data may be null only when len is 0.
    if (topic == nullptr || (data == nullptr && len > 0)) return fail(RYL_INVALID_PARAM);
    return withConnection(handle, [&](IRylPeerConnection& c) { return c.Publish(topic, data, len); });
  });
}

int libryl_subscribe(void* handle, const char* topic, SubscribeCallBack callback, void* user) {
  return guarded(kFailed, [&] {
    // The callback is passed on unchecked; only the topic is required.
    if (topic == nullptr) return fail(RYL_INVALID_PARAM);
    return withConnection(handle, [&](IRylPeerConnection& c) { return c.Subscribe(topic, callback, user); });
  });
}

int libryl_unsubscribe(void* handle, const char* topic) {
  return guarded(kFailed, [&] {
    if (topic == nullptr) return fail(RYL_INVALID_PARAM);
    return withConnection(handle, [&](IRylPeerConnection& c) { return c.UnSubscribe(topic); });
  });
}

}  // extern "C"

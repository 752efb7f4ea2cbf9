// The client C interface. Every function clears the calling thread's error
// code on entry (the error queries excepted), checks its arguments and the
// handle, and never lets an exception out: one that escapes the layers below
// becomes 8195.
#include "ryl/libryl.h"
#include "ryl/ryl_defaults.h"
#include "ryl/ryl_version.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "libryl/c_api_guard.h"
#include "rylclient/routetable/RouterTable.h"
#include "rylclient/RylCreateFactory.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/RylDeviceId.h"
#include "rylcomm/RylProtocol.h"
#include "rylcomm/socket/Socket.h"
#include "utils/comm.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {


CPeerConnMgr& manager() { return utility::Singleton<CPeerConnMgr>::instance(); }

int fail(int code) {
  tlsErrno = code;
  return code;
}

// Runs body with a registered connection, or fails with 8193.
template <class Body>
int withConnection(void* handle, int onUnknown, Body body) {
  std::shared_ptr<IRylPeerConnection> conn = manager().GetPeerConnection(handle);
  if (!conn) {
    tlsErrno = RYL_INVALID_HANDLER;
    return onUnknown;
  }
  return body(*conn);
}

}  // namespace

extern "C" {

int libryl_init(void) {
  try {
    RYL_NOTICE("librylclient Version %d.%d.%d", RYL_VERSION_MAJOR, RYL_VERSION_MINOR, RYL_VERSION_PATCH);
    RYL_NOTICE("librylclient Compile Time:%s", CComm::GetCompileTime().c_str());
    tlsErrno = 0;
    SetLogLevel(LIBLOG_DEBUG);
    utility::Singleton<CRylClientSysInit>::instance();
    // The discovery client starts its thread here once it exists.
    return 0;
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

int RylInit(void) { return libryl_init(); }

int libryl_version(int* major, int* minor, int* patch) {
  tlsErrno = 0;
  if (major == nullptr || minor == nullptr || patch == nullptr) return fail(RYL_INVALID_PARAM);
  *major = RYL_VERSION_MAJOR;
  *minor = RYL_VERSION_MINOR;
  *patch = RYL_VERSION_PATCH;
  return 0;
}

int libryl_destory(void) {
  tlsErrno = 0;
  try {
    int rc = manager().ClearPeerConnection();
    return rc ? fail(rc) : 0;
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

int libryl_get_errno(void) { return tlsErrno; }

const char* libryl_strerror(int code) { return LibrylGetErrorString(code); }

const char* LibrylGetErrorString(int code) { return ErrorCodeText(code); }

int libryl_makeRylDeviceId(const char* text, _RylDeviceId* out) {
  tlsErrno = 0;
  if (text == nullptr) return fail(RYL_INVALID_PARAM);
  int err = 0;
  _RylDeviceId id = make_RylDeviceId(text, &err);
  if (out) *out = id;
  return err;
}

int RylMakeDeviceId(const char* text, _RylDeviceId* out) { return libryl_makeRylDeviceId(text, out); }

int libryl_makeRylDeviceAddr(const char* text, int port, _RylDeviceAddr* out) {
  tlsErrno = 0;
  if (text == nullptr) return fail(RYL_INVALID_PARAM);
  int err = 0;
  _RylDeviceId id = make_RylDeviceId(text, &err);
  if (err == 0 && out) {
    out->id = id;
    out->port = static_cast<uint16_t>(port);
  }
  return err;
}

int libryl_getLocalRylDeviceId(uint8_t out[6]) {
  tlsErrno = 0;
  if (out == nullptr) return fail(RYL_INVALID_PARAM);
  try {
    _RylDeviceId id = utility::Singleton<CRylClientSysInit>::instance().GetRylDeviceId();
    std::memcpy(out, id.id, 6);
    utility::Singleton<CRouterTable>::instance().AddDeviceId2RouterTable(id, "127.0.0.1");
    RYL_DEBUG("Get Local DeviceId:%s", ToString(id).c_str());
    return 0;
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

int RylGetLocalDeviceId(uint8_t out[6]) { return libryl_getLocalRylDeviceId(out); }

int libryl_getRemoteRylDeviceId(const char* ip, int timeoutMs, _RylDeviceId* out) {
  tlsErrno = 0;
  if (out == nullptr || ip == nullptr) return fail(RYL_INVALID_PARAM);
  try {
    char query[16];
    _RylHeader hdr{0, 0, RYL_DEVICE_INFO_PORT, 8};
    uint32_t group = 0x1000, offset = 0x1001;
    std::memcpy(query, &hdr, 8);
    std::memcpy(query + 8, &group, 4);
    std::memcpy(query + 12, &offset, 4);
    struct in_addr expectedAddr = {};
    if (inet_pton(AF_INET, ip, &expectedAddr) != 1) return fail(RYL_RECV_TIMEOUT);
    UdpSocket sock(ip, RYL_SERVER_UDP_PORT);
    if (sock.write(query, sizeof query) <= 0) return fail(RYL_RECV_TIMEOUT);
    // Only the queried server's own answer counts; anything else that
    // arrives meanwhile is ignored until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      uint8_t reply[1024] = {0};
      struct sockaddr_in from = {};
      int n = sock.readFrom(reply, sizeof reply, left, &from);
      if (n <= 0) continue;
      _RylHeader got;
      std::memcpy(&got, reply, sizeof got);
      if (from.sin_addr.s_addr != expectedAddr.s_addr || ntohs(from.sin_port) != RYL_SERVER_UDP_PORT ||
          n != 14 || got.reserved != 0 || got.version != 0 || got.port != RYL_DEVICE_INFO_PORT || got.len != 6) {
        continue;
      }
      std::memcpy(out->id, reply + 8, 6);
      RYL_TRACE("Get DeviceId:%s", ToString(*out).c_str());
      utility::Singleton<CRouterTable>::instance().AddDeviceId2RouterTable(*out, ip);
      return 0;
    }
    return fail(RYL_PACKET_TOO_SMALL);
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

int RylGetRemoteDeviceId(const char* ip, _RylDeviceId* out, int timeoutMs) {
  return libryl_getRemoteRylDeviceId(ip, timeoutMs, out);
}

void* libryl_createInstanceEx(_RylDeviceId* id, int type, int timeoutMs, ConnEventCallback callback, void* user) {
  tlsErrno = 0;
  try {
    IRylPeerConnection* conn = manager().CreateFactoryConnection(id, type);
    if (conn == nullptr) return nullptr;
    std::shared_ptr<IRylPeerConnection> held = manager().GetPeerConnection(conn);
    if (!held) return nullptr;  // released by another thread already
    held->RegisterConnCallback(callback, user);
    held->Connect(std::max(timeoutMs, 100));
    return conn;
  }
  RYL_C_API_GUARD("libryl", nullptr)
}

void* libryl_createInstance(_RylDeviceId* id, int type) {
  return libryl_createInstanceEx(id, type, 1500, nullptr, nullptr);
}

int libryl_releaseInstance(void* handle) {
  tlsErrno = 0;
  try {
    int rc = manager().DelPeerConnection(handle);
    return rc ? fail(rc) : 0;
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

int libryl_reconnect_delay_set(void* handle, int seconds) {
  tlsErrno = 0;
  return withConnection(handle, RYL_INVALID_HANDLER, [&](IRylPeerConnection& c) {
    c.ReconnectSet(seconds, true);
    return 0;
  });
}

int libryl_reconnect(void* handle, int timeoutMs) {
  tlsErrno = 0;
  try {
    return withConnection(handle, 0, [&](IRylPeerConnection& c) {
      // A working link stays as it is: no new connect, no events.
      if (c.IsConnect()) return 1;
      return c.Reconnect(std::max(timeoutMs, 50)) ? 1 : 0;
    });
  }
  RYL_C_API_GUARD("libryl", 0)
}

int libryl_sync_send(void* handle, uint16_t port, uint32_t group, uint32_t offset, const char* data, int len,
                     int timeoutMs) {
  if (len < 1) {
    tlsErrno = RYL_INVALID_BUFF_LENGTH;
    return -1;
  }
  tlsErrno = 0;
  if (data == nullptr) {
    tlsErrno = RYL_INVALID_PARAM;
    return -1;
  }
  try {
    return withConnection(handle, -1, [&](IRylPeerConnection& c) {
      return c.Send(port, group, offset, data, len, timeoutMs);
    });
  }
  RYL_C_API_GUARD("libryl", -1)
}

int libryl_sync_recv(void* handle, uint16_t* port, char* buf, int len, int timeoutMs) {
  tlsErrno = 0;
  if (buf == nullptr && len > 0) {
    tlsErrno = RYL_INVALID_PARAM;
    return -1;
  }
  try {
    return withConnection(handle, -1, [&](IRylPeerConnection& c) { return c.Recv(port, buf, len, timeoutMs); });
  }
  RYL_C_API_GUARD("libryl", -1)
}

int libryl__registerRouterEvent(void* handle, uint16_t port, ClientMsgRouterCallBack handler, void* user) {
  tlsErrno = 0;
  return withConnection(handle, RYL_INVALID_HANDLER,
                        [&](IRylPeerConnection& c) { return c.AddUserMessaggeRouter(port, handler, user); });
}

int libryl__unregisterRouterEvent(void* handle, uint16_t port) {
  tlsErrno = 0;
  return withConnection(handle, RYL_INVALID_HANDLER, [&](IRylPeerConnection& c) { return c.DelMessageRouter(port); });
}

int libryl_loop_start(void* handle) {
  tlsErrno = 0;
  try {
    return withConnection(handle, RYL_INVALID_HANDLER, [&](IRylPeerConnection& c) { return c.start(); });
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

int libryl_loop_stop(void* handle) {
  tlsErrno = 0;
  return withConnection(handle, RYL_INVALID_HANDLER, [&](IRylPeerConnection& c) {
    return c.stop() == IRylPeerConnection::kOnOwnThread ? fail(RYL_INVALID_PARAM) : 0;
  });
}

int libryl_publish(void* handle, const char* topic, const char* data, uint32_t len) {
  tlsErrno = 0;
  if (topic == nullptr || (data == nullptr && len > 0)) return fail(RYL_INVALID_PARAM);
  try {
    return withConnection(handle, RYL_INVALID_HANDLER,
                          [&](IRylPeerConnection& c) { return c.Publish(topic, data, len); });
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

int libryl_subscribe(void* handle, const char* topic, SubscribeCallBack callback, void* user) {
  tlsErrno = 0;
  if (topic == nullptr) return fail(RYL_INVALID_PARAM);
  try {
    return withConnection(handle, RYL_INVALID_HANDLER,
                          [&](IRylPeerConnection& c) { return c.Subscribe(topic, callback, user); });
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

int libryl_unsubscribe(void* handle, const char* topic) {
  tlsErrno = 0;
  if (topic == nullptr) return fail(RYL_INVALID_PARAM);
  try {
    return withConnection(handle, RYL_INVALID_HANDLER, [&](IRylPeerConnection& c) { return c.UnSubscribe(topic); });
  }
  RYL_C_API_GUARD("libryl", RYL_INIT_RESOURCE_FAIL)
}

}  // extern "C"

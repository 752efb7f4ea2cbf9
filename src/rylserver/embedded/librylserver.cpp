// The embedded server C interface. Every function runs in the frame of the
// C entry guard: the calling thread's error code is cleared on entry and no
// exception gets out. Server handles are kept in a registry, so an unknown or
// stopped one is refused (8193). Applications see connections as tokens
// (the connection object's slot and the generation it was taken into service
// with), so a send on a connection that has closed since is refused instead
// of reaching its pooled object's next peer.
#include "ryl/librylserver.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ryl/ryl_defaults.h"
#include "rylcomm/c_api_guard.h"
#include "rylcomm/conn/ConnRef.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/HandleRegistry.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/router/Router.h"
#include "rylcore/event_loop.h"
#include "rylcore/tcp_server.h"
#include "rylserver/rylServer.h"
#include "rylserver/Systemconf.h"
#include "utils/ObjectPoolBase.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

static_assert(sizeof(void*) == 8, "connection tokens carry a slot and a generation in a pointer");

namespace {

constexpr const char* kApi = "librylserver";
constexpr int kFailed = RYL_INIT_RESOURCE_FAIL;
constexpr int kGenerationBits = 40;
constexpr uint64_t kGenerationMask = (uint64_t{1} << kGenerationBits) - 1;

template <class R, class Body>
R guarded(R onException, Body&& body) {
  return capi::guarded(kApi, onException, std::forward<Body>(body));
}

// Connection objects are pooled and live for the process: each gets a slot
// the first time an application sees it. The UDP endpoint lives only as
// long as its server: the table observes it and forgets it when it goes,
// so a token of a stopped server's endpoint names nothing (and a new
// endpoint at the same address gets a slot of its own).
class ConnTokens : public IObserverConn {
 public:
  enum class Found { None, Gone, Live };

  // On the connection's loop thread (a hook, or a handler of its request).
  void* token(const ConnRef& ref) {
    IConnection* conn = ref.get();
    if (conn == nullptr) return nullptr;
    const ConnKind kind = conn->kind();
    utility::LockGuard lock(m_mutex);
    auto it = m_slots.find(conn);
    uint64_t slot;
    if (it == m_slots.end()) {
      slot = m_entries.size();
      m_entries.push_back({conn, kind});
      m_slots.emplace(conn, slot);
    } else {
      slot = it->second;
    }
    if (kind == ConnKind::Udp) m_observed.observe(conn);
    return reinterpret_cast<void*>(((slot + 1) << kGenerationBits) | (ref.generation() & kGenerationMask));
  }
  // The reference and kind a token names; Gone for one whose endpoint was
  // destroyed, None for a value that is no token.
  Found resolve(void* token, ConnRef* ref, ConnKind* kind) {
    const uint64_t v = reinterpret_cast<uint64_t>(token);
    const uint64_t slot = v >> kGenerationBits;
    utility::LockGuard lock(m_mutex);
    if (slot == 0 || slot > m_entries.size()) return Found::None;
    const Entry& entry = m_entries[slot - 1];
    if (entry.conn == nullptr) return Found::Gone;
    *kind = entry.kind;
    if (entry.kind == ConnKind::Udp) {
      // Not looked at: its generation never changes, and whether it may be
      // sent on is decided by the request running on the caller's thread.
      *ref = ConnRef(entry.conn, IConnection::kAnyGeneration);
      return Found::Live;
    }
    // The token keeps the low bits of the generation; the live generation's
    // high bits complete it (a stale token differs in the low bits).
    const uint64_t live = entry.conn->generation();
    *ref = ConnRef(entry.conn, (live & ~kGenerationMask) | (v & kGenerationMask));
    return Found::Live;
  }

  // An observed UDP endpoint is being destroyed.
  void NotifyConnEvent(IConnection* conn) override {
    utility::LockGuard lock(m_mutex);
    m_observed.forget(conn);
    auto it = m_slots.find(conn);
    if (it == m_slots.end()) return;
    m_entries[it->second].conn = nullptr;
    m_slots.erase(it);
  }

 private:
  struct Entry {
    IConnection* conn;  // null once destroyed
    ConnKind kind;
  };
  utility::Mutex m_mutex;
  std::unordered_map<IConnection*, uint64_t> m_slots RYL_GUARDED_BY(m_mutex);
  std::vector<Entry> m_entries RYL_GUARDED_BY(m_mutex);
  ObservedConns m_observed RYL_GUARDED_BY(m_mutex){this};
};

ConnTokens& tokens() {
  static ConnTokens* t = new ConnTokens;  // connections outlive any static order
  return *t;
}

// The UDP endpoint answers whoever sent last: a send on it is taken only
// while that request's handler runs on this thread.
thread_local IConnection* t_udpRequest = nullptr;

struct Hooks {
  ConnHookCallback onConnect = nullptr;
  ConnHookCallback onClose = nullptr;
  void* user = nullptr;
};
Hooks g_hooks;  // written by create on the controlling thread, before start

// Both hooks of one connection, and its requests, carry one token: the one
// of the binding it was taken into service with.
void connectTrampoline(const ConnRef& conn, void*) {
  if (g_hooks.onConnect) g_hooks.onConnect(tokens().token(conn), g_hooks.user);
}
void closeTrampoline(const ConnRef& conn, void*) {
  if (g_hooks.onClose) g_hooks.onClose(tokens().token(conn), g_hooks.user);
}

// An application's route: kept for the life of the process, as the route is.
struct Route {
  MsgRouterCallBack handler;
  void* user;
};

void routeTrampoline(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user) {
  auto* route = static_cast<Route*>(user);
  auto* conn = static_cast<IConnection*>(req.connection);
  // On the connection's loop thread, while the request's binding is the
  // current one.
  req.connection = tokens().token(ConnRef::Of(conn));
  IConnection* before = t_udpRequest;
  if (conn != nullptr && conn->kind() == ConnKind::Udp) t_udpRequest = conn;
  route->handler(port, data, len, req, route->user);
  t_udpRequest = before;
}

HandleRegistry<CRylServer>& servers() {
  static HandleRegistry<CRylServer>* r = new HandleRegistry<CRylServer>;
  return *r;
}

// A loop cannot join itself: stop and finit from a hook or handler are refused.
bool onServerThread() { return event_loop::current() != nullptr; }

}  // namespace

extern "C" {

int librylserver_init(const char* configPath) {
  return guarded(kFailed, [&] {
    // The application's RYL_LOGLEVEL, as in the client and component
    // libraries: set first, so that it holds for the start-up's lines too,
    // and held over the file's loglevel.
    Systemconf& conf = utility::Singleton<Systemconf>::instance();
    if (!conf.initialised()) {
      conf.HoldLogLevel(SetLogLevelFromEnvironment() ? std::optional<int>(GetLogLevel()) : std::nullopt);
    }
    int rc = conf.SysInit(configPath);
    return rc ? capi::fail(rc) : 0;
  });
}

void* librylserver_create(ConnHookCallback onConnect, ConnHookCallback onClose, void* user) {
  return guarded(static_cast<void*>(nullptr), [&]() -> void* {
    ISocketServer::leave_signals_alone(true);
    const Systemconf& conf = utility::Singleton<Systemconf>::instance();
    auto server = std::make_shared<CRylServer>(conf.settings(), conf.GetSysInfo(),
                                               utility::Singleton<libryl::router::Router>::instance());
    g_hooks = Hooks{onConnect, onClose, user};
    server->registerConnRefHook(connectTrampoline, closeTrampoline, nullptr);
    CRylServer* handle = server.get();
    servers().add(std::move(server));
    return handle;
  });
}

int librylserver_addrouter(void*, int port, MsgRouterCallBack handler, void* user) {
  return guarded(kFailed, [&] {
    if (port < 1 || port > 65535) return capi::fail(RYL_INVALID_PORT);
    if (handler == nullptr) return capi::fail(RYL_INVALID_PARAM);
    auto* route = new Route{handler, user};
    int rc = utility::Singleton<libryl::router::Router>::instance().addUserMessaggeRouter(static_cast<uint16_t>(port),
                                                                                          routeTrampoline, route);
    if (rc != 0) {
      delete route;
      return capi::fail(rc);
    }
    return 0;
  });
}

int librylserver_start(void* server) {
  return guarded(kFailed, [&] {
    if (server == nullptr) return 0;
    std::shared_ptr<CRylServer> s = servers().find(server);
    if (!s) return capi::fail(RYL_INVALID_HANDLER);
    if (!s->listenersReady()) return capi::fail(RYL_INIT_RESOURCE_FAIL);
    return s->start();
  });
}

int librylserver_stop(void* server) {
  return guarded(kFailed, [&] {
    if (server == nullptr) return 0;
    if (onServerThread()) return capi::fail(RYL_INVALID_PARAM);
    std::shared_ptr<CRylServer> s = servers().find(server);
    if (!s) return capi::fail(RYL_INVALID_HANDLER);
    return servers().remove(server, [](CRylServer& gone) { gone.stop(); });
  });
}

int librylserver_send(void* conn, const char* data, int len, int port) {
  return guarded(-1, [&] {
    if (conn == nullptr) return 0;
    if (len < 0 || (len > 0 && data == nullptr)) return capi::fail(RYL_INVALID_PARAM);
    // A longer frame would make the peer drop the connection (the client
    // library reads frames below the largest a server reads, and reconnects
    // over a longer one) or stall a client that waits for the rest: it is
    // refused before anything goes.
    if (!libryl::protocol::LibraryReadsLength(static_cast<uint32_t>(len))) return capi::fail(RYL_INVALID_PARAM);
    ConnRef ref;
    ConnKind kind = ConnKind::Other;
    const ConnTokens::Found found = tokens().resolve(conn, &ref, &kind);
    if (found == ConnTokens::Found::None) return capi::fail(RYL_INVALID_HANDLER);
    if (found == ConnTokens::Found::Gone) return -1;
    // Compared before the endpoint is touched: outside its handler it may be gone.
    if (kind == ConnKind::Udp && t_udpRequest != ref.get()) return -1;
    // A datagram is sent at once: its plain send tells how many bytes went.
    if (kind == ConnKind::Udp) return ref.get()->send_message(data, len, port);
    libryl::protocol::PlainFrame frame(static_cast<uint16_t>(port), data, static_cast<uint32_t>(len));
    return ref.send_parts(frame.parts(), frame.count()) < 0 ? -1 : 0;
  });
}

int librylserver_finit(void) {
  return guarded(kFailed, [] {
    if (onServerThread()) return capi::fail(RYL_INVALID_PARAM);
    return utility::Singleton<Systemconf>::instance().SysFinit();
  });
}

}  // extern "C"

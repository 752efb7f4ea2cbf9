#include "cmpserver/CmpServer.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "cmpserver/CmpInit.h"
#include "ryl/ryl_defaults.h"
#include "rylclient/RylCreateFactory.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/Protocol.h"
#include "utils/ObjectPoolBase.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace libryl {
namespace cmpserver {

using protocol::CmpRegisterProtocol;
using protocol::Message;

namespace {

std::atomic<uint64_t> g_nextGeneration{1};

// Every virtual connection ever made, kept for the life of the process (a
// request may be answered after its handle is gone).
_CmpVirtualConn* newVirtualConn(const _CmpVirtualConn& value) {
  static utility::Mutex* mutex = new utility::Mutex;
  static std::deque<_CmpVirtualConn>* records = new std::deque<_CmpVirtualConn>;
  utility::LockGuard lock(*mutex);
  records->push_back(value);
  return &records->back();
}

}  // namespace

CmpServer::CmpServer(const tagCmpDrvInfo* info, CmpMsgCallback callback, void* user, const PeerConnContext& peers,
                     CCmpInit& init, router::Router& libraryRouter)
    : m_user(user),
      m_callback(callback),
      m_generation(g_nextGeneration.fetch_add(1)),
      m_connections(peers.connections) {
  std::memcpy(&m_info, info, sizeof m_info);
  m_connHandle =
      m_connections.CreateFactoryConnection(nullptr, CPeerConnMgr::kTypeUnixDomain, peers.routes, peers.host);
  m_conn = std::dynamic_pointer_cast<CTcpclient>(m_connections.GetPeerConnection(m_connHandle));
  if (m_conn) m_conn->RegisterConnCallback(pfnCmpConnCallback, this);
  m_socketPath = std::string(RYL_CMP_SOCKET_DIR) + m_info.name;
  m_loop = std::make_shared<event_loop>();
  if (init.socketDirsSafe()) {
    // Frames on the component's own socket go to the library's port router.
    m_listener = std::make_shared<TcpDomainserver>(m_loop.get(), nullptr, m_socketPath.c_str(), &libraryRouter);
    m_listener->init_maxConn(100);
  }
  init.LoadConfigfile(m_info.name);
}

CmpServer::~CmpServer() {
  shutdown();
  if (m_conn) m_conn->RegisterConnCallback(nullptr, nullptr);
  {
    utility::LockGuard lock(m_vconnMutex);
    m_vconns.clear();  // the records themselves stay (see _CmpVirtualConn)
  }
  m_listener.reset();  // removes the socket file
  m_loop.reset();
}

int CmpServer::sendRegistration(CmpRegisterProtocol& request) {
  Message m = request.serialization();
  return m_conn->Send(RYL_REGISTER_PORT, 0, 0, m.data, static_cast<int>(m.length), kWaitMs);
}

int CmpServer::awaitRegistrationAnswer(CmpRegisterProtocol& answer) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      tlsErrno = RYL_RECV_TIMEOUT;
      return -1;
    }
    _RylHeader hdr;
    std::vector<char> payload;
    if (m_conn->RecvFrame(hdr, payload, left) < 0) return -1;
    if (hdr.version == 0 && hdr.port == RYL_REGISTER_PORT) {
      Message m(payload.data(), payload.size() < 256 ? payload.size() : 256);
      answer.deserialization(m);
      return 1;
    }
    // A request for a port already claimed: it is served, not lost.
    m_conn->Dispatch(hdr, payload.data(), static_cast<uint32_t>(payload.size()));
  }
}

int CmpServer::registerCmp() {
  utility::LockGuard lock(m_regMutex);
  if (!m_connected.load()) {
    m_connectingForRegister.store(true);
    bool ok = m_conn && m_conn->Connect(kWaitMs);
    m_connectingForRegister.store(false);
    if (!ok) {
      m_registrationTried.store(true);
      tlsErrno = RYL_CMP_CONNECT_TIMEOUT;
      return RYL_CMP_CONNECT_TIMEOUT;
    }
  }
  m_connected.store(true);
  return registerName();
}

int CmpServer::registerName() {
  m_registrationTried.store(true);
  CmpRegisterProtocol request(0, protocol::kCmpRegister, 0, m_info.name, m_info.A, m_info.B, 0);
  if (sendRegistration(request) <= 0) {
    RYL_ERROR("req register cmp:%s send fail:%s", m_info.name, strerror(errno));
    return tlsErrno;
  }
  CmpRegisterProtocol answer;
  if (awaitRegistrationAnswer(answer) < 0) return tlsErrno;
  RYL_DEBUG("response cmp register, Name:%s,cmd:%d,errorId:%d", answer.getName().c_str(), answer.getCmdId(),
            static_cast<int>(answer.getErrId()));
  tlsErrno = static_cast<int>(answer.getErrId());
  if (answer.getErrId() == 0) m_registered.store(true);
  return static_cast<int>(answer.getErrId());
}

int CmpServer::registerPortEvent(int port) {
  utility::LockGuard lock(m_regMutex);
  if (m_ending.load()) return RYL_INVALID_HANDLER;
  CmpRegisterProtocol request(0, protocol::kCmpAddPort, 0, m_info.name, m_info.A, m_info.B,
                              static_cast<uint32_t>(port));
  if (!m_conn) return tlsErrno;
  if (sendRegistration(request) <= 0) {
    RYL_ERROR("req register port:%d send fail:%s", RYL_REGISTER_PORT, strerror(errno));
    return tlsErrno;
  }
  if (m_conn->readByAnotherThread()) {
    // A port added after the loop started: the answer is the receive
    // thread's to read, and the claim stands once the server has it.
    RYL_DEBUG("port register:%d sent, its answer is left to the receive thread", port);
    return 0;
  }
  CmpRegisterProtocol answer;
  if (awaitRegistrationAnswer(answer) < 0) return tlsErrno;
  RYL_DEBUG("response port register, Name:%s,cmd:%d,errorId:%d,port:%d,totalSize:%d", answer.getName().c_str(),
            answer.getCmdId(), static_cast<int>(answer.getErrId()), static_cast<int>(answer.getPort()), 0);
  return 0;
}

int CmpServer::addRouter(uint32_t port, MsgRouterCallBack handler, void* handlerUser) {
  // The routes exist before the claim goes out: a request that arrives right
  // after the server routed the port already finds its handler.
  m_router.addUserMessaggeRouter(static_cast<uint16_t>(port), handler, handlerUser);
  if (m_conn) m_conn->AddCmpMessageRouter(static_cast<int>(port), cmpRegisetrRouterCallback, this);
  int rc = registerPortEvent(static_cast<int>(port));
  if (rc != 0) RYL_ERROR("register port:%d fail", static_cast<int>(port));
  return rc;
}

int CmpServer::start() {
  if (m_started.exchange(true)) return 0;  // the loop and the receive thread run once
  m_loop->event_process();
  if (m_conn) {
    m_conn->start();
    m_conn->ReconnectSet(2, true);
  }
  return 0;
}

int CmpServer::stop() {
  m_loop->event_stop();
  return 0;
}

void CmpServer::endRegistrations() {
  utility::LockGuard lock(m_regMutex);
  m_ending.store(true);
}

void CmpServer::shutdown() {
  if (m_shutDown.exchange(true)) return;
  // Before the receive thread is told to stop: the connect it may still
  // announce on its way out registers nothing.
  endRegistrations();
  stop();
  if (m_conn) {
    m_conn->stop();  // no request and no event reaches this handle any more
    m_connections.DelPeerConnection(m_connHandle);
    m_conn->Disconnect();  // the server forgets the component's ports
  }
}

int CmpServer::publish(const char* topic, const char* data, uint32_t len) {
  return m_conn ? m_conn->Publish(topic, data, len) : RYL_ALREADY_DISCONNECT;
}

int CmpServer::subscribe(const char* topic, SubscribeCallBack cb, void* user) {
  return m_conn ? m_conn->Subscribe(topic, cb, user) : RYL_ALREADY_DISCONNECT;
}

int CmpServer::unsubscribe(const char* topic) { return m_conn ? m_conn->UnSubscribe(topic) : RYL_ALREADY_DISCONNECT; }

// Runs on the receive thread once the loop has started (the link hands it
// the event whichever thread reconnected), so the answers can be read here.
// A link lost again meanwhile fails the exchange; the next connect repeats it.
void CmpServer::connectEvent() {
  m_connected.store(true);
  if (!m_registrationTried.load() || m_connectingForRegister.load() || m_ending.load()) return;
  if (reRegisterName() != 0) return;
  // A destroy that begins meanwhile ends the round at the next step.
  for (const auto& route : m_router.GetRegisterRouter()) {
    if (m_ending.load()) return;
    registerPortEvent(route.first);
  }
  for (const auto& topic : m_conn->GetSubscribeTopics()) {
    if (m_ending.load()) return;
    subscribe(topic.first.c_str(), topic.second.callback, topic.second.user);
  }
}

// The server forgets the earlier link's name only once it has seen that link
// close, which may come after the new link's registration (another of its
// threads serves each link): until then it refuses the name as online. Asked
// again for a while, the component comes back instead of staying connected
// with no name and no port.
int CmpServer::reRegisterName() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReRegisterMs);
  for (;;) {
    int rc;
    {
      utility::LockGuard lock(m_regMutex);
      if (m_ending.load()) return RYL_INVALID_HANDLER;
      rc = registerName();
    }
    if (rc != RYL_CMP_ALREADY_REGISTER) return rc;
    if (m_shutDown.load() || !m_conn->IsConnect() || std::chrono::steady_clock::now() >= deadline) {
      RYL_ERROR("cmp:%s is still registered by another connection after %d ms, its ports are not served", m_info.name,
                kReRegisterMs);
      return rc;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kReRegisterEveryMs));
  }
}

void CmpServer::disconnectEvent() {
  m_connected.store(false);
  m_registered.store(false);
}

int CmpServer::handleMessage(int port, const char* data, uint32_t len, const _RylforwardHeader& fwd,
                             msg_request_t& req) {
  _CmpVirtualConn* vconn;
  {
    utility::LockGuard lock(m_vconnMutex);
    auto it = m_vconns.find(fwd.srcId);
    if (it != m_vconns.end()) {
      vconn = it->second;
      RYL_TRACE("find Virtual connection:%p,client fd:%d", static_cast<void*>(vconn), fwd.srcId);
    } else {
      vconn = newVirtualConn(_CmpVirtualConn{fwd.srcId, fwd.MessageId, this, m_generation});
      m_vconns[fwd.srcId] = vconn;
      RYL_TRACE("new Virtual connection:%p,client fd:%d", static_cast<void*>(vconn), fwd.srcId);
    }
  }
  req.connection = vconn;
  m_router.callUserCallBack(static_cast<uint16_t>(port), data, len, req);
  return 0;
}

int CmpServer::SendMessageClient(_msg_request req, void* vconn, uint32_t port, const char* data, uint32_t len,
                                 uint32_t timeoutMs, int* result) {
  auto* client = static_cast<_CmpVirtualConn*>(vconn);
  bool tooLong = !protocol::LibrarySendsFrame(static_cast<uint64_t>(len) + protocol::kFrameHeaderBytes +
                                              protocol::kForwardReplyHeaderBytes);
  if (tooLong) {
    // The server would drop the whole link for it: answer the request with
    // the error alone instead.
    req.errId = RYL_PACKET_TOO_LONG;
    len = 0;
  }
  protocol::ForwardReplyFrame frame(static_cast<uint8_t>(req.version & 0x0F), static_cast<uint16_t>(port & 0xFFFF),
                                    req.errId, req.invokeId, req.command, client->clientNumber, data, len);
  int written = m_conn ? m_conn->WriteParts(frame.parts(), frame.count(), static_cast<int>(timeoutMs)) : -1;
  if (result) *result = written;
  RYL_TRACE("ryl version:%d replay client Message,size:%d,nTimeOut:%d,MessageId:%d,errorId:%d,result:%d",
            req.version & 0x0F, static_cast<int>(len), static_cast<int>(timeoutMs), static_cast<int>(req.invokeId),
            static_cast<int>(req.errId), written);
  if (tooLong) tlsErrno = RYL_PACKET_TOO_LONG;
  return 0;
}

void pfnCmpConnCallback(_RylDeviceId*, void* user, int event) {
  auto* self = static_cast<CmpServer*>(user);
  if (self == nullptr) return;
  switch (event) {
    case RYL_CONNECT_SUCCESS:
      RYL_TRACE("cmp:%s connect Success", self->name());
      self->connectEvent();
      break;
    case RYL_CONNECTION_PENDING:
      RYL_TRACE("cmp:%s connect pending", self->name());
      break;
    case RYL_ALREADY_DISCONNECT:
      RYL_TRACE("cmp:%s connect timeout", self->name());
      self->disconnectEvent();
      break;
    case RYL_CONNECT_TIMEOUT:
      RYL_TRACE("cmp:%s connect timeout", self->name());
      break;
    default:
      break;
  }
}

void cmpRegisetrRouterCallback(const _RylHeader& hdr, const char* data, uint32_t len, void* conn, void* user) {
  protocol::FrameView frame;
  if (protocol::ParseFrame(hdr, data, len, protocol::HeaderStack::kForwardedRequest, frame) != 0) return;
  msg_request_t req = {};
  req.version = hdr.version;
  req.connection = conn;
  req.header = frame.zeq;
  req.IdGroup = frame.group;
  req.IdOffset = frame.offset;
  if (user) static_cast<CmpServer*>(user)->handleMessage(hdr.port, frame.body, frame.bodyLen, frame.fwd, req);
}

void CmpServerMgr::AddCmpServer(std::shared_ptr<CmpServer> handle) { m_handles.add(std::move(handle)); }

std::shared_ptr<CmpServer> CmpServerMgr::GetCmpServerFromHandler(void* p) { return m_handles.find(p); }

std::shared_ptr<CmpServer> CmpServerMgr::GetCmpServer(void* p, uint64_t generation) {
  std::shared_ptr<CmpServer> handle = GetCmpServerFromHandler(p);
  return handle && handle->generation() == generation ? handle : nullptr;
}

// Shut down without the registry's lock: the handle's own handlers look
// handles up while its receive thread is waited for.
int CmpServerMgr::DelCmpServer(void* p) {
  // Registrations end before the handle leaves the registry, so that once a
  // call finds it gone, no connect its receive thread has still to announce
  // registers it again.
  std::shared_ptr<CmpServer> handle = m_handles.find(p);
  if (handle && !handle->onReceiveThread()) handle->endRegistrations();
  return m_handles.remove(p, [](CmpServer& h) { h.shutdown(); });
}

int CmpServerMgr::ClearCmpServer() {
  return m_handles.clear([](CmpServer& handle) { handle.shutdown(); });
}

}  // namespace cmpserver
}  // namespace libryl

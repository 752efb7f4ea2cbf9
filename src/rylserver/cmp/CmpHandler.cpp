#include "rylserver/cmp/CmpHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "rylcomm/ErrorCode.h"
#include "rylcomm/router/Router.h"
#include "rylcore/event_loop.h"
#include "rylcore/memory_budget.h"
#include "rylcore/udp_server.h"
#include "utils/ObjectPoolBase.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace libryl {
namespace cmp {

CmpHandler::Limits CmpHandler::BudgetLimits() {
  const MemoryBudget& b = MemoryBudget::process();
  CmpHandler::Limits l;
  l.client = b.clientWindow();
  l.address = b.addressWindow();
  l.total = b.componentTotal();
  l.localReserve = b.componentLocalReserve();
  l.allComponents = b.share(MemoryBudget::kForwarded);
  return l;
}

namespace {

// A whole number from low to high in the environment variable name.
bool TestSetting(const char* name, long long low, long long high, long long* value) {
  const char* text = getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace

// Test-only: tests of the program start the client numbers near the wrap
// (RYL_TEST_FIRST_CLIENT_NUMBER, 1 to 65535), make the space small enough to
// fill with a few clients (RYL_TEST_CLIENT_NUMBERS, 1 to 65535) and shorten
// how long a closed client's number is held (RYL_TEST_NUMBER_HOLD_MS; only a
// shorter time than the server's own is taken). Anything else is ignored.
const CmpHandler::NumberSettings& CmpHandler::numberSettings() {
  static const NumberSettings settings = [] {
    NumberSettings s = {1, kClientNumbers, kNumberHold};
    bool set = false;
    long long v = 0;
    if (TestSetting("RYL_TEST_FIRST_CLIENT_NUMBER", 1, 0xFFFF, &v)) {
      s.first = static_cast<uint16_t>(v);
      set = true;
    }
    if (TestSetting("RYL_TEST_CLIENT_NUMBERS", 1, kClientNumbers, &v)) {
      s.count = static_cast<uint32_t>(v);
      set = true;
    }
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(kNumberHold).count();
    if (TestSetting("RYL_TEST_NUMBER_HOLD_MS", 0, most, &v)) {
      s.hold = std::chrono::milliseconds(v);
      set = true;
    }
    if (set) {
      RYL_WARN_ALWAYS("client numbers towards components: %u from %u, a closed client's held %lld ms (test setting)",
                      s.count, static_cast<unsigned>(s.first),
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.hold).count()));
    }
    return s;
  }();
  return settings;
}

// The name is kept byte for byte as the record carried it (a NUL inside
// included): it is the registry's key, and a shorter one would name another
// component's record.
CmpHandler::CmpHandler(std::string name, IConnection* conn, router::Router& router)
    : m_name(std::move(name)),
      m_router(router),
      m_limits(BudgetLimits()),
      m_total(std::make_shared<OutputShare>(m_limits.total, false, MemoryBudget::process().forwardedRoot())) {
  m_total->set_drain_hook(&CmpHandler::onDrained, this);
  utility::LockGuard lock(m_mutex);
  setComponentLocked(conn);
  m_observed.observe(conn);
}

void CmpHandler::setComponentLocked(IConnection* conn) {
  if (m_cmp && !m_cmp.isNow(conn)) m_cmp.get()->set_component(false, m_cmp.generation());
  m_cmp = ConnRef::Of(conn);
  if (conn != nullptr) conn->set_component(true, m_cmp.generation());
}

std::string CmpHandler::getCmpName() const { return m_name; }

int CmpHandler::updateCmpStatus(bool online) {
  utility::LockGuard lock(m_mutex);
  if (online) {
    m_registerTime.update();
    m_online = true;
  } else {
    goOfflineLocked();
  }
  return 0;
}

int CmpHandler::updateCmpConn(IConnection* conn) {
  utility::LockGuard lock(m_mutex);
  setComponentLocked(conn);
  m_observed.observe(conn);
  return 0;
}

bool CmpHandler::isOnline() const {
  utility::LockGuard lock(m_mutex);
  return m_online;
}

bool CmpHandler::isFromLocked(IConnection* conn) const { return m_online && m_cmp.isNow(conn); }

bool CmpHandler::isFrom(IConnection* conn) const {
  utility::LockGuard lock(m_mutex);
  return isFromLocked(conn);
}

std::string CmpHandler::registerTimeText() const {
  utility::LockGuard lock(m_mutex);
  return m_registerTime.to_string();
}

std::string CmpHandler::comeOnline(IConnection* conn) {
  utility::LockGuard lock(m_mutex);
  std::string before = m_registerTime.to_string();
  m_registerTime.update();
  m_online = true;
  setComponentLocked(conn);
  m_observed.observe(conn);
  return before;
}

void CmpHandler::unrouteLocked() {
  for (uint16_t port : m_ports) m_router.delMessageRouter(port);
  m_ports.clear();
}

void CmpHandler::goOfflineLocked() {
  RYL_INFO("cmp:%s is offline,register time:%s", m_name.c_str(), m_registerTime.to_string().c_str());
  m_offlineTime.update();
  m_online = false;
}

void CmpHandler::clearClientsLocked(std::vector<ConnRef>& wake) {
  for (auto& entry : m_clients) {
    if (entry.second.window) entry.second.window->releaseReserved();
  }
  m_clients.clear();
  m_numberOf.clear();
  m_holds.clear();
  m_addresses.clear();
  m_udpPending.clear();
  takeNumberWaitersLocked(wake, true);
}

void CmpHandler::retire() {
  std::vector<ConnRef> wake;
  {
    utility::LockGuard lock(m_mutex);
    unrouteLocked();
    clearClientsLocked(wake);
    // Called on the component connection's own thread (its unregister request),
    // so its observer list may be changed here.
    m_observed.release(m_cmp.get());
    if (m_cmp) m_cmp.get()->set_component(false, m_cmp.generation());
    m_online = false;
    m_offlineTime.update();
  }
  // Their requests are not for this component any more.
  wakeWaiters(true);
  resumeNumberWaiters(wake);
}

int CmpHandler::addRouter(int port) {
  uint16_t routerPort = static_cast<uint16_t>(port & 0xFFFF);
  int rc = m_router.addCmpMessageRouter(routerPort, RecvCmpMsgRouterCallback, this);
  if (rc == 0) {
    utility::LockGuard lock(m_mutex);
    m_ports.push_back(routerPort);
  }
  return rc;
}

int CmpHandler::delRouter(int port) {
  uint16_t routerPort = static_cast<uint16_t>(port & 0xFFFF);
  utility::LockGuard lock(m_mutex);
  auto it = std::find(m_ports.begin(), m_ports.end(), routerPort);
  if (it == m_ports.end()) return RYL_PORT_NOT_REGISTER;
  m_ports.erase(it);
  return m_router.delMessageRouter(routerPort);
}

int CmpHandler::claimPort(IConnection* from, uint32_t portField) {
  utility::LockGuard lock(m_mutex);
  if (!isFromLocked(from)) return kNotFromComponent;
  uint16_t routerPort = static_cast<uint16_t>(portField & 0xFFFF);
  int rc = m_router.addCmpMessageRouter(routerPort, RecvCmpMsgRouterCallback, this);
  if (rc == 0) m_ports.push_back(routerPort);
  return rc;
}

int CmpHandler::releasePort(IConnection* from, uint32_t portField) {
  utility::LockGuard lock(m_mutex);
  if (!isFromLocked(from)) return kNotFromComponent;
  uint16_t routerPort = static_cast<uint16_t>(portField & 0xFFFF);
  auto it = std::find(m_ports.begin(), m_ports.end(), routerPort);
  if (it == m_ports.end()) return RYL_PORT_NOT_REGISTER;
  m_ports.erase(it);
  return m_router.delMessageRouter(routerPort);
}

std::vector<uint16_t> CmpHandler::claimedPorts() const {
  utility::LockGuard lock(m_mutex);
  return m_ports;
}

size_t CmpHandler::clientCount() const {
  utility::LockGuard lock(m_mutex);
  return m_numberOf.size();
}

void CmpHandler::RecvCmpMsgRouterCallback(const _RylHeader& hdr, const char* data, uint32_t len, void* conn,
                                          void* user) {
  RYL_TRACE("recv port:%d,data len:%d,lpContext:%x,", hdr.port, static_cast<int>(hdr.len), LogAddress(user));
  auto* self = static_cast<CmpHandler*>(user);
  auto* connection = static_cast<IConnection*>(conn);
  msg_request_t req = {};
  req.version = hdr.version;
  req.connection = conn;
  // The direction is decided by the connection: a frame from the component's
  // own connection is a reply and never carries a client's identifier pair.
  bool fromComponent = self != nullptr && self->isFrom(connection);
  protocol::FrameView frame;
  protocol::ParseFrame(
      hdr, data, len,
      fromComponent ? protocol::HeaderStack::kComponentReply : protocol::HeaderStack::kClientToComponent, frame);
  req.header = frame.zeq;
  req.IdGroup = frame.group;
  req.IdOffset = frame.offset;
  if (self == nullptr) return;
  self->handle(req, hdr.port, frame, fromComponent);
}

int CmpHandler::HandleMessage(const msg_request_t& req, uint16_t port, const protocol::FrameView& frame) {
  return handle(req, port, frame, isFrom(static_cast<IConnection*>(req.connection)));
}

int CmpHandler::handle(const msg_request_t& req, uint16_t port, const protocol::FrameView& frame, bool fromComponent) {
  RYL_TRACE("cmp:%s receive  messagge, port:%d len:%d,pConnection:%p", m_name.c_str(), port,
            static_cast<int>(frame.bodyLen + (frame.hasFwd ? sizeof(_RylforwardHeader) : 0)), req.connection);
  if (fromComponent) return cmpForwardMsgToClient(req, port, frame);
  return clientForwardMsgToCmp(req, port, frame);
}

void CmpHandler::rememberUdpRequestLocked(IConnection* client, uint32_t messageId) {
  // Answers to UDP requests go to the host that asked, never to whoever sent
  // the latest datagram. Two requesters with one MessageId cannot be told
  // apart: their replies are dropped.
  struct sockaddr_in peer = static_cast<udp_server*>(client)->current_peer();
  const uint32_t requestBytes = static_cast<udp_server*>(client)->current_request_bytes();
  auto now = std::chrono::steady_clock::now();
  for (auto it = m_udpPending.begin(); it != m_udpPending.end();) {
    it = (now - it->second.when > kUdpPendingTtl) ? m_udpPending.erase(it) : std::next(it);
  }
  auto found = m_udpPending.find(messageId);
  if (found != m_udpPending.end()) {
    const struct sockaddr_in& known = found->second.peer;
    if (known.sin_addr.s_addr != peer.sin_addr.s_addr || known.sin_port != peer.sin_port) {
      found->second.ambiguous = true;
    }
    found->second.when = now;
    found->second.requestBytes = requestBytes;
    return;
  }
  if (m_udpPending.size() >= kMaxUdpPending) {
    auto oldest = std::min_element(m_udpPending.begin(), m_udpPending.end(),
                                   [](const auto& a, const auto& b) { return a.second.when < b.second.when; });
    m_udpPending.erase(oldest);
  }
  m_udpPending[messageId] = {peer, now, false, requestBytes};
}

bool CmpHandler::takeUdpPeerLocked(uint32_t messageId, struct sockaddr_in& peer, uint32_t& requestBytes) {
  auto it = m_udpPending.find(messageId);
  if (it == m_udpPending.end()) return false;
  bool usable = !it->second.ambiguous;
  peer = it->second.peer;
  requestBytes = it->second.requestBytes;
  m_udpPending.erase(it);
  return usable;
}

bool CmpHandler::Window::full() const {
  if (share->held() >= limits->client) return true;
  if (address && address->held() >= limits->address) return true;
  const size_t held = total->held();
  if (held >= (local ? limits->total : limits->total - limits->localReserve)) return true;
  return held > 0 && MemoryBudget::process().forwardedRoot()->held() >= limits->allComponents;
}

void CmpHandler::Window::releaseReserved() {
  const size_t n = reserved.exchange(0);
  if (n > 0) share->give_back(n);
}

CmpHandler::Client* CmpHandler::clientLocked(IConnection* client, const ConnRef& sender, int* number) {
  auto known = m_numberOf.find(client);
  if (known != m_numberOf.end()) {
    auto it = m_clients.find(known->second);
    if (it != m_clients.end() && it->second.conn.samePeer(sender)) {
      *number = known->second;
      return &it->second;
    }
    // The object serves another peer now (its close not seen yet): the old
    // peer's window goes with it, its number as at its close.
    if (it != m_clients.end() && !it->second.retired) {
      it->second.window->releaseReserved();
      retireNumberLocked(it, std::chrono::steady_clock::now());
    }
    m_numberOf.erase(known);
  }
  if (m_clients.size() >= m_numbers.count) {
    endHoldsLocked(std::chrono::steady_clock::now());
    if (m_clients.size() >= m_numbers.count) return nullptr;
  }
  // One is free: found within count steps.
  for (uint32_t tries = 0; tries < m_numbers.count; ++tries) {
    const uint16_t candidate = numberAt(m_nextIndex);
    m_nextIndex = m_nextIndex + 1 < m_numbers.count ? m_nextIndex + 1 : 0;
    if (m_clients.count(candidate) != 0) continue;
    auto made = m_clients.emplace(candidate, Client{sender, newClientWindowLocked(client)}).first;
    m_numberOf.emplace(client, candidate);
    *number = candidate;
    return &made->second;
  }
  return nullptr;
}

uint16_t CmpHandler::numberAt(uint32_t index) const {
  // 0 is never a client's: past 65535 the numbers go on from 1.
  return static_cast<uint16_t>((m_numbers.first - 1u + index) % kClientNumbers + 1u);
}

void CmpHandler::retireNumberLocked(Clients::iterator it, std::chrono::steady_clock::time_point now) {
  if (it->second.unanswered == 0) {
    m_clients.erase(it);
    return;
  }
  Client& held = it->second;
  held.conn = ConnRef();
  held.window.reset();
  held.retired = true;
  held.heldUntil = now + m_numbers.hold;
  // Holds that ran out go first, so that the list stays as long as the
  // closes of one hold time.
  endHoldsLocked(now);
  m_holds.emplace_back(static_cast<uint16_t>(it->first), held.heldUntil);
}

void CmpHandler::endHoldsLocked(std::chrono::steady_clock::time_point now) {
  while (!m_holds.empty()) {
    const auto& front = m_holds.front();
    auto it = m_clients.find(front.first);
    const bool current = it != m_clients.end() && it->second.retired && it->second.heldUntil == front.second;
    if (current && front.second > now) break;
    if (current) m_clients.erase(it);
    m_holds.pop_front();
  }
}

void CmpHandler::unforwardLocked(int number, const ConnRef& sender) {
  auto it = m_clients.find(number);
  if (it != m_clients.end() && !it->second.retired && it->second.conn.samePeer(sender) && it->second.unanswered > 0)
    --it->second.unanswered;
}

void CmpHandler::takeNumberWaitersLocked(std::vector<ConnRef>& wake, bool everyone) {
  if (m_numberWaiting.empty()) return;
  size_t free = m_clients.size() < m_numbers.count ? m_numbers.count - m_clients.size() : 0;
  // Gone ones leave the list at their close: with none free, nothing to do.
  if (free == 0 && !everyone) return;
  auto keep = m_numberWaiting.begin();
  for (auto it = m_numberWaiting.begin(); it != m_numberWaiting.end(); ++it) {
    // A client that has gone waits for nothing.
    if (!it->isNow(it->get())) continue;
    if (everyone || free > 0) {
      wake.push_back(*it);
      if (free > 0) --free;
      continue;
    }
    if (keep != it) *keep = *it;
    ++keep;
  }
  m_numberWaiting.erase(keep, m_numberWaiting.end());
}

void CmpHandler::resumeNumberWaiters(const std::vector<ConnRef>& wake) {
  // Each hands its held request over again on its own loop and takes the
  // number then, or waits again if another took it first.
  for (const ConnRef& client : wake) client.get()->resume(IConnection::kPauseForward, client.generation());
}

void CmpHandler::armHoldTimerLocked() {
  if (m_numberWaiting.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  endHoldsLocked(now);
  if (m_holds.empty()) return;
  const auto due = m_holds.front().second;
  // One set for this time or before does: it sets the next one.
  if (m_holdTimerAt <= due) return;
  event_loop* loop = event_loop::current();
  if (loop == nullptr) return;
  m_holdTimerAt = due;
  // Rounded up: a timer runs at its time or later, never before.
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
  // Records live as long as the server, and a loop's timers end with it.
  loop->run_after(static_cast<int>(ms), [this] { onHoldTimer(); });
}

void CmpHandler::onHoldTimer() {
  std::vector<ConnRef> wake;
  {
    utility::LockGuard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (m_holdTimerAt <= now) m_holdTimerAt = std::chrono::steady_clock::time_point::max();
    endHoldsLocked(now);
    takeNumberWaitersLocked(wake, false);
    armHoldTimerLocked();
  }
  resumeNumberWaiters(wake);
}

std::shared_ptr<CmpHandler::Window> CmpHandler::newClientWindowLocked(IConnection* client) {
  auto window = std::make_shared<Window>();
  window->total = m_total;
  window->limits = &m_limits;
  window->local = IsLocalPeer(*client);
  const conn::AddressShare::Peer peer = client->peer();
  if (conn::AddressShare::Counted(peer)) {
    // Forgotten addresses go now and then; a window still held is found again.
    if (m_addresses.size() > 2 * m_clients.size() + 16) {
      for (auto it = m_addresses.begin(); it != m_addresses.end();)
        it = it->second.expired() ? m_addresses.erase(it) : std::next(it);
    }
    std::weak_ptr<OutputShare>& known = m_addresses[conn::AddressShare::KeyOf(peer)];
    window->address = known.lock();
    if (!window->address) {
      window->address = std::make_shared<OutputShare>(m_limits.address, false, m_total);
      known = window->address;
    }
  }
  window->share = std::make_shared<OutputShare>(m_limits.client, true, window->address ? window->address : m_total);
  return window;
}

void CmpHandler::waitForRoom(IConnection* client, const std::shared_ptr<Window>& window, size_t need) {
  RYL_DEBUG(
      "cmp:%s client fd:%d waits: %zu bytes of its requests, %zu of its address's and %zu of all clients' wait for "
      "the component",
      m_name.c_str(), client->get_fd(), window->share->held(), window->address ? window->address->held() : 0,
      m_total->held());
  {
    utility::LockGuard lock(m_waitLock);
    m_waiting.push_back({ConnRef::Of(client), window, need});
    m_waitCount.store(m_waiting.size());
  }
  // Room may have come between the look and the listing.
  wakeWaiters(false);
}

void CmpHandler::onDrained(void* self) {
  auto* record = static_cast<CmpHandler*>(self);
  if (record->m_waitCount.load() != 0) record->wakeWaiters(false);
}

void CmpHandler::wakeWaiters(bool everyone) {
  if (m_waitCount.load() == 0) return;
  std::vector<Waiter> ready;
  {
    utility::LockGuard lock(m_waitLock);
    auto keep = m_waiting.begin();
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
      // A client that has gone waits for nothing.
      if (!it->client.isNow(it->client.get())) continue;
      if (!everyone) {
        if (it->window->full()) {
          if (keep != it) *keep = std::move(*it);
          ++keep;
          continue;
        }
        // Its room is taken now, so that the clients resumed at once do not
        // all find the same room free.
        it->window->reserved.fetch_add(it->need);
        it->window->share->charge(it->need);
      }
      ready.push_back(std::move(*it));
    }
    m_waiting.erase(keep, m_waiting.end());
    m_waitCount.store(m_waiting.size());
  }
  for (const Waiter& w : ready) {
    w.client.get()->resume(IConnection::kPauseForward, w.client.generation());
    // Closed meanwhile: its close may have run before the room was taken.
    if (!w.client.isNow(w.client.get())) w.window->releaseReserved();
  }
}

int CmpHandler::clientForwardMsgToCmp(const msg_request_t& req, uint16_t port, const protocol::FrameView& frame) {
  const uint32_t len = frame.bodyLen;
  auto* client = static_cast<IConnection*>(req.connection);
  if (client == nullptr) return -1;
  const uint32_t messageId = protocol::InvokeIdOf(req.header);
  // A frame B at the component's limit would make the component drop its
  // link and every client's requests with it: refuse it here.
  if (!protocol::LibraryReadsLength(static_cast<uint64_t>(len) + protocol::kForwardRequestHeaderBytes)) {
    RYL_ERROR("cmp:%s request of %d bytes from client fd:%d too long to forward", m_name.c_str(), static_cast<int>(len),
              client->get_fd());
    if (req.version == 1)
      client->send_message(protocol::MakeErrorReplyHeader(req.header, RYL_PACKET_TOO_LONG), port, nullptr, 0);
    return -1;
  }
  const bool viaUdp = client->kind() == ConnKind::Udp;
  int number = -1;
  const ConnRef sender = ConnRef::Of(client);
  ConnRef component;
  std::shared_ptr<Window> window;
  std::vector<ConnRef> wake;
  {
    utility::LockGuard lock(m_mutex);
    if (!m_online) return -1;  // unrouted meanwhile; the frame was already in flight
    component = m_cmp;
    Client* entry = clientLocked(client, sender, &number);
    if (entry == nullptr) {
      // Held and listed under the lock that frees numbers, so that no
      // number can come free unseen between the look and the listing.
      if (!client->hold_frame(IConnection::kPauseForward)) {
        RYL_ERROR("cmp:%s request of %d bytes from a UDP client dropped: no client number is free", m_name.c_str(),
                  static_cast<int>(len));
        return -1;
      }
      m_numberWaiting.push_back(sender);
      // Its close must be seen while it waits.
      m_observed.observe(client);
      armHoldTimerLocked();
      RYL_DEBUG("cmp:%s client fd:%d waits: all %u client numbers are in use or held for closed clients",
                m_name.c_str(), client->get_fd(), m_numbers.count);
      return 0;
    }
    // Counted now, under the lock taken anyway; taken back below if the
    // request waits after all.
    ++entry->unanswered;
    window = entry->window;
    m_observed.observe(client);
    // Numbers whose hold ran out may have come free for others too.
    if (!m_numberWaiting.empty()) takeNumberWaitersLocked(wake, false);
  }
  if (!wake.empty()) resumeNumberWaiters(wake);
  // A request resumed with room taken for it goes; any other waits while a
  // window it counts against is full.
  if (window->reserved.load() == 0 && window->full()) {
    {
      utility::LockGuard lock(m_mutex);
      unforwardLocked(number, sender);
    }
    if (!client->hold_frame(IConnection::kPauseForward)) {
      // A datagram cannot wait, and takes no place among the awaited replies.
      RYL_ERROR("cmp:%s request of %d bytes from a UDP client dropped: the component has not read enough yet",
                m_name.c_str(), static_cast<int>(len));
      return -1;
    }
    waitForRoom(client, window, static_cast<size_t>(len) + protocol::kForwardRequestHeaderBytes + sizeof(_RylHeader));
    return 0;
  }
  if (viaUdp) {
    utility::LockGuard lock(m_mutex);
    rememberUdpRequestLocked(client, messageId);
  }
  protocol::ForwardRequestFrame out(port, req.header, req.IdGroup, req.IdOffset, req.version,
                                    static_cast<uint16_t>(number),
                                    static_cast<uint16_t>(component.get()->get_fd() & 0xFFFF), frame.body, len);
  component.send_charged(out.parts(), out.count(), window->share);
  window->releaseReserved();
  const _RylforwardHeader& fwd = out.forwardHeader();
  RYL_TRACE("from client fd:%d message forward to cmp:%s,data size:%d,srcId:%d,dstId:%d,MessageId:%d", client->get_fd(),
            m_name.c_str(), static_cast<int>(len), fwd.srcId, fwd.dstId, static_cast<int>(fwd.MessageId));
  return 0;
}

int CmpHandler::cmpForwardMsgToClient(const msg_request_t& req, uint16_t port, const protocol::FrameView& frame) {
  if (!frame.hasFwd) {
    RYL_ERROR("froward Cmp message format error,size:%d", static_cast<int>(frame.bodyLen));
    return -1;
  }
  const _RylforwardHeader& fwd = frame.fwd;
  const uint32_t len = frame.bodyLen;
  RYL_TRACE("from cmp replay dataLen:%d,errId:%d,srcId:%d,dstId:%d,MessageId:%d", static_cast<int>(len),
            static_cast<int>(fwd.errId), fwd.srcId, fwd.dstId, static_cast<int>(fwd.MessageId));
  ConnRef client;
  bool viaUdp = false;
  struct sockaddr_in peer = {};
  uint32_t requestBytes = 0;
  std::vector<ConnRef> wake;
  {
    utility::LockGuard lock(m_mutex);
    auto it = m_clients.find(fwd.dstId);
    if (it != m_clients.end() && !it->second.retired) {
      if (it->second.unanswered > 0) --it->second.unanswered;
      client = it->second.conn;
      if (client.get()->kind() == ConnKind::Udp) {
        viaUdp = true;
        if (!takeUdpPeerLocked(fwd.MessageId, peer, requestBytes)) {
          RYL_ERROR("cmp:%s reply MessageId:%d has no single UDP requester, dropped", m_name.c_str(),
                    static_cast<int>(fwd.MessageId));
          return 0;
        }
      }
    } else {
      // An answer to a closed client still counts towards its number's hold.
      if (it != m_clients.end() && --it->second.unanswered == 0) {
        m_clients.erase(it);
        takeNumberWaitersLocked(wake, false);
      }
      RYL_ERROR("not find dst client Id:%d", fwd.dstId);
    }
  }
  if (!client) {
    resumeNumberWaiters(wake);
    return 0;
  }
  protocol::ReplyFrame out(port, req.header, frame.body, len);
  if (viaUdp) {
    auto* udp = static_cast<udp_server*>(client.get());
    if (!udp_server::reply_allowed(out.size(), requestBytes)) {
      // The requester may be a forged address: answer with the error alone.
      RYL_ERROR("cmp:%s reply of %d bytes to a UDP request of %d bytes refused", m_name.c_str(),
                static_cast<int>(out.size()), static_cast<int>(requestBytes));
      protocol::ReplyFrame refused(port, protocol::MakeErrorReplyHeader(req.header, RYL_PACKET_TOO_LONG), nullptr, 0);
      udp->send_to(peer, refused.parts(), refused.count());
    } else {
      udp->send_to(peer, out.parts(), out.count());
    }
  } else {
    client.send_parts(out.parts(), out.count());
  }
  return 0;
}

void CmpHandler::NotifyConnEvent(IConnection* conn) {
  bool componentWent = false;
  std::vector<ConnRef> wake;
  {
    utility::LockGuard lock(m_mutex);
    m_observed.forget(conn);
    if (m_online && conn == m_cmp.get()) {
      unrouteLocked();
      goOfflineLocked();
      clearClientsLocked(wake);
      RYL_DEBUG("cmp:%s server disconnect", m_name.c_str());
      componentWent = true;
    } else {
      RYL_DEBUG("connect cmp:%s client:%d disconnect", m_name.c_str(), conn->get_fd());
      auto known = m_numberOf.find(conn);
      if (known != m_numberOf.end()) {
        auto it = m_clients.find(known->second);
        if (it != m_clients.end() && !it->second.retired) {
          it->second.window->releaseReserved();
          retireNumberLocked(it, std::chrono::steady_clock::now());
        }
        m_numberOf.erase(known);
      }
      if (!m_numberWaiting.empty()) {
        // Its own wait ends with it; others may take its number, or wait
        // for its hold to run out.
        m_numberWaiting.erase(std::remove_if(m_numberWaiting.begin(), m_numberWaiting.end(),
                                             [conn](const ConnRef& w) { return w.get() == conn; }),
                              m_numberWaiting.end());
        takeNumberWaitersLocked(wake, false);
        armHoldTimerLocked();
      }
    }
  }
  // Their requests are not for this component any more.
  if (componentWent) wakeWaiters(true);
  resumeNumberWaiters(wake);
}

}  // namespace cmp
}  // namespace libryl

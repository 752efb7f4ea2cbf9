#include "rylclient/RylTcpclient.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ryl/ryl_defaults.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/ByteOrder.h"
#include "rylcomm/RylProtocol.h"
#include "utils/comm.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace {

using namespace libryl::protocol;

constexpr int kHeaderBytes = static_cast<int>(kFrameHeaderBytes);
constexpr uint32_t kRequestOverhead = kFrameHeaderBytes + kRequestHeaderBytes;
// The receive thread drops a frame, and the link, whose bytes stop coming
// for this long.
constexpr int kFrameStallSeconds = 10;

}  // namespace

CTcpclient::CTcpclient(_RylDeviceId id, _RylDeviceId localId, std::string text, bool isDomain)
    : IRylPeerConnection(id, localId, text), m_isDomain(isDomain) {
  for (const std::string& piece : CStringHelper::StriSplit(text, ";")) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (isDomain) {
      if (CStringHelper::StriCmp(key.c_str(), "hostname") == 0) m_host = value;
    } else if (CStringHelper::StriCmp(key.c_str(), "ip") == 0) {
      m_host = value;
    } else if (CStringHelper::StriCmp(key.c_str(), "port") == 0) {
      m_port = static_cast<uint16_t>(std::stoi(value));
    }
  }
  if (isDomain) {
    if (m_host.empty()) m_host = RYL_SERVER_SOCKET_PATH;
    m_port = 0;
    RYL_DEBUG("Create Unix Domain TCP Socket,Ready HostName:%s", m_host.c_str());
  } else {
    RYL_DEBUG("Create  TCP Socket,Ready HostName:%s,port:%d", m_host.c_str(), m_port);
  }
  m_socket = makeSocket();
}

CTcpclient::~CTcpclient() {
  stop();
  Disconnect();
  utility::LockGuard lock(m_linkMutex);
  m_socket.reset();
}

std::shared_ptr<Socket> CTcpclient::makeSocket() const {
  if (m_isDomain) return std::make_shared<DomainTcpSocket>(m_host.c_str(), 0);
  return std::make_shared<TcpSocket>(m_host.c_str(), m_port);
}

std::shared_ptr<Socket> CTcpclient::socket() {
  utility::LockGuard lock(m_linkMutex);
  return m_socket;
}

std::shared_ptr<Socket> CTcpclient::socket(uint64_t& stream) {
  utility::LockGuard lock(m_linkMutex);
  stream = m_stream;
  return m_socket;
}

bool CTcpclient::IsConnect() {
  std::shared_ptr<Socket> s = socket();
  return s && s->isConnected();
}

void CTcpclient::endStream(const std::shared_ptr<Socket>& sock, bool raise) {
  if (sock) sock->shutdownStream();
  if (raise) raiseEvent(RYL_ALREADY_DISCONNECT);
}

void CTcpclient::loseStream(const std::shared_ptr<Socket>& sock, bool raise) {
  m_inbox.drop();
  endStream(sock, raise);
}

void CTcpclient::Disconnect() { endStream(socket(), false); }

bool CTcpclient::connectOnce(int timeoutMs, bool reconnect) {
  // One attempt at a time per connection: another thread's attempt decides.
  bool expected = false;
  if (!m_connecting.compare_exchange_strong(expected, true)) return IsConnect();
  raiseEvent(RYL_CONNECTION_PENDING);
  std::shared_ptr<Socket> fresh = makeSocket();
  bool ok = fresh->Connect(timeoutMs);
  std::shared_ptr<Socket> old;
  uint64_t stream;
  {
    utility::LockGuard lock(m_linkMutex);
    old = m_socket;
    m_socket = fresh;
    stream = ++m_stream;
  }
  // The old stream ends here; its descriptor is closed once no call uses it.
  if (old && old != fresh) old->shutdownStream();
  old.reset();
  m_connecting.store(false);
  if (ok) {
    if (reconnect) {
      RYL_INFO("Reconnect  HostName:%s,port:%d Success,isDomain:%d,timeout:%d ms", m_host.c_str(), m_port,
               m_isDomain ? 1 : 0, timeoutMs);
    } else {
      RYL_INFO("Connect HostName:%s,port:%d Success,isDomain:%d", m_host.c_str(), m_port, m_isDomain ? 1 : 0);
    }
    if (!deferConnected(stream, reconnect)) connected(reconnect);
  } else {
    raiseEvent(RYL_CONNECT_TIMEOUT);
  }
  return ok;
}

void CTcpclient::connected(bool reconnect) {
  raiseEvent(RYL_CONNECT_SUCCESS);
  // A new server knows none of this connection's topics: subscribe again.
  if (reconnect) resubscribe();
}

// Whatever thread reconnects, the connect event runs on the receive thread
// while that runs: what the event sets off may have to read the new stream
// (a component registers again and waits for the answers), and only that
// thread may read it. It also comes after every event of the old stream.
bool CTcpclient::deferConnected(uint64_t stream, bool reconnect) {
  // Under the lock that stop takes to set the flag: a receive thread past
  // its last look at the pending connect can no longer be handed one.
  utility::LockGuard lock(m_threadMutex);
  if (m_receiver.load() == std::thread::id() || m_stop.load()) return false;
  // The nudge before the note: the drain that follows taking the note then
  // takes the nudge too, and none is left to cut every later wait short.
  if (!onRunningReceiveThread()) nudgeReceiver();
  m_connectPending.store(stream * 2 + (reconnect ? 1 : 0));
  return true;
}

void CTcpclient::raiseDeferredConnect() {
  const uint64_t pending = m_connectPending.exchange(0);
  if (pending == 0) return;
  drainNudges();  // a stop's too: the caller looks at the flag after
  uint64_t stream;
  std::shared_ptr<Socket> sock = socket(stream);
  // A stream that has ended since had its event 5; the next connect raises its own.
  if (stream != pending / 2 || !sock || !sock->isConnected()) return;
  connected((pending & 1) != 0);
}

void CTcpclient::resubscribe() {
  std::vector<std::string> topics;
  {
    utility::LockGuard lock(m_topicsMutex);
    for (const auto& topic : m_topics) topics.push_back(topic.first);
  }
  for (const std::string& topic : topics) {
    libryl::protocol::Message m;
    libryl::protocol::MakeSubscriberMessage("sub", topic.c_str(), m);
    sendTopic(m);
  }
}

bool CTcpclient::Connect(int timeoutMs) {
  RYL_INFO("tcpclient ready connect  HostName:%s,port:%d,timeoutms:%d,isDomain:%d", m_host.c_str(), m_port, timeoutMs,
           m_isDomain ? 1 : 0);
  return connectOnce(timeoutMs, false);
}

bool CTcpclient::Reconnect(int timeoutMs) { return connectOnce(timeoutMs, true); }

bool CTcpclient::WrapReconnect(int timeoutMs) {
  if (!m_reconnectEnabled.load()) return false;
  double elapsed;
  {
    utility::LockGuard lock(m_reconnectMutex);
    elapsed = m_reconnectWatch.getElapsedSecond();
    if (elapsed <= m_reconnectInterval.load()) return false;
    m_reconnectWatch.update();
  }
  RYL_DEBUG("trigger Reconnect  HostName:%s,port:%d,isDomain:%d,IntercalSec:%.2f sec", m_host.c_str(), m_port,
            m_isDomain ? 1 : 0, elapsed);
  return Reconnect(timeoutMs);
}

int CTcpclient::Send(uint16_t port, uint32_t group, uint32_t offset, const char* data, int len, int timeoutMs) {
  if (len < 0 || (len > 0 && data == nullptr)) {
    tlsErrno = RYL_INVALID_PARAM;
    return -1;
  }
  // Refused before anything is allocated for it.
  uint64_t total = static_cast<uint64_t>(len) + kRequestOverhead;
  if (!LibrarySendsFrame(total)) {
    RYL_ERROR("frame length: %d  exceeds maximum length for sockets",
              static_cast<int>(total > INT32_MAX ? INT32_MAX : total));
    return 0;
  }
  if (!IsConnect() && !WrapReconnect(timeoutMs)) {
    tlsErrno = RYL_ALREADY_DISCONNECT;
    return -1;
  }
  RequestFrame frame(port, GetInvokeId(), kZeqCmdSend, group, offset, data, static_cast<uint32_t>(len));
  return WriteParts(frame.parts(), frame.count(), timeoutMs);
}

int CTcpclient::WriteFrame(const Frame& frame) {
  const struct iovec whole = GatherPart(frame.data(), frame.size());
  return WriteParts(&whole, 1, Socket::kDefaultWaitMs);
}

int CTcpclient::Write(const char* data, uint32_t len, int timeoutMs) {
  const struct iovec whole = GatherPart(data, len);
  return WriteParts(&whole, 1, timeoutMs);
}

int CTcpclient::WriteParts(const struct iovec* parts, int count, int timeoutMs) {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  if (!LibrarySendsFrame(total)) {
    RYL_ERROR("frame length: %d  exceeds maximum length for sockets",
              static_cast<int>(total > INT32_MAX ? INT32_MAX : total));
    return 0;
  }
  std::shared_ptr<Socket> sock = socket();
  int written;
  {
    utility::LockGuard lock(m_writeMutex);
    if (!sock || !sock->isConnected()) {
      tlsErrno = RYL_ALREADY_DISCONNECT;
      return -1;
    }
    written = sock->writev(parts, count, timeoutMs);
  }
  if (written != static_cast<int64_t>(total)) {
    // Part of a frame went out: the next frame would be read as its rest.
    tlsErrno = RYL_ALREADY_DISCONNECT;
    endStream(sock, true);
  }
  return written;
}

int CTcpclient::takeFrame(_RylHeader& hdr, const char*& body, std::vector<char>& spill, int timeoutMs) {
  if (readByAnotherThread()) {
    RYL_LOG_LIMITED(LIBLOG_ERROR,
                    "recv refused: the receive thread reads this connection (loop started), frames reach its handlers");
    tlsErrno = RYL_INVALID_PARAM;
    return -1;
  }
  if (!IsConnect()) {
    RYL_ERROR_ALWAYS("connection is lost,ready reconnect");
    if (!WrapReconnect(timeoutMs)) {
      tlsErrno = RYL_ALREADY_DISCONNECT;
      return -1;
    }
  }
  uint64_t stream;
  std::shared_ptr<Socket> sock = socket(stream);
  m_inbox.follow(stream);
  // Inside a callback of a frame still in use the inbox keeps its bytes
  // where they are: this frame is copied out instead.
  const bool nested = m_inbox.pinned();
  if (m_inbox.held() == 0 && !sock->Select(timeoutMs)) {
    tlsErrno = RYL_RECV_TIMEOUT;
    return -1;
  }
  int got;
  if (nested) {
    char raw[kFrameHeaderBytes] = {};
    got = m_inbox.takeExact(*sock, raw, kFrameHeaderBytes, timeoutMs);
    hdr = PeekFrameHeader(raw);
  } else {
    got = m_inbox.need(*sock, 0, kFrameHeaderBytes, timeoutMs);
    hdr = PeekFrameHeader(m_inbox.front(), m_inbox.held());
  }
  if (got == 0 && !sock->isConnected()) {
    RYL_ERROR_ALWAYS("connection is close");
    loseStream(sock, true);
    tlsErrno = RYL_ALREADY_DISCONNECT;
    return -1;
  }
  if (got <= 0) {
    RYL_TRACE("recv message timeout %d ms", timeoutMs);
    loseStream(sock, true);  // a read error leaves the stream in an unknown place
    tlsErrno = RYL_RECV_TIMEOUT;
    return -1;
  }
  if (got < kHeaderBytes) {
    RYL_ERROR("recv size!=header.nMsgLen,size:%d,nMsgLen:%d", got, static_cast<int>(hdr.len));
    loseStream(sock, true);
    tlsErrno = RYL_RECV_TIMEOUT;
    return -1;
  }
  if (hdr.len == 0) {
    if (!nested) m_inbox.consume(kFrameHeaderBytes);
    body = nullptr;
    return 0;
  }
  // Never make room for what a peer merely announces beyond the frame limit.
  if (!LibraryReadsLength(hdr.len)) {
    RYL_ERROR("ryl header len is error,nPacketLen:%d", static_cast<int>(hdr.len));
    loseStream(sock, true);
    tlsErrno = RYL_PACKET_TOO_LONG;
    return -1;
  }
  if (nested) {
    spill.resize(hdr.len);
    got = m_inbox.takeExact(*sock, spill.data(), hdr.len, timeoutMs);
    body = spill.data();
  } else {
    got = m_inbox.need(*sock, kFrameHeaderBytes, kFrameHeaderBytes + hdr.len, timeoutMs);
    body = m_inbox.front() + kFrameHeaderBytes;
  }
  if (got != static_cast<int>(hdr.len)) {
    RYL_ERROR("recv:%d,MsgLen:%d error", got, static_cast<int>(hdr.len));
    loseStream(sock, false);
    tlsErrno = RYL_HEADER_LENGTH_MISMATCH;
    return -1;
  }
  if (!nested) m_inbox.consume(kFrameHeaderBytes + hdr.len);
  return 1;
}

int CTcpclient::RecvFrame(_RylHeader& hdr, std::vector<char>& payload, int timeoutMs) {
  const char* body = nullptr;
  int rc = takeFrame(hdr, body, payload, timeoutMs);
  if (rc == 0) payload.clear();
  if (rc == 1 && body != payload.data()) payload.assign(body, body + hdr.len);
  return rc;
}

int CTcpclient::Recv(uint16_t*, char* buf, int len, int timeoutMs) {
  _RylHeader hdr;
  const char* body = nullptr;
  std::vector<char> spill;  // used only for a read inside a callback of another
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  int rc;
  for (;;) {
    rc = takeFrame(hdr, body, spill, timeoutMs);
    // A delivery for a subscribed topic is no reply: it goes to the topic's
    // callback, and the wait for the reply goes on.
    if (rc <= 0 || hdr.port != RYL_PUBSUB_PORT || hdr.version != 0) break;
    {
      FrameInbox::Pin pin(m_inbox);
      Dispatch(hdr, body, hdr.len);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      rc = 0;
      break;
    }
    timeoutMs = static_cast<int>(left.count());
  }
  if (rc < 0) return -1;
  if (rc == 0) {
    RYL_ERROR("recv size!=header.nMsgLen,size:%d,nMsgLen:%d", kHeaderBytes, 0);
    tlsErrno = RYL_RECV_TIMEOUT;
    return -1;
  }
  if (hdr.version == 1) {
    FrameView reply;
    if (ParseFrame(hdr, body, hdr.len, HeaderStack::kRequestHeaderOnly, reply) != 0) {
      tlsErrno = RYL_PACKET_TOO_SMALL;
      return -1;
    }
    tlsErrno = static_cast<int>(reply.error());
    int n = len < static_cast<int>(reply.bodyLen) ? len : static_cast<int>(reply.bodyLen);
    if (n < 1) return -1;
    if (buf == nullptr) return -1;
    std::memcpy(buf, reply.body, static_cast<size_t>(n));
    return static_cast<int>(reply.bodyLen);
  }
  int n = len < static_cast<int>(hdr.len) ? len : static_cast<int>(hdr.len);
  if (n < 1) return 0;
  if (buf == nullptr) return 0;
  std::memcpy(buf, body, static_cast<size_t>(n));
  return static_cast<int>(hdr.len);
}

int CTcpclient::Dispatch(const _RylHeader& hdr, const char* data, uint32_t len) {
  return m_router.call(hdr, data, len, this);
}

int CTcpclient::sendTopic(const libryl::protocol::Message& m) {
  int expected = static_cast<int>(m.length) + static_cast<int>(kRequestOverhead);
  int rc = Send(RYL_PUBSUB_PORT, 0, 0, m.data, static_cast<int>(m.length), 1000);
  if (rc == expected) return 0;
  // Not sent whole: say why, never 0.
  if (rc == 0 && !LibrarySendsFrame(static_cast<uint64_t>(m.length) + kRequestOverhead)) {
    tlsErrno = RYL_PACKET_TOO_LONG;
  } else if (tlsErrno == 0) {
    tlsErrno = RYL_ALREADY_DISCONNECT;
  }
  return tlsErrno;
}

int CTcpclient::Publish(const char* topic, const char* data, uint32_t len) {
  libryl::protocol::Message m;
  int rc = libryl::protocol::MakePublishMessage(topic, data, len, m);
  if (rc != 0) {
    tlsErrno = rc;
    return rc;
  }
  return sendTopic(m);
}

int CTcpclient::Subscribe(const char* topic, SubscribeCallBack cb, void* user) {
  if (topic == nullptr) {
    tlsErrno = RYL_INVALID_PARAM;
    return RYL_INVALID_PARAM;
  }
  {
    utility::LockGuard lock(m_topicsMutex);
    m_topics[topic] = {cb, user};
  }
  libryl::protocol::Message m;
  libryl::protocol::MakeSubscriberMessage("sub", topic, m);
  return sendTopic(m);
}

int CTcpclient::UnSubscribe(const char* topic) {
  if (topic == nullptr) {
    tlsErrno = RYL_INVALID_PARAM;
    return RYL_INVALID_PARAM;
  }
  {
    utility::LockGuard lock(m_topicsMutex);
    auto it = m_topics.find(topic);
    if (it == m_topics.end()) {
      RYL_ERROR("topic:%s no subscribe", topic);
      tlsErrno = RYL_UNKNOWN_TOPIC;
      return RYL_UNKNOWN_TOPIC;
    }
    m_topics.erase(it);
  }
  libryl::protocol::Message m;
  libryl::protocol::MakeSubscriberMessage("unsub", topic, m);
  return sendTopic(m);
}

int CTcpclient::svc() {
  while (!stopRequested()) {
    raiseDeferredConnect();
    if (stopRequested()) break;
    if (!IsConnect()) {
      // A pause between attempts that a stop (or another thread's connect) cuts short.
      struct pollfd nudge = {wakeFd(), POLLIN, 0};
      if (wakeFd() >= 0) {
        poll(&nudge, 1, 100);
      } else {
        CComm::Sleep(100);
      }
      if (stopRequested()) break;
      // Another thread may have brought the link back meanwhile.
      if (!IsConnect()) WrapReconnect(1500);
      continue;
    }
    uint64_t stream;
    std::shared_ptr<Socket> sock = socket(stream);
    m_inbox.follow(stream);
    // The socket is waited for only when nothing of a frame is held yet.
    if (m_inbox.held() == 0 && !sock->Select(1000, wakeFd())) continue;
    int got = m_inbox.need(*sock, 0, kFrameHeaderBytes, 1000);
    const _RylHeader hdr = PeekFrameHeader(m_inbox.front(), m_inbox.held());
    if (got == 0 && !sock->isConnected()) {
      RYL_ERROR_ALWAYS("connection is close");
      loseStream(sock, true);
      continue;
    }
    if (got != kHeaderBytes || hdr.len == 0 || !LibraryReadsLength(hdr.len)) {
      // A partial or impossible header: the stream cannot be trusted any more.
      RYL_ERROR("ryl header len is error,nPacketLen:%d", static_cast<int>(hdr.len));
      loseStream(sock, true);
      continue;
    }
    // A large frame on a slow link or from a loaded server takes longer than
    // a second: it is given up only when kFrameStallSeconds pass without a
    // byte of it arriving. The stop flag is still looked at every second.
    int stalled = 0;
    for (;;) {
      const size_t before = m_inbox.held();
      got = m_inbox.need(*sock, kFrameHeaderBytes, kFrameHeaderBytes + hdr.len, 1000);
      if (got < 0 || got >= static_cast<int>(hdr.len) || !sock->isConnected() || stopRequested()) break;
      stalled = m_inbox.held() > before ? 0 : stalled + 1;
      if (stalled >= kFrameStallSeconds) break;
    }
    if (got != static_cast<int>(hdr.len)) {
      RYL_ERROR("recv size!=header.nMsgLen:%d,but recv size:%d", static_cast<int>(hdr.len), got);
      loseStream(sock, true);
      continue;
    }
    // The frame is used where it lies: handlers get it in place.
    const char* body = m_inbox.front() + kFrameHeaderBytes;
    m_inbox.consume(kFrameHeaderBytes + hdr.len);
    FrameInbox::Pin pin(m_inbox);
    // Replies to the request manager's reads complete their waiters.
    if (completeRequest(hdr, body, hdr.len)) continue;
    m_router.call(hdr, body, hdr.len, this);
  }
  // A connect handed over before the stop was seen is still announced.
  raiseDeferredConnect();
  RYL_DEBUG("Stop Loop Success");
  return 0;
}

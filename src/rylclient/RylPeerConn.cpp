/*
 * Holds the shared machinery of a client connection: message routing, topic dispatch, the receive
 * thread's life and request/reply matching. The constructor routes the pubsub port to filter and
 * makes the wake descriptor that stop and nudgeReceiver write to. start launches svc on a thread,
 * which stop ends and joins. Write registers a waiter under a fresh invoke identifier before
 * sending, completeRequest notifies that waiter when the reply comes, and AddRylRequest waits,
 * then removes and frees it.
 */
#include "rylclient/RylPeerConn.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "ryl/ryl_defaults.h"
#include "rylclient/RylCreateFactory.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylcomm/socket/Socket.h"
#include "utils/ObjectPoolBase.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

IRylPeerConnection::IRylPeerConnection(_RylDeviceId id, _RylDeviceId localId, std::string text)
    : m_text(std::move(text)), m_deviceId(id) {
  m_localDeviceId = localId;
  // The connection itself is the router's user, so subscribe frames reach its own filter.
  m_router.addUserMessaggeRouter(RYL_PUBSUB_PORT, librylsubscribeMsgRouterCallBack, this);
  // On failure m_wakeFd stays -1 and the wake helpers do nothing; the receive thread then notices
  // a stop only when its wait runs out.
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

IRylPeerConnection::~IRylPeerConnection() {
  {
    utility::LockGuard lock(m_eventMutex);
    // Cleared before stop, so the ending receive thread raises no event into a user that may
    // already be gone.
    m_eventCallback = nullptr;
    m_eventUser = nullptr;
  }
  stop();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

uint32_t IRylPeerConnection::GetInvokeId() {
  uint32_t id;
  // Each call takes its own value from the atomic counter; the counter wraps at 2^32 and 0 is
  // skipped, so after 0xFFFFFFFF comes 1.
  do {
    id = m_invoke.fetch_add(1);
  } while (id == 0);
  return id;
}

void IRylPeerConnection::RegisterConnCallback(ConnEventCallback cb, void* user) {
  utility::LockGuard lock(m_eventMutex);
  m_eventCallback = cb;
  m_eventUser = user;
}

void IRylPeerConnection::raiseEvent(int event) {
  ConnEventCallback cb;
  void* user;
  {
    utility::LockGuard lock(m_eventMutex);
    cb = m_eventCallback;
    user = m_eventUser;
  }
  // Callback and user are copied under the lock and called outside it, so a callback may register
  // another one without deadlock.
  if (cb) cb(&m_deviceId, user, event);
}

void IRylPeerConnection::ReconnectSet(int seconds, bool enable) {
  m_reconnectInterval.store(seconds);
  m_reconnectEnabled.store(enable);
}

int IRylPeerConnection::AddUserMessaggeRouter(int port, ClientMsgRouterCallBack cb, void* user) {
  return m_router.addUserMessaggeRouter(static_cast<uint16_t>(port), cb, user);
}

int IRylPeerConnection::AddCmpMessageRouter(int port, libryl::router::CmpMsgRouterCallback cb, void* user) {
  return m_router.addCmpMessageRouter(static_cast<uint16_t>(port), cb, user);
}

int IRylPeerConnection::DelMessageRouter(int port) { return m_router.delMessageRouter(static_cast<uint16_t>(port)); }

std::map<std::string, _librylSubscribelCallBack> IRylPeerConnection::GetSubscribeTopics() {
  utility::LockGuard lock(m_topicsMutex);
  return m_topics;
}

int IRylPeerConnection::filter(const char* data, uint32_t len) {
  libryl::protocol::Message m(data, len);
  libryl::protocol::TopicProtocol topic;
  topic.deserialization(m);
  _librylSubscribelCallBack entry = {nullptr, nullptr};
  bool found = false;
  {
    utility::LockGuard lock(m_topicsMutex);
    auto it = m_topics.find(topic.getTopic());
    if (it != m_topics.end()) {
      entry = it->second;
      found = true;
    }
  }
  // An unknown topic is logged and dropped; the entry was copied, so the callback runs without
  // m_topicsMutex held.
  if (!found) {
    RYL_ERROR("unknow topic:%s", topic.getTopic().c_str());
    return 0;
  }
  if (entry.callback) {
    entry.callback(topic.getTopic().c_str(), topic.getData().data(), static_cast<uint32_t>(topic.getData().size()),
                   entry.user);
  }
  return 0;
}

int IRylPeerConnection::start() {
  utility::LockGuard lock(m_threadMutex);
  m_stop.store(false);
  // Nudges left from an earlier stop are drained first, so a restarted thread is not woken at once
  // for nothing.
  drainNudges();
  // While a thread is still joinable, start only clears the flag and makes no second thread.
  if (!m_thread.joinable()) {
    m_thread = std::thread([this] {
      try {
        svc();
      } catch (const std::exception& e) {
        RYL_ERROR("receive thread ended: %s", e.what());
      } catch (...) {
        RYL_ERROR("receive thread ended");
      }
      // Under the lock start holds while it notes this thread, so the note
      // cannot come after this.
      utility::LockGuard ended(m_threadMutex);
      m_receiver.store(std::thread::id(), std::memory_order_release);
    });
    // Before start returns, so that no read of the caller's that follows
    // can take the stream from the thread.
    m_receiver.store(m_thread.get_id(), std::memory_order_release);
  }
  return 0;
}

void IRylPeerConnection::nudgeReceiver() {
  const uint64_t one = 1;
  if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
    // Full or gone: the thread sees the flag at the end of its wait.
  }
}

void IRylPeerConnection::drainNudges() {
  if (m_wakeFd < 0) return;
  uint64_t nudges;
  // The descriptor is non-blocking: one read takes the whole counter and the next read fails,
  // which ends the loop.
  while (read(m_wakeFd, &nudges, sizeof nudges) > 0) {
  }
}

bool IRylPeerConnection::onReceiveThread() {
  utility::LockGuard lock(m_threadMutex);
  return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
}

int IRylPeerConnection::stop() {
  std::thread finished;
  {
    utility::LockGuard lock(m_threadMutex);
    m_stop.store(true);
    if (m_thread.joinable()) {
      // A thread cannot join itself; the stop flag stays set, so its loop still ends.
      if (m_thread.get_id() == std::this_thread::get_id()) return kOnOwnThread;
      // The thread is moved out and joined only after the lock is released, because the thread's
      // last step takes m_threadMutex to clear m_receiver.
      finished = std::move(m_thread);
      nudgeReceiver();
    }
  }
  if (finished.joinable()) finished.join();
  return 0;
}

void librylsubscribeMsgRouterCallBack(uint16_t, const char* data, uint32_t len, void* user) {
  RYL_TRACE("libryl recv subscribe message,TotalSize:%d", static_cast<int>(len));
  if (user) static_cast<IRylPeerConnection*>(user)->filter(data, len);
}

RylResponse* IRylPeerConnection::Reserve(RylRequest* request) {
  auto* response = new RylResponse();
  // bind fails when the request already has a waiter; the fresh response is then deleted.
  if (!response->bind(request)) {
    RYL_ERROR("response RylRequest is already in use");
    delete response;
    return nullptr;
  }
  return response;
}

RylResponse* IRylPeerConnection::Write(RylRequest& request, _RylDeviceId) {
  const uint32_t invokeId = GetInvokeId();
  const libryl::protocol::RequestFrame frame(request.port(), invokeId, request.cmd, request.group, request.offset,
                                             request.payload, request.payloadLen);
  RylResponse* response = Reserve(&request);
  if (response == nullptr) return nullptr;
  // The waiter is registered before the frame is written, so a reply that comes at once still
  // finds it.
  response->await(invokeId);
  {
    utility::LockGuard lock(m_pendingMutex);
    m_pending[invokeId] = response;
    ++m_pendingCount;
  }
  // Only the whole frame counts as sent; 0 for an oversized frame, -1 and a partial write all go
  // to the cleanup below.
  if (WriteParts(frame.parts(), frame.count(), Socket::kDefaultWaitMs) == static_cast<int64_t>(frame.size())) {
    return response;
  }
  {
    utility::LockGuard lock(m_pendingMutex);
    // The count drops only for an entry that was really removed, so it stays equal to the table's
    // size.
    if (m_pending.erase(invokeId) != 0) --m_pendingCount;
  }
  response->Release();
  delete response;
  return nullptr;
}

int IRylPeerConnection::AddRylRequest(RylRequest& request) {
  RylResponse* response = Write(request, m_localDeviceId);
  if (response == nullptr) return -1;
  const uint32_t invokeId = response->awaited();
  // Wait returns 0, the reply's error or 4104 at its deadline. The waiter then leaves the table
  // under the lock before it is deleted, so a late reply cannot Notify freed memory.
  const int rc = response->Wait();
  {
    utility::LockGuard lock(m_pendingMutex);
    if (m_pending.erase(invokeId) != 0) --m_pendingCount;
  }
  response->Release();
  delete response;
  return rc;
}

bool IRylPeerConnection::completeRequest(const _RylHeader& hdr, const char* body, uint32_t len) {
  // Frames of another version, and every frame while nothing is pending, are left to the routers
  // without taking the lock.
  if (hdr.version != 1 || body == nullptr || m_pendingCount.load() == 0) return false;
  libryl::protocol::FrameView reply;
  if (libryl::protocol::ParseFrame(hdr, body, len, libryl::protocol::HeaderStack::kRequestHeaderOnly, reply) != 0 ||
      reply.zeq.direction != 1) {
    return false;
  }
  const uint32_t invokeId = reply.invokeId();
  utility::LockGuard lock(m_pendingMutex);
  auto it = m_pending.find(invokeId);
  if (it == m_pending.end()) return false;
  // A late reply (the caller gave up) is dropped here too.
  it->second->Notify(invokeId, reply.error(), reply.body, reply.bodyLen);
  return true;
}

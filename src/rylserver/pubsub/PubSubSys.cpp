#include "rylserver/pubsub/PubSubSys.h"

#include <netinet/in.h>

#include <utility>

#include "ryl/ryl_defaults.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcore/memory_budget.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace libryl {
namespace pubsub {

using protocol::Message;
using protocol::TopicProtocol;
using queue::MessageQueue;

PubSubSys::PubSubSys(int threads) { startWorkers(threads); }

PubSubSys::~PubSubSys() { stopPubSubSys(); }

void PubSubSys::startWorkers(int threads) {
  utility::LockGuard lock(m_lock);
  if (m_workers && m_workers->threadCount() > 0) return;
  m_workers = std::make_shared<queue::ThreadPool>(threads > 0 ? static_cast<size_t>(threads) : 0, "pubsubsys");
  // Topics that waited while there were no workers are delivered now.
  for (auto& topic : m_topics) {
    const std::shared_ptr<MessageQueue>& q = topic.second;
    if (q->size() > 0 && q->claimTask() && !m_workers->enques([q] { q->drain(); }).valid()) q->releaseTask();
  }
}

void PubSubSys::stopPubSubSys() {
  std::shared_ptr<queue::ThreadPool> workers;
  {
    utility::LockGuard lock(m_lock);
    workers = m_workers;
  }
  // Joined without the engine's lock: a delivery never takes it, but a
  // publication on a loop thread must not wait for the join.
  if (workers) workers->stop();
  // Claims of tasks that the stop dropped unrun are given back.
  utility::LockGuard lock(m_lock);
  for (auto& topic : m_topics) topic.second->releaseTask();
}

void PubSubSys::filter(IConnection* conn, Message msg) {
  if (conn == nullptr) return;
  // The data is passed on as it came, never copied out of the record.
  TopicProtocol record;
  record.deserialization(msg, false);
  const std::string& action = record.getAction();
  if (action == "sub" || action == "unsub" || action == "regist") {
    subscriberStub(conn, record);
  } else {
    publisherStub(conn, record, std::move(msg));
  }
}

void PubSubSys::subscriberStub(IConnection* conn, const TopicProtocol& record) {
  // Deliveries to the UDP endpoint would go to whoever sent last.
  if (conn->kind() == ConnKind::Udp) {
    RYL_ERROR("pubsub %s over udp ignored", record.getAction().c_str());
    return;
  }
  const std::string& action = record.getAction();
  if (action == "sub") {
    subscribe(conn, record.getTopic());
  } else if (action == "unsub") {
    unsubscribe(conn, record.getTopic());
  } else {
    regist(conn);
  }
}

void PubSubSys::publisherStub(IConnection* conn, const TopicProtocol& record, Message msg) {
  const std::string& action = record.getAction();
  if (action == "pub") {
    publish(record.getTopic(), std::move(msg), IsLocalPeer(*conn));
  } else if (action == "unpub") {
    unpublish(conn, record.getTopic());
  } else {
    RYL_ERROR("publisherStub: no such command:%s", action.c_str());
  }
}

std::shared_ptr<MessageQueue> PubSubSys::queueForLocked(const std::string& topic, bool local) {
  auto it = m_topics.find(topic);
  if (it != m_topics.end()) return it->second;
  bool room = topic.size() <= kMaxTopicLength;
  const size_t most = local ? kMaxTopics : kMaxTopics - kLocalTopics;
  if (room && m_topics.size() >= most) {
    // A topic nobody subscribes to and nothing waits in gives way.
    room = false;
    for (auto idle = m_topics.begin(); idle != m_topics.end(); ++idle) {
      if (idle->second->connectionCount() == 0 && idle->second->size() == 0) {
        m_topics.erase(idle);
        room = true;
        break;
      }
    }
  }
  if (!room && topic.size() <= kMaxTopicLength && m_topics.size() < kMaxTopics) {
    // Refused for the local peers' topics alone: a line of its own, once per
    // run of such refusals.
    if (!m_reserveLogged) {
      RYL_ERROR("pubsub topic refused: %d topics are held, the other %d are kept for loopback and unix-domain peers",
                static_cast<int>(m_topics.size()), static_cast<int>(kMaxTopics - m_topics.size()));
      m_reserveLogged = true;
    }
    return nullptr;
  }
  if (!room) {
    if (!m_refusalLogged) {
      RYL_ERROR("pubsub topic of %d bytes refused: names hold at most %d bytes, and %d topics are kept at most",
                static_cast<int>(topic.size()), static_cast<int>(kMaxTopicLength), static_cast<int>(kMaxTopics));
      m_refusalLogged = true;
    }
    return nullptr;
  }
  m_refusalLogged = false;
  if (!local) m_reserveLogged = false;
  // Every topic keeps up to 1000 waiting messages, whichever action made it.
  auto q = std::make_shared<MessageQueue>(MessageQueue::kDefaultCapacity);
  m_topics.emplace(topic, q);
  return q;
}

PubSubSys::Subscriber& PubSubSys::subscriberLocked(IConnection* conn) {
  auto it = m_subscriptions.find(conn);
  if (it != m_subscriptions.end() && !it->second.owner.isNow(conn)) {
    // The object serves another peer: nothing of the last one carries over.
    retireLocked(conn, it);
    it = m_subscriptions.end();
  }
  if (it == m_subscriptions.end()) {
    it = m_subscriptions.emplace(conn, Subscriber()).first;
    it->second.owner = ConnRef::Of(conn);
    it->second.peer = conn->peer();
  }
  return it->second;
}

bool PubSubSys::addressRoomLocked(const Subscriber& entry, const std::string& topic) {
  if (!conn::AddressShare::Counted(entry.peer)) return true;
  auto it = m_addresses.find(conn::AddressShare::KeyOf(entry.peer));
  if (it == m_addresses.end()) return true;
  AddressTopics& held = it->second;
  if (held.topics.size() < kMaxTopicsPerAddress || held.topics.count(topic) != 0) return true;
  // Once until the address gives a topic back, like the connection's line.
  if (!held.refusalLogged) {
    char from[INET6_ADDRSTRLEN];
    conn::AddressShare::Format(entry.peer, from, sizeof from);
    RYL_ERROR("pubsub subscription refused: %s holds %d topics, the most one address may", from,
              static_cast<int>(kMaxTopicsPerAddress));
    held.refusalLogged = true;
  }
  return false;
}

void PubSubSys::addressTakesLocked(const Subscriber& entry, const std::string& topic) {
  if (!conn::AddressShare::Counted(entry.peer)) return;
  ++m_addresses[conn::AddressShare::KeyOf(entry.peer)].topics[topic];
}

void PubSubSys::addressGivesBackLocked(const Subscriber& entry, const std::string& topic) {
  if (!conn::AddressShare::Counted(entry.peer)) return;
  auto it = m_addresses.find(conn::AddressShare::KeyOf(entry.peer));
  if (it == m_addresses.end()) return;
  auto held = it->second.topics.find(topic);
  if (held == it->second.topics.end()) return;
  if (--held->second == 0) {
    it->second.topics.erase(held);
    it->second.refusalLogged = false;
  }
  if (it->second.topics.empty()) m_addresses.erase(it);
}

void PubSubSys::retireLocked(IConnection* conn, Subscribers::iterator entry) {
  const std::set<std::string> topics = entry->second.topics;
  for (const std::string& topic : topics) removeTopicLocked(conn, entry->second, topic);
  m_subscriptions.erase(entry);
}

void PubSubSys::removeTopicLocked(IConnection* conn, Subscriber& entry, const std::string& topic) {
  if (entry.topics.erase(topic) != 0) {
    entry.refusalLogged = false;
    addressGivesBackLocked(entry, topic);
  }
  auto it = m_topics.find(topic);
  if (it == m_topics.end()) {
    RYL_ERROR("Unsubscribe error: no such a topic....");
    return;
  }
  it->second->removeConnection(conn);
  RYL_TRACE("unsubscribe topic:%s,conn:%x", topic.c_str(), LogAddress(conn));
}

void PubSubSys::subscribe(IConnection* conn, const std::string& topic) {
  utility::LockGuard lock(m_lock);
  Subscriber& entry = subscriberLocked(conn);
  // Also when refused: the entry goes with the peer's close.
  m_observed.observe(conn);
  if (entry.topics.size() >= kMaxTopicsPerConnection && entry.topics.count(topic) == 0) {
    // Logged once until the connection gives a topic back: a peer that keeps
    // trying must not fill the log.
    if (!entry.refusalLogged) {
      RYL_ERROR("pubsub subscription refused: fd:%d holds %d topics, the most one connection may", conn->get_fd(),
                static_cast<int>(kMaxTopicsPerConnection));
      entry.refusalLogged = true;
    }
    return;
  }
  if (!addressRoomLocked(entry, topic)) return;
  std::shared_ptr<MessageQueue> q = queueForLocked(topic, IsLocalPeer(*conn));
  if (!q) return;
  if (entry.topics.insert(topic).second) addressTakesLocked(entry, topic);
  q->addConnection(conn);
  RYL_TRACE("Subscriber fd:%d,subscribes topic:%s", conn->get_fd(), topic.c_str());
}

void PubSubSys::unsubscribe(IConnection* conn, const std::string& topic) {
  utility::LockGuard lock(m_lock);
  auto entry = m_subscriptions.find(conn);
  if (entry == m_subscriptions.end()) return;
  if (!entry->second.owner.isNow(conn)) {
    // Left by an earlier peer: this one never subscribed.
    retireLocked(conn, entry);
    return;
  }
  removeTopicLocked(conn, entry->second, topic);
}

void PubSubSys::regist(IConnection* conn) {
  utility::LockGuard lock(m_lock);
  subscriberLocked(conn);
  // The entry goes when the connection closes, not with its next peer.
  m_observed.observe(conn);
  RYL_DEBUG("A subscriber registed:%d", conn->get_fd());
}

void PubSubSys::publish(const std::string& topic, Message msg, bool local) {
  // The record goes out as a frame's whole body: one the server may take
  // (0xA00000 bytes) would make every library subscriber drop its link.
  if (!protocol::LibraryReadsLength(msg.length)) {
    RYL_ERROR("pubsub publication of %llu bytes dropped: subscribers read frames of less than %u bytes",
              static_cast<unsigned long long>(msg.length), static_cast<unsigned>(RYL_MAX_FRAME_LEN));
    return;
  }
  std::shared_ptr<MessageQueue> q;
  std::shared_ptr<queue::ThreadPool> workers;
  {
    utility::LockGuard lock(m_lock);
    q = queueForLocked(topic, local);
    if (!q) return;
    q->recv(std::move(msg), topic.c_str());
    shedQueuedLocked();
    workers = m_workers;
  }
  // One delivery task per topic at a time keeps the topic's order whatever
  // the number of workers; a stopped pool refuses it and the claim goes back.
  if (q->claimTask() && (!workers || !workers->enques([q] { q->drain(); }).valid())) q->releaseTask();
}

void PubSubSys::shedQueuedLocked() {
  MemoryBudget& budget = MemoryBudget::process();
  if (!budget.past(MemoryBudget::kPushed)) return;
  // Deliveries and undelivered publications together past their share: the
  // connections that hold more than their part go first (peers that do not
  // read), then the oldest publications of the largest queue, whoever
  // published last.
  budget.cutPushedHolders();
  for (size_t rounds = m_topics.size(); rounds > 0 && budget.past(MemoryBudget::kPushed); --rounds) {
    const std::pair<const std::string, std::shared_ptr<MessageQueue>>* largest = nullptr;
    for (const auto& topic : m_topics) {
      if (topic.second->queuedBytes() == 0) continue;
      if (largest == nullptr || topic.second->queuedBytes() > largest->second->queuedBytes()) largest = &topic;
    }
    if (largest == nullptr) return;
    const uint64_t dropped = largest->second->dropOldest();
    RYL_ERROR(
        "pubsub publication of %llu bytes of topic %s dropped: deliveries and undelivered publications hold %zu bytes, "
        "past their share of %zu of the memory budget",
        static_cast<unsigned long long>(dropped), largest->first.c_str(), budget.held(MemoryBudget::kPushed),
        budget.share(MemoryBudget::kPushed));
  }
}

void PubSubSys::unpublish(IConnection* conn, const std::string& topic) {
  utility::LockGuard lock(m_lock);
  auto it = m_publishers.find(topic);
  if (it == m_publishers.end()) {
    RYL_ERROR("Unpublish error: no such a topic....");
    return;
  }
  std::vector<IConnection*>& list = it->second;
  for (auto c = list.begin(); c != list.end(); ++c) {
    if (*c == conn) {
      list.erase(c);
      RYL_TRACE("unpublish topic:%s,conn:%x", topic.c_str(), LogAddress(conn));
      return;
    }
  }
  RYL_TRACE("unpublish: no such a connection in this topic...");
}

void PubSubSys::NotifyConnEvent(IConnection* conn) {
  utility::LockGuard lock(m_lock);
  m_observed.forget(conn);
  // The connection has moved past the closing peer's generation already:
  // the entry is that peer's whatever it says.
  auto entry = m_subscriptions.find(conn);
  if (entry != m_subscriptions.end()) retireLocked(conn, entry);
}

size_t PubSubSys::topicCount() {
  utility::LockGuard lock(m_lock);
  return m_topics.size();
}

std::shared_ptr<MessageQueue> PubSubSys::queueOf(const std::string& topic) {
  utility::LockGuard lock(m_lock);
  auto it = m_topics.find(topic);
  return it == m_topics.end() ? nullptr : it->second;
}

std::shared_ptr<PubSubSys> CPubsubSysServer::start(int threads) {
  utility::LockGuard lock(m_lock);
  if (m_engine) {
    m_engine->startWorkers(threads);
  } else {
    m_engine = std::make_shared<PubSubSys>(threads);
  }
  return m_engine;
}

void pubsubMsgRouterCallBack(uint16_t, const char* data, uint32_t len, _msg_request req, void* user) {
  auto* holder = static_cast<CPubsubSysServer*>(user);
  if (holder == nullptr || (len > 0 && data == nullptr)) return;
  std::shared_ptr<PubSubSys> engine = holder->engine();
  if (engine) engine->filter(static_cast<IConnection*>(req.connection), Message(data, len));
}

}  // namespace pubsub
}  // namespace libryl

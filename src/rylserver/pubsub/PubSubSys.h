#pragma once
// Router port 103: the topic bus. Connections subscribe to topics by name and
// publish TopicProtocol records to them; every record goes, as it came, to
// the connections subscribed to its topic when it is delivered. Publishing
// only queues the record and hands the topic to the publishing workers.
//
// Safe from any thread: actions arrive on the connection loops, close
// notifications on the closing connection's loop, deliveries run on the
// workers. Lock order: the engine's lock, then a topic queue's locks; no
// connection is written to under the engine's lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ryl/ryl_types.h"
#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/conn/ConnRef.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylserver/queue/MessageQueue.h"
#include "rylserver/queue/ThreadPool.h"
#include "utils/thread_annotations.h"

namespace libryl {
namespace pubsub {

class PubSubSys : public IObserverConn {
 public:
  // Bounds on what peers can make the server keep: topics (one without
  // subscribers and messages gives way to a new one), and a topic's name.
  static constexpr size_t kMaxTopics = 4096;
  static constexpr size_t kMaxTopicLength = 255;
  // Topics one connection may be subscribed to at a time, and one peer
  // address over all its connections (loopback and unix-domain peers aside):
  // an address holds a quarter of the table, four connections' worth, and
  // the rest stays for the others however many connections it opens.
  static constexpr size_t kMaxTopicsPerConnection = 256;
  static constexpr size_t kMaxTopicsPerAddress = kMaxTopics / 4;
  // Topics that only local peers (loopback, unix-domain) may make: a new
  // topic of any other peer finds room only while the table holds fewer
  // than kMaxTopics - kLocalTopics, so however many addresses fill their
  // shares, the device's own clients still subscribe and publish.
  static constexpr size_t kLocalTopics = kMaxTopics / 8;

  // threads publishing workers, named "pubsubsys1", "pubsubsys2", ...
  explicit PubSubSys(int threads);
  ~PubSubSys() override;
  PubSubSys(const PubSubSys&) = delete;
  PubSubSys& operator=(const PubSubSys&) = delete;

  // One record received on port 103 from conn.
  void filter(IConnection* conn, protocol::Message msg);

  void subscribe(IConnection* conn, const std::string& topic);
  void unsubscribe(IConnection* conn, const std::string& topic);
  void regist(IConnection* conn);
  // local: the publisher is a local peer (the topics kept for them are open
  // to it). A record the libraries could not read as a frame is dropped.
  void publish(const std::string& topic, protocol::Message msg, bool local = true);
  void unpublish(IConnection* conn, const std::string& topic);
  void NotifyConnEvent(IConnection* conn) override;

  // Ends the workers: publications are still queued (each topic up to its
  // bounds), nothing is delivered until startWorkers.
  void stopPubSubSys();
  // A new worker pool after a stop (the engine itself stays: connections
  // keep it in their observer lists).
  void startWorkers(int threads);

  size_t topicCount();
  // The topic's queue, null when there is none (for checks and tests).
  std::shared_ptr<queue::MessageQueue> queueOf(const std::string& topic);

 private:
  void subscriberStub(IConnection* conn, const protocol::TopicProtocol& record);
  void publisherStub(IConnection* conn, const protocol::TopicProtocol& record, protocol::Message msg);
  // A connection's subscriptions, kept for the peer it served when they
  // were made.
  struct Subscriber {
    ConnRef owner;
    std::set<std::string> topics;
    bool refusalLogged = false;
    conn::AddressShare::Peer peer;  // its address, as the connection had it then
  };
  using Subscribers = std::unordered_map<IConnection*, Subscriber>;
  // The topics the connections of one counted address are subscribed to,
  // each with the number of them that are.
  struct AddressTopics {
    std::unordered_map<std::string, size_t> topics;
    bool refusalLogged = false;
  };
  using Addresses = std::unordered_map<conn::AddressShare::Key, AddressTopics, conn::AddressShare::KeyHash>;
  // False (logged once until the address gives a topic back) when the
  // entry's address holds its share and topic is not among it.
  bool addressRoomLocked(const Subscriber& entry, const std::string& topic) RYL_REQUIRES(m_lock);
  void addressTakesLocked(const Subscriber& entry, const std::string& topic) RYL_REQUIRES(m_lock);
  void addressGivesBackLocked(const Subscriber& entry, const std::string& topic) RYL_REQUIRES(m_lock);
  // conn's entry for the peer it serves now, made when there is none; an
  // entry an earlier peer left behind is emptied first.
  Subscriber& subscriberLocked(IConnection* conn) RYL_REQUIRES(m_lock);
  // The entry's own peer is gone (or going): its topics lose it.
  void retireLocked(IConnection* conn, Subscribers::iterator entry) RYL_REQUIRES(m_lock);
  void removeTopicLocked(IConnection* conn, Subscriber& entry, const std::string& topic) RYL_REQUIRES(m_lock);
  // The topic's queue, made when there is none and the bounds allow (for a
  // peer that is not local, those short of the local peers' topics); null
  // when they do not (logged once per run of refusals).
  std::shared_ptr<queue::MessageQueue> queueForLocked(const std::string& topic, bool local) RYL_REQUIRES(m_lock);
  // Past the pushed share of the memory budget: drops the oldest
  // publications of the largest queue until under it.
  void shedQueuedLocked() RYL_REQUIRES(m_lock);
  // Hands the topic's delivery to the workers unless a task is pending.
  void schedule(const std::shared_ptr<queue::MessageQueue>& q);

  utility::Mutex m_lock;
  std::unordered_map<std::string, std::shared_ptr<queue::MessageQueue>> m_topics RYL_GUARDED_BY(m_lock);
  std::unordered_map<std::string, std::vector<IConnection*>> m_publishers RYL_GUARDED_BY(m_lock);
  Subscribers m_subscriptions RYL_GUARDED_BY(m_lock);
  Addresses m_addresses RYL_GUARDED_BY(m_lock);
  // Connections whose observer list holds the engine.
  ObservedConns m_observed RYL_GUARDED_BY(m_lock){this};
  std::shared_ptr<queue::ThreadPool> m_workers RYL_GUARDED_BY(m_lock);
  bool m_refusalLogged RYL_GUARDED_BY(m_lock) = false;
  bool m_reserveLogged RYL_GUARDED_BY(m_lock) = false;
};

// The process-wide holder of the engine (utility::Singleton): the user
// pointer of port 103's route. The engine, once made, lives as long as the
// process.
class CPubsubSysServer {
 public:
  std::shared_ptr<PubSubSys> engine() {
    utility::LockGuard lock(m_lock);
    return m_engine;
  }
  // The engine, made with threads workers the first time; later calls start
  // a new worker pool on the same engine when its workers were stopped.
  std::shared_ptr<PubSubSys> start(int threads);

 private:
  utility::Mutex m_lock;
  std::shared_ptr<PubSubSys> m_engine RYL_GUARDED_BY(m_lock);
};

// The MsgRouterCallBack of port 103; user is the holder.
void pubsubMsgRouterCallBack(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user);

}  // namespace pubsub
}  // namespace libryl

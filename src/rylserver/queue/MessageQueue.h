#pragma once
// One topic's undelivered messages, oldest first, and the connections that
// receive them. Safe from any thread: publications and subscriptions arrive
// on the connection loops, deliveries run on the publishing workers. No
// write to a subscriber happens under either of the queue's locks, and a
// delivery never waits for a subscriber (server connections queue what they
// are given, and shut down a peer that stops reading).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "rylcomm/conn/ConnRef.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylserver/queue/squeue.h"
#include "utils/thread_annotations.h"

namespace libryl {
namespace queue {

class MessageQueue {
 public:
  // Messages a topic keeps waiting at most, and their bytes at most (one
  // message at the frame limit always fits), capped by the pushed share of
  // the memory budget, which counts every queue's bytes.
  static constexpr int kDefaultCapacity = 1000;
  static constexpr uint64_t kMaxQueuedBytes = 32u << 20;
  static uint64_t maxQueuedBytes();

  MessageQueue() = default;
  explicit MessageQueue(int capacity) : m_capacity(capacity) {}
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Keeps m (moved in: a caller that passes a temporary pays no copy); when
  // capacity messages wait already, the oldest goes. False (m dropped, the
  // queue unchanged) when m would take the queue past its byte bound; the
  // first such drop of a run is logged with the topic's name.
  bool recv(protocol::Message m, const char* topic = "");
  // Drops the oldest message unsent (the budget's pushed share is spent):
  // its bytes, 0 when the queue was empty.
  uint64_t dropOldest();
  // Delivers the oldest message to every connection of the delivery list:
  // 1 when one was delivered, -1 when the queue was empty.
  int send();
  // Delivers the oldest messages (up to most, and kBatchBytes beyond the
  // first) to every connection of the list, each connection's share in one
  // write: how many, 0 when the queue was empty.
  int sendBatch(size_t most = kBatchMessages);
  static constexpr size_t kBatchMessages = 64;
  static constexpr uint64_t kBatchBytes = 1u << 20;

  // Join and leave the delivery list. A connection is kept with the
  // generation it had when it joined; a delivery to it after it closed (or
  // serves another peer) is refused by the connection itself.
  void addConnection(IConnection* c);
  void removeConnection(IConnection* c);
  size_t connectionCount();

  // At most one delivery task per topic: true when the caller should hand
  // one to the workers (none is pending); the task calls drain().
  bool claimTask();
  // Gives a claim back when no task could be handed out (no workers).
  void releaseTask() { m_taskPending.store(false); }
  // The task: delivers (in batches) until the queue is empty, then lets the next
  // publication claim a task again (and takes over one that arrived meanwhile).
  void drain();

  size_t size() { return m_messages.size(); }
  uint64_t queuedBytes() const { return m_bytes.load(); }
  int capacity() const { return m_capacity; }

 private:
  // Constant after construction.
  const int m_capacity = 0;

  utility::Mutex m_connectionsLock;
  std::vector<ConnRef> m_connections RYL_GUARDED_BY(m_connectionsLock);
  squeue<protocol::Message> m_messages;
  // Bytes of the queued messages (changed under the messages' lock).
  // Changes what it holds, in the budget too (with whether it holds any).
  void changeBytes(int64_t delta);
  std::atomic<uint64_t> m_bytes{0};
  std::atomic<bool> m_overLimitLogged{false};
  std::atomic<bool> m_taskPending{false};
};

}  // namespace queue
}  // namespace libryl

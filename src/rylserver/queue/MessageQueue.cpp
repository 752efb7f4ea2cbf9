#include "rylserver/queue/MessageQueue.h"

#include <algorithm>

#include "ryl/ryl_defaults.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcore/memory_budget.h"
#include "rylcore/send_round.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace libryl {
namespace queue {

uint64_t MessageQueue::maxQueuedBytes() {
  const uint64_t share = MemoryBudget::process().topicBytes();
  return share < kMaxQueuedBytes ? share : kMaxQueuedBytes;
}

MessageQueue::~MessageQueue() { changeBytes(-static_cast<int64_t>(m_bytes.load())); }

void MessageQueue::changeBytes(int64_t delta) {
  if (delta == 0) return;
  MemoryBudget& budget = MemoryBudget::process();
  const uint64_t before =
      delta > 0 ? m_bytes.fetch_add(static_cast<uint64_t>(delta)) : m_bytes.fetch_sub(static_cast<uint64_t>(-delta));
  const uint64_t after = before + static_cast<uint64_t>(delta);
  if (delta > 0) {
    budget.addQueued(static_cast<size_t>(delta), before == 0);
  } else {
    budget.subQueued(static_cast<size_t>(-delta), after == 0);
  }
}

bool MessageQueue::recv(protocol::Message m, const char* topic) {
  bool dropped = false;
  const uint64_t most = maxQueuedBytes();
  m_messages.locked([&](std::deque<std::shared_ptr<protocol::Message>>& items) {
    // Decided before anything goes: a refused message must not cost the
    // oldest its place too. It counts as fitting when it fits once the
    // count has made room.
    const bool full = static_cast<int64_t>(items.size()) >= m_capacity && !items.empty();
    const uint64_t staying = m_bytes.load() - (full ? items.front()->length : 0);
    if (staying + m.length > most) {
      dropped = true;
      return;
    }
    const uint64_t length = m.length;
    items.push_back(std::make_shared<protocol::Message>(std::move(m)));
    // The new one first: the queue holds bytes all along.
    changeBytes(static_cast<int64_t>(length));
    if (full) {
      changeBytes(-static_cast<int64_t>(items.front()->length));
      items.pop_front();
    }
  });
  if (dropped) {
    if (!m_overLimitLogged.exchange(true)) {
      RYL_ERROR("topic %s holds %llu bytes of undelivered messages already: publications dropped", topic,
                static_cast<unsigned long long>(m_bytes.load()));
    }
    return false;
  }
  m_overLimitLogged.store(false);
  return true;
}

int MessageQueue::send() { return sendBatch(1) > 0 ? 1 : -1; }

uint64_t MessageQueue::dropOldest() {
  std::shared_ptr<protocol::Message> oldest;
  m_messages.locked([&](std::deque<std::shared_ptr<protocol::Message>>& items) {
    if (items.empty()) return;
    oldest = std::move(items.front());
    items.pop_front();
    changeBytes(-static_cast<int64_t>(oldest->length));
  });
  return oldest ? oldest->length : 0;
}

int MessageQueue::sendBatch(size_t most) {
  std::vector<std::shared_ptr<protocol::Message>> batch;
  m_messages.locked([&](std::deque<std::shared_ptr<protocol::Message>>& items) {
    uint64_t bytes = 0;
    while (!items.empty() && batch.size() < most && (batch.empty() || bytes < kBatchBytes)) {
      const uint64_t length = items.front()->length;
      batch.push_back(std::move(items.front()));
      items.pop_front();
      bytes += length;
      changeBytes(-static_cast<int64_t>(length));
    }
  });
  if (batch.empty()) return 0;
  std::vector<ConnRef> to;
  {
    utility::LockGuard lock(m_connectionsLock);
    to = m_connections;
  }
  {
    // Each subscriber gets the whole batch in one write; the messages stay
    // alive until the batch has left or been copied.
    send_round::SendBatch gather(true);
    for (const ConnRef& s : to) {
      for (const std::shared_ptr<protocol::Message>& m : batch) {
        protocol::PlainFrame frame(RYL_PUBSUB_PORT, m->data, static_cast<uint32_t>(m->length));
        // Closed, serving another peer or shut down: the rest would fail alike.
        if (s.send_parts(frame.parts(), frame.count()) < 0) break;
      }
    }
  }
  return static_cast<int>(batch.size());
}

void MessageQueue::addConnection(IConnection* c) {
  utility::LockGuard lock(m_connectionsLock);
  const ConnRef joining = ConnRef::Of(c);
  auto it = std::find_if(m_connections.begin(), m_connections.end(), [c](const ConnRef& s) { return s.get() == c; });
  if (it != m_connections.end()) {
    if (it->samePeer(joining)) {
      RYL_DEBUG("This connection is existed");
      return;
    }
    // The object serves another peer now: the old entry was stale.
    m_connections.erase(it);
  }
  m_connections.push_back(joining);
}

void MessageQueue::removeConnection(IConnection* c) {
  utility::LockGuard lock(m_connectionsLock);
  auto it = std::find_if(m_connections.begin(), m_connections.end(), [c](const ConnRef& s) { return s.get() == c; });
  if (it == m_connections.end()) {
    RYL_DEBUG("No such a connection in MessageQueue");
    return;
  }
  m_connections.erase(it);
}

size_t MessageQueue::connectionCount() {
  utility::LockGuard lock(m_connectionsLock);
  return m_connections.size();
}

bool MessageQueue::claimTask() { return !m_taskPending.exchange(true); }

void MessageQueue::drain() {
  for (;;) {
    while (sendBatch() > 0) {
    }
    m_taskPending.store(false);
    // A publication between the last send and the flag's reset found a task
    // pending and handed none: take its message over unless another did.
    if (m_messages.size() == 0 || !claimTask()) return;
  }
}

}  // namespace queue
}  // namespace libryl

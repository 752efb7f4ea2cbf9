/*
 * Queues uploads and runs them on one worker thread, keeping one cached connection handle per
 * device key. A caller takes a place with reserveSlot, then AddTransferList queues the transfer,
 * wakes the worker and starts it if needed. svc sends one packet of the front transfer per turn,
 * fetching the connection through GetHandlerFromDeviceid, dropping it with resetConnection when
 * SendFile returns false, and popping the transfer once it has ended. m_mutex guards the queue,
 * the reservation count, the stop flag, the peers pointer and the thread; m_connectMutex guards
 * the handle map.
 */
#include "rylclient/CFileThread.h"

#include "rylclient/RylCreateFactory.h"
#include "rylcomm/RylDeviceId.h"
#include "utils/utils_log.h"

// stop joins the worker unless it is called from the worker itself.
CFileThread::~CFileThread() { stop(); }

std::shared_ptr<IRylPeerConnection> CFileThread::GetHandlerFromDeviceid(const _RylDeviceId& id,
                                                                        const PeerConnContext& peers) {
  CPeerConnMgr& manager = peers.connections;
  const std::string key = ToString(id);
  utility::LockGuard lock(m_connectMutex);
  auto it = m_handles.find(key);
  if (it != m_handles.end()) {
    std::shared_ptr<IRylPeerConnection> conn = manager.GetPeerConnection(it->second);
    // A cached handle is reused only if it is connected or reconnects within 1500 ms; otherwise it
    // is deleted from the manager (if the manager still has it) and the map, and a new one is
    // made.
    if (conn && (conn->IsConnect() || conn->Reconnect(1500))) return conn;
    if (conn) {
      manager.DelPeerConnection(it->second);
    }
    m_handles.erase(it);
  }
  _RylDeviceId copy = id;
  IRylPeerConnection* handle = manager.CreateFactoryConnection(&copy, 0, peers.routes, peers.host);  // TCP
  std::shared_ptr<IRylPeerConnection> conn = manager.GetPeerConnection(handle);
  if (!conn) return nullptr;
  // The handle is cached whatever Connect reports; svc resets it when SendFile returns false.
  conn->Connect(1500);
  m_handles[key] = handle;
  return conn;
}

void CFileThread::resetConnection(const _RylDeviceId& id, const PeerConnContext& peers) {
  CPeerConnMgr& manager = peers.connections;
  utility::LockGuard lock(m_connectMutex);
  auto it = m_handles.find(ToString(id));
  if (it == m_handles.end()) return;
  manager.DelPeerConnection(it->second);
  m_handles.erase(it);
}

bool CFileThread::reserveSlot() {
  utility::LockGuard lock(m_mutex);
  // Reserved places count against the limit with queued ones: 60 queued plus 4 reserved gives 64,
  // so the next reservation fails.
  if (m_list.size() + m_reserved >= kMaxQueued) return false;
  ++m_reserved;
  return true;
}

void CFileThread::releaseSlot() {
  utility::LockGuard lock(m_mutex);
  if (m_reserved > 0) --m_reserved;
}

void CFileThread::AddTransferList(std::unique_ptr<CFileTransfer> transfer, const PeerConnContext& peers) {
  {
    utility::LockGuard lock(m_mutex);
    // Each call overwrites the pointer, and svc reads whichever was stored last.
    m_peers = &peers;
    // The reservation turns into the queued entry; the guard keeps the count from wrapping for a
    // transfer queued without one.
    if (m_reserved > 0) --m_reserved;
    m_list.push_back(std::move(transfer));
  }
  m_wake.notify_all();
  start();
}

int CFileThread::start() {
  utility::LockGuard lock(m_mutex);
  if (m_thread.joinable()) return 0;
  m_stop = false;
  m_thread = std::thread([this] { svc(); });
  return 0;
}

void CFileThread::stop() {
  std::thread finished;
  {
    utility::LockGuard lock(m_mutex);
    m_stop = true;
    // Joining from the worker itself would never return, so there it only sets m_stop and svc
    // exits on its next check.
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
    // The thread is moved out so the join happens without m_mutex held, since svc must take it to
    // see m_stop.
    finished = std::move(m_thread);
  }
  m_wake.notify_all();
  finished.join();
}

void CFileThread::svc() {
  for (;;) {
    CFileTransfer* transfer = nullptr;
    const PeerConnContext* peers = nullptr;
    {
      utility::LockGuard lock(m_mutex);
      while (!m_stop && m_list.empty()) m_wake.wait(m_mutex);
      if (m_stop) return;
      // The raw pointer stays valid outside the lock because only svc pops the queue.
      transfer = m_list.front().get();
      peers = m_peers;  // set with the first transfer queued
    }
    // One packet per turn, so the lock is free between packets for new transfers and for stop.
    if (!transfer->IsTransferEnd()) {
      std::shared_ptr<IRylPeerConnection> conn = GetHandlerFromDeviceid(transfer->device().id, *peers);
      if (!transfer->SendFile(conn.get())) resetConnection(transfer->device().id, *peers);
    }
    // Checked again because SendFile or a cancel from the callback may have just ended it; popping
    // destroys the transfer.
    if (transfer->IsTransferEnd()) {
      RYL_INFO("transfer over");
      utility::LockGuard lock(m_mutex);
      m_list.pop_front();
    }
  }
}

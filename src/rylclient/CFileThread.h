#pragma once
// The process-wide upload thread (utility::Singleton<CFileThread>, taken by
// the C entry): runs the queued transfers one after the
// other, in the order they were queued, one packet at a time. One client
// connection per device, looked up through the connection manager on every
// use, so one that failed or that libryl_destory released is made again;
// concurrent first uploads to one device wait for its one connection.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rylclient/CFileTransfer.h"
#include "rylclient/RylCreateFactory.h"
#include "rylclient/RylPeerConn.h"
#include "utils/thread_annotations.h"

class CFileThread {
 public:
  // Transfers queued at most (each holds an open file).
  static constexpr size_t kMaxQueued = 64;

  CFileThread() = default;
  ~CFileThread();

  // A place in the queue, taken before the transfer is reported queued:
  // false when the queue is full. Given back by AddTransferList or releaseSlot.
  bool reserveSlot();
  void releaseSlot();
  // Queues transfer on a reserved place and starts the thread, which makes
  // and finds its connections with peers (kept; it must outlive the thread).
  void AddTransferList(std::unique_ptr<CFileTransfer> transfer, const PeerConnContext& peers);
  // The device's connection, made with peers (and connected, on the calling
  // thread) when there is none or the one there was released.
  std::shared_ptr<IRylPeerConnection> GetHandlerFromDeviceid(const _RylDeviceId& id, const PeerConnContext& peers);
  int start();
  void stop();

 private:
  void svc();
  // Drops the device's connection after a lost packet or a cancel: the
  // receiver sees it close and ends its stream; the next upload connects anew.
  void resetConnection(const _RylDeviceId& id, const PeerConnContext& peers);

  utility::Mutex m_mutex;
  std::condition_variable_any m_wake;
  std::deque<std::unique_ptr<CFileTransfer>> m_list RYL_GUARDED_BY(m_mutex);
  size_t m_reserved RYL_GUARDED_BY(m_mutex) = 0;
  bool m_stop RYL_GUARDED_BY(m_mutex) = false;
  const PeerConnContext* m_peers RYL_GUARDED_BY(m_mutex) = nullptr;
  std::thread m_thread RYL_GUARDED_BY(m_mutex);
  // Held while a device's connection is looked up or made, so a second
  // caller waits for the first one's connect.
  utility::Mutex m_connectMutex;
  std::map<std::string, void*> m_handles RYL_GUARDED_BY(m_connectMutex);
};

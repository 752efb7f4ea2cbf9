#pragma once
// A client connection: the library's link to one message server. Any thread
// may send, publish and (un)subscribe; one thread at a time reads replies
// with Recv, or the connection's own receive thread reads everything and
// hands it to the connection's router. Each whole frame is written under the
// connection's write lock; connecting, reconnecting and closing are
// serialised per connection; the topics and the event callback are guarded,
// and callbacks always run outside the locks. While the receive thread runs,
// it raises the connect event, whichever thread connected.
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rylclient/msgrouter/CMsgRouter.h"
#include "rylcomm/RylDeviceId.h"
#include "rylcomm/RylRequest.h"
#include "rylcomm/socket/Frame.h"
#include "utils/thread_annotations.h"
#include "utils/timestamp.h"

struct _librylSubscribelCallBack {
  SubscribeCallBack callback;
  void* user;
};

class IRylPeerConnection {
 public:
  // stop() from the connection's own receive thread: it cannot wait for itself.
  static constexpr int kOnOwnThread = -2;

  // id: the device at the far end; localId: this host's, sent with requests.
  IRylPeerConnection(_RylDeviceId id, _RylDeviceId localId, std::string text);
  virtual ~IRylPeerConnection();
  IRylPeerConnection(const IRylPeerConnection&) = delete;
  IRylPeerConnection& operator=(const IRylPeerConnection&) = delete;

  uint32_t GetInvokeId();
  void RegisterConnCallback(ConnEventCallback cb, void* user);
  void ReconnectSet(int seconds, bool enable);
  int AddUserMessaggeRouter(int port, ClientMsgRouterCallBack cb, void* user);
  int AddCmpMessageRouter(int port, libryl::router::CmpMsgRouterCallback cb, void* user);
  int DelMessageRouter(int port);
  std::map<std::string, _librylSubscribelCallBack> GetSubscribeTopics();

  virtual int Send(uint16_t port, uint32_t group, uint32_t offset, const char* data, int len, int timeoutMs) = 0;
  virtual int Recv(uint16_t* port, char* buf, int len, int timeoutMs) = 0;
  // The one way bytes reach the stream: one whole frame given as its gather
  // parts (a codec frame's parts()), within timeoutMs for room. Returns the
  // bytes written (the frame's size when all went out), 0 for a frame
  // larger than the libraries send, -1 when the link is down; a frame that
  // went out only in part ends the stream.
  virtual int WriteParts(const struct iovec* parts, int count, int timeoutMs) = 0;
  // A ready-made frame, through WriteParts (1000 ms).
  virtual int WriteFrame(const Frame& frame) = 0;
  // Ready-made frame bytes, through WriteParts.
  virtual int Write(const char* data, uint32_t len, int timeoutMs) = 0;
  virtual int Publish(const char* topic, const char* data, uint32_t len) = 0;
  virtual int Subscribe(const char* topic, SubscribeCallBack cb, void* user) = 0;
  virtual int UnSubscribe(const char* topic) = 0;
  int filter(const char* data, uint32_t len);

  // The request manager's read requests: sends the request and waits for
  // its reply or deadline (0, the reply's error, 4104; -1 when it could not
  // be sent).
  int AddRylRequest(RylRequest& request);
  // Frames and sends the request with a waiter bound to it (the identifier
  // is not used); null when nothing was sent.
  RylResponse* Write(RylRequest& request, _RylDeviceId local);
  RylResponse* Reserve(RylRequest* request);
  // A version-1 reply to an outstanding request of this connection: it
  // completes the request and is taken (true) before any router sees it.
  bool completeRequest(const _RylHeader& hdr, const char* body, uint32_t len);

  virtual bool Connect(int) { return false; }
  virtual bool Reconnect(int) { return false; }
  virtual bool IsConnect() { return false; }
  virtual void Disconnect() {}
  virtual int svc() = 0;

  int start();
  // Ends the receive thread and waits for it; kOnOwnThread (nothing done)
  // when called from that thread.
  int stop();
  bool onReceiveThread();
  // True when the receive thread runs and the caller is another thread:
  // the stream is that thread's to read (its buffer has no lock), so a read
  // from here must not touch it.
  // True on the receive thread while it runs (no lock taken).
  bool onRunningReceiveThread() const {
    return m_receiver.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  bool readByAnotherThread() const {
    const std::thread::id receiver = m_receiver.load(std::memory_order_acquire);
    return receiver != std::thread::id() && receiver != std::this_thread::get_id();
  }

  const _RylDeviceId& deviceId() const { return m_deviceId; }
  const _RylDeviceId& localDeviceId() const { return m_localDeviceId; }
  const std::string& text() const { return m_text; }

 protected:
  void raiseEvent(int event);
  bool stopRequested() const { return m_stop.load(); }
  // Readable from stop() on, so that a receive thread waiting for data
  // hears of the stop at once instead of at the end of its wait; also when
  // another thread hands the receive thread work (nudgeReceiver).
  int wakeFd() const { return m_wakeFd; }
  void nudgeReceiver();
  // Empties the wake descriptor; the caller looks at the stop flag after.
  void drainNudges();

  // Constant after construction (the router locks its own table).
  std::string m_text;
  _RylDeviceId m_deviceId;
  _RylDeviceId m_localDeviceId;
  CMsgRouter m_router;

  std::atomic<bool> m_reconnectEnabled{false};
  std::atomic<bool> m_stop{false};
  // An eventfd, constant for the connection's life (-1 when none could be made).
  int m_wakeFd = -1;
  std::atomic<int> m_reconnectInterval{3};
  std::atomic<uint32_t> m_invoke{0};

  utility::Mutex m_threadMutex;
  std::thread m_thread RYL_GUARDED_BY(m_threadMutex);
  // The receive thread's id while its body runs, else none.
  std::atomic<std::thread::id> m_receiver{};

  utility::Mutex m_eventMutex;
  ConnEventCallback m_eventCallback RYL_GUARDED_BY(m_eventMutex) = nullptr;
  void* m_eventUser RYL_GUARDED_BY(m_eventMutex) = nullptr;

  utility::Mutex m_reconnectMutex;
  CTimestamp m_reconnectWatch RYL_GUARDED_BY(m_reconnectMutex);

  // Waiters of outstanding requests by invoke identifier. A reply completes
  // its waiter under this lock, and a waiter leaves the table under it
  // before it is freed.
  utility::Mutex m_pendingMutex;
  std::map<uint32_t, RylResponse*> m_pending RYL_GUARDED_BY(m_pendingMutex);
  // How many are in the table: a connection with none takes no lock per reply.
  std::atomic<int> m_pendingCount{0};

  utility::Mutex m_topicsMutex;
  std::map<std::string, _librylSubscribelCallBack> m_topics RYL_GUARDED_BY(m_topicsMutex);
};

void librylsubscribeMsgRouterCallBack(uint16_t port, const char* data, uint32_t len, void* user);

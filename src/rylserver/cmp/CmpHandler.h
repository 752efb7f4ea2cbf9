#pragma once
// The server's record of one component: its connection, its claimed ports,
// and the clients that sent it requests. Used from several loop threads at
// once (the component's, each client's); one lock guards everything in it,
// and nothing is sent while that lock is held. Lock order: the registry's
// lock, then this lock, then the router's.
//
// What a client has forwarded and the component has not read yet waits on
// the component's connection, charged to that client's window, to the
// window of its network address and to the component's total. A request
// that finds any of them full is not taken: the client is not read until
// the component's socket has taken enough (or the component goes), and the
// request is then forwarded in its turn. Nothing is refused, nothing
// overtakes, and only this component's clients ever wait on it. A UDP
// request, which cannot wait, is dropped instead.
//
// A client is known to the component by a 16-bit number, handed out in
// turn. The number of a client that closes with requests still at the
// component is held, not handed out again, until as many answers came back
// under it as requests went out, or kNumberHold after the close: a late
// answer then reaches no one rather than the next client that took the
// number. A stream client that finds every number held waits unread as at a
// full window, and goes on once one is free; a UDP request is dropped.
//
// Records are never destroyed while the server runs: the router keeps a
// record's address with each claimed port and connections keep it in their
// observer lists, and a frame in flight may still reach it after it was
// unrouted. A record unregistered by its component is retired and reused
// when that name registers again.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/conn/ConnRef.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/conn/OutputShare.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/router/Router.h"
#include "rylcomm/RylProtocol.h"
#include "utils/thread_annotations.h"
#include "utils/timestamp.h"

namespace libryl {
namespace cmp {

class CmpHandler : public IObserverConn {
 public:
  // Requests forwarded from UDP clients whose replies are still awaited.
  static constexpr size_t kMaxUdpPending = 1024;
  static constexpr auto kUdpPendingTtl = std::chrono::seconds(30);
  // What one client may have forwarded to the component and waiting to be
  // read before it waits itself (a request is taken while the window is not
  // full, so one of the largest size always fits), and all clients of one
  // network address together (loopback and unix-domain clients are not
  // counted by address): an address may hold many connections, so a
  // client's window alone would be multiplied by them. All clients of the
  // component together may hold its total, whose last quarter only loopback
  // and unix-domain clients may fill; and all components' clients together
  // the forwarded share of the memory budget (rylcore/memory_budget.h),
  // past which a component that has requests waiting takes no more (one
  // that has none still takes one: no component waits on the others').
  // Each is the memory budget's, fixed when the record is made.
  // Client numbers there are (1 to 65535; 0 is no client's), and how long
  // the number of a client that closed with answers due is held at most.
  static constexpr uint32_t kClientNumbers = 0xFFFF;
  static constexpr auto kNumberHold = std::chrono::seconds(60);

  // On conn's own loop thread: the record observes conn. Its claimed ports
  // are routed on router, which must outlive the record.
  CmpHandler(std::string name, IConnection* conn, router::Router& router);
  ~CmpHandler() override = default;
  CmpHandler(const CmpHandler&) = delete;
  CmpHandler& operator=(const CmpHandler&) = delete;

  std::string getCmpName() const;
  int updateCmpStatus(bool online);
  // Makes conn the component connection (on conn's thread).
  int updateCmpConn(IConnection* conn);
  int addRouter(int port);
  int delRouter(int port);

  // The forwarding steps, with the frame as the codec read it (the request
  // header and identifier pair also copied into req).
  int HandleMessage(const msg_request_t& req, uint16_t port, const protocol::FrameView& frame);
  int clientForwardMsgToCmp(const msg_request_t& req, uint16_t port, const protocol::FrameView& frame);
  int cmpForwardMsgToClient(const msg_request_t& req, uint16_t port, const protocol::FrameView& frame);
  void NotifyConnEvent(IConnection* conn) override;

  static void RecvCmpMsgRouterCallback(const _RylHeader& hdr, const char* data, uint32_t len, void* conn, void* user);

  // For the registry's commands (each takes the record's lock).
  bool isOnline() const;
  bool isFrom(IConnection* conn) const;  // online, and conn is its current component connection
  std::string registerTimeText() const;
  // An offline record comes back on conn; returns the register time before.
  std::string comeOnline(IConnection* conn);
  // Unregister: unroute every claimed port, forget clients, stop observing
  // the component connection (on its thread) and go offline.
  void retire();
  // Claim or release the port field's router port when the request came
  // from the component itself. kNotFromComponent otherwise.
  static constexpr int kNotFromComponent = -1;
  int claimPort(IConnection* from, uint32_t portField);
  int releasePort(IConnection* from, uint32_t portField);
  std::vector<uint16_t> claimedPorts() const;
  size_t clientCount() const;

 private:
  struct UdpRequest {
    struct sockaddr_in peer;
    std::chrono::steady_clock::time_point when;
    bool ambiguous;
    uint32_t requestBytes;  // the request datagram's size, for the reply limit
  };

  int handle(const msg_request_t& req, uint16_t port, const protocol::FrameView& frame, bool fromComponent);
  bool isFromLocked(IConnection* conn) const RYL_REQUIRES(m_mutex);
  void unrouteLocked() RYL_REQUIRES(m_mutex);
  void goOfflineLocked() RYL_REQUIRES(m_mutex);
  // One client binding's requests waiting on the component's connection,
  // under its address's window when it has one, under the component's total.
  struct Limits {
    size_t client = 0;
    size_t address = 0;
    size_t total = 0;
    size_t localReserve = 0;
    size_t allComponents = 0;
  };
  struct Window {
    std::shared_ptr<OutputShare> share;    // the client's own, under the next two
    std::shared_ptr<OutputShare> address;  // null for a peer not counted by address
    std::shared_ptr<OutputShare> total;    // the component's
    const Limits* limits = nullptr;        // the record's
    bool local = false;                    // may fill the component's reserve
    // Room taken for its held request when it was resumed; the request
    // gives it back once it is queued, the client's close if it never is.
    std::atomic<size_t> reserved{0};
    bool full() const;
    void releaseReserved();
  };
  struct Client {
    ConnRef conn;                    // empty once retired
    std::shared_ptr<Window> window;  // null once retired
    // Requests forwarded under the number that the component has not
    // answered yet (as far as answers can be told: never below 0).
    uint32_t unanswered = 0;
    // Its client has closed with answers due: the number is held until they
    // are in or until heldUntil.
    bool retired = false;
    std::chrono::steady_clock::time_point heldUntil{};
  };
  using Clients = std::map<int, Client>;
  struct Waiter {
    ConnRef client;
    std::shared_ptr<Window> window;
    size_t need;  // about the bytes its held request takes
  };
  // The windows' marks as the memory budget gives them now.
  static Limits BudgetLimits();
  // A window for a new client binding.
  std::shared_ptr<Window> newClientWindowLocked(IConnection* client) RYL_REQUIRES(m_mutex);
  // The client's request waits for room (the caller's frame is held).
  void waitForRoom(IConnection* client, const std::shared_ptr<Window>& window, size_t need);
  // Resumes waiting clients, oldest first, while there is room for them;
  // with everyone, all of them (the component went).
  void wakeWaiters(bool everyone);
  static void onDrained(void* self);
  // Forgets every client and number; the clients waiting for a number go
  // to wake.
  void clearClientsLocked(std::vector<ConnRef>& wake) RYL_REQUIRES(m_mutex);
  // The entry of the client binding sender, made with its number on its
  // first request; null when every number is in use or held.
  Client* clientLocked(IConnection* client, const ConnRef& sender, int* number) RYL_REQUIRES(m_mutex);
  uint16_t numberAt(uint32_t index) const;
  // The number's client has gone: the number is held while answers are due,
  // free otherwise.
  void retireNumberLocked(Clients::iterator it, std::chrono::steady_clock::time_point now) RYL_REQUIRES(m_mutex);
  // Held numbers whose time has run out are free again.
  void endHoldsLocked(std::chrono::steady_clock::time_point now) RYL_REQUIRES(m_mutex);
  // A request forwarded under the number was held back after all.
  void unforwardLocked(int number, const ConnRef& sender) RYL_REQUIRES(m_mutex);
  // Moves to wake as many clients waiting for a number as numbers are free
  // (all of them with everyone), oldest first; gone ones are dropped.
  void takeNumberWaitersLocked(std::vector<ConnRef>& wake, bool everyone) RYL_REQUIRES(m_mutex);
  static void resumeNumberWaiters(const std::vector<ConnRef>& wake);
  // On a loop thread: while clients wait for a number, a timer frees the
  // first held number when its time runs out, even if nothing else happens.
  void armHoldTimerLocked() RYL_REQUIRES(m_mutex);
  void onHoldTimer();
  void rememberUdpRequestLocked(IConnection* client, uint32_t messageId) RYL_REQUIRES(m_mutex);
  bool takeUdpPeerLocked(uint32_t messageId, struct sockaddr_in& peer, uint32_t& requestBytes) RYL_REQUIRES(m_mutex);

  // Constant after construction: the registry's key, the router of the
  // claimed ports (it locks for itself), and the windows' marks.
  const std::string m_name;
  router::Router& m_router;
  const Limits m_limits;

  mutable utility::Mutex m_mutex;
  // Guarded by m_mutex.
  bool m_online RYL_GUARDED_BY(m_mutex) = true;
  ConnRef m_cmp RYL_GUARDED_BY(m_mutex);  // the component connection
  // Makes conn the component connection, and tells it so (it then waits for
  // none of its clients' room); the one before is told it no longer is.
  void setComponentLocked(IConnection* conn) RYL_REQUIRES(m_mutex);
  CTimeValue m_offlineTime RYL_GUARDED_BY(m_mutex);
  CTimeValue m_registerTime RYL_GUARDED_BY(m_mutex);
  std::vector<uint16_t> m_ports RYL_GUARDED_BY(m_mutex);
  // client number (16 bits, what the component answers to) -> connection
  // and share, or the hold of a closed client's number. A number is handed
  // out in turn, not taken from the descriptor: the component may still
  // answer a client that closed, and those answers must find no one rather
  // than the next peer that gets the same descriptor or number.
  Clients m_clients RYL_GUARDED_BY(m_mutex);
  std::unordered_map<const IConnection*, int> m_numberOf RYL_GUARDED_BY(m_mutex);
  // The numbers: count of them in turn from first, past 65535 on from 1;
  // other than the defaults only in tests.
  struct NumberSettings {
    uint16_t first;
    uint32_t count;
    std::chrono::steady_clock::duration hold;
  };
  static const NumberSettings& numberSettings();  // read once per process
  const NumberSettings m_numbers = numberSettings();
  uint32_t m_nextIndex RYL_GUARDED_BY(m_mutex) = 0;
  // Held numbers in the order their time runs out (one hold for all); an
  // entry whose number was freed by its answers meanwhile is skipped.
  std::deque<std::pair<uint16_t, std::chrono::steady_clock::time_point>> m_holds RYL_GUARDED_BY(m_mutex);
  // Stream clients whose request waits for a free number, oldest first.
  std::vector<ConnRef> m_numberWaiting RYL_GUARDED_BY(m_mutex);
  // When the timer set for the holds runs; max while none is set.
  std::chrono::steady_clock::time_point m_holdTimerAt RYL_GUARDED_BY(m_mutex) =
      std::chrono::steady_clock::time_point::max();
  // network address -> the share of its clients, while anything holds it
  // (a client, or requests still waiting)
  std::unordered_map<conn::AddressShare::Key, std::weak_ptr<OutputShare>, conn::AddressShare::KeyHash> m_addresses
      RYL_GUARDED_BY(m_mutex);
  // connections whose observer list holds this record
  ObservedConns m_observed RYL_GUARDED_BY(m_mutex){this};
  // MessageId -> requester
  std::map<uint32_t, UdpRequest> m_udpPending RYL_GUARDED_BY(m_mutex);

  // Everything waiting on the component's connection for its clients.
  const std::shared_ptr<OutputShare> m_total;
  // Clients whose request waits for room, oldest first. A lock of its own,
  // taken under a component connection's send lock (a drain) and under
  // m_mutex; it takes only a client's pause lock and a loop's post lock.
  utility::Mutex m_waitLock;
  std::vector<Waiter> m_waiting RYL_GUARDED_BY(m_waitLock);
  std::atomic<size_t> m_waitCount{0};
};

}  // namespace cmp
}  // namespace libryl

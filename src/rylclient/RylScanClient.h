#pragma once
// The discovery client: one thread per process (utility::Singleton
// <CRylScanClient>, taken and started by libryl_init) that
// asks for message servers on the local networks, by multicast every ten
// seconds and, while the application scans, every second and by broadcast
// too. Each reply becomes a _RylDevice for the application's callback and a
// route-table entry saying where that device identifier answered.
//
// Requests leave from, and replies arrive on, sockets of the client's own
// ephemeral ports: on a host that also runs a server, a reply can only reach
// the client that asked. The scanning flag and the callback may be changed
// from any thread; once a callback has been replaced (or cleared) the old one
// is never called again.
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ryl/ryl_types.h"
#include "rylcomm/socket/RylScan.h"
#include "utils/timestamp.h"

class CRouterTable;
class CRylDeviceIdGenerator;

class CRylScanClient : public CRylScan {
 public:
  CRylScanClient();
  ~CRylScanClient() override;

  // Where replies are routed and whose adapters the requests go out on; both
  // must outlive this object. Given before start (from any thread); until
  // then replies are not routed and requests leave by the main socket only.
  void attach(CRouterTable& routes, CRylDeviceIdGenerator& ids);

  int startScan();
  int stopScan();
  bool scanning() const { return m_scanning.load(); }
  int registerRylSacnEvent(ScanEventCallback callback, void* user);

  // One reply's text (behind the header) from sender: the device record, the
  // route table and the callback. False when the text is not a usable
  // description (logged); never throws.
  bool notify(const char* text, size_t length, const struct sockaddr_in& sender);
  // One datagram as read from a socket.
  void parseReplyPacket(const uint8_t* data, size_t length, const struct sockaddr_in& sender);

 protected:
  int svc() override;
  // The main socket: UDP on an ephemeral port, multicast loop on, so that a
  // server on this host hears the request and its reply comes back here.
  int initMutilCastSocket() override;

 private:
  void addLocalAllNetiFrameToMutilCast();
  void addScanSocket(const std::string& ip, const std::string& ifname);
  int joinMutilCastSocket(_NetFrame& frame);
  int addBroadcastSocket(_NetFrame& frame);
  void sendScanReqPacket();
  static void packetRylScanReqInfo(uint8_t cmd, uint8_t out[_RylScanCommand::kWireSize]);
  void readOne(int sock);
  void closeAll();

  std::atomic<bool> m_scanning{false};
  std::atomic<CRouterTable*> m_routes{nullptr};
  std::atomic<CRylDeviceIdGenerator*> m_ids{nullptr};
  // The discovery thread's, while it runs.
  CTimestamp m_requestWatch;
  std::vector<_NetFrame> m_frames;
  std::vector<uint8_t> m_buffer;

  // The callback pair is changed and called under this lock, so a replaced
  // callback is never called once registerRylSacnEvent has returned. It is
  // recursive: a callback may register another from inside the call.
  std::recursive_mutex m_callbackMutex;
  ScanEventCallback m_callback = nullptr;
  void* m_user = nullptr;
};

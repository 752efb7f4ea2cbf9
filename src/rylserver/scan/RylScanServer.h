#pragma once
// The discovery responder: answers the 9-byte discovery command, heard on
// the group 239.255.0.3:38897, on the broadcast port 38896 and on each
// adapter, with the command header and a JSON description of the device.
// Runs on its own thread (CRylScan), started first and stopped first by the
// server. Replies are limited per requester and in all, since each answers a
// 9-byte datagram from anyone with a document tens of times larger.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rylcomm/socket/Frame.h"
#include "rylcomm/socket/RylScan.h"

class CSystemInfo;

namespace libryl {
namespace scan {

// Token buckets: per source address and for all sources together. Used by
// the responder's thread only.
class ReplyLimiter {
 public:
  static constexpr double kPerSourceRate = 10;
  static constexpr double kPerSourceBurst = 20;
  static constexpr double kTotalRate = 200;
  static constexpr double kTotalBurst = 200;
  // Sources remembered at most; beyond it the idle ones are forgotten.
  static constexpr size_t kMaxSources = 4096;

  using Clock = std::chrono::steady_clock;
  // Whether a reply to source may go out at now (and takes its token).
  bool allow(uint32_t source, Clock::time_point now);
  // Requests refused since the last call.
  uint64_t takeRefused();

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  static bool take(Bucket& b, double rate, double burst, Clock::time_point now);

  std::unordered_map<uint32_t, Bucket> m_sources;
  Bucket m_total{kTotalBurst, Clock::time_point()};
  bool m_started = false;
  uint64_t m_refused = 0;
};

}  // namespace scan
}  // namespace libryl

class CRylScanServer : public CRylScan {
 public:
  // info: the device the replies describe (none: replies with empty texts);
  // scanDebug: log each reply's document; loopbackOnly: the server serves
  // loopback only, so the device is announced to local askers only (no
  // group joined at all, no group route, requests from other addresses
  // unanswered).
  CRylScanServer(std::shared_ptr<CSystemInfo> info, bool scanDebug, bool loopbackOnly = false);
  ~CRylScanServer() override;

  // The reply document for a requester (the compact JSON text), kept within
  // one datagram with its header.
  std::string packetRylServerInfo(uint8_t cmd, const struct sockaddr_in& sender);

 protected:
  int svc() override;
  // Serving loopback only, the main socket joins no group: a host whose only
  // adapter is loopback has no route for the group and would refuse the
  // membership, and local askers reach 127.0.0.1:38897 without it.
  int initMutilCastSocket() override;

 private:
  void addMutilCastRouter();
  void createBroadcastSock();
  void addLocalAllNetiFrameToMutilCast();
  int joinMutilCastSocket(const std::string& ip, const std::string& ifname);
  void recvClientScanMessage(int fromSock, const uint8_t* data, size_t len, const struct sockaddr_in& sender);
  void dealScanMessage(const _RylScanCommand& command, int sock, const struct sockaddr_in& sender);
  void closeAll();

  // Constant after construction.
  const std::shared_ptr<CSystemInfo> m_info;
  const bool m_scanDebug;
  const bool m_loopbackOnly;
  // The discovery thread's, while it runs.
  int m_bcastSock = -1;
  std::vector<_NetFrame> m_frames;
  // Made once and reused for every reply: the document, with the header put
  // in its prepend area in front of it.
  const std::shared_ptr<Buffer> m_reply;
  libryl::scan::ReplyLimiter m_limiter;
  std::chrono::steady_clock::time_point m_lastLimitLog;
};

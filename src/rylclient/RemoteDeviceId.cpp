/*
 * Asks one server for its device identifier over UDP and waits for the matching answer. A plain
 * frame carrying the group and read command goes to the server's device-information port. Replies
 * are read until a deadline, and only one whose sender, size and header all match is taken, copied
 * into *out and recorded in routes.
 */
#include "rylclient/RemoteDeviceId.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "ryl/ryl_defaults.h"
#include "rylclient/routetable/RouterTable.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/ByteOrder.h"
#include "rylcomm/protocol/FrameCodec.h"
#include "rylcomm/RylDeviceId.h"
#include "rylcomm/socket/Socket.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

// The answer body is exactly one identifier, so a reply must be the frame header plus these bytes
// or it is ignored.
constexpr uint32_t kAnswerBytes = sizeof(_RylDeviceId);

}  // namespace

int QueryRemoteDeviceId(const char* ip, int timeoutMs, _RylDeviceId* out, CRouterTable& routes) {
  struct in_addr expectedAddr = {};
  if (inet_pton(AF_INET, ip, &expectedAddr) != 1) return RYL_RECV_TIMEOUT;
  UdpSocket sock(ip, RYL_SERVER_UDP_PORT);
  const uint32_t body[2] = {RYL_DEVICE_INFO_GROUP, RYL_DEVICE_INFO_READ_ID};
  libryl::protocol::PlainFrame query(RYL_DEVICE_INFO_PORT, body, sizeof body);
  if (sock.send(query.parts(), query.count()) <= 0) return RYL_RECV_TIMEOUT;
  // Only the queried server's own answer counts; anything else that arrives
  // meanwhile is ignored until the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    // The time left is recomputed on each turn, so ignored datagrams use up the one timeout: with
    // 500 ms and a stray reply at 200 ms, about 300 ms remain for the next read.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    uint8_t reply[1024] = {0};
    struct sockaddr_in from = {};
    int n = sock.readFrom(reply, sizeof reply, left, &from);
    // A failed or empty read does not end the wait; only the deadline does.
    if (n <= 0) continue;
    const _RylHeader got = libryl::protocol::PeekFrameHeader(reply, static_cast<size_t>(n));
    if (from.sin_addr.s_addr != expectedAddr.s_addr || ntohs(from.sin_port) != RYL_SERVER_UDP_PORT ||
        n != static_cast<int>(libryl::protocol::kFrameHeaderBytes + kAnswerBytes) || got.reserved != 0 ||
        got.version != 0 || got.port != RYL_DEVICE_INFO_PORT || got.len != kAnswerBytes) {
      continue;
    }
    // The identifier starts right after the header, and the size check above guarantees that
    // exactly kAnswerBytes are there.
    std::memcpy(out->id, reply + libryl::protocol::kFrameHeaderBytes, kAnswerBytes);
    RYL_TRACE("Get DeviceId:%s", ToString(*out).c_str());
    routes.AddDeviceId2RouterTable(*out, ip);
    return 0;
  }
  return RYL_PACKET_TOO_SMALL;
}

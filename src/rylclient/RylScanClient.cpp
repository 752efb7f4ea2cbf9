/*
 * Finds servers on the local networks by sending periodic discovery requests and reports each
 * reply as a _RylDevice. svc runs on the receive thread. It opens a multicast socket and a
 * broadcast socket for each adapter of the attached identifier generator. It then loops: it waits
 * up to a second on the wake descriptor and all sockets, sends requests when they are due and
 * reads whatever is ready. Each reply is a fixed command header followed by JSON text, which is
 * parsed into the device fields. While scanning with a callback registered, the device is recorded
 * in the route table and passed to the callback. attach must come before the thread starts for any
 * adapters to be used.
 */
#include "rylclient/RylScanClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include "rylclient/routetable/RouterTable.h"
#include "rylcomm/RylDeviceId.h"
#include "utils/Json.h"
#include "utils/JsonParser.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

// Texts of a reply longer than this are logged cut.
constexpr size_t kLoggedTextBytes = 512;

// Every text field of _RylDevice: 32 bytes, NUL-terminated.
constexpr size_t kFieldBytes = sizeof(_RylDevice::ip);

// Copies at most 31 bytes and always ends the field with a NUL: a 40-character value keeps its
// first 31 characters, and an empty one gives an empty field.
void copyField(char* field, const std::string& value) {
  size_t n = value.size() < kFieldBytes - 1 ? value.size() : kFieldBytes - 1;
  memcpy(field, value.data(), n);
  field[n] = '\0';
}

struct sockaddr_in addressOf(const char* ip, uint16_t port) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace

// The buffer is one byte larger than the largest datagram, so a full-size reply can still be
// NUL-terminated after its last byte.
CRylScanClient::CRylScanClient() : m_buffer(kRylScanMaxDatagram + 1) {}

CRylScanClient::~CRylScanClient() { stop(); }

int CRylScanClient::startScan() {
  m_scanning.store(true);
  return 0;
}

// Only reporting and broadcasting stop; the thread keeps running and sends the multicast request
// every 10 s.
int CRylScanClient::stopScan() {
  m_scanning.store(false);
  return 0;
}

int CRylScanClient::registerRylSacnEvent(ScanEventCallback callback, void* user) {
  // The mutex is recursive because notify holds this lock while the callback runs, so the callback
  // may register again on the same thread.
  std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
  m_callback = callback;
  m_user = user;
  return 0;
}

int CRylScanClient::initMutilCastSocket() {
  RYL_DEBUG("Init Ryl Scan start");
  // A repeated init first closes the old socket.
  CloseSocket(m_sock);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RYL_ERROR("socket error,%s", strerror(errno));
    return -1;
  }
  unsigned char ttl = kRylScanTtl;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    RYL_ERROR("setsockopt  IP_MULTICAST_TTL error,%s", strerror(errno));
    CloseSocket(fd);
    return -1;
  }
  // Loopback is on, so a server on this same host also receives the group request.
  unsigned char loop = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    RYL_ERROR("setsockopt IP_MULTICAST_LOOP error,%s", strerror(errno));
    CloseSocket(fd);
    return -1;
  }
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound with port 0, which gives the socket an ephemeral port.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&any), sizeof any) != 0) {
    RYL_ERROR("bind error,%s", strerror(errno));
    CloseSocket(fd);
    return -1;
  }
  m_sock = fd;
  RYL_DEBUG("Init Ryl Scan Finish,mutil cast Ip:%s,port:%d", kRylScanGroup, kRylScanMcastPort);
  return 0;
}

int CRylScanClient::svc() {
  RYL_DEBUG("Ryl Scan Client Start");
  onStart();
  addLocalAllNetiFrameToMutilCast();
  while (!stopRequested()) {
    std::vector<struct pollfd> fds;
    // Index 0 is the wake descriptor. It only ends the wait, so the read loop below starts at 1.
    fds.push_back({wakeFd(), POLLIN, 0});
    if (m_sock >= 0) fds.push_back({m_sock, POLLIN, 0});
    const bool scan = m_scanning.load();
    for (const _NetFrame& f : m_frames) {
      if (f.mcastSock >= 0) fds.push_back({f.mcastSock, POLLIN, 0});
      // Broadcast sockets are listened to only while scanning.
      if (scan && f.bcastSock >= 0) fds.push_back({f.bcastSock, POLLIN, 0});
    }
    // The one-second limit lets sendScanReqPacket run at least once a second even when nothing
    // arrives.
    int ready = WaitReadable(fds, 1000);
    if (ready < 0) {
      RYL_ERROR("Select error!");
      break;
    }
    if (stopRequested()) break;
    // Requests are sent before reading, and also after a timeout; the method throttles itself.
    sendScanReqPacket();
    if (ready == 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) readOne(fds[i].fd);
    }
  }
  // The per-adapter sockets are closed and forgotten, so the next run opens sockets for whatever
  // adapters exist then.
  closeAll();
  onStop();
  RYL_DEBUG("Ryl Scan Client End");
  return 0;
}

void CRylScanClient::readOne(int sock) {
  struct sockaddr_in sender = {};
  socklen_t senderLen = sizeof sender;
  // MSG_TRUNC: the datagram's whole length, so a cut one is seen as cut.
  ssize_t n = recvfrom(sock, m_buffer.data(), kRylScanMaxDatagram, MSG_TRUNC | MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr*>(&sender), &senderLen);
  if (n < 0) return;
  // Anything over kRylScanMaxDatagram was cut to fit the buffer, so it is dropped whole rather
  // than parsed in part.
  if (static_cast<size_t>(n) > kRylScanMaxDatagram) {
    RYL_ERROR("discovery reply of %zd bytes from %s cut, dropped", n, AddressText(sender).c_str());
    return;
  }
  if (static_cast<size_t>(n) < _RylScanCommand::kWireSize) {
    RYL_ERROR("reav data len:%d < sizeof(RylScanHeader)%d", static_cast<int>(n),
              static_cast<int>(_RylScanCommand::kWireSize));
    return;
  }
  m_buffer[static_cast<size_t>(n)] = 0;
  parseReplyPacket(m_buffer.data(), static_cast<size_t>(n), sender);
}

void CRylScanClient::parseReplyPacket(const uint8_t* data, size_t length, const struct sockaddr_in& sender) {
  _RylScanCommand header;
  if (!header.decode(data, length)) return;
  // Requests of other clients and error replies are not devices.
  if (header.cmd != 1 || header.errId != 0) return;
  notify(reinterpret_cast<const char*>(data) + _RylScanCommand::kWireSize, length - _RylScanCommand::kWireSize, sender);
}

bool CRylScanClient::notify(const char* text, size_t length, const struct sockaddr_in& sender) {
  using libryl::json::Json;
  const std::string document(text, length);
  const std::string from = AddressText(sender);
  _RylDevice device;
  memset(&device, 0, sizeof device);
  try {
    libryl::json::Parser parser;
    parser.load(document);
    Json doc = parser.parse();
    if (!doc.isObject()) {
      RYL_ERROR("not json:%s", document.substr(0, kLoggedTextBytes).c_str());
      return false;
    }
    // The ip field is the reply's sender address, not a JSON member. It is set for any object
    // reply, even one without "device".
    copyField(device.ip, from);
    if (doc.has("device")) {
      // has() is not a constant query: the look-ups go through the changing
      // forms, each only after has() found the member.
      Json& d = doc["device"];
      if (!d.isObject()) throw std::logic_error("\"device\" is no object");
      const std::pair<const char*, char*> fields[] = {{"rylDeviceId", device.rylDeviceId},
                                                      {"rylVersion", device.rylVersion},
                                                      {"yvdVersion", device.yvdVersion},
                                                      {"serialNo", device.serialNo},
                                                      {"kovrinVersion", device.kovrinVersion},
                                                      {"hostName", device.hostName},
                                                      {"sn", device.sn}};
      for (const auto& f : fields) {
        // Members missing from "device" leave their fields zeroed.
        if (d.has(f.first)) copyField(f.second, d[f.first].asString());
      }
      // "frames" is only looked at inside a valid "device".
      if (doc.has("frames")) {
        Json& frames = doc["frames"];
        if (!frames.isArray()) throw std::logic_error("\"frames\" is no array");
        for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
          Json& frame = frames[i];
          if (!frame.isObject()) throw std::logic_error("a frame is no object");
          // The MAC comes from the first frame whose frameIp equals the sender address; later
          // frames are not checked.
          if (frame.has("frameIp") && frame["frameIp"].asString() == from) {
            copyField(device.macAddr, frame["frameMacAddr"].asString());
            break;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    // Any throw, whether from the parser, asString or the shape checks above, drops the whole
    // reply and nothing is reported.
    RYL_ERROR("discovery reply from %s dropped: %s", from.c_str(), e.what());
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
  // A good reply that arrives with no callback registered, or outside a scan, is parsed but
  // neither recorded nor reported.
  if (m_callback == nullptr || !m_scanning.load()) return true;
  // Without attach the device is still reported, but it is not recorded in the routes.
  if (CRouterTable* routes = m_routes.load()) routes->AddDiscoveredDevice(device.rylDeviceId, from);
  // The callback runs under m_callbackMutex, so registerRylSacnEvent on another thread waits for
  // it to return.
  m_callback(device, m_user);
  return true;
}

void CRylScanClient::attach(CRouterTable& routes, CRylDeviceIdGenerator& ids) {
  m_routes.store(&routes);
  m_ids.store(&ids);
}

void CRylScanClient::addLocalAllNetiFrameToMutilCast() {
  CRylDeviceIdGenerator* ids = m_ids.load();
  // Without a generator or adapters, only m_sock is used.
  if (ids == nullptr) return;
  std::shared_ptr<const NetAdapterMap> adapters = ids->GetAdapters();
  if (!adapters) return;
  for (const auto& entry : *adapters) addScanSocket(entry.second.ip, entry.second.name);
}

void CRylScanClient::addScanSocket(const std::string& ip, const std::string& ifname) {
  // Both sockets start at -1. A frame is kept even when they fail, and -1 entries are skipped when
  // polling and sending.
  _NetFrame frame{ip, ifname, -1, -1};
  joinMutilCastSocket(frame);
  addBroadcastSocket(frame);
  m_frames.push_back(frame);
}

int CRylScanClient::joinMutilCastSocket(_NetFrame& frame) {
  int fd = OpenGroupSocket(
      frame.ip, 0, false, [&frame] { RYL_ERROR("ip:%s bind error,%s", frame.ip.c_str(), strerror(errno)); },
      frame.ifname);
  if (fd < 0) return -1;
  frame.mcastSock = fd;
  RYL_DEBUG("iframe:%s,IP:%s,Join mutil cast Ip:%s,port:%d Success", frame.ifname.c_str(), frame.ip.c_str(),
            kRylScanGroup, kRylScanMcastPort);
  return 0;
}

int CRylScanClient::addBroadcastSocket(_NetFrame& frame) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RYL_ERROR("create socket fail!");
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    RYL_ERROR("broadcast setsockopt fail");
    CloseSocket(fd);
    return -1;
  }
  frame.bcastSock = fd;
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  // Bound to the adapter's own address, so broadcasts leave with that address as their source.
  if (inet_pton(AF_INET, frame.ip.c_str(), &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    RYL_ERROR("bind failed.ip=[%s]", frame.ip.c_str());
    return -1;
  }
  return 0;
}

void CRylScanClient::packetRylScanReqInfo(uint8_t cmd, uint8_t out[_RylScanCommand::kWireSize]) {
  _RylScanCommand request;
  request.cmd = cmd;
  // The stamp is the current time in seconds, cut to 32 bits.
  request.stamp = static_cast<uint32_t>(time(nullptr));
  request.encode(out);
}

void CRylScanClient::sendScanReqPacket() {
  const bool scan = m_scanning.load();
  // While scanning, a call 400 ms after the last send returns at once and one after 1001 ms sends;
  // outside a scan the gap is 10 s.
  if (m_requestWatch.getElapsedTimeInMilliSec() <= (scan ? 1000.0 : 10000.0)) return;
  m_requestWatch.update();
  uint8_t mcast[_RylScanCommand::kWireSize], bcast[_RylScanCommand::kWireSize];
  packetRylScanReqInfo(0, mcast);
  // The two requests differ only in cmd: 0 goes to the group and 2 to the broadcast address.
  packetRylScanReqInfo(2, bcast);
  const struct sockaddr_in group = addressOf(kRylScanGroup, kRylScanMcastPort);
  const struct sockaddr_in everyone = addressOf("255.255.255.255", kRylScanBcastPort);
  // Sockets that are -1 are skipped, and sending never blocks: with MSG_DONTWAIT a full buffer
  // becomes a logged failure.
  auto sendOne = [](int sock, const uint8_t* bytes, const struct sockaddr_in& to) {
    if (sock < 0) return;
    if (sendto(sock, bytes, _RylScanCommand::kWireSize, MSG_DONTWAIT, reinterpret_cast<const struct sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(_RylScanCommand::kWireSize)) {
      RYL_ERROR("send ryl search packet fail");
    }
  };
  // m_sock sends the group request too, in addition to each adapter's socket.
  sendOne(m_sock, mcast, group);
  for (const _NetFrame& f : m_frames) {
    sendOne(f.mcastSock, mcast, group);
    if (scan) sendOne(f.bcastSock, bcast, everyone);
  }
}

void CRylScanClient::closeAll() {
  for (_NetFrame& f : m_frames) {
    CloseSocket(f.mcastSock);
    CloseSocket(f.bcastSock);
  }
  m_frames.clear();
}

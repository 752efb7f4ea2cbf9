#include "rylserver/scan/RylScanServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "rylcomm/ErrorCode.h"
#include "rylserver/sysinfo/SystemInfo.h"
#include "utils/comm.h"
#include "utils/Json.h"
#include "utils/spawn_attr.h"
#include "utils/utils_log.h"

extern char** environ;

namespace libryl {
namespace scan {

bool ReplyLimiter::take(Bucket& b, double rate, double burst, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  if (elapsed > 0) b.tokens = std::min(burst, b.tokens + elapsed * rate);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool ReplyLimiter::allow(uint32_t source, Clock::time_point now) {
  if (!m_started) {
    m_total.last = now;
    m_started = true;
  }
  auto it = m_sources.find(source);
  if (it == m_sources.end()) {
    if (m_sources.size() >= kMaxSources) {
      // Forget the sources whose buckets have filled up again: they behave.
      for (auto s = m_sources.begin(); s != m_sources.end();) {
        Bucket probe = s->second;
        take(probe, kPerSourceRate, kPerSourceBurst, now);
        if (probe.tokens + 1 >= kPerSourceBurst) {
          s = m_sources.erase(s);
        } else {
          ++s;
        }
      }
      if (m_sources.size() >= kMaxSources) {
        ++m_refused;
        return false;
      }
    }
    it = m_sources.emplace(source, Bucket{kPerSourceBurst, now}).first;
  }
  // The source's token first: a source over its share takes nothing from the rest.
  Bucket before = it->second;
  if (!take(it->second, kPerSourceRate, kPerSourceBurst, now)) {
    ++m_refused;
    return false;
  }
  if (!take(m_total, kTotalRate, kTotalBurst, now)) {
    it->second = before;
    ++m_refused;
    return false;
  }
  return true;
}

uint64_t ReplyLimiter::takeRefused() {
  uint64_t n = m_refused;
  m_refused = 0;
  return n;
}

}  // namespace scan
}  // namespace libryl

namespace {

// How often a run of limited requests is logged at most.
constexpr std::chrono::seconds kLimitLogInterval(10);
// Datagrams longer than a request are only counted, never read whole.
constexpr size_t kReceiveBytes = 1024;
// The command byte that marks a reply; requests carry 0 or 2.
constexpr uint8_t kReplyCmd = 1;

// Runs the command without a shell (an adapter name is only ever an
// argument), its output dropped, and waits for it. False when it could not
// be started.
bool RunCommand(const std::vector<std::string>& args, int* error) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  utility::InitSpawnAttrWithTerminalSignals(&attr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc;
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

CRylScanServer::CRylScanServer(std::shared_ptr<CSystemInfo> info, bool scanDebug, bool loopbackOnly)
    : m_info(std::move(info)),
      m_scanDebug(scanDebug),
      m_loopbackOnly(loopbackOnly),
      m_reply(std::make_shared<Buffer>()) {
  static_assert(Buffer::kCheapPrepend_ == _RylScanCommand::kWireSize, "the reply header fills the prepend area");
}

CRylScanServer::~CRylScanServer() { stop(); }

int CRylScanServer::svc() {
  if (m_loopbackOnly) RYL_INFO("the server serves loopback only: discovery answers local askers only");
  // The routes first: on a host without a default route the group can only
  // be joined once they are there.
  if (!m_loopbackOnly) addMutilCastRouter();
  onStart();
  createBroadcastSock();
  if (!m_loopbackOnly) addLocalAllNetiFrameToMutilCast();
  std::vector<uint8_t> buf(kReceiveBytes);
  while (!stopRequested()) {
    std::vector<struct pollfd> fds;
    fds.push_back({wakeFd(), POLLIN, 0});
    std::vector<int> socks;
    for (int s : {m_sock, m_bcastSock}) {
      if (s >= 0) socks.push_back(s);
    }
    for (const _NetFrame& f : m_frames) socks.push_back(f.mcastSock);
    for (int s : socks) fds.push_back({s, POLLIN, 0});
    int ready = WaitReadable(fds, 1000);
    if (ready < 0) {
      RYL_ERROR("Select error!");
      break;
    }
    if (ready == 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      struct sockaddr_in sender = {};
      socklen_t senderLen = sizeof sender;
      std::fill(buf.begin(), buf.end(), 0);
      // MSG_TRUNC: the datagram's own length, so a long one is not taken
      // for a request by its first bytes.
      ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                           reinterpret_cast<struct sockaddr*>(&sender), &senderLen);
      if (n < 0) continue;
      recvClientScanMessage(fds[i].fd, buf.data(), static_cast<size_t>(n), sender);
    }
  }
  closeAll();
  onStop();
  return 0;
}

int CRylScanServer::initMutilCastSocket() { return openMainSocket(!m_loopbackOnly); }

void CRylScanServer::closeAll() {
  CloseSocket(m_bcastSock);
  for (_NetFrame& f : m_frames) {
    CloseSocket(f.mcastSock);
    CloseSocket(f.bcastSock);
  }
  m_frames.clear();
}

void CRylScanServer::addMutilCastRouter() {
  const std::shared_ptr<CSystemInfo>& info = m_info;
  if (!info) return;
  for (const auto& entry : info->GetiFrameInfo()) {
    const std::string& ifname = entry.second.name;
    char line[1024];
    snprintf(line, sizeof line, "route add -net %s netmask 255.255.255.255 %s", kRylScanGroup, ifname.c_str());
    RYL_TRACE("<%s>", line);
    int error = 0;
    if (!RunCommand({"route", "add", "-net", kRylScanGroup, "netmask", "255.255.255.255", ifname}, &error)) {
      RYL_ERROR("cmd:%s fail,error:%s", line, strerror(error));
      return;
    }
  }
}

void CRylScanServer::createBroadcastSock() {
  CloseSocket(m_bcastSock);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RYL_ERROR("cannot create socket");
    return;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(kRylScanBcastPort);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&any), sizeof any) != 0) {
    // Kept and waited on: it receives nothing.
    const int error = errno;
    RYL_ERROR("cannot bind port number %d", kRylScanBcastPort);
    LogPortHolders(kRylScanBcastPort, error);
  }
  m_bcastSock = fd;
}

void CRylScanServer::addLocalAllNetiFrameToMutilCast() {
  const std::shared_ptr<CSystemInfo>& info = m_info;
  if (!info) return;
  for (const auto& entry : info->GetiFrameInfo()) joinMutilCastSocket(entry.second.ip, entry.second.name);
}

int CRylScanServer::joinMutilCastSocket(const std::string& ip, const std::string& ifname) {
  int fd = OpenGroupSocket(
      ip, kRylScanMcastPort, false,
      [&ip] { RYL_ERROR("ip:%s bind port:%d error,%s", ip.c_str(), kRylScanMcastPort, strerror(errno)); }, ifname);
  if (fd < 0) {
    RYL_DEBUG("iframe:%s left out of discovery", ifname.c_str());
    return -1;
  }
  RYL_DEBUG("iframe:%s,IP:%s,Join mutil cast Ip:%s,port:%d Success", ifname.c_str(), ip.c_str(), kRylScanGroup,
            kRylScanMcastPort);
  m_frames.push_back({ip, ifname, fd, -1});
  return 0;
}

void CRylScanServer::recvClientScanMessage(int fromSock, const uint8_t* data, size_t len,
                                           const struct sockaddr_in& sender) {
  if (len != _RylScanCommand::kWireSize) return;
  _RylScanCommand command;
  command.decode(data, len);
  // A reply (ours reflected, or another responder's) is never answered:
  // an error reply is 9 bytes like a request, so two responders would
  // otherwise answer each other for ever. Before the limiter, so such
  // datagrams take no share of the asker's replies.
  if (command.cmd == kReplyCmd) return;
  // The main and broadcast sockets hear the network too: a device that
  // serves loopback only tells nobody else its name, serial and addresses.
  if (m_loopbackOnly && (ntohl(sender.sin_addr.s_addr) >> 24) != 127) return;
  const auto now = std::chrono::steady_clock::now();
  if (!m_limiter.allow(ntohl(sender.sin_addr.s_addr), now)) {
    if (now - m_lastLimitLog >= kLimitLogInterval) {
      m_lastLimitLog = now;
      RYL_ERROR_ALWAYS(
          "discovery replies limited: %llu requests unanswered (at most %d a second per source, %d in all)",
          static_cast<unsigned long long>(m_limiter.takeRefused()),
          static_cast<int>(libryl::scan::ReplyLimiter::kPerSourceRate),
          static_cast<int>(libryl::scan::ReplyLimiter::kTotalRate));
    }
    return;
  }
  // Without a main socket (no route for the group), the reply leaves by the
  // socket that heard the request.
  dealScanMessage(command, m_sock >= 0 ? m_sock : fromSock, sender);
}

void CRylScanServer::dealScanMessage(const _RylScanCommand& command, int sock, const struct sockaddr_in& sender) {
  Buffer& out = *m_reply;
  out.retrieveAll();
  _RylScanCommand reply;
  reply.cmd = kReplyCmd;
  reply.stamp = command.stamp;
  if (command.cmd == 0 || command.cmd == 2) {
    std::string document;
    try {
      document = packetRylServerInfo(command.cmd, sender);
    } catch (const std::exception& e) {
      RYL_ERROR("discovery reply not built: %s", e.what());
      return;
    }
    out.append(document.data(), document.size());
    if (m_scanDebug) RYL_INFO("recv cmd:%d,replay:%s", command.cmd, document.c_str());
  } else {
    reply.errId = RYL_INVALID_REQUEST_CMD;
    RYL_ERROR("recv unknown cmd:%d,replay ErrorId:%x", command.cmd, RYL_INVALID_REQUEST_CMD);
  }
  uint8_t header[_RylScanCommand::kWireSize];
  reply.encode(header);
  out.prepend(header, sizeof header);
  sendto(sock, out.prependAndData(), sizeof header + out.readableBytes(), MSG_DONTWAIT,
         reinterpret_cast<const struct sockaddr*>(&sender), sizeof sender);
}

std::string CRylScanServer::packetRylServerInfo(uint8_t, const struct sockaddr_in& sender) {
  using libryl::json::Json;
  const std::shared_ptr<CSystemInfo>& info = m_info;
  if (!info) return "{}";
  Json device(Json::Type(6));
  device["clientIp"] = AddressText(sender);
  device["hostName"] = info->GetHostName();
  device["serialNo"] = info->GetSerialNo();
  device["sn"] = "";
  device["rylVersion"] = info->GetRylVersion();
  device["yvdVersion"] = info->GetYVDVersion();
  device["systemType"] = info->GetSystemType();
  device["rylDeviceId"] = info->GetRylDeviceIdString();
  device["kovrinVersion"] = info->GetSystemVersion();
  std::string deviceText = device.toString();

  std::vector<Json> frames;
  for (const auto& entry : info->GetiFrameInfo()) {
    Json frame(Json::Type(6));
    frame["frame"] = entry.second.name;
    frame["frameIp"] = entry.second.ip;
    frame["frameMacAddr"] = entry.second.mac;
    frames.push_back(frame);
  }
  // The whole reply fits one datagram: adapters beyond that are left out.
  for (;;) {
    Json doc(Json::Type(6));
    doc["device"] = device;
    Json list(Json::Type(5));
    for (const Json& f : frames) list.append(f);
    doc["frames"] = list;
    doc["md5"] = CComm::GetMd5(deviceText);
    std::string text = doc.toString();
    const size_t whole = text.size() + _RylScanCommand::kWireSize;
    if (whole <= kRylScanMaxDatagram || frames.empty()) return text;
    // Drop as many of the last frames as the excess takes (each with its comma).
    size_t excess = whole - kRylScanMaxDatagram;
    while (!frames.empty() && excess > 0) {
      const size_t n = frames.back().toString().size() + 1;
      excess = n >= excess ? 0 : excess - n;
      frames.pop_back();
    }
  }
}

#include "rylcomm/socket/RylScan.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "rylcomm/protocol/ByteOrder.h"
#include "utils/utils_log.h"

void _RylScanCommand::encode(uint8_t out[kWireSize]) const {
  out[0] = cmd;
  libryl::protocol::StoreNet32(out + 1, errId);
  libryl::protocol::StoreNet32(out + 5, stamp);
}

bool _RylScanCommand::decode(const uint8_t* data, size_t len) {
  if (data == nullptr || len < kWireSize) return false;
  cmd = data[0];
  errId = libryl::protocol::LoadNet32(data + 1);
  stamp = libryl::protocol::LoadNet32(data + 5);
  return true;
}

CRylScan::CRylScan() { m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CRylScan::~CRylScan() {
  stop();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

int CRylScan::start() {
  utility::LockGuard lock(m_threadMutex);
  if (m_thread.joinable()) {
    if (m_running.load()) return 0;
    // The last thread ended by itself (a failed wait): a new one may start.
    m_thread.join();
  }
  m_stop.store(false);
  if (m_wakeFd >= 0) {
    uint64_t pending;
    while (read(m_wakeFd, &pending, sizeof pending) > 0) {
    }
  }
  m_running.store(true);
  m_thread = std::thread([this] {
    svc();
    m_running.store(false);
  });
  return 0;
}

int CRylScan::stop() {
  std::thread finished;
  {
    utility::LockGuard lock(m_threadMutex);
    m_stop.store(true);
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return 0;
    finished = std::move(m_thread);
  }
  const uint64_t one = 1;
  if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
    // The counter is full or gone: the thread sees the flag after its wait.
  }
  finished.join();
  return 0;
}

int CRylScan::initMutilCastSocket() { return openMainSocket(true); }

int CRylScan::openMainSocket(bool join) {
  RYL_DEBUG("Init Ryl Scan start");
  CloseSocket(m_sock);
  m_sock = OpenGroupSocket(
      "0.0.0.0", kRylScanMcastPort, true,
      [] {
        const int error = errno;
        RYL_ERROR("bind RYL_MUTILCAST_PORT:%d error,%s", kRylScanMcastPort, strerror(error));
        LogPortHolders(kRylScanMcastPort, error);
      },
      std::string(), join);
  if (m_sock < 0) return -1;
  if (join) {
    RYL_DEBUG("Init Ryl Scan Finish,mutil cast Ip:%s,port:%d", kRylScanGroup, kRylScanMcastPort);
  } else {
    RYL_DEBUG("Init Ryl Scan Finish,no group joined,port:%d", kRylScanMcastPort);
  }
  return 0;
}

int CRylScan::OpenGroupSocket(const std::string& ip, uint16_t port, bool loop, const std::function<void()>& onBindError,
                              const std::string& ifname, bool join) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (ifname.empty()) {
      RYL_ERROR("socket error,%s", strerror(errno));
    } else {
      RYL_ERROR("iframe:%s create socket fail,error,%s", ifname.c_str(), strerror(errno));
    }
    return -1;
  }
  auto fail = [&fd](const char* format) {
    RYL_ERROR(format, strerror(errno));
    CloseSocket(fd);
    return -1;
  };
  int on = 1;
  if (join) {
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt SO_REUSEADDR error,%s");
  } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return fail("setsockopt SO_REUSEPORT error,%s");
  }
  unsigned char ttl = kRylScanTtl;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return fail("setsockopt  IP_MULTICAST_TTL error,%s");
  unsigned char loopback = loop ? 1 : 0;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loopback, sizeof loopback) != 0)
    return fail("setsockopt IP_MULTICAST_LOOP error,%s");
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    onBindError();
    CloseSocket(fd);
    return -1;
  }
  if (!join) return fd;
  struct ip_mreq group = {};
  inet_pton(AF_INET, kRylScanGroup, &group.imr_multiaddr);
  group.imr_interface = local.sin_addr;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
    return fail("setsockopt IP_ADD_MEMBERSHIP error,%s");
  return fd;
}

int CRylScan::onStop() {
  CloseSocket(m_sock);
  return 0;
}

int CRylScan::WaitReadable(std::vector<struct pollfd>& fds, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (struct pollfd& p : fds) p.revents = 0;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    int ready = poll(fds.data(), fds.size(), left > 0 ? left : 0);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

void CRylScan::CloseSocket(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string CRylScan::AddressText(const struct sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

namespace {

// One socket of /proc/net/udp or udp6 bound to the port asked for.
struct BoundSocket {
  std::string address;
  std::string uid;
  std::string inode;
};

// The kernel prints an address as its 32-bit words in the host's order.
std::string procAddressText(const std::string& hex, bool v6) {
  unsigned char bytes[16] = {0};
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return hex;
  for (size_t w = 0; w < words; ++w) {
    uint32_t word = static_cast<uint32_t>(strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
    memcpy(bytes + w * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  return v6 ? std::string("[") + text + "]" : std::string(text);
}

void boundSockets(const char* table, bool v6, uint16_t port, std::vector<BoundSocket>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos || strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    out.push_back({procAddressText(local.substr(0, colon), v6) + ":" + std::to_string(port), uid, inode});
  }
}

// The processes that have the socket inodes open: inode -> "pid N (name)".
std::map<std::string, std::string> socketOwners(const std::vector<BoundSocket>& sockets) {
  std::map<std::string, std::string> owners;
  std::map<std::string, bool> wanted;
  for (const BoundSocket& s : sockets) wanted["socket:[" + s.inode + "]"] = true;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return owners;
  while (struct dirent* entry = readdir(proc)) {
    const char* pid = entry->d_name;
    if (*pid < '1' || *pid > '9') continue;
    std::string fdDir = std::string("/proc/") + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's
    while (struct dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64] = {0};
      ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0 || wanted.find(std::string(target, static_cast<size_t>(n))) == wanted.end()) continue;
      std::string name;
      std::ifstream comm(std::string("/proc/") + pid + "/comm");
      std::getline(comm, name);
      std::string inode(target + 8, static_cast<size_t>(n) - 9);
      if (owners.find(inode) == owners.end()) owners[inode] = std::string("pid ") + pid + " (" + name + ")";
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

}  // namespace

std::string CRylScan::PortHolders(uint16_t port) {
  std::vector<BoundSocket> sockets;
  boundSockets("/proc/net/udp", false, port, sockets);
  boundSockets("/proc/net/udp6", true, port, sockets);
  if (sockets.empty()) return "a socket this process cannot see";
  const std::map<std::string, std::string> owners = socketOwners(sockets);
  std::string text;
  for (const BoundSocket& s : sockets) {
    if (!text.empty()) text += ", ";
    text += s.address + " uid " + s.uid;
    auto owner = owners.find(s.inode);
    text += owner != owners.end() ? " " + owner->second : std::string(" (process not visible)");
  }
  return text;
}

void CRylScan::LogPortHolders(uint16_t port, int error) {
  if (error != EADDRINUSE) return;
  RYL_ERROR_ALWAYS("discovery port %d already taken by %s", static_cast<int>(port), PortHolders(port).c_str());
}

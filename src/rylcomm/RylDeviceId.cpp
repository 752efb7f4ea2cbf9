/*
 * Builds, orders and prints six-byte device identifiers, scans the host's IPv4 interfaces, and
 * derives the local identifier from one of them. Text parsing splits on dots and keeps each part's
 * low byte. An identifier made from an IPv4 address takes its four bytes and ends with 1.1.
 * CRylDeviceIdGenerator loads lazily from the scan or an injected source. It then publishes the
 * adapter table and the identifier together under its mutex, and m_loaded marks that a load has
 * finished.
 */
#include "rylcomm/RylDeviceId.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "rylcomm/ErrorCode.h"
#include "utils/comm.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

// Byte-wise lexicographic order over all six bytes, so 1.0.0.0.0.9 sorts before 2.0.0.0.0.0.
bool operator<(const _RylDeviceId& a, const _RylDeviceId& b) { return std::memcmp(a.id, b.id, 6) < 0; }

bool operator==(const _RylDeviceId& a, const _RylDeviceId& b) { return std::memcmp(a.id, b.id, 6) == 0; }

bool operator<(const _RylDeviceAddr& a, const _RylDeviceAddr& b) {
  if (a.id < b.id) return true;
  if (b.id < a.id) return false;
  return a.port < b.port;
}

std::string ToString(const _RylDeviceId& id) {
  char buf[32];
  // Six values of at most three digits plus five dots need 24 bytes with the terminator, which
  // fits buf.
  snprintf(buf, sizeof buf, "%u.%u.%u.%u.%u.%u", id.id[0], id.id[1], id.id[2], id.id[3], id.id[4], id.id[5]);
  return buf;
}

std::ostream& operator<<(std::ostream& os, const _RylDeviceId& id) { return os << ToString(id); }

namespace {

// The dotted parts of text; a trailing single '.' adds no part.
std::vector<std::string> dottedParts(const char* text) {
  std::vector<std::string> parts;
  if (text == nullptr) return parts;
  std::string s(text);
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string::npos) {
      // The last part is kept unless it is empty after a dot. Thus "1.2." yields 1 and 2, "a..b"
      // yields a, an empty part and b, and an empty input still yields one empty part.
      if (start < s.size() || parts.empty()) parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Base-10 with the high bits dropped: "300" becomes 44, and text without leading digits becomes 0.
uint8_t byteOf(const std::string& part) { return static_cast<uint8_t>(strtol(part.c_str(), nullptr, 10) & 0xFF); }

}  // namespace

_RylDeviceId make_RylDeviceId(const char* text, int* err) {
  _RylDeviceId id = {};
  if (err) *err = 0;
  std::vector<std::string> parts = dottedParts(text);
  // Anything but exactly six parts gives the all-zero identifier.
  if (parts.size() != 6) return id;
  for (int i = 0; i < 6; ++i) id.id[i] = byteOf(parts[i]);
  return id;
}

_RylDeviceId make_RylDeviceIdByHostIp(const char* ip, int* err) {
  _RylDeviceId id = {};
  if (err) *err = 0;
  std::vector<std::string> parts = dottedParts(ip);
  if (parts.size() == 4) {
    for (int i = 0; i < 4; ++i) id.id[i] = byteOf(parts[i]);
  }
  id.id[4] = 1;
  id.id[5] = 1;
  return id;
}

NetAdapterMap GetLocalNetAdaptersInfo() {
  NetAdapterMap adapters;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RYL_ERROR("Create Socket Error:%s", strerror(errno));
    return adapters;
  }
  // SIOCGIFCONF fills at most 32 records, and ifc_len comes back as the bytes used, which gives
  // the count below.
  struct ifreq reqs[32];
  struct ifconf conf = {};
  conf.ifc_len = sizeof reqs;
  conf.ifc_req = reqs;
  if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
    RYL_ERROR("ioctl SIOCGIFCONF Error:%s", strerror(errno));
    close(fd);
    return adapters;
  }
  int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
  for (int i = 0; i < count; ++i) {
    struct ifreq req = reqs[i];
    const char* name = reqs[i].ifr_name;
    // Each ioctl overwrites the request's data, so every query starts again from a copy of
    // reqs[i]. A failed flag query ends the whole scan, while later failures skip only that
    // interface.
    if (ioctl(fd, SIOCGIFFLAGS, &req) < 0) {
      RYL_ERROR("ioctl SIOCGIFFLAGS: %s", strerror(errno));
      break;
    }
    if (!(req.ifr_flags & IFF_UP) && !(req.ifr_flags & IFF_RUNNING)) {
      RYL_TRACE("ifram:%s is down", name);
      continue;
    }
    if (strncasecmp(name, "docker", 6) == 0 || strncasecmp(name, "tap", 3) == 0) {
      RYL_TRACE("ifram:%s is runing jump", name);
      continue;
    }
    req = reqs[i];
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
      RYL_ERROR("ioctl SIOCGIFHWADDR: %s", strerror(errno));
      continue;
    }
    const unsigned char* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    char mac[32];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    req = reqs[i];
    if (ioctl(fd, SIOCGIFADDR, &req) < 0) {
      RYL_ERROR("ioctl SIOCGIFADDR: %s", strerror(errno));
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr)->sin_addr, ip, sizeof ip);
    if (strncmp(ip, "127.0.0.1", 9) == 0) {
      RYL_TRACE("Local Loop Ip:%s,continue", ip);
      continue;
    }
    _NetAdaptersInfo info;
    info.mac = mac;
    info.name = name;
    info.ip = ip;
    // Keyed by MAC, so interfaces sharing a hardware address leave only the last one scanned.
    adapters[info.mac] = info;
    RYL_TRACE("device %s mac:%s,ip:%s", name, mac, ip);
  }
  close(fd);
  return adapters;
}

int RylGetLocalDeviceId(_RylDeviceId* id, const NetAdapterMap& adapters) {
  if (id == nullptr) return RYL_INVALID_DEVICE_ID;
  if (adapters.empty()) return RYL_INVALID_NETADAPTER;
  // NetAdapterMap is unordered, so the adapter chosen is the first non-virbr0 one in hash order,
  // not scan order. Its IPv4 address becomes the identifier.
  for (const auto& entry : adapters) {
    if (strncasecmp(entry.second.name.c_str(), "virbr0", 6) == 0) continue;
    int err = 0;
    *id = make_RylDeviceIdByHostIp(entry.second.ip.c_str(), &err);
    return 0;
  }
  return RYL_INVALID_DEVICE_ID;
}

std::string IntToHex(int n) {
  char buf[16];
  // Gives at least two upper-case hex digits: 10 gives "0A", 4096 gives "1000", and -1 taken as
  // unsigned gives "FFFFFFFF".
  snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(n));
  return buf;
}

int CRylDeviceIdGenerator::LoadRylDeviceIdFromXml() {
  // There is no identifier file on these devices. The loaded flag stays as it
  // is: clearing it would send concurrent readers into a reload of their own.
  return -1;
}

void CRylDeviceIdGenerator::LoadRylDeviceIdFromNetAdapters() {
  AdapterSource source;
  {
    utility::LockGuard lock(m_mutex);
    // The source is copied under the lock but called without it, so readers keep getting the
    // previous table while the scan runs.
    source = m_source;
  }
  auto adapters = std::make_shared<const NetAdapterMap>(source ? source() : GetLocalNetAdaptersInfo());
  _RylDeviceId id = {};
  // If no adapter is usable, the identifier stays all-zero and is still published as loaded.
  RylGetLocalDeviceId(&id, *adapters);
  utility::LockGuard lock(m_mutex);
  // The table pointer, identifier and flag change together under one lock. Callers still holding
  // the old table keep it alive.
  m_adapters = adapters;
  m_id = id;
  m_loaded = true;
}

int CRylDeviceIdGenerator::Init() {
  if (LoadRylDeviceIdFromXml() == -1) LoadRylDeviceIdFromNetAdapters();
  return 0;
}

_RylDeviceId CRylDeviceIdGenerator::GetLocalDeviceId() {
  {
    utility::LockGuard lock(m_mutex);
    if (m_loaded) return m_id;
  }
  // Two threads that both find it unloaded can each run a load in turn; each then returns whatever
  // the last load published.
  Init();
  utility::LockGuard lock(m_mutex);
  return m_id;
}

std::shared_ptr<const NetAdapterMap> CRylDeviceIdGenerator::GetAdapters() {
  utility::LockGuard lock(m_mutex);
  return m_adapters;
}

void CRylDeviceIdGenerator::SetAdapterSource(AdapterSource source) {
  utility::LockGuard lock(m_mutex);
  m_source = std::move(source);
}

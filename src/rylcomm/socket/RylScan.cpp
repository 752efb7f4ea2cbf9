/*
 * Runs the discovery socket and its service thread. CRylScan opens a UDP socket on the discovery
 * port, optionally joined to the multicast group. start() runs svc() on a thread, and stop() ends
 * it by setting m_stop and writing to an eventfd. _RylScanCommand packs the 9-byte command. When
 * the port is already taken, the bind error is logged together with the sockets and processes
 * holding it, found through PortHolders.
 */
#include "rylcomm/socket/RylScan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "rylcomm/protocol/ByteOrder.h"
#include "rylcomm/socket/PortHolders.h"
#include "utils/utils_log.h"

// Nine bytes: the command, then errId and stamp as big-endian words.
void _RylScanCommand::encode(uint8_t out[kWireSize]) const {
  out[0] = cmd;
  libryl::protocol::StoreNet32(out + 1, errId);
  libryl::protocol::StoreNet32(out + 5, stamp);
}

bool _RylScanCommand::decode(const uint8_t* data, size_t len) {
  // A missing or short message leaves the record unchanged.
  if (data == nullptr || len < kWireSize) return false;
  cmd = data[0];
  errId = libryl::protocol::LoadNet32(data + 1);
  stamp = libryl::protocol::LoadNet32(data + 5);
  return true;
}

// Nonblocking so that start() can drain it. If creation fails, m_wakeFd stays negative and stop()
// relies on m_stop alone.
CRylScan::CRylScan() { m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CRylScan::~CRylScan() {
  stop();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

int CRylScan::start() {
  utility::LockGuard lock(m_threadMutex);
  if (m_thread.joinable()) {
    // Still running, so a second start does nothing.
    if (m_running.load()) return 0;
    // The last thread ended by itself (a failed wait): a new one may start.
    m_thread.join();
  }
  m_stop.store(false);
  if (m_wakeFd >= 0) {
    uint64_t pending;
    // Drains any wake-up left by an earlier stop, so the new thread's first wait does not return
    // at once.
    while (read(m_wakeFd, &pending, sizeof pending) > 0) {
    }
  }
  // Set before the thread exists, so a start right after this one sees it running.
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
    // A stop called from the scan thread itself only sets the flag, since a thread cannot join
    // itself.
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return 0;
    // The thread is moved out so that the join below runs without m_threadMutex held.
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
  // Any earlier socket is closed first, so reopening does not leak it.
  CloseSocket(m_sock);
  m_sock = OpenGroupSocket(
      "0.0.0.0", kRylScanMcastPort, true,
      [] {
        // errno is saved first because the logging calls may change it.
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
    // A joined socket uses SO_REUSEADDR and an unjoined one SO_REUSEPORT, letting other sockets
    // share the port.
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
  // An address that does not parse is handled the same way as a failed bind.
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
    // The time left is recomputed on each pass, so a poll interrupted by a signal retries without
    // stretching the total wait. Once the time is spent, poll runs with 0 and returns at once.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    int ready = poll(fds.data(), fds.size(), left > 0 ? left : 0);
    // Returns the number of ready descriptors, 0 on timeout, or -1 for any error other than EINTR.
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

void CRylScan::CloseSocket(int& fd) {
  if (fd >= 0) close(fd);
  // Reset to -1, so a second close of the same variable does nothing.
  fd = -1;
}

std::string CRylScan::AddressText(const struct sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

std::string CRylScan::PortHolders(uint16_t port) {
  const std::vector<libryl::net::PortHolder> holders =
      libryl::net::FindPortHolders(libryl::net::PortProtocol::Udp, port);
  // An empty list means the port is taken by a socket this process's network namespace does not
  // list.
  if (holders.empty()) return "a socket this process cannot see";
  std::string text;
  for (const libryl::net::PortHolder& h : holders) {
    if (!text.empty()) text += ", ";
    text += h.address + " uid " + h.uid;
    text += !h.process.empty() ? " " + h.process : std::string(" (process not visible)");
  }
  return text;
}

void CRylScan::LogPortHolders(uint16_t port, int error) {
  // Only an address-in-use failure has holders worth listing.
  if (error != EADDRINUSE) return;
  RYL_ERROR_ALWAYS("discovery port %d already taken by %s", static_cast<int>(port), PortHolders(port).c_str());
}

#pragma once
// Device discovery on UDP. A client sends the 9-byte discovery command to
// the group 239.255.0.3 port 38897 (and, while scanning, to the broadcast
// address on port 38896); each server answers with the same 9-byte record
// and a JSON description of itself. CRylScan is the thread base of both
// sides: the server's responder and the client's discovery thread supply
// the loop (svc), this class owns the thread, the stop flag and the main
// socket. start and stop come from one controlling thread.
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/thread_annotations.h"

constexpr const char* kRylScanGroup = "239.255.0.3";
constexpr uint16_t kRylScanMcastPort = 38897;
constexpr uint16_t kRylScanBcastPort = 38896;
constexpr int kRylScanTtl = 10;
// The largest UDP payload of one IPv4 datagram.
constexpr size_t kRylScanMaxDatagram = 65507;

// Commands: 0 a request to the group, 2 a request to the broadcast address,
// 1 a reply. Numbers travel in network byte order.
struct _RylScanCommand {
  uint8_t cmd = 0;
  uint32_t errId = 0;
  uint32_t stamp = 0;

  static constexpr size_t kWireSize = 9;
  // The 9 wire bytes.
  void encode(uint8_t out[kWireSize]) const;
  // False (and nothing read) when fewer than 9 bytes are given.
  bool decode(const uint8_t* data, size_t len);
};

// The discovery sockets of one local adapter (-1: not made).
struct _NetFrame {
  std::string ip;
  std::string ifname;
  int mcastSock = -1;
  int bcastSock = -1;
};

class CRylScan {
 public:
  CRylScan();
  // A derived class stops the thread in its own destructor (the thread runs
  // its svc); this one only makes sure nothing is left running.
  virtual ~CRylScan();
  CRylScan(const CRylScan&) = delete;
  CRylScan& operator=(const CRylScan&) = delete;

  // Starts the thread (svc) unless one runs; the stop flag is cleared first. 0.
  virtual int start();
  // Sets the stop flag, wakes the thread and joins it (not from the thread
  // itself). 0.
  virtual int stop();
  bool running() const { return m_running.load(); }

 protected:
  virtual int svc() = 0;
  // Opens the main socket: UDP on 0.0.0.0:38897, member of the group. -1
  // when any step fails (logged; the socket is closed).
  virtual int initMutilCastSocket();
  // The main socket as initMutilCastSocket makes it; without join it is
  // bound but a member of no group (which a host without a route for the
  // group would refuse).
  int openMainSocket(bool join);
  int onStart() { return initMutilCastSocket(); }
  // Closes the main socket.
  int onStop();

  bool stopRequested() const { return m_stop.load(); }
  int mainSocket() const { return m_sock; }
  // The thread's wake descriptor, readable once stop has been called: put it
  // in every wait so that a stop ends the wait at once.
  int wakeFd() const { return m_wakeFd; }
  // Waits up to ms for the descriptors (an interrupted wait is resumed for
  // the time left). The poll result: >0 ready, 0 time-out, -1 error.
  static int WaitReadable(std::vector<struct pollfd>& fds, int ms);
  // Closes fd unless it is -1, and sets it to -1.
  static void CloseSocket(int& fd);
  // A discovery socket: SO_REUSEADDR, multicast TTL 10, multicast loop as
  // given, bound to ip:port and, with join, a member of the group on ip's
  // interface (the default one for the any-address). Without join it takes
  // SO_REUSEPORT instead of SO_REUSEADDR: a unicast datagram goes to one of
  // the sockets that share a port, and SO_REUSEADDR would let any local user
  // bind beside the socket and take the requests; SO_REUSEPORT shares the
  // port only with sockets of the same user. Each failed step logs its own
  // line (onBindError logs a failed bind, errno still set; ifname names an
  // adapter's socket in the line of a failed socket call) and gives -1.
  static int OpenGroupSocket(const std::string& ip, uint16_t port, bool loop, const std::function<void()>& onBindError,
                             const std::string& ifname = std::string(), bool join = true);
  // What holds UDP port (from /proc/net/udp and udp6): for each socket
  // bound to it, its address, its owner's uid and the process that has it
  // open, where this process may look ("127.0.0.1:38897 uid 65534 pid 812
  // (python3)"); a text saying none is seen otherwise.
  static std::string PortHolders(uint16_t port);
  // After a bind of port that failed with error: when the port is in use,
  // logs what holds it (ERROR "discovery port %d already taken by %s").
  static void LogPortHolders(uint16_t port, int error);
  // The IPv4 address text of a sender.
  static std::string AddressText(const struct sockaddr_in& addr);

  int m_sock = -1;  // the discovery thread's, while it runs

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_running{false};
  int m_wakeFd = -1;  // constant after construction
  utility::Mutex m_threadMutex;
  std::thread m_thread RYL_GUARDED_BY(m_threadMutex);
};

#pragma once
// The server's settings as one plain value: what the INI file's sections
// "rylserver" and "pubsub" say, with the values in force before any file is
// read as member initialisers. A value, copied freely; no thread owns it.
#include <cstdint>
#include <string>
#include <thread>

#include "ryl/ryl_defaults.h"

struct ServerSettings {
  // The ranges of the numeric keys (a value outside gives a WARN line and
  // the key's default).
  static constexpr long long kMaxConnLimit = 65535;
  static constexpr long long kMaxThreads = 256;
  static constexpr long long kMaxPubSubThreads = 64;
  // Seconds a started frame may take when the file does not say.
  static constexpr uint16_t kDefaultFrameTimeout = 30;
  // TCP connections one peer address may hold when the file does not say.
  static constexpr uint16_t kDefaultMaxConnPerAddress = 32;

  // Read and kept, but every listener and the responder run whatever they say.
  bool udpEnable = true;
  bool tcpEnable = true;
  bool domainEnable = true;
  bool scanEnable = true;
  bool scanDebug = false;
  bool pubsubEnable = true;
  uint16_t maxConn = 500;
  // Of those, what one peer address may hold (loopback and unix-domain
  // peers are not counted); 0 is no limit.
  uint16_t maxConnPerAddress = kDefaultMaxConnPerAddress;
  uint16_t tcpPort = RYL_SERVER_TCP_PORT;
  uint16_t udpPort = RYL_SERVER_UDP_PORT;
  uint16_t threadNum = 4;
  // Seconds a started frame may take, before one more per 64 KiB it announces.
  uint16_t frameTimeout = kDefaultFrameTimeout;
  // What the server may hold for its peers, in bytes (rylcore/memory_budget.h),
  // and where that figure came from (the file's memoryBudget, in MiB, or
  // the default for the memory this process may use).
  size_t memoryBudget = 0;
  std::string memoryBudgetSource;
  int logLevel = 1;  // a LibLogLevel value
  uint32_t pubsubThreads = std::thread::hardware_concurrency();
  std::string bind = "0.0.0.0";
  std::string domainPath = RYL_SERVER_SOCKET_PATH;
};

// The settings of the INI file at path, every key missing or wrong taking
// its file default (not the initialiser above). Touches nothing but its log
// lines: "load config:", a WARN for each value out of range, for a file that
// is there but cannot be read, for a DomainPath the libraries do not know,
// an ERROR naming its line for a bind the listeners cannot parse, a WARN
// for a key of [rylserver] or [pubsub] that is read nowhere and for a line
// outside the components' sections that is no key, section or comment (each
// naming its line), and the line of the values in force.
ServerSettings ReadServerSettings(const std::string& path);

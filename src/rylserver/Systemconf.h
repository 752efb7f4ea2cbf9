#pragma once
// The server's configuration and its one-time start-up. One per process
// (utility::Singleton<Systemconf>). SysInit and SysFinit run on one
// controlling thread before the listeners start and after they stop; after
// SysInit the settings are only read.
#include <cstdint>
#include <memory>
#include <string>

#include "ryl/ryl_defaults.h"
#include "rylserver/SystemInfo.h"

class Systemconf {
 public:
  // The ranges of the numeric keys (a value outside gives a WARN line and
  // the key's default).
  static constexpr long long kMaxConnLimit = 65535;
  static constexpr long long kMaxThreads = 256;
  static constexpr long long kMaxPubSubThreads = 64;

  Systemconf();

  // Runs the start-up sequence once. 0, or 8195 when the socket directory is
  // not safe to use (nothing may listen then).
  int SysInit(const char* configPath);
  int SysFinit();

  uint16_t GetMaxConn() const { return m_maxConn; }
  uint16_t GetThreadNum() const { return m_threadNum; }
  // Seconds a started frame may take, before one more per 64 KiB it announces.
  uint16_t GetFrameTimeout() const { return m_frameTimeout; }
  uint16_t GetTcpListenPort() const { return m_tcpPort; }
  uint16_t GetUdpListenPort() const { return m_udpPort; }
  bool GetScanDebugEnable() const { return m_scanDebug; }
  bool GetScanServerEnable() const { return m_scanEnable; }
  bool GetUdpServerEnable() const { return m_udpEnable; }
  bool GetTcpServerEnable() const { return m_tcpEnable; }
  bool GetDomainServerEnable() const { return m_domainEnable; }
  bool GetPubSubEnable() const { return m_pubsubEnable; }
  uint32_t GetPubSubThreadNum() const { return m_pubsubThreads; }
  int GetLogLevel() const { return m_logLevel; }
  std::string GetServerBindIP() const { return m_bind; }
  std::string GetServerDomainFullPathFile() const { return m_domainPath; }
  std::shared_ptr<CSystemInfo> GetSysInfo() const { return m_sysInfo; }
  bool initialised() const { return m_initialised; }

  std::string get_root_path();
  int SetServerLogLevel();
  int core_dump();

  // A directory the server may put its sockets in: a real directory (no
  // link), owned by this user or root, writable by nobody else.
  static bool IsSafeSocketDir(const char* path, std::string* why);

 // Reads the settings of path (defaults for what is missing or wrong).
  int loadRylIniFile(const std::string& path);

 private:
  int initMemPool();
  int initAllTask();
  int initCmpMgr();
  int initPubSubSys();
  int initDomainDir();

  bool m_initialised = false;
  bool m_udpEnable = true;
  bool m_tcpEnable = true;
  bool m_domainEnable = true;
  bool m_scanEnable = true;
  bool m_scanDebug = false;
  bool m_pubsubEnable = true;
  uint16_t m_maxConn = 500;
  uint16_t m_tcpPort = RYL_SERVER_TCP_PORT;
  uint16_t m_udpPort = RYL_SERVER_UDP_PORT;
  uint16_t m_threadNum = 4;
  uint16_t m_frameTimeout = 30;
  int m_logLevel = 1;
  uint32_t m_pubsubThreads;
  std::string m_bind = "0.0.0.0";
  std::string m_domainPath = RYL_SERVER_SOCKET_PATH;
  std::string m_configPath;
  std::shared_ptr<CSystemInfo> m_sysInfo;
};

#pragma once
// The server's configuration and its one-time start-up: holds the settings
// (a ServerSettings value read from the INI file) and the device information,
// and SysInit builds the process-wide services from them. One per process
// (utility::Singleton<Systemconf>), taken only by the program's and the
// embedding interface's start-up, which hand it (or what it holds) on. SysInit
// and SysFinit run on one controlling thread before the listeners start and
// after they stop; after SysInit the settings are only read, from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ryl/ryl_defaults.h"
#include "rylserver/ServerSettings.h"
#include "rylserver/sysinfo/SystemInfo.h"

class Systemconf {
 public:
  Systemconf();

  // Runs the start-up sequence once. 0, or 8195 when the socket directory is
  // not safe to use (nothing may listen then).
  int SysInit(const char* configPath);
  int SysFinit();

  // The settings in force: the initialisers of ServerSettings until a file
  // was read.
  const ServerSettings& settings() const { return m_settings; }
  uint16_t GetMaxConn() const { return m_settings.maxConn; }
  uint16_t GetThreadNum() const { return m_settings.threadNum; }
  uint16_t GetTcpListenPort() const { return m_settings.tcpPort; }
  uint16_t GetUdpListenPort() const { return m_settings.udpPort; }
  bool GetScanDebugEnable() const { return m_settings.scanDebug; }
  bool GetScanServerEnable() const { return m_settings.scanEnable; }
  bool GetUdpServerEnable() const { return m_settings.udpEnable; }
  bool GetTcpServerEnable() const { return m_settings.tcpEnable; }
  bool GetDomainServerEnable() const { return m_settings.domainEnable; }
  std::string GetServerBindIP() const { return m_settings.bind; }
  std::string GetServerDomainFullPathFile() const { return m_settings.domainPath; }
  std::shared_ptr<CSystemInfo> GetSysInfo() const { return m_sysInfo; }
  bool initialised() const { return m_initialised; }

  // The directory of the running executable: the one SysInit stored, or
  // looked up anew on each call while none is (empty when it cannot be
  // read, and then SysInit stores nothing).
  std::string get_root_path();
  // Sets the logger's threshold: the file's loglevel, or the level an
  // embedding application's environment asked for, which holds over it.
  int SetServerLogLevel();
  void HoldLogLevel(std::optional<int> level) { m_heldLogLevel = level; }
  int core_dump();

  // The platform's system user, whom the units run as and who owns the
  // socket directory made at boot (lib/tmpfiles.d/ryl.conf).
  static constexpr const char* kServiceUser = "ryl";
  // CFileHelper::IsSafeDir, the rule the socket directory must meet, except
  // that a directory of the platform's user passes too: made at boot for the
  // units, it is the one a root start finds.
  static bool IsSafeSocketDir(const char* path, std::string* why);

  // Reads the settings of path (defaults for what is missing or wrong);
  // SysInit does not read them again from the same path.
  int loadRylIniFile(const std::string& path);

 private:
  // The memory budget of the settings, and its NOTICE line.
  int initMemoryBudget();
  int initMemPool();
  int initAllTask();
  int initCmpMgr();
  int initPubSubSys();
  int initDomainDir();

  bool m_initialised = false;
  ServerSettings m_settings;
  std::optional<int> m_heldLogLevel;
  std::string m_rootPath;
  std::string m_configPath;
  std::optional<std::string> m_settingsPath;  // where m_settings were read from
  std::shared_ptr<CSystemInfo> m_sysInfo;
};

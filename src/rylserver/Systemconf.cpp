#include "rylserver/Systemconf.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "rylcomm/buffer/buf_pool.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/router/Router.h"
#include "rylcore/tcp_conn.h"
#include "rylcore/tcpdomain_server.h"
#include "rylserver/cmp/CmpMgr.h"
#include "rylserver/pubsub/PubSubSys.h"
#include "rylserver/task/FileTask.h"
#include "rylserver/task/TaskHandler.h"
#include "utils/comm.h"
#include "utils/IniFile.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

Systemconf::Systemconf()
    : m_pubsubThreads(std::thread::hardware_concurrency()), m_sysInfo(std::make_shared<CSystemInfo>()) {}

int Systemconf::SysInit(const char* configPath) {
  if (m_initialised) return 0;
  if (configPath != nullptr) m_configPath = configPath;
  get_root_path();
  m_sysInfo->LoadSystemInfo();
  if (m_configPath.empty()) m_configPath = RYL_CONFIG_PATH;
  loadRylIniFile(m_configPath);
  SetServerLogLevel();
  initMemPool();
  initAllTask();
  initCmpMgr();
  initPubSubSys();
  if (initDomainDir() != 0) return RYL_INIT_RESOURCE_FAIL;
  // Before any listener binds: a second server would share the TCP port and
  // take over the first one's socket file.
  const std::string socketPath = GetServerDomainFullPathFile();
  if (TcpDomainserver::answers(socketPath.c_str())) {
    RYL_ERROR("a server already listens at %s, stop", socketPath.c_str());
    return RYL_INIT_RESOURCE_FAIL;
  }
  m_initialised = true;
  return 0;
}

int Systemconf::SysFinit() {
  if (std::shared_ptr<libryl::pubsub::PubSubSys> engine =
          utility::Singleton<libryl::pubsub::CPubsubSysServer>::instance().engine()) {
    engine->stopPubSubSys();
  }
  if (m_pubsubEnable) utility::Singleton<libryl::router::Router>::instance().delMessageRouter(RYL_PUBSUB_PORT);
  m_configPath.clear();
  m_initialised = false;
  return 0;
}

int Systemconf::loadRylIniFile(const std::string& path) {
  RYL_INFO("load config:%s", path.c_str());
  utility::IniFile ini(path);
  if (!ini.Load()) {
    struct stat st;
    // A missing file means defaults; one that is there but unreadable is a mistake to report.
    if (stat(path.c_str(), &st) == 0) {
      RYL_WARN_ALWAYS("config %s exists but cannot be read (%s): defaults are used", path.c_str(), strerror(errno));
    }
  }
  const std::string s = "rylserver";
  m_udpEnable = ini.GetBool(s, "udpenable", false);
  m_tcpEnable = ini.GetBool(s, "tcpenable", false);
  m_domainEnable = ini.GetBool(s, "unixdomainenable", false);
  m_scanEnable = ini.GetBool(s, "scanenable", false);
  m_maxConn = static_cast<uint16_t>(ini.GetNumberInRange(s, "maxConn", 0, kMaxConnLimit, 100));
  m_threadNum = static_cast<uint16_t>(ini.GetNumberInRange(s, "threadNum", 0, kMaxThreads, 4));
  m_tcpPort = static_cast<uint16_t>(ini.GetNumberInRange(s, "TcpListenPort", 1, 65535, RYL_SERVER_TCP_PORT));
  m_udpPort = static_cast<uint16_t>(ini.GetNumberInRange(s, "UdpListenPort", 1, 65535, RYL_SERVER_UDP_PORT));
  m_domainPath = ini.GetString(s, "DomainPath", RYL_SERVER_SOCKET_PATH);
  m_bind = ini.GetString(s, "bind", "0.0.0.0");
  m_frameTimeout = static_cast<uint16_t>(
      ini.GetNumberInRange(s, "frameTimeout", 1, 3600, tcp_conn::kDefaultFrameTimeoutSeconds));
  std::string level = ini.GetString(s, "loglevel", "debug");
  m_logLevel = LogLevelFromWord(level.c_str());
  m_scanDebug = ini.GetBool(s, "scandebug", false);
  m_pubsubThreads = static_cast<uint32_t>(ini.GetNumberInRange("pubsub", "threadNum", 1, kMaxPubSubThreads, 3));
  // Only the word "false" turns it off (GetBool with a default of true would
  // read "false" as true).
  m_pubsubEnable = CStringHelper::StriCmp(ini.GetString("pubsub", "enable", "true").c_str(), "false") != 0;
  RYL_INFO("maxConn:%d,ThreadNum:%d,TcpPort:%d,UdpPort:%d,domainPath:%s,bind:%s,logLevel:%s,debugScan:%d",
           m_maxConn, m_threadNum, m_tcpPort, m_udpPort, m_domainPath.c_str(), m_bind.c_str(), level.c_str(),
           m_scanDebug ? 1 : 0);
  return 0;
}

int Systemconf::SetServerLogLevel() {
  SetLogLevel(m_logLevel);
  return 0;
}

int Systemconf::initMemPool() {
  utility::Singleton<CBufPool>::instance().init_bufpool(0);  // presets once per process
  return 0;
}

int Systemconf::initAllTask() {
  // Each task is handed what it reads, so no task reaches back for the
  // configuration.
  auto& tasks = utility::Singleton<CTaskMgr>::instance();
  tasks.AddTaskHandler(RYL_ECHO_PORT, std::make_shared<EchoTask>("EchoTask", RYL_ECHO_PORT));
  tasks.AddTaskHandler(RYL_DEVICE_INFO_PORT, std::make_shared<DeviceInfoTask>("DeviceInfoTask", RYL_DEVICE_INFO_PORT, m_sysInfo));
  tasks.AddTaskHandler(RYL_FILE_UPLOAD_PORT, std::make_shared<FileTask>("FileTask", RYL_FILE_UPLOAD_PORT));
  return 0;
}

int Systemconf::initCmpMgr() {
  utility::Singleton<libryl::cmp::CmpMgr>::instance().InitCmpManager();
  return 0;
}

int Systemconf::initPubSubSys() {
  if (!m_pubsubEnable) return 0;
  auto& holder = utility::Singleton<libryl::pubsub::CPubsubSysServer>::instance();
  holder.start(static_cast<int>(m_pubsubThreads));
  utility::Singleton<libryl::router::Router>::instance().addUserMessaggeRouter(
      RYL_PUBSUB_PORT, libryl::pubsub::pubsubMsgRouterCallBack, &holder);
  return 0;
}

bool Systemconf::IsSafeSocketDir(const char* path, std::string* why) {
  struct stat st;
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  // Without its trailing slash: with one, lstat follows a symbolic link.
  const std::string dir = CFileHelper::WithoutTrailingSlash(path);
  if (lstat(dir.c_str(), &st) != 0) return fail(strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("is not a directory");
  if (st.st_uid != geteuid() && st.st_uid != 0) return fail("is owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("is writable by group or others");
  return true;
}

int Systemconf::initDomainDir() {
  CFileHelper::CreateDir(RYL_SOCKET_DIR);
  // The directory lies in one that every local user may write: another user
  // could have made it first and would then own our socket paths.
  std::string why;
  if (!IsSafeSocketDir(RYL_SOCKET_DIR, &why)) {
    RYL_ERROR("socket directory %s is not safe to use: %s", RYL_SOCKET_DIR, why.c_str());
    return -1;
  }
  return 0;
}

std::string Systemconf::get_root_path() {
  // The program's directory does not change while it runs: read once, by
  // whichever thread asks first (the plugin engine asks from any thread, at
  // any time, also before SysInit).
  static const std::string root = [] {
    std::string exe = CComm::GetProcessPath();
    if (exe.empty()) return std::string();
    size_t slash = exe.rfind('/');
    std::string dir = slash == std::string::npos ? exe : exe.substr(0, slash);
    RYL_TRACE("Get Path:%s", dir.c_str());
    return dir;
  }();
  return root;
}

int Systemconf::core_dump() {
  struct rlimit core;
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
  }
  struct rlimit data;
  if (getrlimit(RLIMIT_DATA, &data) == 0) {
    data.rlim_cur = 768000000;
    setrlimit(RLIMIT_DATA, &data);
  }
  return 0;
}

/*
 * Runs the server's start-up and shutdown. SysInit reads the settings first, because every later
 * step draws on them. It then sets the log level, the memory budget and the buffer pool, and
 * registers the tasks, the component manager and pub/sub on the shared router. Last, it checks the
 * socket directory and the domain socket path. SysFinit stops the pub/sub engine, removes its
 * route and forgets the config path, so the next SysInit reads the file again.
 */
#include "rylserver/Systemconf.h"

#include <pwd.h>
#include <sys/resource.h>

#include "rylcomm/buffer/buf_pool.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/router/Router.h"
#include "rylcore/memory_budget.h"
#include "rylcore/tcpdomain_server.h"
#include "rylserver/cmp/CmpMgr.h"
#include "rylserver/pubsub/PubSubSys.h"
#include "rylserver/task/FileTask.h"
#include "rylserver/task/TaskHandler.h"
#include "utils/comm.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

Systemconf::Systemconf() : m_sysInfo(std::make_shared<CSystemInfo>()) {}

int Systemconf::SysInit(const char* configPath) {
  // After one successful run, further calls return 0 and do nothing until SysFinit clears the
  // flag.
  if (m_initialised) return 0;
  if (configPath != nullptr) m_configPath = configPath;
  m_rootPath = get_root_path();
  m_sysInfo->LoadSystemInfo();
  // The built-in path applies only when no path was passed and none was kept from an earlier call.
  if (m_configPath.empty()) m_configPath = RYL_CONFIG_PATH;
  // Skips the read when loadRylIniFile already read this same path, so settings loaded beforehand
  // are not read twice.
  if (m_settingsPath != m_configPath) loadRylIniFile(m_configPath);
  SetServerLogLevel();
  initMemoryBudget();
  initMemPool();
  initAllTask();
  initCmpMgr();
  initPubSubSys();
  // On failure m_initialised stays false, so the next call runs the whole sequence again.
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
  // The route exists only when pub/sub was enabled at start-up, so the same setting decides
  // whether to remove it.
  if (m_settings.pubsubEnable) utility::Singleton<libryl::router::Router>::instance().delMessageRouter(RYL_PUBSUB_PORT);
  m_configPath.clear();
  // Cleared so that a later SysInit reads the file even when it is given the same path.
  m_settingsPath.reset();
  m_initialised = false;
  return 0;
}

int Systemconf::loadRylIniFile(const std::string& path) {
  m_settings = ReadServerSettings(path);
  m_settingsPath = path;
  return 0;
}

int Systemconf::SetServerLogLevel() {
  // A held level wins over the file's level, whatever its value.
  SetLogLevel(m_heldLogLevel ? *m_heldLogLevel : m_settings.logLevel);
  return 0;
}

int Systemconf::initMemoryBudget() {
  MemoryBudget::Choice choice;
  choice.bytes = m_settings.memoryBudget;
  choice.source = m_settings.memoryBudgetSource;
  // A zero budget in the settings replaces both the byte count and its source with the default
  // choice.
  if (choice.bytes == 0) choice = MemoryBudget::Default();
  MemoryBudget::process().configure(choice);
  RYL_NOTICE("RylServer memory budget:%zu MiB, %s", choice.bytes / MemoryBudget::kMiB, choice.source.c_str());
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
  auto& router = utility::Singleton<libryl::router::Router>::instance();
  tasks.AddTaskHandler(router, RYL_ECHO_PORT, std::make_shared<EchoTask>("EchoTask", RYL_ECHO_PORT));
  tasks.AddTaskHandler(router, RYL_DEVICE_INFO_PORT,
                       std::make_shared<DeviceInfoTask>("DeviceInfoTask", RYL_DEVICE_INFO_PORT, m_sysInfo));
  tasks.AddTaskHandler(router, RYL_FILE_UPLOAD_PORT, std::make_shared<FileTask>("FileTask", RYL_FILE_UPLOAD_PORT));
  return 0;
}

int Systemconf::initCmpMgr() {
  utility::Singleton<libryl::cmp::CmpMgr>::instance().InitCmpManager(
      utility::Singleton<libryl::router::Router>::instance());
  return 0;
}

int Systemconf::initPubSubSys() {
  if (!m_settings.pubsubEnable) return 0;
  auto& holder = utility::Singleton<libryl::pubsub::CPubsubSysServer>::instance();
  // Only the first start is logged; start runs on every call.
  if (!holder.engine()) {
    RYL_DEBUG("init pub/sub sys server,start thread num:%d", static_cast<int>(m_settings.pubsubThreads));
  }
  holder.start(static_cast<int>(m_settings.pubsubThreads));
  utility::Singleton<libryl::router::Router>::instance().addUserMessaggeRouter(
      RYL_PUBSUB_PORT, libryl::pubsub::pubsubMsgRouterCallBack, &holder);
  return 0;
}

bool Systemconf::IsSafeSocketDir(const char* path, std::string* why) {
  const struct passwd* service = getpwnam(kServiceUser);
  // When the service user does not exist, uid 0 is passed as the extra owner that IsSafeDir
  // accepts.
  const uid_t also = service != nullptr ? service->pw_uid : 0;
  return CFileHelper::IsSafeDir(path, why, also);
}

int Systemconf::initDomainDir() {
  // The check below decides, whether the directory was made now or already existed.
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
  // The stored path is returned from then on; before SysInit stores one, each call looks it up
  // again.
  if (!m_rootPath.empty()) return m_rootPath;
  return CComm::FindProcessDir();
}

int Systemconf::core_dump() {
  struct rlimit core;
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    // Lifts the soft core-file limit to the hard one, so that a crash can write a full core.
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
  }
  struct rlimit data;
  if (getrlimit(RLIMIT_DATA, &data) == 0) {
    // Sets the soft data-segment limit to 768000000 bytes, about 732 MiB; the hard limit is left
    // as it was.
    data.rlim_cur = 768000000;
    setrlimit(RLIMIT_DATA, &data);
  }
  return 0;
}

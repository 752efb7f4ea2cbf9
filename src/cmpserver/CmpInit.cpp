#include "cmpserver/CmpInit.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ryl/ryl_defaults.h"
#include "rylcomm/buffer/buf_pool.h"
#include "utils/comm.h"
#include "utils/IniFile.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace libryl {
namespace cmpserver {

namespace {

// A directory this process may put sockets in: real, owned by it or root,
// writable by nobody else (it lies inside a directory every user may write).
bool safeDir(const char* path) {
  struct stat st;
  // Without its trailing slash: with one, lstat follows a symbolic link.
  if (lstat(CFileHelper::WithoutTrailingSlash(path).c_str(), &st) != 0) {
    RYL_ERROR("socket directory %s: %s", path, strerror(errno));
    return false;
  }
  const char* why = nullptr;
  if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "is not a directory";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    why = "is owned by another user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "is writable by group or others";
  }
  if (why) {
    RYL_ERROR("socket directory %s %s: no component socket", path, why);
    return false;
  }
  return true;
}

}  // namespace

int CCmpInit::InitCmpSys(CBufPool& pool) {
  utility::LockGuard lock(m_mutex);
  if (m_initialised) return 0;
  InitMemPool(pool);
  InitDomainDir();
  m_initialised = true;
  return 0;
}

void CCmpInit::InitMemPool(CBufPool& pool) { pool.init_bufpool(1); }

void CCmpInit::InitDomainDir() {
  CFileHelper::CreateDir(RYL_SOCKET_DIR);
  CFileHelper::CreateDir(RYL_CMP_SOCKET_DIR);
}

bool CCmpInit::socketDirsSafe() {
  // Checked again for every handle: the directories may have changed since.
  CFileHelper::CreateDir(RYL_SOCKET_DIR);
  CFileHelper::CreateDir(RYL_CMP_SOCKET_DIR);
  return safeDir(RYL_SOCKET_DIR) && safeDir(RYL_CMP_SOCKET_DIR);
}

int CCmpInit::LoadConfigfile(const char* name) {
  RYL_INFO("load config:%s", RYL_CONFIG_PATH);
  utility::IniFile ini(RYL_CONFIG_PATH);
  if (!ini.Load()) return 0;
  std::string level = ini.GetString(name ? name : "", "loglevel", "debug");
  RYL_INFO("cmp:%s load config:%s,loglevel:%s", name ? name : "", RYL_CONFIG_PATH, level.c_str());
  const int fromFile = ini.GetLogLevel(name ? name : "", "loglevel");
  // An application's RYL_LOGLEVEL holds over the component's section.
  if (!SetLogLevelFromEnvironment()) SetLogLevel(fromFile);
  return 0;
}

}  // namespace cmpserver
}  // namespace libryl

/*
 * Sets the log threshold before anything is logged, then writes two NOTICE lines; when NOTICE is
 * filtered out both are skipped and the compile time is never even formatted.
 */
#include "libryl/library_start.h"

#include "ryl/ryl_version.h"
#include "utils/comm.h"
#include "utils/utils_log.h"

void StartLibraryLog(const char* name, const char* file, const char* func) {
  if (!SetLogLevelFromEnvironment()) SetLogLevel(LIBLOG_DEBUG);
  if (!utils_log_enabled(LIBLOG_NOTICE)) return;
  utils_log_message(LIBLOG_NOTICE, file, func, __LINE__, "%s Version %d.%d.%d", name, RYL_VERSION_MAJOR,
                    RYL_VERSION_MINOR, RYL_VERSION_PATCH);
  utils_log_message(LIBLOG_NOTICE, file, func, __LINE__, "%s Compile Time:%s", name, CComm::GetCompileTime().c_str());
}

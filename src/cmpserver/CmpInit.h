#pragma once
#include "utils/thread_annotations.h"
// The component library's one-time set-up and the component's configured
// log level. One per library (utility::Singleton<CCmpInit>, taken by the C
// entry); safe from any thread.
#include <mutex>
#include <string>

class CBufPool;

namespace libryl {
namespace cmpserver {

class CCmpInit {
 public:
  // Fills pool with the component preset, once.
  int InitCmpSys(CBufPool& pool);
  void InitMemPool(CBufPool& pool);
  void InitDomainDir();
  // Sets the library's log threshold from the component's section of the
  // configuration file; unchanged when the file cannot be loaded.
  int LoadConfigfile(const char* name);
  // Makes the socket directories when missing and checks them.
  bool socketDirsSafe();

 private:
  utility::Mutex m_mutex;
  bool m_initialised RYL_GUARDED_BY(m_mutex) = false;
};

}  // namespace cmpserver
}  // namespace libryl

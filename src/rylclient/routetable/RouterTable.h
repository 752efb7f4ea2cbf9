#pragma once
// Where each device identifier was last seen (identifier text -> IPv4
// address). One per library (utility::Singleton<CRouterTable>); safe from any
// thread.
#include <map>
#include <mutex>
#include <string>

#include "rylcomm/RylDeviceId.h"
#include "utils/thread_annotations.h"

class CRouterTable {
 public:
  int AddDeviceId2RouterTable(_RylDeviceId id, const std::string& ip);
  // The stored address, or the identifier's first four bytes as an address.
  std::string GetHostIpFromDeviceId(_RylDeviceId id);

 private:
  utility::Mutex m_mutex;
  std::map<std::string, std::string> m_table RYL_GUARDED_BY(m_mutex);
};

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
  // Devices learned by discovery kept at most (beyond it new ones are not kept).
  static constexpr size_t kMaxDiscovered = 1024;

  // Where the local identifier, or one asked for by address, is reached: an
  // entry that discovery never overwrites.
  int AddDeviceId2RouterTable(_RylDeviceId id, const std::string& ip);
  // A discovery reply from ip naming itself idText: kept under the
  // identifier's canonical text, unless the text is no identifier, is the
  // all-zero one, or names an entry set by AddDeviceId2RouterTable. True when kept.
  bool AddDiscoveredDevice(const std::string& idText, const std::string& ip);
  // The stored address, or the identifier's first four bytes as an address.
  std::string GetHostIpFromDeviceId(_RylDeviceId id);

 private:
  struct Route {
    std::string ip;
    bool pinned;
  };
  utility::Mutex m_mutex;
  std::map<std::string, Route> m_table RYL_GUARDED_BY(m_mutex);
  size_t m_discovered RYL_GUARDED_BY(m_mutex) = 0;
};

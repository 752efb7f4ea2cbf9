#include "rylclient/routetable/RouterTable.h"

#include <stdio.h>

#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

int CRouterTable::AddDeviceId2RouterTable(_RylDeviceId id, const std::string& ip) {
  utility::LockGuard lock(m_mutex);
  m_table[ToString(id)] = ip;
  return 0;
}

std::string CRouterTable::GetHostIpFromDeviceId(_RylDeviceId id) {
  std::string text = ToString(id);
  utility::LockGuard lock(m_mutex);
  auto it = m_table.find(text);
  if (it != m_table.end()) {
    RYL_TRACE("from router table RylDeviceId:%s Get Host Ip:%s", text.c_str(), it->second.c_str());
    return it->second;
  }
  char ip[32];
  snprintf(ip, sizeof ip, "%u.%u.%u.%u", id.id[0], id.id[1], id.id[2], id.id[3]);
  RYL_TRACE("RylDeviceId:%s not find router table,generate Host Ip:%s", text.c_str(), ip);
  return ip;
}

/*
 * Maps device identifiers, keyed by their canonical dotted text, to the IPv4 address where each is
 * reached, all under one mutex. Pinned entries come from explicit registration and win over
 * discovery. Discovered entries are counted against kMaxDiscovered.
 */
#include "rylclient/routetable/RouterTable.h"

#include <stdio.h>

#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

int CRouterTable::AddDeviceId2RouterTable(_RylDeviceId id, const std::string& ip) {
  utility::LockGuard lock(m_mutex);
  Route& r = m_table[ToString(id)];
  // operator[] makes an empty entry for a new identifier. Only an existing discovered entry, which
  // becomes pinned here, is taken out of the count.
  if (!r.ip.empty() && !r.pinned) --m_discovered;
  r = {ip, true};
  return 0;
}

bool CRouterTable::AddDiscoveredDevice(const std::string& idText, const std::string& ip) {
  int err = 0;
  _RylDeviceId id = make_RylDeviceId(idText.c_str(), &err);
  static const _RylDeviceId kZero = {};
  if (err != 0 || id == kZero) return false;
  // Re-printing the parsed identifier makes the key canonical, so "010.0.0.5.1.1" and
  // "10.0.0.5.1.1" share one entry.
  const std::string key = ToString(id);
  utility::LockGuard lock(m_mutex);
  auto it = m_table.find(key);
  if (it != m_table.end()) {
    if (it->second.pinned) return false;
    it->second.ip = ip;
    return true;
  }
  // An unpinned entry already present was updated above without touching the count; only new
  // entries are refused at the cap.
  if (m_discovered >= kMaxDiscovered) return false;
  m_table.emplace(key, Route{ip, false});
  ++m_discovered;
  return true;
}

std::string CRouterTable::GetHostIpFromDeviceId(_RylDeviceId id) {
  std::string text = ToString(id);
  utility::LockGuard lock(m_mutex);
  auto it = m_table.find(text);
  if (it != m_table.end()) {
    RYL_TRACE("from router table RylDeviceId:%s Get Host Ip:%s", text.c_str(), it->second.ip.c_str());
    return it->second.ip;
  }
  char ip[32];
  snprintf(ip, sizeof ip, "%u.%u.%u.%u", id.id[0], id.id[1], id.id[2], id.id[3]);
  RYL_TRACE("RylDeviceId:%s not find router table,generate Host Ip:%s", text.c_str(), ip);
  return ip;
}

#pragma once
// Device identifiers (six bytes, written as six dotted decimals), the scan of
// the local network adapters, and the process-wide generator of the local
// identifier. The generator may be read from any thread while it reloads:
// its identifier and adapter table are replaced whole, never rewritten under
// a reader.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>

#include "ryl/ryl_types.h"
#include "utils/thread_annotations.h"

bool operator<(const _RylDeviceId& a, const _RylDeviceId& b);
bool operator==(const _RylDeviceId& a, const _RylDeviceId& b);
bool operator<(const _RylDeviceAddr& a, const _RylDeviceAddr& b);
std::ostream& operator<<(std::ostream& os, const _RylDeviceId& id);
std::string ToString(const _RylDeviceId& id);

_RylDeviceId make_RylDeviceId(const char* text, int* err);
_RylDeviceId make_RylDeviceIdByHostIp(const char* ip, int* err);

struct _NetAdaptersInfo {
  int reserved = 0;
  std::string mac;
  std::string name;
  std::string ip;
};
typedef std::unordered_map<std::string, _NetAdaptersInfo> NetAdapterMap;

// The IPv4 adapters that are up or running, without loopback, docker and tap.
NetAdapterMap GetLocalNetAdaptersInfo();
// The identifier of the first usable adapter: 0, 4097 (none usable, or a
// null id) or 8194 (no adapter).
int RylGetLocalDeviceId(_RylDeviceId* id, const NetAdapterMap& adapters);
std::string IntToHex(int n);

class CRylDeviceIdGenerator {
 public:
  typedef std::function<NetAdapterMap()> AdapterSource;

  int Init();
  // The local identifier; loads first when not loaded yet.
  _RylDeviceId GetLocalDeviceId();
  int SetLocalDeviceId(const _RylDeviceId&) { return 0; }
  // The adapter table of the last load (shared, never changed in place).
  std::shared_ptr<const NetAdapterMap> GetAdapters();
  // Where the adapters come from (the interface scan unless replaced).
  void SetAdapterSource(AdapterSource source);

 private:
  int LoadRylDeviceIdFromXml();
  void LoadRylDeviceIdFromNetAdapters();

  utility::Mutex m_mutex;
  // Guarded by m_mutex: the table and identifier are replaced whole.
  bool m_loaded RYL_GUARDED_BY(m_mutex) = false;
  _RylDeviceId m_id RYL_GUARDED_BY(m_mutex) = {};
  std::shared_ptr<const NetAdapterMap> m_adapters RYL_GUARDED_BY(m_mutex) = std::make_shared<NetAdapterMap>();
  AdapterSource m_source RYL_GUARDED_BY(m_mutex);
};

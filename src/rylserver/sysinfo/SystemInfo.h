#pragma once
// What the server tells about its device. One per process (owned by
// Systemconf). LoadSystemInfo runs during start-up; afterwards the discovery
// thread and the connection loops read it while the device-information task
// stores the serial number, so every field is read and written under the
// object's lock and getters return copies.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rylcomm/RylDeviceId.h"
#include "utils/thread_annotations.h"

class CSystemInfo {
 public:
  static constexpr size_t kMaxSerialLength = 32;

  CSystemInfo();

  // 0, or -1 when the device command cannot be started.
  int LoadSystemInfo();
  // The identifier's six bytes, first byte lowest.
  uint64_t GetRylDeviceId();
  std::string GetRylDeviceIdString();
  std::string GetMacAddr();
  NetAdapterMap GetiFrameInfo();
  std::string GetHostName();
  std::string GetSystemType();
  std::string GetRylVersion();
  std::string GetYVDVersion();
  std::string GetSystemVersion();
  std::string GetKernelVersion();
  std::string GetSerialNo();
  // Stores the serial number (at most 32 bytes) unless one is stored already.
  void SerSerailNo(const std::string& serial);

  std::shared_ptr<CRylDeviceIdGenerator> generator() const { return m_generator; }

 private:
  std::string macLocked() RYL_REQUIRES(m_mutex);

  // Constant after construction (the generator locks for itself).
  std::shared_ptr<CRylDeviceIdGenerator> m_generator;

  utility::Mutex m_mutex;
  // Guarded by m_mutex.
  std::string m_systemType RYL_GUARDED_BY(m_mutex);
  std::string m_serialNo RYL_GUARDED_BY(m_mutex);
  std::string m_hostName RYL_GUARDED_BY(m_mutex);
  std::string m_macAddr RYL_GUARDED_BY(m_mutex);
  std::string m_rylVersion RYL_GUARDED_BY(m_mutex);
  std::string m_yvdVersion RYL_GUARDED_BY(m_mutex);
  std::string m_kernelVersion RYL_GUARDED_BY(m_mutex);
  std::string m_descriptionFile RYL_GUARDED_BY(m_mutex);
  std::string m_systemVersion RYL_GUARDED_BY(m_mutex);
};

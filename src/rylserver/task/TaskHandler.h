#pragma once
// The built-in services: a task object per router port. One task serves
// every connection, on whichever loop thread owns the request's connection,
// so two requests may run at once; each request's reply goes into a buffer
// of the calling thread and is sent before the next request on that thread
// runs, so replies never mix.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ryl/ryl_defaults.h"
#include "ryl/ryl_types.h"
#include "rylcomm/buffer/reactor_buf.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/router/Router.h"
#include "rylserver/sysinfo/SystemInfo.h"
#include "utils/thread_annotations.h"

class CTaskHandler {
 public:
  CTaskHandler(const char* name, int port);
  virtual ~CTaskHandler() = default;
  // 0: send the reply written so far; any other value: no reply.
  virtual int run(int port, unsigned IdGroup, unsigned IdOffset, const char* data, unsigned len) = 0;
  // Appends to the reply of the request being handled.
  virtual int send_data(const char* data, unsigned len);
  // The same, for bytes that stay valid until the reply is sent (the
  // request's own): they are sent from where they are, not copied.
  int send_request_bytes(const char* data, unsigned len);
  const std::string& name() const { return m_name; }
  // The connection of the request being handled on this thread (null
  // outside a request).
  static IConnection* requestConnection();

 private:
  std::string m_name;
};

// MsgRouterCallBack of ports 100, 101 and 200; user is the task.
void TaskMsgRouterCallBack(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user);

class EchoTask : public CTaskHandler {
 public:
  EchoTask(const char* name, int port) : CTaskHandler(name, port) {}
  int run(int port, unsigned IdGroup, unsigned IdOffset, const char* data, unsigned len) override;
};

// Port 101: the device identifier, and the serial number a client uploads
// once, both of the device information it was made with.
class DeviceInfoTask : public CTaskHandler {
 public:
  static constexpr uint32_t kGroup = RYL_DEVICE_INFO_GROUP;
  static constexpr uint32_t kReadDeviceId = RYL_DEVICE_INFO_READ_ID;
  static constexpr uint32_t kUploadSerial = RYL_DEVICE_INFO_UPLOAD_SERIAL;

  DeviceInfoTask(const char* name, int port, std::shared_ptr<CSystemInfo> info)
      : CTaskHandler(name, port), m_info(std::move(info)) {}
  int run(int port, unsigned IdGroup, unsigned IdOffset, const char* data, unsigned len) override;
  int dealDeviceIdGroup(const char* data, unsigned len);
  int readRylDeviceId();
  int recvUploadRuntimeSerial(const char* data, unsigned len);

 private:
  const std::shared_ptr<CSystemInfo> m_info;  // constant after construction
};

// Keeps the task objects alive for the life of the process. One per process
// (utility::Singleton<CTaskMgr>), filled by the start-up; safe from any thread.
class CTaskMgr {
 public:
  // Routes port to the task on router, logs "add <name>" and keeps the task.
  void AddTaskHandler(libryl::router::Router& router, int port, std::shared_ptr<CTaskHandler> task);

 private:
  utility::Mutex m_mutex;
  std::set<std::shared_ptr<CTaskHandler>> m_tasks RYL_GUARDED_BY(m_mutex);
};

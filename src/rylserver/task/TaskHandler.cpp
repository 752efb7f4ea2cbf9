/*
 * Dispatches router messages to task objects and gathers each task's reply in a buffer of the
 * calling thread, then sends it on the request's connection. TaskMsgRouterCallBack clears that
 * buffer, records the connection for requestConnection, runs the task, and sends the reply only
 * when run returns 0. send_request_bytes lets a reply made only of request bytes go out without a
 * copy; a later send_data first copies those bytes so order holds. DeviceInfoTask reads a 4-byte
 * group and a 4-byte offset before choosing a handler, and CTaskMgr keeps each added task alive
 * because the router is handed only its raw pointer.
 */
#include "rylserver/task/TaskHandler.h"

#include <cstring>

#include "rylcomm/conn/IConnection.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/ByteOrder.h"
#include "rylcomm/router/Router.h"
#include "rylserver/sysinfo/SystemInfo.h"
#include "utils/ObjectPoolBase.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace {
// The reply of the request being handled on this thread: copied bytes, or
// (when that is all of it) bytes of the request itself.
struct Reply {
  SendBuf bytes;
  // Set only while the reply is nothing but one run of request bytes; it points into the request,
  // so it must be sent or copied before that data goes away.
  const char* borrowed = nullptr;
  unsigned borrowedLen = 0;
  void reset() {
    bytes.reset();
    borrowed = nullptr;
    borrowedLen = 0;
  }
  // Copies the borrowed bytes so that more may follow them in order.
  int own() {
    if (borrowed == nullptr) return 0;
    const char* p = borrowed;
    borrowed = nullptr;
    // These become the first copied bytes, as borrowing happens only while bytes is empty.
    return bytes.send_data(p, static_cast<int>(borrowedLen));
  }
};
// Each loop thread has its own reply and connection, so requests running at once on different
// threads never share them.
thread_local Reply t_reply;
thread_local IConnection* t_connection = nullptr;
}  // namespace

IConnection* CTaskHandler::requestConnection() { return t_connection; }

CTaskHandler::CTaskHandler(const char* name, int) : m_name(name ? name : "") {}

int CTaskHandler::send_data(const char* data, unsigned len) {
  // Borrowed bytes are copied in first so the new bytes follow them; if that copy fails, -1 is
  // returned and nothing is appended.
  if (t_reply.own() != 0) return -1;
  return t_reply.bytes.send_data(data, static_cast<int>(len));
}

int CTaskHandler::send_request_bytes(const char* data, unsigned len) {
  if (len == 0) return 0;
  // Borrows only into an empty reply: an echo of 10 bytes sets borrowed = data and borrowedLen =
  // 10 with no copy. A second call finds borrowed set and goes through send_data, which copies
  // those 10 and then appends.
  if (t_reply.borrowed == nullptr && t_reply.bytes.length() == 0) {
    t_reply.borrowed = data;
    t_reply.borrowedLen = len;
    return 0;
  }
  return send_data(data, len);
}

void TaskMsgRouterCallBack(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user) {
  auto* task = static_cast<CTaskHandler*>(user);
  if (task == nullptr) return;
  // Starts from an empty reply whatever an earlier request on this thread left.
  t_reply.reset();
  t_connection = static_cast<IConnection*>(req.connection);
  int rc = task->run(port, req.IdGroup, req.IdOffset, data, len);
  // Cleared right after run, so requestConnection gives null outside a request.
  t_connection = nullptr;
  // A failed run drops whatever reply it wrote; nothing is sent.
  if (rc != 0) {
    t_reply.reset();
    RYL_ERROR("CTaskHandler:%s run fail", task->name().c_str());
    return;
  }
  auto* conn = static_cast<IConnection*>(req.connection);
  if (conn) {
    // Borrowed and copied bytes never both hold data, so exactly one of them is the reply; with no
    // connection the reply is discarded.
    if (t_reply.borrowed) {
      conn->send_message(t_reply.borrowed, static_cast<int>(t_reply.borrowedLen), port);
    } else {
      conn->send_message(t_reply.bytes.data(), static_cast<int>(t_reply.bytes.length()), port);
    }
  }
  // Clears the borrowed pointer so it never outlives the request it points into.
  t_reply.reset();
}

int EchoTask::run(int port, unsigned IdGroup, unsigned IdOffset, const char* data, unsigned len) {
  send_request_bytes(data, len);
  RYL_TRACE("echo task,port:%d,IdGroup:%d,IdOffset:%d,size:%d", port, static_cast<int>(IdGroup),
            static_cast<int>(IdOffset), static_cast<int>(len));
  return 0;
}

int DeviceInfoTask::run(int, unsigned, unsigned, const char* data, unsigned len) {
  // Both the 4-byte group and the 4-byte offset must be present.
  if (len < 8) {
    RYL_ERROR("message len too small,IdGroup and IdOffset size 8 byte");
    return RYL_PACKET_TOO_SMALL;
  }
  const uint32_t group = libryl::protocol::LoadHost32(data);
  if (group != kGroup) {
    RYL_TRACE("invaild nIdGroup:%d", static_cast<int>(group));
    return RYL_INVALID_ID_GROUP;
  }
  // Skips the group: a request of 8 bytes leaves 4, just the offset.
  return dealDeviceIdGroup(data + 4, len - 4);
}

int DeviceInfoTask::dealDeviceIdGroup(const char* data, unsigned len) {
  const uint32_t offset = libryl::protocol::LoadHost32(data);
  if (offset == kReadDeviceId) return readRylDeviceId();
  if (offset == kUploadSerial) return recvUploadRuntimeSerial(data + 4, len - 4);
  RYL_TRACE("invaild Idoffset:%d from IdGroup:%d", static_cast<int>(offset), static_cast<int>(kGroup));
  return RYL_INVALID_ID_OFFSET;
}

int DeviceInfoTask::readRylDeviceId() {
  RYL_INFO("IdGroup:%d,IdOffsets:%d,Get Ryl DeviceId", static_cast<int>(kGroup), static_cast<int>(kReadDeviceId));
  // With no system information the id sent is 0.
  uint64_t id = m_info ? m_info->GetRylDeviceId() : 0;
  char bytes[6];
  // Low 6 bytes, least significant first: id 0x0102030405060708 is sent as 08 07 06 05 04 03, and
  // the top two bytes are dropped.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  send_data(bytes, 6);
  return 0;
}

int DeviceInfoTask::recvUploadRuntimeSerial(const char* data, unsigned len) {
  // Too short for the length field: returns 0, so an empty reply is still sent.
  if (len < 4) return 0;
  const uint32_t n = libryl::protocol::LoadHost32(data);
  // An incomplete serial, or one longer than the 32 bytes it may hold, is
  // ignored; nothing beyond the bytes received is ever read.
  if (n > len - 4 || n > CSystemInfo::kMaxSerialLength) return 0;
  std::string serial(data + 4, n);
  // Cut at the first NUL: "AB\0C" with n = 4 stores "AB".
  serial = serial.substr(0, strnlen(serial.c_str(), n));
  // An empty serial is not stored.
  if (m_info && !serial.empty()) m_info->SerSerailNo(serial);
  return 0;
}

void CTaskMgr::AddTaskHandler(libryl::router::Router& router, int port, std::shared_ptr<CTaskHandler> task) {
  // Only the raw pointer goes to the router; m_tasks below keeps the object alive. A null task
  // leaves a null user, which the callback ignores.
  router.addUserMessaggeRouter(static_cast<uint16_t>(port), TaskMsgRouterCallBack, task.get());
  RYL_DEBUG("add %s", task ? task->name().c_str() : "");
  utility::LockGuard lock(m_mutex);
  if (task) m_tasks.insert(std::move(task));
}

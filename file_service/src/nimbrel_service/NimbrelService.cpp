#include "nimbrel_service/NimbrelService.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "nimbrel_service/NimbrelWorking.h"
#include "ryl/ryl_errors.h"
#include "wisp.h"

#ifndef NIMBREL_COMMIT
#define NIMBREL_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef NIMBREL_BUILD_USER
#define NIMBREL_BUILD_USER ""
#endif

namespace nimbrel {

namespace version {
const std::string kVersion = "0.0.3";
const std::string kLastCommitHash = NIMBREL_COMMIT;
const std::string kBranchName = "";
const std::string kCompileTime = std::string(__DATE__) + " " + __TIME__;
const std::string kCompileMachineName = "";
const std::string kCompileBuidUserName = NIMBREL_BUILD_USER;
}  // namespace version

std::unordered_map<uint32_t, uint32_t> offset_map;
std::atomic<bool> NimbrelService::s_stopRequested{false};

namespace {

constexpr uint32_t kIdGroup = 1026;
const char* kModule = "nimbrel";

#define NIMBREL_LOG(level, ...) wisp::Wispger::Log(level, kModule, __FILE__, __LINE__, __VA_ARGS__)

// Test-only: tests of the program shorten how long a handle must go
// unnamed before a full table closes it, in milliseconds; only a shorter
// time than the service's own is taken.
void SetIdleLimitFromTests() {
  const char* text = getenv("NIMBREL_TEST_IDLE_LIMIT_MS");
  if (text == nullptr || *text < '0' || *text > '9') return;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return;
  NimbrelWorking::SetIdleLimitForTests(std::chrono::milliseconds(ms));
  NIMBREL_LOG(wisp::WARN, "idle handles close after %lld ms (test setting)",
              static_cast<long long>(NimbrelWorking::idle_limit.count()));
}

}  // namespace

std::string ServerSocketCause(const char* path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path == nullptr || std::strlen(path) >= sizeof addr.sun_path) return "path does not fit a socket address";
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  int error = errno;
  ::close(fd);
  // It answers now: the server came up after the library's attempt.
  if (rc == 0 || error == EAGAIN) return std::string(path) + ": the server answers only now";
  return std::string(path) + ": " + std::strerror(error);
}

NimbrelService& NimbrelService::instance(bool) {
  static std::once_flag once;
  static NimbrelService* service = nullptr;
  std::call_once(once, [] { service = new (std::nothrow) NimbrelService; });
  return *service;
}

void FillOffsetMap() {
  offset_map.clear();
  for (uint32_t offset = 1; offset <= 14; ++offset) offset_map[offset] = offset;
  for (uint32_t offset = 15; offset <= 21; ++offset) offset_map[offset] = offset - 14;
}

bool NimbrelService::InitService() {
  if (m_initialised) return true;
  m_server = std::make_shared<ryl::RYLServer>(RylMsgHandle, ClientMsgHandle);
  tagCmpDrvInfo info = {};
  info.A = m_a;
  info.B = 3;
  strncpy(info.name, m_name.c_str(), sizeof info.name - 1);
  int rc = m_server->Register(&info, m_port, m_server.get());
  // Another process holds the name (it may have taken it while this service
  // was down): wait for it to go, as after a lost server, instead of ending.
  while (rc == RYL_CMP_ALREADY_REGISTER && !StopRequested()) {
    NIMBREL_LOG(wisp::ERROR, "Service init error : %s", librylcmp_strerror(rc));
    m_server->Unregister();
    for (int i = 0; i < 10 && !StopRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (StopRequested()) break;
    rc = m_server->Register(&info, m_port, m_server.get());
  }
  if (rc == RYL_CMP_CONNECT_TIMEOUT) {
    // The library's text says only that no server was reached; why it was
    // not (no socket file, no right to it, nobody listening) is what the
    // operator needs.
    NIMBREL_LOG(wisp::ERROR, "Service init error : %s (%s)", librylcmp_strerror(rc),
                ServerSocketCause(RYL_SERVER_SOCKET_PATH).c_str());
    return false;
  }
  if (rc != 0) {
    NIMBREL_LOG(wisp::ERROR, "Service init error : %s", librylcmp_strerror(rc));
    return false;
  }
  NimbrelWorking::dir_attrib.clear();
  NimbrelWorking::file_attrib.clear();
  SetIdleLimitFromTests();
  FillOffsetMap();
  m_initialised = true;
  return true;
}

bool NimbrelService::RunService() {
  if (!m_initialised) return false;
  int rc = m_server->LoopStart();
  if (rc != 0) {
    NIMBREL_LOG(wisp::ERROR, "Service start error : %s", librylcmp_strerror(rc));
    return false;
  }
  m_running = true;
  NIMBREL_LOG(wisp::INFO, "Service ready to run....");
  while (m_running) {
    // The signal handler only records the request: stopping takes locks and
    // waits for the component's threads, which is the main thread's job.
    if (StopRequested()) {
      NIMBREL_LOG(wisp::INFO, "Stopping Service...");
      StopService();
      break;
    }
    for (int i = 0; i < 10 && !StopRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool NimbrelService::StopService() {
  if (!m_initialised) return false;
  int rc;
  if (m_running) {
    m_running = false;
    rc = m_server->LoopStop();
    if (rc == 0) rc = m_server->Unregister();
  } else {
    rc = m_server->Unregister();
  }
  if (rc != 0) {
    NIMBREL_LOG(wisp::ERROR, "Service stop error : %s", librylcmp_strerror(rc));
    return false;
  }
  m_server.reset();
  m_initialised = false;
  NIMBREL_LOG(wisp::INFO, "Service stop and free.");
  return true;
}

int RylMsgHandle(uint32_t cmd, const char* data, uint32_t len, void*) {
  NIMBREL_LOG(wisp::DEBUG, "Get Ryl Msg : cmd:%d,data:%s,len:%d\n", static_cast<int>(cmd), data ? data : "",
              static_cast<int>(len));
  return 0;
}

namespace {

void refuse(ryl::RYLServer* server, _msg_request req, uint16_t port, uint32_t code) {
  req.errId = code;
  server->ResponseError(req, port);
}

// The operation case the request's offset names; 0 when it names none.
uint32_t expectedCase(const _msg_request& req) {
  // A copy: find takes a reference, which may not bind to a member of the
  // packed record (it may lie at any address).
  const uint32_t offset = req.IdOffset;
  auto it = offset_map.find(offset);  // never inserts
  return it == offset_map.end() ? 0 : it->second;
}

}  // namespace

void ClientMsgHandle(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user) {
  auto* server = static_cast<ryl::RYLServer*>(user);
  if (server == nullptr) return;
  try {
    if (req.IdGroup != kIdGroup) return refuse(server, req, port, RYL_INVALID_ID_GROUP);
    if (expectedCase(req) == 0) return refuse(server, req, port, RYL_INVALID_ID_OFFSET);
    fileio::FileServiceProtocol request;
    fileio::FileServiceProtocolResponse response;
    // A payload that does not parse may hold a name without the mode behind
    // it (read as MWRITE): it must never reach an operation.
    if (!request.ParseFromArray(data, static_cast<int>(len))) {
      return refuse(server, req, port, RYL_DESERIALIZE_ERROR);
    }
    bool ran = false;
    switch (request.operation_case()) {
      case fileio::FileServiceProtocol::kFileRequest:
        ran = FileWorking(req, request.file_request(), response.mutable_file_response());
        break;
      case fileio::FileServiceProtocol::kDirRequest:
        ran = DirWorking(req, request.dir_request(), response.mutable_dir_response());
        break;
      default:
        break;
    }
    if (!ran) return refuse(server, req, port, RYL_DESERIALIZE_ERROR);
    std::string bytes;
    if (!response.SerializeToString(&bytes)) return refuse(server, req, port, RYL_DESERIALIZE_ERROR);
    server->ResponseMsg(req, port, bytes);
  } catch (const std::exception& e) {
    // Nothing may escape into the component library's thread.
    NIMBREL_LOG(wisp::ERROR, "request failed: %s", e.what());
    try {
      refuse(server, req, port, RYL_DESERIALIZE_ERROR);
    } catch (...) {
    }
  } catch (...) {
    try {
      refuse(server, req, port, RYL_DESERIALIZE_ERROR);
    } catch (...) {
    }
  }
}

#define NIMBREL_OP(caseName, field, op)                               \
  case caseName:                                                      \
    NimbrelWorking::op(request.field(), response->mutable_##field()); \
    return true;

// An open: what it opens counts against the client that asked.
#define NIMBREL_OPEN(caseName, field, op)                                             \
  case caseName:                                                                      \
    NimbrelWorking::op(request.field(), response->mutable_##field(), req.connection); \
    return true;

bool FileWorking(_msg_request req, const fileio::FileOperationRequest& request,
                 fileio::FileOperationResponse* response) {
  using R = fileio::FileOperationRequest;
  if (static_cast<uint32_t>(request.operation_case()) != expectedCase(req)) return false;
  switch (request.operation_case()) {
    NIMBREL_OPEN(R::kFileOpen, file_open, NimbrelFileOpen)
    NIMBREL_OP(R::kFileClose, file_close, NimbrelFileClose)
    NIMBREL_OP(R::kFileRead, file_read, NimbrelFileRead)
    NIMBREL_OP(R::kFileWrite, file_write, NimbrelFileWrite)
    NIMBREL_OP(R::kFileCopy, file_copy, NimbrelFileCopy)
    NIMBREL_OP(R::kFileDelete, file_delete, NimbrelFileDelete)
    NIMBREL_OP(R::kFileRename, file_rename, NimbrelFileRename)
    NIMBREL_OP(R::kFileSetPos, file_set_pos, NimbrelFileSetPos)
    NIMBREL_OP(R::kFileGetPos, file_get_pos, NimbrelFileGetPos)
    NIMBREL_OP(R::kFileEof, file_eof, NimbrelFileEof)
    NIMBREL_OP(R::kFileFlush, file_flush, NimbrelFileFlush)
    NIMBREL_OP(R::kFileGetAttrib, file_get_attrib, NimbrelFileGetAttrib)
    NIMBREL_OP(R::kFileGetSize, file_get_size, NimbrelFileGetSize)
    NIMBREL_OP(R::kFileGetTime, file_get_time, NimbrelFileGetTime)
    default:
      return false;
  }
}

bool DirWorking(_msg_request req, const fileio::DirectoryOperationRequest& request,
                fileio::DirectoryOperationResponse* response) {
  using R = fileio::DirectoryOperationRequest;
  if (static_cast<uint32_t>(request.operation_case()) != expectedCase(req)) return false;
  switch (request.operation_case()) {
    NIMBREL_OPEN(R::kDirOpen, dir_open, NimbrelDirOpen)
    NIMBREL_OP(R::kDirClose, dir_close, NimbrelDirClose)
    NIMBREL_OP(R::kDirList, dir_list, NimbrelDirList)
    NIMBREL_OP(R::kDirCreate, dir_create, NimbrelDirCreate)
    NIMBREL_OP(R::kDirCopy, dir_copy, NimbrelDirCopy)
    NIMBREL_OP(R::kDirRename, dir_rename, NimbrelDirRename)
    NIMBREL_OP(R::kDirRemove, dir_remove, NimbrelDirRemove)
    default:
      return false;
  }
}

}  // namespace nimbrel

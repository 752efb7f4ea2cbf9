#pragma once
// The file service: registers as component "nimbrel" on router port 506 and
// answers file and directory requests. The service object belongs to the
// main thread; requests run on the component's receive thread, one at a
// time (the operations' tables rely on that).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "asyncryl/RYLServer.h"
#include "fileio.pb.h"
#include "ryl/ryl_defaults.h"

namespace nimbrel {

namespace version {
extern const std::string kVersion;
extern const std::string kLastCommitHash;
extern const std::string kBranchName;
extern const std::string kCompileTime;
extern const std::string kCompileMachineName;
extern const std::string kCompileBuidUserName;
}  // namespace version

// Identifier offset -> operation case within its family.
extern std::unordered_map<uint32_t, uint32_t> offset_map;
// Offsets 1-14 name the file operations 1-14, offsets 15-21 the directory
// operations 1-7; the service fills the table when it starts.
void FillOffsetMap();

// Why a connection to the server's socket at path fails right now: the path
// and the system's error text, for the line that reports a failed start.
std::string ServerSocketCause(const char* path);

class NimbrelService {
 public:
  static NimbrelService& instance(bool);

  bool InitService();
  bool RunService();
  bool StopService();
  // What the signal handler records; the main thread acts on it.
  static void RequestStop() { s_stopRequested.store(true); }
  static bool StopRequested() { return s_stopRequested.load(); }

 private:
  NimbrelService() = default;

  std::shared_ptr<ryl::RYLServer> m_server;
  std::string m_module = "nimbrel";
  uint16_t m_port = RYL_FILE_SERVICE_PORT;
  uint32_t m_a = 0;
  std::string m_name = "nimbrel";
  bool m_running = false;
  bool m_initialised = false;
  static std::atomic<bool> s_stopRequested;
};

int RylMsgHandle(uint32_t cmd, const char* data, uint32_t len, void* user);
void ClientMsgHandle(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user);
bool FileWorking(_msg_request req, const fileio::FileOperationRequest& request,
                 fileio::FileOperationResponse* response);
bool DirWorking(_msg_request req, const fileio::DirectoryOperationRequest& request,
                fileio::DirectoryOperationResponse* response);

}  // namespace nimbrel

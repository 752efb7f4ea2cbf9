#pragma once
// Router port 200: files that clients upload. A file-information packet
// creates the target file and yields a stream identifier (SSRC); data packets
// carrying it, a sequence number and bytes follow, and the marked one closes
// the file. Each packet gets a 9-byte reply {type, ssrc or seq, error}, all
// numbers big-endian.
//
// An upload belongs to the connection that started it: its file is closed
// when that connection closes or after the stream has been idle for the idle
// limit, and only that connection (the same peer: the generation is checked)
// may send its chunks. Uploads over UDP are refused. Packets run on the
// loops of their connections; the table is guarded by the task's mutex.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rylcomm/conn/ConnRef.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/file/CFile.h"
#include "rylserver/task/TaskHandler.h"
#include "utils/thread_annotations.h"

class FileTask : public CTaskHandler, public IObserverConn {
 public:
  // Open uploads at most; beyond it a new one is refused with 0x3000.
  static constexpr size_t kMaxUploads = 64;
  static constexpr int kIdleSeconds = 30;
  static constexpr const char* kDefaultDir = "/var/tmp/ryl";

  FileTask(const char* name, int port);
  ~FileTask() override;

  int run(int port, unsigned IdGroup, unsigned IdOffset, const char* data, unsigned len) override;
  void NotifyConnEvent(IConnection* conn) override;

  // Tests shorten the idle limit.
  void set_idle_limit(std::chrono::milliseconds limit);
  size_t openUploads();

 private:
  struct Upload {
    std::shared_ptr<CFile> file;
    ConnRef owner;  // the connection that started it, as it was then
    uint32_t lastSeq;
    uint64_t written;
    uint32_t totalSize;
    std::chrono::steady_clock::time_point lastActive;
  };

  void dealFileInfo(const uint8_t* body, size_t m, IConnection* conn);
  void dealFileChunk(uint8_t mark, const uint8_t* body, size_t m, IConnection* conn);
  std::shared_ptr<CFile> createNewFile(const std::string& dir, const std::string& name, int* error);
  void reply(uint8_t type, uint32_t word, uint32_t error);
  // Closes the uploads idle past the limit.
  void sweepIdleLocked(std::chrono::steady_clock::time_point now) RYL_REQUIRES(m_mutex);

  utility::Mutex m_mutex;
  std::map<uint32_t, Upload> m_files RYL_GUARDED_BY(m_mutex);
  // The owners' connections, told of their closes.
  ObservedConns m_observed RYL_GUARDED_BY(m_mutex){this};
  std::chrono::milliseconds m_idleLimit RYL_GUARDED_BY(m_mutex){std::chrono::seconds(kIdleSeconds)};
};

#pragma once
// Router port 200: files that clients upload. A file-information packet
// starts an upload and yields a stream identifier (SSRC); data packets
// carrying it, a sequence number and bytes follow, and the marked one ends
// it. Each packet gets a 9-byte reply {type, ssrc or seq, error}, all numbers
// big-endian.
//
// The bytes go into a new file beside the target, which takes the target's
// place only when the marked chunk completes the size announced; an upload
// that ends any other way leaves the target as it was. Only a regular file
// (or a symbolic link, which is replaced, not followed) is ever replaced; in
// a directory the server may not write, a regular file it may write is
// written in place instead (CFile).
//
// An upload belongs to the connection that started it: it ends when that
// connection closes or after the stream has been idle for the idle limit,
// and only that connection (the same peer: the generation is checked) may
// send its chunks; one connection holds at most kMaxUploadsPerConn, and all
// connections of one peer address together kMaxUploadsPerAddress (loopback
// and unix-domain peers aside), so no peer takes the whole table. Uploads
// over UDP are refused. Packets run on the loops of their connections, and
// each loop that carries an upload ends the idle ones once a second; the
// table is guarded by the task's mutex and every upload's file by its own,
// so any thread may end any upload. All public calls are safe from any
// thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/conn/ConnRef.h"
#include "rylcomm/conn/IConnection.h"
#include "rylcomm/file/CFile.h"
#include "rylserver/task/TaskHandler.h"
#include "utils/thread_annotations.h"

class event_loop;

class FileTask : public CTaskHandler, public IObserverConn {
 public:
  // Open uploads at most, per connection and per peer address; beyond any
  // of them a new one is refused with 0x3000. An address holds a quarter of
  // the table: four connections' worth, however many it opens.
  static constexpr size_t kMaxUploads = 64;
  static constexpr size_t kMaxUploadsPerConn = 4;
  static constexpr size_t kMaxUploadsPerAddress = kMaxUploads / 4;
  // Of the table, the places only local peers (loopback, unix-domain) may
  // take: any other peer is refused once kMaxUploads - kLocalUploads are
  // open, so the device's own clients upload whatever the network holds.
  static constexpr size_t kLocalUploads = kMaxUploads / 8;
  static constexpr int kIdleSeconds = 30;
  static constexpr const char* kDefaultDir = "/var/tmp/ryl";

  FileTask(const char* name, int port, std::chrono::milliseconds idleLimit = std::chrono::seconds(kIdleSeconds));
  ~FileTask() override;

  int run(int port, unsigned IdGroup, unsigned IdOffset, const char* data, unsigned len) override;
  void NotifyConnEvent(IConnection* conn) override;

  void set_idle_limit(std::chrono::milliseconds limit);
  size_t openUploads();

 private:
  // One upload's file. Written, committed and discarded under its lock; an
  // upload that another thread ended meanwhile is found ended.
  struct Stream {
    explicit Stream(const std::string& target) : path(target), file(target.c_str()) {}
    const std::string path;  // the target
    utility::Mutex lock;
    CFile file RYL_GUARDED_BY(lock);
    bool ended RYL_GUARDED_BY(lock) = false;
  };
  using Streams = std::vector<std::shared_ptr<Stream>>;
  struct Upload {
    std::shared_ptr<Stream> stream;
    ConnRef owner;  // the connection that started it, as it was then
    uint32_t lastSeq;
    uint64_t written;
    uint32_t totalSize;
    std::chrono::steady_clock::time_point lastActive;
    // Its place in the address's share, given back when it leaves the table.
    libryl::conn::AddressShare::Place place;
  };

  void dealFileInfo(const uint8_t* body, size_t m, IConnection* conn);
  void dealFileChunk(uint8_t mark, const uint8_t* body, size_t m, IConnection* conn);
  std::shared_ptr<Stream> createNewFile(const std::string& dir, const std::string& name, int* error);
  void reply(uint8_t type, uint32_t word, uint32_t error);
  // Takes the uploads idle past the limit out of the table; the caller
  // discards them once the lock is released.
  void takeIdleLocked(std::chrono::steady_clock::time_point now, Streams& out) RYL_REQUIRES(m_mutex);
  // Takes ssrc's upload out of the table when it is still stream's.
  void forgetLocked(uint32_t ssrc, const std::shared_ptr<Stream>& stream) RYL_REQUIRES(m_mutex);
  size_t uploadsOfLocked(IConnection* conn) RYL_REQUIRES(m_mutex);
  // Ends an upload without its file taking the target's place.
  static void discard(Stream& stream);
  static void discardAll(Streams& streams);
  // The loop's once-a-second check: every task's idle uploads.
  static void expireTick(event_loop* loop, void* arg);
  static void expireAllTasks();

  utility::Mutex m_mutex;
  // Before the table: the uploads' places go back to it.
  libryl::conn::AddressShare m_addressShare{static_cast<int>(kMaxUploadsPerAddress)};
  std::map<uint32_t, Upload> m_files RYL_GUARDED_BY(m_mutex);
  // The owners' connections, told of their closes.
  ObservedConns m_observed RYL_GUARDED_BY(m_mutex){this};
  std::chrono::milliseconds m_idleLimit RYL_GUARDED_BY(m_mutex);
};

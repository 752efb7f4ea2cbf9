/*
 * Handles upload packets for one task. run parses each packet and dispatches it. dealFileInfo
 * checks the limits, creates the new file and registers it under a fresh SSRC. dealFileChunk
 * checks the owner, sequence and size, writes the bytes and commits on the marked chunk. Every
 * path that takes an upload out of the table collects its streams under the table lock and
 * discards them only after releasing it: connection close, idle expiry, errors and destruction. A
 * process-wide set of live tasks lets each loop's periodic tick expire idle uploads of every task.
 */
#include "rylserver/task/FileTask.h"

#include <netinet/in.h>

#include <set>
#include <utility>

#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/UploadCodec.h"
#include "rylcore/event_loop.h"
#include "utils/comm.h"
#include "utils/utils_log.h"

using namespace libryl::protocol;

namespace {

// The tasks alive, for the loops' once-a-second check (whose argument can
// name no task: a loop may outlive one). Never freed: a loop may still tick
// while the process exits.
struct LiveTasks {
  utility::Mutex mutex;
  std::set<FileTask*> tasks RYL_GUARDED_BY(mutex);
};
LiveTasks& live() {
  static LiveTasks* tasks = new LiveTasks;
  return *tasks;
}

}  // namespace

FileTask::FileTask(const char* name, int port, std::chrono::milliseconds idleLimit)
    : CTaskHandler(name, port), m_idleLimit(idleLimit) {
  LiveTasks& l = live();
  utility::LockGuard lock(l.mutex);
  l.tasks.insert(this);
}

// Leaving the live set first keeps a tick from locking this task's mutex while it is torn down.
FileTask::~FileTask() {
  {
    LiveTasks& l = live();
    utility::LockGuard lock(l.mutex);
    l.tasks.erase(this);
  }
  Streams ending;
  {
    utility::LockGuard lock(m_mutex);
    for (auto& entry : m_files) ending.push_back(entry.second.stream);
    m_files.clear();
  }
  discardAll(ending);
}

void FileTask::set_idle_limit(std::chrono::milliseconds limit) {
  utility::LockGuard lock(m_mutex);
  m_idleLimit = limit;
}

size_t FileTask::openUploads() {
  utility::LockGuard lock(m_mutex);
  return m_files.size();
}

int FileTask::run(int, unsigned, unsigned, const char* data, unsigned len) {
  UploadPacket packet;
  // A packet that does not parse gets no reply.
  if (!ParseUploadPacket(data, len, packet)) return -1;
  IConnection* conn = requestConnection();
  // A reply over UDP goes to whoever sent last, and an upload has no end there.
  if (conn != nullptr && conn->kind() == ConnKind::Udp) {
    RYL_ERROR("file upload over udp refused");
    return -1;
  }
  if (packet.type == kUploadInfo) {
    dealFileInfo(packet.body, packet.bodyLen, conn);
  } else if (packet.type == kUploadChunk) {
    // The mark is reduced to 0 or 1. Any other packet type is ignored and still returns 0.
    dealFileChunk(packet.mark ? 1 : 0, packet.body, packet.bodyLen, conn);
  }
  return 0;
}

void FileTask::reply(uint8_t type, uint32_t word, uint32_t error) {
  uint8_t out[kAnswerBytes];
  EncodeUploadAnswer(out, type, word, error);
  send_data(reinterpret_cast<const char*>(out), sizeof out);
}

void FileTask::discard(Stream& stream) {
  utility::LockGuard lock(stream.lock);
  // ended makes discard run once per stream. It also leaves a committed stream alone, since the
  // commit sets ended too.
  if (stream.ended) return;
  stream.ended = true;
  stream.file.DiscardFile();
}

void FileTask::discardAll(Streams& streams) {
  // Outside the table's lock: removing a file may wait for the disk.
  for (auto& s : streams) discard(*s);
  streams.clear();
}

void FileTask::NotifyConnEvent(IConnection* conn) {
  Streams ending;
  {
    utility::LockGuard lock(m_mutex);
    m_observed.forget(conn);
    for (auto it = m_files.begin(); it != m_files.end();) {
      // Matched by pointer, so only uploads of the connection being closed end here.
      if (it->second.owner.get() == conn) {
        RYL_INFO("upload ssrc:0x%x ended with its connection, file %s closed", it->first,
                 it->second.stream->path.c_str());
        ending.push_back(it->second.stream);
        it = m_files.erase(it);
      } else {
        ++it;
      }
    }
  }
  discardAll(ending);
}

void FileTask::takeIdleLocked(std::chrono::steady_clock::time_point now, Streams& out) {
  for (auto it = m_files.begin(); it != m_files.end();) {
    // The comparison is inclusive: with a 30-second limit, an upload last active at t is taken at
    // the first check from t+30s on.
    if (now - it->second.lastActive >= m_idleLimit) {
      RYL_WARN("upload ssrc:0x%x idle, file %s closed", it->first, it->second.stream->path.c_str());
      out.push_back(it->second.stream);
      it = m_files.erase(it);
    } else {
      ++it;
    }
  }
}

void FileTask::forgetLocked(uint32_t ssrc, const std::shared_ptr<Stream>& stream) {
  auto it = m_files.find(ssrc);
  // Comparing the stream keeps a later upload that reuses the SSRC from being removed on behalf of
  // an old one.
  if (it != m_files.end() && it->second.stream == stream) m_files.erase(it);
}

size_t FileTask::uploadsOfLocked(IConnection* conn) {
  const ConnRef peer = ConnRef::Of(conn);
  size_t n = 0;
  for (const auto& entry : m_files) {
    // Counted per peer, not per pointer: uploads of an earlier connection object still serving the
    // same peer count too.
    if (entry.second.owner.samePeer(peer)) ++n;
  }
  return n;
}

void FileTask::expireTick(event_loop*, void*) { expireAllTasks(); }

void FileTask::expireAllTasks() {
  const auto now = std::chrono::steady_clock::now();
  Streams idle;
  {
    LiveTasks& l = live();
    // The live set's lock is held across the whole scan, so no task can leave the set mid-scan.
    utility::LockGuard lock(l.mutex);
    for (FileTask* task : l.tasks) {
      utility::LockGuard taskLock(task->m_mutex);
      task->takeIdleLocked(now, idle);
    }
  }
  discardAll(idle);
}

std::shared_ptr<FileTask::Stream> FileTask::createNewFile(const std::string& dir, const std::string& name, int* error) {
  *error = RYL_CREATE_FILE_FAIL;
  // The directory is the client's to choose; the name is only a name, and
  // never one of the files that uploads are written into.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || CFile::IsTempName(name)) {
    RYL_ERROR("upload name \"%s\" refused", name.c_str());
    return nullptr;
  }
  // "/data/" or "/data" with "x" both give "/data/x"; an empty dir gives "/x".
  std::string path = !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
  if (path.size() > CFile::kMaxPath) {
    RYL_ERROR("upload path of %d bytes refused: at most %d", static_cast<int>(path.size()),
              static_cast<int>(CFile::kMaxPath));
    return nullptr;
  }
  auto stream = std::make_shared<Stream>(path);
  utility::LockGuard lock(stream->lock);
  // The error stays RYL_CREATE_FILE_FAIL and the stream is dropped.
  if (stream->file.CreateNewFile() != 0) return nullptr;
  *error = 0;
  return stream;
}

void FileTask::dealFileInfo(const uint8_t* body, size_t m, IConnection* conn) {
  const FileInfo info = ParseFileInfo(body, m);
  const uint32_t totalSize = info.totalSize, chunkSize = info.chunkSize, chunkNum = info.chunkNum;
  const std::string name = info.name, dir = info.hasDir ? info.dir : kDefaultDir;
  RYL_INFO("recv file info totalSize:%d,chunkSize:%d,chunkNum:%d", static_cast<int>(totalSize),
           static_cast<int>(chunkSize), static_cast<int>(chunkNum));
  const auto now = std::chrono::steady_clock::now();
  const libryl::conn::AddressShare::Peer peer = conn ? conn->peer() : libryl::conn::AddressShare::Peer();
  // With 64 places and 8 kept for local peers, a remote peer is refused once 56 are open, while a
  // local one (or no connection) may use all 64.
  const size_t most = conn == nullptr || IsLocalPeer(*conn) ? kMaxUploads : kMaxUploads - kLocalUploads;
  // Taken before the file is made: two connections of one address on two
  // loops cannot both pass for the last place.
  libryl::conn::AddressShare::Place place;
  Streams idle;
  bool tableFull, connFull, addressFull = false;
  size_t open = 0;
  {
    utility::LockGuard lock(m_mutex);
    takeIdleLocked(now, idle);
    open = m_files.size();
    tableFull = open >= most;
    connFull = uploadsOfLocked(conn) >= kMaxUploadsPerConn;
    // An address place is taken only once the other two checks pass, so a refused request holds
    // none.
    if (!tableFull && !connFull) addressFull = !m_addressShare.take(peer, place);
  }
  discardAll(idle);
  int error = RYL_CREATE_FILE_FAIL;
  std::shared_ptr<Stream> stream;
  // A remote peer refused with 56 open gets this message, naming 8 places kept for local peers.
  if (tableFull && open < kMaxUploads) {
    RYL_ERROR("upload refused: %d uploads open already, the other %d are kept for loopback and unix-domain peers",
              static_cast<int>(open), static_cast<int>(kMaxUploads - open));
  } else if (tableFull) {
    RYL_ERROR("upload refused: %d uploads open already", static_cast<int>(kMaxUploads));
  } else if (connFull) {
    RYL_ERROR("upload refused: %d uploads open on this connection already", static_cast<int>(kMaxUploadsPerConn));
  } else if (addressFull) {
    char from[INET6_ADDRSTRLEN];
    libryl::conn::AddressShare::Format(peer, from, sizeof from);
    RYL_ERROR("upload refused: %d uploads open from %s already", static_cast<int>(kMaxUploadsPerAddress), from);
  } else {
    stream = createNewFile(dir, name, &error);
  }
  uint32_t ssrc = 0;
  {
    utility::LockGuard lock(m_mutex);
    // A fresh identifier: never one that names an open upload, never 0.
    do {
      ssrc = utils_generateSSRC();
    } while (ssrc == 0 || m_files.count(ssrc) != 0);
    // Another loop may have filled the table (or what of it is open to this
    // peer) meanwhile.
    if (stream && m_files.size() >= most) {
      RYL_ERROR("upload refused: %d uploads open already", static_cast<int>(m_files.size()));
      // The refused stream joins idle, so its new file is discarded once the lock is released.
      idle.push_back(stream);
      stream.reset();
      error = RYL_CREATE_FILE_FAIL;
    }
    if (stream) {
      // lastSeq starts at 0, so the first chunk must carry seq 1. The address place moves into the
      // entry.
      m_files[ssrc] = Upload{stream, ConnRef::Of(conn), 0, 0, totalSize, now, std::move(place)};
      m_observed.observe(conn);
    }
  }
  discardAll(idle);
  // The loop carrying the upload ends it when it goes idle, whether or not
  // anything arrives.
  if (stream) {
    // has_periodic keeps one tick per loop. Without a current loop, idle uploads still end when a
    // later packet runs takeIdleLocked.
    event_loop* loop = event_loop::current();
    if (loop != nullptr && !loop->has_periodic(expireTick)) loop->add_periodic(expireTick, nullptr);
  }
  RYL_INFO("recv file info,name %s,dir %s,ssrc:0x%x,CreateFile Error:%d", name.c_str(), dir.c_str(), ssrc, error);
  // A refused request still gets a freshly drawn SSRC, which names no upload, together with its
  // nonzero error.
  reply(kUploadInfo, ssrc, static_cast<uint32_t>(error));
}

void FileTask::dealFileChunk(uint8_t mark, const uint8_t* body, size_t m, IConnection* conn) {
  // The reply's type byte repeats the chunk's mark.
  const uint8_t type = UploadTypeByte(kUploadChunk, mark != 0);
  const FileChunk chunk = ParseFileChunk(body, m);
  const uint32_t seq = chunk.seq, ssrc = chunk.ssrc;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Stream> stream;
  uint32_t lastSeq = 0;
  uint64_t written = 0;
  uint32_t totalSize = 0;
  Streams idle;
  {
    utility::LockGuard lock(m_mutex);
    takeIdleLocked(now, idle);
    auto it = m_files.find(ssrc);
    // Only the connection that started the upload, still serving that peer.
    if (it != m_files.end() && (conn ? it->second.owner.isNow(conn) : !it->second.owner)) {
      stream = it->second.stream;
      lastSeq = it->second.lastSeq;
      written = it->second.written;
      totalSize = it->second.totalSize;
    }
  }
  discardAll(idle);
  if (!stream) {
    RYL_ERROR("unknow ssrc:0x%x", ssrc);
    // Not 0: the sender must not take it for a stored chunk.
    reply(type, seq, RYL_INVALID_FILE_HANDLER);
    return;
  }
  const std::string& path = stream->path;
  // end removes the entry only while it still holds this stream, discards the file and replies
  // with the error.
  auto end = [&](const char* why, uint32_t error) {
    RYL_ERROR("upload ssrc:0x%x of %s ended: %s", ssrc, path.c_str(), why);
    {
      utility::LockGuard lock(m_mutex);
      forgetLocked(ssrc, stream);
    }
    discard(*stream);
    reply(type, seq, error);
  };
  // After seq 3 only 4 is accepted; a repeated 3 or a jump to 5 ends the upload.
  if (seq != lastSeq + 1) {
    end("a chunk out of sequence", RYL_TRANSFER_FAULT);
    return;
  }
  // Checked before anything is written: the size announced is all an
  // upload may take.
  if (written + chunk.dataLen > totalSize) {
    end("more bytes than announced", RYL_TRANSFER_FAULT);
    return;
  }
  uint32_t error = 0;
  {
    utility::LockGuard lock(stream->lock);
    if (stream->ended) {
      // Ended meanwhile on another thread (idle): like an unknown stream.
      error = RYL_INVALID_FILE_HANDLER;
    } else if (chunk.dataLen > 0) {
      const int n = static_cast<int>(chunk.dataLen);
      // Cleared first so a value left from an earlier call is never reported; the reply carries
      // the write's errno when set, otherwise RYL_WRITE_FILE_FAIL.
      tlsErrno = 0;
      const int wrote = stream->file.WriteBufferToFile(reinterpret_cast<const char*>(chunk.data), n);
      if (wrote != n) {
        error = tlsErrno != 0 ? static_cast<uint32_t>(tlsErrno) : static_cast<uint32_t>(RYL_WRITE_FILE_FAIL);
      }
    }
  }
  // Traces only every 500th chunk and the marked one.
  if (mark || seq % 500 == 0) {
    RYL_TRACE("%s recv file chunk,seq:%d,ssrc:0x%x,mark:%d", path.c_str(), static_cast<int>(seq), ssrc, mark);
  }
  if (error != 0) {
    end(error == RYL_INVALID_FILE_HANDLER ? "it was closed" : "a write failed", error);
    return;
  }
  written += chunk.dataLen;
  {
    utility::LockGuard lock(m_mutex);
    auto it = m_files.find(ssrc);
    // Updated only while the entry still holds this stream, so an upload ended meanwhile is not
    // revived. lastActive moves only on an accepted chunk.
    if (it != m_files.end() && it->second.stream == stream) {
      it->second.lastSeq = seq;
      it->second.written = written;
      it->second.lastActive = now;
    }
  }
  if (mark) {
    RYL_DEBUG("file:%s transfer over close handler", path.c_str());
    // With 1000 bytes announced, a marked chunk that brings the total to 1000 commits; 999 ends
    // the upload with RYL_TRANSFER_FAULT and leaves the target as it was.
    if (written != totalSize) {
      end("its size differs from the one announced", RYL_TRANSFER_FAULT);
      return;
    }
    {
      utility::LockGuard lock(m_mutex);
      // Removed from the table before committing, so idle expiry can no longer take this stream.
      forgetLocked(ssrc, stream);
    }
    utility::LockGuard lock(stream->lock);
    // If another thread discarded the stream after the write, the reply is an invalid handler
    // instead of a commit.
    if (stream->ended) {
      error = RYL_INVALID_FILE_HANDLER;
    } else {
      stream->ended = true;
      if (stream->file.CommitFile() != 0) error = RYL_WRITE_FILE_FAIL;
    }
  }
  reply(type, seq, error);
}

#include "rylserver/task/FileTask.h"

#include <vector>

#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/UploadCodec.h"
#include "utils/comm.h"
#include "utils/utils_log.h"

using namespace libryl::protocol;

FileTask::FileTask(const char* name, int port) : CTaskHandler(name, port) {}

FileTask::~FileTask() {
  utility::LockGuard lock(m_mutex);
  m_files.clear();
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
  if (!ParseUploadPacket(data, len, packet)) return -1;
  IConnection* conn = requestConnection();
  // A reply over UDP goes to whoever sent last, and an upload has no end there.
  if (conn != nullptr && conn->kind() == ConnKind::Udp) {
    RYL_DEBUG("file upload over udp refused");
    return -1;
  }
  if (packet.type == kUploadInfo) {
    dealFileInfo(packet.body, packet.bodyLen, conn);
  } else if (packet.type == kUploadChunk) {
    dealFileChunk(packet.mark ? 1 : 0, packet.body, packet.bodyLen, conn);
  }
  return 0;
}

void FileTask::reply(uint8_t type, uint32_t word, uint32_t error) {
  uint8_t out[kAnswerBytes];
  EncodeUploadAnswer(out, type, word, error);
  send_data(reinterpret_cast<const char*>(out), sizeof out);
}

void FileTask::NotifyConnEvent(IConnection* conn) {
  std::vector<std::shared_ptr<CFile>> closing;
  {
    utility::LockGuard lock(m_mutex);
    m_observed.forget(conn);
    for (auto it = m_files.begin(); it != m_files.end();) {
      if (it->second.owner.get() == conn) {
        RYL_INFO("upload ssrc:0x%x ended with its connection, file %s closed", it->first,
                 it->second.file->GetFileFullPath().c_str());
        closing.push_back(it->second.file);
        it = m_files.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed outside the lock: a close may wait for the disk.
  for (auto& f : closing) f->CloseFile();
}

void FileTask::sweepIdleLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = m_files.begin(); it != m_files.end();) {
    if (now - it->second.lastActive >= m_idleLimit) {
      RYL_WARN("upload ssrc:0x%x idle, file %s closed", it->first, it->second.file->GetFileFullPath().c_str());
      it->second.file->CloseFile();
      it = m_files.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<CFile> FileTask::createNewFile(const std::string& dir, const std::string& name, int* error) {
  *error = RYL_CREATE_FILE_FAIL;
  // The directory is the client's to choose; the name is only a name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    RYL_ERROR("upload name \"%s\" refused", name.c_str());
    return nullptr;
  }
  std::string path = !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
  if (path.size() > CFile::kMaxPath) {
    RYL_ERROR("upload path of %d bytes refused: at most %d", static_cast<int>(path.size()),
              static_cast<int>(CFile::kMaxPath));
    return nullptr;
  }
  auto file = std::make_shared<CFile>(path.c_str());
  if (file->CreateNewFile() != 0) return nullptr;
  *error = 0;
  return file;
}

void FileTask::dealFileInfo(const uint8_t* body, size_t m, IConnection* conn) {
  const FileInfo info = ParseFileInfo(body, m);
  const uint32_t totalSize = info.totalSize, chunkSize = info.chunkSize, chunkNum = info.chunkNum;
  const std::string name = info.name, dir = info.hasDir ? info.dir : kDefaultDir;
  RYL_INFO("recv file info totalSize:%d,chunkSize:%d,chunkNum:%d", static_cast<int>(totalSize),
           static_cast<int>(chunkSize), static_cast<int>(chunkNum));
  const auto now = std::chrono::steady_clock::now();
  uint32_t ssrc = 0;
  bool room;
  {
    utility::LockGuard lock(m_mutex);
    sweepIdleLocked(now);
    room = m_files.size() < kMaxUploads;
    // A fresh identifier: never one that names an open upload, never 0.
    do {
      ssrc = utils_generateSSRC();
    } while (ssrc == 0 || m_files.count(ssrc) != 0);
  }
  int error = RYL_CREATE_FILE_FAIL;
  std::shared_ptr<CFile> file;
  if (room) {
    file = createNewFile(dir, name, &error);
  } else {
    RYL_ERROR("upload refused: %d uploads open already", static_cast<int>(kMaxUploads));
  }
  if (file) {
    utility::LockGuard lock(m_mutex);
    m_files[ssrc] = Upload{file, ConnRef::Of(conn), 0, 0, totalSize, now};
    m_observed.observe(conn);
  }
  RYL_INFO("recv file info,name %s,dir %s,ssrc:0x%x,CreateFile Error:%d", name.c_str(), dir.c_str(), ssrc, error);
  reply(kUploadInfo, ssrc, static_cast<uint32_t>(error));
}

void FileTask::dealFileChunk(uint8_t mark, const uint8_t* body, size_t m, IConnection* conn) {
  const uint8_t type = UploadTypeByte(kUploadChunk, mark != 0);
  const FileChunk chunk = ParseFileChunk(body, m);
  const uint32_t seq = chunk.seq, ssrc = chunk.ssrc;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<CFile> file;
  uint32_t lastSeq = 0;
  {
    utility::LockGuard lock(m_mutex);
    sweepIdleLocked(now);
    auto it = m_files.find(ssrc);
    // Only the connection that started the upload, still serving that peer.
    if (it != m_files.end() && (conn ? it->second.owner.isNow(conn) : !it->second.owner)) {
      file = it->second.file;
      lastSeq = it->second.lastSeq;
    }
  }
  if (!file) {
    RYL_ERROR("unknow ssrc:0x%x", ssrc);
    // Not 0: the sender must not take it for a stored chunk.
    reply(type, seq, RYL_INVALID_FILE_HANDLER);
    return;
  }
  auto end = [&](const char* why, uint32_t error) {
    RYL_ERROR("upload ssrc:0x%x of %s ended: %s", ssrc, file->GetFileFullPath().c_str(), why);
    file->CloseFile();
    utility::LockGuard lock(m_mutex);
    m_files.erase(ssrc);
    reply(type, seq, error);
  };
  if (seq != lastSeq + 1) {
    end("a chunk out of sequence", RYL_TRANSFER_FAULT);
    return;
  }
  uint32_t error = 0;
  size_t wrote = 0;
  if (chunk.dataLen > 0) {
    const int n = static_cast<int>(chunk.dataLen);
    tlsErrno = 0;
    wrote = static_cast<size_t>(file->WriteBufferToFile(reinterpret_cast<const char*>(chunk.data), n));
    if (wrote != static_cast<size_t>(n)) {
      error = tlsErrno != 0 ? static_cast<uint32_t>(tlsErrno) : static_cast<uint32_t>(RYL_WRITE_FILE_FAIL);
    }
  }
  if (mark || seq % 500 == 0) {
    RYL_TRACE("%s recv file chunk,seq:%d,ssrc:0x%x,mark:%d", file->GetFileFullPath().c_str(), static_cast<int>(seq),
              ssrc, mark);
  }
  if (error != 0) {
    end("a write failed", error);
    return;
  }
  uint64_t written = 0;
  uint32_t totalSize = 0;
  {
    utility::LockGuard lock(m_mutex);
    auto it = m_files.find(ssrc);
    if (it != m_files.end() && it->second.file == file) {
      it->second.lastSeq = seq;
      it->second.written += wrote;
      it->second.lastActive = now;
      written = it->second.written;
      totalSize = it->second.totalSize;
    }
  }
  if (mark) {
    RYL_DEBUG("file:%s transfer over close handler", file->GetFileFullPath().c_str());
    if (file->CloseFile() != 0) {
      end("the file could not be closed whole", RYL_WRITE_FILE_FAIL);
      return;
    }
    if (written != totalSize) {
      end("its size differs from the one announced", RYL_TRANSFER_FAULT);
      return;
    }
    utility::LockGuard lock(m_mutex);
    m_files.erase(ssrc);
  }
  reply(type, seq, 0);
}

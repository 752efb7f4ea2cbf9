#include "rylclient/CFileTransfer.h"

#include <algorithm>
#include <cstring>

#include "rylclient/RylPeerConn.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/UploadCodec.h"
#include "rylcomm/RylDeviceId.h"
#include "utils/utils_log.h"

using namespace libryl::protocol;

CFileTransfer::CFileTransfer(int id, const _RylDeviceAddr& dev, uint32_t w1, uint32_t w2, const char* localPath,
                             const char* remoteDir, FileProgressCallback callback, void* user)
    : m_id(id),
      m_user(user),
      m_device(dev),
      m_callback(callback),
      m_w1(w1),
      m_w2(w2),
      m_packet(kChunkHeadBytes + kChunkBytes) {
  const std::string local = localPath ? localPath : "";
  m_remoteDir = remoteDir ? remoteDir : "";
  // Cut paths would name other files: refused instead.
  if (local.empty() || local.size() > CFile::kMaxPath || m_remoteDir.size() > CFile::kMaxPath) {
    RYL_ERROR("upload of \"%s\" to \"%s\" refused: paths hold at most %d bytes", local.c_str(), m_remoteDir.c_str(),
              static_cast<int>(CFile::kMaxPath));
    m_error = RYL_INVALID_PARAM;
    m_end = true;
    return;
  }
  const size_t slash = local.rfind('/');
  m_name = slash == std::string::npos ? local : local.substr(slash + 1);
  if (m_name.empty() || m_name.size() > kInfoTextMax) {
    m_error = RYL_INVALID_PARAM;
    m_end = true;
    return;
  }
  m_file = std::make_shared<CFile>(local.c_str());
  if (m_file->OpenFile() != 0) {
    m_error = RYL_OPEN_FILE_FAIL;
    m_end = true;
    return;
  }
  const uint32_t size = m_file->GetFileSizeByte();
  m_chunkCount = size == 0 ? 0 : static_cast<uint32_t>(((static_cast<uint64_t>(size) - 1) >> 13) + 1);
  RYL_TRACE("file Size:%ld,chunk num:%d", static_cast<long>(size), static_cast<int>(m_chunkCount));
}

std::string CFileTransfer::GetRemoteDeviceId() const { return ToString(m_device.id); }

bool CFileTransfer::notifyQueued() {
  NotifyProgress(0);
  if (m_end) m_finalSent = true;  // the file did not open: status 0 with its error is the last word
  return !m_cancelled;
}

void CFileTransfer::NotifyProgress(int status) {
  if (m_callback == nullptr || m_cancelled || m_finalSent) return;
  const bool final = status == 2 || status == 3;
  float progress = m_chunkCount ? static_cast<float>(m_sequence) / static_cast<float>(m_chunkCount) : 0.0f;
  if (status == 2) progress = 1.0f;
  if (progress < m_progress) progress = m_progress;
  m_progress = progress;
  if (final) m_finalSent = true;
  if (m_callback(m_device.id, m_id, progress, m_error, status, m_user) == -1) {
    m_cancelled = true;
    m_end = true;
  }
}

void CFileTransfer::fail(int error) {
  m_error = error;
  m_end = true;
  m_status = 3;
  NotifyProgress(3);
}

bool CFileTransfer::exchange(IRylPeerConnection* conn, const char* packet, uint32_t len, uint8_t expectType,
                             uint32_t expectSeq) {
  if (conn == nullptr || conn->Send(m_device.port, 0, 0, packet, static_cast<int>(len), kAnswerWaitMs) <= 0) {
    fail(RYL_TRANSFER_FAULT);
    return false;
  }
  char answer[1024] = {0};
  const int got = conn->Recv(nullptr, answer, sizeof answer, kAnswerWaitMs);
  UploadAnswer a;
  // Only the answer to this packet counts; anything else means the stream
  // is out of step with the device.
  // Recv gives the frame's length also when it had to cut the frame to the
  // buffer: only the bytes held are parsed.
  const uint64_t held = got < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(got), sizeof answer);
  if (!ParseUploadAnswer(answer, held, a) || a.type != expectType || (a.type == kUploadChunk && a.word != expectSeq)) {
    fail(RYL_TRANSFER_FAULT);
    return false;
  }
  const bool marked = a.mark;
  const uint32_t error = a.error;
  if (a.type == kUploadInfo) SetSSRC(a.word);
  if (error != 0) {
    // The receiver has ended (or never had) the stream: the link is in step.
    fail(static_cast<int>(error));
    return true;
  }
  if (marked) {
    m_end = true;
    m_status = 2;
    NotifyProgress(2);
    return true;
  }
  m_status = 1;
  NotifyProgress(1);
  // A cancel from the callback leaves the receiver's stream open: reset.
  return !m_end;
}

bool CFileTransfer::SendFile(IRylPeerConnection* conn) {
  if (m_end || !m_file) return true;
  char* p = m_packet.data();
  memset(p, 0, m_packet.size());
  if (m_infoPending) {
    m_infoPending = false;
    m_status = 1;
    FileInfo info;
    info.totalSize = m_file->GetFileSizeByte();
    info.chunkSize = kChunkBytes;
    info.chunkNum = m_chunkCount;
    info.name = m_name;
    info.dir = m_remoteDir;
    const uint64_t len = EncodeFileInfo(p, m_packet.size(), m_w1, m_w2, info);
    if (len == 0) {
      // Name and directory were bounded when the transfer was made.
      fail(RYL_INVALID_PARAM);
      return true;
    }
    return exchange(conn, p, static_cast<uint32_t>(len), kUploadInfo, 0);
  }
  // An empty file is one empty marked chunk: the receiver closes on the mark.
  int n = 0;
  if (m_file->GetFileSizeByte() > 0) {
    tlsErrno = 0;
    n = m_file->ReadFileToBuffer(p + kChunkHeadBytes, static_cast<int>(kChunkBytes));
    if (n == 0 && tlsErrno == RYL_READ_FILE_FAIL) {
      fail(RYL_READ_FILE_FAIL);
      return false;
    }
  }
  m_sent += static_cast<uint64_t>(n);
  const bool last = m_file->IsEof() || m_sent >= m_file->GetFileSizeByte();
  const uint32_t seq = ++m_sequence;
  const uint64_t len =
      EncodeFileChunk(p, m_packet.size(), m_w1, m_w2, last, seq, m_ssrc, p + kChunkHeadBytes, static_cast<uint64_t>(n));
  if (last) m_file->CloseFile();
  return exchange(conn, p, static_cast<uint32_t>(len), kUploadChunk, seq);
}

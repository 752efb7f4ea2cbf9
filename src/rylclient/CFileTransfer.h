#pragma once
// One upload of a local file to a device's file-upload service (port 200 by
// default): an information packet, then the file in chunks of 8192 bytes,
// each packet answered before the next goes out. Made by RylFileTransfer,
// run packet by packet on the upload thread (CFileThread).
//
// Every answer is matched by its type and sequence number. An error answer,
// a lost packet or answer, a local read error or a cancel end the transfer;
// a transfer that ends before its marked chunk was answered resets the
// device connection, so the receiver closes its stream. The callback gets
// status 0 first, then 1 per answer, then exactly one final 2 or 3; nothing
// after a callback returned -1; progress never goes back.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ryl/ryl_types.h"
#include "rylcomm/file/CFile.h"

class IRylPeerConnection;

class CFileTransfer {
 public:
  static constexpr uint32_t kChunkBytes = 8192;
  static constexpr int kAnswerWaitMs = 1000;

  CFileTransfer(int id, const _RylDeviceAddr& dev, uint32_t w1, uint32_t w2, const char* localPath,
                const char* remoteDir, FileProgressCallback callback, void* user);

  int id() const { return m_id; }
  const _RylDeviceAddr& device() const { return m_device; }
  // Reports status 0 (on the caller's thread): false when the callback cancelled.
  bool notifyQueued();
  // One packet and its answer on conn (null: no connection, a failure).
  // False when the connection must be reset (a packet or its answer went
  // missing, or the transfer ended before its end).
  bool SendFile(IRylPeerConnection* conn);
  bool IsTransferEnd() const { return m_end; }
  // Ends the transfer unsent (the queue could not take it).
  void cancelQuietly() {
    m_end = true;
    m_finalSent = true;
  }

  uint32_t GetSSRC() const { return m_ssrc; }
  void SetSSRC(uint32_t ssrc) { m_ssrc = ssrc; }
  std::string GetRemoteDeviceId() const;
  uint32_t chunkCount() const { return m_chunkCount; }

 private:
  bool exchange(IRylPeerConnection* conn, const char* packet, uint32_t len, uint8_t expectType, uint32_t expectSeq);
  void fail(int error);
  // Calls the callback unless a final report or a cancel came before.
  void NotifyProgress(int status);

  bool m_infoPending = true;
  bool m_end = false;
  bool m_finalSent = false;
  bool m_cancelled = false;
  uint8_t m_status = 0;
  int m_id;
  uint32_t m_sequence = 0;
  uint32_t m_chunkCount = 0;
  uint32_t m_ssrc = 0;
  int m_error = 0;
  uint64_t m_sent = 0;
  float m_progress = 0;
  void* m_user;
  _RylDeviceAddr m_device;
  FileProgressCallback m_callback;
  std::shared_ptr<CFile> m_file;
  std::string m_name;
  std::string m_remoteDir;
  uint32_t m_w1, m_w2;
  std::vector<char> m_packet;
};

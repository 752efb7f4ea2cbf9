#include "rylcomm/protocol/UploadCodec.h"

#include <cstring>

namespace libryl {
namespace protocol {

uint32_t ReadBe32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         static_cast<uint32_t>(b[3]);
}

void WriteBe32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

namespace {

// A text field of at most len bytes that ends early at a NUL.
std::string textField(const uint8_t* p, uint64_t len) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, static_cast<size_t>(len)));
}

void writeHead(uint8_t* out, uint32_t w1, uint32_t w2, uint8_t typeByte) {
  WriteBe32(out + kUploadWordsAt, w1);
  WriteBe32(out + kUploadWordsAt + 4, w2);
  out[kUploadTypeAt] = typeByte;
}

}  // namespace

bool ParseUploadPacket(const void* data, uint64_t len, UploadPacket& out) {
  if (data == nullptr || len < kUploadBodyAt) return false;
  const auto* b = static_cast<const uint8_t*>(data);
  out.w1 = ReadBe32(b + kUploadWordsAt);
  out.w2 = ReadBe32(b + kUploadWordsAt + 4);
  out.type = b[kUploadTypeAt] & kUploadTypeMask;
  out.mark = (b[kUploadTypeAt] & kUploadEndMark) != 0;
  out.body = b + kUploadBodyAt;
  out.bodyLen = len - kUploadBodyAt;
  return true;
}

FileInfo ParseFileInfo(const uint8_t* body, uint64_t len) {
  FileInfo info;
  if (body == nullptr) return info;
  if (len > kInfoDirLenAt) {
    info.nameLen = body[kInfoNameLenAt];
    info.dirLen = body[kInfoDirLenAt];
  }
  if (len >= kInfoChunkNumAt + 4) {
    info.totalSize = ReadBe32(body + kInfoTotalSizeAt);
    info.chunkSize = ReadBe32(body + kInfoChunkSizeAt);
    info.chunkNum = ReadBe32(body + kInfoChunkNumAt);
  }
  const uint64_t nameEnd = uint64_t{kInfoNameAt} + info.nameLen;
  const uint64_t dirEnd = nameEnd + info.dirLen;
  if (len >= nameEnd) info.name = textField(body + kInfoNameAt, info.nameLen);
  if (info.dirLen > 0 && len >= dirEnd) {
    info.hasDir = true;
    info.dir = textField(body + nameEnd, info.dirLen);
  }
  return info;
}

uint64_t EncodeFileInfo(void* out, uint64_t capacity, uint32_t w1, uint32_t w2, const FileInfo& info) {
  if (out == nullptr || info.name.size() > kInfoTextMax || info.dir.size() > kInfoTextMax) return 0;
  const uint64_t total = uint64_t{kInfoHeadBytes} + info.name.size() + info.dir.size();
  if (total > capacity) return 0;
  auto* p = static_cast<uint8_t*>(out);
  writeHead(p, w1, w2, kUploadInfo);
  uint8_t* body = p + kUploadBodyAt;
  body[kInfoNameLenAt] = static_cast<uint8_t>(info.name.size());
  body[kInfoDirLenAt] = static_cast<uint8_t>(info.dir.size());
  WriteBe32(body + kInfoTotalSizeAt, info.totalSize);
  WriteBe32(body + kInfoChunkSizeAt, info.chunkSize);
  WriteBe32(body + kInfoChunkNumAt, info.chunkNum);
  if (!info.name.empty()) memcpy(body + kInfoNameAt, info.name.data(), info.name.size());
  if (!info.dir.empty()) memcpy(body + kInfoNameAt + info.name.size(), info.dir.data(), info.dir.size());
  return total;
}

FileChunk ParseFileChunk(const uint8_t* body, uint64_t len) {
  FileChunk chunk;
  if (body == nullptr) return chunk;
  if (len >= kChunkSeqAt + 4) chunk.seq = ReadBe32(body + kChunkSeqAt);
  if (len >= kChunkSsrcAt + 4) chunk.ssrc = ReadBe32(body + kChunkSsrcAt);
  if (len > kChunkDataAt) {
    chunk.data = body + kChunkDataAt;
    chunk.dataLen = len - kChunkDataAt;
  }
  return chunk;
}

uint64_t EncodeFileChunk(void* out, uint64_t capacity, uint32_t w1, uint32_t w2, bool last, uint32_t seq, uint32_t ssrc,
                         const void* data, uint64_t len) {
  if (out == nullptr || (len > 0 && data == nullptr)) return 0;
  const uint64_t total = uint64_t{kChunkHeadBytes} + len;
  if (total > capacity) return 0;
  auto* p = static_cast<uint8_t*>(out);
  writeHead(p, w1, w2, UploadTypeByte(kUploadChunk, last));
  uint8_t* body = p + kUploadBodyAt;
  WriteBe32(body + kChunkSeqAt, seq);
  WriteBe32(body + kChunkSsrcAt, ssrc);
  if (len > 0 && data != body + kChunkDataAt) memmove(body + kChunkDataAt, data, static_cast<size_t>(len));
  return total;
}

void EncodeUploadAnswer(uint8_t (&out)[kAnswerBytes], uint8_t typeByte, uint32_t word, uint32_t error) {
  out[kAnswerTypeAt] = typeByte;
  WriteBe32(out + kAnswerWordAt, word);
  WriteBe32(out + kAnswerErrorAt, error);
}

bool ParseUploadAnswer(const void* data, uint64_t len, UploadAnswer& out) {
  if (data == nullptr || len < kAnswerBytes) return false;
  const auto* b = static_cast<const uint8_t*>(data);
  out.type = b[kAnswerTypeAt] & kUploadTypeMask;
  out.mark = (b[kAnswerTypeAt] & kUploadEndMark) != 0;
  out.word = ReadBe32(b + kAnswerWordAt);
  out.error = ReadBe32(b + kAnswerErrorAt);
  return true;
}

}  // namespace protocol
}  // namespace libryl

/*
 * Builds and reads the upload packets described in UploadCodec.h. Each packet is a 9-byte common
 * head (two big-endian words, then a type byte whose low seven bits hold the type and whose top
 * bit holds the end mark), followed by an information or chunk body. There is also a separate
 * 9-byte answer. ParseUploadPacket splits a packet into head and body, and the body then goes to
 * ParseFileInfo or ParseFileChunk according to its type. Parsed bodies and chunk data point into
 * the caller's bytes, so those bytes must outlive the records.
 */
#include "rylcomm/protocol/UploadCodec.h"

#include <cstring>

#include "rylcomm/protocol/ByteOrder.h"

namespace libryl {
namespace protocol {

namespace {

// A text field of at most len bytes that ends early at a NUL.
std::string textField(const uint8_t* p, uint64_t len) {
  // strnlen stops at len, so a field without a NUL is taken whole and nothing past it is read;
  // with a NUL at byte 3 of 8, the string has 3 characters.
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, static_cast<size_t>(len)));
}

// Both encoders start here; the type byte must already carry the mark, as UploadTypeByte builds it
// for chunks.
void writeHead(uint8_t* out, uint32_t w1, uint32_t w2, uint8_t typeByte) {
  StoreNet32(out + kUploadWordsAt, w1);
  StoreNet32(out + kUploadWordsAt + 4, w2);
  out[kUploadTypeAt] = typeByte;
}

}  // namespace

bool ParseUploadPacket(const void* data, uint64_t len, UploadPacket& out) {
  // Fewer than 9 bytes cannot hold the type byte, so out is left untouched. For example, a type
  // byte of 0x82 yields type 2 with the mark set.
  if (data == nullptr || len < kUploadBodyAt) return false;
  const auto* b = static_cast<const uint8_t*>(data);
  out.w1 = LoadNet32(b + kUploadWordsAt);
  out.w2 = LoadNet32(b + kUploadWordsAt + 4);
  out.type = b[kUploadTypeAt] & kUploadTypeMask;
  out.mark = (b[kUploadTypeAt] & kUploadEndMark) != 0;
  out.body = b + kUploadBodyAt;
  out.bodyLen = len - kUploadBodyAt;
  return true;
}

FileInfo ParseFileInfo(const uint8_t* body, uint64_t len) {
  FileInfo info;
  if (body == nullptr) return info;
  // Two bytes are enough for both lengths; below 14 bytes the three numbers stay 0.
  if (len > kInfoDirLenAt) {
    info.nameLen = body[kInfoNameLenAt];
    info.dirLen = body[kInfoDirLenAt];
  }
  if (len >= kInfoChunkNumAt + 4) {
    info.totalSize = LoadNet32(body + kInfoTotalSizeAt);
    info.chunkSize = LoadNet32(body + kInfoChunkSizeAt);
    info.chunkNum = LoadNet32(body + kInfoChunkNumAt);
  }
  // Computed in 64 bits from the announced lengths. For example, nameLen 5 and dirLen 3 give
  // nameEnd 19 and dirEnd 22, so a 20-byte body yields the name but no directory, and hasDir stays
  // false.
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
  // The 255 limit keeps each length within its single length byte.
  if (out == nullptr || info.name.size() > kInfoTextMax || info.dir.size() > kInfoTextMax) return 0;
  // 23 bytes of head and fixed fields, then the name and the directory with no terminator.
  const uint64_t total = uint64_t{kInfoHeadBytes} + info.name.size() + info.dir.size();
  if (total > capacity) return 0;
  auto* p = static_cast<uint8_t*>(out);
  writeHead(p, w1, w2, kUploadInfo);
  uint8_t* body = p + kUploadBodyAt;
  body[kInfoNameLenAt] = static_cast<uint8_t>(info.name.size());
  body[kInfoDirLenAt] = static_cast<uint8_t>(info.dir.size());
  StoreNet32(body + kInfoTotalSizeAt, info.totalSize);
  StoreNet32(body + kInfoChunkSizeAt, info.chunkSize);
  StoreNet32(body + kInfoChunkNumAt, info.chunkNum);
  if (!info.name.empty()) memcpy(body + kInfoNameAt, info.name.data(), info.name.size());
  if (!info.dir.empty()) memcpy(body + kInfoNameAt + info.name.size(), info.dir.data(), info.dir.size());
  return total;
}

FileChunk ParseFileChunk(const uint8_t* body, uint64_t len) {
  FileChunk chunk;
  if (body == nullptr) return chunk;
  if (len >= kChunkSeqAt + 4) chunk.seq = LoadNet32(body + kChunkSeqAt);
  if (len >= kChunkSsrcAt + 4) chunk.ssrc = LoadNet32(body + kChunkSsrcAt);
  if (len > kChunkDataAt) {
    chunk.data = body + kChunkDataAt;
    chunk.dataLen = len - kChunkDataAt;
  }
  return chunk;
}

uint64_t EncodeFileChunk(void* out, uint64_t capacity, uint32_t w1, uint32_t w2, bool last, uint32_t seq, uint32_t ssrc,
                         const void* data, uint64_t len) {
  if (out == nullptr || (len > 0 && data == nullptr)) return 0;
  // 17 bytes come before the data: 9 of head, 4 of sequence number and 4 of stream identifier.
  const uint64_t total = uint64_t{kChunkHeadBytes} + len;
  if (total > capacity) return 0;
  auto* p = static_cast<uint8_t*>(out);
  writeHead(p, w1, w2, UploadTypeByte(kUploadChunk, last));
  uint8_t* body = p + kUploadBodyAt;
  StoreNet32(body + kChunkSeqAt, seq);
  StoreNet32(body + kChunkSsrcAt, ssrc);
  // memmove allows the source to overlap the destination; when the caller has already placed the
  // data at out + 17, the copy is skipped.
  if (len > 0 && data != body + kChunkDataAt) memmove(body + kChunkDataAt, data, static_cast<size_t>(len));
  return total;
}

void EncodeUploadAnswer(uint8_t (&out)[kAnswerBytes], uint8_t typeByte, uint32_t word, uint32_t error) {
  out[kAnswerTypeAt] = typeByte;
  StoreNet32(out + kAnswerWordAt, word);
  StoreNet32(out + kAnswerErrorAt, error);
}

bool ParseUploadAnswer(const void* data, uint64_t len, UploadAnswer& out) {
  if (data == nullptr || len < kAnswerBytes) return false;
  const auto* b = static_cast<const uint8_t*>(data);
  // The mark is split off the same way as in ParseUploadPacket, so an answer echoing a last chunk
  // reads as type 2 with mark true.
  out.type = b[kAnswerTypeAt] & kUploadTypeMask;
  out.mark = (b[kAnswerTypeAt] & kUploadEndMark) != 0;
  out.word = LoadNet32(b + kAnswerWordAt);
  out.error = LoadNet32(b + kAnswerErrorAt);
  return true;
}

}  // namespace protocol
}  // namespace libryl

#pragma once
// The file-upload packets: the information packet that opens an upload, the
// chunk packets that carry its bytes, and the 9-byte answer to either. They
// travel as the payload of a frame to the upload port; every number in them
// is big-endian. The sender and the receiver build and read them only here.
//
// Stateless functions and plain records: safe from any thread. A parse
// never reads past the bytes it is given (lengths are compared in 64 bits).
#include <cstdint>
#include <string>

namespace libryl {
namespace protocol {

// Every packet: two words of the sender's (the receiver ignores them), then
// a type byte whose top bit marks the last chunk, then the body.
constexpr uint32_t kUploadWordsAt = 0;
constexpr uint32_t kUploadTypeAt = 8;
constexpr uint32_t kUploadBodyAt = 9;
constexpr uint8_t kUploadTypeMask = 0x7F;
constexpr uint8_t kUploadEndMark = 0x80;
enum UploadType : uint8_t { kUploadInfo = 1, kUploadChunk = 2 };

// The information packet's body, from kUploadBodyAt: the two lengths, the
// three announced numbers, then the name and the directory unterminated.
constexpr uint32_t kInfoNameLenAt = 0;
constexpr uint32_t kInfoDirLenAt = 1;
constexpr uint32_t kInfoTotalSizeAt = 2;
constexpr uint32_t kInfoChunkSizeAt = 6;
constexpr uint32_t kInfoChunkNumAt = 10;
constexpr uint32_t kInfoNameAt = 14;
constexpr uint32_t kInfoHeadBytes = kUploadBodyAt + kInfoNameAt;  // the packet up to the name
// A length byte's reach.
constexpr uint32_t kInfoTextMax = 255;

// The chunk packet's body: sequence number, stream identifier, data.
constexpr uint32_t kChunkSeqAt = 0;
constexpr uint32_t kChunkSsrcAt = 4;
constexpr uint32_t kChunkDataAt = 8;
constexpr uint32_t kChunkHeadBytes = kUploadBodyAt + kChunkDataAt;  // the packet up to the data

// The answer: the type byte (with the mark echoed after a chunk), the new
// stream identifier or the chunk's sequence number, the error.
constexpr uint32_t kAnswerTypeAt = 0;
constexpr uint32_t kAnswerWordAt = 1;
constexpr uint32_t kAnswerErrorAt = 5;
constexpr uint32_t kAnswerBytes = 9;

inline uint8_t UploadTypeByte(uint8_t type, bool mark) {
  return static_cast<uint8_t>((type & kUploadTypeMask) | (mark ? kUploadEndMark : 0));
}

// A packet cut into its common head and its body (body points into the
// caller's bytes).
struct UploadPacket {
  uint32_t w1 = 0;
  uint32_t w2 = 0;
  uint8_t type = 0;  // without the mark
  bool mark = false;
  const uint8_t* body = nullptr;
  uint64_t bodyLen = 0;
};
// False when the packet does not reach its type byte (nothing is filled).
bool ParseUploadPacket(const void* data, uint64_t len, UploadPacket& out);

struct FileInfo {
  uint32_t totalSize = 0;
  uint32_t chunkSize = 0;
  uint32_t chunkNum = 0;
  uint8_t nameLen = 0;  // as announced
  uint8_t dirLen = 0;
  std::string name;  // up to a NUL among its bytes
  // Set when the directory field is announced (dirLen > 0) and held whole.
  bool hasDir = false;
  std::string dir;
};
// The body of an information packet. Each field is taken only when the body
// holds it whole; what is not there stays 0 or empty.
FileInfo ParseFileInfo(const uint8_t* body, uint64_t len);
// The whole information packet into out: its size, or 0 when name or dir is
// longer than a length byte holds or out has fewer than that many bytes.
// hasDir is not looked at: the directory goes as it is, empty or not.
uint64_t EncodeFileInfo(void* out, uint64_t capacity, uint32_t w1, uint32_t w2, const FileInfo& info);

struct FileChunk {
  uint32_t seq = 0;
  uint32_t ssrc = 0;
  const uint8_t* data = nullptr;  // into the caller's bytes; null when none
  uint64_t dataLen = 0;
};
// The body of a chunk packet; the numbers stay 0 when the body is too short.
FileChunk ParseFileChunk(const uint8_t* body, uint64_t len);
// The whole chunk packet into out: its size, or 0 when it does not fit. The
// data may already sit at out + kChunkHeadBytes (then nothing is copied).
uint64_t EncodeFileChunk(void* out, uint64_t capacity, uint32_t w1, uint32_t w2, bool last, uint32_t seq, uint32_t ssrc,
                         const void* data, uint64_t len);

struct UploadAnswer {
  uint8_t type = 0;  // without the mark
  bool mark = false;
  uint32_t word = 0;  // stream identifier after an information packet, else the sequence number
  uint32_t error = 0;
};
// typeByte goes as given (type and mark).
void EncodeUploadAnswer(uint8_t (&out)[kAnswerBytes], uint8_t typeByte, uint32_t word, uint32_t error);
// False (nothing filled) when fewer than kAnswerBytes are held.
bool ParseUploadAnswer(const void* data, uint64_t len, UploadAnswer& out);

}  // namespace protocol
}  // namespace libryl

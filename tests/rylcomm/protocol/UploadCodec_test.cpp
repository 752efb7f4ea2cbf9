/*
 * Pins the byte layout of upload packets and answers and checks their parsers on cut-short or
 * oversized input. Every packet starts with two 4-byte words and a type byte whose high bit marks
 * the last chunk; the body then holds file information or a chunk. Encoders write into a caller's
 * buffer and return the bytes written, or 0 with nothing written when the packet does not fit.
 * Parsers fill a field only when it is whole, and run on exactly sized heap copies so a sanitizer
 * build reports any over-read.
 */
#include "rylcomm/protocol/UploadCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"

using namespace libryl::protocol;

namespace {

// Two hex digits at a time; a trailing odd digit is dropped.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The bytes in a heap block of exactly their size, so that a read past the
// end is a fault the sanitizer build reports.
struct Exact {
  // One byte is allocated for an empty string so p is never null, while len stays 0.
  explicit Exact(const std::string& bytes) : len(bytes.size()), p(new uint8_t[bytes.size() ? bytes.size() : 1]) {
    if (len) memcpy(p.get(), bytes.data(), len);
  }
  uint64_t len;
  std::unique_ptr<uint8_t[]> p;
};

FileInfo info(uint32_t total, uint32_t chunk, uint32_t num, std::string name, std::string dir) {
  FileInfo i;
  i.totalSize = total;
  i.chunkSize = chunk;
  i.chunkNum = num;
  i.name = std::move(name);
  i.dir = std::move(dir);
  return i;
}

// Numbers go high byte first: total 8193 is 00002001 and sequence 1 is 00000001. The information
// type byte is 01; a chunk is 02, or 82 when last.
TEST(UploadCodec, PacketsByteForByte) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  std::vector<uint8_t> buf(64);
  // Only the n bytes the encoder reports are kept, so a refusal gives an empty string.
  auto infoBytes = [&](uint32_t w1, uint32_t w2, const FileInfo& i) {
    uint64_t n = EncodeFileInfo(buf.data(), buf.size(), w1, w2, i);
    return std::string(reinterpret_cast<char*>(buf.data()), n);
  };
  // The two words are fixed, so every chunk expectation begins 0102030405060708.
  auto chunkBytes = [&](bool last, uint32_t seq, uint32_t ssrc, const std::string& data) {
    uint64_t n =
        EncodeFileChunk(buf.data(), buf.size(), 0x01020304, 0x05060708, last, seq, ssrc, data.data(), data.size());
    return std::string(reinterpret_cast<char*>(buf.data()), n);
  };
  // An answer fills exactly kAnswerBytes, 1 + 4 + 4 = 9, with no words in front.
  auto answerBytes = [](uint8_t type, uint32_t word, uint32_t error) {
    uint8_t out[kAnswerBytes];
    EncodeUploadAnswer(out, type, word, error);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  };
  // In the information packets the length bytes 05 04 count "a.txt" and "/tmp"; an empty directory
  // is length 0 with no bytes.
  const Case cases[] = {
      // w1 w2 | type 1 | nameLen dirLen | total chunk count | name | dir
      {"information, name and directory", infoBytes(0x11223344, 0x55667788, info(8193, 8192, 2, "a.txt", "/tmp")),
       "1122334455667788"
       "01"
       "0504"
       "000020010000200000000002"
       "612e747874"
       "2f746d70"},
      {"information, no directory", infoBytes(0, 0, info(0, 8192, 0, "b", "")),
       "0000000000000000"
       "01"
       "0100"
       "000000000000200000000000"
       "62"},
      // w1 w2 | type 2 | seq | ssrc | data
      {"chunk", chunkBytes(false, 1, 0xdeadbeef, "xyz"),
       "0102030405060708"
       "02"
       "00000001"
       "deadbeef"
       "78797a"},
      {"last chunk", chunkBytes(true, 2, 0xdeadbeef, "z"),
       "0102030405060708"
       "82"
       "00000002"
       "deadbeef"
       "7a"},
      {"last chunk, empty", chunkBytes(true, 1, 7, ""),
       "0102030405060708"
       "82"
       "00000001"
       "00000007"},
      // type | ssrc or seq | error
      {"answer to the information", answerBytes(kUploadInfo, 0xcafe0001, 0), "01cafe000100000000"},
      {"answer, creation failed", answerBytes(kUploadInfo, 0x10, 0x3000), "010000001000003000"},
      {"answer to the last chunk", answerBytes(UploadTypeByte(kUploadChunk, true), 1000, 12292), "82000003e800003004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.bytes.data(), c.bytes.size()), c.expected);
  }
}

// Each record is encoded, its head and body parsed back from an exact copy, and every field
// compared. The second information uses the largest counts and texts of kInfoTextMax bytes, the
// widest the one-byte lengths allow.
TEST(UploadCodec, RoundTrips) {
  const std::string longest(kInfoTextMax, 'n'), longestDir(kInfoTextMax, 'd');
  const FileInfo infos[] = {
      info(20000, 8192, 3, "a.txt", "/tmp/"),
      info(0xffffffff, 1, 0x80000001, longest, longestDir),
      info(1, 8192, 1, "x", ""),
  };
  // Room for the fixed head and two texts of kInfoTextMax, the most an information packet can
  // need.
  std::vector<uint8_t> buf(kInfoHeadBytes + 2 * kInfoTextMax);
  for (const FileInfo& in : infos) {
    SCOPED_TRACE(in.name.substr(0, 8) + " " + in.dir.substr(0, 8));
    const uint64_t n = EncodeFileInfo(buf.data(), buf.size(), 0xa1a2a3a4, 0xb1b2b3b4, in);
    // The fixed head plus the two texts, with no terminators written.
    ASSERT_EQ(n, kInfoHeadBytes + in.name.size() + in.dir.size());
    Exact bytes(std::string(reinterpret_cast<char*>(buf.data()), n));
    UploadPacket p;
    ASSERT_TRUE(ParseUploadPacket(bytes.p.get(), bytes.len, p));
    EXPECT_EQ(p.w1, 0xa1a2a3a4u);
    EXPECT_EQ(p.w2, 0xb1b2b3b4u);
    EXPECT_EQ(p.type, kUploadInfo);
    EXPECT_FALSE(p.mark);
    const FileInfo out = ParseFileInfo(p.body, p.bodyLen);
    EXPECT_EQ(out.totalSize, in.totalSize);
    EXPECT_EQ(out.chunkSize, in.chunkSize);
    EXPECT_EQ(out.chunkNum, in.chunkNum);
    EXPECT_EQ(out.name, in.name);
    // An empty directory is written as length 0 and reads back as absent.
    EXPECT_EQ(out.hasDir, !in.dir.empty());
    EXPECT_EQ(out.dir, in.dir);
  }

  const std::string data(8192, '\x5a');
  std::vector<uint8_t> chunkBuf(kChunkHeadBytes + data.size());
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "last chunk" : "chunk");
    // The sender reads the data into place first: nothing is copied then.
    memcpy(chunkBuf.data() + kChunkHeadBytes, data.data(), data.size());
    // Source and destination coincide, so the encoder must accept data already at its place in the
    // packet.
    const uint64_t n = EncodeFileChunk(chunkBuf.data(), chunkBuf.size(), 1, 2, last, 501, 0x12345678,
                                       chunkBuf.data() + kChunkHeadBytes, data.size());
    // The 17-byte head plus 8192 data bytes fill the whole buffer.
    ASSERT_EQ(n, chunkBuf.size());
    Exact bytes(std::string(reinterpret_cast<char*>(chunkBuf.data()), n));
    UploadPacket p;
    ASSERT_TRUE(ParseUploadPacket(bytes.p.get(), bytes.len, p));
    EXPECT_EQ(p.type, kUploadChunk);
    EXPECT_EQ(p.mark, last);
    const FileChunk c = ParseFileChunk(p.body, p.bodyLen);
    EXPECT_EQ(c.seq, 501u);
    EXPECT_EQ(c.ssrc, 0x12345678u);
    ASSERT_EQ(c.dataLen, data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data), c.dataLen), data);
  }

  // On parsing, kUploadTypeMask yields the type and kUploadEndMark the mark.
  for (uint8_t type :
       {UploadTypeByte(kUploadInfo, false), UploadTypeByte(kUploadChunk, false), UploadTypeByte(kUploadChunk, true)}) {
    SCOPED_TRACE(static_cast<int>(type));
    uint8_t out[kAnswerBytes];
    EncodeUploadAnswer(out, type, 0x01020304, 0x3000);
    Exact bytes(std::string(reinterpret_cast<char*>(out), sizeof out));
    UploadAnswer a;
    ASSERT_TRUE(ParseUploadAnswer(bytes.p.get(), bytes.len, a));
    EXPECT_EQ(a.type, type & kUploadTypeMask);
    EXPECT_EQ(a.mark, (type & kUploadEndMark) != 0);
    EXPECT_EQ(a.word, 0x01020304u);
    EXPECT_EQ(a.error, 0x3000u);
  }
}

// Information bodies (the packet from its byte 9) cut short or announcing
// more than they hold: each field is taken whole or not at all.
TEST(UploadCodec, InformationBodiesCutShortOrOversized) {
  // Three 4-byte numbers, high byte first.
  const std::string numbers = unhex("000000640000200000000001");  // 100, 8192, 1
  struct Case {
    const char* name;
    std::string body;
    uint8_t nameLen, dirLen;
    uint32_t total;
    const char* fileName;
    bool hasDir;
    const char* dir;
  };
  const Case cases[] = {
      {"empty", "", 0, 0, 0, "", false, ""},
      {"one byte", "\x05", 0, 0, 0, "", false, ""},
      {"lengths only", std::string("\x05\x04", 2), 5, 4, 0, "", false, ""},
      {"numbers cut by a byte", std::string("\x00\x00", 2) + numbers.substr(0, 11), 0, 0, 0, "", false, ""},
      {"numbers, no name", std::string("\x00\x00", 2) + numbers, 0, 0, 100, "", false, ""},
      {"name cut short", std::string("\x05\x04", 2) + numbers + "a.tx", 5, 4, 100, "", false, ""},
      {"name whole, directory cut", std::string("\x05\x04", 2) + numbers + "a.txt/tm", 5, 4, 100, "a.txt", false, ""},
      {"both whole", std::string("\x05\x04", 2) + numbers + "a.txt/tmp", 5, 4, 100, "a.txt", true, "/tmp"},
      {"bytes beyond the fields", std::string("\x05\x04", 2) + numbers + "a.txt/tmpJUNK", 5, 4, 100, "a.txt", true,
       "/tmp"},
      {"NUL ends the name", std::string("\x05\x04", 2) + numbers + std::string("a\0txt/tmp", 9), 5, 4, 100, "a", true,
       "/tmp"},
      {"NUL-only directory", std::string("\x01\x02", 2) + numbers + std::string("a\0\0", 3), 1, 2, 100, "a", true, ""},
      {"name longer than the packet", std::string("\xff\x00", 2) + numbers + "short", 255, 0, 100, "", false, ""},
      {"directory longer than the packet", std::string("\x01\xff", 2) + numbers + "a/tmp", 1, 255, 100, "a", false, ""},
  };
  // Name and directory follow the 14 bytes of lengths and numbers; each is kept only when all its
  // announced bytes are there and is cut at its first NUL. Fields read before a cut one stay
  // filled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact body(c.body);
    const FileInfo out = ParseFileInfo(body.p.get(), body.len);
    EXPECT_EQ(out.nameLen, c.nameLen);
    EXPECT_EQ(out.dirLen, c.dirLen);
    EXPECT_EQ(out.totalSize, c.total);
    // The numbers come all together or not at all, so chunk size and count are set exactly when
    // total is.
    EXPECT_EQ(out.chunkSize, c.total ? 8192u : 0u);
    EXPECT_EQ(out.chunkNum, c.total ? 1u : 0u);
    EXPECT_EQ(out.name, c.fileName);
    EXPECT_EQ(out.hasDir, c.hasDir);
    EXPECT_EQ(out.dir, c.dir);
  }
  // A null pointer reads nothing whatever length comes with it.
  const FileInfo none = ParseFileInfo(nullptr, 100);
  EXPECT_EQ(none.name, "");
  EXPECT_FALSE(none.hasDir);
}

// Sequence sits at 0, ssrc at 4 and data from kChunkDataAt (8); each number needs all four bytes
// and what follows is data, so 9 bytes give one data byte.
TEST(UploadCodec, ChunkBodiesAndHeadsCutShort) {
  struct Case {
    uint64_t len;  // of the body 00000007 0000abcd 78 79
    uint32_t seq, ssrc;
    uint64_t dataLen;
  };
  const std::string full = unhex("000000070000abcd7879");
  const Case cases[] = {{0, 0, 0, 0},      {3, 0, 0, 0},      {4, 7, 0, 0},      {7, 7, 0, 0},
                        {8, 7, 0xabcd, 0}, {9, 7, 0xabcd, 1}, {10, 7, 0xabcd, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Exact body(full.substr(0, c.len));
    const FileChunk out = ParseFileChunk(body.p.get(), body.len);
    EXPECT_EQ(out.seq, c.seq);
    EXPECT_EQ(out.ssrc, c.ssrc);
    EXPECT_EQ(out.dataLen, c.dataLen);
    // Empty data comes back as a null pointer.
    EXPECT_EQ(out.data != nullptr, c.dataLen > 0);
    if (c.dataLen) {
      EXPECT_EQ(out.data, body.p.get() + kChunkDataAt);
    }
  }

  // The common head: the type byte must be there.
  const std::string packet = unhex(
      "0000000100000002"
      "82"
      "00000003");
  struct Head {
    uint64_t len;
    bool ok;
    uint64_t bodyLen;
  };
  // The head needs all 9 bytes: 8 is refused, 9 gives an empty body and 13 a body of 4.
  for (const Head& h : {Head{0, false, 0}, Head{8, false, 0}, Head{9, true, 0}, Head{13, true, 4}}) {
    SCOPED_TRACE(h.len);
    Exact bytes(packet.substr(0, h.len));
    UploadPacket p;
    // A value no parse writes, to show a refused packet leaves p untouched.
    p.type = 99;
    ASSERT_EQ(ParseUploadPacket(bytes.p.get(), bytes.len, p), h.ok);
    if (!h.ok) {
      EXPECT_EQ(p.type, 99) << "a refused packet fills nothing";
      continue;
    }
    EXPECT_EQ(p.w1, 1u);
    EXPECT_EQ(p.w2, 2u);
    EXPECT_EQ(p.type, kUploadChunk);
    EXPECT_TRUE(p.mark);
    EXPECT_EQ(p.bodyLen, h.bodyLen);
    EXPECT_EQ(p.body, bytes.p.get() + kUploadBodyAt);
  }
  UploadPacket p;
  // Null input is refused whatever the length.
  EXPECT_FALSE(ParseUploadPacket(nullptr, 100, p));

  // The answer is 9 bytes or nothing.
  const std::string answer = unhex("82000003e800003004");
  // Anything short of 9 bytes is refused and leaves the answer as it was; 1000 reads back from
  // 000003e8.
  for (uint64_t len : {uint64_t{0}, uint64_t{8}, uint64_t{9}}) {
    SCOPED_TRACE(len);
    Exact bytes(answer.substr(0, len));
    UploadAnswer a;
    a.word = 99;
    EXPECT_EQ(ParseUploadAnswer(bytes.p.get(), bytes.len, a), len == kAnswerBytes);
    EXPECT_EQ(a.word, len == kAnswerBytes ? 1000u : 99u);
  }
}

// The buffer is filled with 0xee so any byte the encoder wrote shows; capacity is passed below the
// buffer's real size so a write at buf[capacity] is caught.
TEST(UploadCodec, EncodersRefuseWhatDoesNotFit) {
  std::vector<uint8_t> buf(kInfoHeadBytes + 2 * kInfoTextMax + 1, 0xee);
  const std::string tooLong(kInfoTextMax + 1, 'x');
  struct Case {
    const char* name;
    FileInfo in;
    uint64_t capacity;
    uint64_t expected;
  };
  // Name and directory lengths are one byte each, so kInfoTextMax + 1 cannot be encoded; "a.txt"
  // and "/tmp" need kInfoHeadBytes + 9, and one byte less is refused.
  const Case cases[] = {
      {"name of 256 bytes", info(1, 1, 1, tooLong, "/tmp"), buf.size() - 1, 0},
      {"directory of 256 bytes", info(1, 1, 1, "a", tooLong), buf.size() - 1, 0},
      {"one byte short of room", info(1, 1, 1, "a.txt", "/tmp"), kInfoHeadBytes + 8, 0},
      {"exactly the room", info(1, 1, 1, "a.txt", "/tmp"), kInfoHeadBytes + 9, kInfoHeadBytes + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(buf.begin(), buf.end(), 0xee);
    EXPECT_EQ(EncodeFileInfo(buf.data(), c.capacity, 0, 0, c.in), c.expected);
    EXPECT_EQ(buf[c.capacity], 0xee) << "written past the room given";
    if (c.expected == 0) {
      EXPECT_EQ(buf[0], 0xee) << "a refused packet writes nothing";
    }
  }

  std::vector<uint8_t> chunk(kChunkHeadBytes + 4, 0xee);
  const char data[4] = {'a', 'b', 'c', 'd'};
  // One byte short of head plus four data bytes: refused, with the first byte untouched.
  EXPECT_EQ(EncodeFileChunk(chunk.data(), chunk.size() - 1, 0, 0, false, 1, 1, data, sizeof data), 0u);
  EXPECT_EQ(chunk[0], 0xee);
  EXPECT_EQ(EncodeFileChunk(chunk.data(), chunk.size(), 0, 0, false, 1, 1, data, sizeof data), chunk.size());
  // Null data with a nonzero length is refused.
  EXPECT_EQ(EncodeFileChunk(chunk.data(), chunk.size(), 0, 0, false, 1, 1, nullptr, 1), 0u);
  // A length past 32 bits must not wrap round to a small packet.
  const uint64_t huge = (uint64_t{1} << 32);
  // huge is 2^32, whose low 32 bits are 0; taken as 32 bits it would fit as a bare 17-byte head,
  // so the full width must be compared.
  EXPECT_EQ(EncodeFileChunk(chunk.data(), huge + kChunkHeadBytes - 1, 0, 0, false, 1, 1, data, huge), 0u);
}

}  // namespace

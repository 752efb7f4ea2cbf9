/*
 * Checks the MD5 class, its streaming md5_context functions and the CComm digest helpers against
 * known digests and against the system md5sum tool. Digests are compared as the 32-character
 * lowercase hex from ToString. The file tests use the MD5Files fixture: it makes a temporary
 * directory, writes inputs into it, runs md5sum on them through popen, and in TearDown removes the
 * files, then the subdirectories, then the directory. Other tests cover the hex reading behind
 * MD5(const char*) and _httoi, XOR combination with +, and the carry of the 64-bit bit count.
 */
#include "utils/MD5.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "utils/comm.h"

namespace {

// The digest of zero bytes, which is also the first entry of the RFC table below.
const char kEmptyDigest[] = "d41d8cd98f00b204e9800998ecf8427e";

std::string digestOf(const std::string& bytes) {
  // Copies into a mutable buffer because GenerateMD5 takes a non-const pointer. The int cast
  // limits inputs to INT_MAX bytes.
  std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  MD5 md5;
  md5.GenerateMD5(copy.data(), static_cast<int>(copy.size()));
  return md5.ToString();
}

// Bytes that differ from position to position, so that a block or word taken
// from the wrong offset changes the digest.
std::string pattern(size_t n) {
  // Example: byte 0 is 7, byte 1 is 138, and byte 2 is 269 & 0xff = 13.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

class MD5Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array.
    char dir[] = "/tmp/ryl-md5-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  void TearDown() override {
    // Files go first, then subdirectories, then the base directory, because rmdir removes only
    // empty directories.
    for (const std::string& f : m_files) unlink(f.c_str());
    for (const std::string& d : m_dirs) rmdir(d.c_str());
    rmdir(m_dir.c_str());
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = m_dir + "/" + name;
    // The temporary ofstream flushes and closes at the end of the statement, before md5sum reads
    // the file.
    std::ofstream(path, std::ios::binary) << bytes;
    m_files.push_back(path);
    return path;
  }
  std::string subdir(const std::string& name) {
    std::string path = m_dir + "/" + name;
    // EXPECT rather than ASSERT, because this helper returns a value.
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    m_dirs.push_back(path);
    return path;
  }
  // The reference digest comes from coreutils, not from the code under test.
  static std::string md5sum(const std::string& path) {
    // The path is single-quoted for the shell; the fixture's own paths contain no quote.
    std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char out[33] = {0};
    // Only the first 32 characters, the hex digest, are read, and the file name after them is
    // ignored. A short read gives a shorter string, which the callers' size checks catch.
    size_t got = fread(out, 1, 32, p);
    pclose(p);
    return std::string(out, got);
  }
  std::string m_dir;
  std::vector<std::string> m_files, m_dirs;
};

TEST(MD5, Rfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Each case goes through three entry points: MD5 directly, GetMd5 on a string, and GetMd5 on a
  // pointer and length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(digestOf(c.text), c.digest);
    std::string text = c.text;
    EXPECT_EQ(CComm::GetMd5(text), c.digest);
    EXPECT_EQ(CComm::GetMd5(reinterpret_cast<unsigned char*>(&text[0]), static_cast<int>(text.size())), c.digest);
  }
}

// Zero length, a negative length and a null pointer all digest nothing.
TEST(MD5, NoBytesInAnyForm) {
  std::string empty;
  EXPECT_EQ(CComm::GetMd5(empty), kEmptyDigest);
  unsigned char byte = 'x';
  EXPECT_EQ(CComm::GetMd5(&byte, 0), kEmptyDigest);
  EXPECT_EQ(CComm::GetMd5(&byte, -5), kEmptyDigest) << "a negative length digests nothing";
  EXPECT_EQ(CComm::GetMd5(nullptr, 10), kEmptyDigest);
  MD5 md5;
  md5.GenerateMD5(&byte, -1);
  EXPECT_EQ(md5.ToString(), kEmptyDigest);
}

TEST_F(MD5Files, PaddingEdgesMatchMd5sum) {
  // MD5 appends a 0x80 byte and an 8-byte length, so 55 bytes still fit in one 64-byte block but
  // 56 need a second. The same boundary falls at 119 and 120, and 64 and 128 are whole blocks.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    SCOPED_TRACE(n);
    std::string bytes = pattern(n);
    std::string path = write("edge" + std::to_string(n), bytes);
    std::string expected = md5sum(path);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(digestOf(bytes), expected);
  }
}

TEST_F(MD5Files, StreamingInOddChunksMatchesOneCall) {
  const std::string bytes = pattern(1000);
  const std::string expected = md5sum(write("stream", bytes));
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(digestOf(bytes), expected);
  // Chunks that land on, just short of and just past the block edge, and empty ones.
  const std::vector<std::vector<size_t>> plans = {
      {1}, {3, 0, 7}, {63, 1}, {64}, {65, 63}, {13, 51, 64, 0, 127}, {1000},
  };
  for (const std::vector<size_t>& plan : plans) {
    SCOPED_TRACE(::testing::PrintToString(plan));
    MD5::md5_context ctx;
    MD5::md5_starts(&ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t pos = 0;
    // The plan's chunk sizes repeat in turn until all 1000 bytes are fed. The last chunk is cut to
    // what remains, and zero sizes feed nothing.
    for (size_t i = 0; pos < bytes.size(); ++i) {
      size_t n = std::min(plan[i % plan.size()], bytes.size() - pos);
      MD5::md5_update(&ctx, p + pos, n);
      pos += n;
    }
    unsigned char raw[16];
    MD5::md5_finish(&ctx, raw);
    // md5_finish writes 16 raw bytes; they are copied into words so that MD5(unsigned long*) can
    // print them in memory order.
    unsigned long words[4] = {};
    std::memcpy(words, raw, sizeof raw);
    EXPECT_EQ(MD5(words).ToString(), expected);
  }
}

// Inputs past 2^32 bits are too slow to digest in a test, so the two halves of
// the bit count are driven directly.
TEST(MD5, BitCountCarriesIntoHighHalfAndIsPadded) {
  // count holds the message length in bits as two 32-bit halves, count[0] the low half.
  MD5::md5_context ctx;
  MD5::md5_starts(&ctx);
  // 0xFFFFFE00 + 512 bits = 2^32, so the low half wraps to 0 and 1 carries into count[1].
  ctx.count[0] = 0xFFFFFE00u;  // a whole number of blocks, one block short of 2^32 bits
  unsigned char block[64] = {0};
  MD5::md5_update(&ctx, block, sizeof block);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);

  // Finishing must append both halves little-endian after the 0x80 byte.
  MD5::md5_context viaFinish;
  MD5::md5_starts(&viaFinish);
  // 0x0A0B0000 is a multiple of 512, so finish pads a block that starts empty.
  viaFinish.count[0] = 0x0A0B0000u;  // multiple of 512: no buffered bytes
  viaFinish.count[1] = 0x01020304u;
  unsigned char got[16];
  MD5::md5_finish(&viaFinish, got);

  MD5::md5_context byHand;
  MD5::md5_starts(&byHand);
  // The hand-built block is 0x80, then zeros, then the low half and the high half of the bit
  // count, each little-endian, in the last eight bytes.
  unsigned char padded[64] = {0x80};
  const unsigned char lengthLe[8] = {0x00, 0x00, 0x0B, 0x0A, 0x04, 0x03, 0x02, 0x01};
  std::memcpy(padded + 56, lengthLe, sizeof lengthLe);
  MD5::md5_process(&byHand, padded);
  unsigned char want[16];
  for (int i = 0; i < 4; ++i) {
    // Each state word is written out least significant byte first, as finish does.
    for (int b = 0; b < 4; ++b) want[4 * i + b] = static_cast<unsigned char>(byHand.state[i] >> (8 * b));
  }
  EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
}

TEST(MD5, HexRoundTripAndEquality) {
  const std::string bytes = pattern(77);
  MD5 md5;
  md5.GenerateMD5(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), static_cast<int>(bytes.size()));
  const std::string hex = md5.ToString();
  ASSERT_EQ(hex.size(), 32u);
  MD5 back(hex.c_str());
  EXPECT_TRUE(back == md5);
  EXPECT_EQ(back.ToString(), hex);

  // A difference in any single byte must break equality.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    std::string other = hex;
    // Sets the low digit of byte i to '1' if it was '0' and to '0' otherwise, so exactly that byte
    // changes.
    other[2 * i + 1] = other[2 * i + 1] == '0' ? '1' : '0';
    EXPECT_FALSE(MD5(other.c_str()) == md5);
  }
  // The default constructor and the empty-text constructor both give all zeros.
  EXPECT_TRUE(MD5() == MD5(""));
}

TEST(MD5, RawConstructorCopiesSixteenBytesInOrder) {
  unsigned char raw[16];
  // i * 17 gives the bytes 0x00, 0x11, ... 0xff.
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(i * 17);
  unsigned long words[4] = {};
  std::memcpy(words, raw, sizeof raw);
  EXPECT_EQ(MD5(words).ToString(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(std::memcmp(MD5(words).data(), raw, sizeof raw), 0);
  EXPECT_EQ(MD5(static_cast<unsigned long*>(nullptr)).ToString(), std::string(32, '0'));
  EXPECT_EQ(MD5().ToString(), std::string(32, '0'));
}

TEST(MD5, FromHexText) {
  struct Case {
    const char* hex;
    const char* value;
  } const cases[] = {
      {nullptr, "00000000000000000000000000000000"},
      {"", "00000000000000000000000000000000"},
      {"ab", "ab000000000000000000000000000000"},
      {"abc", "ab0c0000000000000000000000000000"},  // a lone last digit is a byte of its own
      {"00ff10", "00ff1000000000000000000000000000"},
      {"ABcd", "00cd0000000000000000000000000000"},  // upper-case ends the pair
      {"a-12", "0a120000000000000000000000000000"},
      {"0Xff", "00ff0000000000000000000000000000"},  // the pair 0X alone gives 0
      {"0123456789abcdef0123456789abcdefff", "0123456789abcdef0123456789abcdef"},
  };
  // The text is read in two-character pairs by the same rules _httoi follows: reading stops at the
  // first character that is not a lowercase hex digit, so "a-" gives 0a and "AB" gives 00. After
  // 16 pairs the rest is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex ? c.hex : "(null)");
    EXPECT_EQ(MD5(c.hex).ToString(), c.value);
  }
}

TEST(MD5, XorCombination) {
  MD5 a("0123456789abcdef00ff00ff00ff00ff");
  MD5 b("ffffffffffffffff0f0f0f0f0f0f0f0f");
  // + XORs the 16 bytes: a + a is zero, zero is the identity, and the order of the operands does
  // not matter.
  EXPECT_EQ((a + a).ToString(), std::string(32, '0'));
  EXPECT_EQ((a + b).ToString(), "fedcba98765432100ff00ff00ff00ff0");
  EXPECT_TRUE(a + b == b + a);
  EXPECT_TRUE(a + MD5() == a);
  EXPECT_EQ(a.ToString(), "0123456789abcdef00ff00ff00ff00ff") << "operands stay unchanged";
}

TEST(MD5, HttoiTable) {
  struct Case {
    const char* text;
    unsigned int value;
  } const cases[] = {
      {"ff", 255},     {"0Xff", 255}, {"0xff", 0},       {"", 0},    {"AB", 0},    {"1g", 1},
      {"0X", 0},       {nullptr, 0},  {"0", 0},          {"7", 7},   {"0X0X1", 0}, {"deadbeef", 0xdeadbeefu},
      {"12 34", 0x12}, {"00a", 0xa},  {"ffffffff", ~0u}, {"0XA", 0}, {"9f", 0x9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(_httoi(c.text), c.value);
  }
}

TEST_F(MD5Files, FileDigestMatchesMd5sum) {
  // Sizes run from one byte to just over 1 MiB with an odd tail, each checked against md5sum.
  const std::vector<size_t> sizes = {1, 64, 1000, 64 * 1024, 1024 * 1024 + 7};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string path = write("file" + std::to_string(n), pattern(n));
    std::string expected = md5sum(path);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(CComm::GetFileMd5(path.c_str()), expected);
  }
}

TEST_F(MD5Files, FileFailuresAndEmptyFile) {
  std::string empty = write("empty", "");
  EXPECT_EQ(CComm::GetFileMd5(empty.c_str()), kEmptyDigest);
  // A missing file, a directory and a null path all give the empty string, unlike an empty file,
  // which gives the digest of no bytes.
  EXPECT_EQ(CComm::GetFileMd5((m_dir + "/missing").c_str()), "") << "not the digest of no bytes";
  EXPECT_EQ(CComm::GetFileMd5(subdir("dir").c_str()), "") << "a directory cannot be read";
  EXPECT_EQ(CComm::GetFileMd5(nullptr), "");
}

}  // namespace

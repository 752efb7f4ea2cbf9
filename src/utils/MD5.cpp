/*
 * Computes MD5 digests and holds one digest as raw bytes in m_data, which can also be filled from
 * hex text or a caller's buffer. GenerateMD5 runs the sequence the context needs. md5_starts sets
 * up the context, and md5_update buffers input and feeds whole 64-byte blocks to md5_process.
 * md5_finish then pads, appends the bit length and writes the state out little-endian. ToString,
 * operator== and operator+ work only on the stored bytes.
 */
#include "utils/MD5.h"

#include <cstring>

namespace {

// floor(|sin(i + 1)| * 2^32), one per step.
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Every shift in kShift lies between 4 and 23, so neither shift here reaches 32.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Byte-wise so the result does not depend on the host's byte order.
inline uint32_t loadLe(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void storeLe(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Reads lowercase hex digits after an optional "0X" prefix and stops at the first other character,
// so "ab" gives 171. Digits beyond eight push the earliest ones out of the 32-bit result.
unsigned int _httoi(const char* text) {
  if (text == nullptr) return 0;
  if (text[0] == '0' && text[1] == 'X') text += 2;
  unsigned int value = 0;
  for (int digit; (digit = hexValue(*text)) >= 0; ++text) value = (value << 4) | static_cast<unsigned int>(digit);
  return value;
}

MD5::MD5() { std::memset(m_data, 0, sizeof m_data); }

MD5::MD5(unsigned long* raw) {
  if (raw == nullptr) {
    std::memset(m_data, 0, sizeof m_data);
  } else {
    std::memcpy(m_data, raw, sizeof m_data);
  }
}

// Each pair of hex digits fills one byte in order. With an odd length the last digit stands alone,
// so "abc" gives 0xAB then 0x0C, and bytes not reached stay zero.
MD5::MD5(const char* hex) {
  std::memset(m_data, 0, sizeof m_data);
  if (hex == nullptr) return;
  // Bounded by the text's length: after an odd number of digits the next pair
  // would start past the terminator.
  size_t len = strnlen(hex, 2 * sizeof m_data);
  for (size_t i = 0; i < sizeof m_data && 2 * i < len; ++i) {
    // 2i < len, so 2i + 1 is at most the terminator and still inside the text.
    char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
    m_data[i] = static_cast<unsigned char>(_httoi(pair));
  }
}

void MD5::GenerateMD5(unsigned char* data, int length) {
  md5_context ctx;
  md5_starts(&ctx);
  // A null buffer or a length of zero or less hashes the empty message.
  if (data != nullptr && length > 0) md5_update(&ctx, data, static_cast<size_t>(length));
  md5_finish(&ctx, m_data);
}

std::string MD5::ToString() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * sizeof m_data, '0');
  for (size_t i = 0; i < sizeof m_data; ++i) {
    out[2 * i] = kDigits[m_data[i] >> 4];
    out[2 * i + 1] = kDigits[m_data[i] & 0x0f];
  }
  return out;
}

bool MD5::operator==(MD5 other) const { return std::memcmp(m_data, other.m_data, sizeof m_data) == 0; }

// Combines the two byte by byte with XOR, so the order of the operands does not matter.
MD5 MD5::operator+(MD5 other) const {
  MD5 out;
  for (size_t i = 0; i < sizeof m_data; ++i) out.m_data[i] = static_cast<unsigned char>(m_data[i] ^ other.m_data[i]);
  return out;
}

void MD5::md5_starts(md5_context* ctx) {
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Runs 64 steps over one block in four rounds of sixteen, each with its own mixing function f and
// word order g. For example, step 17 in round 1 reads word (5*17+1)%16 = 6. The final additions
// chain each block onto the state the earlier blocks left.
void MD5::md5_process(md5_context* ctx, const unsigned char block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = loadLe(block + 4 * i);
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
}

void MD5::md5_update(md5_context* ctx, const unsigned char* input, size_t length) {
  if (input == nullptr || length == 0) return;
  // Taken from the count before this call's length is added, so it is the number of bytes already
  // waiting in the buffer. After 100 bytes it is 800 >> 3 & 63 = 36.
  size_t used = (ctx->count[0] >> 3) & 63;
  // The length is kept modulo 2^64 bits, as the padding records it.
  uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + static_cast<uint64_t>(length) * 8;
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);

  if (used != 0) {
    size_t room = 64 - used;
    // Too little to finish the block, so the bytes only join the buffer and wait for later input.
    if (length < room) {
      std::memcpy(ctx->buffer + used, input, length);
      return;
    }
    std::memcpy(ctx->buffer + used, input, room);
    md5_process(ctx, ctx->buffer);
    input += room;
    length -= room;
  }
  // Whole blocks straight from the input spare a copy through the buffer.
  for (; length >= 64; input += 64, length -= 64) md5_process(ctx, input);
  if (length > 0) std::memcpy(ctx->buffer, input, length);
}

void MD5::md5_finish(md5_context* ctx, unsigned char digest[16]) {
  // The length is captured before padding because the padding goes through md5_update, which adds
  // to count. Read afterwards, it would put the wrong length in the last block.
  unsigned char lengthLe[8];
  storeLe(ctx->count[0], lengthLe);
  storeLe(ctx->count[1], lengthLe + 4);
  // Pad to 56 bytes modulo 64 so the 8 length bytes end a block; at least the
  // 0x80 byte is always added, so 56 already used needs a whole extra block.
  static const unsigned char kPadding[64] = {0x80};
  size_t used = (ctx->count[0] >> 3) & 63;
  // With 36 bytes used, 20 padding bytes bring the block to 56 and the length fills it to 64. With
  // 60 used, 60 padding bytes run into a second block that ends at 120.
  size_t padLen = used < 56 ? 56 - used : 120 - used;
  md5_update(ctx, kPadding, padLen);
  md5_update(ctx, lengthLe, sizeof lengthLe);
  for (int i = 0; i < 4; ++i) storeLe(ctx->state[i], digest + 4 * i);
}

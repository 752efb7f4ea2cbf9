#pragma once
// The RFC 1321 message digest as a small 16-byte value with a hex text form,
// equality and a byte-wise XOR combination, plus the streaming steps for
// input that arrives in pieces. A value or context belongs to one thread.
#include <cstddef>
#include <cstdint>
#include <string>

class MD5 {
 public:
  // Streaming state: length so far in bits (low half first, so that inputs
  // past 512 MiB still pad correctly), the chaining words and the partial block.
  struct md5_context {
    uint32_t count[2];
    uint32_t state[4];
    unsigned char buffer[64];
  };

  MD5();
  // Copies 16 bytes from the pointed-to memory; null gives the all-zero value.
  explicit MD5(unsigned long* raw);
  // From the 32 lower-case hex digits ToString writes; byte i comes from the
  // characters 2i and 2i+1, and bytes past the end of the text stay 0.
  explicit MD5(const char* hex);

  // A negative length (or null data) digests no bytes.
  void GenerateMD5(unsigned char* data, int length);
  std::string ToString() const;
  bool operator==(MD5 other) const;
  MD5 operator+(MD5 other) const;

  const unsigned char* data() const { return m_data; }

  static void md5_starts(md5_context* ctx);
  static void md5_update(md5_context* ctx, const unsigned char* input, size_t length);
  static void md5_process(md5_context* ctx, const unsigned char block[64]);
  static void md5_finish(md5_context* ctx, unsigned char digest[16]);

 private:
  unsigned char m_data[16];
};

// Hex text to unsigned int: a leading "0X" (upper-case X only) is skipped, then
// '0'-'9' and 'a'-'f' are read up to the first other character. Null or empty
// text gives 0.
unsigned int _httoi(const char* text);

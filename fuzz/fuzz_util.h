#pragma once
// Shared pieces of the fuzz targets: a check that fails the run the way a
// sanitizer report does, a reader that takes values off the front of the
// input without ever reading past it, and the wire's frame split.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// What libFuzzer, or the regression driver, calls with each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A broken invariant is a finding like a crash: libFuzzer keeps the input,
// the regression driver exits non-zero.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace fuzz {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  size_t left() const { return m_size - m_pos; }
  bool empty() const { return m_pos >= m_size; }

  uint8_t u8() {
    if (empty()) return 0;
    return m_data[m_pos++];
  }
  // Little-endian; missing bytes read as 0.
  uint16_t u16() {
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (static_cast<uint16_t>(u8()) << 8));
  }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
  }
  // At most n bytes, fewer when the input ends first.
  std::string bytes(size_t n) {
    if (n > left()) n = left();
    std::string out(reinterpret_cast<const char*>(m_data + m_pos), n);
    m_pos += n;
    return out;
  }
  std::string rest() { return bytes(left()); }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

// Splits a byte stream into whole frames the way the wire does: an 8-byte
// header, then the body its length announces; a body cut short by the end of
// the input is cut to what is there.
struct WireFrame {
  uint8_t reserved;
  uint8_t version;
  uint16_t port;
  std::string body;
};

inline bool nextFrame(Reader& in, WireFrame& out) {
  if (in.left() < 8) return false;
  out.reserved = in.u8();
  out.version = in.u8();
  out.port = in.u16();
  out.body = in.bytes(in.u32());
  return true;
}

// Appends whatever a non-blocking socket holds to out.
inline void drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace fuzz

#pragma once
// A strict UTF-8 check for the texts the platform hands to other programs.
// Written apart from the writer on purpose: it decodes each sequence to its
// code point and then rejects what a strict reader rejects (overlong forms,
// surrogates, anything past U+10FFFF, stray or missing continuation bytes),
// so a mistake in the writer's byte ranges does not repeat itself here.
// Plain functions, no state: safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace utf8check {

// The offset of the first byte that does not belong to a well-formed
// sequence, or npos when the whole text is valid UTF-8.
inline size_t firstInvalid(const std::string& text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t smallest = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string::npos;
}

inline bool valid(const std::string& text) { return firstInvalid(text) == std::string::npos; }

}  // namespace utf8check

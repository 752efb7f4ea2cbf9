#pragma once
// Bytes as lowercase hex, two digits each and nothing between, so that a
// failed comparison of wire bytes shows which byte differs.
#include <cstddef>
#include <cstdint>
#include <string>

inline std::string hex(const void* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  const auto* b = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

inline std::string hex(const std::string& s) { return hex(s.data(), s.size()); }

#pragma once
// Where every number of the platform's wire sits in its bytes. Two orders
// travel, and they are part of the format:
// - host order, the bytes as the machine holds them (little-endian on every
//   host of the platform): the frame header, the forward header, connection
//   numbers, the registration and topic messages;
// - network order, big-endian on any host: the request header and its
//   identifier pair, the upload packets and answers, the discovery command.
// Every load and store of such a number, and every look at a frame header in
// received bytes, is one of these. None needs an aligned pointer; each is a
// single load or store (and a swap where the orders differ).
//
// Pure functions: safe from any thread.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rylcomm/RylProtocol.h"

namespace libryl {
namespace protocol {

namespace byteorder_detail {

constexpr bool kHostIsNetworkOrder = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

constexpr uint16_t Flip(uint16_t v) { return kHostIsNetworkOrder ? v : __builtin_bswap16(v); }
constexpr uint32_t Flip(uint32_t v) { return kHostIsNetworkOrder ? v : __builtin_bswap32(v); }

}  // namespace byteorder_detail

// The bytes of v in reverse order, whatever the host.
constexpr uint16_t Reverse16(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t Reverse32(uint32_t v) { return __builtin_bswap32(v); }

inline uint16_t LoadHost16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t LoadHost32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The topic message's three lengths are the one 64-bit field.
inline uint64_t LoadHost64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreHost16(void* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreHost32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreHost64(void* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

inline uint16_t LoadNet16(const void* p) { return byteorder_detail::Flip(LoadHost16(p)); }
inline uint32_t LoadNet32(const void* p) { return byteorder_detail::Flip(LoadHost32(p)); }
inline void StoreNet16(void* p, uint16_t v) { StoreHost16(p, byteorder_detail::Flip(v)); }
inline void StoreNet32(void* p, uint32_t v) { StoreHost32(p, byteorder_detail::Flip(v)); }

// The frame header at the front of bytes, which must hold one whole.
inline _RylHeader PeekFrameHeader(const void* bytes) {
  _RylHeader hdr;
  std::memcpy(&hdr, bytes, sizeof hdr);
  return hdr;
}
// The same from a buffer that may hold less than a header: what is there,
// and 0 for every byte that is not (bytes may be null when held is 0).
inline _RylHeader PeekFrameHeader(const void* bytes, size_t held) {
  if (held >= sizeof(_RylHeader)) return PeekFrameHeader(bytes);
  _RylHeader hdr{};
  if (held > 0) std::memcpy(&hdr, bytes, held);
  return hdr;
}

}  // namespace protocol
}  // namespace libryl

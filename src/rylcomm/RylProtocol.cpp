#include "rylcomm/RylProtocol.h"

#include <cstring>

#include "rylcomm/ErrorCode.h"

namespace {

template <class Record>
int parseRecord(Record& out, const char*& cursor, uint32_t& remaining, uint32_t* used) {
  if (cursor == nullptr || remaining < sizeof(Record)) return RYL_PACKET_TOO_SMALL;
  std::memcpy(&out, cursor, sizeof(Record));
  cursor += sizeof(Record);
  remaining -= static_cast<uint32_t>(sizeof(Record));
  if (used) *used = static_cast<uint32_t>(sizeof(Record));
  return 0;
}

}  // namespace

int ParseProtocolZeqHeader(_ZeQHeader& out, const char*& cursor, uint32_t& remaining,
                           uint32_t* used) {
  return parseRecord(out, cursor, remaining, used);
}

int ParseProtocolZeqRequestHeader(ZeQRequestHeader& out, const char*& cursor, uint32_t& remaining,
                                  uint32_t* used) {
  return parseRecord(out, cursor, remaining, used);
}

int ParseProtocolRylforwardHeader(_RylforwardHeader& out, const char*& cursor,
                                  uint32_t& remaining, uint32_t* used) {
  return parseRecord(out, cursor, remaining, used);
}

uint32_t utils_htonl(uint32_t v) { return __builtin_bswap32(v); }
uint32_t utils_ntohl(uint32_t v) { return __builtin_bswap32(v); }
uint16_t utils_htons(uint16_t v) { return __builtin_bswap16(v); }
uint16_t utils_ntohs(uint16_t v) { return __builtin_bswap16(v); }

#include "rylcomm/RylProtocol.h"

#include <cstring>

#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/ByteOrder.h"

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

int ParseProtocolZeqHeader(_ZeQHeader& out, const char*& cursor, uint32_t& remaining, uint32_t* used) {
  return parseRecord(out, cursor, remaining, used);
}

int ParseProtocolZeqRequestHeader(ZeQRequestHeader& out, const char*& cursor, uint32_t& remaining, uint32_t* used) {
  return parseRecord(out, cursor, remaining, used);
}

int ParseProtocolRylforwardHeader(_RylforwardHeader& out, const char*& cursor, uint32_t& remaining, uint32_t* used) {
  return parseRecord(out, cursor, remaining, used);
}

// Each reverses its argument's bytes unconditionally, whatever the host: that
// is network order on the little-endian hosts these exported functions are
// made for, and their behaviour stays fixed as exported. The platform's own
// code does not call them: its wire numbers go through protocol/ByteOrder.h.
uint32_t utils_htonl(uint32_t v) { return libryl::protocol::Reverse32(v); }
uint32_t utils_ntohl(uint32_t v) { return libryl::protocol::Reverse32(v); }
uint16_t utils_htons(uint16_t v) { return libryl::protocol::Reverse16(v); }
uint16_t utils_ntohs(uint16_t v) { return libryl::protocol::Reverse16(v); }

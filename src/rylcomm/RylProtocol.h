#pragma once
// The records in front of every frame, the three parsers that take a record
// off a received buffer, and the exported byte-order functions. Plain data
// and stateless functions: safe from any thread.
#include <cstdint>

#include "ryl/ryl_defaults.h"
#include "ryl/ryl_export.h"
#include "ryl/ryl_types.h"
#include "utils/ObjectPoolBase.h"

// 8 bytes, host order, first in every frame.
struct __attribute__((packed)) _RylHeader {
  uint8_t reserved;
  uint8_t version;  // 0 plain frame, 1 a _ZeQHeader follows
  uint16_t port;
  uint32_t len;  // bytes after this header
};
static_assert(sizeof(_RylHeader) == 8, "_RylHeader is 8 bytes");

// 13 bytes, network order, behind a version-1 _RylHeader.
struct __attribute__((packed)) _ZeQHeader {
  uint32_t error;
  uint32_t invokeId;
  uint16_t cmd;
  uint16_t reserved;
  uint8_t direction;  // 0 request, 1 reply
};
static_assert(sizeof(_ZeQHeader) == 13, "_ZeQHeader is 13 bytes");

// 8 bytes, network order, behind the _ZeQHeader of a request.
struct __attribute__((packed)) ZeQRequestHeader {
  uint32_t IdGroup;
  uint32_t IdOffset;
};
static_assert(sizeof(ZeQRequestHeader) == 8, "ZeQRequestHeader is 8 bytes");

// 13 bytes, host order, on the link between the server and a component.
struct __attribute__((packed)) _RylforwardHeader {
  uint8_t version;
  uint32_t errId;
  uint16_t srcId;
  uint16_t dstId;
  uint32_t MessageId;
};
static_assert(sizeof(_RylforwardHeader) == 13, "_RylforwardHeader is 13 bytes");

// A received request kept by a router while its handler runs. Zero-filled
// when made; comes from a pool of 500 with a heap fall-back.
struct __attribute__((packed)) msg_request_t : CObjectPoolBase<msg_request_t, 500> {
  uint8_t version;
  uint32_t IdGroup;   // host order
  uint32_t IdOffset;  // host order
  void* connection;
  _ZeQHeader header;  // as received, network order
};
static_assert(sizeof(msg_request_t) == 30, "msg_request_t is packed");

// Each takes one record off the front of [cursor, cursor + remaining): on
// success copies it unchanged, advances cursor, lowers remaining, sets *used
// and returns 0; otherwise changes nothing and returns 4108. Only the frame
// codec (protocol/FrameCodec.h) reads headers with them.
int ParseProtocolZeqHeader(_ZeQHeader& out, const char*& cursor, uint32_t& remaining, uint32_t* used);
int ParseProtocolZeqRequestHeader(ZeQRequestHeader& out, const char*& cursor, uint32_t& remaining, uint32_t* used);
int ParseProtocolRylforwardHeader(_RylforwardHeader& out, const char*& cursor, uint32_t& remaining, uint32_t* used);

// The exported byte-order functions: each reverses its argument's bytes
// unconditionally, which is network order on the little-endian hosts the
// platform runs on.
extern "C" {
RYL_EXPORT uint32_t utils_htonl(uint32_t v);
RYL_EXPORT uint32_t utils_ntohl(uint32_t v);
RYL_EXPORT uint16_t utils_htons(uint16_t v);
RYL_EXPORT uint16_t utils_ntohs(uint16_t v);
}

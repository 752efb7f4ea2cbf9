/*
 * Tests the wire-record parsers and layouts: each Parse function copies one fixed-size record from
 * a cursor, moves the cursor on, lowers the remaining count and reports the bytes used, or returns
 * 4108 and changes nothing when too few bytes remain. checkParse drives one parser against an
 * exact-size buffer for both outcomes; the other tests pin field offsets, the byte-order helpers
 * and the pooled, zero-filled msg_request_t.
 */
#include "rylcomm/RylProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "rylcomm/ErrorCode.h"

namespace {

// Parses from the start of a heap buffer of exactly `size` bytes, so that any
// read past the end is caught by AddressSanitizer.
template <class Record, class Fn>
void checkParse(Fn parse, size_t size) {
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  // Filling with 1, 2, 3, ... lets a successful copy be compared with the buffer, and a copy taken
  // from the wrong place would differ.
  for (size_t i = 0; i < size; ++i) buf[i] = static_cast<char>(i + 1);
  const char* cursor = buf.get();
  uint32_t remaining = static_cast<uint32_t>(size);
  // The sentinels in used, in rec (0x5A bytes) and in tlsErrno show whether a failing parse wrote
  // anything.
  uint32_t used = 0xDEAD;
  Record rec;
  std::memset(&rec, 0x5A, sizeof rec);
  tlsErrno = 0;
  int rc = parse(rec, cursor, remaining, &used);
  // With enough bytes the record is copied unchanged: a 13-byte _ZeQHeader parsed from 14 bytes
  // leaves the cursor at +13, remaining at 1 and used at 13.
  if (size >= sizeof(Record)) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cursor, buf.get() + sizeof(Record));
    EXPECT_EQ(remaining, size - sizeof(Record));
    EXPECT_EQ(used, sizeof(Record));
    EXPECT_EQ(std::memcmp(&rec, buf.get(), sizeof rec), 0) << "bytes must be copied unchanged";
  } else {
    // Fewer bytes than a record give 4108, the packet-length-too-small code, and cursor,
    // remaining, used and the record all stay as they were.
    EXPECT_EQ(rc, 4108);
    EXPECT_EQ(cursor, buf.get());
    EXPECT_EQ(remaining, size);
    EXPECT_EQ(used, 0xDEADu);
    unsigned char untouched[sizeof(Record)];
    std::memset(untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(std::memcmp(&rec, untouched, sizeof rec), 0);
  }
  EXPECT_EQ(tlsErrno, 0) << "the parsers never set the thread error";
}

TEST(WireParsers, ZeqHeaderTable) {
  // Sizes around the 13-byte record: empty, one byte, one short, exact, one over, and a longer
  // buffer.
  for (size_t size : {0, 1, 12, 13, 14, 40}) {
    SCOPED_TRACE(size);
    checkParse<_ZeQHeader>(ParseProtocolZeqHeader, size);
  }
}

TEST(WireParsers, ZeqRequestHeaderTable) {
  for (size_t size : {0, 7, 8, 9}) {
    SCOPED_TRACE(size);
    checkParse<ZeQRequestHeader>(ParseProtocolZeqRequestHeader, size);
  }
}

TEST(WireParsers, ForwardHeaderTable) {
  for (size_t size : {0, 8, 9, 10, 11, 12, 13, 20}) {
    SCOPED_TRACE(size);
    checkParse<_RylforwardHeader>(ParseProtocolRylforwardHeader, size);
  }
}

// The parser does not convert byte order: IdGroup still holds the bytes 00 00 04 02 as sent, which
// utils_ntohl turns into 1026 (4 × 256 + 2).
TEST(WireParsers, RequestHeaderStaysInNetworkOrder) {
  const unsigned char bytes[8] = {0x00, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00, 0x01};
  const char* cursor = reinterpret_cast<const char*>(bytes);
  uint32_t remaining = 8;
  ZeQRequestHeader ids;
  // A null used pointer is accepted.
  ASSERT_EQ(ParseProtocolZeqRequestHeader(ids, cursor, remaining, nullptr), 0);
  EXPECT_EQ(utils_ntohl(ids.IdGroup), 1026u);
  EXPECT_EQ(utils_ntohl(ids.IdOffset), 1u);
  EXPECT_EQ(remaining, 0u);
}

TEST(WireParsers, SuccessiveRecordsAdvanceTheCursor) {
  // A frame-B body: _ZeQHeader, identifier pair, forward header, payload.
  std::vector<char> body(13 + 8 + 13 + 3, 0);
  body[13 + 8 + 5] = 7;  // srcId low byte
  body[13 + 8 + 13] = 'p';
  const char* cursor = body.data();
  uint32_t remaining = static_cast<uint32_t>(body.size());
  _ZeQHeader zeq;
  ZeQRequestHeader ids;
  _RylforwardHeader fwd;
  uint32_t used;
  // The records are 13, 8 and 13 bytes, so each parse must start exactly where the previous one
  // stopped for srcId and the payload byte to be found where they were placed.
  ASSERT_EQ(ParseProtocolZeqHeader(zeq, cursor, remaining, &used), 0);
  ASSERT_EQ(ParseProtocolZeqRequestHeader(ids, cursor, remaining, &used), 0);
  ASSERT_EQ(ParseProtocolRylforwardHeader(fwd, cursor, remaining, &used), 0);
  EXPECT_EQ(fwd.srcId, 7);
  EXPECT_EQ(remaining, 3u);
  EXPECT_EQ(*cursor, 'p');
}

TEST(WireRecords, LayoutsAreFixed) {
  // The offsets fix packed layouts with no padding: _RylHeader's len at 4 and the forward header's
  // errId at 1 and srcId at 5 are only possible without alignment padding, on which copying
  // records byte for byte depends.
  EXPECT_EQ(offsetof(_RylHeader, version), 1u);
  EXPECT_EQ(offsetof(_RylHeader, port), 2u);
  EXPECT_EQ(offsetof(_RylHeader, len), 4u);
  EXPECT_EQ(offsetof(_ZeQHeader, invokeId), 4u);
  EXPECT_EQ(offsetof(_ZeQHeader, cmd), 8u);
  EXPECT_EQ(offsetof(_ZeQHeader, direction), 12u);
  EXPECT_EQ(offsetof(_RylforwardHeader, errId), 1u);
  EXPECT_EQ(offsetof(_RylforwardHeader, srcId), 5u);
  EXPECT_EQ(offsetof(_RylforwardHeader, dstId), 7u);
  EXPECT_EQ(offsetof(_RylforwardHeader, MessageId), 9u);
  EXPECT_EQ(offsetof(_msg_request, command), 1u);
  EXPECT_EQ(offsetof(_msg_request, invokeId), 3u);
  EXPECT_EQ(offsetof(_msg_request, IdGroup), 7u);
  EXPECT_EQ(offsetof(_msg_request, IdOffset), 11u);
  EXPECT_EQ(offsetof(_msg_request, errId), 15u);
  EXPECT_EQ(offsetof(_msg_request, connection), 19u);
}

TEST(WireRecords, HeaderBytesInHostOrder) {
  // The header is stored in host order; these tests expect a little-endian host, where port 506
  // (0x01FA) lies as FA 01 and len 0x01020304 as 04 03 02 01.
  _RylHeader h{0, 1, 506, 0x01020304};
  unsigned char bytes[8];
  std::memcpy(bytes, &h, 8);
  const unsigned char expected[8] = {0, 1, 0xFA, 0x01, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
}

TEST(ByteOrder, Reverses) {
  // On this host the helpers swap bytes, 0x1234 becoming 0x3412, and the 32-bit pair round-trips.
  EXPECT_EQ(utils_htons(0x1234), 0x3412);
  EXPECT_EQ(utils_ntohs(0x3412), 0x1234);
  uint32_t v;
  const unsigned char in[4] = {1, 2, 3, 4};
  std::memcpy(&v, in, 4);
  uint32_t out = utils_htonl(v);
  unsigned char got[4];
  std::memcpy(got, &out, 4);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], 3);
  EXPECT_EQ(got[2], 2);
  EXPECT_EQ(got[3], 1);
  EXPECT_EQ(utils_ntohl(utils_htonl(0xCAFEBABE)), 0xCAFEBABEu);
}

TEST(MsgRequest, PooledAndZeroFilled) {
  // The freed object's slot is handed out by the next new, and each new object is zero-filled, so
  // the 99 and 1 written before the delete do not survive.
  msg_request_t* first = new msg_request_t();
  first->IdGroup = 99;
  first->version = 1;
  delete first;
  msg_request_t* again = new msg_request_t();
  EXPECT_EQ(again, first) << "the freed slot is handed out next";
  EXPECT_EQ(again->IdGroup, 0u);
  EXPECT_EQ(again->version, 0);
  delete again;
}

}  // namespace

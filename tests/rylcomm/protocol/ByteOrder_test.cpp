#include "rylcomm/protocol/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hex.h"

using namespace libryl::protocol;

namespace {

// `at` filler bytes, then the bytes, in a heap block that ends with them: a
// load that reads one byte too many is a fault the sanitizer build reports,
// and every offset gives a differently aligned start.
struct Placed {
  Placed(size_t at, const std::string& bytes) : block(new uint8_t[at + bytes.size()]), p(block.get() + at) {
    std::memset(block.get(), 0xA5, at);
    std::memcpy(p, bytes.data(), bytes.size());
  }
  std::unique_ptr<uint8_t[]> block;
  uint8_t* p;
};

TEST(ByteOrder, EveryWidthAndOrderAgainstItsBytesAtEveryOffset) {
  struct Case {
    const char* name;
    size_t width;
    uint64_t value;
    std::string bytes;  // as they travel
    uint64_t (*load)(const void*);
    void (*store)(void*, uint64_t);
  };
  // clang-format off
  const Case cases[] = {
      {"host 16", 2, 0x01FA, std::string("\xFA\x01", 2),
       [](const void* p) -> uint64_t { return LoadHost16(p); },
       [](void* p, uint64_t v) { StoreHost16(p, static_cast<uint16_t>(v)); }},
      {"host 32", 4, 0x0A000001, std::string("\x01\x00\x00\x0A", 4),
       [](const void* p) -> uint64_t { return LoadHost32(p); },
       [](void* p, uint64_t v) { StoreHost32(p, static_cast<uint32_t>(v)); }},
      {"host 64", 8, 0x0102030405060708, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8),
       [](const void* p) -> uint64_t { return LoadHost64(p); },
       [](void* p, uint64_t v) { StoreHost64(p, v); }},
      {"network 16", 2, 0x01FA, std::string("\x01\xFA", 2),
       [](const void* p) -> uint64_t { return LoadNet16(p); },
       [](void* p, uint64_t v) { StoreNet16(p, static_cast<uint16_t>(v)); }},
      {"network 32", 4, 0x00000402, std::string("\x00\x00\x04\x02", 4),
       [](const void* p) -> uint64_t { return LoadNet32(p); },
       [](void* p, uint64_t v) { StoreNet32(p, static_cast<uint32_t>(v)); }},
      {"network 32, every byte apart", 4, 0x8001FE7F, std::string("\x80\x01\xFE\x7F", 4),
       [](const void* p) -> uint64_t { return LoadNet32(p); },
       [](void* p, uint64_t v) { StoreNet32(p, static_cast<uint32_t>(v)); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (size_t at = 0; at < 8; ++at) {
      SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(at));
      ASSERT_EQ(c.bytes.size(), c.width);
      Placed in(at, c.bytes);
      EXPECT_EQ(c.load(in.p), c.value);

      // A store writes its bytes and not one beside them.
      uint8_t out[24];
      std::memset(out, 0xA5, sizeof out);
      c.store(out + at, c.value);
      EXPECT_EQ(hex(out + at, c.width), hex(c.bytes.data(), c.width));
      for (size_t i = 0; i < sizeof out; ++i) {
        if (i < at || i >= at + c.width) {
          EXPECT_EQ(out[i], 0xA5) << "byte " << i;
        }
      }
      EXPECT_EQ(c.load(out + at), c.value);
    }
  }
}

// {0, 1, port 506, len 0x01020304} as it travels, then bytes of the next record.
const std::string kHeaderBytes(
    "\x00\x01\xFA\x01\x04\x03\x02\x01"
    "\x11\x22\x33",
    11);

TEST(ByteOrder, FrameHeaderPeekedAtAnyOffset) {
  for (size_t at = 0; at < 8; ++at) {
    SCOPED_TRACE(at);
    Placed in(at, kHeaderBytes.substr(0, 8));
    const _RylHeader whole = PeekFrameHeader(in.p);
    EXPECT_EQ(whole.reserved, 0);
    EXPECT_EQ(whole.version, 1);
    EXPECT_EQ(whole.port, 506);
    EXPECT_EQ(whole.len, 0x01020304u);
    const _RylHeader counted = PeekFrameHeader(in.p, 8);
    EXPECT_EQ(hex(&counted, sizeof counted), hex(&whole, sizeof whole));
  }
  Placed longer(3, kHeaderBytes);
  const _RylHeader fromLonger = PeekFrameHeader(longer.p, kHeaderBytes.size());
  EXPECT_EQ(fromLonger.len, 0x01020304u) << "only the header's own bytes are read";
}

// A reader that holds part of a header reports the bytes it has, and reads
// none it does not: the rest of the header is zero.
TEST(ByteOrder, FrameHeaderPeekOfFewerBytesThanAHeader) {
  struct Case {
    size_t held;
    uint8_t version;
    uint16_t port;
    uint32_t len;
  };
  const Case cases[] = {
      {0, 0, 0, 0},   {1, 0, 0, 0},          {2, 1, 0, 0},          {3, 1, 0x00FA, 0},
      {4, 1, 506, 0}, {5, 1, 506, 0x000004}, {7, 1, 506, 0x020304}, {8, 1, 506, 0x01020304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    std::unique_ptr<uint8_t[]> exact(c.held ? new uint8_t[c.held] : nullptr);
    if (c.held) std::memcpy(exact.get(), kHeaderBytes.data(), c.held);
    const _RylHeader got = PeekFrameHeader(exact.get(), c.held);
    EXPECT_EQ(got.reserved, 0);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.len, c.len);
  }
}

}  // namespace

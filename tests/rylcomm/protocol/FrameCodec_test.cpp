/*
 * Checks the frame codec against fixed byte strings and against itself. Each builder is a gather
 * frame whose parts wire() joins into one string. ParseFrame reads a body back for a given
 * HeaderStack into a FrameView, taking a 13-byte request header, an 8-byte group/offset pair and a
 * 13-byte forward header as the stack and version allow. The length predicates for server and
 * library readers are probed at their edges, and parses run on exactly sized heap copies so a
 * sanitizer build flags any over-read.
 */
#include "rylcomm/protocol/FrameCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"
#include "rylcomm/ErrorCode.h"

using namespace libryl::protocol;

namespace {

// The bytes a gather write would put on the wire.
template <int N>
std::string wire(const GatherFrame<N>& frame) {
  // Joining the parts in order gives the bytes one write would send; the size check ties count(),
  // parts() and size() together, so a builder cannot report a length its parts do not cover.
  std::string out;
  for (int i = 0; i < frame.count(); ++i) {
    out.append(static_cast<const char*>(frame.parts()[i].iov_base), frame.parts()[i].iov_len);
  }
  EXPECT_EQ(out.size(), frame.size());
  return out;
}

// Fields run error, invoke id, command, reserved, direction, 13 bytes in all; error and invoke id
// are in network order, so this is request 0x01020304 for command 9 with direction 0.
const _ZeQHeader kRequestZeq{utils_htonl(0), utils_htonl(0x01020304), utils_htons(9), 0, 0};

// Each expected string is the 8-byte frame header, then the headers the kind carries, then the
// payload; port and length go low byte first, so "plain" with port 100 and "hi" starts 00 00 64 00
// 02 00 00 00, and reply D's length 0x0f is 13 + 2 for "ok".
TEST(FrameCodec, EveryFrameKindByteForByte) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // Request A's length 0x16 is 21 + 1 for "x", forward B's 0x23 is 35 = 13 + 8 + 13 + 1 and
  // forward reply C's 0x1b is 26 + 1; in B the pair goes high byte first while the forward header
  // goes low byte first.
  const Case cases[] = {
      {"plain", wire(PlainFrame(100, "hi", 2)),
       "000064000200000068"
       "69"},
      {"plain, empty", wire(PlainFrame(102, nullptr, 0)), "0000660000000000"},
      // D (and every error reply): {0, 1, port, 13 + n}, the header as given.
      {"reply D", wire(ReplyFrame(506, MakeErrorReplyHeader(kRequestZeq, 4102), "ok", 2)),
       "0001fa010f000000"
       "00001006010203040009000001"
       "6f6b"},
      // A: {0, 1, port, n + 21}, {0, invoke, cmd, 0, 0}, the pair in network order.
      {"request A", wire(RequestFrame(506, 7, kZeqCmdSend, 1026, 1, "x", 1)),
       "0001fa0116000000"
       "00000000000000070009000000"
       "0000040200000001"
       "78"},
      // B: A's request header unchanged, the pair, the forward header in host order.
      {"forward B", wire(ForwardRequestFrame(506, kRequestZeq, 1026, 15, 1, 0x0a0b, 0x0c0d, "y", 1)),
       "0001fa0123000000"
       "00000000010203040009000000"
       "000004020000000f"
       "01000000000b0a0d0c04030201"
       "79"},
      // C: {0, version, port, m + 26}, reply header, {0, 0, 0, client, invoke}.
      {"forward reply C", wire(ForwardReplyFrame(1, 506, 5105, 0x01020304, 9, 0x0a0b, "z", 1)),
       "0001fa011b000000"
       "000013f1010203040009000001"
       "000000000000000b0a04030201"
       "7a"},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so the trace names the failing one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.bytes), c.expected);
  }
}

// The request manager's read request as the client wrote it when it built
// the frame by hand (29 bytes, no payload): the codec's request frame with
// the read command must match it byte for byte.
TEST(FrameCodec, TheReadRequestIsTheRequestFrameWithTheReadCommand) {
  // 29 bytes are the 8-byte frame header, the 13-byte request header and the 8-byte pair, so the
  // length field holds 21 (0x15) and no payload follows.
  static const unsigned char kHandBuilt[29] = {
      0x00, 0x01, 0x65, 0x00, 0x15, 0x00, 0x00, 0x00,                                // {0, 1, port 101, len 21}
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x02, 0x00, 0x00, 0x00,  // {0, invoke 42, cmd 2, 0, 0}
      0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x01,                                // group 0x1000, offset 0x1001
  };
  const std::string frame = wire(RequestFrame(101, 42, kZeqCmdRead, 0x1000, 0x1001, nullptr, 0));
  EXPECT_EQ(hex(frame), hex(std::string(reinterpret_cast<const char*>(kHandBuilt), sizeof kHandBuilt)));
}

// The request's own error 77 and reserved 0x1234 must not leak into the reply: only invoke id and
// command bytes are carried over, the error is written in network order, reserved is zeroed and
// direction set to 1.
TEST(FrameCodec, TheErrorReplyKeepsTheRequestsInvokeIdAndCommand) {
  _ZeQHeader request{utils_htonl(77), utils_htonl(0xCAFE), utils_htons(5), utils_htons(0x1234), 0};
  _ZeQHeader reply = MakeErrorReplyHeader(request, 4102);
  EXPECT_EQ(utils_ntohl(reply.error), 4102u);
  EXPECT_EQ(std::memcmp(&reply.invokeId, &request.invokeId, 4), 0);
  EXPECT_EQ(std::memcmp(&reply.cmd, &request.cmd, 2), 0);
  EXPECT_EQ(reply.reserved, 0);
  EXPECT_EQ(reply.direction, 1);
}

// A body of exactly `bytes`, on the heap, so that AddressSanitizer catches any
// read past its end.
struct Body {
  // One byte is allocated for an empty body so view.body still has a real non-null pointer to be
  // compared against.
  explicit Body(const std::string& bytes) : size(bytes.size()), data(new char[bytes.size() ? bytes.size() : 1]) {
    std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  size_t size;
  std::unique_ptr<char[]> data;
};

// The record's bytes as laid out in memory, which is the form ParseFrame reads and memcmp checks
// below.
std::string rec(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

const std::string kZeqCmd9 = rec(&kRequestZeq, sizeof kRequestZeq);
// Command 5 with direction 0: the routed stack reads no pair after it, unlike command 9.
const _ZeQHeader kZeqCmd5Record{0, utils_htonl(3), utils_htons(5), 0, 0};
const std::string kZeqCmd5 = rec(&kZeqCmd5Record, sizeof kZeqCmd5Record);
// A reply record, direction 1 and error 4102; kClientToComponent takes no pair after it.
const _ZeQHeader kZeqReplyRecord{utils_htonl(4102), utils_htonl(3), utils_htons(9), 0, 1};
const std::string kZeqReply = rec(&kZeqReplyRecord, sizeof kZeqReplyRecord);
// Group 1026 and offset 15 in network order; ParseTable expects them back in host order.
const ZeQRequestHeader kIdsRecord{utils_htonl(1026), utils_htonl(15)};
const std::string kIds = rec(&kIdsRecord, sizeof kIdsRecord);
// A 13-byte forward header, copied into view.fwd as received.
const _RylforwardHeader kFwdRecord{1, 0, 10, 12, 0x01020304};
const std::string kFwd = rec(&kFwdRecord, sizeof kFwdRecord);

// Bytes taken add up from 13 for the request header, 8 for the pair and 13 for the forward header:
// 21 = 13 + 8, 26 = 13 + 13, 34 = 13 + 8 + 13. On routed, header-only and client-to-component
// stacks version 0 (and routed version 2) takes nothing, while a component reply at version 0
// starts with the forward header.
TEST(FrameCodec, ParseTable) {
  struct Case {
    const char* name;
    HeaderStack stack;
    uint8_t version;
    std::string body;
    int rc;
    bool zeq, ids, fwd;
    size_t headerBytes;  // taken off the front
  };
  using S = HeaderStack;
  const Case cases[] = {
      // The server router's user ports.
      {"routed v0 takes nothing", S::kRoutedRequest, 0, kZeqCmd9 + kIds, 0, false, false, false, 0},
      {"routed cmd 9 with pair", S::kRoutedRequest, 1, kZeqCmd9 + kIds + "abc", 0, true, true, false, 21},
      {"routed cmd 9, pair cut", S::kRoutedRequest, 1, kZeqCmd9 + "1234567", RYL_PACKET_TOO_SMALL, true, false, false,
       13},
      {"routed cmd 5 has no pair", S::kRoutedRequest, 1, kZeqCmd5 + kIds, 0, true, false, false, 13},
      {"routed header cut", S::kRoutedRequest, 1, kZeqCmd9.substr(0, 12), RYL_PACKET_TOO_SMALL, false, false, false, 0},
      {"routed version 2 takes nothing", S::kRoutedRequest, 2, kZeqCmd9 + kIds, 0, false, false, false, 0},
      // Header only: client replies, the router's error answer.
      {"header only", S::kRequestHeaderOnly, 1, kZeqReply + "data", 0, true, false, false, 13},
      {"header only, exactly 13", S::kRequestHeaderOnly, 1, kZeqReply, 0, true, false, false, 13},
      {"header only, cut", S::kRequestHeaderOnly, 1, kZeqReply.substr(0, 12), RYL_PACKET_TOO_SMALL, false, false, false,
       0},
      {"header only, v0", S::kRequestHeaderOnly, 0, "plain", 0, false, false, false, 0},
      // A client's frame for a component port: every command, lenient.
      {"to component cmd 5 takes the pair", S::kClientToComponent, 1, kZeqCmd5 + kIds + "p", 0, true, true, false, 21},
      {"to component, a reply takes no pair", S::kClientToComponent, 1, kZeqReply + kIds, 0, true, false, false, 13},
      {"to component, pair missing", S::kClientToComponent, 1, kZeqCmd9 + "1234", 0, true, false, false, 13},
      {"to component, header cut", S::kClientToComponent, 1, "short", 0, false, false, false, 0},
      {"to component, v0", S::kClientToComponent, 0, kZeqCmd9 + kIds, 0, false, false, false, 0},
      // A component's reply on the server.
      {"component reply", S::kComponentReply, 1, kZeqReply + kFwd + "r", 0, true, false, true, 26},
      {"component reply, forward cut", S::kComponentReply, 1, kZeqReply + kFwd.substr(0, 12), RYL_PACKET_TOO_SMALL,
       true, false, false, 13},
      {"component reply, v0 forward first", S::kComponentReply, 0, kFwd + "r", 0, false, false, true, 13},
      {"component reply, too short for either", S::kComponentReply, 1, kFwd.substr(0, 12), RYL_PACKET_TOO_SMALL, false,
       false, false, 0},
      // A forwarded request in the component library.
      {"forwarded", S::kForwardedRequest, 1, kZeqCmd9 + kIds + kFwd + "q", 0, true, true, true, 34},
      {"forwarded without pair: it eats into the forward header", S::kForwardedRequest, 1, kZeqCmd9 + kFwd,
       RYL_PACKET_TOO_SMALL, true, true, false, 21},
      {"forwarded, empty", S::kForwardedRequest, 1, "", RYL_PACKET_TOO_SMALL, false, false, false, 0},
  };
  // On failure the view keeps what was taken before it, so "routed cmd 9, pair cut" reports 13
  // bytes and hasZeq set; kClientToComponent never fails and just stops at whatever is missing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body body(c.body);
    // The port is fixed; version comes from the case and len equals the body length, so the frame
    // header never claims more than is present.
    _RylHeader hdr{0, c.version, 506, static_cast<uint32_t>(body.size)};
    FrameView view;
    // Cleared first, so the check below sees only what ParseFrame itself does to the thread error.
    tlsErrno = 0;
    EXPECT_EQ(ParseFrame(hdr, body.data.get(), static_cast<uint32_t>(body.size), c.stack, view), c.rc);
    EXPECT_EQ(tlsErrno, 0) << "the codec never sets the thread error";
    EXPECT_EQ(view.hasZeq, c.zeq);
    EXPECT_EQ(view.hasIds, c.ids);
    EXPECT_EQ(view.hasFwd, c.fwd);
    EXPECT_EQ(view.body, body.data.get() + c.headerBytes);
    EXPECT_EQ(view.bodyLen, body.size - c.headerBytes);
    // When the pair was read but the parse then failed, as in "forwarded without pair" where it
    // comes from the forward header's first 8 bytes, group and offset hold those bytes and are
    // left unchecked.
    if (view.hasIds && c.rc == 0) {
      EXPECT_EQ(view.group, 1026u);
      EXPECT_EQ(view.offset, 15u);
    } else if (!view.hasIds) {
      EXPECT_EQ(view.group, 0u);
      EXPECT_EQ(view.offset, 0u);
    }
    if (view.hasFwd) {
      EXPECT_EQ(std::memcmp(&view.fwd, &kFwdRecord, sizeof kFwdRecord), 0);
    }
    if (view.hasZeq) {
      // Compared bytewise with the start of the body, so no field of the kept header may be
      // byte-swapped in place.
      EXPECT_EQ(std::memcmp(&view.zeq, body.data.get(), 13), 0) << "the header is kept as received";
    }
  }
}

// Each builder's bytes are parsed with the stack its receiver uses: the frame header is copied out
// first and the body starts after its 8 bytes.
TEST(FrameCodec, WhatTheBuildersWriteTheParserReadsBack) {
  const std::string payload = "payload bytes";
  {
    RequestFrame a(506, 42, kZeqCmdSend, 1026, 3, payload.data(), static_cast<uint32_t>(payload.size()));
    std::string bytes = wire(a);
    _RylHeader hdr;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    // len counts everything after the frame header; for "payload bytes" that is 13 + 8 + 13 = 34.
    ASSERT_EQ(hdr.len, bytes.size() - kFrameHeaderBytes);
    FrameView view;
    ASSERT_EQ(ParseFrame(hdr, bytes.data() + 8, hdr.len, HeaderStack::kRoutedRequest, view), 0);
    EXPECT_EQ(view.invokeId(), 42u);
    EXPECT_EQ(view.command(), kZeqCmdSend);
    EXPECT_EQ(view.group, 1026u);
    EXPECT_EQ(view.offset, 3u);
    EXPECT_EQ(std::string(view.body, view.bodyLen), payload);
  }
  {
    // No argument passes a message id; the forward header takes it from the request header's
    // invoke id, 0x01020304.
    ForwardRequestFrame b(506, kRequestZeq, 1026, 3, 1, 9, 11, payload.data(), static_cast<uint32_t>(payload.size()));
    std::string bytes = wire(b);
    _RylHeader hdr;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    FrameView view;
    ASSERT_EQ(ParseFrame(hdr, bytes.data() + 8, hdr.len, HeaderStack::kForwardedRequest, view), 0);
    EXPECT_EQ(view.fwd.srcId, 9);
    EXPECT_EQ(view.fwd.dstId, 11);
    EXPECT_EQ(view.fwd.MessageId, 0x01020304u);
    EXPECT_EQ(std::string(view.body, view.bodyLen), payload);
  }
  {
    // Arguments run version, port, error, message id, command, client, so the error reads back as
    // 5 and the client lands in dstId.
    ForwardReplyFrame c(1, 506, 5, 42, kZeqCmdSend, 9, payload.data(), static_cast<uint32_t>(payload.size()));
    std::string bytes = wire(c);
    _RylHeader hdr;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    FrameView view;
    ASSERT_EQ(ParseFrame(hdr, bytes.data() + 8, hdr.len, HeaderStack::kComponentReply, view), 0);
    EXPECT_EQ(view.error(), 5u);
    EXPECT_EQ(view.zeq.direction, 1);
    EXPECT_EQ(view.fwd.dstId, 9);
    EXPECT_EQ(view.fwd.MessageId, 42u);
    EXPECT_EQ(std::string(view.body, view.bodyLen), payload);
  }
}

// Server reads accept up to 0xA00000 inclusive, library reads stop one short of it, and library
// sends allow 0xA00000 again.
TEST(FrameCodec, ReadersLengthLimits) {
  EXPECT_TRUE(ServerReadsLength(0));
  EXPECT_TRUE(ServerReadsLength(0xA00000));
  EXPECT_FALSE(ServerReadsLength(0xA00001));
  EXPECT_TRUE(LibraryReadsLength(0x9FFFFF));
  EXPECT_FALSE(LibraryReadsLength(0xA00000));
  EXPECT_TRUE(LibrarySendsFrame(0xA00000));
  EXPECT_FALSE(LibrarySendsFrame(0xA00001));
  // 0xFFFFFFFF + 29 cut to 32 bits would be 28, which would pass.
  EXPECT_FALSE(LibrarySendsFrame(uint64_t{0xFFFFFFFF} + 29)) << "sizes are compared in 64 bits";
}

}  // namespace

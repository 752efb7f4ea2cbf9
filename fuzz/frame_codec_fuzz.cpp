// The frame codec's parser, under every header stack a reader asks for, and
// its builders read back. The parser must never read outside the body, must
// take exactly the records it reports, byte for byte, and must fail only
// when a header that has to be there is cut short. Frames built from values
// taken off the input must parse back to those values.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/FrameCodec.h"

using namespace libryl::protocol;

namespace {

constexpr HeaderStack kStacks[] = {HeaderStack::kRoutedRequest, HeaderStack::kRequestHeaderOnly,
                                   HeaderStack::kClientToComponent, HeaderStack::kComponentReply,
                                   HeaderStack::kForwardedRequest};

void parse(uint8_t version, const std::string& bytes) {
  // A copy of exactly the body's size: AddressSanitizer sees any read past it.
  std::unique_ptr<char[]> body(new char[bytes.size() ? bytes.size() : 1]);
  std::memcpy(body.get(), bytes.data(), bytes.size());
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  _RylHeader hdr{0, version, 506, len};
  for (HeaderStack stack : kStacks) {
    FrameView view;
    int rc = ParseFrame(hdr, body.get(), len, stack, view);
    FUZZ_CHECK(rc == 0 || rc == RYL_PACKET_TOO_SMALL);
    // What was taken lies at the front, in order, and is what the body holds.
    uint32_t taken = 0;
    if (view.hasZeq) {
      FUZZ_CHECK(version == 1);
      FUZZ_CHECK(std::memcmp(&view.zeq, body.get(), sizeof view.zeq) == 0);
      taken += sizeof(_ZeQHeader);
    }
    if (view.hasIds) {
      FUZZ_CHECK(view.hasZeq);
      ZeQRequestHeader ids;
      std::memcpy(&ids, body.get() + taken, sizeof ids);
      FUZZ_CHECK(view.group == utils_ntohl(ids.IdGroup) && view.offset == utils_ntohl(ids.IdOffset));
      taken += sizeof(ZeQRequestHeader);
    } else {
      FUZZ_CHECK(view.group == 0 && view.offset == 0);
    }
    if (view.hasFwd) {
      FUZZ_CHECK(std::memcmp(&view.fwd, body.get() + taken, sizeof view.fwd) == 0);
      taken += sizeof(_RylforwardHeader);
    }
    FUZZ_CHECK(taken <= len);
    FUZZ_CHECK(view.body == body.get() + taken);
    FUZZ_CHECK(view.bodyLen == len - taken);
    // Failure means exactly that a required header did not fit.
    const bool needsFwd = stack == HeaderStack::kComponentReply || stack == HeaderStack::kForwardedRequest;
    if (needsFwd) FUZZ_CHECK((rc == 0) == view.hasFwd);
    if (stack == HeaderStack::kRequestHeaderOnly) FUZZ_CHECK((rc == 0) == (version != 1 || view.hasZeq));
    if (stack == HeaderStack::kRoutedRequest && version == 1 && rc == 0) {
      FUZZ_CHECK(view.hasZeq && view.hasIds == CommandCarriesIds(view.command()));
    }
    if (stack == HeaderStack::kClientToComponent) FUZZ_CHECK(rc == 0);
  }
}

template <int N>
std::string flatten(const GatherFrame<N>& frame) {
  std::string out;
  for (int i = 0; i < frame.count(); ++i) {
    out.append(static_cast<const char*>(frame.parts()[i].iov_base), frame.parts()[i].iov_len);
  }
  FUZZ_CHECK(out.size() == frame.size());
  return out;
}

// Splits a built frame and checks its header's length.
FrameView readBack(const std::string& frame, HeaderStack stack, const std::string& payload) {
  FUZZ_CHECK(frame.size() >= kFrameHeaderBytes);
  _RylHeader hdr;
  std::memcpy(&hdr, frame.data(), sizeof hdr);
  FUZZ_CHECK(hdr.len == frame.size() - kFrameHeaderBytes);
  FrameView view;
  FUZZ_CHECK(ParseFrame(hdr, frame.data() + kFrameHeaderBytes, hdr.len, stack, view) == 0);
  FUZZ_CHECK(std::string(view.body, view.bodyLen) == payload);
  return view;
}

void build(fuzz::Reader& in) {
  uint16_t port = in.u16();
  uint32_t invoke = in.u32(), group = in.u32(), offset = in.u32(), error = in.u32();
  uint16_t cmd = in.u16(), client = in.u16(), component = in.u16();
  uint8_t version = in.u8() & 1;
  std::string payload = in.rest();
  const uint32_t n = static_cast<uint32_t>(payload.size());

  FrameView a = readBack(flatten(RequestFrame(port, invoke, cmd, group, offset, payload.data(), n)),
                         HeaderStack::kClientToComponent, payload);
  FUZZ_CHECK(a.invokeId() == invoke && a.command() == cmd && a.group == group && a.offset == offset);
  FUZZ_CHECK(a.error() == 0 && a.zeq.direction == 0);

  FrameView b =
      readBack(flatten(ForwardRequestFrame(port, a.zeq, group, offset, version, client, component, payload.data(), n)),
               HeaderStack::kForwardedRequest, payload);
  FUZZ_CHECK(std::memcmp(&b.zeq, &a.zeq, sizeof a.zeq) == 0 && b.group == group && b.offset == offset);
  FUZZ_CHECK(b.fwd.version == version && b.fwd.errId == 0 && b.fwd.srcId == client && b.fwd.dstId == component);
  FUZZ_CHECK(b.fwd.MessageId == invoke);

  FrameView c = readBack(flatten(ForwardReplyFrame(1, port, error, invoke, cmd, client, payload.data(), n)),
                         HeaderStack::kComponentReply, payload);
  FUZZ_CHECK(c.error() == error && c.invokeId() == invoke && c.command() == cmd && c.zeq.direction == 1);
  FUZZ_CHECK(c.fwd.srcId == 0 && c.fwd.dstId == client && c.fwd.MessageId == invoke);

  FrameView d = readBack(flatten(ReplyFrame(port, MakeErrorReplyHeader(c.zeq, error), payload.data(), n)),
                         HeaderStack::kRequestHeaderOnly, payload);
  FUZZ_CHECK(d.error() == error && d.invokeId() == invoke && d.command() == cmd && d.zeq.direction == 1);

  std::string plain = flatten(PlainFrame(port, payload.data(), n));
  FUZZ_CHECK(plain.substr(kFrameHeaderBytes) == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Reader in(data + 1, size - 1);
  if (data[0] & 0x80) {
    build(in);
  } else {
    parse(data[0] & 3, in.rest());
  }
  return 0;
}

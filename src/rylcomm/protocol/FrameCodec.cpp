/*
 * Builds the header records and gather lists for each frame kind the platform writes, and reads
 * the stacked headers behind a received frame header. Each frame constructor fills the frame
 * header, whose length field counts the payload plus every header record behind the 8-byte frame
 * header. It keeps those records as members and points the parts array at them and at the caller's
 * payload, in wire order. ParseFrame chooses which records to look for from the expected
 * HeaderStack and the frame's version. It copies each record it finds into a FrameView and reports
 * RYL_PACKET_TOO_SMALL only when a required record is cut short.
 */
#include "rylcomm/protocol/FrameCodec.h"

#include "rylcomm/ErrorCode.h"

namespace libryl {
namespace protocol {

namespace {

// The three numbers are stored in network order and reserved is zeroed. Callers pass direction 0
// for a request and 1 for a reply.
_ZeQHeader zeqHeader(uint32_t error, uint32_t invokeId, uint16_t cmd, uint8_t direction) {
  _ZeQHeader zeq;
  StoreNet32(&zeq.error, error);
  StoreNet32(&zeq.invokeId, invokeId);
  StoreNet16(&zeq.cmd, cmd);
  zeq.reserved = 0;
  zeq.direction = direction;
  return zeq;
}

// The identifier pair comes in host order and goes out in network order.
ZeQRequestHeader idsHeader(uint32_t group, uint32_t offset) {
  ZeQRequestHeader ids;
  StoreNet32(&ids.IdGroup, group);
  StoreNet32(&ids.IdOffset, offset);
  return ids;
}

}  // namespace

// Version 0, and the length field is the payload length alone, so a 50-byte payload gives {0, 0,
// port, 50}.
PlainFrame::PlainFrame(uint16_t port, const void* payload, uint32_t len) : m_hdr{0, 0, port, len} {
  m_parts[0] = GatherPart(&m_hdr, sizeof m_hdr);
  m_parts[1] = GatherPart(payload, len);
}

// The request header is used as given, so it must already be in network order. A 100-byte payload
// gives a length field of 113.
ReplyFrame::ReplyFrame(uint16_t port, const _ZeQHeader& zeq, const void* payload, uint32_t len)
    : m_hdr{0, 1, port, len + kReplyHeaderBytes}, m_zeq(zeq) {
  m_parts[0] = GatherPart(&m_hdr, sizeof m_hdr);
  m_parts[1] = GatherPart(&m_zeq, sizeof m_zeq);
  m_parts[2] = GatherPart(payload, len);
}

// With a 10-byte payload, the length field is 10 + 21 = 31. The header carries error 0 and
// direction 0.
RequestFrame::RequestFrame(uint16_t port, uint32_t invokeId, uint16_t cmd, uint32_t group, uint32_t offset,
                           const void* payload, uint32_t len)
    : m_hdr{0, 1, port, len + kRequestHeaderBytes},
      m_zeq(zeqHeader(0, invokeId, cmd, 0)),
      m_ids(idsHeader(group, offset)) {
  m_parts[0] = GatherPart(&m_hdr, sizeof m_hdr);
  m_parts[1] = GatherPart(&m_zeq, sizeof m_zeq);
  m_parts[2] = GatherPart(&m_ids, sizeof m_ids);
  m_parts[3] = GatherPart(payload, len);
}

// MessageId is read from the network-order invokeId into host order. The request header itself is
// copied unchanged.
ForwardRequestFrame::ForwardRequestFrame(uint16_t port, const _ZeQHeader& zeq, uint32_t group, uint32_t offset,
                                         uint8_t requestVersion, uint16_t clientNumber, uint16_t componentNumber,
                                         const void* payload, uint32_t len)
    : m_hdr{0, 1, port, len + kForwardRequestHeaderBytes},
      m_zeq(zeq),
      m_ids(idsHeader(group, offset)),
      m_fwd{requestVersion, 0, clientNumber, componentNumber, InvokeIdOf(zeq)} {
  m_parts[0] = GatherPart(&m_hdr, sizeof m_hdr);
  m_parts[1] = GatherPart(&m_zeq, sizeof m_zeq);
  m_parts[2] = GatherPart(&m_ids, sizeof m_ids);
  m_parts[3] = GatherPart(&m_fwd, sizeof m_fwd);
  m_parts[4] = GatherPart(payload, len);
}

// The caller picks the frame version. The reply header gets direction 1, and MessageId repeats
// invokeId.
ForwardReplyFrame::ForwardReplyFrame(uint8_t version, uint16_t port, uint32_t error, uint32_t invokeId, uint16_t cmd,
                                     uint16_t clientNumber, const void* payload, uint32_t len)
    : m_hdr{0, version, port, len + kForwardReplyHeaderBytes},
      m_zeq(zeqHeader(error, invokeId, cmd, 1)),
      m_fwd{0, 0, 0, clientNumber, invokeId} {
  m_parts[0] = GatherPart(&m_hdr, sizeof m_hdr);
  m_parts[1] = GatherPart(&m_zeq, sizeof m_zeq);
  m_parts[2] = GatherPart(&m_fwd, sizeof m_fwd);
  m_parts[3] = GatherPart(payload, len);
}

// invokeId and cmd are copied raw because both records hold them in network order. Only error is
// converted.
_ZeQHeader MakeErrorReplyHeader(const _ZeQHeader& request, uint32_t error) {
  _ZeQHeader reply;
  StoreNet32(&reply.error, error);
  reply.invokeId = request.invokeId;
  reply.cmd = request.cmd;
  reply.reserved = 0;
  reply.direction = 1;
  return reply;
}

_ZeQHeader WithError(const _ZeQHeader& header, uint32_t error) {
  _ZeQHeader out = header;
  StoreNet32(&out.error, error);
  return out;
}

namespace {

struct Cursor {
  const char* at;
  uint32_t left;
};

bool takeZeq(Cursor& c, FrameView& out) {
  uint32_t used = 0;
  // The header counts as present when the parser returns 0.
  out.hasZeq = ParseProtocolZeqHeader(out.zeq, c.at, c.left, &used) == 0;
  return out.hasZeq;
}

bool takeIds(Cursor& c, FrameView& out) {
  ZeQRequestHeader ids;
  uint32_t used = 0;
  // The pair is converted to host order only after a successful parse. Otherwise group and offset
  // stay 0.
  out.hasIds = ParseProtocolZeqRequestHeader(ids, c.at, c.left, &used) == 0;
  if (out.hasIds) {
    out.group = LoadNet32(&ids.IdGroup);
    out.offset = LoadNet32(&ids.IdOffset);
  }
  return out.hasIds;
}

bool takeFwd(Cursor& c, FrameView& out) {
  uint32_t used = 0;
  out.hasFwd = ParseProtocolRylforwardHeader(out.fwd, c.at, c.left, &used) == 0;
  return out.hasFwd;
}

}  // namespace

int ParseFrame(const _RylHeader& hdr, const char* data, uint32_t len, HeaderStack stack, FrameView& out) {
  // Resetting first means every record not taken reads as absent and zero. A null data is treated
  // as length 0.
  out = FrameView{};
  Cursor c{data, data ? len : 0};
  const bool v1 = hdr.version == 1;
  int rc = 0;
  switch (stack) {
    case HeaderStack::kRoutedRequest:
      if (v1) {
        if (!takeZeq(c, out)) {
          rc = RYL_PACKET_TOO_SMALL;
        } else if (CommandCarriesIds(out.command()) && !takeIds(c, out)) {
          rc = RYL_PACKET_TOO_SMALL;
        }
      }
      break;
    case HeaderStack::kRequestHeaderOnly:
      if (v1 && !takeZeq(c, out)) rc = RYL_PACKET_TOO_SMALL;
      break;
    case HeaderStack::kClientToComponent:
      // A reply (direction 1) never has its pair read. A missing header here is not an error.
      if (v1 && takeZeq(c, out) && out.zeq.direction != 1) takeIds(c, out);
      break;
    case HeaderStack::kComponentReply:
      if (v1) takeZeq(c, out);
      // The forward header is required whatever the version. A version-0 frame skips straight to
      // it.
      if (!takeFwd(c, out)) rc = RYL_PACKET_TOO_SMALL;
      break;
    case HeaderStack::kForwardedRequest:
      if (v1 && takeZeq(c, out)) takeIds(c, out);
      if (!takeFwd(c, out)) rc = RYL_PACKET_TOO_SMALL;
      break;
  }
  // body and bodyLen are set on both the success and the error path.
  out.body = c.at;
  out.bodyLen = c.left;
  return rc;
}

}  // namespace protocol
}  // namespace libryl

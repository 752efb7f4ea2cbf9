#pragma once
// The frame codec: every frame the platform writes is built here, and every
// request, identifier or forward header it receives is read here.
//
// Building: each frame kind is a small object holding the header records it
// made and a fixed gather list over them and the caller's payload, ready for
// one gather write (sendmsg / writev). Nothing is copied together; the
// payload must outlive the write. The objects are not copyable (the list
// points into them) and belong to the thread that made them.
//
// Reading: ParseFrame takes the stacked headers a reader expects off the
// front of a frame body and returns a view into the caller's bytes. Stateless:
// safe from any thread.
#include <sys/uio.h>

#include <cstdint>

#include "ryl/ryl_defaults.h"
#include "rylcomm/protocol/ByteOrder.h"
#include "rylcomm/RylProtocol.h"

namespace libryl {
namespace protocol {

// One piece of a frame for a gather write: the kernel's own record, so a list
// goes to sendmsg or writev as it is.
inline struct iovec GatherPart(const void* data, size_t len) { return {const_cast<void*>(data), len}; }

// What follows the 8-byte frame header, by frame kind (the payload aside).
constexpr uint32_t kFrameHeaderBytes = sizeof(_RylHeader);
constexpr uint32_t kReplyHeaderBytes = sizeof(_ZeQHeader);                                        // reply, frame D
constexpr uint32_t kRequestHeaderBytes = sizeof(_ZeQHeader) + sizeof(ZeQRequestHeader);           // frame A
constexpr uint32_t kForwardRequestHeaderBytes = kRequestHeaderBytes + sizeof(_RylforwardHeader);  // frame B
constexpr uint32_t kForwardReplyHeaderBytes = sizeof(_ZeQHeader) + sizeof(_RylforwardHeader);     // frame C

// The readers' length limits, on the header's `len`. A server connection
// reads up to RYL_MAX_FRAME_LEN; the client and component libraries' frame
// reads stop below it (and their receive loop also refuses 0).
inline bool ServerReadsLength(uint64_t len) { return len <= RYL_MAX_FRAME_LEN; }
inline bool LibraryReadsLength(uint64_t len) { return len < RYL_MAX_FRAME_LEN; }
// What the libraries send: the whole frame, its header included, at most
// RYL_MAX_FRAME_LEN bytes.
inline bool LibrarySendsFrame(uint64_t frameBytes) { return frameBytes <= RYL_MAX_FRAME_LEN; }

// Request commands. 2 and 9 are sent by the libraries; 4 is one the server's
// router also takes an identifier pair for, though nothing in the system sends it.
enum ZeqCommand : uint16_t { kZeqCmdRead = 2, kZeqCmdUnsentWithIds = 4, kZeqCmdSend = 9 };
// Whether the server's router reads an identifier pair behind this command.
inline bool CommandCarriesIds(uint16_t cmd) {
  return cmd == kZeqCmdRead || cmd == kZeqCmdUnsentWithIds || cmd == kZeqCmdSend;
}

template <int N>
class GatherFrame {
 public:
  GatherFrame(const GatherFrame&) = delete;
  GatherFrame& operator=(const GatherFrame&) = delete;

  const struct iovec* parts() const { return m_parts; }
  static constexpr int count() { return N; }
  // The frame's bytes, its header included.
  uint64_t size() const {
    uint64_t total = 0;
    for (const struct iovec& part : m_parts) total += part.iov_len;
    return total;
  }

 protected:
  GatherFrame() = default;
  struct iovec m_parts[N];
};

// A plain frame: {0, 0, port, len} and the payload.
class PlainFrame : public GatherFrame<2> {
 public:
  PlainFrame(uint16_t port, const void* payload, uint32_t len);

 private:
  _RylHeader m_hdr;
};

// A version-1 reply: {0, 1, port, len + 13}, the 13 header bytes as given
// and the payload. Frame D, and every error reply.
class ReplyFrame : public GatherFrame<3> {
 public:
  ReplyFrame(uint16_t port, const _ZeQHeader& zeq, const void* payload, uint32_t len);

 private:
  _RylHeader m_hdr;
  _ZeQHeader m_zeq;
};

// Frame A, a client's request: {0, 1, port, len + 21}, a request header
// {0, invokeId, cmd, 0, direction 0}, the identifier pair and the payload.
class RequestFrame : public GatherFrame<4> {
 public:
  RequestFrame(uint16_t port, uint32_t invokeId, uint16_t cmd, uint32_t group, uint32_t offset, const void* payload,
               uint32_t len);

 private:
  _RylHeader m_hdr;
  _ZeQHeader m_zeq;
  ZeQRequestHeader m_ids;
};

// Frame B, a request forwarded to a component: {0, 1, port, len + 34}, the
// client's request header unchanged, the identifier pair (host order in,
// network order out), the forward header {the request's version, 0, client
// number, component number, MessageId = the request's invokeId} and the payload.
class ForwardRequestFrame : public GatherFrame<5> {
 public:
  ForwardRequestFrame(uint16_t port, const _ZeQHeader& zeq, uint32_t group, uint32_t offset, uint8_t requestVersion,
                      uint16_t clientNumber, uint16_t componentNumber, const void* payload, uint32_t len);
  const _RylforwardHeader& forwardHeader() const { return m_fwd; }

 private:
  _RylHeader m_hdr;
  _ZeQHeader m_zeq;
  ZeQRequestHeader m_ids;
  _RylforwardHeader m_fwd;
};

// Frame C, a component's reply: {0, version, port, len + 26}, the reply
// header {error, invokeId, cmd, 0, direction 1}, the forward header
// {0, 0, 0, client number, MessageId = invokeId} and the payload.
class ForwardReplyFrame : public GatherFrame<4> {
 public:
  ForwardReplyFrame(uint8_t version, uint16_t port, uint32_t error, uint32_t invokeId, uint16_t cmd,
                    uint16_t clientNumber, const void* payload, uint32_t len);

 private:
  _RylHeader m_hdr;
  _ZeQHeader m_zeq;
  _RylforwardHeader m_fwd;
};

// The reply header for a request answered with an error alone: the
// request's invokeId and cmd byte for byte, direction 1.
_ZeQHeader MakeErrorReplyHeader(const _ZeQHeader& request, uint32_t error);
// The header with its error replaced and every other byte as it was.
_ZeQHeader WithError(const _ZeQHeader& header, uint32_t error);

// A request or reply header's numbers, in host order (the record itself
// stays as received).
inline uint32_t ErrorOf(const _ZeQHeader& zeq) { return LoadNet32(&zeq.error); }
inline uint32_t InvokeIdOf(const _ZeQHeader& zeq) { return LoadNet32(&zeq.invokeId); }
inline uint16_t CommandOf(const _ZeQHeader& zeq) { return LoadNet16(&zeq.cmd); }

// The headers a reader expects behind the frame header. The request header
// is only ever looked for in a version-1 frame.
enum class HeaderStack : uint8_t {
  // The server router's user ports: the request header must be there, and so
  // must the identifier pair when the command carries one.
  kRoutedRequest,
  // The request header must be there and nothing else is read: a reply
  // reaching a client, or a request the server answers with an error.
  kRequestHeaderOnly,
  // A client's frame for a component port, on the server: the request header
  // and, unless the frame is a reply, the identifier pair, each taken when
  // present (what is missing stays zero).
  kClientToComponent,
  // A component's reply, on the server: the request header when present,
  // then the forward header, which must be there.
  kComponentReply,
  // A request forwarded to a component, in the component library: the
  // request header when present, the identifier pair behind it when
  // present, then the forward header, which must be there.
  kForwardedRequest,
};

// One frame body, read once. The records are copies (the request header as
// received, in network order); body points into the caller's bytes.
struct FrameView {
  bool hasZeq = false;
  _ZeQHeader zeq{};
  bool hasIds = false;
  uint32_t group = 0;  // host order
  uint32_t offset = 0;
  bool hasFwd = false;
  _RylforwardHeader fwd{};
  const char* body = nullptr;  // behind the headers taken
  uint32_t bodyLen = 0;

  uint32_t error() const { return ErrorOf(zeq); }
  uint32_t invokeId() const { return InvokeIdOf(zeq); }
  uint16_t command() const { return CommandOf(zeq); }
};

// Reads data/len (the body behind hdr) as `stack` says. 0 with out filled;
// RYL_PACKET_TOO_SMALL when a header that must be there is cut short (out
// then shows what was taken before it). Never reads past data + len.
int ParseFrame(const _RylHeader& hdr, const char* data, uint32_t len, HeaderStack stack, FrameView& out);

}  // namespace protocol
}  // namespace libryl

/*
 * Serialises and reads the registration and topic messages as flat byte records with host-order
 * numbers. put writes a number and moves the write pointer past it. take reads a number only when
 * it lies wholly inside the message, so decoding stops at the first field that does not fit. A
 * registration record is 17 fixed bytes, then the name, then a 4-byte port for the add and remove
 * port commands. A topic record is three 64-bit lengths, then three NUL-terminated parts.
 */
#include "rylcomm/protocol/Protocol.h"

#include <cstring>

#include "rylcomm/ErrorCode.h"
#include "rylcomm/protocol/ByteOrder.h"

namespace libryl {
namespace protocol {

namespace {

// Every number of these messages is in host order.
void store(char* p, uint8_t v) { *p = static_cast<char>(v); }
// The overload is picked by argument type, so the bytes put writes always match the sizeof it
// advances by.
void store(char* p, uint16_t v) { StoreHost16(p, v); }
void store(char* p, uint32_t v) { StoreHost32(p, v); }
void store(char* p, uint64_t v) { StoreHost64(p, v); }
void load(const char* p, uint8_t& v) { v = static_cast<uint8_t>(*p); }
void load(const char* p, uint16_t& v) { v = LoadHost16(p); }
void load(const char* p, uint32_t& v) { v = LoadHost32(p); }
void load(const char* p, uint64_t& v) { v = LoadHost64(p); }

template <class T>
void put(char*& p, T v) {
  store(p, v);
  p += sizeof v;
}

// Reads a T at offset when it fits; advances offset.
template <class T>
bool take(const Message& m, uint64_t& offset, T& out) {
  // Comparing offset against length first keeps the subtraction from wrapping.
  if (m.length < offset || m.length - offset < sizeof(T)) return false;
  load(m.data + offset, out);
  offset += sizeof(T);
  return true;
}

}  // namespace

// A null name becomes empty. serialization recomputes the stored length from the name.
CmpRegisterProtocol::CmpRegisterProtocol(uint8_t t, uint16_t c, uint32_t e, const char* name, uint32_t word1,
                                         uint32_t word2, uint32_t port)
    : m_word1(word1), m_word2(word2), m_port(port), m_name(name ? name : "") {
  type = t;
  cmdId = c;
  errId = e;
  m_nameLen = static_cast<uint16_t>(m_name.size());
}

bool CmpRegisterProtocol::carriesPort() const {
  // The reply flag is masked off, so 0x1003 and 3 both carry a port.
  uint16_t base = cmdId & ~kCmpReplyFlag;
  return base == kCmpAddPort || base == kCmpRemovePort;
}

Message CmpRegisterProtocol::serialization() {
  // The length field is what goes on the wire; a longer name is cut to it.
  uint16_t n = static_cast<uint16_t>(m_name.size() > 0xFFFF ? 0xFFFF : m_name.size());
  m_nameLen = n;
  // For example, name "abc" with command 3 gives 17 + 3 + 4 = 24 bytes.
  Message m(kFixedSize + n + (carriesPort() ? 4 : 0));
  char* p = m.data;
  put(p, type);
  put(p, cmdId);
  put(p, errId);
  put(p, n);
  put(p, m_word1);
  put(p, m_word2);
  std::memcpy(p, m_name.data(), n);
  p += n;
  if (carriesPort()) put(p, m_port);
  return m;
}

int CmpRegisterProtocol::deserialization(const Message& m) {
  uint64_t off = 0;
  // On a short message, the fields after the first short one keep their earlier values, and 0 is
  // still returned.
  if (!take(m, off, type) || !take(m, off, cmdId) || !take(m, off, errId) || !take(m, off, m_nameLen) ||
      !take(m, off, m_word1) || !take(m, off, m_word2)) {
    return 0;
  }
  // The successful takes guarantee off is at most m.length, so this subtraction cannot wrap.
  if (m.length - off < m_nameLen) return 0;
  m_name.assign(m.data + off, m_nameLen);
  off += m_nameLen;
  // The port is optional. When it is absent, m_port keeps its previous value.
  take(m, off, m_port);
  return 0;
}

TopicProtocol::TopicProtocol(std::string action, std::string topic, std::string data)
    : m_actionLen(action.size()),
      m_topicLen(topic.size()),
      m_dataLen(data.size()),
      m_action(std::move(action)),
      m_topic(std::move(topic)),
      m_data(std::move(data)) {}

Message TopicProtocol::serialization() const {
  Message m(getBytesLength());
  char* p = m.data;
  // The lengths come from the strings themselves, not from the stored length fields.
  put(p, static_cast<uint64_t>(m_action.size()));
  put(p, static_cast<uint64_t>(m_topic.size()));
  put(p, static_cast<uint64_t>(m_data.size()));
  for (const std::string* s : {&m_action, &m_topic, &m_data}) {
    std::memcpy(p, s->data(), s->size());
    p += s->size();
    *p++ = '\0';
  }
  return m;
}

void TopicProtocol::deserialization(const Message& m, bool withData) {
  uint64_t off = 0;
  if (!take(m, off, m_actionLen) || !take(m, off, m_topicLen) || !take(m, off, m_dataLen)) return;
  // Each part needs its length plus the NUL; compare against what is left,
  // never by adding the peer's lengths (they may wrap).
  auto part = [&](uint64_t len, std::string* out, bool asText) {
    uint64_t left = m.length - off;
    // With 5 bytes left, a length of 4 fits (4 bytes plus the NUL), while a length of 5 does not.
    if (left == 0 || len > left - 1) return false;
    const char* p = m.data + off;
    if (out == nullptr) {
      // Checked, not kept.
    } else if (asText) {
      // Text stops at the first NUL inside the field, so "ab\0c" with length 4 gives "ab".
      out->assign(p, strnlen(p, static_cast<size_t>(len)));  // up to the first NUL, within the field
    } else {
      out->assign(p, static_cast<size_t>(len));
    }
    off += len + 1;
    return true;
  };
  if (!part(m_actionLen, &m_action, true)) return;
  if (!part(m_topicLen, &m_topic, true)) return;
  part(m_dataLen, withData ? &m_data : nullptr, false);
}

int MakePublishMessage(const char* topic, const char* data, uint32_t len, Message& m) {
  // Null data is accepted only with length 0, and then it becomes an empty string.
  if (topic == nullptr || (data == nullptr && len > 0)) return RYL_INVALID_PARAM;
  // The data is copied by length, so it may contain NUL bytes.
  m = TopicProtocol("pub", topic, std::string(data ? data : "", len)).serialization();
  return 0;
}

int MakeSubscriberMessage(const char* action, const char* topic, Message& m) {
  if (action == nullptr || topic == nullptr) return RYL_INVALID_PARAM;
  m = TopicProtocol(action, topic, std::string()).serialization();
  return 0;
}

}  // namespace protocol
}  // namespace libryl

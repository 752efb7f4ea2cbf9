#pragma once
// The control messages carried as frame payloads: component registration on
// port 102 and topic messages on port 103. Plain values, all numbers in host
// order; an object belongs to one thread.
#include <cstdint>
#include <string>

namespace libryl {
namespace protocol {

// One serialised message. Owns its bytes; copies are deep, so two holders
// never free the same buffer.
class Message {
 public:
  Message() = default;
  explicit Message(uint64_t len) : length(len), data(len ? new char[len] : nullptr) {}
  Message(const char* bytes, uint64_t len) : Message(len) {
    for (uint64_t i = 0; i < len; ++i) data[i] = bytes[i];
  }
  Message(const Message& other) : Message(other.data, other.length) {}
  Message(Message&& other) noexcept : length(other.length), data(other.data) {
    other.length = 0;
    other.data = nullptr;
  }
  Message& operator=(Message other) noexcept {
    swap(other);
    return *this;
  }
  ~Message() { delete[] data; }
  void swap(Message& other) noexcept {
    std::swap(length, other.length);
    std::swap(data, other.data);
  }

  uint64_t length = 0;
  char* data = nullptr;
};

class IProtocol {
 public:
  virtual ~IProtocol() = default;
  virtual Message serialization() = 0;
  virtual int deserialization(const Message& m) = 0;
  uint16_t getCmdId() const { return cmdId; }
  uint8_t getType() const { return type; }
  uint32_t getErrId() const { return errId; }
  void setType(uint8_t t) { type = t; }
  void setCmdId(uint16_t c) { cmdId = c; }
  void setErrId(uint32_t e) { errId = e; }

 protected:
  uint8_t type = 0;
  uint16_t cmdId = 0;
  uint32_t errId = 0;
};

enum CmpCommand : uint16_t {
  kCmpRegister = 1,
  kCmpUnregister = 2,
  kCmpAddPort = 3,
  kCmpRemovePort = 4,
  kCmpReplyFlag = 0x1000,
};

// Registration record: type(1) cmdId(2) errId(4) nameLen(2) word1(4) word2(4)
// name(n) [port(4) when cmdId without 0x1000 is 3 or 4].
class CmpRegisterProtocol : public IProtocol {
 public:
  static constexpr uint32_t kFixedSize = 17;

  CmpRegisterProtocol() = default;
  CmpRegisterProtocol(uint8_t type, uint16_t cmdId, uint32_t errId, const char* name, uint32_t word1, uint32_t word2,
                      uint32_t port);

  Message serialization() override;
  // Decodes field by field while each field is wholly present; fields that
  // do not fit keep their values. Always 0.
  int deserialization(const Message& m) override;

  bool carriesPort() const;
  const std::string& getName() const { return m_name; }
  uint16_t getNameLength() const { return m_nameLen; }
  uint32_t getWord1() const { return m_word1; }
  uint32_t getWord2() const { return m_word2; }
  // The port field as received (32 bits); only its low 16 bits name a router port.
  uint32_t getPort() const { return m_port; }
  uint16_t getRouterPort() const { return static_cast<uint16_t>(m_port & 0xFFFF); }

 private:
  uint16_t m_nameLen = 0;
  uint32_t m_word1 = 0;
  uint32_t m_word2 = 0;
  uint32_t m_port = 0;
  std::string m_name;
};

// Topic message: three uint64 lengths a, t, d, then action, topic and data,
// each followed by a NUL (a + t + d + 27 bytes).
class TopicProtocol {
 public:
  TopicProtocol() = default;
  TopicProtocol(std::string action, std::string topic, std::string data);

  Message serialization() const;
  // Reads each part only when it and its NUL lie wholly inside the message;
  // the first part that does not fit ends decoding. Never reads past m.
  // Without withData the data is checked the same way but not copied out
  // (getData stays empty): for a reader that passes the record on as it came.
  void deserialization(const Message& m, bool withData = true);
  uint64_t getBytesLength() const { return m_action.size() + m_topic.size() + m_data.size() + 27; }

  const std::string& getAction() const { return m_action; }
  const std::string& getTopic() const { return m_topic; }
  const std::string& getData() const { return m_data; }
  uint64_t getActionLength() const { return m_actionLen; }
  uint64_t getTopicLength() const { return m_topicLen; }
  uint64_t getDataLength() const { return m_dataLen; }

 private:
  uint64_t m_actionLen = 0;
  uint64_t m_topicLen = 0;
  uint64_t m_dataLen = 0;
  std::string m_action;
  std::string m_topic;
  std::string m_data;
};

// Serialise a publish ("pub") or a subscription change ("sub"/"unsub") into m,
// replacing what m held. 0, or 8196 for a null topic or action (or null data
// with a length).
int MakePublishMessage(const char* topic, const char* data, uint32_t len, Message& m);
int MakeSubscriberMessage(const char* action, const char* topic, Message& m);

}  // namespace protocol
}  // namespace libryl

// The registration record of port 102 and the topic message of port 103, as
// the server and both libraries decode them from a peer's payload. Every
// input goes through both decoders. A decoded record must survive its own
// encoding, and an input that is exactly one well-formed record must encode
// back to the same bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "rylcomm/protocol/Protocol.h"

using libryl::protocol::CmpRegisterProtocol;
using libryl::protocol::Message;
using libryl::protocol::TopicProtocol;

namespace {

std::string bytesOf(const Message& m) { return std::string(m.data ? m.data : "", m.length); }

void registration(const std::string& input) {
  Message m(input.data(), input.size());
  CmpRegisterProtocol record;
  FUZZ_CHECK(record.deserialization(m) == 0);

  // The name never holds more than the bytes received behind the fixed part.
  FUZZ_CHECK(record.getName().size() + CmpRegisterProtocol::kFixedSize <= input.size() || record.getName().empty());

  const bool whole =
      input.size() >= CmpRegisterProtocol::kFixedSize &&
      input.size() == CmpRegisterProtocol::kFixedSize + record.getNameLength() + (record.carriesPort() ? 4u : 0u);
  Message encoded = record.serialization();
  if (whole) FUZZ_CHECK(bytesOf(encoded) == input);

  CmpRegisterProtocol again;
  again.deserialization(encoded);
  FUZZ_CHECK(again.getType() == record.getType());
  FUZZ_CHECK(again.getCmdId() == record.getCmdId());
  FUZZ_CHECK(again.getErrId() == record.getErrId());
  FUZZ_CHECK(again.getName() == record.getName());
  FUZZ_CHECK(again.getWord1() == record.getWord1());
  FUZZ_CHECK(again.getWord2() == record.getWord2());
  if (record.carriesPort()) FUZZ_CHECK(again.getPort() == record.getPort());
}

void topic(const std::string& input) {
  Message m(input.data(), input.size());
  TopicProtocol t;
  t.deserialization(m);
  // Decoded parts come from inside the message.
  FUZZ_CHECK(t.getAction().size() + t.getTopic().size() + t.getData().size() <= input.size());
  FUZZ_CHECK(t.getAction().find('\0') == std::string::npos);
  FUZZ_CHECK(t.getTopic().find('\0') == std::string::npos);

  TopicProtocol copy(t.getAction(), t.getTopic(), t.getData());
  Message encoded = copy.serialization();
  FUZZ_CHECK(encoded.length == copy.getBytesLength());
  TopicProtocol again;
  again.deserialization(encoded);
  FUZZ_CHECK(again.getAction() == t.getAction());
  FUZZ_CHECK(again.getTopic() == t.getTopic());
  FUZZ_CHECK(again.getData() == t.getData());
  // An input that is exactly one record, with text parts free of NULs and a
  // NUL behind each part (the decoder skips that byte without looking at
  // it), encodes back to itself.
  if (encoded.length == input.size() && t.getActionLength() == t.getAction().size() &&
      t.getTopicLength() == t.getTopic().size() && t.getDataLength() == t.getData().size()) {
    const size_t a = 24 + t.getAction().size(), b = a + 1 + t.getTopic().size(), c = b + 1 + t.getData().size();
    if (input[a] == '\0' && input[b] == '\0' && input[c] == '\0') FUZZ_CHECK(bytesOf(encoded) == input);
  }
}

// The senders' side: what the libraries build from an application's values
// decodes to those values.
void builders(const std::string& input) {
  size_t cut = input.empty() ? 0 : static_cast<uint8_t>(input[0]) % (input.size() + 1);
  std::string topicName = input.substr(0, cut);
  topicName = topicName.substr(0, std::strlen(topicName.c_str()));
  std::string data = input.substr(cut);
  Message m;
  FUZZ_CHECK(
      libryl::protocol::MakePublishMessage(topicName.c_str(), data.data(), static_cast<uint32_t>(data.size()), m) == 0);
  TopicProtocol t;
  t.deserialization(m);
  FUZZ_CHECK(t.getAction() == "pub");
  FUZZ_CHECK(t.getTopic() == topicName);
  FUZZ_CHECK(t.getData() == data);

  FUZZ_CHECK(libryl::protocol::MakeSubscriberMessage("unsub", topicName.c_str(), m) == 0);
  t = TopicProtocol();
  t.deserialization(m);
  FUZZ_CHECK(t.getAction() == "unsub");
  FUZZ_CHECK(t.getTopic() == topicName);
  FUZZ_CHECK(t.getData().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  registration(input);
  topic(input);
  builders(input);
  return 0;
}

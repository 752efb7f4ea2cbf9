/*
 * Pins the byte layout of the register record and the topic record and checks their readers keep
 * to the bytes given. Each record is serialized to a Message and decoded back. Short or malformed
 * input must leave fields that do not fit as they were or empty, without reading past the end.
 * Message copies must be deep, and a move must empty the source.
 */
#include "rylcomm/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace libryl::protocol;

std::string bytes(const Message& m) { return std::string(m.data, m.length); }

// These copy the value's own bytes, so the expected strings follow the host's byte order.
std::string le16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

Message msg(const std::string& s) { return Message(s.data(), s.size()); }

// Layout: type (1), command (2), error (4), name length (2), two words (4 each), the name, then a
// 4-byte port only for commands that carry one, so 17 + 7 = 24 bytes without it and 28 with it;
// commands 1 and 0x1001 go without, 3 and 0x1004 with. Constructor arguments run type, command,
// error, name, word1, word2, port.
TEST(CmpRegisterProtocolTest, ExactBytes) {
  struct Case {
    const char* name;
    CmpRegisterProtocol rec;
    std::string expected;
  };
  const Case cases[] = {
      {"register, no port", CmpRegisterProtocol(0, 1, 0, "nimbrel", 0, 3, 506),
       std::string(1, '\0') + le16(1) + le32(0) + le16(7) + le32(0) + le32(3) + "nimbrel"},
      {"add port", CmpRegisterProtocol(0, 3, 0, "nimbrel", 0, 3, 506),
       std::string(1, '\0') + le16(3) + le32(0) + le16(7) + le32(0) + le32(3) + "nimbrel" + le32(506)},
      {"remove-port reply carries the port", CmpRegisterProtocol(2, 0x1004, 4102, "x", 9, 8, 70000),
       std::string(1, '\2') + le16(0x1004) + le32(4102) + le16(1) + le32(9) + le32(8) + "x" + le32(70000)},
      {"register reply, no port", CmpRegisterProtocol(0, 0x1001, 0x4003, "ab", 1, 2, 5),
       std::string(1, '\0') + le16(0x1001) + le32(0x4003) + le16(2) + le32(1) + le32(2) + "ab"},
  };
  // Each case is read back too, to check deserialization returns 0 and restores type, command,
  // error, name and both words.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Message m = c.rec.serialization();
    EXPECT_EQ(bytes(m), c.expected);
    CmpRegisterProtocol back;
    EXPECT_EQ(back.deserialization(m), 0);
    EXPECT_EQ(back.getType(), c.rec.getType());
    EXPECT_EQ(back.getCmdId(), c.rec.getCmdId());
    EXPECT_EQ(back.getErrId(), c.rec.getErrId());
    EXPECT_EQ(back.getName(), c.rec.getName());
    EXPECT_EQ(back.getWord1(), c.rec.getWord1());
    EXPECT_EQ(back.getWord2(), c.rec.getWord2());
  }
  EXPECT_EQ(cases[0].expected.size(), 24u);
  EXPECT_EQ(cases[1].expected.size(), 28u);
}

// Prefixes of a full record are read into one built with "old", 1, 2, 3, and a field is taken only
// when all its bytes are there: 9 bytes give the four fixed fields, 17 the words, 24 the name, 28
// the port; anything short keeps its old value.
TEST(CmpRegisterProtocolTest, ShortMessagesKeepWhatDoesNotFit) {
  CmpRegisterProtocol full(5, 3, 7, "nimbrel", 11, 12, 506);
  std::string wire = bytes(full.serialization());
  struct Case {
    size_t size;
    bool hasWords, hasName, hasPort;
  };
  const Case cases[] = {{0, false, false, false}, {9, false, false, false}, {17, true, false, false},
                        {23, true, false, false}, {24, true, true, false},  {27, true, true, false},
                        {28, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CmpRegisterProtocol rec(0, 0, 0, "old", 1, 2, 3);
    rec.deserialization(msg(wire.substr(0, c.size)));
    // Below 9 bytes nothing is taken, so the command stays the 0 it was built with.
    if (c.size >= 9) {
      EXPECT_EQ(rec.getType(), 5);
      EXPECT_EQ(rec.getCmdId(), 3);
      EXPECT_EQ(rec.getErrId(), 7u);
      EXPECT_EQ(rec.getNameLength(), 7);
    } else {
      EXPECT_EQ(rec.getCmdId(), 0);
    }
    EXPECT_EQ(rec.getWord1(), c.hasWords ? 11u : 1u);
    EXPECT_EQ(rec.getName(), c.hasName ? "nimbrel" : "old");
    EXPECT_EQ(rec.getPort(), c.hasPort ? 506u : 3u);
  }
}

TEST(CmpRegisterProtocolTest, PortFieldIsThirtyTwoBits) {
  // 65536 + 506 needs more than 16 bits; the round trip keeps all 32, while getRouterPort gives
  // the low 16 bits, 506.
  CmpRegisterProtocol rec(0, 3, 0, "c", 0, 0, 65536 + 506);
  CmpRegisterProtocol back;
  back.deserialization(rec.serialization());
  EXPECT_EQ(back.getPort(), 65536u + 506u);
  EXPECT_EQ(back.getRouterPort(), 506);
}

// Three 8-byte lengths for action, topic and data, then each string with a NUL after it: "t" and
// "abc" give 24 + 4 + 2 + 4 = 34. A subscribe has no data but still writes its NUL, so "unsub"
// with "t" is 24 + 6 + 2 + 1 = 33. A null topic or data returns 8196 rather than 0.
TEST(TopicProtocolTest, ExactBytes) {
  Message pub;
  ASSERT_EQ(MakePublishMessage("t", "abc", 3, pub), 0);
  EXPECT_EQ(bytes(pub), le64(3) + le64(1) + le64(3) + std::string("pub\0t\0abc\0", 10));
  EXPECT_EQ(pub.length, 34u);
  Message sub;
  ASSERT_EQ(MakeSubscriberMessage("sub", "abcd", sub), 0);
  EXPECT_EQ(bytes(sub), le64(3) + le64(4) + le64(0) + std::string("sub\0abcd\0\0", 10));
  ASSERT_EQ(MakeSubscriberMessage("unsub", "t", sub), 0);  // replaces what the message held
  EXPECT_EQ(sub.length, 5u + 1u + 27u);
  EXPECT_EQ(MakePublishMessage(nullptr, "x", 1, pub), 8196);
  EXPECT_EQ(MakeSubscriberMessage(nullptr, "t", sub), 8196);
  EXPECT_EQ(MakePublishMessage("t", nullptr, 4, pub), 8196);
}

// Data is counted by its length and keeps its NUL bytes; the topic is a C string, so "to\0pic"
// goes out as "to".
TEST(TopicProtocolTest, DataKeepsNulBytesTopicStopsAtOne) {
  Message m;
  const char data[] = {'a', '\0', 'b'};
  ASSERT_EQ(MakePublishMessage("to\0pic", data, 3, m), 0);  // the C string is "to"
  TopicProtocol t;
  t.deserialization(m);
  EXPECT_EQ(t.getAction(), "pub");
  EXPECT_EQ(t.getTopic(), "to");
  EXPECT_EQ(t.getData(), std::string(data, 3));

  // The topic length claims 5 bytes, "to\0ic", yet the reader stops the topic at the NUL.
  std::string wire = le64(3) + le64(5) + le64(0) + std::string("pub\0to\0ic\0\0", 11);
  TopicProtocol embedded;
  embedded.deserialization(msg(wire));
  EXPECT_EQ(embedded.getTopic(), "to") << "a topic with an embedded NUL arrives cut";
}

// A field is kept only when its length, checked without wrapping, plus one more byte fits in what
// remains; the first that does not stays empty along with every later field, so "huge topic
// length" still yields "pub" and "data cut short" yields "pub" and "t".
TEST(TopicProtocolTest, MalformedMessagesNeverReadPastTheEnd) {
  const uint64_t huge = ~0ull;
  struct Case {
    const char* name;
    std::string wire;
    const char* action;
    const char* topic;
    std::string data;
  };
  const Case cases[] = {
      {"empty", "", "", "", ""},
      {"lengths only partly", le64(3) + le64(1), "", "", ""},
      {"lengths, no strings", le64(3) + le64(1) + le64(3), "", "", ""},
      {"huge action length", le64(huge) + le64(1) + le64(1) + "pub", "", "", ""},
      {"wrapping action+1", le64(huge) + le64(0) + le64(0) + std::string(40, 'x'), "", "", ""},
      {"huge topic length", le64(3) + le64(huge - 1) + le64(0) + std::string("pub\0t\0", 6), "pub", "", ""},
      {"huge data length", le64(3) + le64(1) + le64(huge) + std::string("pub\0t\0abc\0", 10), "pub", "t", ""},
      {"sum would wrap", le64(3) + le64(huge - 3) + le64(5) + std::string("pub\0t\0abc\0", 10), "pub", "", ""},
      {"action without its NUL", le64(3) + le64(0) + le64(0) + "pub", "", "", ""},
      {"missing terminator inside", le64(3) + le64(1) + le64(0) + std::string("pubXt\0\0", 7), "pub", "t", ""},
      {"data cut short", le64(3) + le64(1) + le64(5) + std::string("pub\0t\0ab", 8), "pub", "t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exactly sized heap copy, so that ASan sees any read past the end.
    Message m = msg(c.wire);
    TopicProtocol t;
    t.deserialization(m);
    EXPECT_EQ(t.getAction(), c.action);
    EXPECT_EQ(t.getTopic(), c.topic);
    EXPECT_EQ(t.getData(), c.data);
    // The reader that passes the record on decodes the same, without the data.
    TopicProtocol head;
    // With false the reader skips the data, which stays empty.
    head.deserialization(m, false);
    EXPECT_EQ(head.getAction(), c.action);
    EXPECT_EQ(head.getTopic(), c.topic);
    EXPECT_EQ(head.getData(), "");
  }
}

// Writing to the copy must leave the original as it was; after the move the source's data is null;
// a copied TopicProtocol must serialize the same.
TEST(MessageTest, CopiesAreDeep) {
  Message a("abc", 3);
  Message b = a;
  b.data[0] = 'X';
  EXPECT_EQ(bytes(a), "abc");
  Message c;
  c = b;
  EXPECT_EQ(bytes(c), "Xbc");
  Message d = std::move(c);
  EXPECT_EQ(c.data, nullptr);
  EXPECT_EQ(bytes(d), "Xbc");
  TopicProtocol t1("pub", "x", "y");
  TopicProtocol t2 = t1;  // must not share anything freed twice
  EXPECT_EQ(bytes(t2.serialization()), bytes(t1.serialization()));
}

}  // namespace

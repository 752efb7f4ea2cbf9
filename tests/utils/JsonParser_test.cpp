/*
 * Tests the JSON Parser by the type, printed form and error message of what it reads. parseText
 * and errorOf use a fresh Parser for one load and one parse. The later tests keep one Parser
 * across calls to show that parse goes on from where the last value or error stopped and that load
 * starts over. They also show that nesting, bounded at 64 levels, is counted per level and is not
 * left raised by an error.
 */
#include "utils/JsonParser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using libryl::json::Json;
using libryl::json::Parser;

// One parse reads one value; any text after it is left unread and ignored here.
Json parseText(const std::string& text) {
  Parser parser;
  parser.load(text);
  return parser.parse();
}

// The text of the std::logic_error parsing throws, or a marker when it succeeds.
std::string errorOf(const std::string& text) {
  // Only std::logic_error is caught; any other exception reaches the test.
  try {
    parseText(text);
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "<no error>";
}

// arrays(2) is [[]], two levels deep.
std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// objects(2) is {"k":{"k":1}}, two levels deep with 1 at the bottom.
std::string objects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"k\":";
  out += "1";
  return out + std::string(depth, '}');
}

// Text after the first value is ignored ('garbage', ']', 'x', a second null). Objects print key a
// before b and keep a repeated key's last value. Integers keep 32 bits, so 2147483648 prints as
// -2147483648 and 4294967297 as 1; 12e3 reads as 12; doubles print six significant digits, so
// 3.14159265 gives 3.14159.
TEST(JsonParserTest, AcceptedTexts) {
  struct Case {
    std::string text;
    Json::Type type;
    std::string printed;
  } cases[] = {
      {"{}", Json::json_object, "{}"},
      {"[]", Json::json_array, "[]"},
      {" \t\r\n[ 1 ,\t2\n]", Json::json_array, "[1,2]"},
      {"{ \"a\" : [ ] , \"b\" : { } }", Json::json_object, "{\"a\":[],\"b\":{}}"},
      {"{\"b\":1,\"a\":[\"x\",null]}", Json::json_object, "{\"a\":[\"x\",null],\"b\":1}"},
      {"{\"a\":1}garbage", Json::json_object, "{\"a\":1}"},
      {"[1]]", Json::json_array, "[1]"},
      {"{\"a\":1,\"a\":2}", Json::json_object, "{\"a\":2}"},
      {"[[1,[2]],{\"k\":[true,false]}]", Json::json_array, "[[1,[2]],{\"k\":[true,false]}]"},
      {"0", Json::json_int, "0"},
      {"-0", Json::json_int, "0"},
      {"7", Json::json_int, "7"},
      {"-12", Json::json_int, "-12"},
      {"0]", Json::json_int, "0"},
      {"2147483647", Json::json_int, "2147483647"},
      {"2147483648", Json::json_int, "-2147483648"},
      {"-2147483649", Json::json_int, "2147483647"},
      {"4294967296", Json::json_int, "0"},
      {"4294967297", Json::json_int, "1"},
      {"99999999999999999999", Json::json_int, "-1"},
      {"-99999999999999999999", Json::json_int, "0"},
      {"12e3", Json::json_int, "12"},
      {"0.5", Json::json_double, "0.5"},
      {"-0.25", Json::json_double, "-0.25"},
      {"0.0", Json::json_double, "0"},
      {"3.14159265", Json::json_double, "3.14159"},
      {"1.5e3", Json::json_double, "1500"},
      {"1.5E-3", Json::json_double, "0.0015"},
      {"true", Json::json_bool, "true"},
      {"false", Json::json_bool, "false"},
      {"truex", Json::json_bool, "true"},
      {"null", Json::json_null, "null"},
      {"nullnull", Json::json_null, "null"},
      {"\"\"", Json::json_string, "\"\""},
      {"\"a\fb\"", Json::json_string, "\"a\\fb\""},
      {"\"\x01\x1f\"", Json::json_string, "\"\\u0001\\u001f\""},
      // Read as it came; printed as valid UTF-8.
      {"\"\xc3\xa9\xff\"", Json::json_string, "\"\xc3\xa9\xef\xbf\xbd\""},
      {"\"a\\\"b\"", Json::json_string, "\"a\\\"b\""},
  };
  for (const Case& c : cases) {
    Json value;
    // ASSERT ends the test at the first text that throws, since value would then hold nothing to
    // check.
    ASSERT_NO_THROW(value = parseText(c.text)) << c.text;
    EXPECT_EQ(value.type(), c.type) << c.text;
    EXPECT_EQ(value.toString(), c.printed) << c.text;
  }
  // The 0xff byte is kept as read in the value; only toString prints it as U+FFFD, whose UTF-8 is
  // EF BF BD.
  EXPECT_EQ(parseText("\"\xc3\xa9\xff\"").asString(), "\xc3\xa9\xff");
  EXPECT_EQ(parseText("1.5e3").asDouble(), 1500.0);
  EXPECT_EQ(parseText("-0.25").asDouble(), -0.25);
}

// Each text must raise exactly this message, set by where the parser first cannot go on: in
// '[1.5e3]' and '[0x1]' the number ends before 'e' or 'x', so a ',' is missing; vertical tab and
// form feed are not whitespace; the NUL in '[1,\0]' is kept by the length-5 constructor and read
// as a character; a high surrogate must be followed at once by a low one.
TEST(JsonParserTest, RefusedTexts) {
  const std::string quote = "expected '\"' in object";
  const std::string escape = "not support escaped characters in string";
  const std::string endInString = "unexpected end of input in string";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unexpected end of input"},
      {" \t\r\n ", "unexpected end of input"},
      {"[", "unexpected end of input"},
      {"[1", "unexpected end of input"},
      {"[1,", "unexpected end of input"},
      {"{", "unexpected end of input"},
      {"{\"a\"", "unexpected end of input"},
      {"{\"a\":", "unexpected end of input"},
      {"{\"a\":1", "unexpected end of input"},
      {"[1,]", "unexpected character in parse json"},
      {"[,1]", "unexpected character in parse json"},
      {"[1 2]", "expected ',' in array"},
      {"[1:2]", "expected ',' in array"},
      {"[1.5e3]", "expected ',' in array"},
      {"[0x1]", "expected ',' in array"},
      {"{a:1}", quote},
      {"{1:1}", quote},
      {"{\"a\":1,}", quote},
      {"{\"a\":1,b:2}", quote},
      {"{\"a\" 1}", "expected ':' in object"},
      {"{\"a\"=1}", "expected ':' in object"},
      {"{\"a\":1 \"b\":2}", "expected ',' in object"},
      {"{\"a\":1]", "expected ',' in object"},
      {"01", "leading 0s not permitted in numbers"},
      {"-01", "leading 0s not permitted in numbers"},
      {"00.5", "leading 0s not permitted in numbers"},
      {"1.", "at least one digit required in fractional part"},
      {"-1.", "at least one digit required in fractional part"},
      {"1.x", "at least one digit required in fractional part"},
      {"[1.]", "at least one digit required in fractional part"},
      {"-", "invalid character in number"},
      {"-a", "invalid character in number"},
      {"-.5", "invalid character in number"},
      {"[-]", "invalid character in number"},
      {".5", "unexpected character in parse json"},
      {"+1", "unexpected character in parse json"},
      {"True", "unexpected character in parse json"},
      {"NULL", "unexpected character in parse json"},
      {"False", "unexpected character in parse json"},
      {"'a'", "unexpected character in parse json"},
      {"\v1", "unexpected character in parse json"},
      {"\f1", "unexpected character in parse json"},
      {std::string("[1,\0]", 5), "unexpected character in parse json"},
      {"t", "parse bool error"},
      {"tru", "parse bool error"},
      {"fals", "parse bool error"},
      {"trUe", "parse bool error"},
      {"[tru", "parse bool error"},
      {"{\"a\":fals", "parse bool error"},
      {"n", "parse null error"},
      {"nul", "parse null error"},
      {"nill", "parse null error"},
      {"[nul", "parse null error"},
      {"\"", endInString},
      {"\"abc", endInString},
      {"{\"ab", endInString},
      {"\"abc\\", endInString},
      {"\"\\u00", endInString},
      {"\"\\ud83d", endInString},
      {"\"\\ud83d\\", endInString},
      {"\"\\ud83d\\ude0", endInString},
      {"\"a\\qb\"", escape},
      {"\"\\x41\"", escape},
      {"\"\\U0041\"", escape},
      {"\"\\'\"", escape},
      {"\"\\u12g4\"", escape},
      {"\"\\u004\"", escape},
      {"\"\\ud83d\"", escape},
      {"\"\\ude00\"", escape},
      {"\"\\ud83d\\u0041\"", escape},
      {"\"\\ud83d\\ud83d\"", escape},
      {"\"\\ud83d\\n\"", escape},
      {"\"\\ud83dx\"", escape},
      {"{\"\\q\":1}", escape},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << "text: " << c.text;
}

TEST(JsonParserTest, EscapesDecode) {
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {"\"\\\"\"", "\""},
      {"\"\\\\\"", "\\"},
      {"\"\\/\"", "/"},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"a\\\\\\\"b\"", "a\\\"b"},
      {"\"\\u0041\"", "A"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\\u001F\"", "\x1f"},
      {"\"\\u007f\"", "\x7f"},
      {"\"\\u0080\"", "\xc2\x80"},
      {"\"\\u00e9\"", "\xc3\xa9"},
      {"\"\\u00E9\"", "\xc3\xa9"},
      {"\"\\u07FF\"", "\xdf\xbf"},
      {"\"\\u0800\"", "\xe0\xa0\x80"},
      {"\"\\u20ac\"", "\xe2\x82\xac"},
      {"\"\\ud7ff\"", "\xed\x9f\xbf"},
      {"\"\\ue000\"", "\xee\x80\x80"},
      {"\"\\uffff\"", "\xef\xbf\xbf"},
      {"\"\\ud800\\udc00\"", "\xf0\x90\x80\x80"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\uDBFF\\uDFFF\"", "\xf4\x8f\xbf\xbf"},
      {"\"x\\u0041\\u0042y\"", "xABy"},
  };
  for (const Case& c : cases) {
    Json value = parseText(c.text);
    ASSERT_TRUE(value.isString()) << c.text;
    EXPECT_EQ(value.asString(), c.value) << c.text;
  }
  Json object = parseText("{\"\\u0041\\n\":1}");
  EXPECT_TRUE(object.has("A\n"));
}

// One level past 64 is refused. 100000 unclosed '[' fail with the depth message, not with end of
// input, because the limit is reached first.
TEST(JsonParserTest, NestingIsBoundedAt64) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {arrays(64), true},
      {arrays(65), false},
      {objects(64), true},
      {objects(65), false},
      {std::string(100000, '['), false},
      {objects(100000), false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_EQ(parseText(c.text).toString(), c.text);
    } else {
      EXPECT_EQ(errorOf(c.text), "json nesting too deep") << c.text.size() << " bytes";
    }
  }

  // Alternating kinds count alike.
  std::string mixed;
  // 32 rounds of '[{' make 64 levels; the extra '[' in the second text makes 65.
  for (int i = 0; i < 32; ++i) mixed += "[{\"k\":";
  std::string closing;
  for (int i = 0; i < 32; ++i) closing += "}]";
  EXPECT_EQ(parseText(mixed + "0" + closing).toString(), mixed + "0" + closing);
  EXPECT_EQ(errorOf(mixed + "[0]" + closing), "json nesting too deep");
}

// Each of the 200 siblings reaches 64 levels (the outer array plus 63); unless leaving a level
// lowered the count, the second sibling would already be past the limit.
TEST(JsonParserTest, DepthCountsNestingNotValues) {
  // Siblings at the deepest level each leave their level again.
  std::string text = "[";
  for (int i = 0; i < 200; ++i) text += (i ? "," : "") + arrays(63);
  text += "]";
  Json value = parseText(text);
  EXPECT_EQ(value.size(), 200);
  EXPECT_EQ(value.toString(), text);
}

TEST(JsonParserTest, AnErrorLeavesNoDepthBehind) {
  Parser parser;
  // The first parse enters three levels and fails at '@'; the second starts past the '@' and
  // accepts 64 levels, which it could not if those three were still counted.
  parser.load("[[[@ " + arrays(64));
  EXPECT_THROW(parser.parse(), std::logic_error);
  EXPECT_EQ(parser.parse().toString(), arrays(64));

  parser.load(arrays(65));
  EXPECT_THROW(parser.parse(), std::logic_error);
  parser.load(arrays(64));
  EXPECT_EQ(parser.parse().toString(), arrays(64));
}

// No separator is needed between values. The 'x' that fails is consumed, so the following parse
// meets the end of the text.
TEST(JsonParserTest, ParseGoesOnWhereTheLastValueEnded) {
  Parser parser;
  parser.load("1 [2]\"s\"truex");
  EXPECT_EQ(parser.parse().toString(), "1");
  EXPECT_EQ(parser.parse().toString(), "[2]");
  EXPECT_EQ(parser.parse().toString(), "\"s\"");
  EXPECT_EQ(parser.parse().toString(), "true");
  try {
    parser.parse();
    FAIL() << "x parsed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unexpected character in parse json");
  }
  try {
    parser.parse();
    FAIL() << "the end parsed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unexpected end of input");
  }
}

// A fraction's exponent counts in its value (1.5e3 reads as 1500), yet the read stops before 'e',
// so a second parse on the same text meets 'e' and throws; 12e3 reads as 12.
TEST(JsonParserTest, AnExponentIsLeftForTheNextRead) {
  struct Case {
    const char* text;
    const char* first;
  } cases[] = {{"1.5e3", "1500"}, {"12e3", "12"}, {"0E1", "0"}};
  for (const Case& c : cases) {
    Parser parser;
    parser.load(c.text);
    EXPECT_EQ(parser.parse().toString(), c.first) << c.text;
    EXPECT_THROW(parser.parse(), std::logic_error) << c.text;
  }
}

TEST(JsonParserTest, LoadStartsOver) {
  Parser parser;
  // The unfinished array throws; load then drops that text and its position.
  parser.load("[1,2");
  EXPECT_THROW(parser.parse(), std::logic_error);
  parser.load("{\"k\":\"v\"}");
  EXPECT_EQ(parser.parse().toString(), "{\"k\":\"v\"}");
  Parser fresh;
  // A Parser with no text loaded throws on parse.
  EXPECT_THROW(fresh.parse(), std::logic_error);
}

}  // namespace

/*
 * Exercises the Json value type through its public methods: building from type codes and plain
 * values, printing with toString, reading back with parse, and the accessors, mutators and
 * comparisons. Most tests build a value, print it and compare the text, so toString is the
 * observer for every other method. The printing checks cover four rules: object keys are sorted
 * byte by byte in their printed form; control bytes, quote and backslash are escaped; bytes that
 * are not UTF-8 become U+FFFD; and parsing the printed text gives a value that prints the same.
 * Errors are checked by the exact text that logicErrorOf returns for a failing call.
 */
#include "utils/Json.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logic_error.h"
#include "utf8_check.h"

namespace {

using libryl::json::Json;

// The type code is pinned to 32 bits and to the numbers 0 to 6, because TypeTests compares type()
// with those bare integers.
static_assert(sizeof(Json::Type) == 4, "the type code is 32 bits");
static_assert(Json::json_null == 0 && Json::json_bool == 1 && Json::json_int == 2 && Json::json_double == 3 &&
                  Json::json_string == 4 && Json::json_array == 5 && Json::json_object == 6,
              "type codes");

// Starts from the json_array type code so that an empty list still prints [] rather than null,
// then appends each item in the order given.
Json arrayOf(std::initializer_list<Json> items) {
  Json out(Json::json_array);
  for (const Json& item : items) out.append(item);
  return out;
}

// Each type code gives the empty value of its kind. The double 0.0 prints as 0, just as 2.0 prints
// as 2 in the table below.
TEST(JsonTest, TypeCodeConstructorsGiveEmptyContents) {
  struct Case {
    Json::Type type;
    const char* text;
  } cases[] = {
      {Json::json_null, "null"},   {Json::json_bool, "false"}, {Json::json_int, "0"},     {Json::json_double, "0"},
      {Json::json_string, "\"\""}, {Json::json_array, "[]"},   {Json::json_object, "{}"},
  };
  for (const Case& c : cases) {
    Json j(c.type);
    EXPECT_EQ(j.type(), c.type);
    EXPECT_EQ(j.toString(), c.text) << "type " << c.type;
  }
  // A default-constructed value is null.
  EXPECT_EQ(Json().type(), Json::json_null);
}

TEST(JsonTest, ToStringTable) {
  // operator[] on a null value turns it into an object, and append on the new null member turns
  // that member into an array.
  Json nested;
  nested["b"] = 1;
  nested["a"].append("x").append(Json());
  // Keys inserted as z, a, m must come out as a, m, z.
  Json sorted;
  sorted["z"] = 1;
  sorted["a"] = 2;
  sorted["m"] = 3;
  // The empty key sorts first, 'B' (0x42) sorts before 'a' (0x61), and the stray 0xFF byte prints
  // as U+FFFD, whose lead byte 0xEF sorts after all ASCII.
  Json bytewise;
  bytewise["a"] = 1;
  bytewise["B"] = 2;
  bytewise["\xff"] = 3;
  bytewise[""] = 4;
  // Doubles follow %g with six significant digits. 3.14159265 keeps 3.14159; 1234567.0 needs seven
  // digits and switches to 1.23457e+06; 0.00001 is below 1e-4 and also takes the exponent form.
  // Infinities and NaN print as inf, -inf and nan.
  std::vector<std::pair<Json, std::string>> cases = {
      {Json(), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(INT_MAX), "2147483647"},
      {Json(INT_MIN), "-2147483648"},
      {Json(2.0), "2"},
      {Json(0.1), "0.1"},
      {Json(0.5), "0.5"},
      {Json(100.0), "100"},
      {Json(-1.5), "-1.5"},
      {Json(3.14159265), "3.14159"},
      {Json(123456.0), "123456"},
      {Json(1234567.0), "1.23457e+06"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
      {Json(1e300), "1e+300"},
      {Json(std::numeric_limits<double>::infinity()), "inf"},
      {Json(-std::numeric_limits<double>::infinity()), "-inf"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "nan"},
      {Json(""), "\"\""},
      {Json("text"), "\"text\""},
      {Json(std::string("a b")), "\"a b\""},
      {Json(Json::json_array), "[]"},
      {Json(Json::json_object), "{}"},
      {arrayOf({Json(1), Json("two"), Json(3.5), Json(true), Json()}), "[1,\"two\",3.5,true,null]"},
      {arrayOf({Json(Json::json_array), Json(Json::json_object)}), "[[],{}]"},
      {nested, "{\"a\":[\"x\",null],\"b\":1}"},
      {sorted, "{\"a\":2,\"m\":3,\"z\":1}"},
      // The key's stray byte is printed as U+FFFD, and sorts as it prints.
      {bytewise, "{\"\":4,\"B\":2,\"a\":1,\"\xef\xbf\xbd\":3}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.first.toString(), c.second);
}

// A locale whose numbers would read 1.234.567 and 0,5.
struct CommaNumbers : std::numpunct<char> {
  // Overrides the hooks a locale-aware stream uses for the decimal point, the group separator and
  // the group size ("\3" means groups of three digits).
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(JsonTest, ToStringIgnoresTheGlobalLocale) {
  // Installs the facet as the global locale, so any number formatting that picked up the global
  // locale would write 1.234.567 and 0,5 instead.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
  Json j;
  j.append(1234567).append(0.5);
  std::string text = j.toString();
  // The previous global locale is restored before the check, so the later tests run under it
  // whatever the result.
  std::locale::global(previous);
  EXPECT_EQ(text, "[1234567,0.5]");
}

TEST(JsonTest, ControlBytesAreEscaped) {
  const char* expected[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int b = 0; b < 32; ++b) {
    // Framing each byte with < and > shows that the escape neither swallows nor adds neighbouring
    // bytes. For b = 0, the std::string holds an embedded NUL.
    std::string s = "<" + std::string(1, static_cast<char>(b)) + ">";
    EXPECT_EQ(Json(s).toString(), std::string("\"<") + expected[b] + ">\"") << "byte " << b;
  }
}

// The slash and DEL (0x7F) stay as they are, and valid multibyte UTF-8 passes through raw. In the
// last case, the stray 0x80 and 0xFF each become one U+FFFD around the kept two-byte sequence.
TEST(JsonTest, QuoteAndBackslashAreEscapedValidTextStaysRaw) {
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"a/b", "\"a/b\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\x80\xc3\xa9\xff", "\"\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\""},
  };
  // Each case runs both as a string value and as an object key, because keys go through the same
  // escaping.
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.value).toString(), c.text);
    Json key;
    key[c.value] = 1;
    EXPECT_EQ(key.toString(), "{" + c.text + ":1}");
  }
}

TEST(JsonTest, EveryValidStringRoundTripsThroughTheText) {
  // The inputs are every single ASCII byte, all 128 ASCII bytes in descending order as one string,
  // and a string of well-formed two-, three- and four-byte sequences. They also include text that
  // looks like escapes but is literal, and embedded NUL bytes around a quote.
  std::vector<std::string> strings;
  for (int b = 0; b < 128; ++b) strings.push_back(std::string(1, static_cast<char>(b)));
  std::string all;
  for (int b = 127; b >= 0; --b) all += static_cast<char>(b);
  strings.push_back(all);
  strings.push_back("\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
  strings.push_back("a \"quoted\" word, a \\u0041 that is not an escape, \\\\\" and \"\\");
  strings.push_back(std::string("\0\0\"\0", 4));
  for (const std::string& s : strings) {
    Json value;
    value.parse(Json(s).toString());
    // ASSERT ends the test here, because asString on a non-string would throw.
    ASSERT_TRUE(value.isString());
    EXPECT_EQ(value.asString(), s) << Json(s).toString();

    // The same string serves as both key and value, and is read back through has and get.
    Json object;
    object[s] = s;
    Json back;
    back.parse(object.toString());
    ASSERT_TRUE(back.has(s)) << object.toString();
    EXPECT_EQ(back.get(s).asString(), s);
  }
}

// What the printer makes of bytes that are not UTF-8: one U+FFFD for each
// stretch that could have begun a sequence (the longest start of a
// well-formed sequence), one for each other byte; what is valid around them
// is kept as it is. The same for keys.
TEST(JsonTest, InvalidUtf8PrintsAsReplacementCharacters) {
  // R holds the three UTF-8 bytes of U+FFFD.
  const std::string R = "\xef\xbf\xbd";
  // Worked rule: E0 A0 is a valid start of a three-byte sequence that is cut short, so it prints
  // one U+FFFD. In E0 80 AF, the 80 cannot follow E0 (only A0 to BF can), so each of the three
  // bytes gets its own U+FFFD.
  struct Case {
    std::string value;
    std::string printed;  // between the quotes
  } cases[] = {
      {"\x80", R},
      {"\xbf", R},
      {"\xff", R},
      {"\xfe\xff", R + R},
      {"\xc0\xaf", R + R},  // overlong '/': C0 never starts a sequence
      {"\xc1\xbf", R + R},  // overlong DEL
      {"\xc2", R},          // cut by the end of the text
      {"\xc2"
       "A",
       R + "A"},                         // cut by an ASCII byte, which is kept
      {"\xc3\xa9\xa9", "\xc3\xa9" + R},  // one continuation byte too many
      {"\xe0\x80\xaf", R + R + R},       // overlong three-byte form
      {"\xe0\xa0", R},                   // a three-byte start cut short counts once
      {"\xe2\x82", R},
      {"\xe2\x28\xa1", R + "(" + R},
      {"\xed\xa0\x80", R + R + R},  // a surrogate
      {"\xed\xbf\xbf", R + R + R},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},  // U+D7FF, just below them
      {"\xee\x80\x80", "\xee\x80\x80"},  // U+E000, just above them
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"\xf0\x8f\xbf\xbf", R + R + R + R},  // overlong four-byte form
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"\xf0\x9f\x98", R},
      {"\xf0\x9f\x98\"", R + "\\\""},  // the cut before a quote still escapes it
      {"\xf0\x9f\x98\n", R + "\\n"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xf4\x90\x80\x80", R + R + R + R},       // past U+10FFFF
      {"\xf5\x80\x80\x80", R + R + R + R},
      {"\xf8\x88\x80\x80\x80", R + R + R + R + R},
      {"ab\xc3\xa9\xff"
       "cd",
       "ab\xc3\xa9" + R + "cd"},
      {R, R},  // a real U+FFFD is text like any other
  };
  // Each case is checked as a value and as a key. SCOPED_TRACE prints the raw input with escapes,
  // so a failure shows which bytes were involved.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    const std::string quoted = "\"" + c.printed + "\"";
    EXPECT_EQ(Json(c.value).toString(), quoted);
    Json key;
    key[c.value] = c.value;
    EXPECT_EQ(key.toString(), "{" + quoted + ":" + quoted + "}");
  }
}

// Keys go out in the form they print in, U+FFFD for what is not UTF-8, and
// are sorted and merged in that form: the text never holds a key twice or
// out of order, so it reads back to a document that prints the same. Of keys
// that print alike the value of the one that sorts last byte for byte wins,
// as the parser keeps the later of two repeated keys.
TEST(JsonTest, KeysAreSortedAndMergedAsTheyPrint) {
  const std::string R = "\xef\xbf\xbd";
  const std::string U800 = "\xe0\xa0\x80";
  struct Member {
    std::string key;
    int value;
  };
  // Worked case: "\xe2\x82" and "\xe2" both print as a single U+FFFD, and "\xe2\x28" prints as
  // U+FFFD followed by '('. Of the first two, "\xe2\x82" is greater byte for byte, so its value 1
  // wins the merged key.
  struct Case {
    std::vector<Member> members;
    std::string printed;
  } cases[] = {
      {{{"\x80", 1}, {"\x81", 2}}, "{\"" + R + "\":2}"},
      {{{"\x81", 2}, {"\x80", 1}}, "{\"" + R + "\":2}"},  // insertion order plays no part
      {{{"\x80", 1}, {R, 2}}, "{\"" + R + "\":2}"},       // a real U+FFFD sorts after 0x80
      {{{"\xff", 1}, {R, 2}}, "{\"" + R + "\":1}"},       // and before 0xFF
      {{{"\xe2\x82", 1}, {"\xe2", 2}, {"\xe2\x28", 3}}, "{\"" + R + "\":1,\"" + R + "(\":3}"},
      {{{"\xc0", 1}, {U800, 2}}, "{\"" + U800 + "\":2,\"" + R + "\":1}"},  // 0xC0 < 0xE0, but U+0800 < U+FFFD
      {{{"a\x80", 1}, {"a\x80\x80", 2}, {"a", 3}}, "{\"a\":3,\"a" + R + "\":1,\"a" + R + R + "\":2}"},
      {{{"\x80\"", 1}, {R + "\"", 2}, {"b", 3}}, "{\"b\":3,\"" + R + "\\\"\":2}"},
  };
  for (const Case& c : cases) {
    Json doc;
    // Members are set in list order through operator[]. The second case shows that the winner does
    // not depend on which key was inserted last.
    for (const Member& m : c.members) doc[m.key] = m.value;
    SCOPED_TRACE(c.printed);
    const std::string printed = doc.toString();
    EXPECT_EQ(printed, c.printed);
    Json back;
    // Printing again after the parse must give identical text, which holds only if the printed
    // object never repeats a key.
    back.parse(printed);
    EXPECT_EQ(back.toString(), printed);
  }
}

// Picks the length by range: one byte below 0x80, two below 0x800, three below 0x10000, four
// otherwise. Surrogates are not rejected, so callers skip them. Example: 0xE9 gives 0xC0|(0xE9>>6)
// = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
std::string encodeUtf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Every code point from U+0080 on is printed byte for byte as it came:
// making the text valid changes nothing in text that already was.
TEST(JsonTest, EveryCodePointPrintsUnchanged) {
  // The result is one string of over four million bytes, holding every scalar value from U+0080 to
  // U+10FFFF in order.
  std::string all;
  for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    all += encodeUtf8(cp);
  }
  // Confirms the encoder produced valid input before the printer is judged on it.
  ASSERT_TRUE(utf8check::valid(all));
  // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a failure does not print both
  // multi-megabyte strings.
  EXPECT_TRUE(Json(all).toString() == "\"" + all + "\"");
}

// Any one or two bytes, and the bytes of every code point cut or followed by
// a stray byte: the printed text is valid UTF-8, reads back as a string, and
// that string prints the same text again.
TEST(JsonTest, AnyBytesPrintAsValidTextThatIsStable) {
  // The inputs are all 256 single bytes and all 65536 byte pairs. Then, for code points taken in
  // steps of 0x1F3, each encoding is cut after every byte but the last and followed by 'x', and
  // the whole encoding is also followed by a stray 0x80.
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (uint32_t cp = 0x80; cp <= 0x10FFFF; cp += 0x1F3) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string whole = encodeUtf8(cp);
    for (size_t cut = 1; cut < whole.size(); ++cut) inputs.push_back(whole.substr(0, cut) + "x");
    inputs.push_back(whole + "\x80");
  }
  // Every mismatch is counted, but only the first five are reported, so one broken rule does not
  // flood the log with thousands of lines.
  int failures = 0;
  for (const std::string& in : inputs) {
    const std::string printed = Json(in).toString();
    Json back;
    // Four conditions must hold: the printed text is valid UTF-8, it parses to a string, that
    // string prints the same text, and an input that was already valid comes back unchanged.
    bool ok = utf8check::valid(printed);
    // A std::logic_error from parse counts as a failure for this input instead of ending the whole
    // test.
    try {
      back.parse(printed);
      ok = ok && back.isString() && Json(back.asString()).toString() == printed;
      if (utf8check::valid(in)) ok = ok && back.asString() == in;
    } catch (const std::logic_error&) {
      ok = false;
    }
    if (!ok && ++failures <= 5) ADD_FAILURE() << ::testing::PrintToString(in) << " printed " << printed;
  }
  EXPECT_EQ(failures, 0);
}

// clear resets a value to the empty contents of its own kind, the same contents the type-code
// constructor gives. Null stays null and bool becomes false.
TEST(JsonTest, ClearKeepsTheType) {
  Json array = arrayOf({Json(1), Json(2)});
  Json object;
  object["k"] = 1;
  std::vector<std::pair<Json, std::string>> cases = {
      {Json(), "null"},      {Json(true), "false"}, {Json(5), "0"}, {Json(2.5), "0"},
      {Json("abc"), "\"\""}, {array, "[]"},         {object, "{}"},
  };
  // Iterating by reference makes clear act on the stored case values.
  for (auto& c : cases) {
    Json::Type before = c.first.type();
    c.first.clear();
    EXPECT_EQ(c.first.type(), before);
    EXPECT_EQ(c.first.toString(), c.second);
  }
}

// Plain assignment and set both replace the kind as well as the value. operator= returns *this,
// which is checked by address.
TEST(JsonTest, AssignmentAndSetReplaceTypeAndValue) {
  Json j;
  j = 5;
  EXPECT_TRUE(j.isInt());
  EXPECT_EQ(j.asInt(), 5);
  j = "text";
  EXPECT_EQ(j.asString(), "text");
  j = 2.5;
  EXPECT_EQ(j.asDouble(), 2.5);
  j = true;
  EXPECT_TRUE(j.asBool());
  j = std::string("s");
  EXPECT_EQ(j.asString(), "s");
  j = Json(Json::json_object);
  EXPECT_TRUE(j.isObject());
  EXPECT_EQ(&(j = 1), &j);

  j.set(7);
  EXPECT_EQ(j.asInt(), 7);
  j.set(false);
  EXPECT_TRUE(j.isBool());
  EXPECT_FALSE(j.asBool());
  j.set(0.25);
  EXPECT_EQ(j.asDouble(), 0.25);
  j.set("c");
  EXPECT_EQ(j.asString(), "c");
  j.set(std::string("d"));
  EXPECT_EQ(j.asString(), "d");
  j.set(Json(Json::json_array));
  EXPECT_TRUE(j.isArray());
}

TEST(JsonTest, ReplacedContentsDoNotComeBack) {
  // Each value leaves through one assignment and would reappear if the old
  // kind's slot were kept when the value later turns back into that kind.
  Json a = arrayOf({Json(1), Json(2)});
  // The array passes through int and null before append makes it an array again, so any leftover
  // items would show up in the text.
  a = 5;
  a = Json();
  a.append(3);
  EXPECT_EQ(a.toString(), "[3]");

  Json o;
  o["a"] = 1;
  o = Json();
  o["b"] = 2;
  EXPECT_EQ(o.toString(), "{\"b\":2}");
}

TEST(JsonTest, CopiesAreDeep) {
  // b is copy-constructed, c is assigned and d is filled with copy. Each one changes its own
  // nested array or members, and a and the other copies must stay untouched.
  Json a;
  a["k"].append(1);
  Json b(a);
  b["k"].append(2);
  Json c;
  c = a;
  c["k"][0] = 9;
  Json d;
  d.copy(a);
  d["new"] = true;
  EXPECT_EQ(a.toString(), "{\"k\":[1]}");
  EXPECT_EQ(b.toString(), "{\"k\":[1,2]}");
  EXPECT_EQ(c.toString(), "{\"k\":[9]}");
  EXPECT_EQ(d.toString(), "{\"k\":[1],\"new\":true}");
}

TEST(JsonTest, AssigningAPartOfItself) {
  Json j = arrayOf({arrayOf({Json(1), Json(2)}), Json(3)});
  // The source j[0] lives inside the array that this assignment replaces, so the member's contents
  // must be taken before the old array goes away.
  j = j[0];
  EXPECT_EQ(j.toString(), "[1,2]");

  Json o;
  o["a"]["b"] = 1;
  o.copy(o["a"]);
  EXPECT_EQ(o.toString(), "{\"b\":1}");

  // Assigning or setting a value from an alias of itself must leave it as it was.
  Json& alias = o;
  o = alias;
  o.set(alias);
  EXPECT_EQ(o.toString(), "{\"b\":1}");

  Json s;
  s["t"] = "inner";
  s = s["t"];
  EXPECT_EQ(s.toString(), "\"inner\"");
}

TEST(JsonTest, AppendingAnItemOfItself) {
  Json j = arrayOf({Json("first")});
  // j[0] refers into the array that append grows, so each append must take the item before the
  // storage changes. Six appends give seven items.
  for (int i = 0; i < 6; ++i) j.append(j[0]);
  EXPECT_EQ(j.size(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(j.get(i).asString(), "first");
}

// Each as-getter and each implicit conversion works when the kind matches; the string conversion
// also works from a const Json.
TEST(JsonTest, GettersAndConversionsOfMatchingKinds) {
  Json b(true), i(-3), d(0.75), s("str");
  EXPECT_TRUE(b.asBool());
  EXPECT_EQ(i.asInt(), -3);
  EXPECT_EQ(d.asDouble(), 0.75);
  EXPECT_EQ(s.asString(), "str");
  bool bv = b;
  int iv = i;
  double dv = d;
  std::string sv = s;
  const Json& cs = s;
  std::string csv = cs;
  EXPECT_TRUE(bv);
  EXPECT_EQ(iv, -3);
  EXPECT_EQ(dv, 0.75);
  EXPECT_EQ(sv, "str");
  EXPECT_EQ(csv, "str");
}

TEST(JsonTest, TypeTests) {
  Json values[] = {Json(), Json(true), Json(1), Json(1.0), Json("s"), Json(Json::json_array), Json(Json::json_object)};
  for (const Json& v : values) {
    // Exactly one is-test holds for each kind, matching the numeric codes fixed by the
    // static_assert.
    int t = v.type();
    EXPECT_EQ(v.isNull(), t == 0);
    EXPECT_EQ(v.isBool(), t == 1);
    EXPECT_EQ(v.isInt(), t == 2);
    EXPECT_EQ(v.isDouble(), t == 3);
    EXPECT_EQ(v.isString(), t == 4);
    EXPECT_EQ(v.isArray(), t == 5);
    EXPECT_EQ(v.isObject(), t == 6);
  }
}

TEST(JsonTest, LogicErrorTexts) {
  // The texts name the method and, for lookups, the overload. Const operator[] reports itself as
  // get, so const indexing shares get's messages. Empty on null is absent because it returns true
  // rather than throwing.
  const std::string sizeError = "function Json::size value type error";
  const std::string emptyError = "function Json::empty value type error";
  const std::string getIntError = "function Json::get [int] requires array value";
  const std::string getKeyError = "function Json::get [const string &] requires object value";
  const std::string appendError = "function Json::append requires array value";
  const std::string indexTypeError = "function Json::operator [int] requires array value";
  const std::string keyTypeError = "function Json::operator [const string &] requires object value";
  struct Case {
    const char* what;
    std::function<void()> op;
    std::string error;
  } cases[] = {
      {"asBool on int", [] { Json(1).asBool(); }, "function Json::asBool value type error"},
      {"asInt on double", [] { Json(1.0).asInt(); }, "function Json::asInt value type error"},
      {"asInt on bool", [] { Json(true).asInt(); }, "function Json::asInt value type error"},
      {"asDouble on int", [] { Json(1).asDouble(); }, "function Json::asDouble value type error"},
      {"asString on null", [] { Json().asString(); }, "function Json::asString value type error"},
      {"size on null", [] { Json().size(); }, sizeError},
      {"size on bool", [] { Json(true).size(); }, sizeError},
      {"size on int", [] { Json(1).size(); }, sizeError},
      {"size on double", [] { Json(1.5).size(); }, sizeError},
      {"size on string", [] { Json("abc").size(); }, sizeError},
      {"empty on bool", [] { Json(false).empty(); }, emptyError},
      {"empty on int", [] { Json(0).empty(); }, emptyError},
      {"empty on double", [] { Json(0.0).empty(); }, emptyError},
      {"empty on string", [] { Json("").empty(); }, emptyError},
      {"bool of int",
       [] {
         Json j(1);
         bool v = j;
         (void)v;
       },
       "function Json::operator (bool) requires bool value"},
      {"int of double",
       [] {
         Json j(1.0);
         int v = j;
         (void)v;
       },
       "function Json::operator (int) requires int value"},
      {"double of int",
       [] {
         Json j(1);
         double v = j;
         (void)v;
       },
       "function Json::operator (double) requires double value"},
      {"string of int",
       [] {
         Json j(1);
         std::string v = j;
       },
       "function Json::operator (string) requires string value"},
      {"const string of null",
       [] {
         const Json j;
         std::string v = j;
       },
       "function Json::operator (string) requires string value"},
      {"get(int) on object", [] { Json(Json::json_object).get(0); }, getIntError},
      {"get(int) on null", [] { Json().get(0); }, getIntError},
      {"const [int] on string",
       [] {
         const Json j("s");
         j[0];
       },
       getIntError},
      {"get(key) on null", [] { Json().get("k"); }, getKeyError},
      {"get(string) on array", [] { Json(Json::json_array).get(std::string("k")); }, getKeyError},
      {"const [key] on int",
       [] {
         const Json j(1);
         j["k"];
       },
       getKeyError},
      {"const [string] on array",
       [] {
         const Json j(Json::json_array);
         j[std::string("k")];
       },
       getKeyError},
      {"append on object", [] { Json(Json::json_object).append(1); }, appendError},
      {"append on int", [] { Json(1).append(1); }, appendError},
      {"[-1] on array",
       [] {
         Json j(Json::json_array);
         j[-1];
       },
       "function Json::operator [int] index less 0"},
      {"[0] on object",
       [] {
         Json j(Json::json_object);
         j[0];
       },
       indexTypeError},
      {"[0] on string",
       [] {
         Json j("s");
         j[0];
       },
       indexTypeError},
      {"[key] on array",
       [] {
         Json j(Json::json_array);
         j["k"];
       },
       keyTypeError},
      {"[string] on bool",
       [] {
         Json j(true);
         j[std::string("k")];
       },
       keyTypeError},
  };
  // logicErrorOf returns the error text for each call, and c.what names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(logicErrorOf(c.op), c.error) << c.what;
}

// size counts items or members and throws for other kinds. empty also accepts null and reports it
// as empty.
TEST(JsonTest, SizeAndEmpty) {
  Json object;
  object["a"] = 1;
  object["b"] = 2;
  EXPECT_EQ(arrayOf({Json(), Json(), Json()}).size(), 3);
  EXPECT_EQ(object.size(), 2);
  EXPECT_EQ(Json(Json::json_array).size(), 0);
  EXPECT_EQ(Json(Json::json_object).size(), 0);

  EXPECT_TRUE(Json().empty());
  EXPECT_TRUE(Json(Json::json_array).empty());
  EXPECT_TRUE(Json(Json::json_object).empty());
  EXPECT_FALSE(arrayOf({Json()}).empty());
  EXPECT_FALSE(object.empty());
}

// has never throws: a wrong kind or a negative or out-of-range index gives false. The last check
// shows that has does not turn null into an object.
TEST(JsonTest, HasTable) {
  Json array = arrayOf({Json(1), Json(2)});
  Json object;
  object["k"] = Json();
  Json null, number(3);
  EXPECT_TRUE(array.has(0));
  EXPECT_TRUE(array.has(1));
  EXPECT_FALSE(array.has(2));
  EXPECT_FALSE(array.has(-1));
  EXPECT_FALSE(object.has(0));
  EXPECT_FALSE(null.has(0));
  EXPECT_TRUE(object.has("k"));
  EXPECT_TRUE(object.has(std::string("k")));
  EXPECT_FALSE(object.has("K"));
  EXPECT_FALSE(array.has("k"));
  EXPECT_FALSE(null.has("k"));
  EXPECT_FALSE(number.has("k"));
  EXPECT_EQ(null.toString(), "null");
}

// Const lookups that miss return a reference to the single shared Json::null() instead of
// inserting. This covers a missing key, an index past the end and a negative index.
TEST(JsonTest, ConstantLookUpsReturnTheSharedNull) {
  Json built;
  built["k"] = 1;
  built["list"].append("x");
  const Json& c = built;
  EXPECT_EQ(&c["missing"], &Json::null());
  EXPECT_EQ(&c.get("missing"), &Json::null());
  EXPECT_EQ(&c.get(std::string("missing")), &Json::null());
  EXPECT_EQ(&c["list"][1], &Json::null());
  EXPECT_EQ(&c["list"].get(-1), &Json::null());
  EXPECT_EQ(c["k"].asInt(), 1);
  EXPECT_EQ(c[std::string("list")].get(0).asString(), "x");
  EXPECT_TRUE(Json::null().isNull());
  // The printed text shows that the const misses added nothing to built.
  EXPECT_EQ(built.toString(), "{\"k\":1,\"list\":[\"x\"]}");
}

// Non-const operator[] with a missing key makes null an object, inserts a null member and returns
// a reference to it. The address check shows that inserting another key leaves that member where
// it was.
TEST(JsonTest, ChangingKeyAccessInsertsNull) {
  Json j;
  Json& member = j["missing"];
  EXPECT_TRUE(member.isNull());
  EXPECT_EQ(j.toString(), "{\"missing\":null}");
  j[std::string("other")] = 2;
  EXPECT_EQ(&j["missing"], &member);
  EXPECT_EQ(j.toString(), "{\"missing\":null,\"other\":2}");
}

// Non-const [n] on null makes an array and pads it with nulls up to index n, so [3] gives four
// items. A negative index throws and leaves the value null.
TEST(JsonTest, ChangingIndexAccessGrowsTheArray) {
  Json j;
  Json& last = j[3];
  last = 7;
  EXPECT_EQ(j.toString(), "[null,null,null,7]");
  j[1] = "x";
  EXPECT_EQ(j.toString(), "[null,\"x\",null,7]");
  EXPECT_EQ(j.size(), 4);

  Json refused;
  EXPECT_EQ(logicErrorOf([&] { refused[-1]; }), "function Json::operator [int] index less 0");
  EXPECT_TRUE(refused.isNull());
}

// append on null makes an array; it returns *this, so calls chain.
TEST(JsonTest, AppendMakesAnArrayOfNull) {
  Json j;
  EXPECT_EQ(&j.append(1), &j);
  j.append("two").append(Json(Json::json_object));
  EXPECT_EQ(j.toString(), "[1,\"two\",{}]");
}

// remove returns false and changes nothing for a negative or out-of-range index, a key on an
// array, an index on an object, or any non-container. On success the later items shift down by
// one.
TEST(JsonTest, RemoveTable) {
  Json array = arrayOf({Json("a"), Json("b"), Json("c")});
  EXPECT_FALSE(array.remove(5));
  EXPECT_FALSE(array.remove(3));
  EXPECT_FALSE(array.remove(-1));
  EXPECT_FALSE(array.remove("a"));
  EXPECT_EQ(array.toString(), "[\"a\",\"b\",\"c\"]");
  EXPECT_TRUE(array.remove(1));
  EXPECT_EQ(array.toString(), "[\"a\",\"c\"]");
  EXPECT_TRUE(array.remove(0));
  EXPECT_EQ(array.toString(), "[\"c\"]");

  Json object;
  object["a"] = 1;
  object["b"] = 2;
  EXPECT_FALSE(object.remove("z"));
  EXPECT_FALSE(object.remove(0));
  EXPECT_TRUE(object.remove("a"));
  EXPECT_TRUE(object.remove(std::string("b")));
  EXPECT_EQ(object.toString(), "{}");

  Json null, text("a");
  EXPECT_FALSE(null.remove(0));
  EXPECT_FALSE(null.remove("a"));
  EXPECT_FALSE(text.remove(0));
  EXPECT_TRUE(null.isNull());
}

// == compares kind and value: int 1 and double 1.0 differ, doubles compare exactly so 0.1 + 0.2 is
// not 0.3, and strings compare every byte including NUL. The arrays and objects here compare
// unequal even with themselves.
TEST(JsonTest, EqualityTable) {
  Json array = arrayOf({Json(1)});
  struct Case {
    Json a, b;
    bool equal;
  } cases[] = {
      {Json(), Json(), true},
      {Json(1), Json(1), true},
      {Json(1), Json(2), false},
      {Json(1), Json(1.0), false},
      {Json(1.5), Json(1.5), true},
      {Json(0.1 + 0.2), Json(0.3), false},
      {Json(true), Json(true), true},
      {Json(true), Json(false), false},
      {Json(true), Json(1), false},
      {Json("ab"), Json("ab"), true},
      {Json(std::string("a\0b", 3)), Json(std::string("a\0c", 3)), false},
      {Json(std::string("a\0b", 3)), Json("a"), false},
      {Json(""), Json(), false},
      {Json(Json::json_array), Json(Json::json_array), false},
      {Json(Json::json_object), Json(Json::json_object), false},
      {array, array, false},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.toString() << " == " << c.b.toString();
    EXPECT_EQ(c.a != c.b, !c.equal) << c.a.toString() << " != " << c.b.toString();
  }
  EXPECT_FALSE(array == array);
  EXPECT_TRUE(array != array);
}

// Comparison with a plain value does not convert between kinds: an int never equals a double or a
// bool here.
TEST(JsonTest, EqualityWithPlainValuesKeepsKinds) {
  Json i(1), d(1.0), b(true), s("x");
  EXPECT_TRUE(i == 1);
  EXPECT_FALSE(i != 1);
  EXPECT_FALSE(i == 1.0);
  EXPECT_TRUE(i != 1.0);
  EXPECT_FALSE(d == 1);
  EXPECT_TRUE(d == 1.0);
  EXPECT_FALSE(i == true);
  EXPECT_TRUE(b == true);
  EXPECT_TRUE(b != false);
  EXPECT_TRUE(s == "x");
  EXPECT_TRUE(s == std::string("x"));
  EXPECT_TRUE(s != "y");
  EXPECT_TRUE(s != std::string("y"));
}

// parse skips leading whitespace, reads one value, ignores the text after it and replaces the
// previous kind entirely.
TEST(JsonTest, ParseReplacesTheValue) {
  Json j(5);
  j.parse(" {\"a\":[1,2.5,\"s\"],\"b\":null} trailing text");
  EXPECT_EQ(j.toString(), "{\"a\":[1,2.5,\"s\"],\"b\":null}");
  j.parse("[]");
  EXPECT_EQ(j.toString(), "[]");
}

TEST(JsonTest, ParseFailureLeavesTheValue) {
  // The bad texts are: empty input, input cut short, a missing colon, a partial literal, an
  // unknown escape and a missing comma.
  const char* bad[] = {"", "[1,", "{\"a\" 1}", "tru", "\"\\q\"", "[1 2]"};
  for (const char* text : bad) {
    Json j;
    j["keep"].append(1);
    // The value is replaced only when parse succeeds, so the earlier object must survive every
    // failure.
    std::string error = logicErrorOf([&] { j.parse(text); });
    EXPECT_NE(error, "<no error>") << text;
    EXPECT_EQ(j.toString(), "{\"keep\":[1]}") << text;
  }
  Json j;
  // Input that ends early has its own exact message.
  EXPECT_EQ(logicErrorOf([&] { j.parse("[1,"); }), "unexpected end of input");
  EXPECT_TRUE(j.isNull());
}

}  // namespace

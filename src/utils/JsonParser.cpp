/*
 * Parses JSON text by recursive descent over a copied string and a cursor. load resets the cursor
 * and the nesting count, and each parse call dispatches on the first significant character.
 * Strings start after the consumed quote, while numbers, true, false and null step the cursor back
 * one so their readers see the whole token. Arrays and objects call parse again for each element,
 * with a DepthGuard counting the nesting. Every error throws std::logic_error, and the guards'
 * destructors undo the count as the exception unwinds.
 */
#include "utils/JsonParser.h"

#include <locale.h>
#include <stdlib.h>

#include <cstdint>
#include <stdexcept>

namespace libryl {
namespace json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale: a host application that set a locale with a
// decimal comma must not change how the wire's numbers read.
double toDouble(const char* text) {
  // The locale is created once, on first use; if newlocale fails, the null handle selects plain
  // strtod in whatever locale is current.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return strtod(text, nullptr);
  return strtod_l(text, nullptr, c_locale);
}

// Encodes one code point as one to four UTF-8 bytes; for example 0xE9 gives C3 A9 and 0x1F600
// gives F0 9F 98 80. Callers pass at most 0x10FFFF, the largest value a surrogate pair can form,
// so four bytes always suffice.
void appendUtf8(std::string& out, uint32_t cp) {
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
}

const char* const kEscapeError = "not support escaped characters in string";
const char* const kEndInString = "unexpected end of input in string";

// Counts one level of nesting for as long as an array or object is being read,
// also when an error leaves it early.
class DepthGuard {
 public:
  DepthGuard(int& depth, int max) : m_depth(depth) {
    // The check comes before the increment because a throwing constructor skips the destructor, so
    // the count must not have changed yet. With max_depth 64, the sixty-fifth nested bracket
    // throws.
    if (m_depth >= max) throw std::logic_error("json nesting too deep");
    ++m_depth;
  }
  ~DepthGuard() { --m_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& m_depth;
};

}  // namespace

Parser::Parser() : m_idx(0), m_depth(0) {}

Parser::~Parser() {}

void Parser::load(const std::string& text) {
  m_str = text;
  m_idx = 0;
  m_depth = 0;
}

// Skips only the four whitespace characters JSON allows; a form feed, for instance, stops the scan
// and is then read as a token.
void Parser::skip_white_spaces() {
  while (m_idx < m_str.size()) {
    char c = m_str[m_idx];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++m_idx;
  }
}

// Consumes and returns the next non-whitespace character. Running out of text throws here, so
// callers compare the result without their own bounds check.
char Parser::get_next_token() {
  skip_white_spaces();
  if (m_idx >= m_str.size()) throw std::logic_error("unexpected end of input");
  return m_str[m_idx++];
}

Json Parser::parse() {
  char c = get_next_token();
  switch (c) {
    case '"':
      return Json(parse_string());
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // Stepping back one lands on the character get_next_token just consumed, past any
      // whitespace.
      --m_idx;
      return parse_number();
    case 't':
    case 'f':
      --m_idx;
      return parse_bool();
    case 'n':
      --m_idx;
      return parse_null();
    case '[': {
      DepthGuard level(m_depth, max_depth);
      Json array(Json::json_array);
      // The empty case is checked first because parse, handed a ']', would throw it as an
      // unexpected character. A trailing comma, as in [1,], does reach parse and fails that way.
      if (get_next_token() == ']') return array;
      --m_idx;
      for (;;) {
        array.append(parse());
        c = get_next_token();
        if (c == ']') return array;
        if (c != ',') throw std::logic_error("expected ',' in array");
      }
    }
    case '{': {
      DepthGuard level(m_depth, max_depth);
      Json object(Json::json_object);
      c = get_next_token();
      if (c == '}') return object;
      for (;;) {
        if (c != '"') throw std::logic_error("expected '\"' in object");
        std::string key = parse_string();
        if (get_next_token() != ':') throw std::logic_error("expected ':' in object");
        // A repeated key overwrites the earlier member, so {"a":1,"a":2} yields a = 2.
        object[key] = parse();
        c = get_next_token();
        if (c == '}') return object;
        if (c != ',') throw std::logic_error("expected ',' in object");
        // This token must open the next key, so a trailing comma, as in {"a":1,}, fails the quote
        // check at the top of the loop.
        c = get_next_token();
      }
    }
    default:
      throw std::logic_error("unexpected character in parse json");
  }
}

Json Parser::parse_null() {
  // compare cuts the length at the end of the text, so a cut "nul" fails
  // without reading past it.
  if (m_str.compare(m_idx, 4, "null") == 0) {
    m_idx += 4;
    return Json();
  }
  throw std::logic_error("parse null error");
}

Json Parser::parse_bool() {
  // A word cut short, such as "tru", fails. Characters after a full word, as in "trueX", are left
  // for the caller.
  if (m_str.compare(m_idx, 4, "true") == 0) {
    m_idx += 4;
    return Json(true);
  }
  if (m_str.compare(m_idx, 5, "false") == 0) {
    m_idx += 5;
    return Json(false);
  }
  throw std::logic_error("parse bool error");
}

Json Parser::parse_number() {
  size_t start = m_idx;
  size_t end = m_str.size();
  if (m_idx < end && m_str[m_idx] == '-') ++m_idx;
  if (m_idx < end && m_str[m_idx] == '0') {
    ++m_idx;
    // A zero may only stand alone before a fraction: "0.5" and "-0" pass, but "012" is rejected.
    if (m_idx < end && isDigit(m_str[m_idx])) throw std::logic_error("leading 0s not permitted in numbers");
  } else if (m_idx < end && m_str[m_idx] >= '1' && m_str[m_idx] <= '9') {
    while (m_idx < end && isDigit(m_str[m_idx])) ++m_idx;
  } else {
    throw std::logic_error("invalid character in number");
  }
  if (m_idx < end && m_str[m_idx] == '.') {
    ++m_idx;
    if (m_idx >= end || !isDigit(m_str[m_idx])) {
      throw std::logic_error("at least one digit required in fractional part");
    }
    while (m_idx < end && isDigit(m_str[m_idx])) ++m_idx;
    // strtod reads on past the digits, so 1.5e3 keeps its exponent while the
    // index stays before the 'e'.
    return Json(toDouble(m_str.c_str() + start));
  }
  // strtoll rather than strtol: the cut must see 64 bits on 32-bit hosts too,
  // so an out-of-range number gives the low half of the clamped 64-bit value.
  long long wide = strtoll(m_str.c_str() + start, nullptr, 10);
  // Keeps the low 32 bits: 4294967297 becomes 1 and 2147483648 becomes -2147483648.
  return Json(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(wide))));
}

// Called with the cursor just past the opening quote. Bytes other than the quote and backslash are
// copied as they stand, and escapes are decoded to UTF-8.
std::string Parser::parse_string() {
  std::string out;
  for (;;) {
    if (m_idx >= m_str.size()) throw std::logic_error(kEndInString);
    char c = m_str[m_idx++];
    if (c == '"') return out;
    if (c == '\\') {
      parse_escape(out);
    } else {
      out += c;
    }
  }
}

void Parser::parse_escape(std::string& out) {
  if (m_idx >= m_str.size()) throw std::logic_error(kEndInString);
  char c = m_str[m_idx++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      throw std::logic_error(kEscapeError);
  }
  uint32_t cp = parse_hex4();
  // A low surrogate may only follow a high one, so one that comes first is rejected.
  if (cp >= 0xDC00 && cp <= 0xDFFF) throw std::logic_error(kEscapeError);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate only stands for a code point together with the low one after it.
    if (m_idx >= m_str.size()) throw std::logic_error(kEndInString);
    if (m_str[m_idx] != '\\') throw std::logic_error(kEscapeError);
    if (m_idx + 1 >= m_str.size()) throw std::logic_error(kEndInString);
    if (m_str[m_idx + 1] != 'u') throw std::logic_error(kEscapeError);
    m_idx += 2;
    uint32_t low = parse_hex4();
    if (low < 0xDC00 || low > 0xDFFF) throw std::logic_error(kEscapeError);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  appendUtf8(out, cp);
}

// Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9. A
// short or non-hex sequence throws.
unsigned Parser::parse_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (m_idx >= m_str.size()) throw std::logic_error(kEndInString);
    char c = m_str[m_idx++];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      throw std::logic_error(kEscapeError);
    }
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace json
}  // namespace libryl

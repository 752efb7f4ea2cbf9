#include "utils/Json.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "utils/JsonParser.h"

namespace libryl {
namespace json {

Json::Json() : m_type(json_null), m_int(0), m_double(0.0), m_bool(false) {}

Json::Json(Type type) : m_type(type), m_int(0), m_double(0.0), m_bool(false) {}

Json::Json(bool value) : m_type(json_bool), m_int(0), m_double(0.0), m_bool(value) {}

Json::Json(int value) : m_type(json_int), m_int(value), m_double(0.0), m_bool(false) {}

Json::Json(double value) : m_type(json_double), m_int(0), m_double(value), m_bool(false) {}

Json::Json(const char* value) : m_type(json_string), m_int(0), m_double(0.0), m_bool(false), m_string(value) {}

Json::Json(const std::string& value) : m_type(json_string), m_int(0), m_double(0.0), m_bool(false), m_string(value) {}

Json::Json(const Json& other) : m_type(json_null), m_int(0), m_double(0.0), m_bool(false) { copySlot(other); }

Json::~Json() {}

Json& Json::operator=(const Json& other) {
  copy(other);
  return *this;
}

Json& Json::operator=(bool value) {
  set(value);
  return *this;
}

Json& Json::operator=(int value) {
  set(value);
  return *this;
}

Json& Json::operator=(double value) {
  set(value);
  return *this;
}

Json& Json::operator=(const std::string& value) {
  set(value);
  return *this;
}

Json& Json::operator=(const char* value) {
  set(value);
  return *this;
}

void Json::set(const Json& other) { copy(other); }

void Json::set(bool value) {
  clear();
  m_type = json_bool;
  m_bool = value;
}

void Json::set(int value) {
  clear();
  m_type = json_int;
  m_int = value;
}

void Json::set(double value) {
  clear();
  m_type = json_double;
  m_double = value;
}

void Json::set(const std::string& value) {
  // A copy first, as value may be this value's own text.
  std::string keep(value);
  clear();
  m_type = json_string;
  m_string.swap(keep);
}

void Json::set(const char* value) { set(std::string(value)); }

void Json::copy(const Json& other) {
  if (this == &other) return;
  // other may live inside this value (j = j[0]): copied out before the old
  // contents, which hold it, are dropped.
  Json keep(other);
  swap(keep);
}

void Json::copySlot(const Json& other) {
  m_type = other.m_type;
  switch (m_type) {
    case json_bool:
      m_bool = other.m_bool;
      break;
    case json_int:
      m_int = other.m_int;
      break;
    case json_double:
      m_double = other.m_double;
      break;
    case json_string:
      m_string = other.m_string;
      break;
    case json_array:
      m_array = other.m_array;
      break;
    case json_object:
      m_object = other.m_object;
      break;
    default:
      break;
  }
}

void Json::swap(Json& other) {
  std::swap(m_type, other.m_type);
  std::swap(m_int, other.m_int);
  std::swap(m_double, other.m_double);
  std::swap(m_bool, other.m_bool);
  m_string.swap(other.m_string);
  m_array.swap(other.m_array);
  m_object.swap(other.m_object);
}

void Json::clear() {
  switch (m_type) {
    case json_bool:
      m_bool = false;
      break;
    case json_int:
      m_int = 0;
      break;
    case json_double:
      m_double = 0.0;
      break;
    case json_string:
      m_string.clear();
      break;
    case json_array:
      m_array.clear();
      break;
    case json_object:
      m_object.clear();
      break;
    default:
      break;
  }
}

bool Json::asBool() const {
  if (m_type != json_bool) throw std::logic_error("function Json::asBool value type error");
  return m_bool;
}

int Json::asInt() const {
  if (m_type != json_int) throw std::logic_error("function Json::asInt value type error");
  return m_int;
}

double Json::asDouble() const {
  if (m_type != json_double) throw std::logic_error("function Json::asDouble value type error");
  return m_double;
}

std::string Json::asString() const {
  if (m_type != json_string) throw std::logic_error("function Json::asString value type error");
  return m_string;
}

Json::operator bool() {
  if (m_type != json_bool) throw std::logic_error("function Json::operator (bool) requires bool value");
  return m_bool;
}

Json::operator int() {
  if (m_type != json_int) throw std::logic_error("function Json::operator (int) requires int value");
  return m_int;
}

Json::operator double() {
  if (m_type != json_double) throw std::logic_error("function Json::operator (double) requires double value");
  return m_double;
}

Json::operator std::string() { return static_cast<const Json&>(*this).operator std::string(); }

Json::operator std::string() const {
  if (m_type != json_string) throw std::logic_error("function Json::operator (string) requires string value");
  return m_string;
}

int Json::size() const {
  switch (m_type) {
    case json_array:
      return static_cast<int>(m_array.size());
    case json_object:
      return static_cast<int>(m_object.size());
    default:
      throw std::logic_error("function Json::size value type error");
  }
}

bool Json::empty() const {
  switch (m_type) {
    case json_null:
      return true;
    case json_array:
      return m_array.empty();
    case json_object:
      return m_object.empty();
    default:
      throw std::logic_error("function Json::empty value type error");
  }
}

bool Json::has(int index) { return m_type == json_array && index >= 0 && static_cast<size_t>(index) < m_array.size(); }

bool Json::has(const std::string& key) { return m_type == json_object && m_object.count(key) != 0; }

bool Json::has(const char* key) { return has(std::string(key)); }

const Json& Json::get(int index) const {
  if (m_type != json_array) throw std::logic_error("function Json::get [int] requires array value");
  if (index < 0 || static_cast<size_t>(index) >= m_array.size()) return null();
  return m_array[static_cast<size_t>(index)];
}

const Json& Json::get(const std::string& key) const {
  if (m_type != json_object) throw std::logic_error("function Json::get [const string &] requires object value");
  auto it = m_object.find(key);
  return it == m_object.end() ? null() : it->second;
}

const Json& Json::get(const char* key) const { return get(std::string(key)); }

const Json& Json::operator[](int index) const { return get(index); }

const Json& Json::operator[](const std::string& key) const { return get(key); }

const Json& Json::operator[](const char* key) const { return get(std::string(key)); }

Json& Json::operator[](int index) {
  if (m_type != json_null && m_type != json_array) {
    throw std::logic_error("function Json::operator [int] requires array value");
  }
  // Checked before a null turns into an array, so a refused index changes nothing.
  if (index < 0) throw std::logic_error("function Json::operator [int] index less 0");
  m_type = json_array;
  size_t at = static_cast<size_t>(index);
  if (at >= m_array.size()) m_array.resize(at + 1);
  return m_array[at];
}

Json& Json::operator[](const std::string& key) {
  if (m_type != json_null && m_type != json_object) {
    throw std::logic_error("function Json::operator [const string &] requires object value");
  }
  m_type = json_object;
  return m_object[key];
}

Json& Json::operator[](const char* key) { return (*this)[std::string(key)]; }

Json& Json::append(const Json& value) {
  if (m_type != json_null && m_type != json_array) {
    throw std::logic_error("function Json::append requires array value");
  }
  m_type = json_array;
  m_array.push_back(value);
  return *this;
}

bool Json::remove(int index) {
  if (!has(index)) return false;
  m_array.erase(m_array.begin() + index);
  return true;
}

bool Json::remove(const std::string& key) { return m_type == json_object && m_object.erase(key) != 0; }

bool Json::remove(const char* key) { return remove(std::string(key)); }

void Json::parse(const std::string& text) {
  Parser parser;
  parser.load(text);
  Json value = parser.parse();
  swap(value);
}

bool Json::operator==(const Json& other) {
  if (m_type != other.m_type) return false;
  switch (m_type) {
    case json_null:
      return true;
    case json_bool:
      return m_bool == other.m_bool;
    case json_int:
      return m_int == other.m_int;
    case json_double:
      return m_double == other.m_double;
    case json_string:
      return m_string == other.m_string;
    default:
      return false;
  }
}

bool Json::operator==(bool value) { return *this == Json(value); }
bool Json::operator==(int value) { return *this == Json(value); }
bool Json::operator==(double value) { return *this == Json(value); }
bool Json::operator==(const std::string& value) { return *this == Json(value); }
bool Json::operator==(const char* value) { return *this == Json(value); }
bool Json::operator!=(const Json& other) { return !(*this == other); }
bool Json::operator!=(bool value) { return !(*this == value); }
bool Json::operator!=(int value) { return !(*this == value); }
bool Json::operator!=(double value) { return !(*this == value); }
bool Json::operator!=(const std::string& value) { return !(*this == value); }
bool Json::operator!=(const char* value) { return !(*this == value); }

namespace {

const char kReplacement[] = "\xef\xbf\xbd";

// The range the byte after a lead byte must fall in, which is what shuts out
// overlong forms, surrogates and code points past U+10FFFF; the bytes after
// it are plain continuation bytes. Zero length: not a lead byte.
struct LeadByte {
  size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

LeadByte leadByte(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from at are the start of a well-formed sequence (at least
// the lead byte itself, when it is one).
size_t wellFormedPrefix(const std::string& s, size_t at) {
  const LeadByte lead = leadByte(static_cast<unsigned char>(s[at]));
  if (lead.length == 0) return 0;
  size_t n = 1;
  while (n < lead.length && at + n < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[at + n]);
    const unsigned char low = n == 1 ? lead.secondLow : 0x80;
    const unsigned char high = n == 1 ? lead.secondHigh : 0xBF;
    if (b < low || b > high) break;
    ++n;
  }
  return n;
}

// The length of the well-formed sequence at at, or 0 when there is none.
size_t utf8SequenceLength(const std::string& s, size_t at) {
  const size_t n = wellFormedPrefix(s, at);
  return n > 0 && n == leadByte(static_cast<unsigned char>(s[at])).length ? n : 0;
}

// The bytes one U+FFFD stands for: a sequence cut short counts once, as far
// as it went; any other byte on its own.
size_t invalidSpan(const std::string& s, size_t at) { return std::max<size_t>(1, wellFormedPrefix(s, at)); }

// The length of the character at at when it is ASCII or a well-formed
// sequence, else 0.
size_t validLength(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) < 0x80 ? 1 : utf8SequenceLength(s, at);
}

// How many bytes at the start of s are valid UTF-8.
size_t validPrefix(const std::string& s) {
  size_t i = 0;
  for (size_t n; i < s.size() && (n = validLength(s, i)) > 0;) i += n;
  return i;
}

// Other programs read these documents with strict parsers, and the strings
// come from peers (a serial number, adapter names): a sequence that is not
// UTF-8 goes out as U+FFFD, so one bad byte cannot make the whole document
// unreadable. U+FFFD rather than escaping the byte as a code point below 256:
// that would claim it was a Latin-1 letter, and take more of the receivers'
// 31-byte fields.
//
// The text itself when it is valid UTF-8; otherwise fixed, filled with its
// valid form, in which it prints.
const std::string& validText(const std::string& s, std::string& fixed) {
  size_t i = validPrefix(s);
  if (i == s.size()) return s;
  fixed.assign(s, 0, i);
  while (i < s.size()) {
    const size_t n = validLength(s, i);
    if (n > 0) {
      fixed.append(s, i, n);
      i += n;
    } else {
      fixed += kReplacement;
      i += invalidSpan(s, i);
    }
  }
  return fixed;
}

bool keysAreValid(const std::map<std::string, Json>& members) {
  for (const auto& m : members) {
    if (validPrefix(m.first) != m.first.size()) return false;
  }
  return true;
}

}  // namespace

std::string Json::toString() const {
  std::ostringstream out;
  // The text is a wire format: no thousands separators or decimal commas from
  // whatever locale the host application set.
  out.imbue(std::locale::classic());
  write(out, *this);
  return out.str();
}

void Json::write(std::ostream& out, const Json& value) {
  switch (value.m_type) {
    case json_bool:
      out << (value.m_bool ? "true" : "false");
      break;
    case json_int:
      out << value.m_int;
      break;
    case json_double:
      out << value.m_double;
      break;
    case json_string:
      writeString(out, value.m_string);
      break;
    case json_array: {
      out << '[';
      const char* sep = "";
      for (const Json& item : value.m_array) {
        out << sep;
        write(out, item);
        sep = ",";
      }
      out << ']';
      break;
    }
    case json_object: {
      out << '{';
      const char* sep = "";
      auto member = [&out, &sep](const std::string& key, const Json& item) {
        out << sep;
        writeString(out, key);
        out << ':';
        write(out, item);
        sep = ",";
      };
      if (keysAreValid(value.m_object)) {
        for (const auto& m : value.m_object) member(m.first, m.second);
      } else {
        // A key that is not UTF-8 prints as its valid form, which may sort
        // elsewhere or be another key's: sorted and merged in that form, the
        // text reads back to the same document. Of keys that become one, the
        // one that sorts last as it was wins, as the parser keeps the later
        // of two repeated keys.
        std::map<std::string, const Json*> merged;
        for (const auto& m : value.m_object) {
          std::string fixed;
          merged[validText(m.first, fixed)] = &m.second;
        }
        for (const auto& m : merged) member(m.first, *m.second);
      }
      out << '}';
      break;
    }
    default:
      out << "null";
      break;
  }
}

void Json::writeString(std::ostream& out, const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string fixed;
  const std::string& s = validText(text, fixed);
  out << '"';
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      case '\b':
        out << "\\b";
        break;
      case '\f':
        out << "\\f";
        break;
      default:
        if (u < 0x20) {
          out << "\\u00" << hex[u >> 4] << hex[u & 0xF];
        } else {
          out << c;
        }
        break;
    }
  }
  out << '"';
}

const Json& Json::null() {
  static const Json* const value = new Json();
  return *value;
}

}  // namespace json
}  // namespace libryl

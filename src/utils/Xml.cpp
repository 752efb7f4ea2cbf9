#include "utils/Xml.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace libryl {
namespace xml {

namespace {

// Deep enough for any workflow file, shallow enough that hostile input cannot
// exhaust the stack through the recursive descent.
const int kMaxDepth = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ASCII classes spelled out so that a host locale cannot widen what a name is.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return isAlpha(c) || c == '_'; }
bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == ':' || c == '-'; }

std::logic_error endTagNotFound(const std::string& name) {
  return std::logic_error("xml element " + name + " end tag not found");
}

}  // namespace

Element::Element() {}

Element::Element(const std::string& name) : m_name(name) {}

Element::Element(const std::string& name, const std::string& text) : m_name(name), m_text(text) {}

Element::Element(const Element& other) = default;

Element& Element::operator=(const Element& other) = default;

Element::~Element() {}

void Element::attr(const std::string& key, const std::string& value) {
  if (value.empty()) {
    m_attributes.erase(key);
  } else {
    m_attributes[key] = value;
  }
}

std::string& Element::attr(const std::string& key) { return m_attributes[key]; }

const Element& Element::operator[](int index) const {
  if (index < 0 || index >= size()) return null();
  return m_children[static_cast<size_t>(index)];
}

const Element& Element::operator[](const std::string& name) const {
  for (const Element& child : m_children) {
    if (child.m_name == name) return child;
  }
  return null();
}

void Element::append(const Element& child) { m_children.push_back(child); }

void Element::clear() {
  m_name.clear();
  m_text.clear();
  m_attributes.clear();
  m_children.clear();
}

const Element& Element::null() {
  // Never freed: look-ups may hand it out from destructors of other statics,
  // so it must outlive every one of them.
  static const Element* const shared = new Element();
  return *shared;
}

std::string Element::toString() const {
  if (m_name.empty()) return "";
  std::string out = "<" + m_name;
  for (const auto& attribute : m_attributes) {
    out += " " + attribute.first + "=\"" + attribute.second + "\"";
  }
  out += ">";
  if (m_children.empty()) {
    out += m_text;
  } else {
    for (const Element& child : m_children) out += child.toString();
  }
  return out + "</" + m_name + ">";
}

Document::Document() : m_index(0) {}

Document::~Document() {}

void Document::load_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  m_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  m_index = 0;
}

void Document::load_string(const std::string& text) {
  m_text = text;
  m_index = 0;
}

Element Document::parse() { return parse_element(1); }

// A NUL ends the document as the end of the text does, so text handed over
// from a C buffer stops where the C string would.
bool Document::at_end() const { return m_index >= m_text.size() || m_text[m_index] == '\0'; }

// compare stops at the end of the text, so a token cut off there never matches.
bool Document::looking_at(const char* token) const {
  return m_text.compare(m_index, std::char_traits<char>::length(token), token) == 0;
}

void Document::skip_white_spaces() {
  while (m_index < m_text.size() && isSpace(m_text[m_index])) ++m_index;
}

bool Document::parse_declaration() {
  if (!looking_at("<?xml")) return false;
  size_t close = m_text.find("?>", m_index + 5);
  if (close == std::string::npos) throw std::logic_error("xml declaration is error");
  m_index = close + 2;
  return true;
}

bool Document::parse_comment() {
  if (!looking_at("<!--")) return false;
  size_t close = m_text.find("-->", m_index + 4);
  if (close == std::string::npos) throw std::logic_error("xml comment is error");
  m_index = close + 3;
  return true;
}

// Before the root, well-formed documents may hold further declarations,
// processing instructions and comments; stopping at them would hand back no
// element and drop the root unread. One left open means the text was cut,
// which must not load as an empty document.
void Document::skip_prolog() {
  for (;;) {
    if (looking_at("<?")) {
      const size_t close = m_text.find("?>", m_index + 2);
      if (close == std::string::npos) throw std::logic_error("xml declaration is error");
      m_index = close + 2;
    } else if (!parse_comment()) {
      return;
    }
    skip_white_spaces();
  }
}

std::string Document::parse_element_name() {
  size_t start = m_index;
  if (m_index < m_text.size() && isNameStart(m_text[m_index])) {
    ++m_index;
    while (m_index < m_text.size() && isNameChar(m_text[m_index])) ++m_index;
  }
  return m_text.substr(start, m_index - start);
}

std::string Document::parse_element_text() {
  skip_white_spaces();
  size_t close = m_text.find('<', m_index);
  if (close == std::string::npos) close = m_text.size();
  std::string text = m_text.substr(m_index, close - m_index);
  m_index = close;
  return text;
}

std::string Document::parse_element_attr_key() { return parse_element_name(); }

std::string Document::parse_element_attr_val() {
  size_t close = m_text.find('"', m_index);
  if (close == std::string::npos) close = m_text.size();
  std::string value = m_text.substr(m_index, close - m_index);
  m_index = close < m_text.size() ? close + 1 : close;
  return value;
}

Element Document::parse_element(int depth) {
  skip_white_spaces();
  if (at_end()) throw std::logic_error("xml document is empty");
  parse_declaration();
  skip_white_spaces();
  parse_comment();
  skip_white_spaces();
  const bool top = depth == 1;
  if (top) skip_prolog();

  Element element;
  if (m_index >= m_text.size() || m_text[m_index] != '<') return element;
  if (m_index + 1 >= m_text.size() || !isNameStart(m_text[m_index + 1])) {
    // At the top nothing follows that could loop: no element starts there,
    // unless the text ends right after the '<' and was cut.
    if (top) {
      if (m_index + 1 >= m_text.size() || m_text[m_index + 1] == '\0') throw std::logic_error("xml parse error");
      return element;
    }
    // An end tag or a comment belongs to the enclosing element's loop, which
    // handles both; any other '<' would be handed back unconsumed forever.
    if (looking_at("</") || looking_at("<!--")) return element;
    throw std::logic_error("xml parse error");
  }
  if (depth > kMaxDepth) throw std::logic_error("xml nesting too deep");

  ++m_index;
  const std::string name = parse_element_name();
  element.name(name);
  skip_white_spaces();
  while (!at_end()) {
    const char c = m_text[m_index];
    if (c == '/') {
      if (!looking_at("/>")) throw std::logic_error("xml empty element is error");
      m_index += 2;
      return element;
    }
    if (c == '<' && looking_at("</")) {
      const std::string end_tag = "</" + name + ">";
      if (!looking_at(end_tag.c_str())) throw endTagNotFound(name);
      m_index += end_tag.size();
      return element;
    }
    if (c == '<' && looking_at("<!--")) {
      parse_comment();
    } else if (c == '<') {
      element.append(parse_element(depth + 1));
    } else if (c == '>') {
      ++m_index;
      const std::string text = parse_element_text();
      skip_white_spaces();
      if (!text.empty()) {
        element.text(text);
      } else {
        // Without this, the child parse would blame an empty document for
        // what is really an element cut off before its end tag.
        if (at_end()) throw endTagNotFound(name);
        element.append(parse_element(depth + 1));
      }
    } else {
      const std::string key = parse_element_attr_key();
      skip_white_spaces();
      if (m_index >= m_text.size() || m_text[m_index] != '=') throw std::logic_error("xml element attr is error" + key);
      ++m_index;
      skip_white_spaces();
      if (m_index >= m_text.size() || m_text[m_index] != '"') {
        throw std::logic_error("xml element attr value should be in double quotes");
      }
      ++m_index;
      // Skipped rather than passed on: attr would erase an earlier value, and a
      // repeated attribute keeps its last non-empty one.
      const std::string value = parse_element_attr_val();
      if (!value.empty()) element.attr(key, value);
    }
    skip_white_spaces();
  }
  // A truncated file must not load as a shorter document.
  throw endTagNotFound(name);
}

}  // namespace xml
}  // namespace libryl

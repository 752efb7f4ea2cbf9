#pragma once
// The system's small XML reader and element tree. The server's workflow loader
// reads its workflow files with Document and walks the resulting Element tree;
// code can also build an Element and print it with toString. Only elements,
// double-quoted attributes, text, one leading declaration and comments are
// understood: no entities, no CDATA, no escaping on output. Every parse error
// is a std::logic_error with a fixed text.
// No lock: a document or element belongs to one thread at a time.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace libryl {
namespace xml {

// An element with an empty name stands for "no element": the parser yields
// one where nothing starts, and toString prints it as nothing.
class Element {
 public:
  Element();
  explicit Element(const std::string& name);
  Element(const std::string& name, const std::string& text);
  Element(const Element& other);
  Element& operator=(const Element& other);
  ~Element();

  const std::string& name() const { return m_name; }
  const std::string& text() const { return m_text; }
  void name(const std::string& name) { m_name = name; }
  void text(const std::string& text) { m_text = text; }

  // An empty value removes the attribute, so this call never stores one.
  void attr(const std::string& key, const std::string& value);
  // Inserts the attribute with an empty value when it is missing.
  std::string& attr(const std::string& key);

  // Both look-ups answer the shared null element when nothing matches, so
  // callers can chain them without checking each step.
  const Element& operator[](int index) const;
  const Element& operator[](const std::string& name) const;

  int size() const { return static_cast<int>(m_children.size()); }
  void append(const Element& child);
  void clear();

  static const Element& null();

  std::string toString() const;

 private:
  std::string m_name;
  std::string m_text;
  std::vector<Element> m_children;
  std::map<std::string, std::string> m_attributes;
};

class Document {
 public:
  Document();
  ~Document();

  // A file that cannot be opened leaves the text empty; parse reports it.
  void load_file(const std::string& path);
  void load_string(const std::string& text);

  Element parse();

 private:
  Element parse_element(int depth);
  void skip_white_spaces();
  bool parse_declaration();
  bool parse_comment();
  void skip_prolog();
  std::string parse_element_name();
  std::string parse_element_text();
  std::string parse_element_attr_key();
  std::string parse_element_attr_val();

  bool at_end() const;
  bool looking_at(const char* token) const;

  std::string m_text;
  size_t m_index;
};

}  // namespace xml
}  // namespace libryl

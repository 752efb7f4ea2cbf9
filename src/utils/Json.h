#pragma once
// The system's JSON value: holds any JSON kind, builds documents through
// indexing and assignment, and prints them as compact text. The server prints
// the discovery reply with toString and the client reads it back with
// Parser, so the printed format is part of the discovery protocol.
// No lock: a value may be read from several threads while nobody changes it.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace libryl {
namespace json {

class Json {
 public:
  enum Type : int32_t {
    json_null = 0,
    json_bool = 1,
    json_int = 2,
    json_double = 3,
    json_string = 4,
    json_array = 5,
    json_object = 6,
  };

  Json();
  Json(Type type);
  Json(bool value);
  Json(int value);
  Json(double value);
  Json(const char* value);
  Json(const std::string& value);
  Json(const Json& other);
  ~Json();

  Json& operator=(const Json& other);
  Json& operator=(bool value);
  Json& operator=(int value);
  Json& operator=(double value);
  Json& operator=(const std::string& value);
  Json& operator=(const char* value);

  void set(const Json& other);
  void set(bool value);
  void set(int value);
  void set(double value);
  void set(const std::string& value);
  void set(const char* value);
  void copy(const Json& other);
  // Empties the current kind's contents but keeps the type.
  void clear();

  Type type() const { return m_type; }
  bool isNull() const { return m_type == json_null; }
  bool isBool() const { return m_type == json_bool; }
  bool isInt() const { return m_type == json_int; }
  bool isDouble() const { return m_type == json_double; }
  bool isString() const { return m_type == json_string; }
  bool isArray() const { return m_type == json_array; }
  bool isObject() const { return m_type == json_object; }

  // No conversion between kinds: asDouble on an int throws.
  bool asBool() const;
  int asInt() const;
  double asDouble() const;
  std::string asString() const;

  operator bool();
  operator int();
  operator double();
  operator std::string();
  operator std::string() const;

  int size() const;
  bool empty() const;
  bool has(int index);
  bool has(const std::string& key);
  bool has(const char* key);

  // Anything not found is the shared null value, which callers must not change.
  const Json& get(int index) const;
  const Json& get(const std::string& key) const;
  const Json& get(const char* key) const;
  const Json& operator[](int index) const;
  const Json& operator[](const std::string& key) const;
  const Json& operator[](const char* key) const;

  // A null value turns into an array (index) or an object (key) first; a
  // missing item or member is created as null.
  Json& operator[](int index);
  Json& operator[](const std::string& key);
  Json& operator[](const char* key);
  Json& append(const Json& value);
  bool remove(int index);
  bool remove(const std::string& key);
  bool remove(const char* key);

  // Replaces this value by the first value of the text; on failure the
  // parser's std::logic_error propagates and this value is unchanged.
  void parse(const std::string& text);

  // Arrays and objects never compare equal, not even to themselves.
  bool operator==(const Json& other);
  bool operator==(bool value);
  bool operator==(int value);
  bool operator==(double value);
  bool operator==(const std::string& value);
  bool operator==(const char* value);
  bool operator!=(const Json& other);
  bool operator!=(bool value);
  bool operator!=(int value);
  bool operator!=(double value);
  bool operator!=(const std::string& value);
  bool operator!=(const char* value);

  std::string toString() const;

  // The process-wide null value. It is never destroyed, so look-ups stay safe
  // from static destructors and threads that outlive main.
  static const Json& null();

 private:
  void copySlot(const Json& other);
  void swap(Json& other);
  static void write(std::ostream& out, const Json& value);
  static void writeString(std::ostream& out, const std::string& s);

  Type m_type;
  int32_t m_int;
  double m_double;
  bool m_bool;
  std::string m_string;
  std::vector<Json> m_array;
  std::map<std::string, Json> m_object;
};

}  // namespace json
}  // namespace libryl

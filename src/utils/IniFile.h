#pragma once
// Reads one INI file into memory and answers typed look-ups with defaults.
// No lock: one thread loads and reads a reader.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace utility {

class IniFile {
 public:
  explicit IniFile(const std::string& path) : m_path(path) {}
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // False when the file cannot be opened, or when a read error stops it
  // part-way (what was read stays).
  bool Load();

  std::string GetString(const std::string& section, const std::string& key, const std::string& def) const;
  short GetInt16(const std::string& section, const std::string& key, short def) const;
  unsigned short GetUInt16(const std::string& section, const std::string& key, unsigned short def) const;
  int GetInt32(const std::string& section, const std::string& key, int def) const;
  unsigned int GetUInt32(const std::string& section, const std::string& key, unsigned int def) const;
  // Only "true" (in any case) is true; any other value gives def, and a value
  // that is neither true nor false a WARN line naming the key.
  bool GetBool(const std::string& section, const std::string& key, bool def) const;
  // The threshold a "loglevel" word names (debug when the key is missing); a
  // word that is no level gives a WARN line naming the key, and debug.
  int GetLogLevel(const std::string& section, const std::string& key) const;
  // "true" is true and "false" false (in any case); any other value gives
  // def and the WARN line of GetBool.
  bool GetFlag(const std::string& section, const std::string& key, bool def) const;
  float GetFloat(const std::string& section, const std::string& key, float def) const;
  // The key's value when it is a whole number in [lo, hi]; def when the key
  // is missing; def with a WARN line naming the key when the value is not a
  // whole number or lies outside the range.
  long long GetNumberInRange(const std::string& section, const std::string& key, long long lo, long long hi,
                             long long def) const;
  // The same, saying whether the value came from the file (true) or is def.
  bool GetNumberInRange(const std::string& section, const std::string& key, long long lo, long long hi, long long def,
                        long long* out) const;
  std::vector<std::string> GetStringList(const std::string& section, const std::string& key) const;

  static std::string trimLeft(const std::string& s);
  static std::string trimRight(const std::string& s);
  static std::string trim(const std::string& s);
  static bool isSection(std::string line, std::string& name);

 private:
  const std::string* find(const std::string& section, const std::string& key) const;
  void warnNotBool(const std::string& section, const std::string& key, const std::string& value, bool def) const;
  template <class T>
  T getNumber(const std::string& section, const std::string& key, T def) const;

  std::string m_path;
  std::map<std::string, std::unique_ptr<std::map<std::string, std::string>>> m_sections;
};

}  // namespace utility

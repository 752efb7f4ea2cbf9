/*
 * Parses an INI file line by line into a map from section name to a key/value map, then answers
 * typed look-ups through find, falling back to the caller's default when the section or key is
 * absent. Load keeps pairs only after a section header; a repeated section reuses its map, and a
 * repeated key keeps its last value. Number getters parse in the classic locale; GetNumberInRange
 * and the boolean getters also log a warning when a value is present but unusable.
 */
#include "utils/IniFile.h"

#include <cctype>
#include <fstream>
#include <locale>
#include <sstream>

#include "utils/comm.h"
#include "utils/utils_log.h"

namespace utility {

namespace {
// isspace in the C locale, whatever locale the host application set.
bool blank(char c) { return std::isspace(c, std::locale::classic()); }
}  // namespace

std::string IniFile::trimLeft(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && blank(s[b])) ++b;
  // An all-blank string gives "".
  return s.substr(b);
}

std::string IniFile::trimRight(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && blank(s[e - 1])) --e;
  return s.substr(0, e);
}

std::string IniFile::trim(const std::string& s) { return trimRight(trimLeft(s)); }

bool IniFile::isSection(std::string line, std::string& name) {
  line = trim(line);
  // "[]" is refused, but "[ ]" passes and names the section "".
  if (line.size() <= 2 || line.front() != '[' || line.back() != ']') return false;
  name = trim(line.substr(1, line.size() - 2));
  return true;
}

bool IniFile::Load() {
  std::ifstream in(m_path);
  if (!in.is_open()) return false;
  std::map<std::string, std::string>* current = nullptr;
  std::string line;
  // getline removes only '\n'; a trailing '\r' goes with trim, as it counts as blank.
  while (std::getline(in, line)) {
    std::string name;
    if (isSection(line, name)) {
      auto& slot = m_sections[name];
      // A repeated header reuses its map, so the keys of both blocks merge.
      if (!slot) slot.reset(new std::map<std::string, std::string>);
      current = slot.get();
      continue;
    }
    // Split at the first '=': "a = b=c" gives key "a" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    // Lines without '=' never reach here, so comment lines are skipped either way; pairs before
    // any section header are dropped.
    if (key.empty() || key[0] == '#' || key[0] == ';' || current == nullptr) continue;
    (*current)[key] = trim(line.substr(eq + 1));
  }
  // A read error (not the end of the file) stopped the loop part-way.
  return !in.bad();
}

const std::string* IniFile::find(const std::string& section, const std::string& key) const {
  auto s = m_sections.find(section);
  if (s == m_sections.end()) return nullptr;
  auto k = s->second->find(key);
  // Points into m_sections and stays valid until the file is loaded again.
  return k == s->second->end() ? nullptr : &k->second;
}

std::string IniFile::GetString(const std::string& section, const std::string& key, const std::string& def) const {
  const std::string* v = find(section, key);
  return v ? *v : def;
}

template <class T>
T IniFile::getNumber(const std::string& section, const std::string& key, T def) const {
  const std::string* v = find(section, key);
  if (v == nullptr) return def;
  std::istringstream in(*v);
  in.imbue(std::locale::classic());
  // A present value that does not start with a number gives 0, not def, as a failed >> stores 0;
  // trailing text is ignored, so "12abc" gives 12.
  T out = 0;
  in >> out;
  return out;
}

long long IniFile::GetNumberInRange(const std::string& section, const std::string& key, long long lo, long long hi,
                                    long long def) const {
  long long out = def;
  // Only the value matters here; whether it came from the file is dropped.
  GetNumberInRange(section, key, lo, hi, def, &out);
  return out;
}

bool IniFile::GetNumberInRange(const std::string& section, const std::string& key, long long lo, long long hi,
                               long long def, long long* out) const {
  *out = def;
  const std::string* v = find(section, key);
  if (v == nullptr) return false;
  std::istringstream in(*v);
  in.imbue(std::locale::classic());
  long long n = 0;
  char rest;
  // The whole value, nothing after the number: "12abc" is no number either.
  if ((in >> n) && !(in >> rest) && n >= lo && n <= hi) {
    *out = n;
    return true;
  }
  RYL_WARN_ALWAYS("config %s: [%s] %s = \"%s\" is not a number from %lld to %lld, using %lld", m_path.c_str(),
                  section.c_str(), key.c_str(), v->c_str(), lo, hi, def);
  return false;
}

short IniFile::GetInt16(const std::string& section, const std::string& key, short def) const {
  return getNumber<short>(section, key, def);
}
unsigned short IniFile::GetUInt16(const std::string& section, const std::string& key, unsigned short def) const {
  return getNumber<unsigned short>(section, key, def);
}
int IniFile::GetInt32(const std::string& section, const std::string& key, int def) const {
  return getNumber<int>(section, key, def);
}
unsigned int IniFile::GetUInt32(const std::string& section, const std::string& key, unsigned int def) const {
  return getNumber<unsigned int>(section, key, def);
}

bool IniFile::GetBool(const std::string& section, const std::string& key, bool def) const {
  const std::string* v = find(section, key);
  if (v == nullptr) return def;
  if (CStringHelper::StriCmp(v->c_str(), "true") == 0) return true;
  // Unlike GetFlag, "false" also gives def, only without a warning: def true and value "false"
  // return true.
  if (CStringHelper::StriCmp(v->c_str(), "false") != 0) warnNotBool(section, key, *v, def);
  return def;
}

bool IniFile::GetFlag(const std::string& section, const std::string& key, bool def) const {
  const std::string* v = find(section, key);
  if (v == nullptr) return def;
  if (CStringHelper::StriCmp(v->c_str(), "true") == 0) return true;
  if (CStringHelper::StriCmp(v->c_str(), "false") == 0) return false;
  warnNotBool(section, key, *v, def);
  return def;
}

void IniFile::warnNotBool(const std::string& section, const std::string& key, const std::string& value,
                          bool def) const {
  RYL_WARN_ALWAYS("config %s: [%s] %s = \"%s\" is neither true nor false, using %s", m_path.c_str(), section.c_str(),
                  key.c_str(), value.c_str(), def ? "true" : "false");
}

int IniFile::GetLogLevel(const std::string& section, const std::string& key) const {
  const std::string* v = find(section, key);
  // A missing key gives debug without a warning.
  int level = LIBLOG_DEBUG;
  if (v != nullptr && !ParseLogLevelWord(v->c_str(), &level)) {
    RYL_WARN_ALWAYS(
        "config %s: [%s] %s = \"%s\" is no log level (trace, debug, info, warn, error, critical, notice), using debug",
        m_path.c_str(), section.c_str(), key.c_str(), v->c_str());
  }
  return level;
}

float IniFile::GetFloat(const std::string& section, const std::string& key, float def) const {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  // def passes through text, so a missing key returns it at the stream's default six significant
  // digits: 3.1415927f comes back as 3.14159.
  text << def;
  std::istringstream in(GetString(section, key, text.str()));
  in.imbue(std::locale::classic());
  float out = 0;
  in >> out;
  // A present value that is no number gives 0, not def.
  return in.fail() ? 0.0f : out;
}

std::vector<std::string> IniFile::GetStringList(const std::string& section, const std::string& key) const {
  std::string value = GetString(section, key, "");
  std::vector<std::string> items;
  // A missing or empty key still gives one empty item.
  if (value.empty()) {
    items.emplace_back();
    return items;
  }
  auto sep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  size_t pos = 0;
  // ",a b" gives {"", "a", "b"}; runs of separators count as one ("a,,b" gives {"a", "b"}) and
  // trailing ones add nothing.
  if (sep(value[0])) {
    items.emplace_back();  // a value that starts with a separator gives one empty item
    while (pos < value.size() && sep(value[pos])) ++pos;
  }
  while (pos < value.size()) {
    size_t end = pos;
    while (end < value.size() && !sep(value[end])) ++end;
    items.push_back(value.substr(pos, end - pos));
    while (end < value.size() && sep(value[end])) ++end;
    pos = end;
  }
  return items;
}

}  // namespace utility

// The INI reader on arbitrary file contents. The input is handed over as a
// file (an anonymous memory file, so nothing is written to disk), read with
// Load, and asked every typed question the server and the component library
// ask, plus questions about the sections and keys the input itself names.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "utils/IniFile.h"

using utility::IniFile;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void ask(const IniFile& ini, const std::string& section, const std::string& key) {
  std::string value = ini.GetString(section, key, "\x01");
  if (value != "\x01") {
    // Values are kept trimmed.
    FUZZ_CHECK(value.empty() || (!blank(value.front()) && !blank(value.back())));
  }
  ini.GetInt16(section, key, -7);
  ini.GetUInt16(section, key, 7);
  ini.GetInt32(section, key, -7);
  ini.GetUInt32(section, key, 7);
  ini.GetBool(section, key, true);
  ini.GetBool(section, key, false);
  float f = ini.GetFloat(section, key, 1.5f);
  (void)std::isnan(f);
  std::vector<std::string> list = ini.GetStringList(section, key);
  FUZZ_CHECK(!list.empty());
  for (const std::string& item : list) {
    for (char c : item) FUZZ_CHECK(c != ',' && c != ' ' && c != '\t');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("ini", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  IniFile ini("/proc/self/fd/" + std::to_string(fd));
  FUZZ_CHECK(ini.Load());
  close(fd);

  // What the server reads.
  static const char* const kServerKeys[] = {"udpenable",  "tcpenable", "unixdomainenable", "scanenable",
                                            "maxConn",    "threadNum", "TcpListenPort",    "UdpListenPort",
                                            "DomainPath", "bind",      "loglevel",         "scandebug"};
  for (const char* key : kServerKeys) ask(ini, "rylserver", key);
  ask(ini, "pubsub", "threadNum");
  ask(ini, "pubsub", "enable");
  ask(ini, "nimbrel", "loglevel");

  // Whatever the input names as sections and keys, cut out naively.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string section;
  size_t asked = 0;
  for (size_t pos = 0; pos < text.size() && asked < 64;) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::string name;
    if (IniFile::isSection(line, name)) {
      section = name;
      FUZZ_CHECK(name == IniFile::trim(name));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    ask(ini, section, IniFile::trim(line.substr(0, eq)));
    ++asked;
  }
  FUZZ_CHECK(IniFile::trim(text) == IniFile::trimLeft(IniFile::trimRight(text)));
  return 0;
}

#include "rylserver/ServerSettings.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>

#include "rylcore/memory_budget.h"
#include "rylcore/net_addr.h"
#include "utils/comm.h"
#include "utils/IniFile.h"
#include "utils/utils_log.h"

namespace {

// The keys ReadServerSettings reads, section by section: what the file may
// hold there. Every other section belongs to a component and is not ours
// to judge.
const char* const kServerKeys[] = {
    "bind",        "DomainPath", "TcpListenPort", "UdpListenPort", "maxConn",   "maxConnPerAddress", "frameTimeout",
    "threadNum",   "loglevel",   "scandebug",     "udpenable",     "tcpenable", "unixdomainenable",  "scanenable",
    "memoryBudget"};
const char* const kPubsubKeys[] = {"enable", "threadNum"};

template <size_t N>
bool listed(const char* const (&keys)[N], const std::string& key) {
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

template <size_t N>
std::string joined(const char* const (&keys)[N]) {
  std::string out;
  for (const char* k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// The INI reader skips, without a word, a key it is not asked for and a
// line it cannot parse; in the server's own sections either is a mistake
// (a misspelt TcpListenPort, a "bind 127.0.0.1" without its '=') that would
// leave a default in force, perhaps one that serves every address. Each
// such line gets a WARN naming the file, the line and what was expected;
// nothing else changes. The lines are read by the INI reader's rules.
void warnUnreadLines(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return;
  enum class Owner { none, server, pubsub, component } owner = Owner::none;
  std::string section;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (utility::IniFile::isSection(line, section)) {
      owner = section == "rylserver" ? Owner::server : section == "pubsub" ? Owner::pubsub : Owner::component;
      continue;
    }
    if (owner == Owner::component) continue;
    const std::string text = utility::IniFile::trim(line);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      if (text.empty() || text[0] == '#' || text[0] == ';') continue;
      RYL_WARN_ALWAYS(
          "config %s:%d: \"%s\" is ignored: expected key = value, a [section] line or a comment (starting with # or "
          ";)",
          path.c_str(), number, text.c_str());
      continue;
    }
    const std::string key = utility::IniFile::trim(line.substr(0, eq));
    if (key.empty() || key[0] == '#' || key[0] == ';') continue;
    if (owner == Owner::none) {
      RYL_WARN_ALWAYS(
          "config %s:%d: %s is ignored: it comes before any section, expected under [rylserver] or [pubsub]",
          path.c_str(), number, key.c_str());
    } else if (owner == Owner::server && !listed(kServerKeys, key)) {
      RYL_WARN_ALWAYS("config %s:%d: [rylserver] %s is ignored: the server reads no such key, expected one of %s",
                      path.c_str(), number, key.c_str(), joined(kServerKeys).c_str());
    } else if (owner == Owner::pubsub && !listed(kPubsubKeys, key)) {
      RYL_WARN_ALWAYS("config %s:%d: [pubsub] %s is ignored: the server reads no such key, expected one of %s",
                      path.c_str(), number, key.c_str(), joined(kPubsubKeys).c_str());
    }
  }
}

// The line of the key's value in force: the INI reader keeps the last one
// of the section (over all its [section] lines). 0 when there is none.
int lineOfValue(const std::string& path, const std::string& wanted, const std::string& key) {
  std::ifstream in(path);
  std::string section;
  bool inside = false;
  int found = 0;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (utility::IniFile::isSection(line, section)) {
      inside = section == wanted;
      continue;
    }
    const size_t eq = line.find('=');
    if (inside && eq != std::string::npos && utility::IniFile::trim(line.substr(0, eq)) == key) found = number;
  }
  return found;
}

// What the listeners bind: an IPv4 address in dotted form, or nothing for
// every interface (rylcore/net_addr.h). A host name or a typo does not
// parse there, and rather than widen to every interface they stay closed.
bool bindParses(const std::string& bind) {
  struct sockaddr_in addr;
  return make_ipv4_addr(bind.c_str(), 0, addr);
}

}  // namespace

ServerSettings ReadServerSettings(const std::string& path) {
  RYL_INFO("load config:%s", path.c_str());
  utility::IniFile ini(path);
  if (!ini.Load()) {
    struct stat st;
    // A missing file means defaults; one that is there but unreadable is a mistake to report.
    if (stat(path.c_str(), &st) == 0) {
      RYL_WARN_ALWAYS("config %s exists but cannot be read (%s): defaults are used", path.c_str(), strerror(errno));
    }
  }
  // Told while the file is read, before its loglevel takes hold.
  warnUnreadLines(path);
  using S = ServerSettings;
  S out;
  const std::string s = "rylserver";
  out.udpEnable = ini.GetBool(s, "udpenable", false);
  out.tcpEnable = ini.GetBool(s, "tcpenable", false);
  out.domainEnable = ini.GetBool(s, "unixdomainenable", false);
  out.scanEnable = ini.GetBool(s, "scanenable", false);
  out.maxConn = static_cast<uint16_t>(ini.GetNumberInRange(s, "maxConn", 0, S::kMaxConnLimit, 100));
  out.maxConnPerAddress = static_cast<uint16_t>(
      ini.GetNumberInRange(s, "maxConnPerAddress", 0, S::kMaxConnLimit, S::kDefaultMaxConnPerAddress));
  out.threadNum = static_cast<uint16_t>(ini.GetNumberInRange(s, "threadNum", 0, S::kMaxThreads, 4));
  out.tcpPort = static_cast<uint16_t>(ini.GetNumberInRange(s, "TcpListenPort", 1, 65535, RYL_SERVER_TCP_PORT));
  out.udpPort = static_cast<uint16_t>(ini.GetNumberInRange(s, "UdpListenPort", 1, 65535, RYL_SERVER_UDP_PORT));
  out.domainPath = ini.GetString(s, "DomainPath", RYL_SERVER_SOCKET_PATH);
  // Told while the file is read, before its loglevel takes hold, so that a
  // quiet file does not hide it.
  if (out.domainPath != RYL_SERVER_SOCKET_PATH) {
    RYL_WARN_ALWAYS(
        "config %s: [%s] DomainPath = \"%s\" moves only the server: the client and component libraries and the file "
        "service always connect to %s, so they will not reach it",
        path.c_str(), s.c_str(), out.domainPath.c_str(), RYL_SERVER_SOCKET_PATH);
  }
  out.bind = ini.GetString(s, "bind", "0.0.0.0");
  // Said here, where the file and the line are known; the listeners then
  // fail on it, and the server stops.
  if (!bindParses(out.bind)) {
    RYL_ERROR_ALWAYS(
        "config %s:%d: [%s] bind = \"%s\" is not an IPv4 address in dotted form (such as 127.0.0.1, or 0.0.0.0 for "
        "every interface): the TCP and UDP listeners cannot be set up on it",
        path.c_str(), lineOfValue(path, s, "bind"), s.c_str(), out.bind.c_str());
  }
  out.frameTimeout = static_cast<uint16_t>(ini.GetNumberInRange(s, "frameTimeout", 1, 3600, S::kDefaultFrameTimeout));
  {
    // A value out of range takes the default (with the reader's WARN line),
    // as every other key does.
    const MemoryBudget::Choice fallback = MemoryBudget::Default();
    long long mib = 0;
    if (ini.GetNumberInRange(s, "memoryBudget", static_cast<long long>(MemoryBudget::kLeastMiB),
                             static_cast<long long>(MemoryBudget::kMostMiB),
                             static_cast<long long>(fallback.bytes / MemoryBudget::kMiB), &mib)) {
      out.memoryBudget = static_cast<size_t>(mib) * MemoryBudget::kMiB;
      out.memoryBudgetSource = "memoryBudget = " + std::to_string(mib) + " in " + path;
    } else {
      out.memoryBudget = fallback.bytes;
      out.memoryBudgetSource = fallback.source;
    }
  }
  std::string level = ini.GetString(s, "loglevel", "debug");
  out.logLevel = ini.GetLogLevel(s, "loglevel");
  out.scanDebug = ini.GetBool(s, "scandebug", false);
  out.pubsubThreads = static_cast<uint32_t>(ini.GetNumberInRange("pubsub", "threadNum", 1, S::kMaxPubSubThreads, 3));
  // Only the word "false" turns it off (GetBool with a default of true would
  // read "false" as true).
  out.pubsubEnable = ini.GetFlag("pubsub", "enable", true);
  RYL_INFO("maxConn:%d,ThreadNum:%d,TcpPort:%d,UdpPort:%d,domainPath:%s,bind:%s,logLevel:%s,debugScan:%d", out.maxConn,
           out.threadNum, out.tcpPort, out.udpPort, out.domainPath.c_str(), out.bind.c_str(), level.c_str(),
           out.scanDebug ? 1 : 0);
  return out;
}

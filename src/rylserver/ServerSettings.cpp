#include "rylserver/ServerSettings.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "utils/comm.h"
#include "utils/IniFile.h"
#include "utils/utils_log.h"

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
  out.frameTimeout = static_cast<uint16_t>(ini.GetNumberInRange(s, "frameTimeout", 1, 3600, S::kDefaultFrameTimeout));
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

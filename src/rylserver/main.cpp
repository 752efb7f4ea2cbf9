// The message server program: one instance per executable path, the server
// running until the operator quits at the console.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ryl/ryl_defaults.h"
#include "ryl/ryl_version.h"
#include "rylcomm/router/Router.h"
#include "rylcore/tcp_server.h"
#include "rylcore/tcpdomain_server.h"
#include "rylserver/rylServer.h"
#include "rylserver/semaphore.h"
#include "rylserver/Systemconf.h"
#include "utils/comm.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

void usage(FILE* to) {
  fprintf(to,
          "Usage: rylserver [--config PATH]\n"
          "  --config PATH  read the settings from PATH instead of %s\n"
          "  --version      print the version and exit\n"
          "  --help         print this text and exit\n"
          "At the console q stops the server; so do SIGINT and SIGTERM.\n",
          RYL_CONFIG_PATH);
}

// Tells a service manager that started the server with a notification
// socket that every listener is up, so that units ordered after this one
// start only once clients can connect. The protocol is one datagram; the
// variable stays set, for whatever the server starts.
void notifyReady() {
  const char* where = getenv("NOTIFY_SOCKET");
  if (where == nullptr || *where == '\0') return;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  size_t len = strlen(where);
  if ((where[0] != '/' && where[0] != '@') || len >= sizeof addr.sun_path) {
    RYL_ERROR("NOTIFY_SOCKET %s is no socket path: readiness not told", where);
    return;
  }
  memcpy(addr.sun_path, where, len);
  if (where[0] == '@') addr.sun_path[0] = '\0';  // an abstract address
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RYL_ERROR("NOTIFY_SOCKET %s: socket: %s", where, strerror(errno));
    return;
  }
  static const char kReady[] = "READY=1";
  ssize_t n = sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len));
  if (n < 0) {
    RYL_ERROR("NOTIFY_SOCKET %s: %s: readiness not told", where, strerror(errno));
  } else {
    RYL_DEBUG("told NOTIFY_SOCKET %s the server is ready", where);
  }
  close(fd);
}

bool readableFile(const std::string& path, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) *why = "not a regular file";
  return regular;
}

// Whether something accepts connections where a server of these settings
// listens (a stopped server accepts too: the kernel completes the
// connection), or a server this start defers to where the platform's
// clients look for one; where it looked, as text. The default sockets are
// places any local user may listen at first: whoever accepts at this
// configuration's own sockets counts, at the defaults only a server of this
// program (Semaphore::serverListensAt).
bool ServerAccepts(const ServerSettings& settings, std::string* where) {
  struct Place {
    std::string text;
    bool accepts;
    bool counts;
  };
  std::vector<Place> places;
  const std::string& path = settings.domainPath;
  const bool own = TcpDomainserver::answers(path.c_str());
  places.push_back({path, own, own});
  if (path != RYL_SERVER_SOCKET_PATH) {
    const bool accepts = TcpDomainserver::answers(RYL_SERVER_SOCKET_PATH);
    places.push_back(
        {RYL_SERVER_SOCKET_PATH, accepts, accepts && Semaphore::serverListensAt(std::string(RYL_SERVER_SOCKET_PATH))});
  }
  // 0.0.0.0 is asked at 127.0.0.1.
  auto local = [](const std::string& ip) { return ip == "0.0.0.0" || ip == "127.0.0.1"; };
  const std::string& ip = settings.bind;
  const bool ownPort = tcp_server::answers(ip.c_str(), settings.tcpPort);
  places.push_back(
      {"TCP " + (ip == "0.0.0.0" ? "port " : ip + ":") + std::to_string(settings.tcpPort), ownPort, ownPort});
  if (settings.tcpPort != RYL_SERVER_TCP_PORT || !local(ip)) {
    const bool accepts = tcp_server::answers("0.0.0.0", RYL_SERVER_TCP_PORT);
    places.push_back({"TCP port " + std::to_string(RYL_SERVER_TCP_PORT), accepts,
                      accepts && Semaphore::serverListensAt(static_cast<uint16_t>(RYL_SERVER_TCP_PORT))});
  }
  std::string text;
  bool found = false;
  for (size_t i = 0; i < places.size(); ++i) {
    const Place& p = places[i];
    text += i == 0 ? "" : i + 1 == places.size() ? " or " : ", ";
    text += p.text;
    if (p.counts) {
      found = true;
    } else if (p.accepts) {
      text += " (whose listener is not known to run this program as " + Semaphore::usersDeferredTo() + ")";
    }
  }
  *where = text;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's threshold comes from its settings alone, never from
  // RYL_LOGLEVEL: until they are read, every line prints.
  SetLogLevel(LIBLOG_TRACE);
  // Log lines reach a pipe or a file as they are written, not when a block fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string configPath = RYL_CONFIG_PATH;
  bool configNamed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      printf("rylserver %s\n", RYL_VERSION_TEXT);
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
      configNamed = true;
    } else if (arg.rfind("--config=", 0) == 0 && arg.size() > 9) {
      configPath = arg.substr(9);
      configNamed = true;
    } else {
      fprintf(stderr, "rylserver: unknown or incomplete argument \"%s\"\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  // Before any thread starts, so that every thread has the stop handlers.
  CServerBase::TakeStopSignals();
  try {
    RYL_NOTICE("RylServer Version %d.%d.%d", RYL_VERSION_MAJOR, RYL_VERSION_MINOR, RYL_VERSION_PATCH);
    RYL_NOTICE("RylServer Compile Time:%s", CComm::GetCompileTime().c_str());
    std::string path = CComm::GetProcessPath();
    RYL_NOTICE("RylServer:%s", path.c_str());
    // The default file may be missing (defaults then); one named on the
    // command line was meant to be read, and running on the defaults instead
    // (every interface served) would hide the mistake.
    std::string why;
    if (configNamed && !readableFile(configPath, &why)) {
      RYL_ERROR("config %s cannot be read (%s): RylServer does not start", configPath.c_str(), why.c_str());
      return -1;
    }
    Systemconf& conf = utility::Singleton<Systemconf>::instance();
    Semaphore guard;
    // A guard that is not free is judged by the sockets it keeps: the
    // settings are read for them then (once; SysInit keeps what was read).
    bool settingsRead = false;
    auto accepting = [&](std::string* where) {
      if (!settingsRead) {
        conf.loadRylIniFile(configPath);
        settingsRead = true;
      }
      return ServerAccepts(conf.settings(), where);
    };
    switch (guard.take(path.c_str(), accepting)) {
      case Semaphore::Take::kTaken:
      case Semaphore::Take::kUnguarded:  // said why, and what keeps a second start out
        break;
      case Semaphore::Take::kRunning:
        RYL_ERROR("process %s is runing", path.c_str());
        return -1;
    }
    if (conf.SysInit(configPath.c_str()) != 0) return -1;
    CRylServer* server =
        new CRylServer(conf.settings(), conf.GetSysInfo(), utility::Singleton<libryl::router::Router>::instance());
    if (!server->listenersReady()) {
      // A half-started server looks alive to a supervisor: end the start instead.
      RYL_ERROR("RylServer cannot listen, stop");
      conf.SysFinit();
      delete server;
      return -1;
    }
    server->start();
    notifyReady();
    server->Main(argc, argv);
    RYL_NOTICE("RylServer is stop......");
    conf.SysFinit();
    server->stop();
    delete server;
    return 0;
  } catch (const std::exception& e) {
    RYL_ERROR("RylServer failed: %s", e.what());
    return -1;
  }
}

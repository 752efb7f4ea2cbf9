#pragma once
// What holds a local port or a unix socket path: the sockets the kernel
// lists for it in /proc/net (this network namespace) and, where this
// process may look into /proc/PID/fd, the processes that have each open.
// Stateless; safe from any thread. A process of another user is not shown
// to one that is not root.
#include <cstdint>
#include <string>
#include <vector>

namespace libryl {
namespace net {

enum class PortProtocol { Tcp, Udp };

struct PortHolder {
  std::string address;  // "127.0.0.1:38897", "[::]:9999"; a unix socket's path
  std::string uid;      // the socket owner's, as the kernel lists it (empty for a unix socket)
  std::string process;  // "pid 812 (python3)"; empty where it cannot be seen
  // A connection to 127.0.0.1 reaches it: bound to the wildcard or to
  // loopback (a unix socket: always).
  bool fromLoopback = false;
  // Every process seen with the socket open (a server's descriptors stay
  // with a command it starts until that command's exec).
  std::vector<int> pids;
};

// Every UDP socket bound to port, or every TCP socket listening on it, over
// IPv4 and IPv6.
std::vector<PortHolder> FindPortHolders(PortProtocol protocol, uint16_t port);

// Every stream socket that listens at the unix socket path.
std::vector<PortHolder> FindUnixListeners(const std::string& path);

// The processes of holders that could be seen, each once, joined by ", "
// ("pid 812 (python3), pid 901 (nc)"); empty when none could.
std::string HolderProcesses(const std::vector<PortHolder>& holders);

}  // namespace net
}  // namespace libryl

#pragma once
// What holds a local port: the sockets the kernel lists for it in
// /proc/net (this network namespace) and, where this process may look into
// /proc/PID/fd, the process that has each open. Stateless; safe from any
// thread. A process of another user is not shown to one that is not root.
#include <cstdint>
#include <string>
#include <vector>

namespace libryl {
namespace net {

enum class PortProtocol { Tcp, Udp };

struct PortHolder {
  std::string address;  // "127.0.0.1:38897", "[::]:9999"
  std::string uid;      // the socket owner's, as the kernel lists it
  std::string process;  // "pid 812 (python3)"; empty where it cannot be seen
};

// Every UDP socket bound to port, or every TCP socket listening on it, over
// IPv4 and IPv6.
std::vector<PortHolder> FindPortHolders(PortProtocol protocol, uint16_t port);

// The processes of holders that could be seen, each once, joined by ", "
// ("pid 812 (python3), pid 901 (nc)"); empty when none could.
std::string HolderProcesses(const std::vector<PortHolder>& holders);

}  // namespace net
}  // namespace libryl

#include "rylcomm/socket/PortHolders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace libryl {
namespace net {

namespace {

// The state the kernel prints for a listening TCP socket.
const char* const kTcpListen = "0A";

struct BoundSocket {
  PortHolder holder;
  std::string inode;
};

// The kernel prints an address as its 32-bit words in the host's order.
std::string procAddressText(const std::string& hex, bool v6) {
  unsigned char bytes[16] = {0};
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return hex;
  for (size_t w = 0; w < words; ++w) {
    uint32_t word = static_cast<uint32_t>(strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
    memcpy(bytes + w * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  return v6 ? std::string("[") + text + "]" : std::string(text);
}

void boundSockets(const char* table, bool v6, bool listeningOnly, uint16_t port, std::vector<BoundSocket>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (listeningOnly && state != kTcpListen) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos || strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    out.push_back({{procAddressText(local.substr(0, colon), v6) + ":" + std::to_string(port), uid, ""}, inode});
  }
}

// The processes that have the socket inodes open: inode -> "pid N (name)".
std::map<std::string, std::string> socketOwners(const std::vector<BoundSocket>& sockets) {
  std::map<std::string, std::string> owners;
  std::set<std::string> wanted;
  for (const BoundSocket& s : sockets) wanted.insert("socket:[" + s.inode + "]");
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return owners;
  while (struct dirent* entry = readdir(proc)) {
    const char* pid = entry->d_name;
    if (*pid < '1' || *pid > '9') continue;
    std::string fdDir = std::string("/proc/") + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's
    while (struct dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64] = {0};
      ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0 || wanted.find(std::string(target, static_cast<size_t>(n))) == wanted.end()) continue;
      std::string name;
      std::ifstream comm(std::string("/proc/") + pid + "/comm");
      std::getline(comm, name);
      std::string inode(target + 8, static_cast<size_t>(n) - 9);
      if (owners.find(inode) == owners.end()) owners[inode] = std::string("pid ") + pid + " (" + name + ")";
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

}  // namespace

std::vector<PortHolder> FindPortHolders(PortProtocol protocol, uint16_t port) {
  std::vector<BoundSocket> sockets;
  if (protocol == PortProtocol::Udp) {
    boundSockets("/proc/net/udp", false, false, port, sockets);
    boundSockets("/proc/net/udp6", true, false, port, sockets);
  } else {
    boundSockets("/proc/net/tcp", false, true, port, sockets);
    boundSockets("/proc/net/tcp6", true, true, port, sockets);
  }
  std::vector<PortHolder> holders;
  if (sockets.empty()) return holders;
  const std::map<std::string, std::string> owners = socketOwners(sockets);
  for (BoundSocket& s : sockets) {
    auto owner = owners.find(s.inode);
    if (owner != owners.end()) s.holder.process = owner->second;
    holders.push_back(std::move(s.holder));
  }
  return holders;
}

std::string HolderProcesses(const std::vector<PortHolder>& holders) {
  std::set<std::string> seen;
  std::string text;
  for (const PortHolder& h : holders) {
    if (h.process.empty() || !seen.insert(h.process).second) continue;
    if (!text.empty()) text += ", ";
    text += h.process;
  }
  return text;
}

}  // namespace net
}  // namespace libryl

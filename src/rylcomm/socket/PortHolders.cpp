/*
 * Finds which sockets and processes hold a local UDP or TCP port or a unix socket path. It reads
 * the kernel's /proc/net tables, then scans the /proc/PID/fd links to match each socket's inode to
 * the processes that have it open. boundSockets and FindUnixListeners collect BoundSocket records,
 * each pairing a PortHolder with its inode. holdersOf runs one /proc scan for all of them and
 * returns the holders in table order. HolderProcesses turns that result into a single line for
 * logs.
 */
#include "rylcomm/socket/PortHolders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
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

// The inode links a table row to the socket:[inode] link of each descriptor that has the socket
// open.
struct BoundSocket {
  PortHolder holder;
  std::string inode;
};

// The kernel prints an address as its 32-bit words, each in the host's order.
bool procAddress(const std::string& hex, bool v6, unsigned char* bytes) {
  // An IPv4 address is one 8-digit hex word and IPv6 is four. Parsing each word as a number and
  // copying its in-memory bytes gives back the address bytes in their original order.
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    char* end = nullptr;
    const std::string word = hex.substr(w * 8, 8);
    const uint32_t value = static_cast<uint32_t>(strtoul(word.c_str(), &end, 16));
    // Anything other than exactly eight hex digits rejects the whole address.
    if (end != word.c_str() + 8) return false;
    memcpy(bytes + w * 4, &value, 4);
  }
  return true;
}

std::string procAddressText(const unsigned char* bytes, bool v6) {
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  // IPv6 is bracketed so that the port appended after a colon stays readable.
  return v6 ? std::string("[") + text + "]" : std::string(text);
}

// Whether a connection to 127.0.0.1 reaches a socket bound to the address.
bool reachedFromLoopback(const unsigned char* bytes, bool v6) {
  if (!v6) {
    struct in_addr a;
    memcpy(&a, bytes, 4);
    return a.s_addr == htonl(INADDR_ANY) || a.s_addr == htonl(INADDR_LOOPBACK);
  }
  static const unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return memcmp(bytes, &in6addr_any, 16) == 0 || memcmp(bytes, kMappedLoopback, 16) == 0;
}

void boundSockets(const char* table, bool v6, bool listeningOnly, uint16_t port, std::vector<BoundSocket>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Rows that do not yield all ten fields are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (listeningOnly && state != kTcpListen) continue;
    size_t colon = local.find(':');
    // The port follows the colon in hex; rows for other ports are skipped.
    if (colon == std::string::npos || strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    unsigned char bytes[16] = {0};
    const std::string hex = local.substr(0, colon);
    const bool parsed = procAddress(hex, v6, bytes);
    PortHolder holder;
    // An address that does not parse is shown as its raw hex and never counts as reachable from
    // loopback.
    holder.address = (parsed ? procAddressText(bytes, v6) : hex) + ":" + std::to_string(port);
    holder.uid = uid;
    holder.fromLoopback = parsed && reachedFromLoopback(bytes, v6);
    out.push_back({std::move(holder), inode});
  }
}

// The processes that have the sockets open, into each socket's holder.
void findOwners(std::vector<BoundSocket>& sockets) {
  std::map<std::string, std::vector<BoundSocket*>> wanted;
  // Keys are the exact link text a descriptor to that socket shows, so one readlink result finds
  // every record with that inode.
  for (BoundSocket& s : sockets) wanted["socket:[" + s.inode + "]"].push_back(&s);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (struct dirent* entry = readdir(proc)) {
    const char* pid = entry->d_name;
    // Only entries starting with a nonzero digit are taken as process directories.
    if (*pid < '1' || *pid > '9') continue;
    std::string fdDir = std::string("/proc/") + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's
    std::string name;
    while (struct dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64] = {0};
      // At most 63 bytes of the link are read; socket links fit well within that.
      ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      auto found = wanted.find(std::string(target, static_cast<size_t>(n)));
      if (found == wanted.end()) continue;
      // The command name is read once per process, and only when one of its descriptors matches.
      if (name.empty()) {
        std::ifstream comm(std::string("/proc/") + pid + "/comm");
        std::getline(comm, name);
      }
      for (BoundSocket* s : found->second) {
        // The first process found is the one shown; later ones only add their pid.
        if (s->holder.process.empty()) s->holder.process = std::string("pid ") + pid + " (" + name + ")";
        const int number = atoi(pid);
        // A process's descriptors are visited together, so comparing with the last pid keeps each
        // pid once per socket even when it holds several descriptors to it.
        if (s->holder.pids.empty() || s->holder.pids.back() != number) s->holder.pids.push_back(number);
      }
    }
    closedir(fds);
  }
  closedir(proc);
}

std::vector<PortHolder> holdersOf(std::vector<BoundSocket>& sockets) {
  std::vector<PortHolder> holders;
  // With no sockets to look for, the /proc scan is skipped.
  if (sockets.empty()) return holders;
  findOwners(sockets);
  for (BoundSocket& s : sockets) holders.push_back(std::move(s.holder));
  return holders;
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
  return holdersOf(sockets);
}

std::vector<PortHolder> FindUnixListeners(const std::string& path) {
  std::vector<BoundSocket> sockets;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    unsigned flags = 0, type = 0, state = 0;
    unsigned long inode = 0;
    // at stays 0 unless the scan reaches the path column, so a row is used only when it yields all
    // four numbers and gets that far.
    int at = 0;
    // Num RefCount Protocol Flags Type St Inode Path
    if (sscanf(line.c_str(), "%*[0-9A-Fa-f]: %*x %*x %x %x %x %lu %n", &flags, &type, &state, &inode, &at) != 4 ||
        at == 0) {
      continue;
    }
    // The path runs to the end of the row; trailing spaces are trimmed before the exact
    // comparison.
    std::string name = line.substr(static_cast<size_t>(at));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    constexpr unsigned kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
    // Only sockets that accept connections, are of stream type and sit at exactly this path are
    // counted.
    if ((flags & kAcceptsConnections) == 0 || type != SOCK_STREAM || name != path) continue;
    PortHolder holder;
    holder.address = name;
    // A unix socket is always local, so it counts as reachable.
    holder.fromLoopback = true;
    sockets.push_back({std::move(holder), std::to_string(inode)});
  }
  return holdersOf(sockets);
}

std::string HolderProcesses(const std::vector<PortHolder>& holders) {
  std::set<std::string> seen;
  std::string text;
  for (const PortHolder& h : holders) {
    // Holders without a visible process are left out, and a process already listed is not
    // repeated; the order follows first appearance.
    if (h.process.empty() || !seen.insert(h.process).second) continue;
    if (!text.empty()) text += ", ";
    text += h.process;
  }
  return text;
}

}  // namespace net
}  // namespace libryl

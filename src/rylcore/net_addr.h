#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

// Fills addr for ip:port. A null or empty ip means every interface; text
// that does not parse gives false, so a typo never widens a listener to
// every interface.
inline bool make_ipv4_addr(const char* ip, uint16_t port, struct sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return ip == nullptr || *ip == '\0' || inet_pton(AF_INET, ip, &addr.sin_addr) == 1;
}

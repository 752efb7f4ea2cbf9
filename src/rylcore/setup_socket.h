#pragma once
// The descriptor of a listener while its constructor sets it up: made
// non-blocking and closed on exec, and closed again on every return before
// the listener keeps it, so each step that fails only logs its own line and
// returns. Owned by the constructing thread for the set-up's length.
#include <sys/socket.h>

class SetupSocket {
 public:
  // socket(2) of the family and type; ok() is false (errno set) when it failed.
  SetupSocket(int family, int type);
  // Closes the descriptor unless it was kept.
  ~SetupSocket();
  SetupSocket(const SetupSocket&) = delete;
  SetupSocket& operator=(const SetupSocket&) = delete;

  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }

  // bind(2) to addr (a sockaddr_in, sockaddr_un, ...); false with errno set.
  template <class Address>
  bool bind(const Address& addr) {
    return bindTo(reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  }
  // listen(2) with the system's largest backlog; false with errno set.
  bool listen();

  // Hands the descriptor over to the listener: it is no longer closed here.
  int keep();

 private:
  bool bindTo(const struct sockaddr* addr, socklen_t len);

  int m_fd;
};

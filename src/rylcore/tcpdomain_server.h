#pragma once
// The unix-domain stream listener; see tcp_server.h for the shared rules.
#include <string>

#include "rylcore/tcp_server.h"

class TcpDomainserver : public ISocketServer {
 public:
  // The socket file's mode: read and write for its owner and group.
  static constexpr unsigned kSocketMode = 0660;

  TcpDomainserver(event_loop* loop, thread_pool* pool, const char* path, IFrameSink* sink);
  ~TcpDomainserver() override;

  // Whether a listener accepts connections at path now (another server
  // that owns the socket file). Any thread.
  static bool answers(const char* path);

  static void domain_accept_callback(event_loop* loop, int fd, void* arg);
  void do_accept();
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  bool m_bound = false;
};

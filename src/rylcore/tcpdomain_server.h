#pragma once
// The unix-domain stream listener; see tcp_server.h for the shared rules.
#include <string>

#include "rylcore/tcp_server.h"

class TcpDomainserver : public ISocketServer {
 public:
  TcpDomainserver(event_loop* loop, thread_pool* pool, const char* path, IFrameSink* sink);
  ~TcpDomainserver() override;

  static void domain_accept_callback(event_loop* loop, int fd, void* arg);
  void do_accept();
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  bool m_bound = false;
};

#include "rylcore/tcpdomain_server.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "rylcore/event_loop.h"
#include "rylcore/setup_socket.h"
#include "utils/utils_log.h"

TcpDomainserver::TcpDomainserver(event_loop* loop, thread_pool* pool, const char* path, IFrameSink* sink)
    : ISocketServer(loop, pool, sink) {
  ignore_signals();
  SetupSocket s(AF_UNIX, SOCK_STREAM);
  if (!s.ok()) {
    RYL_ERROR("unixdomain::server :socket():%s", strerror(errno));
    return;
  }
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const char* p = path ? path : "";
  // A cut path would name a different file; refuse it instead.
  if (*p == '\0' || strlen(p) >= sizeof addr.sun_path) {
    RYL_ERROR("unixdomain bind error:%s,path:%s", "path empty or too long", p);
    return;
  }
  strcpy(addr.sun_path, p);
  m_path = p;
  // Only a stale socket is removed: any other file at the path is not ours.
  struct stat st;
  if (lstat(p, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      RYL_ERROR("unixdomain bind error:%s,path:%s", "path exists and is not a socket", p);
      return;
    }
    // Only one that nobody answers on: a live one belongs to another server.
    if (answers(p)) {
      RYL_ERROR("unixdomain bind error:%s,path:%s", "another server listens there", p);
      return;
    }
    ::unlink(p);
  }
  if (!s.bind(addr)) {
    RYL_ERROR("unixdomain bind error:%s,path:%s", strerror(errno), p);
    return;
  }
  m_bound = true;
  // Connecting takes write permission on the file. Owner and group: local
  // programs that run as another member of the server's group may connect,
  // others may not, whatever the umask. Done before listen, so no client
  // is accepted under the mode the umask gave.
  if (::chmod(p, kSocketMode) < 0) {
    RYL_ERROR("unixdomain chmod %o error:%s,path:%s", static_cast<unsigned>(kSocketMode), strerror(errno), p);
  }
  if (!s.listen()) {
    RYL_ERROR("unixdomain listen error:%s", strerror(errno));
    return;
  }
  m_listenFd = s.keep();
  watch(domain_accept_callback);
  if (listening()) RYL_DEBUG("init domain server over,domain path:%s", p);
}

bool TcpDomainserver::answers(const char* path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path == nullptr || *path == '\0' || strlen(path) >= sizeof addr.sun_path) return false;
  strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  // EAGAIN: a listener whose backlog is full; it is alive all the same.
  bool alive = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return alive;
}

TcpDomainserver::~TcpDomainserver() {
  if (m_bound) ::unlink(m_path.c_str());
}

void TcpDomainserver::domain_accept_callback(event_loop*, int, void* arg) {
  static_cast<TcpDomainserver*>(arg)->do_accept();
}

void TcpDomainserver::do_accept() {
  static const AcceptTexts texts = {"unixdomain accept errno = EINTR %s",   "unixdomain accept errno = EMFILE",
                                    "unixdomain accept errno = EAGAIN",     "unixdomain accept error:%s",
                                    "so many domain_conn, max = %d",        nullptr,
                                    "create domain conn task for connfd:%d"};
  do_accept_with(texts);
}

// Bytes arriving on server connections, with the process-wide router and the
// server's own handlers behind them: echo (100), device information (101) and
// the component registry (102). Two connections are fed: A over a unix-domain
// socket pair (a local peer, which may register as a component) and B over
// TCP on loopback (a remote client). The server side of each is a pooled
// tcp_conn whose read path runs on this thread, exactly as its event loop
// would run it.
//
// Input: records of [ctl][len: 2 bytes LE][len bytes]. ctl bit 0 picks the
// connection (0 A, 1 B); bit 1 splits the bytes into two writes with a read
// between them; bit 2 closes the connection afterwards (the next record for
// it opens a new one, usually on the same pooled object). The server side of
// A is always descriptor 200 and of B 201.
//
// Loopback TCP delivers in the kernel's own time: mostly before send returns,
// but on a loaded machine later (the kernel's own thread carries the packets
// then). So nothing is read until it has arrived: the server's side is read
// once its socket holds every byte its peer wrote (and, after a shutdown, the
// peer's end), and a peer's bytes are taken once everything the server's
// socket was given has reached it. Each input thus replays the same way,
// however busy the machine is.
//
// Checks: what each peer receives is a sequence of whole frames; once every
// connection is closed, only the three built-in routes are left, the
// connection count is back to zero and every connection object is back in
// the pool. The registry is made fresh for every input, so an input replays
// the same way on its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_util.h"
#include "rylcomm/router/Router.h"
#include "rylcore/event_loop.h"
#include "rylcore/tcp_conn.h"
#include "rylcore/tcp_server.h"
#include "rylserver/cmp/CmpMgr.h"
#include "rylserver/task/TaskHandler.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

using libryl::cmp::CmpMgr;
using libryl::router::Router;

namespace {

constexpr int kPoolSize = 4;
constexpr int kSocketBuffer = 1 << 20;

Router& router() { return utility::Singleton<Router>::instance(); }

void bigBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

// How long loopback may take to deliver before the run counts as broken
// (libFuzzer gives an input 10 s).
constexpr auto kDeliveryWait = std::chrono::seconds(5);

struct tcp_info tcpInfo(int fd) {
  struct tcp_info info = {};
  socklen_t len = sizeof info;
  FUZZ_CHECK(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0);
  FUZZ_CHECK(len >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received);
  return info;
}

// What a TCP socket has taken in from its peer, in order, whether read yet
// or not; the peer's end (FIN) counts as one byte.
uint64_t receivedBy(int fd) { return tcpInfo(fd).tcpi_bytes_received; }

// The kernel's TCP_CLOSE, as tcp_info reports a socket's state.
constexpr uint8_t kTcpClose = 7;

// Reset: nothing more arrives or leaves. A server side that shut itself
// down is reset by the next bytes its peer sends.
bool reset(int fd) { return tcpInfo(fd).tcpi_state == kTcpClose; }

// What a TCP socket has been given to send, its end counting as one byte:
// what its peer has acknowledged and what waits for that. The unacknowledged
// count is read first, so an acknowledgement in between can only make the
// sum too large for one look, never too small.
uint64_t givenTo(int fd) {
  int unacknowledged = 0;
  FUZZ_CHECK(ioctl(fd, SIOCOUTQ, &unacknowledged) == 0);
  return tcpInfo(fd).tcpi_bytes_acked + static_cast<uint64_t>(unacknowledged);
}

// Until done() holds, bounded: the harness's own wait, not the server's.
template <typename Done>
void waitUntil(Done done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "loopback did not deliver %s within %lld s\n", what,
                   static_cast<long long>(kDeliveryWait.count()));
      FUZZ_CHECK(false);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

struct World {
  event_loop loop;  // never started: its callbacks run here
  int listenFd = -1;
  uint16_t tcpPort = 0;
  CmpMgr* registry = nullptr;

  World() {
    SetLogLevel(1 << 20);  // quiet: nothing reaches the console
    signal(SIGPIPE, SIG_IGN);
    auto& tasks = utility::Singleton<CTaskMgr>::instance();
    tasks.AddTaskHandler(router(), 100, std::make_shared<EchoTask>("EchoTask", 100));
    tasks.AddTaskHandler(router(), 101,
                         std::make_shared<DeviceInfoTask>("DeviceInfoTask", 101, std::make_shared<CSystemInfo>()));
    ISocketServer::sockpool().init(kPoolSize);

    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    FUZZ_CHECK(bind(listenFd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(listen(listenFd, 8) == 0);
    socklen_t len = sizeof addr;
    getsockname(listenFd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    tcpPort = ntohs(addr.sin_port);
  }

  // A registry of its own for every input: the records of one input never
  // meet the next one's.
  void freshRegistry() {
    if (registry) {
      router().delMessageRouter(RYL_REGISTER_PORT);
      delete registry;
    }
    registry = new CmpMgr;
    FUZZ_CHECK(registry->InitCmpManager(router()) == 0);
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// One peer and the server connection it talks to.
struct Link {
  bool tcp = false;
  int number = -1;  // the server side's descriptor
  int peer = -1;
  tcp_conn* conn = nullptr;
  std::string received;
  uint64_t written = 0;  // by the peer over TCP, its end counting as one byte

  bool open() const { return conn != nullptr; }
  // The server's side over TCP, still bound to its descriptor.
  bool tcpOpen() const { return tcp && conn != nullptr && conn->connected(); }

  void connect() {
    int serverFd = -1;
    if (tcp) {
      peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(world().tcpPort);
      inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
      bigBuffers(peer);
      // Every write leaves at once, as the libraries' do: a small one held
      // back for the acknowledgement of the last would wait for the
      // server's delayed acknowledgement (some 40 ms).
      const int on = 1;
      setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      int rc = ::connect(peer, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
      if (rc != 0 && errno == EINTR) {
        // libFuzzer's timer signal cut the wait short; the connection goes on.
        struct pollfd p = {peer, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        getsockopt(peer, SOL_SOCKET, SO_ERROR, &error, &len);
        rc = error == 0 ? 0 : -1;
        errno = error;
      }
      if (rc != 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        FUZZ_CHECK(false);
      }
      do {
        serverFd = accept4(world().listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      } while (serverFd < 0 && errno == EINTR);
      // Closed without TIME_WAIT, so that thousands of connections a second
      // never run out of local ports.
      struct linger off = {1, 0};
      if (serverFd >= 0) setsockopt(serverFd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    } else {
      int fds[2];
      FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
      peer = fds[0];
      serverFd = fds[1];
    }
    FUZZ_CHECK(serverFd >= 0);
    // A fixed descriptor number, so that the client numbers the registry
    // hands out are the same in every run (an input can name them).
    FUZZ_CHECK(dup2(serverFd, number) == number);
    ::close(serverFd);
    serverFd = number;
    bigBuffers(peer);
    bigBuffers(serverFd);
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL, 0) | O_NONBLOCK);
    conn = ISocketServer::sockpool().take();
    FUZZ_CHECK(conn != nullptr);
    conn->set_conn(serverFd, &world().loop, &router());
    written = 0;
  }

  // Until the server's socket holds everything its TCP peer has written (or
  // was reset).
  void arrive() {
    if (!tcpOpen()) return;
    waitUntil([this] { return receivedBy(number) >= written || reset(number); }, "the peer's bytes to the server");
  }

  // Takes what the server sent; over TCP, once all the server's socket was
  // given has reached the peer (while the server side is open: a closed
  // one's descriptor is no longer ours to ask).
  void drain() {
    if (peer < 0) return;
    fuzz::drain(peer, received);
    if (!tcpOpen()) return;
    waitUntil(
        [this] {
          fuzz::drain(peer, received);
          return receivedBy(peer) >= givenTo(number) || reset(number);
        },
        "the server's bytes to the peer");
    fuzz::drain(peer, received);
  }

  // Runs the connection's read path until it has nothing more to read.
  void pump() {
    while (conn && conn->connected()) {
      if (conn->do_read() == 0) break;  // would block, or the connection ended
    }
    if (conn && !conn->connected()) conn = nullptr;  // back in the pool
  }

  void write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server ended the connection
      off += static_cast<size_t>(n);
      written += static_cast<uint64_t>(n);
    }
    arrive();
  }

  void close() {
    if (peer >= 0) {
      drain();
      // The end of the stream reaches the server first, which closes its end
      // before the peer does.
      if (shutdown(peer, SHUT_WR) == 0) ++written;
      arrive();
      pump();
      drain();
      ::close(peer);
      peer = -1;
    }
    pump();
    FUZZ_CHECK(conn == nullptr);
    checkFrames();
    received.clear();
  }

  // Everything a server sends is whole frames.
  void checkFrames() const {
    size_t pos = 0;
    while (pos < received.size()) {
      FUZZ_CHECK(received.size() - pos >= sizeof(_RylHeader));
      _RylHeader hdr;
      std::memcpy(&hdr, received.data() + pos, sizeof hdr);
      FUZZ_CHECK(hdr.reserved == 0);
      FUZZ_CHECK(hdr.len <= RYL_MAX_FRAME_LEN);
      pos += sizeof hdr;
      FUZZ_CHECK(received.size() - pos >= hdr.len);
      pos += hdr.len;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  w.freshRegistry();
  const int poolBefore = ISocketServer::sockpool().idle();
  Link links[2];
  links[0].number = 200;
  links[1].number = 201;
  links[1].tcp = true;

  fuzz::Reader in(data, size);
  while (!in.empty()) {
    uint8_t ctl = in.u8();
    uint16_t len = in.u16();
    std::string bytes = in.bytes(len);
    Link& link = links[ctl & 1];
    if (!link.open()) {
      if (link.peer >= 0) link.close();
      link.connect();
    }
    if (ctl & 2) {
      size_t half = bytes.size() / 2;
      link.write(bytes.substr(0, half));
      link.pump();
      link.write(bytes.substr(half));
    } else {
      link.write(bytes);
    }
    link.pump();
    // A frame forwarded from one connection goes out on the other.
    links[0].drain();
    links[1].drain();
    if (ctl & 4) link.close();
  }
  links[0].close();
  links[1].close();

  FUZZ_CHECK(ISocketServer::get_conn_num() == 0);
  FUZZ_CHECK(ISocketServer::sockpool().idle() == poolBefore);
  auto routes = router().GetRegisterRouter();
  FUZZ_CHECK(routes.size() == 3);
  FUZZ_CHECK(routes.count(100) && routes.count(101) && routes.count(102));
  return 0;
}

// The standalone socket server end to end on loopback: CTcpServer with its
// socket handler, task dispatcher and workers, driven by raw client sockets.
// The handler is one per process and a stopped handler stays stopped, so
// every case runs its server in a child process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "own_process.h"
#include "raw_socket.h"
#include "ryl/server/CTcpServer.h"
#include "ryl/thread/ThreadPool.h"
#include "rylserver/socket/SocketHandler.h"
#include "rylserver/socket/WorkTask.h"
#include "stdout_capture.h"

using libryl::server::CTcpServer;
using libryl::socket::ClientSocket;
using libryl::socket::ServerSocket;
using libryl::socket::Socket;
using libryl::socket::SocketHandler;

namespace {

struct FailuresToStderr : testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult& r) override {
    if (r.failed()) fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
  }
};

template <class F>
void InChild(F body) {
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Failures also go to standard error: a case may capture standard
    // output to read the log lines.
    testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStderr);
    body();
    fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::string frame(uint32_t len, char fill = 'x') { return rawsock::rylHeader(0, 100, len) + std::string(len, fill); }

// What a case changes of the server's settings before it starts.
struct Limits {
  int frameTimeout = 0;  // seconds; 0 keeps the default
  int perAddress = -1;   // -1 keeps the default
  const char* host = "127.0.0.1";
};

// A started server on an ephemeral port (loopback unless limits say).
struct Served {
  CTcpServer server;
  SocketHandler& handler = SocketHandler::instance();
  uint16_t port = 0;
  explicit Served(int connects, int threads = 5, int waitMs = 1000, const Limits& limits = Limits()) {
    server.listen(limits.host, 0);
    server.set_connects(connects);
    server.set_threads(threads);
    server.set_wait_time(waitMs);
    if (limits.frameTimeout > 0) server.set_frame_timeout(limits.frameTimeout);
    if (limits.perAddress >= 0) server.set_connects_per_address(limits.perAddress);
    started = server.start();
    port = static_cast<uint16_t>(handler.listen_port());
  }
  bool started = false;
};

// The sandbox's adapter address: a peer that is not loopback.
constexpr const char* kAdapter = "10.77.0.2";

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(SocketServer, FramesInPiecesAreDroppedAndTheConnectionStays) {
  InChild([] {
    Served s(4);
    ASSERT_TRUE(s.started);
    int fd = rawsock::tcpConnect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return s.handler.armed() == 1; }));
    const std::string f = frame(5000);
    ASSERT_TRUE(rawsock::writeAll(fd, f.substr(0, 3)));  // not even a whole header
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(rawsock::writeAll(fd, f.substr(3, 2000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.handler.frames(), 0u);
    ASSERT_TRUE(rawsock::writeAll(fd, f.substr(2003)));
    EXPECT_TRUE(eventually([&] { return s.handler.frames() == 1 && s.handler.armed() == 1; }));
    // Many frames at once, some empty, one long one: all of them dropped,
    // and the connection holds no more than a read's worth meanwhile.
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += frame(i % 3 == 0 ? 0 : 37);
    burst += frame(9 << 20, 'y');
    ASSERT_TRUE(rawsock::writeAll(fd, burst));
    EXPECT_TRUE(eventually([&] { return s.handler.frames() == 102 && s.handler.armed() == 1; }));
    EXPECT_FALSE(rawsock::waitClosed(fd, 100));
    close(fd);
    s.server.stop();
  });
}

TEST(SocketServer, AFrameAnnouncingTooMuchClosesTheConnection) {
  InChild([] {
    StdoutCapture out;
    Served s(2);
    ASSERT_TRUE(s.started);
    int fd = rawsock::tcpConnect(s.port);
    ASSERT_TRUE(eventually([&] { return s.handler.armed() == 1; }));
    ASSERT_TRUE(rawsock::writeAll(fd, frame(3) + rawsock::rylHeader(0, 100, 0xA00001)));
    EXPECT_TRUE(rawsock::waitClosed(fd, 5000));
    EXPECT_NE(out.text().find("data format error,too large or too small need close"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return s.handler.pool_idle() == 2; }));
    close(fd);
    // The largest length allowed is just a frame.
    fd = rawsock::tcpConnect(s.port);
    ASSERT_TRUE(rawsock::writeAll(fd, frame(0xA00000)));
    EXPECT_TRUE(eventually([&] { return s.handler.frames() == 1; }, 10000));
    EXPECT_FALSE(rawsock::waitClosed(fd, 100));
    close(fd);
    s.server.stop();
  });
}

TEST(SocketServer, APeerThatClosesGivesItsObjectToTheNextConnection) {
  InChild([] {
    StdoutCapture out;
    Served s(1);
    ASSERT_TRUE(s.started);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      int fd = rawsock::tcpConnect(s.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(eventually([&] { return s.handler.armed() == 1; }));
      // A fresh object: nothing from the last peer is left in its buffers.
      EXPECT_EQ(s.handler.frames(), 0u);
      ASSERT_TRUE(rawsock::writeAll(fd, frame(10) + frame(20).substr(0, 12)));
      ASSERT_TRUE(eventually([&] { return s.handler.frames() == 1; }));
      close(fd);
      ASSERT_TRUE(eventually([&] { return s.handler.pool_idle() == 1 && s.handler.armed() == 0; }));
    }
    EXPECT_NE(out.text().find("socket closed by peer"), std::string::npos);
    EXPECT_EQ(s.handler.pool_made(), 1);
    s.server.stop();
  });
}

TEST(SocketServer, AnEmptyPoolClosesTheExtraConnectionsAndServesTheRest) {
  InChild([] {
    StdoutCapture out;
    Served s(2);
    ASSERT_TRUE(s.started);
    int a = rawsock::tcpConnect(s.port);
    int b = rawsock::tcpConnect(s.port);
    ASSERT_TRUE(eventually([&] { return s.handler.armed() == 2; }));
    // Three more at once: one accept round meets the empty pool three times.
    std::vector<int> extra;
    for (int i = 0; i < 3; ++i) extra.push_back(rawsock::tcpConnect(s.port));
    for (int fd : extra) {
      EXPECT_TRUE(rawsock::waitClosed(fd, 5000));
      close(fd);
    }
    EXPECT_NE(out.text().find("socket pool is empty"), std::string::npos);
    // The two that have objects are still served.
    ASSERT_TRUE(rawsock::writeAll(a, frame(1)));
    ASSERT_TRUE(rawsock::writeAll(b, frame(2) + frame(3)));
    EXPECT_TRUE(eventually([&] { return s.handler.frames() == 3 && s.handler.armed() == 2; }));
    // A closed one frees its object for a new connection.
    close(a);
    ASSERT_TRUE(eventually([&] { return s.handler.pool_idle() == 1; }));
    int c = rawsock::tcpConnect(s.port);
    ASSERT_TRUE(rawsock::writeAll(c, frame(4)));
    EXPECT_TRUE(eventually([&] { return s.handler.frames() == 3 && s.handler.armed() == 2; }));
    EXPECT_FALSE(rawsock::waitClosed(c, 100));
    EXPECT_EQ(s.handler.pool_made(), 2);
    close(b);
    close(c);
    s.server.stop();
  });
}

TEST(SocketServer, SixBusyConnectionsOnFiveWorkersAllGetServedAndAnIdleServerSleeps) {
  InChild([] {
    StdoutCapture out;
    Served s(300, 5, 1000);
    ASSERT_TRUE(s.started);
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i) fds.push_back(rawsock::tcpConnect(s.port));
    ASSERT_TRUE(eventually([&] { return s.handler.armed() == 6; }));
    std::vector<std::thread> writers;
    for (int fd : fds) {
      writers.emplace_back([fd] {
        std::string many;
        for (int i = 0; i < 500; ++i) many += frame(i % 200);
        for (int r = 0; r < 4; ++r) rawsock::writeAll(fd, many);
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_TRUE(eventually([&] { return s.handler.frames() == 6u * 2000u && s.handler.armed() == 6; }, 20000))
        << s.handler.frames();
    EXPECT_EQ(libryl::thread::ThreadPool::instance().get_thread_numbers(), 5);
    // Six open connections and nothing to read: the serving thread, the
    // dispatcher and the workers all wait.
    const double before = ownCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(ownCpuSeconds() - before, 0.1);
    for (int fd : fds) close(fd);
    s.server.stop();
  });
}

// A frame that has started must be whole within the frame time (plus a
// second per 64 KiB it announces); a peer that sends part of one and stalls
// loses its connection, while an idle peer and a steady one keep theirs.
TEST(SocketServer, AStartedFrameMustBeWholeInTime) {
  InChild([] {
    StdoutCapture out;
    Limits limits;
    limits.frameTimeout = 1;
    Served s(8, 3, 1000, limits);
    ASSERT_TRUE(s.started);
    struct Peer {
      const char* what;
      std::string bytes;
      bool closes;
    } peers[] = {
        {"idle", "", false},
        {"half a header", frame(20).substr(0, 3), true},
        {"header and part of the body", frame(100).substr(0, 18), true},
        {"whole frames only", frame(100) + frame(0), false},
        // 4 * 64 KiB announced: 1 + 4 seconds.
        {"a large frame begun", frame(4 * 65536).substr(0, 5000), true},
    };
    std::vector<int> fds;
    for (const Peer& p : peers) {
      int fd = rawsock::tcpConnect(s.port);
      ASSERT_GE(fd, 0);
      if (!p.bytes.empty()) {
        ASSERT_TRUE(rawsock::writeAll(fd, p.bytes));
      }
      fds.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return s.handler.frames() == 2; }));
    // Small frames at a steady pace keep a connection: each one is whole at once.
    int steady = rawsock::tcpConnect(s.port);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    while (std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(rawsock::writeAll(steady, frame(10)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      SCOPED_TRACE(peers[i].what);
      const bool large = i == 4;
      // The large frame still has time now; the small ones have had 3.5 s.
      const bool expectClosed = peers[i].closes && !large;
      EXPECT_EQ(rawsock::waitClosed(fds[i], expectClosed ? 3000 : 10), expectClosed);
    }
    EXPECT_FALSE(rawsock::waitClosed(steady, 10));
    EXPECT_TRUE(rawsock::waitClosed(fds[4], 8000)) << "the large frame is given its extra seconds, no more";
    EXPECT_NE(out.text().find("frame of 262144 bytes not complete within 5 s, closed"), std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("frame of 0 bytes not complete within 1 s, closed"), std::string::npos);
    // The objects of the closed ones went back to the pool.
    EXPECT_TRUE(eventually([&] { return s.handler.armed() == 3 && s.handler.pool_idle() == 5; }));
    for (int fd : fds) close(fd);
    close(steady);
    s.server.stop();
  });
}

// One address holds its share of the connections (32 unless set, any number
// with 0); one more is closed at accept with a line naming the address.
TEST(SocketServer, OneAddressHoldsItsShare) {
  struct Case {
    int set;    // -1: the default
    int share;  // -1: no limit within the 50 tried
  } cases[] = {{-1, 32}, {2, 2}, {0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    InChild([c] {
      StdoutCapture out;
      Limits limits;
      limits.perAddress = c.set;
      limits.host = "0.0.0.0";
      Served s(60, 3, 1000, limits);
      ASSERT_TRUE(s.started);
      const int tries = c.share < 0 ? 50 : c.share;
      std::vector<int> fds;
      for (int i = 0; i < tries; ++i) fds.push_back(rawsock::tcpConnectFrom(kAdapter, s.port, kAdapter));
      ASSERT_TRUE(eventually([&] { return s.handler.armed() == tries; })) << s.handler.armed();
      if (c.share >= 0) {
        int extra = rawsock::tcpConnectFrom(kAdapter, s.port, kAdapter);
        EXPECT_TRUE(rawsock::waitClosed(extra, 5000));
        close(extra);
        // The line follows the close.
        EXPECT_TRUE(eventually([&] { return out.text().find("socket from 10.77.0.2 closed") != std::string::npos; }))
            << out.text();
      }
      EXPECT_EQ(s.handler.armed(), tries);
      for (int fd : fds) close(fd);
      s.server.stop();
    });
  }
}

// A full address keeps nobody else out: loopback peers are not counted, and
// a connection that closes gives its place back.
TEST(SocketServer, AFullAddressKeepsNoOtherPeerOut) {
  InChild([] {
    Limits limits;
    limits.perAddress = 2;
    limits.host = "0.0.0.0";
    Served s(20, 3, 1000, limits);
    ASSERT_TRUE(s.started);
    int a = rawsock::tcpConnectFrom(kAdapter, s.port, kAdapter);
    int b = rawsock::tcpConnectFrom(kAdapter, s.port, kAdapter);
    ASSERT_TRUE(eventually([&] { return s.handler.armed() == 2; }));
    int refused = rawsock::tcpConnectFrom(kAdapter, s.port, kAdapter);
    EXPECT_TRUE(rawsock::waitClosed(refused, 5000));
    close(refused);
    std::vector<int> local;
    for (int i = 0; i < 5; ++i) local.push_back(rawsock::tcpConnect(s.port));
    EXPECT_TRUE(eventually([&] { return s.handler.armed() == 7; })) << "loopback is not counted";
    close(a);
    // Its object back in the pool: its place was given back before.
    ASSERT_TRUE(eventually([&] { return s.handler.pool_idle() == 14; })) << s.handler.pool_idle();
    int again = rawsock::tcpConnectFrom(kAdapter, s.port, kAdapter);
    ASSERT_TRUE(rawsock::writeAll(again, frame(3)));
    EXPECT_TRUE(eventually([&] { return s.handler.armed() == 7 && s.handler.frames() == 1; }))
        << "the place of the closed one is free again";
    EXPECT_FALSE(rawsock::waitClosed(again, 50));
    int beyond = rawsock::tcpConnectFrom(kAdapter, s.port, kAdapter);
    EXPECT_TRUE(rawsock::waitClosed(beyond, 5000)) << "and only that one";
    close(beyond);
    for (int fd : local) close(fd);
    close(b);
    close(again);
    s.server.stop();
  });
}

TEST(SocketServer, StartReportsAPortInUseAndRepeatedCallsGrowNothing) {
  InChild([] {
    StdoutCapture out;
    ServerSocket taken("127.0.0.1", 0);
    ASSERT_TRUE(taken.ok());
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    getsockname(taken.fd(), reinterpret_cast<struct sockaddr*>(&addr), &len);
    const int busyPort = ntohs(addr.sin_port);

    CTcpServer refused;
    refused.listen("127.0.0.1", busyPort);
    EXPECT_FALSE(refused.start());
    EXPECT_NE(out.text().find("socket bind error"), std::string::npos);
    EXPECT_FALSE(SocketHandler::instance().serving());

    // The refusal stopped nothing: a server on a free port serves.
    Served s(8, 3, 50);
    ASSERT_TRUE(s.started);
    EXPECT_FALSE(s.server.start());  // once per server
    CTcpServer second;               // and one server per process
    second.listen("127.0.0.1", 0);
    EXPECT_FALSE(second.start());
    EXPECT_NE(out.text().find("another tcp server is serving"), std::string::npos);
    int fd = rawsock::tcpConnect(s.port);
    ASSERT_TRUE(eventually([&] { return s.handler.armed() == 1; }));
    const int threads = ownThreadCount();
    const int made = s.handler.pool_made();
    s.server.stop();
    EXPECT_TRUE(rawsock::waitClosed(fd, 5000));  // the handler closes what it holds
    close(fd);
    EXPECT_EQ(ownThreadCount(), threads - 1);  // only the service thread ended

    // A stopped handler stays stopped, and asking again adds nothing.
    for (int i = 0; i < 3; ++i) {
      s.server.stop();
      EXPECT_FALSE(s.server.start());
      CTcpServer again;
      again.listen("127.0.0.1", 0);
      EXPECT_FALSE(again.start());
      s.handler.handle(8, 50);
    }
    EXPECT_EQ(s.handler.pool_made(), made);
    EXPECT_EQ(s.handler.pool_size(), 8);
    EXPECT_EQ(ownThreadCount(), threads - 1);
    EXPECT_EQ(libryl::thread::ThreadPool::instance().get_thread_numbers(), 3);
  });
}

TEST(SocketServer, StopReturnsWithoutWaitingOutTheWait) {
  InChild([] {
    Served s(4, 2, 60000);
    ASSERT_TRUE(s.started);
    auto t0 = std::chrono::steady_clock::now();
    s.server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  });
}

TEST(WorkTask, ACancelledTaskClosesItsConnection) {
  InChild([] {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Socket* sock = new Socket();
    sock->set_fd(pair[0]);
    libryl::thread::WorkerThread w;
    w.start();
    w.stop();
    const int idle = SocketHandler::instance().pool_idle();
    w.set_task(new libryl::task::WorkTask(sock));  // never runs
    EXPECT_FALSE(isOpen(pair[0]));
    EXPECT_EQ(sock->fd(), -1);
    EXPECT_EQ(SocketHandler::instance().pool_idle(), idle + 1);
    char c;
    EXPECT_EQ(recv(pair[1], &c, 1, 0), 0);
    close(pair[1]);
  });
}

TEST(Socket, NoDescriptorIsMinusOneAndClosesNothing) {
  ASSERT_TRUE(isOpen(0) || true);
  int keep = dup(0);
  {
    Socket s;
    EXPECT_EQ(s.fd(), -1);
    EXPECT_TRUE(s.close());
  }
  EXPECT_TRUE(isOpen(0));
  close(keep);
}

TEST(Socket, ServerSocketOnAPortInUseIsNotListening) {
  StdoutCapture out;
  ServerSocket first("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  getsockname(first.fd(), reinterpret_cast<struct sockaddr*>(&addr), &len);
  ServerSocket second("127.0.0.1", ntohs(addr.sin_port));
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.fd(), -1);
  EXPECT_NE(out.text().find("socket bind error: errno=98"), std::string::npos);
}

TEST(Socket, ClientSocketConnectsAndGivesUpAtItsDeadline) {
  ServerSocket listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  getsockname(listener.fd(), reinterpret_cast<struct sockaddr*>(&addr), &len);
  ClientSocket ok("127.0.0.1", ntohs(addr.sin_port), 1000);
  EXPECT_TRUE(ok.connected());

  // A listener whose queue is full drops the handshake: without a deadline
  // connect would wait for minutes.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(full, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  len = sizeof a;
  getsockname(full, reinterpret_cast<struct sockaddr*>(&a), &len);
  std::vector<std::unique_ptr<ClientSocket>> fillers;
  bool timedOut = false;
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fillers.emplace_back(new ClientSocket("127.0.0.1", ntohs(a.sin_port), 300));
    if (!fillers.back()->connected()) {
      timedOut = true;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    }
  }
  EXPECT_TRUE(timedOut);
  close(full);
}

TEST(Socket, RecvAllReturnsWhatCameBeforeTheClose) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Socket s;
  s.set_fd(pair[0]);
  ASSERT_EQ(write(pair[1], "0123456789", 10), 10);
  close(pair[1]);
  char buf[20];
  EXPECT_EQ(s.recvAll(buf, 20), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
}

TEST(Socket, SendToAClosedPeerIsAnErrorNotASignal) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);
  Socket s;
  s.set_fd(pair[0]);
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test process
  EXPECT_EQ(s.send("abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
}

// The standalone socket server end to end on loopback: CTcpServer with its
// socket handler, task dispatcher and workers, driven by raw client sockets.
// The handler is one per process and a stopped handler stays stopped, so
// every case runs its server in a child process of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// A started server on an ephemeral loopback port.
struct Served {
  CTcpServer server;
  SocketHandler& handler = SocketHandler::instance();
  uint16_t port = 0;
  explicit Served(int connects, int threads = 5, int waitMs = 1000) {
    server.listen("127.0.0.1", 0);
    server.set_connects(connects);
    server.set_threads(threads);
    server.set_wait_time(waitMs);
    started = server.start();
    port = static_cast<uint16_t>(handler.listen_port());
  }
  bool started = false;
};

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
    CTcpServer second;  // and one server per process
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

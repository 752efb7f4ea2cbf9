/*
 * Tests the TCP and Unix domain listeners from the client side. Each test starts a server or a
 * bare listener on its own event loop and talks to it over raw sockets. It checks what the
 * listener did through the Journal of served records, the global connection count and the shared
 * pool of connection objects. The helper served sends one record frame and reads the reply, so a
 * test can tell which connection object handled a client and that the object is still serving.
 * Tests that install the process-wide conn_start or conn_close callbacks clear them before they
 * end, since later tests would otherwise run them.
 */
#include "rylcore/tcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "raw_socket.h"
#include "rylcore/tcpdomain_server.h"
#include "stdout_capture.h"
#include "test_server.h"
#include "utils/utils_log.h"

namespace {

using namespace rawsock;
using namespace testsrv;
using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
 protected:
  // Runs before each test: only errors are logged, and the Journal starts empty, so served finds
  // its record as the last entry.
  void SetUp() override {
    SetLogLevel(LIBLOG_ERROR);
    Journal::get().clear();
  }
};

// Sends a record frame and returns the connection object that served it.
IConnection* served(int fd, const std::string& tag) {
  // The count is taken before the write; a new entry past it is this frame's record, and if none
  // appeared nullptr is returned.
  size_t before = Journal::get().all().size();
  if (!writeAll(fd, plainFrame(kRecordPort, tag))) return nullptr;
  // The reply is one 10-byte frame: an 8-byte header and the two bytes "ok". Any other reply, or a
  // short read, gives nullptr.
  if (readExact(fd, 10) != plainFrame(kRecordPort, "ok")) return nullptr;
  auto all = Journal::get().all();
  return all.size() > before ? all.back().conn : nullptr;
}

// Polls the process-wide connection count until it equals n or eventually gives up; it asserts
// nothing itself.
void waitConnCount(int n) {
  eventually([n] { return ISocketServer::get_conn_num() == n; }, 3000, 10);
}

TEST_F(ListenerTest, ConnectionLimit) {
  Options o;
  // Clients a and b fill this limit of two, so the third client hits it.
  o.maxConn = 2;
  InTestServer srv(o);
  int a = tcpConnect(srv.port), b = tcpConnect(srv.port);
  IConnection* connA = served(a, "a");
  ASSERT_NE(connA, nullptr);
  ASSERT_NE(served(b, "b"), nullptr);
  {
    StdoutCapture cap;
    // The kernel completes the handshake before the listener sees the client, so connect succeeds;
    // the listener then closes it and prints the limit.
    int c = tcpConnect(srv.port);
    ASSERT_GE(c, 0) << "the third client is accepted";
    EXPECT_TRUE(waitClosed(c)) << "and closed at once";
    close(c);
    // The line follows the close; give the loop a moment to print it.
    EXPECT_TRUE(eventually([&] { return cap.text().find("so many tcp_conn, max = 2") != std::string::npos; }, 2000, 10))
        << cap.text();
  }
  close(a);
  // Closing a returns its object to the pool, and waiting for the count to reach 1 makes sure that
  // happened before d connects.
  waitConnCount(1);
  int d = tcpConnect(srv.port);
  EXPECT_EQ(served(d, "d"), connA) << "the next client is served by the object the first one freed";
  close(b);
  close(d);
}

TEST_F(ListenerTest, UnixDomainListener) {
  const std::string path = "/var/tmp/ryl-unix-test.sock";
  {
    // A stale socket file from an earlier run is replaced.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    // A socket bound and then closed without unlink leaves its file on disk: the stale file the
    // listener has to replace.
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
  }
  // Static because the callback is a plain function pointer and cannot capture; it counts only
  // connections of kind Unix.
  static std::atomic<int> starts{0};
  ISocketServer::set_conn_start(
      [](void* c, void*) {
        if (static_cast<IConnection*>(c)->kind() == ConnKind::Unix) ++starts;
      },
      nullptr);
  {
    Options o;
    o.unixPath = path;
    InTestServer srv(o);
    ASSERT_TRUE(srv.domain->listening());
    int fd = unixConnect(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, plainFrame(kEchoPort, "over unix")));
    // 17 bytes is the 8-byte header plus the 9 bytes of "over unix", echoed back unchanged.
    EXPECT_EQ(readExact(fd, 17), plainFrame(kEchoPort, "over unix"));
    auto all = Journal::get().all();
    IConnection* conn = served(fd, "u");
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->kind(), ConnKind::Unix);
    // Exactly one start: the echo and the record frame went over the same single connection.
    EXPECT_EQ(starts.load(), 1);
    close(fd);
  }
  // Cleared so no later test runs this callback.
  ISocketServer::set_conn_start(nullptr, nullptr);
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the listener removes its socket file";
}

TEST_F(ListenerTest, UnixPathRefusals) {
  event_loop loop;
  // A file that is not a socket is left alone and the listener refuses.
  const std::string regular = "/var/tmp/ryl-not-a-socket";
  { std::ofstream(regular) << "keep me"; }
  {
    // The file's content is read back below to prove the refusing listener neither removed nor
    // replaced it.
    TcpDomainserver s(&loop, nullptr, regular.c_str(), nullptr);
    EXPECT_FALSE(s.listening());
  }
  std::ifstream in(regular);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  // A path that does not fit the socket address is refused, never cut.
  std::string longPath = "/var/tmp/" + std::string(120, 'p');
  // On Linux sun_path holds 108 bytes, so 107 characters plus the terminating NUL is the longest
  // path that fits. A listener that truncated the 129-character path would bind here.
  std::string cut = longPath.substr(0, 107);
  {
    TcpDomainserver s(&loop, nullptr, longPath.c_str(), nullptr);
    EXPECT_FALSE(s.listening());
  }
  struct stat st;
  EXPECT_NE(lstat(cut.c_str(), &st), 0) << "nothing may be bound at a shortened path";
}

TEST_F(ListenerTest, AddressThatDoesNotParseBindsNothing) {
  event_loop loop;
  // None of these parses as a dotted IPv4 address: an octet over 255, a host name, a trailing
  // space and an IPv6 literal.
  for (const char* ip : {"300.1.1.1", "localhost", "127.0.0.1 ", "::1"}) {
    SCOPED_TRACE(ip);
    tcp_server s(&loop, nullptr, ip, 40123, nullptr);
    EXPECT_FALSE(s.listening());
    // A fixed port is used so that a listener falling back to the any-address after a failed parse
    // would be reachable here.
    EXPECT_LT(tcpConnect(40123), 0) << "nothing may listen on the any-address";
  }
}

TEST_F(ListenerTest, PoolSpreadsConnectionsRoundRobin) {
  Options o;
  o.threads = 3;
  InTestServer srv(o);
  std::vector<std::thread::id> threads;
  std::vector<int> fds;
  // With six clients on three threads in round robin, client i and client i+3 land on the same
  // thread, and all three threads get used.
  for (int i = 0; i < 6; ++i) {
    int fd = tcpConnect(srv.port);
    ASSERT_NE(served(fd, std::to_string(i)), nullptr);
    threads.push_back(Journal::get().all().back().thread);
    fds.push_back(fd);
  }
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(threads[i], threads[i + 3]) << i;
  for (int fd : fds) close(fd);
}

TEST_F(ListenerTest, StoppingAListenerLoopThatHandedOverConnections) {
  Options o;
  o.threads = 2;
  // Held by pointer so the pool can be stopped by delete at a chosen point, after the listener
  // loop has stopped.
  auto* srv = new InTestServer(o);
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(tcpConnect(srv->port));
    ASSERT_NE(served(fds.back(), "x"), nullptr);
  }
  auto start = std::chrono::steady_clock::now();
  srv->loop->event_stop();
  // Stopping the listener loop must return promptly even though the pool's threads still own the
  // handed-over connections.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The pool's connections still work until the pool stops.
  EXPECT_NE(served(fds[0], "still"), nullptr);
  static std::atomic<int> closes{0};
  // Installed just before delete, so it counts only the closes caused by stopping the pool: one
  // for each of the four clients.
  ISocketServer::set_conn_close([](void*, void*) { ++closes; }, nullptr);
  delete srv;  // stops the pool: its connections are closed
  EXPECT_EQ(closes.load(), 4);
  EXPECT_EQ(ISocketServer::get_conn_num(), 0);
  for (int fd : fds) {
    EXPECT_TRUE(waitClosed(fd, 10000));
    close(fd);
  }
  ISocketServer::set_conn_close(nullptr, nullptr);
}

TEST_F(ListenerTest, OutOfDescriptorsDoesNotSpin) {
  InTestServer srv;
  int port = srv.port;
  // Leave the server process no descriptor to spare.
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  // dup returns the lowest free descriptor. With the soft limit set to it, every lower descriptor
  // is already in use, so the process can open none.
  int probe = dup(0);
  close(probe);
  struct rlimit tight = saved;
  tight.rlim_cur = probe;
  setrlimit(RLIMIT_NOFILE, &tight);

  pid_t child = fork();
  if (child == 0) {
    // The child restores the limit, so only the server process is starved; the child opens 30
    // connections the listener cannot accept.
    struct rlimit wide = saved;
    setrlimit(RLIMIT_NOFILE, &wide);
    int fds[30];  // no allocation in a child forked from a threaded process
    for (int& fd : fds) fd = tcpConnect(port);
    (void)fds;
    sleep(2);
    _exit(0);
  }
  // The connections get time to queue before CPU time is sampled over one second. A listener
  // retrying accept without pause would use most of that second.
  std::this_thread::sleep_for(300ms);
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1000ms);
  getrusage(RUSAGE_SELF, &after);
  auto us = [](const struct rusage& r) {
    // Sums user and system time in microseconds; the test fails at 400000, which is 40 percent of
    // the one-second window.
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  long used = us(after) - us(before);
  // The limit is restored before waiting, so the queued clients can be accepted and the final
  // client is served.
  setrlimit(RLIMIT_NOFILE, &saved);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_LT(used, 400000L) << "the listener spun while out of descriptors";
  // With descriptors back, clients are served again.
  int fd = tcpConnect(port);
  EXPECT_NE(served(fd, "after"), nullptr);
  close(fd);
}

TEST_F(ListenerTest, ListenersGiveTheirShareBack) {
  event_loop loop;
  auto& pool = ISocketServer::sockpool();
  int limit = pool.limit();
  for (int i = 0; i < 20; ++i) {
    TcpDomainserver s(&loop, nullptr, "/var/tmp/ryl-share.sock", nullptr);
    // init_maxConn raises the shared pool's limit by this listener's 100, and destruction takes it
    // off again; twenty rounds must leave the limit where it started.
    s.init_maxConn(100);
    EXPECT_EQ(pool.limit(), limit + 100);
  }
  EXPECT_EQ(pool.limit(), limit);
  // If destroyed listeners left their objects behind, made would grow by about 100 each round.
  EXPECT_LE(pool.made(), limit + 100) << "made and destroyed listeners must not grow the pool";
}

TEST_F(ListenerTest, ShareGivenBackWhileConnectionsAreOpen) {
  InTestServer keep;  // share 100
  int base = ISocketServer::sockpool().limit();
  auto* extra = new InTestServer(Options{0, 2, ""});
  int fd = tcpConnect(extra->port);
  ASSERT_NE(served(fd, "held"), nullptr);
  extra->loop->event_stop();
  // Deleting only the TCP listener gives its share back while its one connection is still open.
  delete extra->tcp;  // the share goes back while its connection is open
  extra->tcp = nullptr;
  EXPECT_EQ(ISocketServer::sockpool().limit(), base);
  // The connection's object returns after the share is gone; idle must still stay within the
  // reduced limit.
  tcp_conn::close_all(extra->loop);
  delete extra;
  EXPECT_LE(ISocketServer::sockpool().idle(), base) << "more idle objects than the limit allows";
  close(fd);
}

// A listener's connections hand their frames to the sink it was given, and
// to nothing else: the port router of the process never sees them.
TEST_F(ListenerTest, ConnectionsHandTheirFramesToTheListenersSink) {
  struct Recorder : IFrameSink {
    std::mutex m;
    std::vector<std::pair<uint16_t, std::string>> frames;
    void on_frame(const _RylHeader& hdr, const char* body, uint32_t len, IConnection* from) override {
      std::lock_guard<std::mutex> lock(m);
      frames.emplace_back(hdr.port, std::string(body, len));
      from->send_message("seen", 4, hdr.port);
    }
  };
  // With these handlers the echo port would echo, so any reply other than "seen" shows a frame
  // took the router's path.
  registerHandlers();  // the router would echo this port
  Recorder sink;
  event_loop loop;
  // Port 0 lets the kernel pick a free port, which bound_port reads back.
  tcp_server listener(&loop, nullptr, "127.0.0.1", 0, &sink);
  listener.init_maxConn(2);
  loop.event_process();
  int fd = tcpConnect(listener.bound_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, plainFrame(kEchoPort, "one") + plainFrame(kEchoPort, "two")));
  // 24 bytes is two frames, each an 8-byte header and the 4 bytes "seen", one for each frame
  // written.
  EXPECT_EQ(readExact(fd, 24), plainFrame(kEchoPort, "seen") + plainFrame(kEchoPort, "seen"))
      << "a frame reached the router instead of the sink";
  {
    std::lock_guard<std::mutex> lock(sink.m);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0].second, "one");
    EXPECT_EQ(sink.frames[1].second, "two");
  }
  close(fd);
  // The loop is stopped before close_all closes its connections, the same order
  // ShareGivenBackWhileConnectionsAreOpen keeps.
  loop.event_stop();
  tcp_conn::close_all(&loop);
}

}  // namespace

// The server program itself, started as a process in the sandbox (adapter
// ryl0 10.77.0.2, the stand-in dumpsys on PATH, a private /opt/ryl and
// /var/tmp).
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"
#include "server_process.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

const std::string kServer = RYLSERVER_BIN;
constexpr const char* kReady = "CRylServer bind Ip:";

void writeIni(const std::string& text) { std::ofstream("/opt/ryl/libryl.ini") << text; }

std::unique_ptr<TestProcess> startServer(bool terminal = false, const std::string& program = kServer) {
  TestProcess::Options o;
  o.terminal = terminal;
  auto p = std::make_unique<TestProcess>(program, o);
  return p;
}

// The server started as another user (and group), without root's rights,
// with the given configuration file when there is one.
std::unique_ptr<TestProcess> startServerAs(unsigned uid, unsigned gid, const std::string& config = "") {
  TestProcess::Options o;
  o.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--", kServer};
  if (!config.empty()) {
    o.args.push_back("--config");
    o.args.push_back(config);
  }
  return std::make_unique<TestProcess>("/usr/bin/setpriv", o);
}

// Connects to the unix socket from a child that runs as uid with the given
// groups; 0, or the errno of the connect.
int connectAs(unsigned uid, std::vector<gid_t> groups, const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(groups.empty() ? uid : groups[0]) != 0 ||
        setuid(uid) != 0) {
      _exit(200);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until the server accepts on its TCP port. A sanitized server spends
// seconds on its start-up (the buffer pool alone took 1.3 s under TSan on a
// loaded machine), so it gets the 10 s the other suites give it; a server
// that comes up returns at once. The unix listener starts after TCP, so a
// while is also given for the unix socket to accept; a server that is to
// have no unix listener there still counts as serving.
bool serving(uint16_t port = 9999) {
  const bool tcp = eventually(
      [port] {
        int fd = tcpConnect(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      10000, 10);
  if (tcp && port == 9999) {
    eventually(
        [] {
          int fd = unixConnect("/var/tmp/ryl/rylserver");
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        2000, 10);
  }
  return tcp;
}

TEST(ServerProgram, DefaultsWithoutAConfigFile) {
  auto server = startServer();
  ASSERT_NE(server->waitFor(kReady), std::string::npos) << server->output();
  EXPECT_NE(server->waitFor("maxConn:100,ThreadNum:4,TcpPort:9999,UdpPort:38898,domainPath:/var/tmp/ryl/rylserver,"
                            "bind:0.0.0.0,logLevel:debug,debugScan:0"),
            std::string::npos);
  EXPECT_NE(server->waitFor("]:add EchoTask"), std::string::npos) << "DEBUG lines print";
  EXPECT_NE(server->waitFor("init pub/sub sys server,start thread num:3"), std::string::npos);
  // The memory budget, after the version lines, with where it came from.
  const size_t version = server->output().find("RylServer Version");
  const size_t budget = server->waitFor("RylServer memory budget:");
  ASSERT_NE(budget, std::string::npos) << server->output();
  EXPECT_LT(version, budget);
  EXPECT_NE(server->output().find("MiB, the lesser of 512 MiB and a quarter of the ", budget), std::string::npos)
      << server->output().substr(budget, 200);
  ASSERT_TRUE(serving());
  int fd = tcpConnect(9999);
  ASSERT_TRUE(writeAll(fd, plainFrame(100, "abcde")));
  EXPECT_EQ(readFrame(fd), plainFrame(100, "abcde"));
  close(fd);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->output().find("echo task,port"), std::string::npos) << "TRACE lines do not";
}

// The SigIgn mask of a status file's line ("SigIgn:\t<hex>"): bit n-1 is
// signal n.
unsigned long long ignoredSignals(const std::string& line) {
  return std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
}

// The server ignores the terminal's stop signals for itself; the device
// commands it runs (dumpsys for the device's facts, route for the discovery
// group) start with them at their defaults.
TEST(ServerProgram, DeviceCommandsStartWithTheTerminalSignalsAtTheirDefaults) {
  const std::string dir = "/tmp/signals";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  TestProcess::Options o;
  o.env = {"RYL_SIGNALS_DIR=" + dir};
  auto server = std::make_unique<TestProcess>(kServer, o);
  ASSERT_TRUE(serving()) << server->output();
  const unsigned long long terminalStops = (1ull << (SIGTTOU - 1)) | (1ull << (SIGTTIN - 1));
  std::string own;
  {
    std::ifstream status("/proc/" + std::to_string(server->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigIgn:", 0) == 0) own = line;
    }
  }
  ASSERT_FALSE(own.empty());
  ASSERT_EQ(ignoredSignals(own) & terminalStops, terminalStops) << "the server itself ignores them: " << own;
  for (const char* command : {"dumpsys", "route"}) {
    SCOPED_TRACE(command);
    std::string line;
    ASSERT_TRUE(eventually(
        [&] {
          std::ifstream in(dir + "/" + command);
          return static_cast<bool>(std::getline(in, line));
        },
        10000, 10))
        << "the stand-in did not run: " << server->output();
    EXPECT_EQ(ignoredSignals(line) & terminalStops, 0u) << line;
  }
}

TEST(ServerProgram, ConfiguredLogLevel) {
  writeIni("[rylserver]\nloglevel = WARN\n");
  auto server = startServer();
  ASSERT_NE(server->waitFor("logLevel:WARN"), std::string::npos) << server->output();
  ASSERT_TRUE(serving());
  EXPECT_EQ(server->output().find("]:add EchoTask"), std::string::npos);
}

TEST(ServerProgram, EchoOverEveryTransport) {
  auto server = startServer();
  ASSERT_NE(server->waitFor(kReady), std::string::npos);
  ASSERT_TRUE(serving());
  for (const std::string& payload : {std::string(), std::string("12345")}) {
    SCOPED_TRACE(payload.size());
    int tcp = tcpConnect(9999);
    ASSERT_TRUE(writeAll(tcp, requestFrame(100, 7, 1, 2, payload)));
    EXPECT_EQ(readFrame(tcp), plainFrame(100, payload)) << "a plain reply whatever the request's version";
    close(tcp);
    int local = unixConnect("/var/tmp/ryl/rylserver");
    ASSERT_GE(local, 0);
    ASSERT_TRUE(writeAll(local, plainFrame(100, payload)));
    EXPECT_EQ(readFrame(local), plainFrame(100, payload));
    close(local);
    int udp = udpSocket();
    ASSERT_TRUE(sendTo(udp, 38898, plainFrame(100, payload)));
    EXPECT_EQ(recvDatagram(udp, 10000), plainFrame(100, payload));
    close(udp);
  }
  int udp = udpSocket();
  std::string largest(65499, 'L');
  ASSERT_TRUE(sendTo(udp, 38898, plainFrame(100, largest)));
  std::string got = recvDatagram(udp, 10000);
  EXPECT_EQ(got.size(), 65507u);
  EXPECT_TRUE(got == plainFrame(100, largest));
  close(udp);
}

// A client that asks an unrouted port again and again and does not read its
// 4102 answers holds nothing but its own connection: echo over TCP, the unix
// socket and UDP goes on meanwhile, and the asker is not cut off either (its
// answers wait in its own queue, far below the mark).
TEST(ServerProgram, UnreadUnroutedAnswersHoldNobody) {
  writeIni("[rylserver]\nloglevel = critical\n");
  auto server = startServer();
  ASSERT_TRUE(serving()) << server->output();
  // On the unix socket: its buffers are fixed and far smaller than the answers.
  int asker = unixConnect("/var/tmp/ryl/rylserver");
  std::string burst;
  for (uint32_t i = 0; i < 2000; ++i) burst += requestFrame(4321, i, 1, 1, "x");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writeAll(asker, burst));  // 40000 requests, 840 KB of answers
  int tcp = tcpConnect(9999);
  int local = unixConnect("/var/tmp/ryl/rylserver");
  int udp = udpSocket();
  for (int i = 0; i < 50; ++i) {
    std::string frame = plainFrame(100, "round " + std::to_string(i));
    ASSERT_TRUE(writeAll(tcp, frame));
    ASSERT_EQ(readFrame(tcp, 8000), frame) << "TCP echo " << i;
    ASSERT_TRUE(writeAll(local, frame));
    ASSERT_EQ(readFrame(local, 8000), frame) << "unix echo " << i;
    ASSERT_TRUE(sendTo(udp, 38898, frame));
    ASSERT_EQ(recvDatagram(udp, 8000), frame) << "UDP echo " << i;
  }
  // Still connected, and its answers are all there, in order.
  std::string expected;
  for (uint32_t i = 0; i < 40000; ++i) expected += rylHeader(1, 4321, 13) + zeqHeader(4102, i % 2000, 9, 1);
  std::string got = readExact(asker, expected.size(), 20000);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the 4102 answers differ";
  close(asker);
  close(tcp);
  close(local);
  close(udp);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // address-space limits and RSS figures mean nothing there
#else
constexpr bool kSanitized = false;
#endif

// Peers that each announce a frame of 0x9FFFFF bytes and send all but its
// last byte, then wait (the server holds a 10 MiB block for each).
std::vector<int> almostWholeFrames(int peers) {
  const std::string frame = plainFrame(100, std::string(0x9FFFFF, 'm'));
  std::vector<int> fds;
  std::vector<std::thread> writers;
  for (int i = 0; i < peers; ++i) {
    int fd = tcpConnect(9999);
    if (fd < 0) break;
    fds.push_back(fd);
    writers.emplace_back([fd, &frame] { writeAll(fd, frame.substr(0, frame.size() - 1)); });
  }
  for (auto& w : writers) w.join();
  return fds;
}

// Says, when it fails, which step did and after how long.
::testing::AssertionResult echoes(uint16_t port = 9999) {
  const auto start = std::chrono::steady_clock::now();
  const auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  int fd = tcpConnect(port);
  if (fd < 0) return ::testing::AssertionFailure() << "no connection to port " << port << " after " << ms() << " ms";
  if (!writeAll(fd, plainFrame(100, "alive"))) {
    close(fd);
    return ::testing::AssertionFailure() << "the echo request was not written (" << ms() << " ms)";
  }
  const std::string reply = readFrame(fd, 5000);
  close(fd);
  if (reply == plainFrame(100, "alive")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "echo answered with " << reply.size() << " bytes after " << ms() << " ms";
}

// Short of memory, the server refuses the connections it cannot hold a block
// for and goes on; it never dies of it.
TEST(ServerProgram, ShortOfMemoryItClosesConnectionsAndGoesOn) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  writeIni("[rylserver]\nloglevel = error\nmaxConn = 200\n");
  // Below what the room for unfinished frames allows (224 MiB for TCP
  // peers) beside the server's own mappings.
  TestProcess::Options o;
  o.args = {"--as=300000000", kServer};
  TestProcess server("/usr/bin/prlimit", o);
  ASSERT_TRUE(serving()) << server.output();
  std::vector<int> fds = almostWholeFrames(100);
  EXPECT_NE(server.waitFor("no memory for an io_buf", 20000), std::string::npos) << server.output();
  EXPECT_FALSE(server.exited()) << server.output();
  for (int fd : fds) close(fd);
  EXPECT_TRUE(echoes()) << server.output();
}

// Writes on every descriptor what its socket takes, until nothing more gets
// through for quietMs or everything is written; the bytes written to each.
std::vector<size_t> writeWhatGoes(const std::vector<int>& fds, const std::string& bytes, size_t upTo, int quietMs,
                                  std::vector<size_t> done = {}) {
  done.resize(fds.size(), 0);
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    bool progress = false, left = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i] >= upTo) continue;
      left = true;
      const ssize_t n = send(fds[i], bytes.data() + done[i], upTo - done[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done[i] += static_cast<size_t>(n);
        progress = true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress) lastProgress = now;
    if (!left || now - lastProgress > std::chrono::milliseconds(quietMs)) return done;
    if (!progress) std::this_thread::sleep_for(5ms);
  }
}

// 90 connections from three addresses (30 each, within every connection
// bound) each send all but the last byte of a 10 MiB frame: the server holds
// the room for unfinished frames (64 MiB per address), not 900 MiB, the
// waiting connections are not read meanwhile and not closed, a local echo is
// served; once the frames are finished, every one of them is answered.
TEST(ServerProgram, UnfinishedFramesHoldOnlyTheirRoom) {
  for (const char* a : {"10.77.0.3", "10.77.0.4"})
    ASSERT_EQ(system(("ip addr add " + std::string(a) + "/24 dev ryl0").c_str()), 0) << a;
  writeIni("[rylserver]\nloglevel = error\n");
  auto server = startServer();
  ASSERT_TRUE(serving()) << server->output();
  ASSERT_TRUE(echoes());
  const double before = residentMiB(server->pid());
  // Under a sanitizer, whose copies are slow, a third of them: still more
  // than the room.
  const int perAddress = kSanitized ? 10 : 30;
  std::vector<int> fds;
  for (const char* a : {"10.77.0.2", "10.77.0.3", "10.77.0.4"}) {
    for (int i = 0; i < perAddress; ++i) {
      const int fd = tcpConnectFrom(a, 9999, "10.77.0.2");
      ASSERT_GE(fd, 0) << a << " " << i;
      // Little of a waiting frame sits in this side's kernel.
      const int sndbuf = 64 * 1024;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      fds.push_back(fd);
    }
  }
  // To a port nothing serves: each answer is a short error reply.
  const std::string frame = requestFrame(4321, 7, 1026, 1, std::string(0x9FFFFF - 21, 'm'));
  ASSERT_EQ(frame.size(), 8u + 0x9FFFFF);
  std::vector<size_t> done = writeWhatGoes(fds, frame, frame.size() - 1, 3000);
  size_t whole = 0;
  for (size_t d : done) whole += d == frame.size() - 1;
  EXPECT_GE(whole, 6u) << "the room of an address holds six such frames";
  EXPECT_LT(whole, fds.size()) << "every frame found room";
  if (!kSanitized) {
    EXPECT_LT(residentMiB(server->pid()) - before, 3 * 64 + 40.0) << "the server holds more than the room";
  }
  ASSERT_TRUE(echoes()) << server->output();
  int local = unixConnect("/var/tmp/ryl/rylserver");
  ASSERT_TRUE(writeAll(local, plainFrame(100, "local")));
  EXPECT_EQ(readFrame(local, 5000), plainFrame(100, "local"));
  close(local);

  // The rest of every frame: as frames finish, their room goes to the waiting ones.
  std::vector<size_t> answered(fds.size(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  size_t replies = 0;
  while (replies < fds.size() && std::chrono::steady_clock::now() < deadline) {
    done = writeWhatGoes(fds, frame, frame.size(), 50, done);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (answered[i] == 21) continue;
      char buf[64];
      const ssize_t n = recv(fds[i], buf, 21 - answered[i], MSG_DONTWAIT);
      if (n > 0) {
        answered[i] += static_cast<size_t>(n);
        replies += answered[i] == 21;
      }
      ASSERT_NE(n, 0) << "connection " << i << " was closed: " << server->output();
    }
  }
  EXPECT_EQ(replies, fds.size()) << server->output();
  for (int fd : fds) close(fd);
  EXPECT_TRUE(echoes()) << server->output();
}

// Once the peers have gone, the memory of their large blocks goes back to
// the system: the pool keeps only a small working set.
TEST(ServerProgram, LargeFramesGiveTheirMemoryBack) {
  if (kSanitized) GTEST_SKIP() << "resident memory under a sanitizer is its own";
  // A budget whose frames' share (a quarter, less the unix-domain reserve)
  // holds all twenty.
  writeIni("[rylserver]\nloglevel = error\nmemoryBudget = 1024\n");
  auto server = startServer();
  ASSERT_TRUE(serving()) << server->output();
  ASSERT_TRUE(echoes());
  const double before = residentMiB(server->pid());
  std::vector<int> fds = almostWholeFrames(20);
  ASSERT_EQ(fds.size(), 20u);
  double peak = 0;
  eventually(
      [&] {
        peak = residentMiB(server->pid());
        return peak >= before + 150;
      },
      20000, 10);
  EXPECT_GT(peak, before + 150) << "the frames should be held while they arrive";
  for (int fd : fds) close(fd);
  double after = peak;
  eventually(
      [&] {
        after = residentMiB(server->pid());
        return after <= before + 12;
      },
      20000, 10);
  EXPECT_LE(after, before + 12) << "resident " << before << " MiB before, " << peak << " with the peers, " << after
                                << " after";
  EXPECT_TRUE(echoes());
}

size_t countOf(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
  return n;
}

// What one log site printed: its lines, and the lines its "(N similar lines
// suppressed)" reports say were held back. A site is known by its file,
// function and line number, "[libryl,LEVEL,file,func,line,".
struct Firings {
  size_t printed = 0;
  size_t held = 0;
  size_t total() const { return printed + held; }
};

std::string siteOf(const std::string& line) {
  size_t p = line.find("[libryl,");
  if (p == std::string::npos) return "";
  size_t end = p;
  for (int i = 0; i < 5 && end != std::string::npos; ++i) end = line.find(',', end + 1);
  return end == std::string::npos ? "" : line.substr(p, end - p);
}

Firings firings(const std::string& out, const std::string& text) {
  std::vector<std::string> lines;
  for (size_t p = 0; p < out.size();) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    lines.push_back(out.substr(p, e - p));
    p = e + 1;
  }
  std::set<std::string> sites;
  Firings f;
  for (const std::string& l : lines) {
    if (l.find(text) == std::string::npos) continue;
    ++f.printed;
    sites.insert(siteOf(l));
  }
  const std::string mark = "]:(";
  for (const std::string& l : lines) {
    size_t m = l.find(mark);
    if (m == std::string::npos || l.find(" similar lines suppressed)", m) == std::string::npos) continue;
    if (sites.count(siteOf(l)) == 0) continue;
    f.held += std::stoul(l.substr(m + mark.size()));
  }
  return f;
}

// Bad input repeated from one place gives a few lines a second and a count of
// the rest.
TEST(ServerProgram, FloodsOfBadInputDoNotFloodTheLog) {
  writeIni("[rylserver]\nloglevel = error\n");
  auto server = startServer();
  ASSERT_TRUE(serving()) << server->output();
  int udp = udpSocket();
  int tcp = tcpConnect(9999);
  std::string unrouted;
  for (uint32_t i = 0; i < 2000; ++i) unrouted += requestFrame(4321, i, 1, 1, "x");
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 2000; ++i) sendTo(udp, 38898, "garbage!");
    ASSERT_TRUE(writeAll(tcp, unrouted));
  }
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(readExact(tcp, 21, 5000).size(), 21u) << "answer " << i;
  // Connections that close: every one is accounted for, by its line or the
  // count of lines held back.
  for (int i = 0; i < 30; ++i) close(tcpConnect(9999));
  std::this_thread::sleep_for(1100ms);
  sendTo(udp, 38898, "garbage!");
  close(tcpConnect(9999));
  ASSERT_NE(server->waitFor("similar lines suppressed", 5000), std::string::npos) << server->output().substr(0, 2000);
  std::this_thread::sleep_for(300ms);
  const std::string out = server->output();
  EXPECT_LT(countOf(out, "error message head format error"), 100u);
  EXPECT_LT(countOf(out, "router is not register"), 100u);
  EXPECT_GE(firings(out, "peer client closed!").total(), 31u);
  close(tcp);
  close(udp);
}

// A peer that opens and closes connections as fast as it can: the lines
// each connection gives are held to a few a second, whatever the level, and
// the count of those held back still says how many there were. The end of
// an accept round is no error, and a peer that simply closed shows no error
// text.
TEST(ServerProgram, ConnectionChurnDoesNotFloodTheLog) {
  writeIni("[rylserver]\nloglevel = error\n");
  auto server = startServer();
  ASSERT_TRUE(serving()) << server->output();
  ASSERT_TRUE(eventually(
      [] {
        int fd = unixConnect("/var/tmp/ryl/rylserver");
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      3000, 10));
  constexpr size_t kChurn = 1500;
  for (size_t i = 0; i < kChurn; ++i) {
    // Served before it goes: each one is set up, and they never pile up
    // beyond maxConn however far behind the server's threads are.
    int fd = tcpConnect(9999);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(writeAll(fd, plainFrame(100, "churn")));
    ASSERT_EQ(readFrame(fd, 5000), plainFrame(100, "churn")) << "connection " << i;
    close(fd);
    if (i % 5 == 0) {
      int local = unixConnect("/var/tmp/ryl/rylserver");
      ASSERT_GE(local, 0);
      close(local);
    }
  }
  // In a second after the churn, one more connection prints what was held
  // back (again, until the server has caught up with the churn).
  eventually(
      [&] {
        std::this_thread::sleep_for(1100ms);
        close(tcpConnect(9999));
        std::this_thread::sleep_for(100ms);
        const std::string out = server->output();
        return firings(out, "peer client closed!").total() >= kChurn + 1 &&
               firings(out, "[thread]: create net connection succ").total() >= kChurn + 1;
      },
      15000, 10);
  const std::string out = server->output();
  const Firings made = firings(out, "[thread]: create net connection succ");
  const Firings closed = firings(out, "peer client closed!");
  EXPECT_LT(made.printed, 100u) << out.substr(0, 3000);
  EXPECT_LT(closed.printed, 100u) << out.substr(0, 3000);
  EXPECT_GE(made.total(), kChurn + 1) << "every connection counted";
  EXPECT_GE(closed.total(), kChurn + 1) << "every close counted";
  EXPECT_EQ(countOf(out, "accept errno = EAGAIN"), 0u) << "the unix one included";
  size_t at = out.find("peer client closed!");
  ASSERT_NE(at, std::string::npos);
  for (; at != std::string::npos; at = out.find("peer client closed!", at + 1)) {
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(line.find(",error:"), std::string::npos) << "no error to tell: " << line;
  }
}

// At "error", the level the installed settings use, an ordinary connection
// (set up, served, closed by its peer) over TCP or the unix socket writes
// only its set-up line (NOTICE) and its peer's close (ERROR), none of the
// DEBUG and INFO lines it gives at "debug".
TEST(ServerProgram, AnOrdinaryConnectionIsQuietAtError) {
  struct Case {
    const char* level;
    bool quiet;
  };
  for (const Case& c : {Case{"error", true}, Case{"debug", false}}) {
    SCOPED_TRACE(c.level);
    writeIni(std::string("[rylserver]\nloglevel = ") + c.level + "\n");
    auto server = startServer();
    ASSERT_TRUE(serving()) << server->output();
    // The start-up's own lines (and those of the probe above) first, and a
    // new second for the per-site limit of the connection lines.
    std::this_thread::sleep_for(1100ms);
    const size_t before = server->output().size();
    for (bool local : {false, true}) {
      int fd = local ? unixConnect("/var/tmp/ryl/rylserver") : tcpConnect(9999);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(writeAll(fd, plainFrame(100, "quiet")));
      EXPECT_EQ(readFrame(fd, 5000), plainFrame(100, "quiet"));
      close(fd);
    }
    std::this_thread::sleep_for(500ms);
    const std::string lines = server->output().substr(before);
    EXPECT_EQ(countOf(lines, "[thread]: create net connection succ"), 2u) << lines;
    EXPECT_EQ(countOf(lines, "peer client closed!"), 2u) << lines;
    std::istringstream in(lines);
    size_t others = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("[thread]: create net connection succ") == std::string::npos &&
          line.find("peer client closed!") == std::string::npos) {
        ++others;
      }
    }
    if (c.quiet) {
      EXPECT_EQ(others, 0u) << lines;
    } else {
      EXPECT_GT(others, 0u) << lines;
    }
    server->kill(SIGTERM);
    ASSERT_TRUE(server->wait(15000));
  }
}

// A connection from adapter address `from` that the server serves (an echo
// comes back), or -1.
int servedFrom(const char* from, int timeoutMs = 2000) {
  int fd = tcpConnectFrom(from, 9999, "10.77.0.2");
  if (fd < 0) return -1;
  if (writeAll(fd, plainFrame(100, "mine")) && readFrame(fd, timeoutMs) == plainFrame(100, "mine")) return fd;
  close(fd);
  return -1;
}

// One address holds its share of the connections and no more: the default
// 32, what maxConnPerAddress says, or any number with 0. The one closed past
// it is named at the installed level, error.
TEST(ServerProgram, OneAddressHoldsItsShareOfTheConnections) {
  struct Case {
    const char* ini;
    int share;  // -1: no limit within the 60 tried
  } cases[] = {
      {"[rylserver]\nloglevel = error\n", 32},
      {"[rylserver]\nloglevel = error\nmaxConnPerAddress = 3\n", 3},
      {"[rylserver]\nloglevel = error\nmaxConnPerAddress = 0\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    writeIni(c.ini);
    auto server = startServer();
    ASSERT_TRUE(serving()) << server->output();
    std::vector<int> held;
    const int tries = c.share < 0 ? 60 : c.share;
    for (int i = 0; i < tries; ++i) {
      int fd = servedFrom("10.77.0.2");
      ASSERT_GE(fd, 0) << "connection " << i << " refused";
      held.push_back(fd);
    }
    if (c.share >= 0) {
      int extra = tcpConnectFrom("10.77.0.2", 9999, "10.77.0.2");
      ASSERT_GE(extra, 0);
      EXPECT_TRUE(waitClosed(extra, 5000)) << "one beyond the share is closed";
      close(extra);
      EXPECT_NE(server->waitFor("connection from 10.77.0.2 closed", 5000), std::string::npos) << server->output();
    } else {
      EXPECT_EQ(server->output().find("connection from 10.77.0.2 closed"), std::string::npos);
    }
    for (int fd : held) close(fd);
    server->kill(SIGTERM);
    ASSERT_TRUE(server->wait(10000));
  }
}

// The address that used its share does not keep anyone else out: loopback
// and unix-domain peers are not counted, another address has a share of its
// own, and a connection that closes gives its place back.
TEST(ServerProgram, AFullAddressKeepsNoOtherPeerOut) {
  writeIni("[rylserver]\nloglevel = error\nmaxConnPerAddress = 2\n");
  auto server = startServer();
  ASSERT_TRUE(serving()) << server->output();
  ASSERT_EQ(system("ip addr add 10.77.0.3/24 dev ryl0"), 0) << "a second address in the sandbox";
  std::vector<int> full = {servedFrom("10.77.0.2"), servedFrom("10.77.0.2")};
  ASSERT_GE(full[0], 0);
  ASSERT_GE(full[1], 0);
  int extra = tcpConnectFrom("10.77.0.2", 9999, "10.77.0.2");
  EXPECT_TRUE(waitClosed(extra, 5000));
  close(extra);
  std::vector<int> others;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int fd = tcpConnect(9999);
    ASSERT_TRUE(writeAll(fd, plainFrame(100, "lo")));
    EXPECT_EQ(readFrame(fd, 2000), plainFrame(100, "lo")) << "loopback is not counted";
    others.push_back(fd);
    int local = unixConnect("/var/tmp/ryl/rylserver");
    ASSERT_TRUE(writeAll(local, plainFrame(100, "ux")));
    EXPECT_EQ(readFrame(local, 2000), plainFrame(100, "ux")) << "unix-domain peers are not counted";
    others.push_back(local);
  }
  int second = servedFrom("10.77.0.3");
  EXPECT_GE(second, 0) << "another address has its own share";
  close(full[0]);
  int again = -1;
  EXPECT_TRUE(eventually(
      [&] {
        again = servedFrom("10.77.0.2", 500);
        return again >= 0;
      },
      5000, 20))
      << "the closed connection gave its place back";
  int beyond = tcpConnectFrom("10.77.0.2", 9999, "10.77.0.2");
  EXPECT_TRUE(waitClosed(beyond, 5000)) << "and only that one";
  close(beyond);
  for (int fd : others) close(fd);
  for (int fd : {full[1], second, again}) close(fd);
}

TEST(ServerProgram, DeviceIdentifierOverUdp) {
  auto server = startServer();
  ASSERT_NE(server->waitFor(kReady), std::string::npos);
  ASSERT_TRUE(serving());
  int udp = udpSocket();
  ASSERT_TRUE(sendTo(udp, 38898, plainFrame(101, std::string("\x00\x10\x00\x00\x01\x10\x00\x00", 8))));
  std::string reply = recvDatagram(udp, 10000);
  ASSERT_EQ(reply.size(), 14u);
  EXPECT_EQ(reply.substr(8), std::string("\x0a\x4d\x00\x02\x01\x01", 6)) << "10.77.0.2.1.1";
  // Group and offset in network order: no answer.
  ASSERT_TRUE(sendTo(udp, 38898, plainFrame(101, std::string("\x00\x00\x10\x00\x00\x00\x10\x01", 8))));
  EXPECT_EQ(recvDatagram(udp, 300), "");
  EXPECT_NE(server->waitFor("CTaskHandler:DeviceInfoTask run fail", 10000), std::string::npos);
  close(udp);
}

TEST(ServerProgram, ZeroConnectionsTakenAsWritten) {
  writeIni("[rylserver]\nmaxConn=0\nthreadNum=0\n");
  auto server = startServer();
  ASSERT_NE(server->waitFor(kReady), std::string::npos);
  int tcp = tcpConnect(9999);
  ASSERT_GE(tcp, 0);
  EXPECT_TRUE(waitClosed(tcp));
  close(tcp);
  EXPECT_NE(server->waitFor("so many tcp_conn, max = 0"), std::string::npos);
  int local = unixConnect("/var/tmp/ryl/rylserver");
  ASSERT_GE(local, 0);
  EXPECT_TRUE(waitClosed(local));
  close(local);
  EXPECT_NE(server->waitFor("so many domain_conn, max = 0"), std::string::npos);
}

// Four addresses, each within its share, hold every place of maxConn; local
// peers still get in, each kind to a reserve of 16 of its own beyond maxConn:
// loopback clients of the TCP port, and unix-domain ones however many
// loopback places are taken. The network has no way into either.
TEST(ServerProgram, LocalPeersHaveConnectionPlacesOfTheirOwn) {
  writeIni("[rylserver]\nloglevel = error\nmaxConn = 8\nmaxConnPerAddress = 3\n");
  auto server = startServer();
  ASSERT_TRUE(serving()) << server->output();
  const char* const addresses[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"};
  for (const char* a : {"10.77.0.3", "10.77.0.4", "10.77.0.5"}) {
    ASSERT_EQ(system(("ip addr add " + std::string(a) + "/24 dev ryl0").c_str()), 0) << a;
  }
  // serving() probed with a connection of its own: until the server has
  // given that place back, one of these may be refused and is tried again.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = -1;
    eventually(
        [&] {
          fd = servedFrom(addresses[i % 4]);
          return fd >= 0;
        },
        5000, 20);
    ASSERT_GE(fd, 0) << "network connection " << i << " of 8 refused";
    held.push_back(fd);
  }
  int extra = tcpConnectFrom("10.77.0.5", 9999, "10.77.0.2");
  EXPECT_TRUE(waitClosed(extra)) << "a ninth network connection, within its address's share, is refused";
  close(extra);
  struct Kind {
    const char* name;
    std::function<int()> connect;
  } kinds[] = {
      {"loopback", [] { return tcpConnect(9999); }},
      {"unix-domain", [] { return unixConnect("/var/tmp/ryl/rylserver"); }},
  };
  std::vector<int> local;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    for (int i = 0; i < 16; ++i) {
      int fd = k.connect();
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(writeAll(fd, plainFrame(100, "local")));
      EXPECT_EQ(readFrame(fd), plainFrame(100, "local")) << "local connection " << i;
      local.push_back(fd);
    }
    int beyond = k.connect();
    EXPECT_TRUE(waitClosed(beyond)) << "the reserve is 16";
    close(beyond);
  }
  for (int fd : local) close(fd);
  // Freed reserve places serve local peers again; network peers still wait for theirs.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    int again = -1;
    eventually(
        [&] {
          again = k.connect();
          if (writeAll(again, plainFrame(100, "again")) && readFrame(again, 1000) == plainFrame(100, "again")) {
            return true;
          }
          close(again);
          again = -1;
          return false;
        },
        5000, 20);
    EXPECT_GE(again, 0);
    close(again);
  }
  int still = tcpConnectFrom("10.77.0.4", 9999, "10.77.0.2");
  EXPECT_TRUE(waitClosed(still)) << "the network took a freed reserve place";
  close(still);
  for (int fd : held) close(fd);
}

TEST(ServerProgram, NoPoolThreadsServesOnTheListeningLoops) {
  writeIni("[rylserver]\nmaxConn=5\nthreadNum=0\n");
  auto server = startServer(true);
  ASSERT_NE(server->waitFor(kReady), std::string::npos);
  ASSERT_TRUE(serving());
  int fd = tcpConnect(9999);
  ASSERT_TRUE(writeAll(fd, plainFrame(100, "x")));
  EXPECT_EQ(readFrame(fd), plainFrame(100, "x"));
  server->type("q");
  EXPECT_TRUE(waitClosed(fd)) << "stop closes the connections of the listening loops";
  ASSERT_TRUE(server->wait(15000)) << "the stop hangs";
  EXPECT_EQ(server->exitCode(), 0);
  close(fd);
}

TEST(ServerProgram, ConsoleKeysAndOrderedStop) {
  auto server = startServer(true);
  ASSERT_NE(server->waitFor(kReady), std::string::npos);
  ASSERT_TRUE(serving());
  int client = tcpConnect(9999);
  ASSERT_TRUE(writeAll(client, plainFrame(100, "p")));
  ASSERT_EQ(readFrame(client), plainFrame(100, "p"));
  size_t mark = server->output().size();
  server->type("\n");
  EXPECT_NE(server->waitFor(">>>", 10000, mark), std::string::npos) << server->output();
  mark = server->output().size();
  server->type("h");
  EXPECT_NE(server->waitFor("H/h: Help\r\nQ/q: Exit\r\n\r\n", 10000, mark), std::string::npos) << server->output();
  mark = server->output().size();
  server->type("x");
  EXPECT_NE(server->waitFor("Q/q: Exit", 10000, mark), std::string::npos) << server->output();
  mark = server->output().size();
  server->type("Q");
  ASSERT_TRUE(server->wait(15000)) << server->output();
  EXPECT_EQ(server->exitCode(), 0) << server->output();
  EXPECT_TRUE(waitClosed(client, 10000)) << "the pool's connections are closed at stop";
  close(client);
  std::string out = server->output().substr(mark);
  const char* order[] = {"Exiting...",
                         "Service prepared to be finished...",
                         "Service finished",
                         "RylServer is stop......",
                         "ready stop CRylScanServer",
                         "ready stop domain server",
                         "domain server socket server event stop",
                         "tcp server socket server event stop",
                         "udp server socket server event stop"};
  size_t at = 0;
  for (const char* line : order) {
    size_t pos = out.find(line, at);
    EXPECT_NE(pos, std::string::npos) << line << " missing or out of order in:\n" << out;
    if (pos != std::string::npos) at = pos;
  }
  struct termios t;
  ASSERT_EQ(tcgetattr(server->terminalFd(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON) << "the terminal is restored";
  EXPECT_TRUE(t.c_lflag & ECHO);
}

TEST(ServerProgram, SignalStopsInOrderAndRestoresTheTerminal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto server = startServer(true);
    ASSERT_NE(server->waitFor(kReady), std::string::npos);
    ASSERT_TRUE(serving());
    // The console sets raw mode (and its signal handlers) after the server is
    // serving; a signal sent before that would meet the earlier dispositions.
    struct termios raw;
    int attrs = 0;
    eventually(
        [&] {
          attrs = tcgetattr(server->terminalFd(), &raw);
          return attrs != 0 || !(raw.c_lflag & ECHO);
        },
        10000, 20);
    ASSERT_EQ(attrs, 0);
    ASSERT_FALSE(raw.c_lflag & ECHO) << "the console runs in raw mode";
    server->kill(sig);
    if (sig == SIGHUP) {
      // The process ignores hang-ups; the console leaves that as it is.
      EXPECT_FALSE(server->wait(500));
      EXPECT_TRUE(serving()) << "a hang-up does not stop the server";
      server->type("q");
      ASSERT_TRUE(server->wait(15000));
      EXPECT_EQ(server->exitCode(), 0);
    } else {
      // The same ordered stop as 'q': the socket file goes with the server.
      ASSERT_TRUE(server->wait(15000));
      EXPECT_EQ(server->exitCode(), 0);
      EXPECT_NE(server->output().find("signal " + std::to_string(sig) + " received, stopping"), std::string::npos)
          << server->output();
      EXPECT_NE(server->output().find("RylServer is stop......"), std::string::npos);
      struct stat st;
      EXPECT_NE(lstat("/var/tmp/ryl/rylserver", &st), 0) << "the socket file is left behind";
    }
    struct termios t;
    if (tcgetattr(server->terminalFd(), &t) == 0) {
      EXPECT_TRUE(t.c_lflag & ECHO);
      EXPECT_TRUE(t.c_lflag & ICANON);
    }
  }
}

// Without a terminal, as under a service manager, and with SIGINT ignored
// by whoever started it: both signals still stop the server in order.
TEST(ServerProgram, StopSignalsWithoutATerminal) {
  struct Case {
    const char* how;
    int sig;
    bool inheritIgnore;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, false}, {"SIGINT ignored by the parent", SIGINT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TestProcess::Options o;
    o.args = {"-c", std::string(c.inheritIgnore ? "trap '' INT; " : "") + "exec " + kServer};
    TestProcess server("/bin/bash", o);
    ASSERT_TRUE(serving()) << server.output();
    std::this_thread::sleep_for(200ms);
    server.kill(c.sig);
    ASSERT_TRUE(server.wait(15000)) << server.output();
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_NE(server.output().find("RylServer is stop......"), std::string::npos) << server.output();
    struct stat st;
    EXPECT_NE(lstat("/var/tmp/ryl/rylserver", &st), 0) << "the socket file is left behind";
  }
}

TEST(ServerProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: rylserver [--config PATH]"},
      {{"--version"}, 0, "rylserver " RYL_VERSION_TEXT_FOR_TESTS},
      {{"--config"}, 2, "unknown or incomplete argument \"--config\""},
      {{"--bogus"}, 2, "unknown or incomplete argument \"--bogus\""},
      // A file named on the command line must be read: no start on defaults.
      {{"--config", "/tmp/typo.ini"}, 255, "config /tmp/typo.ini cannot be read (No such file or directory)"},
      {{"--config=/tmp"}, 255, "config /tmp cannot be read (not a regular file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TestProcess::Options o;
    o.args = c.args;
    TestProcess p(kServer, o);
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.exitCode(), c.status);
    EXPECT_NE(p.output().find(c.text), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find(kReady), std::string::npos) << "nothing starts";
  }
  // --config names the file that is read instead of /opt/ryl/libryl.ini.
  writeIni("[rylserver]\nTcpListenPort = 9995\n");
  std::ofstream("/tmp/other.ini") << "[rylserver]\nTcpListenPort = 9994\n";
  TestProcess::Options o;
  o.args = {"--config", "/tmp/other.ini"};
  TestProcess server(kServer, o);
  EXPECT_TRUE(serving(9994)) << server.output();
  EXPECT_NE(server.waitFor("load config:/tmp/other.ini"), std::string::npos) << server.output();
}

TEST(ServerProgram, OneInstancePerExecutablePath) {
  auto first = startServer();
  ASSERT_NE(first->waitFor(kReady), std::string::npos);
  auto second = startServer();
  ASSERT_TRUE(second->wait(15000));
  EXPECT_EQ(second->exitCode(), 255);
  EXPECT_NE(second->output().find("process " + kServer + " is runing"), std::string::npos) << second->output();
  EXPECT_EQ(second->output().find(kReady), std::string::npos) << "nothing was started";

  // A copy at another path has its own guard (with ports and a socket of its
  // own: the first server's socket keeps any server off its own).
  mkdir("/tmp/copy", 0755);
  ASSERT_EQ(system(("cp " + kServer + " /tmp/copy/rylserver").c_str()), 0);
  writeIni("[rylserver]\nTcpListenPort = 9997\nUdpListenPort = 38890\nDomainPath = /var/tmp/ryl/copy\n");
  auto copy = startServer(false, "/tmp/copy/rylserver");
  EXPECT_NE(copy->waitFor(kReady), std::string::npos) << copy->output();
  EXPECT_TRUE(serving(9997)) << copy->output();
  EXPECT_FALSE(copy->exited());
  unlink("/opt/ryl/libryl.ini");

  // Once the first has gone, the path runs again.
  first->kill(SIGKILL);
  ASSERT_TRUE(first->wait(15000));
  auto third = startServer();
  EXPECT_NE(third->waitFor(kReady), std::string::npos) << third->output();
}

// A copy at another path is not kept out by the per-path guard: the live
// socket keeps it out, before it binds anything.
TEST(ServerProgram, CopyAtAnotherPathLeavesTheRunningServerAlone) {
  auto first = startServer();
  ASSERT_TRUE(serving()) << first->output();
  mkdir("/tmp/other", 0755);
  {
    std::ifstream in(kServer, std::ios::binary);
    std::ofstream out("/tmp/other/rylserver", std::ios::binary);
    out << in.rdbuf();
  }
  chmod("/tmp/other/rylserver", 0755);
  auto second = startServer(false, "/tmp/other/rylserver");
  ASSERT_TRUE(second->wait(15000)) << second->output();
  EXPECT_EQ(second->exitCode(), 255);
  EXPECT_NE(second->output().find("a server already listens at /var/tmp/ryl/rylserver, stop"), std::string::npos)
      << second->output();
  // The first server still owns its socket and every TCP connection.
  for (int i = 0; i < 20; ++i) {
    int fd = i % 2 ? unixConnect("/var/tmp/ryl/rylserver") : tcpConnect(9999);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(writeAll(fd, plainFrame(100, "mine")));
    EXPECT_EQ(readFrame(fd, 5000), plainFrame(100, "mine")) << "connection " << i;
    close(fd);
  }
  EXPECT_FALSE(first->exited());
}

TEST(ServerProgram, TwoStartedAtOnceLeaveOneRunning) {
  for (int round = 0; round < 3; ++round) {
    auto a = startServer();
    auto b = startServer();
    // The loser leaves once it finds the winner; on a busy machine that may
    // take a while, so wait for it rather than for a fixed time.
    eventually([&] { return a->wait(0) || b->wait(0); }, 10000, 50);
    std::this_thread::sleep_for(300ms);
    int exited = (a->wait(0) ? 1 : 0) + (b->wait(0) ? 1 : 0);
    EXPECT_EQ(exited, 1) << "round " << round;
    TestProcess* loser = a->exited() ? a.get() : b.get();
    if (loser->exited()) {
      EXPECT_EQ(loser->exitCode(), 255);
    }
  }
}

TEST(ServerProgram, AbandonedGuardDoesNotLockTheServerOut) {
  // A set made but never given its value, as by a start that crashed in between.
  key_t key = ftok(kServer.c_str(), 1);
  ASSERT_NE(key, -1);
  ASSERT_GE(semget(key, 1, IPC_CREAT | IPC_EXCL | 0640), 0);
  auto server = startServer();
  EXPECT_NE(server->waitFor(kReady, 8000), std::string::npos) << server->output();
  EXPECT_FALSE(server->exited());
}

// A port another program holds ends the start: a supervisor sees the exit,
// not a server that half runs. TCP 9999 and UDP 38898 are ports any user may
// bind first: the line says that another program holds it, and which one
// (here this test, whose sockets a server run as root may look at).
int holdPort(int type, uint16_t port) {
  int holder = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (holder < 0 || bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(holder, 4) != 0)) {
    if (holder >= 0) close(holder);
    return -1;
  }
  return holder;
}

struct HeldPort {
  const char* name;
  int type;
  uint16_t port;
  const char* line;
};
const HeldPort kHeldPorts[] = {
    {"TCP 9999 taken", SOCK_STREAM, 9999,
     "tcp listener on 0.0.0.0:9999 could not be set up: the port is held by another program"},
    {"UDP 38898 taken", SOCK_DGRAM, 38898,
     "udp listener on 0.0.0.0:38898 could not be set up: the port is held by another program"},
};

TEST(ServerProgram, ListenerThatCannotBindStopsTheStart) {
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  const std::string process = ", pid " + std::to_string(getpid()) + " (" + self + ")\n";
  for (const HeldPort& c : kHeldPorts) {
    SCOPED_TRACE(c.name);
    int holder = holdPort(c.type, c.port);
    ASSERT_GE(holder, 0);
    auto server = startServer();
    ASSERT_TRUE(server->wait(15000)) << server->output();
    EXPECT_EQ(server->exitCode(), 255);
    EXPECT_NE(server->output().find(c.line + process), std::string::npos) << server->output();
    struct stat st;
    EXPECT_NE(lstat("/var/tmp/ryl/rylserver", &st), 0) << "the socket file is removed again";
    close(holder);
  }
}

// A server that is not root may not look at another user's processes: the
// line then says only that the port is held.
TEST(ServerProgram, AHolderHiddenFromTheServerIsNotNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const HeldPort& c : kHeldPorts) {
    SCOPED_TRACE(c.name);
    int holder = holdPort(c.type, c.port);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(system("rm -rf /var/tmp/ryl"), 0);
    auto server = startServerAs(65534, 65534);
    ASSERT_TRUE(server->wait(15000)) << server->output();
    EXPECT_EQ(server->exitCode(), 255);
    EXPECT_NE(server->output().find(std::string(c.line) + "\n"), std::string::npos) << server->output();
    close(holder);
  }
}

// A bind that is no address (a host name) is named with its file and line
// when the settings are read, and the start still stops: no listener is set
// up on any other address.
TEST(ServerProgram, BindThatIsNoAddressStopsTheStartNamingItsLine) {
  writeIni("[rylserver]\nbind = localhost\n");
  auto server = startServer();
  ASSERT_TRUE(server->wait(15000)) << server->output();
  EXPECT_EQ(server->exitCode(), 255);
  const std::string out = server->output();
  const size_t line = out.find("config /opt/ryl/libryl.ini:2: [rylserver] bind = \"localhost\" is not an IPv4 address");
  EXPECT_NE(line, std::string::npos) << out;
  EXPECT_LT(line, out.find("tcp listener on localhost:9999 could not be set up")) << out;
  EXPECT_NE(out.find("udp listener on localhost:38898 could not be set up"), std::string::npos) << out;
  EXPECT_EQ(out.find("udp server is running"), std::string::npos) << "no listener on another address" << out;
}

TEST(ServerProgram, UnsafeSocketDirectoryStopsTheStart) {
  struct Case {
    const char* name;
    void (*make)();
  };
  const Case cases[] = {
      {"writable by others",
       [] {
         mkdir("/var/tmp/ryl", 0755);
         chmod("/var/tmp/ryl", 0777);
       }},
      {"a symbolic link to a directory of our own",
       [] {
         mkdir("/var/tmp/elsewhere", 0755);
         symlink("/var/tmp/elsewhere", "/var/tmp/ryl");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto server = startServer();
    ASSERT_TRUE(server->wait(15000));
    EXPECT_EQ(server->exitCode(), 255);
    EXPECT_NE(server->output().find("socket directory /var/tmp/ryl/ is not safe to use"), std::string::npos)
        << server->output();
    EXPECT_EQ(server->output().find(kReady), std::string::npos);
    EXPECT_LT(tcpConnect(9999), 0) << "nothing listens";
    struct stat st;
    EXPECT_NE(lstat("/var/tmp/elsewhere/rylserver", &st), 0) << "no socket where the link points";
    unlink("/var/tmp/ryl");
    rmdir("/var/tmp/ryl");
  }
}

// A socket directory left by a run as another user (root, mode 0700 here)
// keeps an unprivileged server from making its socket: the bind line stays
// as it was, and the line after it, at a level the installed settings show,
// names the directory's owner and the command that clears it, which names
// the directory alone (what lies in it stays). Cleared that way, the next
// start serves.
TEST(ServerProgram, SocketDirectoryOfAnotherUserIsNamed) {
  ASSERT_EQ(mkdir("/var/tmp/ryl", 0700), 0);
  ASSERT_EQ(mkdir("/var/tmp/ryl/cmp", 0755), 0);
  std::ofstream("/var/tmp/ryl/upload.txt") << "kept";
  writeIni("[rylserver]\nloglevel = error\n");
  auto server = startServerAs(65534, 65534);
  ASSERT_TRUE(server->wait(15000)) << server->output();
  EXPECT_EQ(server->exitCode(), 255);
  const std::string out = server->output();
  const size_t bindLine = out.find("]:unixdomain bind error:Permission denied,path:/var/tmp/ryl/rylserver\n");
  EXPECT_NE(bindLine, std::string::npos) << out;
  const size_t advice = out.find(
      "socket directory /var/tmp/ryl (mode 700) belongs to uid 0 (root), left by a server run as that user; uid "
      "65534 may not make /var/tmp/ryl/rylserver there. Give it to uid 65534 (chown 65534 /var/tmp/ryl)\n");
  EXPECT_NE(advice, std::string::npos) << out;
  EXPECT_GT(advice, bindLine) << out;
  EXPECT_EQ(out.find("rm -rf"), std::string::npos) << out;
  ASSERT_EQ(system("chown 65534 /var/tmp/ryl"), 0);
  auto next = startServerAs(65534, 65534);
  EXPECT_TRUE(serving()) << next->output();
  struct stat st;
  EXPECT_EQ(stat("/var/tmp/ryl/cmp", &st), 0) << "the components' directory stays";
  EXPECT_EQ(stat("/var/tmp/ryl/upload.txt", &st), 0) << "and so do uploads";
}

// The libraries and the file service know only the default socket path: a
// DomainPath elsewhere moves the server alone, which a WARN line at start
// says (shown at the installed level too); the server still listens there.
TEST(ServerProgram, ADomainPathElsewhereIsWarnedOf) {
  for (const std::string path : {"/var/tmp/ryl/rylserver", "/var/tmp/ryl/other"}) {
    SCOPED_TRACE(path);
    writeIni("[rylserver]\nloglevel = error\nDomainPath = " + path + "\n");
    auto server = startServer();
    ASSERT_TRUE(serving()) << server->output();
    ASSERT_TRUE(eventually(
        [&] {
          int fd = unixConnect(path);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        3000, 10))
        << server->output();
    const std::string warning = "WARNING,ServerSettings.cpp,ReadServerSettings,";
    const std::string text = "]:config /opt/ryl/libryl.ini: [rylserver] DomainPath = \"" + path +
                             "\" moves only the server: the client and component libraries and the file service "
                             "always connect to /var/tmp/ryl/rylserver, so they will not reach it\n";
    const std::string out = server->output();
    const size_t at = out.find(text);
    EXPECT_EQ(at != std::string::npos, path != "/var/tmp/ryl/rylserver") << out;
    if (at != std::string::npos) {
      EXPECT_NE(out.rfind(warning, at), std::string::npos) << "at WARN";
    }
    server->kill(SIGTERM);
    ASSERT_TRUE(server->wait(15000));
  }
}

// A misspelt key or a line without its '=' is ignored, as before, but no
// longer silently: in the server's own sections (and before any section)
// each gets a WARN naming the file, the line and what was expected, also at
// the installed level. Comments, blank lines, the keys the server reads and
// whatever a component's section holds get none.
TEST(ServerProgram, LinesItDoesNotReadAreWarnedOf) {
  writeIni(
      "port = 1\n"             // 1
      "[rylserver]\n"          // 2
      "bind 127.0.0.1\n"       // 3
      "TcpListenPrt = 9998\n"  // 4
      "# a comment\n"          // 5
      ";maxConn = 5\n"         // 6
      "  \r\n"                 // 7
      "loglevel = error\n"     // 8
      "[pubsub] ; main\n"      // 9
      "[pubsub]\n"             // 10
      "threads = 2\n"          // 11
      "enable = true\n"        // 12
      "[nimbrel]\n"            // 13
      "colour = blue\n"        // 14
      "no equals here\n"       // 15
      "[rylserver]\n"          // 16
      "maxconn = 7\n");        // 17
  auto server = startServer();
  ASSERT_TRUE(serving()) << server->output();
  const std::string keys =
      "expected one of bind, DomainPath, TcpListenPort, UdpListenPort, maxConn, maxConnPerAddress, frameTimeout, "
      "threadNum, loglevel, scandebug, udpenable, tcpenable, unixdomainenable, scanenable, memoryBudget\n";
  const std::string line = "expected key = value, a [section] line or a comment (starting with # or ;)\n";
  struct Case {
    int line;
    std::string text;
  };
  const Case cases[] = {
      {1, "port is ignored: it comes before any section, expected under [rylserver] or [pubsub]\n"},
      {3, "\"bind 127.0.0.1\" is ignored: " + line},
      {4, "[rylserver] TcpListenPrt is ignored: the server reads no such key, " + keys},
      {9, "\"[pubsub] ; main\" is ignored: " + line},
      {11, "[pubsub] threads is ignored: the server reads no such key, expected one of enable, threadNum\n"},
      {17, "[rylserver] maxconn is ignored: the server reads no such key, " + keys},
  };
  // Logged before the listeners start, but the output comes in on the test's
  // reader thread, which a loaded machine may not have run yet: the last line
  // is waited for, then read with the others.
  server->waitFor("]:config /opt/ryl/libryl.ini:17: ", 10000);
  const std::string out = server->output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = "]:config /opt/ryl/libryl.ini:" + std::to_string(c.line) + ": " + c.text;
    const size_t at = out.find(text);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.rfind("WARNING,ServerSettings.cpp,", at), std::string::npos) << "at WARN";
  }
  size_t warned = 0;
  for (size_t at = out.find("]:config /opt/ryl/libryl.ini:"); at != std::string::npos;
       at = out.find("]:config /opt/ryl/libryl.ini:", at + 1)) {
    ++warned;
  }
  EXPECT_EQ(warned, std::size(cases)) << out;
  // Ignored still: the listeners keep their defaults.
  EXPECT_NE(out.find("maxConn:100,ThreadNum:4,TcpPort:9999,UdpPort:38898,domainPath:/var/tmp/ryl/rylserver,"
                     "bind:0.0.0.0,logLevel:error"),
            std::string::npos)
      << out;
}

// A service manager starts the server with a notification socket and starts
// what depends on it once the server says it is ready: by then clients must
// get through on TCP and on the unix socket.
TEST(ServerProgram, TellsTheServiceManagerWhenEveryListenerIsUp) {
  struct Case {
    const char* name;
    std::string address;  // as NOTIFY_SOCKET names it
  };
  const Case cases[] = {{"a socket file", "/tmp/notify"}, {"an abstract socket", "@ryl-notify-test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, c.address.data(), c.address.size());
    if (c.address[0] == '@') a.sun_path[0] = '\0';
    ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + c.address.size())),
              0)
        << strerror(errno);
    TestProcess::Options o;
    o.env = {"NOTIFY_SOCKET=" + c.address};
    TestProcess server(kServer, o);
    struct pollfd p = {manager, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 15000), 1) << "no notification\n" << server.output();
    char buf[64];
    ssize_t n = recv(manager, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "READY=1");
    // No waiting from here on: ready means serving.
    for (int tcp = 0; tcp < 2; ++tcp) {
      SCOPED_TRACE(tcp ? "tcp" : "unix");
      int fd = tcp ? tcpConnect(9999) : unixConnect("/var/tmp/ryl/rylserver");
      ASSERT_GE(fd, 0) << server.output();
      ASSERT_TRUE(writeAll(fd, plainFrame(100, "ready")));
      EXPECT_EQ(readFrame(fd, 5000), plainFrame(100, "ready"));
      close(fd);
    }
    struct pollfd again = {manager, POLLIN, 0};
    EXPECT_EQ(poll(&again, 1, 300), 0) << "one notification";
    server.kill(SIGTERM);
    ASSERT_TRUE(server.wait(15000));
    close(manager);
    unlink("/tmp/notify");
  }
}

// Programs of another user connect when they are members of the server's
// group, not otherwise; the server runs unprivileged here.
TEST(ServerProgram, UnixSocketIsOpenToTheServersGroupOnly) {
  constexpr unsigned kServerUser = 65534, kServerGroup = 65534, kOther = 4242;
  auto server = startServerAs(kServerUser, kServerGroup);
  ASSERT_TRUE(rylServerServing(10000)) << "the unix listener starts after TCP\n" << server->output();
  struct stat st;
  ASSERT_EQ(lstat("/var/tmp/ryl/rylserver", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, kServerUser);
  EXPECT_EQ(st.st_gid, kServerGroup);
  struct Case {
    const char* name;
    std::vector<gid_t> groups;
    int result;
  };
  const Case cases[] = {
      {"a member of the group", {kOther, kServerGroup}, 0},
      {"not a member", {kOther}, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectAs(kOther, c.groups, "/var/tmp/ryl/rylserver"), c.result);
  }
  EXPECT_FALSE(server->exited()) << server->output();
}

// A guard another user's set keeps from this one (root's, 0640 here) cannot
// be used, but that is not another server running: once nothing has
// accepted connections at the server's sockets within the grace, it starts
// without the guard, saying whose set it is. A second start as the same user
// then finds the first one accepting and stops.
TEST(ServerProgram, GuardOfAnotherUserIsNamedNotMistakenForAServer) {
  key_t key = ftok(kServer.c_str(), 1);
  ASSERT_NE(key, -1);
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0640);
  ASSERT_GE(id, 0);
  auto server = startServerAs(65534, 65534);
  char keyText[16];
  snprintf(keyText, sizeof keyText, "%x", static_cast<unsigned>(key));
  const std::string line = "semaphore key " + std::string(keyText) + " (id " + std::to_string(id) +
                           ", mode 640) belongs to uid 0 (root), and uid 65534 may not use it; nothing accepted "
                           "connections at /var/tmp/ryl/rylserver or TCP port 9999 within 5 s: started without it "
                           "(remove it as uid 0 or root: ipcrm -s " +
                           std::to_string(id) + "); a second start finds this server accepting there and stops";
  ASSERT_NE(server->waitFor(line, 20000), std::string::npos) << server->output();
  ASSERT_TRUE(serving()) << server->output();
  const std::string out = server->output();
  EXPECT_NE(out.find("semget " + kServer + " fail key " + keyText + " fail,error Permission denied"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("is runing"), std::string::npos) << out;
  EXPECT_TRUE(echoes()) << out;
  auto second = startServerAs(65534, 65534);
  ASSERT_TRUE(second->wait(15000)) << second->output();
  EXPECT_EQ(second->exitCode(), 255);
  EXPECT_NE(second->output().find("process " + kServer + " is runing"), std::string::npos) << second->output();
  EXPECT_FALSE(server->exited());
}

// The server's guard key and the set at it now, or -1.
key_t guardKey() { return ftok(kServer.c_str(), 1); }
int guardSet() { return semget(guardKey(), 0, 0); }
void removeGuardSet() {
  int id = guardSet();
  if (id >= 0) semctl(id, 0, IPC_RMID);
}

std::string userText(unsigned uid) {
  const struct passwd* pw = getpwuid(uid);
  return "uid " + std::to_string(uid) + " (" + (pw ? pw->pw_name : "?") + ")";
}

// A set at the guard key, given its value and taken once without undo, as a
// program other than the server might: by a child running as uid that then
// ends, or by this test process itself (a live program of another
// executable). Its id, or -1.
int takenGuardSet(unsigned uid, int mode, bool byThisProcess) {
  auto make = [mode]() -> int {
    int id = semget(guardKey(), 1, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0) return -1;
    union {
      int val;
      void* unused;
    } one = {1};
    struct sembuf take = {0, -1, 0};
    if (semctl(id, 0, SETVAL, one) != 0 || semop(id, &take, 1) != 0) return -1;
    return id;
  };
  if (byThisProcess) return make();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(200);
    _exit(make() >= 0 ? 0 : 201);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return guardSet();
}

// text with its first `mark` replaced.
std::string filledIn(std::string text, const std::string& mark, const std::string& with) {
  size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), with);
  return text;
}
std::string filledIn(const std::string& text, const std::string& mark, int with) {
  return filledIn(text, mark, std::to_string(with));
}

std::string selfExe() {
  char link[1024];
  ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// A set that is taken but guards no server (its last holder ended or is
// another program, and nothing accepts at the server's sockets) does not
// keep the server out: one that may remove it does so and says whose it
// was; one that may not says how to, and starts without it. The server is
// root or the platform's user; the set any local user's.
TEST(ServerProgram, TakenGuardThatGuardsNoServer) {
  struct Case {
    const char* name;
    unsigned maker;  // who made and took the set
    int mode;
    bool byThisProcess;  // the holder lives on (this test), else it ended
    unsigned starter;    // 0 root, else the uid the server runs as
    bool removed;
    std::string line;  // after "semaphore key K (id I, mode M) of "
  };
  const std::string nobody = userText(65534);
  const std::string none = ", and nothing accepts connections at /var/tmp/ryl/rylserver or TCP port 9999: ";
  const Case cases[] = {
      {"taken once by another user, who left; a root start", 65534, 0666, false, 0, true,
       nobody + " was last taken by pid PID, which has ended" + none + "no server holds it, removed"},
      {"taken by a live program that is not the server; a root start", 0, 0640, true, 0, true,
       "uid 0 (root) was last taken by pid " + std::to_string(getpid()) + ", which runs " + selfExe() + none +
           "no server holds it, removed"},
      {"taken once by root, who left; an unprivileged start", 0, 0666, false, 65534, false,
       "uid 0 (root) was last taken by pid PID, which has ended" + none +
           "no server holds it, but uid 65534 may not remove it (as uid 0 or root: ipcrm -s ID); started without it; "
           "a second start finds this server accepting there and stops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = takenGuardSet(c.maker, c.mode, c.byThisProcess);
    ASSERT_GE(id, 0);
    const int holder = semctl(id, 0, GETPID);
    char head[80];
    snprintf(head, sizeof head, "semaphore key %x (id %d, mode %o) of ", static_cast<unsigned>(guardKey()), id,
             static_cast<unsigned>(c.mode));
    const std::string line = filledIn(filledIn(head + c.line, "PID", holder), "-s ID", "-s " + std::to_string(id));
    // The socket directory a root start made would keep an unprivileged one from its socket.
    ASSERT_EQ(system("rm -rf /var/tmp/ryl"), 0);
    auto server = c.starter == 0 ? startServer() : startServerAs(c.starter, c.starter);
    ASSERT_TRUE(serving()) << server->output();
    EXPECT_TRUE(echoes()) << server->output();
    EXPECT_NE(server->output().find(line), std::string::npos) << line << "\nin:\n" << server->output();
    if (c.removed) {
      EXPECT_NE(guardSet(), id) << "a set of its own in its place";
    } else {
      EXPECT_EQ(guardSet(), id) << "the set is left as it was";
    }
    EXPECT_EQ(server->output().find("is runing"), std::string::npos) << server->output();
    server->kill(SIGTERM);
    EXPECT_TRUE(server->wait(15000));
    removeGuardSet();
  }
}

// The guard of a running server, which accepts connections at the sockets a
// second start would take (also while stopped with SIGSTOP: the kernel
// still completes connections), is kept, whoever owns the set and however
// the second start reaches the same executable: from another path (a bind
// mount, which shares the file and so the key), or as a user who may not
// look at the running server's program.
TEST(ServerProgram, GuardOfARunningServerIsKept) {
  mkdir("/tmp/bound", 0755);
  const std::string bound = "/tmp/bound/rylserver";
  { std::ofstream touch(bound); }
  ASSERT_EQ(mount(kServer.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  struct Case {
    const char* name;
    unsigned running;  // the uid of the running server
    unsigned second;   // and of the second start
    std::string program;
    std::string line;      // besides "process ... is runing"
    bool stopped = false;  // the running server stopped with SIGSTOP
  };
  const Case cases[] = {
      {"a root start beside the platform user's server", 65534, 0, kServer, ""},
      {"a root start beside the platform user's server, stopped (it still accepts)", 65534, 0, kServer, "", true},
      {"a root start from another path of the same executable", 65534, 0, bound, ""},
      {"an unprivileged start beside a root server on the user's own set", 0, 65534, kServer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.running == 0) {
      // The set is the user's, left by a run of its own that ended.
      auto own = startServerAs(c.second, c.second);
      ASSERT_TRUE(serving()) << own->output();
      own->kill(SIGTERM);
      ASSERT_TRUE(own->wait(15000));
      ASSERT_EQ(system("rm -rf /var/tmp/ryl"), 0) << "its socket directory keeps root's server out";
    }
    auto first = c.running == 0 ? startServer() : startServerAs(c.running, c.running);
    ASSERT_TRUE(serving()) << first->output();
    const int id = guardSet();
    ASSERT_GE(id, 0);
    if (c.stopped) first->kill(SIGSTOP);
    std::unique_ptr<TestProcess> second;
    if (c.second == 0) {
      second = startServer(false, c.program);
    } else {
      second = startServerAs(c.second, c.second);
    }
    ASSERT_TRUE(second->wait(15000)) << second->output();
    EXPECT_EQ(second->exitCode(), 255);
    EXPECT_NE(second->output().find("process " + c.program + " is runing"), std::string::npos) << second->output();
    EXPECT_NE(second->output().find(c.line), std::string::npos) << second->output();
    EXPECT_EQ(second->output().find("removed"), std::string::npos) << second->output();
    EXPECT_EQ(second->output().find("started without it"), std::string::npos) << second->output();
    EXPECT_EQ(guardSet(), id) << "the running server's set is kept";
    EXPECT_EQ(semctl(id, 0, GETPID), first->pid()) << "and still taken by it";
    if (c.stopped) first->kill(SIGCONT);
    EXPECT_TRUE(echoes()) << first->output();
    first->kill(SIGTERM);
    ASSERT_TRUE(first->wait(15000)) << first->output();
    removeGuardSet();
  }
  umount2(bound.c_str(), MNT_DETACH);
}

// Two starts at once over a set that guards no server: one removes it and
// runs, the other finds the first and stops.
TEST(ServerProgram, TwoStartsOverATakenGuardLeaveOneRunning) {
  writeIni("[rylserver]\nloglevel = error\n");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_GE(takenGuardSet(65534, 0666, false), 0);
    auto a = startServer();
    auto b = startServer();
    eventually([&] { return a->wait(0) || b->wait(0); }, 15000, 50);
    ASSERT_TRUE(serving()) << a->output() << b->output();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ((a->wait(0) ? 1 : 0) + (b->wait(0) ? 1 : 0), 1) << a->output() << b->output();
    TestProcess* loser = a->exited() ? a.get() : b.get();
    TestProcess* winner = a->exited() ? b.get() : a.get();
    EXPECT_EQ(loser->exitCode(), 255);
    EXPECT_NE(loser->output().find("is runing"), std::string::npos) << loser->output();
    EXPECT_EQ(countOf(a->output() + b->output(), "no server holds it, removed"), 1u) << a->output() << b->output();
    EXPECT_EQ(semctl(guardSet(), 0, GETPID), winner->pid());
    EXPECT_TRUE(echoes());
    winner->kill(SIGKILL);
    ASSERT_TRUE(winner->wait(15000));
    removeGuardSet();
  }
}

// Waits until pid holds the guard set taken, as a start that took it does.
bool holdsGuard(pid_t pid) {
  return eventually(
      [pid] {
        const int id = guardSet();
        return id >= 0 && semctl(id, 0, GETVAL) == 0 && semctl(id, 0, GETPID) == pid;
      },
      15000, 10);
}

// A start of the server program by uid 65534 that takes the guard and
// accepts nothing where a root start listens: the program itself on
// sockets of its own (kept running, or stopped with SIGSTOP), or run with a
// preloaded library that takes the guard and never lets it reach main. None
// keeps root's start out once the grace has passed: the set is removed,
// naming its holder, and root's server serves.
TEST(ServerProgram, AHolderThatAcceptsNothingKeepsNoServerOut) {
  ASSERT_EQ(mkdir("/var/tmp/ryl", 0755), 0);  // root's, as the boot leaves it made
  ASSERT_EQ(mkdir("/tmp/own", 0755), 0);
  ASSERT_EQ(chown("/tmp/own", 65534, 65534), 0);
  std::ofstream("/tmp/own.ini") << "[rylserver]\nTcpListenPort = 9981\nUdpListenPort = 38881\nDomainPath = "
                                   "/tmp/own/rylserver\n";
  enum class Holder { kOwnSockets, kStopped, kPreloaded };
  struct Case {
    const char* name;
    Holder holder;
  };
  const Case cases[] = {
      {"the program on sockets of its own", Holder::kOwnSockets},
      {"the program on sockets of its own, stopped", Holder::kStopped},
      {"a preloaded library that takes the guard and never reaches main", Holder::kPreloaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.holder == Holder::kPreloaded && kSanitized) {
      // A sanitizer's runtime must be the first library of the process.
      continue;
    }
    TestProcess::Options o;
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    if (c.holder == Holder::kPreloaded) {
      o.args.insert(o.args.end(), {"/usr/bin/env", "LD_PRELOAD=" GUARD_HOLDER_LIB, kServer});
    } else {
      o.args.insert(o.args.end(), {kServer, "--config", "/tmp/own.ini"});
    }
    TestProcess holder("/usr/bin/setpriv", o);
    ASSERT_TRUE(holdsGuard(holder.pid())) << holder.output();
    if (c.holder != Holder::kPreloaded) {
      ASSERT_TRUE(serving(9981)) << holder.output();
    }
    if (c.holder == Holder::kStopped) holder.kill(SIGSTOP);
    const int id = guardSet();
    char head[160];
    snprintf(head, sizeof head, "semaphore key %x (id %d, mode 640) of %s was last taken by pid %d, which runs ",
             static_cast<unsigned>(guardKey()), id, userText(65534).c_str(), static_cast<int>(holder.pid()));
    const std::string line = head + kServer +
                             ", and nothing accepted connections at /var/tmp/ryl/rylserver or TCP port 9999 within "
                             "5 s: no server holds it, removed";
    auto server = startServer();
    ASSERT_NE(server->waitFor(line, 20000), std::string::npos) << line << "\nin:\n" << server->output();
    ASSERT_TRUE(serving()) << server->output();
    EXPECT_TRUE(echoes()) << server->output();
    EXPECT_EQ(server->output().find("is runing"), std::string::npos) << server->output();
    EXPECT_EQ(semctl(guardSet(), 0, GETPID), server->pid()) << "root's server holds a set of its own";
    server->kill(SIGTERM);
    EXPECT_TRUE(server->wait(15000));
    holder.kill(SIGKILL);
    ASSERT_TRUE(holder.wait(15000));
    removeGuardSet();
  }
}

// Under the platform's unprivileged user, another user's program (uid 4242
// here) that makes a set at the guard key open to all (0666), takes it once
// and lives on cannot be looked at, and may not be removed. It keeps the
// server out no longer: once nothing has accepted at the server's sockets
// within the grace, the server starts without the guard and names the
// holder; its own sockets keep a second start out, as root's too.
TEST(ServerProgram, AnotherUsersOpenSetKeepsNoUnprivilegedServerOut) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  if (other == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(4242) != 0 || setuid(4242) != 0) _exit(200);
    int id = semget(guardKey(), 1, IPC_CREAT | IPC_EXCL | 0666);
    union {
      int val;
      void* unused;
    } one = {1};
    struct sembuf take = {0, -1, 0};
    if (id < 0 || semctl(id, 0, SETVAL, one) != 0 || semop(id, &take, 1) != 0) _exit(201);
    if (write(ready[1], "k", 1) != 1) _exit(202);
    for (;;) pause();
  }
  close(ready[1]);
  char k = 0;
  ASSERT_EQ(read(ready[0], &k, 1), 1) << "the other user's program took the set";
  close(ready[0]);
  const int id = guardSet();
  char head[200];
  snprintf(head, sizeof head,
           "semaphore key %x (id %d, mode 666) of uid 4242 (?) was last taken by pid %d, whose program uid 65534 may "
           "not look at (Permission denied), and nothing accepted connections at ",
           static_cast<unsigned>(guardKey()), id, static_cast<int>(other));
  const std::string line = std::string(head) +
                           "/var/tmp/ryl/rylserver or TCP port 9999 within 5 s: no server holds it, but uid 65534 "
                           "may not remove it (as uid 4242 or root: ipcrm -s " +
                           std::to_string(id) +
                           "); started without it; a second start finds this server accepting there and stops";
  auto server = startServerAs(65534, 65534);
  EXPECT_NE(server->waitFor(line, 20000), std::string::npos) << line << "\nin:\n" << server->output();
  ASSERT_TRUE(serving()) << server->output();
  EXPECT_TRUE(echoes()) << server->output();
  EXPECT_EQ(server->output().find("taken for a running server"), std::string::npos) << server->output();
  for (unsigned uid : {65534u, 0u}) {
    SCOPED_TRACE(uid);
    auto second = uid == 0 ? startServer() : startServerAs(uid, uid);
    ASSERT_TRUE(second->wait(15000)) << second->output();
    EXPECT_EQ(second->exitCode(), 255);
    EXPECT_NE(second->output().find("process " + kServer + " is runing"), std::string::npos) << second->output();
  }
  EXPECT_TRUE(echoes()) << server->output();
  EXPECT_EQ(guardSet(), id) << "the other user's set is left as it was";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// A process of uid that, as asked, makes the guard's set open to all (0666)
// and takes it with undo as a server does, and listens on 127.0.0.1:9999;
// then it waits to be killed. Its pid once it has done so, or -1.
pid_t otherUsersProcess(unsigned uid, bool holds, bool listens) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(200);
    if (holds) {
      int id = semget(guardKey(), 1, IPC_CREAT | IPC_EXCL | 0666);
      union {
        int val;
        void* unused;
      } one = {1};
      struct sembuf take = {0, -1, SEM_UNDO};
      if (id < 0 || semctl(id, 0, SETVAL, one) != 0 || semop(id, &take, 1) != 0) _exit(201);
    }
    if (listens) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(9999);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) _exit(202);
    }
    if (write(ready[1], "k", 1) != 1) _exit(203);
    for (;;) pause();
  }
  close(ready[1]);
  char k = 0;
  const bool ok = pid > 0 && read(ready[0], &k, 1) == 1;
  close(ready[0]);
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ok ? pid : -1;
}

// The platform's user `ryl` as uid and gid 4243, named in this sandbox's
// user database (its copy bound over /etc's, inside the mount namespace).
void namePlatformUser() {
  for (const char* db : {"passwd", "group"}) {
    const std::string file = std::string("/etc/") + db, copy = std::string("/tmp/") + db;
    ASSERT_EQ(system(("cp " + file + " " + copy).c_str()), 0);
    std::ofstream(copy, std::ios::app) << (std::string(db) == "passwd" ? "ryl:x:4243:4243::/:/usr/sbin/nologin\n"
                                                                       : "ryl:x:4243:\n");
    ASSERT_EQ(mount(copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  }
}

// TCP 9999 and /var/tmp/ryl/rylserver are places any local user may listen
// at first. A start whose configuration has sockets of its own elsewhere
// (TCP 9998 here) counts a listener at them only when it runs this program
// as root, as the start's own user or as the platform's user `ryl`; one it
// may not look at does not count. So another user who holds the guard and
// listens on 127.0.0.1:9999, in one process or two or with the installed
// program itself, keeps no server off TCP 9998; a server of the start's own
// user or of the platform's user on 9999 still stops the start.
TEST(ServerProgram, TheDefaultSocketsCountOnlyForAServerOfThisProgram) {
  // The platform's user, named in this sandbox's user database.
  namePlatformUser();
  if (::testing::Test::HasFatalFailure()) return;
  constexpr unsigned kOther = 4242, kPlatform = 4243, kNobody = 65534;
  std::ofstream("/tmp/start.ini") << "[rylserver]\nTcpListenPort = 9998\nUdpListenPort = 38885\n";
  std::ofstream("/tmp/own.ini") << "[rylserver]\nTcpListenPort = 9999\nUdpListenPort = 38881\nDomainPath = "
                                   "/tmp/own/rylserver\n";
  // A server on the default unix socket alone, and a start apart from it.
  std::ofstream("/tmp/socket.ini") << "[rylserver]\nTcpListenPort = 9981\nUdpListenPort = 38882\n";
  std::ofstream("/tmp/apart.ini") << "[rylserver]\nTcpListenPort = 9998\nUdpListenPort = 38885\nDomainPath = "
                                     "/tmp/apart/rylserver\n";
  ASSERT_EQ(mkdir("/tmp/own", 0755), 0);
  enum class Listener { kOneProcess, kTwoProcesses, kProgram, kProgramOnTheSocket };
  struct Case {
    const char* name;
    Listener listener;
    unsigned listenerUid;
    unsigned starter;  // 0 root, else the uid the start runs as
    bool starts;
  };
  const Case cases[] = {
      {"another user's one process holds the set and listens; a root start", Listener::kOneProcess, kOther, 0, true},
      {"another user's two processes, one holds the set, one listens; a root start", Listener::kTwoProcesses, kOther, 0,
       true},
      {"the installed program run by another user on 9999; a root start", Listener::kProgram, kOther, 0, true},
      {"another user's one process, which an unprivileged start may not look at", Listener::kOneProcess, kOther,
       kNobody, true},
      {"a root server on 9999; a root start", Listener::kProgram, 0, 0, false},
      {"an unprivileged server on 9999; a start of the same user", Listener::kProgram, kNobody, kNobody, false},
      {"the platform user's server on 9999; a root start", Listener::kProgram, kPlatform, 0, false},
      {"a root server on /var/tmp/ryl/rylserver (TCP 9981); a root start with a socket of its own",
       Listener::kProgramOnTheSocket, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The socket directory as the start's user may use it; the listening
    // program's own socket elsewhere.
    ASSERT_EQ(system("rm -rf /var/tmp/ryl"), 0);
    ASSERT_EQ(mkdir("/var/tmp/ryl", 0755), 0);
    ASSERT_EQ(chown("/var/tmp/ryl", c.starter, c.starter), 0);
    ASSERT_EQ(chown("/tmp/own", c.listenerUid, c.listenerUid), 0);
    std::vector<pid_t> others;
    std::unique_ptr<TestProcess> program;
    switch (c.listener) {
      case Listener::kOneProcess:
        others.push_back(otherUsersProcess(c.listenerUid, true, true));
        break;
      case Listener::kTwoProcesses:
        others.push_back(otherUsersProcess(c.listenerUid, true, false));
        others.push_back(otherUsersProcess(c.listenerUid, false, true));
        break;
      case Listener::kProgram:
      case Listener::kProgramOnTheSocket: {
        const bool onTheSocket = c.listener == Listener::kProgramOnTheSocket;
        program = startServerAs(c.listenerUid, c.listenerUid, onTheSocket ? "/tmp/socket.ini" : "/tmp/own.ini");
        ASSERT_TRUE(holdsGuard(program->pid())) << program->output();
        ASSERT_TRUE(serving(onTheSocket ? 9981 : 9999)) << program->output();
        ASSERT_TRUE(eventually(
            [onTheSocket] {
              int fd = unixConnect(onTheSocket ? "/var/tmp/ryl/rylserver" : "/tmp/own/rylserver");
              if (fd >= 0) close(fd);
              return fd >= 0;
            },
            10000, 10))
            << program->output();
        break;
      }
    }
    for (pid_t pid : others) ASSERT_GT(pid, 0) << "the other user's process is ready";
    ASSERT_GE(guardSet(), 0);
    auto start = startServerAs(c.starter, c.starter,
                               c.listener == Listener::kProgramOnTheSocket ? "/tmp/apart.ini" : "/tmp/start.ini");
    if (c.starts) {
      // Each row goes on to its clean-up, so that every row is reported.
      EXPECT_TRUE(serving(9998) && echoes(9998)) << start->output();
      const std::string users = c.starter == 0 ? "root or ryl" : "root, uid " + std::to_string(c.starter) + " or ryl";
      EXPECT_NE(start->output().find("TCP port 9998 or TCP port 9999 (whose listener is not known to run this program "
                                     "as " +
                                     users + ")"),
                std::string::npos)
          << start->output();
      EXPECT_EQ(start->output().find("is runing"), std::string::npos) << start->output();
      start->kill(SIGTERM);
      EXPECT_TRUE(start->wait(15000)) << start->output();
    } else {
      const bool ended = start->wait(15000);
      EXPECT_TRUE(ended) << start->output();
      EXPECT_NE(start->output().find("process " + kServer + " is runing"), std::string::npos) << start->output();
      EXPECT_LT(tcpConnect(9998), 0) << "nothing serves";
      if (ended) {
        EXPECT_EQ(start->exitCode(), 255);
      } else {
        start->kill(SIGTERM);
        EXPECT_TRUE(start->wait(15000)) << start->output();
      }
      EXPECT_EQ(semctl(guardSet(), 0, GETPID), program->pid()) << "the running server's set is kept";
      EXPECT_TRUE(echoes(c.listener == Listener::kProgramOnTheSocket ? 9981 : 9999)) << program->output();
    }
    for (pid_t pid : others) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (program) {
      program->kill(SIGTERM);
      ASSERT_TRUE(program->wait(15000)) << program->output();
    }
    // Its commands may hold its listener a moment longer.
    ASSERT_TRUE(eventually(
        [] {
          int fd = tcpConnect(9999);
          if (fd >= 0) close(fd);
          return fd < 0;
        },
        15000, 10));
    removeGuardSet();
  }
}

// /var/tmp/ryl as the installed tmpfiles.d entry makes it at boot: the
// platform's user's (here uid 4243, named in this sandbox's user database),
// there before any other user could make it. A root start accepts it, and
// another user (uid 65534) can no longer make the directory first. Made by
// that other user instead (no boot-time entry, say), it still keeps root's
// start out, until systemd-tmpfiles --create, as the install runs it, gives
// it to the platform's user.
TEST(ServerProgram, TheSocketDirectoryMadeAtBootIsAcceptedByARootStart) {
  namePlatformUser();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string tmpfiles = "systemd-tmpfiles --create " RYL_TMPFILES_ENTRY;
  auto mkdirAs = [](unsigned uid) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(200);
      _exit(mkdir("/var/tmp/ryl", 0755) == 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto rootStart = [](bool serves) {
    auto server = startServer();
    if (serves) {
      EXPECT_TRUE(serving()) << server->output();
      EXPECT_TRUE(echoes()) << server->output();
    } else {
      ASSERT_TRUE(server->wait(15000)) << server->output();
      EXPECT_EQ(server->exitCode(), 255);
      EXPECT_NE(server->output().find("socket directory /var/tmp/ryl/ is not safe to use: is owned by another user"),
                std::string::npos)
          << server->output();
    }
  };
  struct stat st;
  {
    SCOPED_TRACE("made at boot");
    ASSERT_EQ(system(tmpfiles.c_str()), 0);
    ASSERT_EQ(lstat("/var/tmp/ryl", &st), 0);
    EXPECT_EQ(st.st_uid, 4243u);
    EXPECT_EQ(st.st_gid, 4243u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(mkdirAs(65534), EEXIST) << "another user cannot make it first";
    rootStart(true);
  }
  ASSERT_EQ(system("rm -rf /var/tmp/ryl"), 0);
  {
    SCOPED_TRACE("made by another user first");
    ASSERT_EQ(mkdirAs(65534), 0);
    rootStart(false);
    ASSERT_EQ(system(tmpfiles.c_str()), 0);
    ASSERT_EQ(lstat("/var/tmp/ryl", &st), 0);
    EXPECT_EQ(st.st_uid, 4243u) << "given to the platform's user";
    rootStart(true);
  }
}

// An interactive shell with job control on a pseudo-terminal, without line
// editing, so that the terminal's modes are the ones its jobs leave.
std::unique_ptr<TestProcess> interactiveShell() {
  TestProcess::Options o;
  o.terminal = true;
  o.args = {"--norc", "--noprofile", "--noediting", "-i"};
  o.env = {"PS1=$ ", "TERM=dumb"};
  return std::make_unique<TestProcess>("/bin/bash", o);
}

// The number the shell printed after `mark`, or -1.
int numberAfter(TestProcess& shell, const std::string& mark, size_t from = 0) {
  int n = -1;
  eventually(
      [&] {
        const std::string out = shell.output();
        for (size_t at = out.find(mark, from); at != std::string::npos; at = out.find(mark, at + 1)) {
          const size_t digits = at + mark.size();
          if (digits < out.size() && isdigit(static_cast<unsigned char>(out[digits]))) {
            n = atoi(out.c_str() + digits);
            return true;
          }
        }
        return false;
      },
      15000, 20);
  return n;
}

// The server's console reads keys, in raw mode, or has left the terminal to
// the shell, as it was.
bool consoleHasTerminal(TestProcess& p, bool has) {
  return eventually(
      [&] {
        struct termios t;
        if (tcgetattr(p.terminalFd(), &t) != 0) return false;
        return has == !(t.c_lflag & (ICANON | ECHO));
      },
      10000, 20);
}

// A process's state letter and session from /proc, or false when it is gone.
bool procStat(pid_t pid, char* state, pid_t* session) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t name = text.rfind(')');  // the name may hold spaces and parentheses
  if (name == std::string::npos) return false;
  int ppid = 0, pgrp = 0, sid = 0;
  if (sscanf(text.c_str() + name + 1, " %c %d %d %d", state, &ppid, &pgrp, &sid) != 4) return false;
  *session = sid;
  return true;
}

bool running(pid_t pid) {
  char state = 0;
  pid_t session = 0;
  return procStat(pid, &state, &session) && state != 'Z';
}

// Ends every job of the shell's session when the test ends, however it
// ends: a job left behind (stopped, too) holds the terminal open, and the
// shell's reader would wait for it.
struct SessionJobs {
  pid_t session;
  ~SessionJobs() {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
      pid_t pid = atoi(e->d_name);
      char state = 0;
      pid_t sid = 0;
      if (pid > 0 && pid != session && procStat(pid, &state, &sid) && sid == session) kill(pid, SIGKILL);
    }
    closedir(d);
  }
};

// Started in the background of an interactive shell, the server serves and
// leaves the terminal to the shell; SIGTERM stops it in order. Also where
// the terminal stops background jobs that write to it (stty tostop): the
// server's log lines do not stop it.
TEST(ServerProgram, BackgroundJobServesAndStopsOnSigterm) {
  for (const char* modes : {"-tostop", "tostop"}) {
    SCOPED_TRACE(modes);
    auto shell = interactiveShell();
    SessionJobs jobs{shell->pid()};
    shell->type(std::string("stty ") + modes + "; " + kServer + " & echo \"pid=$!\"; wait $!; echo \"status=$?\"\n");
    const int pid = numberAfter(*shell, "pid=");
    ASSERT_GT(pid, 0) << shell->output();
    ASSERT_TRUE(serving()) << shell->output();
    // The console starts once the server serves: give it the time to reach
    // the terminal, which a job in the background must leave alone.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(echoes()) << shell->output();
    EXPECT_TRUE(consoleHasTerminal(*shell, false)) << "the shell's modes are kept";
    kill(pid, SIGTERM);
    EXPECT_EQ(numberAfter(*shell, "status="), 0) << shell->output();
    EXPECT_NE(shell->output().find("signal 15 received, stopping"), std::string::npos) << shell->output();
    EXPECT_NE(shell->output().find("RylServer is stop......"), std::string::npos);
    EXPECT_FALSE(running(pid));
  }
}

// A background server goes to the foreground and back as a shell job: fg
// brings its console back, Ctrl-Z then bg leave it serving in the background
// with the shell's terminal as the shell set it, and q at the console ends it.
TEST(ServerProgram, BackgroundJobAndItsConsole) {
  auto shell = interactiveShell();
  SessionJobs jobs{shell->pid()};
  shell->type(kServer + " & echo \"pid=$!\"\n");
  const int pid = numberAfter(*shell, "pid=");
  ASSERT_GT(pid, 0) << shell->output();
  ASSERT_TRUE(serving()) << shell->output();
  std::this_thread::sleep_for(1s);  // as above: the console has started
  ASSERT_TRUE(echoes()) << shell->output();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    shell->type("fg\n");
    ASSERT_TRUE(consoleHasTerminal(*shell, true)) << shell->output();
    size_t mark = shell->output().size();
    shell->type("\n");
    EXPECT_NE(shell->waitFor(">>>", 10000, mark), std::string::npos) << shell->output();
    mark = shell->output().size();
    shell->type("h");
    EXPECT_NE(shell->waitFor("Q/q: Exit", 10000, mark), std::string::npos) << shell->output();
    mark = shell->output().size();
    shell->type("\x1a");  // Ctrl-Z
    ASSERT_NE(shell->waitFor("Stopped", 10000, mark), std::string::npos) << shell->output();
    shell->type("bg\n");
    EXPECT_TRUE(echoes()) << shell->output();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(consoleHasTerminal(*shell, false)) << "in the background the console leaves the terminal alone";
  }
  shell->type("fg\n");
  ASSERT_TRUE(consoleHasTerminal(*shell, true)) << shell->output();
  size_t mark = shell->output().size();
  shell->type("q");
  EXPECT_NE(shell->waitFor("Exiting...", 10000, mark), std::string::npos) << shell->output();
  shell->type("echo \"status=$?\"\n");
  EXPECT_EQ(numberAfter(*shell, "status=", mark), 0) << shell->output();
  EXPECT_TRUE(consoleHasTerminal(*shell, false)) << "the terminal is restored";
  EXPECT_FALSE(running(pid));
}

// A terminal that goes away (hung up) under the console leaves the server
// serving, and a stop signal still ends it in order.
TEST(ServerProgram, TerminalThatGoesAwayLeavesTheServerServing) {
  auto server = startServer(true);
  ASSERT_TRUE(serving()) << server->output();
  ASSERT_TRUE(consoleHasTerminal(*server, true)) << server->output();
  int slave = open(ptsname(server->terminalFd()), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(ioctl(slave, TIOCVHANGUP), 0) << strerror(errno);
  close(slave);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(echoes());
  EXPECT_FALSE(server->exited());
  server->kill(SIGTERM);
  ASSERT_TRUE(server->wait(15000));
  EXPECT_EQ(server->exitCode(), 0);
}

}  // namespace

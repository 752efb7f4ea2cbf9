// Port 200 through the real server: an upload over TCP, the file of one
// abandoned by its connection closed by the server, UDP refused, a FIFO at
// the target refused without holding up anyone, one address that holds
// only its share of the uploads; what a killed server leaves, whose a
// replaced file is, and a directory the server may not write.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"
#include "ryl/librylserver.h"
#include "server_process.h"
#include "temp_dir.h"

namespace {

using namespace rawsock;
using namespace std::chrono_literals;

std::string info(const std::string& name, const std::string& dir, uint32_t total) {
  return std::string(8, '\0') + '\x01' + static_cast<char>(name.size()) + static_cast<char>(dir.size()) + be32(total) +
         be32(8192) + be32(1) + name + dir;
}
std::string chunk(uint32_t seq, uint32_t ssrc, const std::string& data, bool mark) {
  return std::string(8, '\0') + static_cast<char>(mark ? 0x82 : 0x02) + be32(seq) + be32(ssrc) + data;
}
uint32_t wordOf(const std::string& reply, size_t at) {
  uint32_t v;
  memcpy(&v, reply.data() + at, 4);
  return ntohl(v);
}
// How many of the process's descriptors name a file in dir.
int openCount(pid_t pid, const std::string& dir) {
  int n = 0;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fdDir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    char target[PATH_MAX] = {0};
    if (readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind(dir + "/", 0) == 0) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

TEST(FileUpload, ThroughTheServer) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  const std::string dir = "/tmp/uploads";
  mkdir(dir.c_str(), 0755);

  int fd = tcpConnect(9999);
  ASSERT_TRUE(writeAll(fd, plainFrame(200, info("hello.txt", dir, 11))));
  std::string r = readFrame(fd, 5000);
  ASSERT_EQ(r.size(), 8u + 9u);
  ASSERT_EQ(r[8], '\x01');
  ASSERT_EQ(wordOf(r, 13), 0u);
  const uint32_t ssrc = wordOf(r, 9);
  ASSERT_TRUE(
      writeAll(fd, plainFrame(200, chunk(1, ssrc, "hello ", false)) + plainFrame(200, chunk(2, ssrc, "world", true))));
  EXPECT_EQ(readFrame(fd, 5000), plainFrame(200, std::string("\x02", 1) + be32(1) + be32(0)));
  EXPECT_EQ(readFrame(fd, 5000), plainFrame(200, std::string("\x82", 1) + be32(2) + be32(0)));
  std::ifstream in(dir + "/hello.txt");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "hello world");

  // Abandoned: its connection goes, and the server lets go of what it
  // wrote, which never becomes the file.
  ASSERT_TRUE(writeAll(fd, plainFrame(200, info("left.txt", dir, 100))));
  ASSERT_EQ(readFrame(fd, 5000).size(), 17u);
  EXPECT_EQ(openCount(server->pid(), dir), 1);
  close(fd);
  int open = 1;
  eventually(
      [&] {
        open = openCount(server->pid(), dir);
        return open == 0;
      },
      4000, 20);
  EXPECT_EQ(open, 0) << "the abandoned upload's file is still open";
  EXPECT_NE(access((dir + "/left.txt").c_str(), F_OK), 0);

  // Over UDP: no upload, no answer to whoever sent last.
  int udp = udpSocket();
  ASSERT_TRUE(sendTo(udp, 38898, plainFrame(200, info("udp.txt", dir, 1))));
  EXPECT_EQ(recvDatagram(udp, 500), "");
  EXPECT_NE(access((dir + "/udp.txt").c_str(), F_OK), 0);
  EXPECT_NE(server->waitFor("file upload over udp refused", 5000), std::string::npos) << "shown at loglevel error";
  close(udp);
}

// A FIFO named as the target, on as many connections as the server has
// connection threads and more: each is refused with 0x3000 at once, the
// FIFO stays, other clients over TCP and the unix socket are served
// meanwhile, and SIGTERM still stops the server.
TEST(FileUpload, AFifoHoldsUpNobody) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\nthreadNum = 4\n";
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  const std::string dir = "/tmp/fifo-uploads";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);

  std::vector<int> uploaders;
  for (int i = 0; i < 8; ++i) {
    int fd = i % 2 ? unixConnect("/var/tmp/ryl/rylserver") : tcpConnect(9999);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, plainFrame(200, info("pipe", dir, 5))));
    uploaders.push_back(fd);
  }
  for (size_t i = 0; i < uploaders.size(); ++i) {
    SCOPED_TRACE("uploader " + std::to_string(i));
    // A server that hangs on the first answers none: do not wait long for the rest.
    const std::string r = readFrame(uploaders[i], i == 0 ? 5000 : 1000);
    EXPECT_EQ(r.size(), 8u + 9u);
    if (r.size() != 8u + 9u) continue;
    EXPECT_EQ(r[8], '\x01');
    EXPECT_EQ(wordOf(r, 13), 0x3000u);
  }
  for (bool overUnix : {false, true}) {
    SCOPED_TRACE(overUnix ? "unix" : "tcp");
    int fd = overUnix ? unixConnect("/var/tmp/ryl/rylserver") : tcpConnect(9999);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, plainFrame(100, "still served")));
    EXPECT_EQ(readFrame(fd, 3000), plainFrame(100, "still served"));
    close(fd);
  }
  struct stat st = {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"pipe"});
  server->kill(SIGTERM);
  EXPECT_TRUE(server->wait(5000)) << "SIGTERM did not stop the server";
  for (int fd : uploaders) close(fd);
}

// An upload's information packet on fd; the reply's error (0: open, with its
// ssrc in *ssrc), or -1 for no reply.
int64_t startUpload(int fd, const std::string& name, const std::string& dir, uint32_t total, uint32_t* ssrc) {
  if (!writeAll(fd, plainFrame(200, info(name, dir, total)))) return -1;
  const std::string r = readFrame(fd, 5000);
  if (r.size() != 8u + 9u || r[8] != '\x01') return -1;
  if (ssrc) *ssrc = wordOf(r, 9);
  return wordOf(r, 13);
}

// Sixteen connections from one address, each with its four uploads open,
// would hold the whole table. The
// address gets its share and the others still upload: another address, a
// loopback and a unix-domain peer. Past its share the address is refused
// with 0x3000 and a line naming it; a completed upload and a closed
// connection give their places back.
TEST(FileUpload, OneAddressHoldsOnlyItsShareOfTheTable) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(system("ip addr add 10.77.0.3/24 dev ryl0"), 0) << "a second address in the sandbox";
  const std::string dir = "/tmp/shared-uploads";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  constexpr int kShare = 16;
  auto fromFirst = [] { return tcpConnectFrom("10.77.0.2", 9999, "10.77.0.2"); };

  std::vector<int> hog;
  std::vector<std::pair<int, uint32_t>> held;  // connection, ssrc
  for (int c = 0; c < 16; ++c) {
    hog.push_back(fromFirst());
    ASSERT_GE(hog.back(), 0);
    for (int i = 0; i < 4; ++i) {
      uint32_t ssrc = 0;
      const int64_t error = startUpload(hog.back(), "h" + std::to_string(c) + "-" + std::to_string(i), dir, 1, &ssrc);
      ASSERT_TRUE(error == 0 || error == 0x3000) << error;
      if (error == 0) held.emplace_back(hog.back(), ssrc);
    }
  }
  EXPECT_EQ(held.size(), static_cast<size_t>(kShare)) << "one address held that many of the 64 uploads";
  ASSERT_GE(held.size(), 8u);
  EXPECT_NE(server->waitFor("upload refused: 16 uploads open from 10.77.0.2 already", 5000), std::string::npos)
      << server->output();

  struct Other {
    const char* name;
    int fd;
  } others[] = {
      {"another-address", tcpConnectFrom("10.77.0.3", 9999, "10.77.0.2")},
      {"loopback", tcpConnect(9999)},
      {"unix-domain", unixConnect("/var/tmp/ryl/rylserver")},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    ASSERT_GE(o.fd, 0);
    const std::string name = o.name;
    uint32_t ssrc = 0;
    ASSERT_EQ(startUpload(o.fd, name, dir, 5, &ssrc), 0);
    ASSERT_TRUE(writeAll(o.fd, plainFrame(200, chunk(1, ssrc, "12345", true))));
    EXPECT_EQ(readFrame(o.fd, 5000), plainFrame(200, std::string("\x82", 1) + be32(1) + be32(0)));
    std::ifstream in(dir + "/" + name);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "12345");
    close(o.fd);
  }

  // A completed upload gives its place back, and only its own.
  ASSERT_TRUE(writeAll(held[0].first, plainFrame(200, chunk(1, held[0].second, "x", true))));
  EXPECT_EQ(readFrame(held[0].first, 5000), plainFrame(200, std::string("\x82", 1) + be32(1) + be32(0)));
  int late = fromFirst();
  EXPECT_EQ(startUpload(late, "after-complete", dir, 1, nullptr), 0);
  EXPECT_EQ(startUpload(late, "no-room", dir, 1, nullptr), 0x3000);
  // A closed connection gives its four back (its loop ends them at the close).
  ASSERT_EQ(held[4].first, hog[1]);
  close(hog[1]);
  hog[1] = -1;
  int afterClose = fromFirst();
  int64_t error = -1;
  EXPECT_TRUE(eventually(
      [&] {
        error = startUpload(afterClose, "after-close", dir, 1, nullptr);
        return error == 0;
      },
      5000, 50))
      << error;
  for (int i = 1; i < 4; ++i) EXPECT_EQ(startUpload(afterClose, "after-close" + std::to_string(i), dir, 1, nullptr), 0);
  int beyond = fromFirst();
  EXPECT_EQ(startUpload(beyond, "beyond", dir, 1, nullptr), 0x3000) << "more places came back than ended";
  for (int fd : hog) {
    if (fd >= 0) close(fd);
  }
  for (int fd : {late, afterClose, beyond}) close(fd);
}

// Four addresses, each within its share (four connections of four uploads),
// would hold all 64 places: the network gets 56 of them, and the 8 left are
// for loopback and unix-domain peers, who finish uploads meanwhile. Past
// those a local peer is refused too.
TEST(FileUpload, LocalPeersKeepPlacesOfTheirOwn) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  const char* const addresses[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"};
  for (const char* a : {"10.77.0.3", "10.77.0.4", "10.77.0.5"}) {
    ASSERT_EQ(system(("ip addr add " + std::string(a) + "/24 dev ryl0").c_str()), 0) << a;
  }
  const std::string dir = "/tmp/reserved-uploads";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::vector<int> network;
  int open = 0, refused = 0;
  for (const char* a : addresses) {
    for (int c = 0; c < 4; ++c) {
      network.push_back(tcpConnectFrom(a, 9999, "10.77.0.2"));
      ASSERT_GE(network.back(), 0);
      for (int i = 0; i < 4; ++i) {
        const std::string name = std::string(a) + "-" + std::to_string(c) + "-" + std::to_string(i);
        const int64_t error = startUpload(network.back(), name, dir, 1, nullptr);
        ASSERT_TRUE(error == 0 || error == 0x3000) << error;
        (error == 0 ? open : refused) += 1;
      }
    }
  }
  EXPECT_EQ(open, 56) << "the network held that many of the 64 places";
  EXPECT_EQ(refused, 8);
  EXPECT_NE(server->waitFor("upload refused: 56 uploads open already, the other 8 are kept for loopback and "
                            "unix-domain peers",
                            5000),
            std::string::npos)
      << server->output();

  struct Local {
    const char* name;
    int fd;
  } locals[] = {
      {"loopback", tcpConnect(9999)},
      {"unix-domain", unixConnect("/var/tmp/ryl/rylserver")},
  };
  for (const Local& l : locals) {
    SCOPED_TRACE(l.name);
    ASSERT_GE(l.fd, 0);
    // Three open, a fourth written whole.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(startUpload(l.fd, std::string(l.name) + "-held" + std::to_string(i), dir, 1, nullptr), 0) << i;
    }
    const std::string name = l.name;
    uint32_t ssrc = 0;
    ASSERT_EQ(startUpload(l.fd, name, dir, 5, &ssrc), 0);
    ASSERT_TRUE(writeAll(l.fd, plainFrame(200, chunk(1, ssrc, "12345", true))));
    EXPECT_EQ(readFrame(l.fd, 5000), plainFrame(200, std::string("\x82", 1) + be32(1) + be32(0)));
    std::ifstream in(dir + "/" + name);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "12345");
  }
  // The completed ones gave their places back: 62 are open, two places are left.
  int more = tcpConnect(9999);
  EXPECT_EQ(startUpload(more, "more0", dir, 1, nullptr), 0);
  EXPECT_EQ(startUpload(more, "more1", dir, 1, nullptr), 0);
  EXPECT_EQ(startUpload(more, "none left", dir, 1, nullptr), 0x3000) << "the table holds 64";
  EXPECT_NE(server->waitFor("upload refused: 64 uploads open already", 5000), std::string::npos) << server->output();
  for (int fd : network) close(fd);
  for (const Local& l : locals) close(l.fd);
  close(more);
}

// One upload on a connection of its own. start and send answer the reply's
// error field, kNoAnswer when no reply came.
class Uploader {
 public:
  static constexpr uint32_t kNoAnswer = 0xFFFFFFFF;
  explicit Uploader(uint16_t port = 9999) : m_fd(tcpConnect(port)) {}
  ~Uploader() { hangUp(); }
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  uint32_t start(const std::string& name, const std::string& dir, uint32_t total) {
    const std::string r = ask(info(name, dir, total));
    if (r.size() != 17 || r[8] != '\x01') return kNoAnswer;
    m_ssrc = wordOf(r, 9);
    return wordOf(r, 13);
  }
  uint32_t send(const std::string& data, bool mark) {
    const std::string r = ask(chunk(++m_seq, m_ssrc, data, mark));
    return r.size() == 17 ? wordOf(r, 13) : kNoAnswer;
  }
  void hangUp() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  std::string ask(const std::string& payload) {
    if (m_fd < 0 || !writeAll(m_fd, plainFrame(200, payload))) return "";
    return readFrame(m_fd, 5000);
  }
  int m_fd;
  uint32_t m_ssrc = 0, m_seq = 0;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct stat statOf(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st;
}

// Runs fn in a child as uid:gid with no other groups: its exit code, or -1.
int asUser(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// 0 when the file reads as text, 1 when it reads otherwise, 2 when it
// cannot be opened.
int readsAs(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  std::string got(text.size() + 1, '\0');
  const ssize_t n = read(fd, &got[0], got.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size()) && got.compare(0, text.size(), text) == 0 ? 0 : 1;
}

// Whether the file system of dir makes unnamed files (O_TMPFILE).
bool makesUnnamedFiles(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A directory on a file system that makes no unnamed files: bindfs (a FUSE
// file system, installed by scripts/install-deps) over a directory of the
// sandbox's tmpfs. Needs root.
class NoUnnamedFiles {
 public:
  explicit NoUnnamedFiles(const std::string& at) : m_at(at) {
    const std::string back = at + "-back";
    m_mounted = mkdir(back.c_str(), 0755) == 0 && mkdir(at.c_str(), 0755) == 0 &&
                system(("bindfs " + back + " " + at).c_str()) == 0;
  }
  ~NoUnnamedFiles() {
    if (m_mounted) umount2(m_at.c_str(), MNT_DETACH);
  }
  bool mounted() const { return m_mounted; }

 private:
  std::string m_at;
  bool m_mounted = false;
};

// An application of the same user beside the server program: the embedded
// server in this process, on a port and socket of its own.
class EmbeddedServer {
 public:
  static constexpr uint16_t kPort = 9911;
  EmbeddedServer() {
    const char* ini = "/tmp/embedded.ini";
    std::ofstream(ini) << "[rylserver]\nloglevel = error\nTcpListenPort = 9911\nUdpListenPort = 38911\n"
                          "DomainPath = /var/tmp/ryl/embedded\n";
    if (librylserver_init(ini) != 0) return;
    m_server = librylserver_create(nullptr, nullptr, nullptr);
    m_ok = m_server != nullptr && librylserver_start(m_server) == 0;
  }
  ~EmbeddedServer() {
    if (m_server != nullptr) librylserver_stop(m_server);
    librylserver_finit();
  }
  bool ok() const { return m_ok; }

 private:
  void* m_server = nullptr;
  bool m_ok = false;
};

enum class Fs { Unnamed, Hidden };

class KilledServer : public ::testing::TestWithParam<Fs> {};

// A server killed in the middle of an upload leaves nothing that outlives
// it: where the file system makes unnamed files, nothing unfinished ever has
// a name; elsewhere the hidden file goes at the next upload into that
// directory, by the next server. A live writer's upload there (the embedded
// server of this process) and another user's leftover are left alone, and
// the file the killed upload would have replaced stays as it was.
TEST_P(KilledServer, LeavesNothingThatOutlivesIt) {
  const bool unnamed = GetParam() == Fs::Unnamed;
  if (!unnamed && geteuid() != 0) GTEST_SKIP() << "needs root to mount a FUSE file system";
  const std::string dir = "/tmp/killed-uploads";
  std::unique_ptr<NoUnnamedFiles> fuse;
  if (unnamed) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  } else {
    fuse = std::make_unique<NoUnnamedFiles>(dir);
    ASSERT_TRUE(fuse->mounted()) << "bindfs did not mount";
  }
  ASSERT_EQ(makesUnnamedFiles(dir), unnamed) << "not the file system this case is about";

  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  EmbeddedServer embedded;
  ASSERT_TRUE(embedded.ok());
  spit(dir + "/kept.txt", "old content");
  std::set<std::string> stays = {"kept.txt"};
  if (geteuid() == 0) {
    const std::string theirs = ".ryl-upload.7.7.theirs.txt";
    spit(dir + "/" + theirs, "another user's");
    ASSERT_EQ(chown((dir + "/" + theirs).c_str(), 65534, 65534), 0);
    stays.insert(theirs);
  }

  auto first = startRylServer();
  ASSERT_NE(first, nullptr);
  Uploader killed;
  ASSERT_EQ(killed.start("kept.txt", dir, 12), 0u);
  ASSERT_EQ(killed.send("fresh", false), 0u);
  Uploader live(EmbeddedServer::kPort);
  ASSERT_EQ(live.start("live.txt", dir, 12), 0u);
  ASSERT_EQ(live.send("live ", false), 0u);
  const std::set<std::string> during = namesIn(dir);
  std::string liveHidden;
  for (const std::string& n : during) {
    if (n.rfind(".ryl-upload.", 0) == 0 && n.size() > 9 && n.compare(n.size() - 9, 9, ".live.txt") == 0) liveHidden = n;
  }
  if (unnamed) {
    EXPECT_EQ(during, stays) << "an unfinished upload has a name";
  } else {
    EXPECT_EQ(during.size(), stays.size() + 2) << "not one hidden file for each upload";
    EXPECT_FALSE(liveHidden.empty());
  }
  first->kill(SIGKILL);
  ASSERT_TRUE(first->wait(5000));
  first.reset();
  killed.hangUp();

  auto second = startRylServer();
  ASSERT_NE(second, nullptr);
  Uploader next;
  ASSERT_EQ(next.start("next.txt", dir, 4), 0u);
  EXPECT_EQ(next.send("next", true), 0u);
  std::set<std::string> expect = stays;
  expect.insert("next.txt");
  if (!liveHidden.empty()) expect.insert(liveHidden);
  EXPECT_EQ(namesIn(dir), expect) << "the killed server's upload outlived it, or something else went";
  EXPECT_EQ(slurp(dir + "/kept.txt"), "old content");

  EXPECT_EQ(live.send("goes on", true), 0u) << "the live upload was cut short";
  expect.erase(liveHidden);
  expect.insert("live.txt");
  EXPECT_EQ(namesIn(dir), expect);
  EXPECT_EQ(slurp(dir + "/live.txt"), "live goes on");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KilledServer, ::testing::Values(Fs::Unnamed, Fs::Hidden),
                         [](const ::testing::TestParamInfo<Fs>& p) {
                           return p.param == Fs::Unnamed ? "WithUnnamedFiles" : "WithoutUnnamedFiles";
                         });

// A server running as root that replaces another user's file leaves it
// that user's: owner, group and permission bits as they were, so that its
// owner can still read it.
TEST(FileUpload, AReplacedFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root may give a file to another user";
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  const std::string dir = "/tmp/owned";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string target = dir + "/theirs.txt";
  spit(target, "their old content");
  ASSERT_EQ(chown(target.c_str(), 65534, 65533), 0);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const ino_t before = statOf(target).st_ino;

  Uploader up;
  ASSERT_EQ(up.start("theirs.txt", dir, 11), 0u);
  ASSERT_EQ(up.send("new content", true), 0u);
  const struct stat st = statOf(target);
  EXPECT_NE(st.st_ino, before) << "written in place, not replaced";
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0600));
  EXPECT_EQ(asUser(65534, 65533, [&] { return readsAs(target, "new content"); }), 0)
      << "its owner cannot read it (2: cannot open, 1: other content)";
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"theirs.txt"});
}

// Whose the new file is when the name uploaded over is one of several
// names of another user's file: a user (65533) links a file of 65534's
// that anyone may write into a directory of its own and uploads over that
// name; the root server must not hand the new file, with the uploader's
// content, to 65534 (no user may give a file away). The owner is kept for
// a file's only name, and where the owner owns the directory; 65534's file
// under its own name stays as it was.
TEST(FileUpload, AnotherNameOfAFileDoesNotGiveTheNewFileAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root may give a file to another user";
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  const uid_t owner = 65534, linker = 65533;
  const std::string ownersDir = "/tmp/owners", linkersDir = "/tmp/linkers";
  ASSERT_EQ(mkdir(ownersDir.c_str(), 0755), 0);
  ASSERT_EQ(chown(ownersDir.c_str(), owner, owner), 0);
  ASSERT_EQ(mkdir(linkersDir.c_str(), 0755), 0);
  ASSERT_EQ(chown(linkersDir.c_str(), linker, linker), 0);

  enum class Target { OnlyName, LinkInLinkersDir, LinkInOwnersDir };
  struct Case {
    const char* what;
    Target target;
    uid_t newOwner;
  };
  const Case cases[] = {
      {"the file's only name, in another's directory", Target::OnlyName, owner},
      {"a second name in the linker's directory", Target::LinkInLinkersDir, 0},
      {"a second name in the owner's directory", Target::LinkInOwnersDir, owner},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = ownersDir + "/file" + std::to_string(++n);
    spit(original, "owner's content");
    ASSERT_EQ(chown(original.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(original.c_str(), 0666), 0);
    std::string dir = ownersDir, name = "file" + std::to_string(n);
    if (c.target == Target::OnlyName) {
      dir = linkersDir;
      ASSERT_EQ(rename(original.c_str(), (dir + "/" + name).c_str()), 0);
    } else {
      name = "link" + std::to_string(n);
      if (c.target == Target::LinkInLinkersDir) dir = linkersDir;
      const std::string link = dir + "/" + name;
      // Made by a user who may: the linker in its own directory, the
      // owner in its.
      const uid_t by = c.target == Target::LinkInLinkersDir ? linker : owner;
      ASSERT_EQ(asUser(by, by, [&] { return ::link(original.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
      ASSERT_EQ(statOf(original).st_nlink, 2u);
    }
    const std::string path = dir + "/" + name;

    Uploader up;
    ASSERT_EQ(up.start(name, dir, 11), 0u);
    ASSERT_EQ(up.send("new content", true), 0u);
    const struct stat st = statOf(path);
    EXPECT_EQ(slurp(path), "new content");
    EXPECT_EQ(st.st_nlink, 1u) << "written into the linked file, not replaced";
    EXPECT_EQ(st.st_uid, c.newOwner);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.newOwner));
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0666));
    if (c.target != Target::OnlyName) {
      EXPECT_EQ(slurp(original), "owner's content");
      EXPECT_EQ(statOf(original).st_uid, owner);
    }
  }
}

// A server running as nobody, in a directory of root's that it may not
// write: a regular file there that it may write is written in place, the
// old content going only when the first byte comes (an upload that ends
// before leaves it; one that ends after leaves the bytes that came); a file
// it may not write, a link, a new name and a file another upload is
// writing are refused with 0x3000 and left as they were. Where it may
// write the directory, the file is replaced as anywhere else.
TEST(FileUpload, ADirectoryTheServerMayNotWriteIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the server runs as another user";
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  TestProcess::Options asNobody;
  asNobody.args = {"--reuid=65534", "--regid=65534", "--clear-groups", RYLSERVER_BIN};
  TestProcess server("/usr/bin/setpriv", asNobody);
  ASSERT_TRUE(rylServerServing(10000)) << server.output();
  const std::string dir = "/tmp/roots";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string outside = "/tmp/outside.txt";
  spit(outside, "outside");
  ASSERT_EQ(chmod(outside.c_str(), 0666), 0);
  const std::string old = "the old content";

  enum class Target { Nobodys, Roots, Link, None };
  enum class End { Completes, BeforeAByte, AfterAChunk, Refused };
  struct Case {
    const char* what;
    Target target;
    End end;
    std::string after;  // the content then; for None: no file
  };
  const Case cases[] = {
      {"completes", Target::Nobodys, End::Completes, "new content"},
      {"ends before a byte came", Target::Nobodys, End::BeforeAByte, old},
      {"ends after a chunk", Target::Nobodys, End::AfterAChunk, "new "},
      {"a file it may not write", Target::Roots, End::Refused, old},
      {"a link", Target::Link, End::Refused, ""},
      {"a new name", Target::None, End::Refused, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "file" + std::to_string(++n);
    const std::string path = dir + "/" + name;
    if (c.target == Target::Nobodys || c.target == Target::Roots) {
      spit(path, old);
      ASSERT_EQ(chmod(path.c_str(), 0640), 0);
      if (c.target == Target::Nobodys) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
    } else if (c.target == Target::Link) {
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    }
    const struct stat before = statOf(path);
    Uploader up;
    const uint32_t started = up.start(name, dir, 11);
    if (c.end == End::Refused) {
      EXPECT_EQ(started, 0x3000u);
    } else {
      ASSERT_EQ(started, 0u);
      if (c.end != End::BeforeAByte) {
        EXPECT_EQ(up.send("new ", false), 0u);
      }
      if (c.end == End::Completes) {
        EXPECT_EQ(up.send("content", true), 0u);
      }
      up.hangUp();
      EXPECT_TRUE(eventually([&] { return openCount(server.pid(), dir) == 0; }, 4000, 20)) << "still open";
    }
    if (c.target == Target::None) {
      EXPECT_NE(access(path.c_str(), F_OK), 0);
    } else if (c.target == Target::Link) {
      EXPECT_TRUE(S_ISLNK(statOf(path).st_mode));
      EXPECT_EQ(slurp(outside), "outside") << "written through the link";
    } else {
      EXPECT_EQ(slurp(path), c.after);
      const struct stat after = statOf(path);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
  }
  // One file, two uploads: the second is refused while the first writes.
  const std::string shared = dir + "/shared";
  spit(shared, old);
  ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
  Uploader first, second;
  ASSERT_EQ(first.start("shared", dir, 5), 0u);
  EXPECT_EQ(first.send("fir", false), 0u);
  EXPECT_EQ(second.start("shared", dir, 6), 0x3000u) << "two uploads wrote one file at once";
  EXPECT_EQ(first.send("st", true), 0u);
  EXPECT_EQ(slurp(shared), "first");
  std::set<std::string> names = {"shared"};
  for (int i = 1; i <= n; ++i) {
    if (cases[i - 1].target != Target::None) names.insert("file" + std::to_string(i));
  }
  EXPECT_EQ(namesIn(dir), names);

  // Where it may write the directory, the same file is replaced, not
  // written in place.
  const std::string own = "/tmp/nobodys";
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  spit(own + "/file", old);
  ASSERT_EQ(chown((own + "/file").c_str(), 65534, 65534), 0);
  const ino_t before = statOf(own + "/file").st_ino;
  Uploader replacing;
  ASSERT_EQ(replacing.start("file", own, 3), 0u);
  EXPECT_EQ(replacing.send("new", true), 0u);
  EXPECT_EQ(slurp(own + "/file"), "new");
  EXPECT_NE(statOf(own + "/file").st_ino, before);
  EXPECT_EQ(namesIn(own), std::set<std::string>{"file"});
}

}  // namespace

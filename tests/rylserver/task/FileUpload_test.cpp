// Port 200 through the real server: an upload over TCP, the file of one
// abandoned by its connection closed by the server, UDP refused, a FIFO at
// the target refused without holding up anyone, and one address that holds
// only its share of the uploads.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "raw_socket.h"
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

}  // namespace

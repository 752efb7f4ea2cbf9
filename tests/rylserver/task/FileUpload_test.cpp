// Port 200 through the real server: an upload over TCP, the file of one
// abandoned by its connection closed by the server, UDP refused, and a FIFO
// at the target refused without holding up anyone.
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

}  // namespace

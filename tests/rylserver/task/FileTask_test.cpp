// The upload receiver behind port 200, driven through the task callback the
// router calls, with connections that record their replies and real files
// in a temporary directory; and once end to end through the real server.
#include "rylserver/task/FileTask.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fake_connection.h"
#include "utils/utils_log.h"

namespace {

using namespace std::chrono_literals;

// A server connection as the task sees it: TCP unless told otherwise.
class Conn : public FakeConnection {
 public:
  explicit Conn(ConnKind k = ConnKind::Tcp) : FakeConnection(k) {}
};

std::string be32s(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<char*>(&v), 4);
}

std::string infoPacket(const std::string& name, const std::string& dir, uint32_t total, int nameLen = -1) {
  std::string p(8, '\0');
  p += '\x01';
  p += static_cast<char>(nameLen < 0 ? name.size() : nameLen);
  p += static_cast<char>(dir.size());
  p += be32s(total) + be32s(8192) + be32s(1);
  return p + name + dir;
}

std::string chunkPacket(uint32_t seq, uint32_t ssrc, const std::string& data, bool mark) {
  return std::string(8, '\0') + static_cast<char>(mark ? 0x82 : 0x02) + be32s(seq) + be32s(ssrc) + data;
}

struct Reply {
  uint8_t type = 0;
  uint32_t word = 0, error = 0;
  size_t size = 0;
};

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LIBLOG_CRITICAL);
    char tmpl[] = "/tmp/filetask.XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { system(("rm -rf " + dir).c_str()); }
  // Sends one packet from conn; the reply it got (size 0: none).
  Reply send(Conn& conn, const std::string& packet) {
    const size_t before = conn.plain.size();
    _msg_request req = {};
    req.connection = &conn;
    TaskMsgRouterCallBack(200, packet.data(), static_cast<uint32_t>(packet.size()), req, &task);
    Reply r;
    if (conn.plain.size() == before) return r;
    const std::string& b = conn.plain.back().second;
    r.size = b.size();
    if (b.size() == 9) {
      r.type = static_cast<uint8_t>(b[0]);
      uint32_t w, e;
      memcpy(&w, b.data() + 1, 4);
      memcpy(&e, b.data() + 5, 4);
      r.word = ntohl(w);
      r.error = ntohl(e);
    }
    return r;
  }
  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  FileTask task{"FileTask", 200};
  Conn conn;
  std::string dir;
};

// Where a file goes, and which names and paths are refused with 0x3000.
TEST_F(Upload, PathTable) {
  mkdir("/var/tmp/ryl", 0755);
  struct Case {
    std::string name, dir;
    std::string expectPath;  // empty: refused
  };
  const std::string longDir = dir + "/" + std::string(250, 'd');
  const Case cases[] = {
      {"a.txt", dir, dir + "/a.txt"},
      {"b.txt", dir + "/", dir + "/b.txt"},
      {"c.txt", "", "/var/tmp/ryl/c.txt"},
      {"", dir, ""},
      {".", dir, ""},
      {"..", dir, ""},
      {"../escape", dir, ""},
      {"sub/inner", dir, ""},
      {"x.txt", longDir, ""},  // the path would not fit: refused, not cut
      {"y.txt", dir + "/missing-dir", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.dir.substr(0, 40));
    Reply r = send(conn, infoPacket(c.name, c.dir, 0));
    ASSERT_EQ(r.size, 9u);
    EXPECT_EQ(r.type, 1);
    EXPECT_NE(r.word, 0u);
    if (c.expectPath.empty()) {
      EXPECT_EQ(r.error, 0x3000u);
      continue;
    }
    EXPECT_EQ(r.error, 0u);
    struct stat st;
    EXPECT_EQ(stat(c.expectPath.c_str(), &st), 0);
    EXPECT_EQ(send(conn, chunkPacket(1, r.word, "", true)).error, 0u);
    unlink(c.expectPath.c_str());
  }
  // A name longer than the packet holds stays empty: refused.
  EXPECT_EQ(send(conn, infoPacket("abc", dir, 0, 200)).error, 0x3000u);
  // Payloads of 8 bytes or fewer get no reply; type 3 an empty one; 9 bytes
  // of type 2 an unknown stream.
  EXPECT_EQ(send(conn, std::string(8, '\0')).size, 0u);
  EXPECT_EQ(send(conn, std::string(8, '\0') + '\x03').size, 0u);
  EXPECT_EQ(conn.plain.back().second, "") << "type 3: an empty reply frame";
  Reply nine = send(conn, std::string(8, '\0') + '\x02');
  EXPECT_EQ(nine.type, 2);
  EXPECT_EQ(nine.word, 0u);
  EXPECT_EQ(nine.error, 12293u) << "an unknown stream must not look like success";
}

// 1000 chunks: every reply exact, the last marked, the content whole.
TEST_F(Upload, AThousandChunksArriveWhole) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i);
  Reply info = send(conn, infoPacket("big.bin", dir, static_cast<uint32_t>(content.size())));
  ASSERT_EQ(info.error, 0u);
  size_t at = 0;
  for (uint32_t seq = 1; seq <= 1000; ++seq) {
    const size_t n = seq == 1000 ? content.size() - at : content.size() / 1000;
    Reply r = send(conn, chunkPacket(seq, info.word, content.substr(at, n), seq == 1000));
    at += n;
    ASSERT_EQ(r.size, 9u);
    ASSERT_EQ(r.type, seq == 1000 ? 0x82 : 0x02);
    ASSERT_EQ(r.word, seq);
    ASSERT_EQ(r.error, 0u) << seq;
  }
  EXPECT_EQ(slurp(dir + "/big.bin"), content);
  EXPECT_EQ(task.openUploads(), 0u);
  EXPECT_EQ(send(conn, chunkPacket(1001, info.word, "late", false)).error, 12293u) << "the stream is over";
}

// A gap in the sequence and a size that differs from the announced one end
// the stream with an error.
TEST_F(Upload, SequenceGapsAndSizeMismatchesAreErrors) {
  Reply a = send(conn, infoPacket("gap.bin", dir, 6));
  ASSERT_EQ(a.error, 0u);
  EXPECT_EQ(send(conn, chunkPacket(1, a.word, "abc", false)).error, 0u);
  EXPECT_EQ(send(conn, chunkPacket(3, a.word, "def", true)).error, 0x3006u);
  EXPECT_EQ(send(conn, chunkPacket(2, a.word, "def", true)).error, 12293u) << "the stream went on after a gap";

  Reply b = send(conn, infoPacket("short.bin", dir, 100));
  ASSERT_EQ(b.error, 0u);
  EXPECT_EQ(send(conn, chunkPacket(1, b.word, "only some", true)).error, 0x3006u);
  EXPECT_EQ(task.openUploads(), 0u);
}

// A stream is its connection's: another connection, the next peer of the
// same connection object, or UDP cannot add to it; its file closes when the
// connection closes, or after the idle limit.
TEST_F(Upload, AStreamBelongsToItsConnection) {
  Reply a = send(conn, infoPacket("owned.bin", dir, 2));
  ASSERT_EQ(a.error, 0u);
  Conn other;
  EXPECT_EQ(send(other, chunkPacket(1, a.word, "x", false)).error, 12293u);
  EXPECT_EQ(send(conn, chunkPacket(1, a.word, "x", false)).error, 0u);
  conn.close();
  EXPECT_EQ(task.openUploads(), 0u);
  conn.open();  // the object serves another peer now
  EXPECT_EQ(send(conn, chunkPacket(2, a.word, "y", true)).error, 12293u);

  // The next peer is refused by the generation alone, before the task has
  // heard of the close: the stream stays, and is not the new peer's.
  Reply early = send(conn, infoPacket("early.bin", dir, 1));
  ASSERT_EQ(early.error, 0u);
  conn.detach(&task);  // the close notice has not reached the task
  conn.close();
  conn.open();
  EXPECT_EQ(send(conn, chunkPacket(1, early.word, "z", true)).error, 12293u);
  EXPECT_EQ(task.openUploads(), 1u) << "the refused chunk ended the stream";
  task.NotifyConnEvent(&conn);  // the notice arrives
  EXPECT_EQ(task.openUploads(), 0u);

  Conn udp(ConnKind::Udp);
  EXPECT_EQ(send(udp, infoPacket("udp.bin", dir, 1)).size, 0u) << "an upload over UDP was taken";
  struct stat st;
  EXPECT_NE(stat((dir + "/udp.bin").c_str(), &st), 0);

  task.set_idle_limit(200ms);
  Reply idle = send(conn, infoPacket("idle.bin", dir, 1));
  ASSERT_EQ(idle.error, 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(send(other, infoPacket("fresh.bin", dir, 1)).error, 0u);
  EXPECT_EQ(task.openUploads(), 1u) << "the idle upload was kept";
  EXPECT_EQ(send(conn, chunkPacket(1, idle.word, "z", true)).error, 12293u);
}

// At most kMaxUploads at once; an identifier is never handed out twice.
TEST_F(Upload, OpenUploadsAreBounded) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i < FileTask::kMaxUploads; ++i) {
    Reply r = send(conn, infoPacket("f" + std::to_string(i), dir, 0));
    ASSERT_EQ(r.error, 0u);
    EXPECT_TRUE(seen.insert(r.word).second);
  }
  EXPECT_EQ(send(conn, infoPacket("one-more", dir, 0)).error, 0x3000u);
  conn.close();  // its uploads end with it
  conn.open();
  EXPECT_EQ(send(conn, infoPacket("now-fits", dir, 0)).error, 0u);
}

}  // namespace

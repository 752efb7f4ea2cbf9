// The upload receiver behind port 200, driven through the task callback the
// router calls, with connections that record their replies and real files
// in a temporary directory; and once end to end through the real server.
#include "rylserver/task/FileTask.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_connection.h"
#include "rylcore/event_loop.h"
#include "temp_dir.h"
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

// Sends one packet from conn to task as the router does; the reply it got
// (size 0: none).
Reply sendTo(FileTask& task, Conn& conn, const std::string& packet) {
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

void spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

mode_t modeOf(const std::string& path) {
  struct stat st = {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// What a file made with 0666 gets.
mode_t newFileMode() {
  const mode_t mask = umask(022);
  umask(mask);
  return static_cast<mode_t>(S_IFREG | (0666 & ~mask));
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LIBLOG_CRITICAL);
    char tmpl[] = "/tmp/filetask.XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { system(("rm -rf " + dir).c_str()); }
  Reply send(Conn& from, const std::string& packet) { return sendTo(task, from, packet); }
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
    EXPECT_EQ(send(conn, chunkPacket(1, r.word, "", true)).error, 0u);
    struct stat st;
    EXPECT_EQ(stat(c.expectPath.c_str(), &st), 0);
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

// At most four uploads per connection and kMaxUploads in all; an identifier
// is never handed out twice.
TEST_F(Upload, OpenUploadsAreBounded) {
  constexpr size_t kPerConnection = 4;
  static_assert(FileTask::kMaxUploads % kPerConnection == 0, "the table fills with whole connections");
  std::set<uint32_t> seen;
  for (size_t i = 0; i < kPerConnection; ++i) {
    Reply r = send(conn, infoPacket("f" + std::to_string(i), dir, 0));
    ASSERT_EQ(r.error, 0u);
    EXPECT_TRUE(seen.insert(r.word).second);
  }
  EXPECT_EQ(send(conn, infoPacket("one-more", dir, 0)).error, 0x3000u) << "one connection took a fifth upload";
  std::deque<Conn> others(FileTask::kMaxUploads / kPerConnection - 1);
  for (size_t c = 0; c < others.size(); ++c) {
    for (size_t i = 0; i < kPerConnection; ++i) {
      SCOPED_TRACE("connection " + std::to_string(c) + " upload " + std::to_string(i));
      Reply r = send(others[c], infoPacket("g" + std::to_string(c) + "-" + std::to_string(i), dir, 0));
      ASSERT_EQ(r.error, 0u);
      EXPECT_TRUE(seen.insert(r.word).second);
    }
  }
  Conn late;
  EXPECT_EQ(send(late, infoPacket("full", dir, 0)).error, 0x3000u) << "beyond the table's bound";
  conn.close();  // its uploads end with it
  conn.open();
  EXPECT_EQ(task.openUploads(), FileTask::kMaxUploads - kPerConnection);
  EXPECT_EQ(send(late, infoPacket("now-fits", dir, 0)).error, 0u);
  for (Conn& c : others) c.close();
  late.close();
  EXPECT_EQ(task.openUploads(), 0u);
}

// The connections of one address hold a quarter of the table together,
// however many there are; another address and a peer that no share counts
// (unix-domain, loopback) still get in. However an upload ends, its place
// goes back to its address, and only its place.
TEST_F(Upload, OneAddressHoldsItsShareOfTheTable) {
  constexpr size_t kShare = FileTask::kMaxUploadsPerAddress, kPerConn = FileTask::kMaxUploadsPerConn;
  static_assert(kShare % kPerConn == 0 && kShare < FileTask::kMaxUploads, "whole connections, room for others");
  enum class End { Completes, OutOfSequence, PastTheSize, ConnectionCloses, Idle };
  struct Case {
    const char* what;
    End end;
    size_t freed;  // the address's places it gives back
  };
  const Case cases[] = {
      {"completes", End::Completes, 1},
      {"a chunk out of sequence", End::OutOfSequence, 1},
      {"more bytes than announced", End::PastTheSize, 1},
      {"its connection closes", End::ConnectionCloses, kPerConn},
      {"idle", End::Idle, kShare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileTask t{"FileTask", 200};
    int n = 0;
    auto upload = [&](Conn& from) { return sendTo(t, from, infoPacket("f" + std::to_string(n++), dir, 1)); };
    auto fromHog = [] {
      auto hog = std::make_unique<Conn>();
      hog->set_peer_address("10.1.0.1");
      return hog;
    };
    std::vector<std::unique_ptr<Conn>> hog;
    uint32_t first = 0;
    for (size_t i = 0; i < kShare; ++i) {
      if (i % kPerConn == 0) hog.push_back(fromHog());
      Reply r = upload(*hog.back());
      ASSERT_EQ(r.error, 0u) << "upload " << i;
      if (i == 0) first = r.word;
    }
    auto beyond = fromHog();
    EXPECT_EQ(upload(*beyond).error, 0x3000u) << "a connection of the address took one past its share";
    Conn other, local;
    other.set_peer_address("10.1.0.2");
    EXPECT_EQ(upload(other).error, 0u) << "another address";
    EXPECT_EQ(upload(local).error, 0u) << "a peer that no share counts";

    Conn& owner = *hog.front();
    switch (c.end) {
      case End::Completes:
        EXPECT_EQ(sendTo(t, owner, chunkPacket(1, first, "x", true)).error, 0u);
        break;
      case End::OutOfSequence:
        EXPECT_EQ(sendTo(t, owner, chunkPacket(2, first, "x", true)).error, 0x3006u);
        break;
      case End::PastTheSize:
        EXPECT_EQ(sendTo(t, owner, chunkPacket(1, first, "xy", false)).error, 0x3006u);
        break;
      case End::ConnectionCloses:
        owner.close();
        break;
      case End::Idle:
        // The address's uploads go idle together; the next packet ends them.
        // The others' go too: they were opened as early.
        t.set_idle_limit(0ms);
        EXPECT_EQ(sendTo(t, other, chunkPacket(1, 12345, "x", false)).error, 12293u);
        t.set_idle_limit(std::chrono::seconds(FileTask::kIdleSeconds));
        break;
    }
    std::vector<std::unique_ptr<Conn>> late;
    for (size_t i = 0; i < c.freed; ++i) {
      if (i % kPerConn == 0) late.push_back(fromHog());
      EXPECT_EQ(upload(*late.back()).error, 0u) << "place " << i << " was not given back";
    }
    auto oneMore = fromHog();
    EXPECT_EQ(upload(*oneMore).error, 0x3000u) << "more places came back than ended";
  }
}

// Until its marked last chunk an upload leaves the file it replaces as it
// was, however it ends; at the end the new content takes its place with the
// old file's permissions. Nothing else stays behind in the directory.
TEST_F(Upload, TheOldFileStaysUntilTheUploadCompletes) {
  enum class End { Completes, ConnectionCloses, OutOfSequence, PastTheSize, Idle };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"completes", End::Completes},
      {"its connection closes", End::ConnectionCloses},
      {"a chunk out of sequence", End::OutOfSequence},
      {"more bytes than announced", End::PastTheSize},
      {"idle", End::Idle},
  };
  const std::string target = dir + "/kept.txt";
  const std::string fresh = "fresh content";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spit(target, "old content");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    Reply info = send(conn, infoPacket("kept.txt", dir, static_cast<uint32_t>(fresh.size())));
    ASSERT_EQ(info.error, 0u);
    EXPECT_EQ(slurp(target), "old content") << "the information packet touched the old file";
    EXPECT_EQ(send(conn, chunkPacket(1, info.word, fresh.substr(0, 5), false)).error, 0u);
    EXPECT_EQ(slurp(target), "old content") << "a chunk was written into the old file";
    switch (c.end) {
      case End::Completes:
        EXPECT_EQ(send(conn, chunkPacket(2, info.word, fresh.substr(5), true)).error, 0u);
        break;
      case End::ConnectionCloses:
        conn.close();
        conn.open();
        break;
      case End::OutOfSequence:
        EXPECT_EQ(send(conn, chunkPacket(3, info.word, fresh.substr(5), true)).error, 0x3006u);
        break;
      case End::PastTheSize:
        EXPECT_EQ(send(conn, chunkPacket(2, info.word, fresh.substr(5) + "and more", true)).error, 0x3006u);
        break;
      case End::Idle: {
        // Every upload is idle at once; the next packet of anyone ends it.
        task.set_idle_limit(0ms);
        Conn other;
        EXPECT_EQ(send(other, chunkPacket(1, 12345, "x", false)).error, 12293u);
        task.set_idle_limit(std::chrono::seconds(FileTask::kIdleSeconds));
        break;
      }
    }
    EXPECT_EQ(task.openUploads(), 0u);
    EXPECT_EQ(slurp(target), c.end == End::Completes ? fresh : "old content");
    EXPECT_EQ(modeOf(target), static_cast<mode_t>(S_IFREG | 0640));
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"kept.txt"}) << "something was left beside the file";
  }
}

// A symbolic link at the target is what an upload replaces; what it points
// to is never written, neither while the upload runs nor after.
TEST_F(Upload, ALinkAtTheTargetIsReplacedNotFollowed) {
  const std::string outside = dir + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  const std::string secret = outside + "/secret";
  const std::string uploads = dir + "/uploads";
  ASSERT_EQ(mkdir(uploads.c_str(), 0755), 0);
  const std::string link = uploads + "/link.txt";
  for (bool completes : {false, true}) {
    SCOPED_TRACE(completes ? "completed upload" : "abandoned upload");
    spit(secret, "secret");
    unlink(link.c_str());
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    Reply info = send(conn, infoPacket("link.txt", uploads, 3));
    ASSERT_EQ(info.error, 0u);
    EXPECT_EQ(send(conn, chunkPacket(1, info.word, "new", completes)).error, 0u);
    if (!completes) {
      conn.close();
      conn.open();
    }
    EXPECT_EQ(slurp(secret), "secret") << "written through the link";
    if (completes) {
      EXPECT_TRUE(S_ISREG(modeOf(link)));
      EXPECT_EQ(slurp(link), "new");
    } else {
      EXPECT_TRUE(S_ISLNK(modeOf(link)));
    }
    EXPECT_EQ(namesIn(uploads), std::set<std::string>{"link.txt"});
  }
}

// Anything at the target that is neither a regular file nor a link is
// refused with 0x3000 at once and left as it is: a directory, a FIFO (here
// with a reader, so that opening it would not even wait), a device.
TEST_F(Upload, OnlyRegularFilesAreReplaced) {
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
  const int reader = open((dir + "/pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct Case {
    std::string dir, name;
    mode_t type;
  };
  std::vector<Case> cases = {{dir, "sub", S_IFDIR}, {dir, "pipe", S_IFIFO}};
  if (S_ISCHR(modeOf("/dev/null"))) cases.push_back({"/dev", "null", S_IFCHR});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + "/" + c.name);
    Reply r = send(conn, infoPacket(c.name, c.dir, 4));
    EXPECT_EQ(r.error, 0x3000u);
    EXPECT_EQ(task.openUploads(), 0u);
    if (r.error == 0) send(conn, chunkPacket(1, r.word, "data", true));
    EXPECT_EQ(modeOf(c.dir + "/" + c.name) & S_IFMT, c.type);
  }
  char b;
  EXPECT_LE(read(reader, &b, 1), 0) << "bytes went into the FIFO";
  close(reader);
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"sub", "pipe"}));
}

// The announced size bounds what an upload takes: the first chunk that
// would pass it is refused with 0x3006 and ends the upload, leaving the
// target as it was.
TEST_F(Upload, NoMoreBytesThanAnnounced) {
  struct Case {
    const char* what;
    uint32_t announced;
    std::vector<size_t> chunks;  // sizes; the last one is marked
    size_t refusedAt;            // the chunk (from 1) refused; 0: none
  };
  const Case cases[] = {
      {"one byte announced, a full chunk sent", 1, {8192, 8192, 8192}, 1},
      {"the second chunk passes the size", 10, {6, 6}, 2},
      {"the size exactly", 10, {6, 4}, 0},
      {"an empty file", 0, {0}, 0},
      {"bytes for an empty file", 0, {1}, 1},
  };
  const std::string target = dir + "/sized.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(target.c_str());
    Reply info = send(conn, infoPacket("sized.bin", dir, c.announced));
    ASSERT_EQ(info.error, 0u);
    for (size_t i = 1; i <= c.chunks.size(); ++i) {
      const bool last = i == c.chunks.size();
      Reply r = send(conn, chunkPacket(static_cast<uint32_t>(i), info.word, std::string(c.chunks[i - 1], 'b'), last));
      if (i == c.refusedAt) {
        EXPECT_EQ(r.error, 0x3006u) << "chunk " << i;
        EXPECT_EQ(task.openUploads(), 0u);
        EXPECT_EQ(send(conn, chunkPacket(static_cast<uint32_t>(i + 1), info.word, "b", true)).error, 12293u);
        break;
      }
      EXPECT_EQ(r.error, 0u) << "chunk " << i;
    }
    EXPECT_EQ(task.openUploads(), 0u);
    if (c.refusedAt == 0) {
      EXPECT_EQ(slurp(target), std::string(c.announced, 'b'));
      EXPECT_EQ(modeOf(target), newFileMode()) << "a new file's permissions";
      EXPECT_EQ(namesIn(dir), std::set<std::string>{"sized.bin"});
    } else {
      EXPECT_TRUE(namesIn(dir).empty()) << "the refused upload left something behind";
    }
  }
}

// Every chunk of content, the last one marked: the last reply's error (or
// the first one that was not 0).
uint32_t uploadWhole(FileTask& task, Conn& conn, const std::string& name, const std::string& dir,
                     const std::string& content, size_t chunk = 8192) {
  Reply info = sendTo(task, conn, infoPacket(name, dir, static_cast<uint32_t>(content.size())));
  if (info.error != 0) return info.error;
  uint32_t seq = 0;
  size_t at = 0;
  do {
    const size_t n = std::min(chunk, content.size() - at);
    const bool last = at + n == content.size();
    Reply r = sendTo(task, conn, chunkPacket(++seq, info.word, content.substr(at, n), last));
    at += n;
    if (r.error != 0 || last) return r.error;
  } while (true);
}

// What an upload clears from its directory: leftovers of the hidden form
// that are regular files of this user and that no writer holds locked,
// whatever process id their names carry (this one's too: ids are reused).
// Never a link (nor what it points to), a FIFO, a directory, a name of
// another form, a file a live writer holds or another user's. Once the
// writer lets go, its file goes at the next upload.
TEST_F(Upload, OnlyLeftoversOfWritersGoneAreCleared) {
  const std::string outside = dir + "/../" + dir.substr(dir.rfind('/') + 1) + "-outside";
  spit(outside, "outside");
  int held = -1;
  auto regular = [](const std::string& p) { spit(p, "left"); };
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const std::string&)> make;
    bool cleared;
    bool needsRoot;
  };
  const Case cases[] = {
      {"left by a writer gone", ".ryl-upload.4242.17.report.txt", regular, true, false},
      {"named with this process's id", ".ryl-upload." + std::to_string(getpid()) + ".0.mine.txt", regular, true, false},
      {"held by a live writer", ".ryl-upload.4243.0.live.txt",
       [&](const std::string& p) {
         spit(p, "live");
         held = open(p.c_str(), O_WRONLY | O_CLOEXEC);
         struct flock fl = {};
         fl.l_type = F_WRLCK;
         fl.l_whence = SEEK_SET;
         ASSERT_EQ(fcntl(held, F_OFD_SETLK, &fl), 0);
       },
       false, false},
      {"a link", ".ryl-upload.4244.0.link.txt",
       [&](const std::string& p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); }, false, false},
      {"a FIFO", ".ryl-upload.4245.0.fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false,
       false},
      {"a directory", ".ryl-upload.4246.0.dir", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       false, false},
      {"a name of another form", ".ryl-upload.notes", regular, false, false},
      {"no name after the counter", ".ryl-upload.4247.0.", regular, false, false},
      {"another user's", ".ryl-upload.4248.0.theirs.txt",
       [](const std::string& p) {
         spit(p, "theirs");
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  std::set<std::string> made;
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) {
      printf("not checked without root: %s\n", c.what);
      continue;
    }
    c.make(dir + "/" + c.name);
    made.insert(c.name);
  }
  ASSERT_EQ(uploadWhole(task, conn, "done.txt", dir, "done"), 0u);
  const std::set<std::string> names = namesIn(dir);
  for (const Case& c : cases) {
    if (made.count(c.name) == 0) continue;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names.count(c.name), c.cleared ? 0u : 1u);
  }
  EXPECT_EQ(names.count("done.txt"), 1u);
  EXPECT_EQ(slurp(outside), "outside");
  EXPECT_EQ(slurp(dir + "/.ryl-upload.4243.0.live.txt"), "live");

  close(held);  // the writer is gone now
  ASSERT_EQ(uploadWhole(task, conn, "again.txt", dir, "again"), 0u);
  EXPECT_EQ(namesIn(dir).count(".ryl-upload.4243.0.live.txt"), 0u) << "its writer has gone";
  unlink(outside.c_str());
}

// A directory with more entries than one sweep looks at, and more
// leftovers than one removes, is cleared over the uploads that follow,
// each going on where the last stopped.
TEST_F(Upload, ALargeDirectoryIsClearedOverSeveralUploads) {
  for (int i = 0; i < 3 * CFile::kSweepEntries; ++i) spit(dir + "/f" + std::to_string(i), "");
  const int kLeftovers = CFile::kSweepRemovals + 4;
  for (int i = 0; i < kLeftovers; ++i) spit(dir + "/.ryl-upload.99." + std::to_string(i) + ".late", "left");
  auto leftovers = [&] {
    int n = 0;
    for (const std::string& name : namesIn(dir)) n += name.rfind(".ryl-upload.", 0) == 0 ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 10 && leftovers() > 0; ++i) {
    ASSERT_EQ(uploadWhole(task, conn, "u.txt", dir, "u"), 0u);
  }
  EXPECT_EQ(leftovers(), 0) << "ten uploads left leftovers behind";
}

// On a full file system an upload fails and leaves the old file whole and
// nothing beside it; on a read-only one it is refused at once.
TEST_F(Upload, FullAndReadOnlyFileSystems) {
  const std::string small = dir + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  spit(small + "/full.txt", "old content");
  EXPECT_EQ(uploadWhole(task, conn, "full.txt", small, std::string(256 * 1024, 'x')), 0x3004u);
  EXPECT_EQ(task.openUploads(), 0u);
  EXPECT_EQ(slurp(small + "/full.txt"), "old content");
  EXPECT_EQ(namesIn(small), std::set<std::string>{"full.txt"});

  ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  EXPECT_EQ(sendTo(task, conn, infoPacket("full.txt", small, 3)).error, 0x3000u);
  EXPECT_EQ(slurp(small + "/full.txt"), "old content");
  EXPECT_EQ(umount2(small.c_str(), MNT_DETACH), 0);
}

// Packets handled on a real loop thread, as the server's connections are.
class OnALoop : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LIBLOG_CRITICAL);
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(pipe2(m_wake, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(m_loop.add_io_event(m_wake[0], onWake, EPOLLIN, this), 0);
    ASSERT_EQ(m_loop.event_process(), 0);
  }
  void TearDown() override {
    m_loop.event_stop();
    close(m_wake[0]);
    close(m_wake[1]);
  }
  // Runs the packet on the loop's thread and waits for it to be handled.
  Reply send(const std::string& packet) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_packets.push_back(packet);
    const char b = 1;
    EXPECT_EQ(write(m_wake[1], &b, 1), 1);
    m_cv.wait(lock, [&] { return m_packets.empty(); });
    return m_last;
  }
  static void onWake(event_loop*, int fd, void* arg) {
    auto* self = static_cast<OnALoop*>(arg);
    char b[64];
    while (read(fd, b, sizeof b) > 0) {
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    while (!self->m_packets.empty()) {
      self->m_last = sendTo(self->task, self->conn, self->m_packets.front());
      self->m_packets.pop_front();
    }
    self->m_cv.notify_all();
  }

  TempDir dir{"filetask-loop"};
  FileTask task{"FileTask", 200};
  Conn conn;

 private:
  event_loop m_loop;
  int m_wake[2] = {-1, -1};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::string> m_packets;
  Reply m_last;
};

// An upload that stops sending is ended by its loop's once-a-second check,
// without waiting for anyone's next packet: its new file goes, the old one
// stays.
TEST_F(OnALoop, AnIdleUploadEndsWithoutAnotherPacket) {
  task.set_idle_limit(200ms);
  const std::string target = dir.write("idle.txt", "old content");
  Reply info = send(infoPacket("idle.txt", dir.path(), 10));
  ASSERT_EQ(info.error, 0u);
  EXPECT_EQ(send(chunkPacket(1, info.word, "12345", false)).error, 0u);
  EXPECT_TRUE(eventually([&] { return task.openUploads() == 0; }, 5000, 20)) << "the idle upload stayed open";
  EXPECT_TRUE(eventually([&] { return namesIn(dir.path()).size() == 1; }, 5000, 20));
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"idle.txt"});
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(send(chunkPacket(2, info.word, "67890", true)).error, 12293u) << "the ended upload took a chunk";
}

}  // namespace

// The file service end to end in the sandbox: the real rylserver, the real
// nimbrel_service, and clients on the client interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "fileio.pb.h"
#include "raw_socket.h"
#include "ryl/libryl.h"
#include "ryl/librylCmp.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;
using fileio::FileServiceProtocol;
using fileio::FileServiceProtocolResponse;
namespace common = fileio::common;

constexpr uint32_t kGroup = 1026;

std::unique_ptr<TestProcess> startService(const std::vector<std::string>& env = {}) {
  TestProcess::Options options;
  options.env = env;
  auto p = std::make_unique<TestProcess>(NIMBREL_SERVICE_BIN, options);
  return p;
}

// Asks the file service, through the client library over the local server,
// for the size of a file that is not there: an answer without error.
void expectServiceAnswers() {
  libryl_init();
  void* client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  FileServiceProtocol r;
  r.mutable_file_request()->mutable_file_get_size()->set_filename("/nonexistent");
  std::string bytes = r.SerializeAsString();
  ASSERT_GT(libryl_sync_send(client, 506, kGroup, 13, bytes.data(), static_cast<int>(bytes.size()), 2000), 0);
  std::vector<char> buf(4096);
  EXPECT_GT(libryl_sync_recv(client, nullptr, buf.data(), static_cast<int>(buf.size()), 5000), 0);
  EXPECT_EQ(libryl_get_errno(), 0) << "the service answers on 506";
  libryl_destory();
}

// The same question as one raw frame: the reply frame, empty when none came.
std::string askFileService() {
  int fd = rawsock::unixConnect("/var/tmp/ryl/rylserver");
  fileio::FileServiceProtocol size;
  size.mutable_file_request()->mutable_file_get_size()->set_filename("/nonexistent");
  std::string reply;
  if (rawsock::writeAll(fd, rawsock::requestFrame(506, 1, 1026, 13, size.SerializeAsString()))) {
    reply = rawsock::readFrame(fd, 5000);
  }
  close(fd);
  return reply;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FileService : public ::testing::Test {
 protected:
  void SetUp() override {
    libryl_init();
    server = startRylServer();
    ASSERT_NE(server, nullptr);
    service = startService(serviceEnv);
    ASSERT_NE(service->waitFor("Service ready to run....", 10000), std::string::npos) << service->output();
    client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
    ASSERT_NE(client, nullptr);
    mkdir(dir.c_str(), 0755);
  }
  void TearDown() override { libryl_destory(); }

  // One request; the reply's error lands in *error, the payload is parsed.
  FileServiceProtocolResponse call(uint32_t offset, const FileServiceProtocol& request, int* error = nullptr,
                                   void* on = nullptr, uint32_t group = kGroup) {
    std::string bytes = request.SerializeAsString();
    void* h = on ? on : client;
    int sent = libryl_sync_send(h, 506, group, offset, bytes.data(), static_cast<int>(bytes.size()), 2000);
    EXPECT_GT(sent, 0);
    std::vector<char> buf(1 << 21);
    int n = libryl_sync_recv(h, nullptr, buf.data(), static_cast<int>(buf.size()), 5000);
    if (error) *error = libryl_get_errno();
    FileServiceProtocolResponse response;
    if (n > 0) {
      EXPECT_TRUE(response.ParseFromArray(buf.data(), n));
    }
    return response;
  }

  uint64_t open(const std::string& name, common::FileMode mode) {
    FileServiceProtocol r;
    auto* o = r.mutable_file_request()->mutable_file_open();
    o->set_filename(name);
    o->set_mode(mode);
    auto resp = call(1, r);
    EXPECT_EQ(resp.file_response().file_open().error_code(), common::NO_ERROR) << name;
    return resp.file_response().file_open().handler();
  }

  std::unique_ptr<TestProcess> server, service;
  std::vector<std::string> serviceEnv;
  void* client = nullptr;
  std::string dir = "/tmp/fs";
};

TEST_F(FileService, FileOperationsEndToEnd) {
  const std::string path = dir + "/a.txt";
  uint64_t h = open(path, common::MWRITEPLUS);
  ASSERT_NE(h, 0u);
  FileServiceProtocol r;
  r.mutable_file_request()->mutable_file_write()->set_handler(h);
  r.mutable_file_request()->mutable_file_write()->set_data("hello, nimbrel");
  EXPECT_EQ(call(4, r).file_response().file_write().error_code(), common::NO_ERROR);
  r.Clear();
  r.mutable_file_request()->mutable_file_set_pos()->set_handler(h);
  r.mutable_file_request()->mutable_file_set_pos()->set_pos(7);
  EXPECT_EQ(call(8, r).file_response().file_set_pos().error_code(), common::NO_ERROR);
  r.Clear();
  r.mutable_file_request()->mutable_file_get_pos()->set_handler(h);
  EXPECT_EQ(call(9, r).file_response().file_get_pos().pos(), 7u);
  r.Clear();
  r.mutable_file_request()->mutable_file_read()->set_handler(h);
  r.mutable_file_request()->mutable_file_read()->set_size(100);
  auto read = call(3, r).file_response().file_read();
  EXPECT_EQ(read.data(), "nimbrel");
  r.Clear();
  r.mutable_file_request()->mutable_file_eof()->set_handler(h);
  EXPECT_TRUE(call(10, r).file_response().file_eof().eof());
  r.Clear();
  r.mutable_file_request()->mutable_file_flush()->set_handler(h);
  EXPECT_EQ(call(11, r).file_response().file_flush().error_code(), common::NO_ERROR);
  r.Clear();
  r.mutable_file_request()->mutable_file_get_attrib()->set_handler(h);
  EXPECT_EQ(call(12, r).file_response().file_get_attrib().error_code(), common::NO_ERROR);
  r.Clear();
  r.mutable_file_request()->mutable_file_get_size()->set_filename(path);
  EXPECT_EQ(call(13, r).file_response().file_get_size().size(), 14u);
  r.Clear();
  r.mutable_file_request()->mutable_file_get_time()->set_filename(path);
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_EQ(call(14, r).file_response().file_get_time().last_modification().seconds(), st.st_mtime);
  r.Clear();
  r.mutable_file_request()->mutable_file_close()->set_handler(h);
  EXPECT_EQ(call(2, r).file_response().file_close().error_code(), common::NO_ERROR);
  EXPECT_EQ(call(2, r).file_response().file_close().error_code(), common::HANDLE_INVALID) << "closed twice";
  r.Clear();
  auto* copy = r.mutable_file_request()->mutable_file_copy();
  copy->set_source(path);
  copy->set_destination(dir + "/b.txt");
  copy->set_overwrite(true);
  auto copied = call(5, r).file_response().file_copy();
  EXPECT_EQ(copied.error_code(), common::NO_ERROR);
  EXPECT_EQ(copied.size(), 14u);
  EXPECT_EQ(slurp(dir + "/b.txt"), "hello, nimbrel");
  r.Clear();
  r.mutable_file_request()->mutable_file_rename()->set_filename_old(dir + "/b.txt");
  r.mutable_file_request()->mutable_file_rename()->set_filename_new(dir + "/c.txt");
  EXPECT_EQ(call(7, r).file_response().file_rename().error_code(), common::NO_ERROR);
  r.Clear();
  r.mutable_file_request()->mutable_file_delete()->set_filename(dir + "/c.txt");
  EXPECT_EQ(call(6, r).file_response().file_delete().error_code(), common::NO_ERROR);
  EXPECT_NE(access((dir + "/c.txt").c_str(), F_OK), 0);
}

TEST_F(FileService, DirectoryOperationsEndToEnd) {
  FileServiceProtocol r;
  r.mutable_dir_request()->mutable_dir_create()->set_dirname(dir + "/d/e");
  r.mutable_dir_request()->mutable_dir_create()->set_parent(true);
  EXPECT_EQ(call(18, r).dir_response().dir_create().error_code(), common::NO_ERROR);
  { std::ofstream(dir + "/d/file") << "x"; }
  r.Clear();
  r.mutable_dir_request()->mutable_dir_open()->set_dirname(dir + "/d");
  uint64_t h = call(15, r).dir_response().dir_open().handler();
  ASSERT_NE(h, 0u);
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    r.Clear();
    r.mutable_dir_request()->mutable_dir_list()->set_handler(h);
    auto listed = call(17, r).dir_response().dir_list();
    if (listed.error_code() == common::NO_MORE_ENTRIES) break;
    names.push_back(listed.entry().entry());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "e", "file"}));
  r.Clear();
  r.mutable_dir_request()->mutable_dir_close()->set_handler(h);
  EXPECT_EQ(call(16, r).dir_response().dir_close().error_code(), common::NO_ERROR);
  r.Clear();
  auto* copy = r.mutable_dir_request()->mutable_dir_copy();
  copy->set_source(dir + "/d");
  copy->set_destination(dir + "/d2");
  copy->set_recursive(true);
  EXPECT_EQ(call(19, r).dir_response().dir_copy().error_code(), common::NO_ERROR);
  EXPECT_EQ(slurp(dir + "/d2/file"), "x");
  r.Clear();
  r.mutable_dir_request()->mutable_dir_rename()->set_dirname_old(dir + "/d2");
  r.mutable_dir_request()->mutable_dir_rename()->set_dirname_new(dir + "/d3");
  EXPECT_EQ(call(20, r).dir_response().dir_rename().error_code(), common::NO_ERROR);
  r.Clear();
  r.mutable_dir_request()->mutable_dir_remove()->set_dirname(dir + "/d3");
  r.mutable_dir_request()->mutable_dir_remove()->set_recursive(true);
  EXPECT_EQ(call(21, r).dir_response().dir_remove().error_code(), common::NO_ERROR);
  EXPECT_NE(access((dir + "/d3").c_str(), F_OK), 0);
}

TEST_F(FileService, RefusalTable) {
  const std::string victim = dir + "/keep.txt";
  { std::ofstream(victim) << "precious"; }
  FileServiceProtocol openRequest;
  openRequest.mutable_file_request()->mutable_file_open()->set_filename(dir + "/new.txt");
  openRequest.mutable_file_request()->mutable_file_open()->set_mode(common::MWRITE);
  FileServiceProtocol readVictim;
  readVictim.mutable_file_request()->mutable_file_open()->set_filename(victim);
  readVictim.mutable_file_request()->mutable_file_open()->set_mode(common::MREAD);
  // The last byte missing: the parser fails after it has read the name, and
  // the mode left unread would count as MWRITE (truncating the file).
  std::string cut = readVictim.SerializeAsString();
  cut.pop_back();
  struct Case {
    const char* name;
    uint32_t group;
    uint32_t offset;
    std::string payload;
    int error;
  };
  const Case cases[] = {
      {"wrong group", 1025, 1, openRequest.SerializeAsString(), 4098},
      {"offset 0", kGroup, 0, openRequest.SerializeAsString(), 4099},
      {"offset 22", kGroup, 22, openRequest.SerializeAsString(), 4099},
      {"empty payload", kGroup, 1, "", 4111},
      {"offset 3 carrying an open", kGroup, 3, openRequest.SerializeAsString(), 4111},
      {"payload that does not parse", kGroup, 1, cut, 4111},
      {"garbage", kGroup, 1, std::string("\xff\xff\xff\xff", 4), 4111},
  };
  // Raw frames, so that an empty payload can be sent too; every refusal is
  // frame D with the code and no payload.
  int fd = rawsock::unixConnect("/var/tmp/ryl/rylserver");
  ASSERT_GE(fd, 0);
  uint32_t invoke = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++invoke;
    ASSERT_TRUE(rawsock::writeAll(fd, rawsock::requestFrame(506, invoke, c.group, c.offset, c.payload)));
    EXPECT_EQ(rawsock::readFrame(fd, 5000),
              rawsock::rylHeader(1, 506, 13) + rawsock::zeqHeader(static_cast<uint32_t>(c.error), invoke, 9, 1));
  }
  close(fd);
  EXPECT_NE(access((dir + "/new.txt").c_str(), F_OK), 0) << "no refused request opened a file";
  EXPECT_EQ(slurp(victim), "precious") << "the unparsable request must not have truncated the file";

  // Offset 15 with a file open: its case number matches, so it runs.
  int error = -1;
  auto resp = call(15, openRequest, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(resp.file_response().file_open().error_code(), common::NO_ERROR);
  EXPECT_EQ(access((dir + "/new.txt").c_str(), F_OK), 0);
  // A close of an unknown handle: a normal reply carrying 5103.
  FileServiceProtocol close;
  close.mutable_file_request()->mutable_file_close()->set_handler(12345);
  resp = call(2, close, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(resp.file_response().file_close().error_code(), common::HANDLE_INVALID);
}

TEST_F(FileService, ExactFramesAndAnEchoedHeaderError) {
  int fd = rawsock::unixConnect("/var/tmp/ryl/rylserver");
  ASSERT_GE(fd, 0);
  // A refused request: frame D with the code and nothing else.
  ASSERT_TRUE(rawsock::writeAll(fd, rawsock::requestFrame(506, 77, 1025, 1, "x")));
  EXPECT_EQ(rawsock::readFrame(fd, 5000), rawsock::rylHeader(1, 506, 13) + rawsock::zeqHeader(4098, 77, 9, 1));
  // A request whose header error field is 7 and that succeeds: the reply carries 7.
  FileServiceProtocol size;
  size.mutable_file_request()->mutable_file_get_size()->set_filename("/nonexistent");
  std::string payload = size.SerializeAsString();
  std::string body = rawsock::zeqHeader(7, 78, 9, 0) + rawsock::be32(kGroup) + rawsock::be32(13) + payload;
  ASSERT_TRUE(rawsock::writeAll(fd, rawsock::rylHeader(1, 506, static_cast<uint32_t>(body.size())) + body));
  std::string reply = rawsock::readFrame(fd, 5000);
  ASSERT_GE(reply.size(), 21u);
  EXPECT_EQ(reply.substr(8, 13), rawsock::zeqHeader(7, 78, 9, 1));
  FileServiceProtocolResponse resp;
  ASSERT_TRUE(resp.ParseFromString(reply.substr(21)));
  EXPECT_EQ(resp.file_response().file_get_size().error_code(), common::NOT_EXIST);
  close(fd);
}

TEST_F(FileService, TwoClientsOnTheirOwnFiles) {
  void* other = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      void* h = t == 0 ? client : other;
      std::string path = dir + "/client" + std::to_string(t);
      FileServiceProtocol r;
      r.mutable_file_request()->mutable_file_open()->set_filename(path);
      r.mutable_file_request()->mutable_file_open()->set_mode(common::MWRITEPLUS);
      uint64_t fh = call(1, r, nullptr, h).file_response().file_open().handler();
      for (int i = 0; i < 50; ++i) {
        r.Clear();
        r.mutable_file_request()->mutable_file_write()->set_handler(fh);
        r.mutable_file_request()->mutable_file_write()->set_data(std::to_string(t));
        if (call(4, r, nullptr, h).file_response().file_write().error_code() != common::NO_ERROR) ++bad;
      }
      r.Clear();
      r.mutable_file_request()->mutable_file_close()->set_handler(fh);
      call(2, r, nullptr, h);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(slurp(dir + "/client0"), std::string(50, '0'));
  EXPECT_EQ(slurp(dir + "/client1"), std::string(50, '1'));
}

// The open, a request that names a handle (get_pos, dir_list) and the close
// of one of the service's two tables, each a request of its own.
struct TableRequests {
  const char* what;
  bool dirs;

  uint32_t openOffset() const { return dirs ? 15 : 1; }
  uint32_t nameOffset() const { return dirs ? 17 : 9; }
  uint32_t closeOffset() const { return dirs ? 16 : 2; }
  // A file to create, or the directory itself over and over.
  FileServiceProtocol open(const std::string& dir, int n) const {
    FileServiceProtocol r;
    if (dirs) {
      r.mutable_dir_request()->mutable_dir_open()->set_dirname(dir);
    } else {
      r.mutable_file_request()->mutable_file_open()->set_filename(dir + "/share" + std::to_string(n));
      r.mutable_file_request()->mutable_file_open()->set_mode(common::MWRITE);
    }
    return r;
  }
  FileServiceProtocol name(uint64_t h) const {
    FileServiceProtocol r;
    if (dirs) {
      r.mutable_dir_request()->mutable_dir_list()->set_handler(h);
    } else {
      r.mutable_file_request()->mutable_file_get_pos()->set_handler(h);
    }
    return r;
  }
  FileServiceProtocol close(uint64_t h) const {
    FileServiceProtocol r;
    if (dirs) {
      r.mutable_dir_request()->mutable_dir_close()->set_handler(h);
    } else {
      r.mutable_file_request()->mutable_file_close()->set_handler(h);
    }
    return r;
  }
  // The open's code and handle; the naming's and the close's code.
  std::pair<int, uint64_t> opened(const FileServiceProtocolResponse& rs) const {
    if (dirs) return {rs.dir_response().dir_open().error_code(), rs.dir_response().dir_open().handler()};
    return {rs.file_response().file_open().error_code(), rs.file_response().file_open().handler()};
  }
  int named(const FileServiceProtocolResponse& rs) const {
    return dirs ? rs.dir_response().dir_list().error_code() : rs.file_response().file_get_pos().error_code();
  }
  int closed(const FileServiceProtocolResponse& rs) const {
    return dirs ? rs.dir_response().dir_close().error_code() : rs.file_response().file_close().error_code();
  }
};

const TableRequests kTables[] = {{"files", false}, {"directories", true}};

// One client opens as many of a table as it may and keeps naming every
// handle it holds, so none is ever idle: it gets all but the last 64
// places, and another client still opens those 64. Past them both are
// refused (the table is full and nothing is idle); a handle counts against
// the client that opened it until anyone closes it.
TEST_F(FileService, OneClientLeavesTheLastPlacesOfATableToTheOthers) {
  for (const TableRequests& table : kTables) {
    SCOPED_TRACE(table.what);
    void* a = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
    void* b = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    int n = 0;
    auto open = [&](void* on) { return table.opened(call(table.openOffset(), table.open(dir, ++n), nullptr, on)); };
    auto name = [&](void* on, uint64_t h) { return table.named(call(table.nameOffset(), table.name(h), nullptr, on)); };

    std::vector<uint64_t> ofA;
    for (int i = 0; i <= 256; ++i) {
      const auto [error, handle] = open(a);
      if (error != common::NO_ERROR) {
        EXPECT_EQ(error, common::FILE_OPERATION_DENIED);
        EXPECT_EQ(handle, 0u);
        break;
      }
      ofA.push_back(handle);
    }
    EXPECT_EQ(ofA.size(), 192u) << "a lone client fills all but the last 64 places";
    ASSERT_FALSE(ofA.empty());

    std::vector<uint64_t> ofB;
    for (int i = 0; i < 64; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(name(a, ofA[i % ofA.size()]), common::NO_ERROR);
      const auto [error, handle] = open(b);
      ASSERT_EQ(error, common::NO_ERROR) << "the other client's open " << i;
      ofB.push_back(handle);
    }
    for (uint64_t h : ofA) ASSERT_EQ(name(a, h), common::NO_ERROR);
    EXPECT_EQ(open(b).first, common::FILE_OPERATION_DENIED) << "the table is full, nothing is idle";
    EXPECT_EQ(open(a).first, common::FILE_OPERATION_DENIED);

    // a closes one of b's: b holds 63 and may open again, a still may not.
    EXPECT_EQ(table.closed(call(table.closeOffset(), table.close(ofB.back()), nullptr, a)), common::NO_ERROR);
    EXPECT_EQ(open(a).first, common::FILE_OPERATION_DENIED);
    EXPECT_EQ(open(b).first, common::NO_ERROR);
    EXPECT_EQ(libryl_releaseInstance(a), 0);
    EXPECT_EQ(libryl_releaseInstance(b), 0);
  }
}

// The server forwards every UDP client's requests under one client number:
// to the service they are one client, whatever address and port each sends
// from. A stream client still gets the last places.
TEST_F(FileService, AllUdpClientsCountAsOneClient) {
  int u1 = rawsock::udpSocket(), u2 = rawsock::udpSocket();
  ASSERT_GE(u1, 0);
  ASSERT_GE(u2, 0);
  uint32_t invoke = 100;
  // One request as a datagram to the server's UDP port; the reply parsed
  // (empty when none came).
  auto ask = [&](int fd, uint32_t offset, const FileServiceProtocol& request) {
    FileServiceProtocolResponse response;
    ++invoke;
    EXPECT_TRUE(
        rawsock::sendTo(fd, 38898, rawsock::requestFrame(506, invoke, kGroup, offset, request.SerializeAsString())));
    const std::string reply = rawsock::recvDatagram(fd, 5000);
    EXPECT_GT(reply.size(), 21u);
    if (reply.size() > 21) {
      EXPECT_TRUE(response.ParseFromString(reply.substr(21)));
    }
    return response;
  };
  for (const TableRequests& table : kTables) {
    SCOPED_TRACE(table.what);
    int n = 0;
    int held = 0;
    for (int i = 0; i <= 256; ++i) {
      if (table.opened(ask(u1, table.openOffset(), table.open(dir, ++n))).first != common::NO_ERROR) break;
      ++held;
    }
    EXPECT_EQ(held, 192);
    // A client of its own, holding none, would be given one of the last.
    EXPECT_EQ(table.opened(ask(u2, table.openOffset(), table.open(dir, ++n))).first, common::FILE_OPERATION_DENIED)
        << "the other UDP client is the same one";
    EXPECT_EQ(table.opened(call(table.openOffset(), table.open(dir, ++n))).first, common::NO_ERROR)
        << "a stream client is another";
  }
  close(u1);
  close(u2);
}

// The service with its idle limit shortened by the test-only setting.
class FileServiceIdleLimit : public FileService {
 protected:
  static constexpr int kLimitMs = 2000;
  void SetUp() override {
    serviceEnv = {"NIMBREL_TEST_IDLE_LIMIT_MS=" + std::to_string(kLimitMs)};
    FileService::SetUp();
  }
};

// A client fills the table of open files and goes without closing them.
// Another client's open is refused while the handles are fresh and
// succeeds once the one named longest ago has gone unnamed for the limit:
// that handle is closed with a log line and answers as an unknown one
// does; the others stay open.
TEST_F(FileServiceIdleLimit, AClientThatLeftItsFilesOpenLocksNoOneOut) {
  // One client may hold all but the last 64 places: a second takes those.
  void* gone = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  void* alsoGone = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(alsoGone, nullptr);
  const auto before = std::chrono::steady_clock::now();
  std::vector<uint64_t> handles;
  FileServiceProtocol r;
  for (int i = 0; i < 256; ++i) {
    r.Clear();
    r.mutable_file_request()->mutable_file_open()->set_filename(dir + "/left" + std::to_string(i));
    r.mutable_file_request()->mutable_file_open()->set_mode(common::MWRITE);
    auto opened = call(1, r, nullptr, i < 192 ? gone : alsoGone).file_response().file_open();
    ASSERT_EQ(opened.error_code(), common::NO_ERROR) << i;
    handles.push_back(opened.handler());
  }
  ASSERT_EQ(libryl_releaseInstance(gone), 0);
  ASSERT_EQ(libryl_releaseInstance(alsoGone), 0);

  r.Clear();
  r.mutable_file_request()->mutable_file_open()->set_filename(dir + "/later");
  r.mutable_file_request()->mutable_file_open()->set_mode(common::MWRITE);
  auto first = call(1, r).file_response().file_open();
  // Every handle was named after `before`: within the limit of it, none
  // may go yet (on a machine too loaded to answer that soon, the open
  // may rightly succeed).
  if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(kLimitMs)) {
    EXPECT_EQ(first.error_code(), common::FILE_OPERATION_DENIED);
    EXPECT_EQ(first.handler(), 0u);
  }
  uint64_t later = first.handler();
  EXPECT_TRUE(eventually(
      [&] {
        if (later == 0) later = call(1, r).file_response().file_open().handler();
        return later != 0;
      },
      30000, 100))
      << "the later client's open never succeeded";
  ASSERT_NE(later, 0u);

  EXPECT_NE(service->waitFor("file handle " + std::to_string(handles[0]) + " (" + dir +
                             "/left0) closed: no request named it for "),
            std::string::npos)
      << service->output();
  r.Clear();
  r.mutable_file_request()->mutable_file_eof()->set_handler(handles[0]);
  EXPECT_EQ(call(10, r).file_response().file_eof().error_code(), common::HANDLE_INVALID);
  r.Clear();
  r.mutable_file_request()->mutable_file_close()->set_handler(handles[0]);
  EXPECT_EQ(call(2, r).file_response().file_close().error_code(), common::HANDLE_INVALID);
  r.Clear();
  r.mutable_file_request()->mutable_file_close()->set_handler(handles[1]);
  EXPECT_EQ(call(2, r).file_response().file_close().error_code(), common::NO_ERROR) << "only one had to go";
  r.Clear();
  r.mutable_file_request()->mutable_file_close()->set_handler(later);
  EXPECT_EQ(call(2, r).file_response().file_close().error_code(), common::NO_ERROR);
}

// SIGINT at a terminal and SIGTERM from a service manager stop it alike.
class FileServiceStop : public FileService, public ::testing::WithParamInterface<int> {};

TEST_P(FileServiceStop, StopsCleanly) {
  struct stat before;
  ASSERT_EQ(lstat("/var/tmp/ryl/cmp/nimbrel", &before), 0) << "its socket file while it runs";
  service->kill(GetParam());
  ASSERT_TRUE(service->wait(15000));
  EXPECT_EQ(service->exitCode(), 0);
  std::string out = service->output();
  size_t a = out.find("Stopping Service..."), b = out.find("librylcmp_destory:invaild handler"),
         c = out.find("Service stop and free."), d = out.find("nimbrel service run successfully.");
  EXPECT_NE(a, std::string::npos) << out;
  EXPECT_NE(c, std::string::npos);
  EXPECT_NE(d, std::string::npos);
  EXPECT_LT(a, c) << out;  // the log lines in order; the run line comes from another stream
  EXPECT_NE(b, std::string::npos) << "the wrapper's second unregister";
  size_t inits = 0;
  for (size_t p = out.find("nimbrel service init successfully."); p != std::string::npos;
       p = out.find("nimbrel service init successfully.", p + 1))
    ++inits;
  EXPECT_EQ(inits, 5u);
  struct stat st;
  EXPECT_NE(lstat("/var/tmp/ryl/cmp/nimbrel", &st), 0) << "its socket file is gone";
  int error = 0;
  FileServiceProtocol r;
  r.mutable_file_request()->mutable_file_get_size()->set_filename("/x");
  for (int i = 0; i < 5 && error != 4102; ++i) call(13, r, &error);
  EXPECT_EQ(error, 4102);
}

INSTANTIATE_TEST_SUITE_P(Signals, FileServiceStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& signal) {
                           return std::string(signal.param == SIGINT ? "Sigint" : "Sigterm");
                         });

TEST_F(FileService, RegistersAgainAfterTheServerRestarts) {
  server->kill(SIGKILL);
  ASSERT_TRUE(server->wait(15000));
  server = startRylServer();
  ASSERT_NE(server, nullptr);
  libryl_destory();
  client = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  FileServiceProtocol r;
  r.mutable_file_request()->mutable_file_get_size()->set_filename("/nonexistent");
  int error = -1;
  FileServiceProtocolResponse resp;
  // Until the component is registered again; a try may itself wait out its
  // reply time-out, so the bound is generous.
  eventually(
      [&] {
        resp = call(13, r, &error);
        return error == 0;
      },
      60000, 200);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(resp.file_response().file_get_size().error_code(), common::NOT_EXIST);
}

// Another process took the name while the service was down: the service
// waits for the name instead of ending, and serves once it is free.
TEST(FileServiceProgram, WaitsForItsNameWhenAnotherHoldsIt) {
  auto server = startRylServer();
  ASSERT_NE(server, nullptr);
  librylcmp_init();
  tagCmpDrvInfo info = {};
  strncpy(info.name, "nimbrel", sizeof info.name - 1);
  int err = -1;
  void* squatter = librylcmp_register(&info, nullptr, nullptr, &err);
  ASSERT_EQ(err, 0);
  auto service = startService();
  ASSERT_NE(service->waitFor("Service init error : ", 10000), std::string::npos) << service->output();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(service->exited()) << service->output();
  EXPECT_EQ(librylcmp_destory(squatter), 0);
  EXPECT_NE(service->waitFor("Service ready to run....", 10000), std::string::npos) << service->output();
  expectServiceAnswers();
  librylcmp_finit();
}

TEST(FileServiceProgram, CommandLine) {
  struct Case {
    const char* arg;
    int status;
    const char* text;
  };
  const Case cases[] = {{"--help", 0, "Usage: nimbrel_service"},
                        {"--version", 0, "nimbrel_service "},
                        {"--bogus", 2, "unknown argument \"--bogus\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    TestProcess::Options o;
    o.args = {c.arg};
    TestProcess p(NIMBREL_SERVICE_BIN, o);
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.exitCode(), c.status);
    EXPECT_NE(p.output().find(c.text), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("nimbrel service init successfully."), std::string::npos);
  }
}

// Without a reachable server the start fails, and says why: the exit status
// is a failure, so a supervisor that restarts on failure tries again.
TEST(FileServiceProgram, WithoutAServerItSaysWhyAndFails) {
  struct Case {
    const char* name;
    bool asOtherUser;
    void (*make)(int* holder);
    const char* cause;
  };
  const Case cases[] = {
      {"no socket file", false, [](int*) {}, "No such file or directory"},
      {"a socket file nobody listens on", false,
       [](int* holder) {
         mkdir("/var/tmp/ryl", 0755);
         *holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         struct sockaddr_un a = {};
         a.sun_family = AF_UNIX;
         strcpy(a.sun_path, "/var/tmp/ryl/rylserver");
         bind(*holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
       },
       "Connection refused"},
      {"a server socket this user may not use", true,
       [](int* holder) {
         mkdir("/var/tmp/ryl", 0755);
         *holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         struct sockaddr_un a = {};
         a.sun_family = AF_UNIX;
         strcpy(a.sun_path, "/var/tmp/ryl/rylserver");
         bind(*holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
         chmod("/var/tmp/ryl/rylserver", 0600);
         listen(*holder, 4);
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int holder = -1;
    c.make(&holder);
    std::unique_ptr<TestProcess> service;
    if (c.asOtherUser) {
      TestProcess::Options o;
      o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", NIMBREL_SERVICE_BIN};
      service = std::make_unique<TestProcess>("/usr/bin/setpriv", o);
    } else {
      service = startService();
    }
    ASSERT_TRUE(service->wait(10000));
    EXPECT_EQ(service->exitCode(), 1);
    std::string out = service->output();
    size_t inits = 0;
    for (size_t p = out.find("nimbrel service init successfully."); p != std::string::npos;
         p = out.find("nimbrel service init successfully.", p + 1))
      ++inits;
    EXPECT_EQ(inits, 4u);
    EXPECT_NE(out.find("librylcmp_register:connect rylserver timeout"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Service init error : connect rylserver timeout (/var/tmp/ryl/rylserver: ") +
                       c.cause + ")"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("nimbrel service run successfully."), std::string::npos);
    if (holder >= 0) close(holder);
    unlink("/var/tmp/ryl/rylserver");
  }
}

// Started at the same moment as the server, as a service manager without
// ordering would: the service either waits for the server or fails, and a
// restart a second after each failure (the unit's own rule) brings it up.
TEST(FileServiceProgram, StartedWithTheServerARestartBringsItUp) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The service first: it is the one that may find no server.
    auto service = startService();
    auto server = std::make_unique<TestProcess>(RYLSERVER_BIN);
    int failures = 0;
    while (service->waitFor("Service ready to run....", 10000) == std::string::npos) {
      ASSERT_TRUE(service->wait(10000)) << "neither serving nor ended\n" << service->output();
      EXPECT_NE(service->exitCode(), 0) << "a failed start is a failure\n" << service->output();
      ASSERT_LT(++failures, 10) << server->output();
      std::this_thread::sleep_for(1s);
      service = startService();
    }
    EXPECT_FALSE(service->exited()) << service->output();
    expectServiceAnswers();
    service->kill(SIGTERM);
    ASSERT_TRUE(service->wait(15000));
    EXPECT_EQ(service->exitCode(), 0);
    server->kill(SIGTERM);
    ASSERT_TRUE(server->wait(15000));
  }
}

}  // namespace

namespace {

// What `make run` starts: the server on a terminal and the file service beside it.
// Ctrl-C at the terminal reaches the whole foreground group: both programs
// stop in order and nothing keeps running or is left behind.
TEST(FileServiceProgram, RunPlatformStopsBothOnCtrlC) {
  TestProcess::Options o;
  o.terminal = true;
  o.args = {RYL_BUILD_DIR};
  TestProcess run(RUN_PLATFORM_SCRIPT, o);
  ASSERT_NE(run.waitFor("Service ready to run....", 15000), std::string::npos) << run.output();
  // The console sets raw mode once it runs; Ctrl-C still makes SIGINT there.
  std::this_thread::sleep_for(500ms);
  run.type("\x03");
  ASSERT_TRUE(run.wait(15000)) << run.output();
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_NE(run.output().find("RylServer is stop......"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("Service stop and free."), std::string::npos) << run.output();
  struct stat st;
  EXPECT_NE(lstat("/var/tmp/ryl/rylserver", &st), 0) << "the socket file is left behind";
  EXPECT_LT(rawsock::tcpConnect(9999), 0) << "the server still runs";
}

TEST(FileServiceProgram, RunPlatformStartsBothAndQStopsBoth) {
  TestProcess::Options o;
  o.terminal = true;
  o.args = {RYL_BUILD_DIR};
  TestProcess run(RUN_PLATFORM_SCRIPT, o);
  ASSERT_NE(run.waitFor("Service ready to run....", 15000), std::string::npos) << run.output();
  // Without the operator's own file: the build's, which serves loopback only.
  EXPECT_EQ(run.output().rfind("run-platform: configuration " RYL_BUILD_DIR "/run-platform.ini", 0), 0u)
      << run.output();
  EXPECT_NE(run.output().find("CRylServer bind Ip:127.0.0.1"), std::string::npos) << run.output();
  EXPECT_GT(askFileService().size(), 21u) << "the file service answers";
  run.type("q");
  ASSERT_TRUE(run.wait(10000));
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_NE(run.output().find("Service stop and free."), std::string::npos) << run.output();
}

// The file service reaches the server only at the default socket path: an
// operator's file that moves the socket elsewhere is refused before anything
// starts, with the reason, instead of a server the service cannot reach.
TEST(FileServiceProgram, RunPlatformRefusesADomainPathElsewhere) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nbind = 127.0.0.1\n  DomainPath = /var/tmp/ryl/other \n";
  TestProcess::Options o;
  o.terminal = true;
  o.args = {RYL_BUILD_DIR};
  TestProcess run(RUN_PLATFORM_SCRIPT, o);
  const bool ended = run.wait(10000);
  if (!ended) {
    // It started what it should have refused: stopped at its console.
    run.waitFor("CRylServer bind Ip:", 5000);
    std::this_thread::sleep_for(500ms);
    run.type("q");
    run.wait(10000);
  }
  ASSERT_TRUE(ended) << run.output();
  EXPECT_NE(run.exitCode(), 0);
  EXPECT_NE(run.output().find("run-platform: /opt/ryl/libryl.ini sets DomainPath = /var/tmp/ryl/other, but the file "
                              "service and the libraries reach the server only at /var/tmp/ryl/rylserver"),
            std::string::npos)
      << run.output();
  EXPECT_EQ(run.output().find("RylServer"), std::string::npos) << "the server was started\n" << run.output();
  EXPECT_LT(rawsock::tcpConnect(9999), 0) << "the server runs";
  unlink("/opt/ryl/libryl.ini");
}

// A second make run beside a running one is refused at once, with the
// reason, before it starts a server that would refuse to run or a file
// service that would find the first one's name taken; the first serves on.
TEST(FileServiceProgram, RunPlatformBesideARunningOneIsRefused) {
  TestProcess::Options o;
  o.terminal = true;
  o.args = {RYL_BUILD_DIR};
  TestProcess first(RUN_PLATFORM_SCRIPT, o);
  ASSERT_NE(first.waitFor("Service ready to run....", 15000), std::string::npos) << first.output();
  TestProcess second(RUN_PLATFORM_SCRIPT, o);
  const bool ended = second.wait(10000);
  if (!ended) second.type("q");
  ASSERT_TRUE(ended) << second.output();
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_NE(second.output().find("run-platform: a server already listens on /var/tmp/ryl/rylserver (another make run, "
                                 "or the installed service): stop it first; nothing started"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("RylServer"), std::string::npos) << "a server was started\n" << second.output();
  EXPECT_EQ(second.output().find("nimbrel service"), std::string::npos) << "a file service was started\n"
                                                                        << second.output();
  EXPECT_GT(askFileService().size(), 21u) << "the first file service answers";
  first.type("q");
  ASSERT_TRUE(first.wait(10000)) << first.output();
  EXPECT_EQ(first.exitCode(), 0);
}

// The operator's own file may move the TCP listener elsewhere: the file
// service still starts, once the server's unix socket is there.
TEST(FileServiceProgram, RunPlatformStartsTheServiceWithTheOperatorsListener) {
  struct Case {
    const char* bind;
    uint16_t port;
  };
  for (const Case& c : {Case{"127.0.0.1", 19999}, Case{"127.0.0.2", 9999}}) {
    SCOPED_TRACE(std::string(c.bind) + ":" + std::to_string(c.port));
    std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nbind = " << c.bind << "\nTcpListenPort = " << c.port
                                         << "\nloglevel = info\n";
    TestProcess::Options o;
    o.terminal = true;
    o.args = {RYL_BUILD_DIR};
    TestProcess run(RUN_PLATFORM_SCRIPT, o);
    EXPECT_NE(run.waitFor("Service ready to run....", 15000), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("did not start listening"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().rfind("run-platform: configuration /opt/ryl/libryl.ini", 0), 0u) << run.output();
    int tcp = rawsock::tcpConnect(c.port, c.bind);
    EXPECT_GE(tcp, 0) << "the server listens where the file says";
    if (tcp >= 0) close(tcp);
    EXPECT_GT(askFileService().size(), 21u) << "the file service answers";
    run.type("q");
    ASSERT_TRUE(run.wait(10000)) << run.output();
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_NE(run.output().find("Service stop and free."), std::string::npos) << run.output();
    unlink("/opt/ryl/libryl.ini");
  }
}

}  // namespace

// The file operations on real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "fileio.pb.h"
#include "fs_fixture.h"
#include "nimbrel_service/NimbrelWorking.h"
#include "stdout_capture.h"
#include "wisp.h"

namespace {

using namespace fileio::common;
using namespace fileio::file;
using fstest::LogLinesOf;
using fstest::ReadFile;
using fstest::TempDir;
using fstest::WriteFile;
using nimbrel::NimbrelWorking;
namespace fs = std::filesystem;

// ---- one call of each request form ----

FileOpenResponse Open(const std::string& name, int mode) {
  // The mode goes through a cast, so tests can pass values outside the enum, such as 7 or -1.
  return fstest::Ask<FileOpenRequest>(NimbrelWorking::NimbrelFileOpen, [&](FileOpenRequest& rq) {
    rq.set_filename(name);
    rq.set_mode(static_cast<FileMode>(mode));
  });
}
// Records a non-fatal failure when the open is refused and returns the handler anyway, 0 after a
// refusal.
uint64_t OpenOk(const std::string& name, int mode) {
  FileOpenResponse rs = Open(name, mode);
  EXPECT_EQ(rs.error_code(), NO_ERROR) << name;
  return rs.handler();
}
int Close(uint64_t h) {
  return fstest::Ask<FileCloseRequest>(NimbrelWorking::NimbrelFileClose,
                                       [&](FileCloseRequest& rq) { rq.set_handler(h); })
      .error_code();
}
// The size is passed unchecked, so tests can send 0 or values above the read cap.
FileReadResponse Read(uint64_t h, uint64_t size) {
  return fstest::Ask<FileReadRequest>(NimbrelWorking::NimbrelFileRead, [&](FileReadRequest& rq) {
    rq.set_handler(h);
    rq.set_size(size);
  });
}
int Write(uint64_t h, const std::string& data) {
  return fstest::Ask<FileWriteRequest>(NimbrelWorking::NimbrelFileWrite,
                                       [&](FileWriteRequest& rq) {
                                         rq.set_handler(h);
                                         rq.set_data(data);
                                       })
      .error_code();
}
// Returns the whole response because the copied size is checked along with the code.
FileCopyResponse Copy(const std::string& from, const std::string& to, bool overwrite) {
  return fstest::Ask<FileCopyRequest>(NimbrelWorking::NimbrelFileCopy, [&](FileCopyRequest& rq) {
    rq.set_source(from);
    rq.set_destination(to);
    rq.set_overwrite(overwrite);
  });
}
int Delete(const std::string& name) {
  return fstest::Ask<FileDeleteRequest>(NimbrelWorking::NimbrelFileDelete,
                                        [&](FileDeleteRequest& rq) { rq.set_filename(name); })
      .error_code();
}
int Rename(const std::string& from, const std::string& to) {
  return fstest::Ask<FileRenameRequest>(NimbrelWorking::NimbrelFileRename,
                                        [&](FileRenameRequest& rq) {
                                          rq.set_filename_old(from);
                                          rq.set_filename_new(to);
                                        })
      .error_code();
}
// The position is unsigned here; PositionAndEndOfFile shows values above the signed range are
// refused.
int SetPos(uint64_t h, uint64_t pos) {
  return fstest::Ask<FileSetPosRequest>(NimbrelWorking::NimbrelFileSetPos,
                                        [&](FileSetPosRequest& rq) {
                                          rq.set_handler(h);
                                          rq.set_pos(pos);
                                        })
      .error_code();
}
FileGetPosResponse GetPos(uint64_t h) {
  return fstest::Ask<FileGetPosRequest>(NimbrelWorking::NimbrelFileGetPos,
                                        [&](FileGetPosRequest& rq) { rq.set_handler(h); });
}
FileEOFResponse Eof(uint64_t h) {
  return fstest::Ask<FileEOFRequest>(NimbrelWorking::NimbrelFileEof, [&](FileEOFRequest& rq) { rq.set_handler(h); });
}
int Flush(uint64_t h) {
  return fstest::Ask<FileFlushRequest>(NimbrelWorking::NimbrelFileFlush,
                                       [&](FileFlushRequest& rq) { rq.set_handler(h); })
      .error_code();
}
FileGetAttributeResponse Attrib(uint64_t h) {
  return fstest::Ask<FileGetAttributeRequest>(NimbrelWorking::NimbrelFileGetAttrib,
                                              [&](FileGetAttributeRequest& rq) { rq.set_handler(h); });
}
// Both size and time are asked by name, not by handle.
FileGetSizeResponse Size(const std::string& name) {
  return fstest::Ask<FileGetSizeRequest>(NimbrelWorking::NimbrelFileGetSize,
                                         [&](FileGetSizeRequest& rq) { rq.set_filename(name); });
}
FileGetTimeResponse Time(const std::string& name) {
  return fstest::Ask<FileGetTimeRequest>(NimbrelWorking::NimbrelFileGetTime,
                                         [&](FileGetTimeRequest& rq) { rq.set_filename(name); });
}

// Flag 0 follows links, unlike the directory test's helper, so a link would get its target's time
// set.
void SetMtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// As in the directory tests: a fresh folder and empty tables for each test, and the idle limit put
// back afterwards.
class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fstest::ResetTables();
    ASSERT_FALSE(dir.path().empty());
  }
  void TearDown() override {
    fstest::ResetTables();
    NimbrelWorking::SetIdleLimitForTests(NimbrelWorking::kIdleLimit);
  }
  TempDir dir;
};

TEST_F(FileOps, OpenChecksInOrderAndMapsTheSystemsAnswer) {
  WriteFile(dir / "exists", "old");
  fs::create_directory(dir / "folder");
  symlink("loop-b", (dir / "loop-a").c_str());
  symlink("loop-a", (dir / "loop-b").c_str());
  const std::string tooLong = dir / std::string(300, 'n');
  struct Row {
    const char* what;
    std::string name;
    int mode;
    int code;
    bool created;  // the name exists afterwards
  };
  // Rows run in order against one table; "created" is true for the folder row because the folder
  // was there already.
  const Row rows[] = {
      {"empty name before the mode", "", 9, WRONG_PARAMETER, false},
      {"mode 7", dir / "m7", 7, WRONG_PARAMETER, false},
      {"negative mode", dir / "mneg", -1, WRONG_PARAMETER, false},
      {"missing, MREAD", dir / "missing", MREAD, NOT_EXIST, false},
      {"missing, MREADPLUS", dir / "missing", MREADPLUS, NOT_EXIST, false},
      {"missing, MWRITE creates it", dir / "new", MWRITE, NO_ERROR, true},
      {"a folder for writing (EISDIR)", dir / "folder", MWRITE, FILE_NOT_IMPLEMENTED, true},
      {"a path through a file (ENOTDIR)", dir / "exists/x", MREAD, ERROR_UNKNOWN, false},
      {"a link loop (ELOOP)", dir / "loop-a", MREAD, ERROR_UNKNOWN, false},
      {"a name too long (ENAMETOOLONG)", tooLong, MWRITE, ERROR_UNKNOWN, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    errno = 0;
    FileOpenResponse rs = Open(row.name, row.mode);
    // errno is cleared before each open and must still be 0 afterwards, whatever the code.
    EXPECT_EQ(errno, 0) << "the plain form leaves errno clear";
    EXPECT_EQ(rs.error_code(), row.code);
    EXPECT_EQ(rs.handler() != 0, row.code == NO_ERROR);
    // A handle enters the table only on success, and the close below empties it again before the
    // next row.
    EXPECT_EQ(NimbrelWorking::file_attrib.size(), row.code == NO_ERROR ? 1u : 0u);
    std::error_code ec;
    // The error_code form keeps the too-long name from throwing.
    EXPECT_EQ(fs::exists(row.name, ec), row.created);
    if (rs.handler() != 0) {
      EXPECT_EQ(Close(rs.handler()), NO_ERROR);
    }
  }
}

TEST_F(FileOps, EachModeOpensAsItsModeText) {
  struct Row {
    int mode;
    const char* text;
    int writeCode;        // writing "NEW" at the start
    const char* content;  // of the file afterwards, which held "old-data"
  };
  // MRDWR opens as "w+", so the old content is emptied; MREADPLUS keeps it and writes over its
  // first three bytes, giving "NEW-data".
  const Row rows[] = {
      {MWRITE, "w", NO_ERROR, "NEW"},        {MREAD, "r", HANDLE_INVALID, "old-data"},
      {MRDWR, "w+", NO_ERROR, "NEW"},  // created or emptied, not "r+"
      {MAPPD, "a", NO_ERROR, "old-dataNEW"}, {MREADPLUS, "r+", NO_ERROR, "NEW-data"},
      {MWRITEPLUS, "w+", NO_ERROR, "NEW"},   {MAPPENDPLUS, "a+", NO_ERROR, "old-dataNEW"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_STREQ(NimbrelWorking::Mode2string(row.mode), row.text);
    const std::string path = dir / ("mode" + std::to_string(row.mode));
    WriteFile(path, "old-data");
    uint64_t h = OpenOk(path, row.mode);
    // A write on the MREAD stream fails with EBADF, reported as HANDLE_INVALID, and the file keeps
    // "old-data".
    EXPECT_EQ(Write(h, "NEW"), row.writeCode);
    EXPECT_EQ(Close(h), NO_ERROR);
    EXPECT_EQ(ReadFile(path), row.content);
  }
  // Any mode outside the table, negative or too large, is named "unknown".
  for (int mode : {7, -1, 100}) EXPECT_STREQ(NimbrelWorking::Mode2string(mode), "unknown");
}

TEST_F(FileOps, ErrnoTable) {
  const std::map<int, int> listed = {
      {0, NO_ERROR},
      {EPERM, FILE_NOT_IMPLEMENTED},
      {ENOENT, NOT_EXIST},
      {EIO, FILE_NOT_IMPLEMENTED},
      {EBADF, HANDLE_INVALID},
      {ENOMEM, FILE_NOT_IMPLEMENTED},
      {EACCES, FILE_OPERATION_DENIED},
      {EFAULT, WRONG_PARAMETER},
      {EEXIST, EXIST},
      {EISDIR, FILE_NOT_IMPLEMENTED},
      {EINVAL, WRONG_PARAMETER},
      {ENFILE, FILE_NOT_IMPLEMENTED},
      {EFBIG, WRITE_INCOMPLETE},
      {EROFS, READ_ONLY_FS},
      {ENOTEMPTY, NOT_EMPTY},
  };
  // Every errno from -5 to 200 that is not listed maps to ERROR_UNKNOWN, as do the extremes of int
  // below.
  for (int e = -5; e <= 200; ++e) {
    SCOPED_TRACE(e);
    auto it = listed.find(e);
    EXPECT_EQ(NimbrelWorking::Errno2error(e), it == listed.end() ? ERROR_UNKNOWN : it->second);
  }
  EXPECT_EQ(NimbrelWorking::Errno2error(INT_MIN), ERROR_UNKNOWN);
  EXPECT_EQ(NimbrelWorking::Errno2error(INT_MAX), ERROR_UNKNOWN);
}

TEST_F(FileOps, HandlesAreOpaqueAndAStaleOneNamesNothing) {
  WriteFile(dir / "a", "aaaa");
  WriteFile(dir / "b", "bbbb");
  uint64_t first = OpenOk(dir / "a", MREAD);
  ASSERT_NE(first, 0u);
  // The handle is not the stream's address, so a caller cannot learn a pointer from it.
  EXPECT_NE(first, reinterpret_cast<uint64_t>(NimbrelWorking::file_attrib[first].stream));
  ASSERT_EQ(Close(first), NO_ERROR);
  // The C library hands the freed stream to the next open; the handle is new.
  uint64_t second = OpenOk(dir / "b", MRDWR);
  // Even if the new stream reuses the freed memory, the handle given for it differs from the old
  // one.
  EXPECT_NE(second, first);

  struct Op {
    const char* what;
    std::function<int(uint64_t)> call;
  };
  const Op ops[] = {
      {"read", [](uint64_t h) { return static_cast<int>(Read(h, 4).error_code()); }},
      {"write", [](uint64_t h) { return Write(h, "x"); }},
      {"set position", [](uint64_t h) { return SetPos(h, 1); }},
      {"get position", [](uint64_t h) { return static_cast<int>(GetPos(h).error_code()); }},
      {"end of file", [](uint64_t h) { return static_cast<int>(Eof(h).error_code()); }},
      {"flush", [](uint64_t h) { return Flush(h); }},
      {"attributes", [](uint64_t h) { return static_cast<int>(Attrib(h).error_code()); }},
      {"close", [](uint64_t h) { return Close(h); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    // Every request on the stale handle and on 0 answers HANDLE_INVALID, close included.
    EXPECT_EQ(op.call(first), HANDLE_INVALID);
    EXPECT_EQ(op.call(0), HANDLE_INVALID);
  }
  // Nothing reached the file that now owns the old stream.
  EXPECT_EQ(Close(second), NO_ERROR);
  // "b" was opened MRDWR, which empties it, so an empty file shows no stale write reached the
  // stream that took the old place.
  EXPECT_EQ(ReadFile(dir / "b"), "");

  // No handle comes back in the life of the process.
  std::set<uint64_t> seen = {first, second};
  // 2000 open-close rounds never give back a handle seen before.
  for (int i = 0; i < 2000; ++i) {
    uint64_t h = OpenOk(dir / "a", MREAD);
    EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " came back";
    ASSERT_EQ(Close(h), NO_ERROR);
  }
}

TEST_F(FileOps, DoubleCloseAndThe257thOpen) {
  // MWRITE creates "once", so the first close succeeds.
  uint64_t h = OpenOk(dir / "once", MWRITE);
  EXPECT_EQ(Close(h), NO_ERROR);
  EXPECT_EQ(Close(h), HANDLE_INVALID);

  std::vector<uint64_t> open;
  // 256 different files fill the table.
  for (int i = 0; i < 256; ++i) open.push_back(OpenOk(dir / ("f" + std::to_string(i)), MWRITE));
  ASSERT_EQ(NimbrelWorking::file_attrib.size(), 256u);
  // The arguments are checked before the table.
  EXPECT_EQ(Open("", MWRITE).error_code(), WRONG_PARAMETER);
  // An invalid mode is refused by the argument check, not by the full table.
  EXPECT_EQ(Open(dir / "the257th", 7).error_code(), WRONG_PARAMETER);
  FileOpenResponse refused = Open(dir / "the257th", MWRITE);
  EXPECT_EQ(refused.error_code(), FILE_OPERATION_DENIED);
  EXPECT_EQ(refused.handler(), 0u);
  // The refused open left no file behind.
  EXPECT_FALSE(fs::exists(dir / "the257th")) << "refused before the file system was asked";
  EXPECT_EQ(Close(open.back()), NO_ERROR);
  // Closing one handle frees a place for the next open.
  EXPECT_NE(OpenOk(dir / "the257th", MWRITE), 0u);
}

// A client that opened every place of the table and went: a new open is
// refused while each handle was named within the idle limit; past it, the
// handle named longest ago (an open or any request on it) is closed, with
// its buffered bytes written and a log line, gives its place, and answers
// as an unknown handle does.
TEST_F(FileOps, AFullTableClosesTheHandleUnnamedLongest) {
  // The default idle limit is ten minutes, and kIdleLimit holds that value.
  EXPECT_EQ(NimbrelWorking::idle_limit, std::chrono::minutes(10));
  NimbrelWorking::SetIdleLimitForTests(std::chrono::hours(1));
  // A longer limit is ignored; the setter only lowers the limit.
  EXPECT_EQ(NimbrelWorking::idle_limit, NimbrelWorking::kIdleLimit) << "a test may only shorten it";

  // The deque models the expected age order so each round can predict which handle is closed.
  std::deque<uint64_t> byAge;  // least recently named first
  byAge.push_back(OpenOk(dir / "f0", MRDWR));
  // The written bytes stay in the stream's buffer, so only a real close of the evicted stream puts
  // them in the file.
  ASSERT_EQ(Write(byAge.front(), "buffered"), NO_ERROR);
  for (int i = 1; i < 256; ++i) byAge.push_back(OpenOk(dir / ("f" + std::to_string(i)), MRDWR));
  ASSERT_EQ(NimbrelWorking::file_attrib.size(), 256u);
  // Every handle was named within the ten-minute limit, so the open is refused.
  EXPECT_EQ(Open(dir / "new0", MWRITE).error_code(), FILE_OPERATION_DENIED) << "named within the limit";

  // At 0 ms every handle is past the limit, so the next open closes the oldest one.
  NimbrelWorking::SetIdleLimitForTests(std::chrono::milliseconds(0));
  const uint64_t first = byAge.front();
  uint64_t fresh = 0;
  std::vector<std::string> lines = LogLinesOf([&] { fresh = OpenOk(dir / "new0", MWRITE); });
  ASSERT_NE(fresh, 0u);
  EXPECT_EQ(NimbrelWorking::file_attrib.size(), 256u);
  EXPECT_EQ(NimbrelWorking::file_attrib.count(first), 0u);
  EXPECT_EQ(Eof(first).error_code(), HANDLE_INVALID);
  EXPECT_EQ(Close(first), HANDLE_INVALID);
  // The file holds the buffered bytes, so the stream was closed and flushed rather than dropped.
  EXPECT_EQ(ReadFile(dir / "f0"), "buffered") << "closed, not dropped";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" nimbrel: file handle " + std::to_string(first) + " (" + (dir / "f0") +
                          ") closed: no request named it for "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" ms and the file table is full"), std::string::npos) << lines[0];
  // The model drops the closed handle and adds the fresh one as the newest.
  byAge.pop_front();
  byAge.push_back(fresh);

  // Each request on a handle names it: the next oldest goes instead.
  struct Op {
    const char* what;
    std::function<int(uint64_t)> call;
  };
  const Op ops[] = {
      {"read", [](uint64_t h) { return static_cast<int>(Read(h, 4).error_code()); }},
      {"write", [](uint64_t h) { return Write(h, "x"); }},
      {"set position", [](uint64_t h) { return SetPos(h, 0); }},
      {"get position", [](uint64_t h) { return static_cast<int>(GetPos(h).error_code()); }},
      {"end of file", [](uint64_t h) { return static_cast<int>(Eof(h).error_code()); }},
      {"flush", [](uint64_t h) { return Flush(h); }},
      {"attributes", [](uint64_t h) { return static_cast<int>(Attrib(h).error_code()); }},
  };
  int n = 0;
  // Each round names the oldest handle with one request, moving it to the back; the next open must
  // then close the new oldest handle instead.
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    const uint64_t named = byAge.front();
    EXPECT_EQ(op.call(named), NO_ERROR);
    byAge.pop_front();
    byAge.push_back(named);
    const uint64_t oldest = byAge.front();
    byAge.pop_front();
    // Each round opens a new file, so every open takes a place from an idle handle.
    byAge.push_back(OpenOk(dir / ("new" + std::to_string(++n)), MWRITE));
    EXPECT_EQ(NimbrelWorking::file_attrib.count(named), 1u);
    EXPECT_EQ(NimbrelWorking::file_attrib.count(oldest), 0u);
    EXPECT_EQ(NimbrelWorking::file_attrib.size(), 256u);
  }
}

// Always opens for writing, so a successful open creates the named file.
FileOpenResponse OpenAs(NimbrelWorking::Client client, const std::string& name) {
  FileOpenRequest request;
  request.set_filename(name);
  request.set_mode(MWRITE);
  FileOpenResponse response;
  NimbrelWorking::NimbrelFileOpen(request, &response, client);
  return response;
}

// A client that holds 64 or more files is refused the last 64 places:
// before the file system is asked, and without the idle rule closing
// anyone's handle for it. Another client still takes an idle one's place.
TEST_F(FileOps, AClientPastItsShareTakesNoneOfTheLastPlaces) {
  // Only the addresses matter: three separate objects stand for three clients.
  const int a = 0, b = 0, c = 0;
  std::vector<uint64_t> ofA;
  for (int i = 0; i < 192; ++i) {
    FileOpenResponse rs = OpenAs(&a, dir / ("a" + std::to_string(i)));
    ASSERT_EQ(rs.error_code(), NO_ERROR) << i;
    ofA.push_back(rs.handler());
  }
  // a holds 192 files, past its share of 64, so the 193rd is refused and no file is made.
  FileOpenResponse refused = OpenAs(&a, dir / "a192");
  EXPECT_EQ(refused.error_code(), FILE_OPERATION_DENIED);
  EXPECT_EQ(refused.handler(), 0u);
  EXPECT_FALSE(fs::exists(dir / "a192")) << "refused before the file system was asked";
  // b holds fewer than 64 before each open, so it may take each of the last 64 places.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(OpenAs(&b, dir / ("b" + std::to_string(i))).error_code(), NO_ERROR) << i;
  ASSERT_EQ(NimbrelWorking::file_attrib.size(), 256u);

  NimbrelWorking::SetIdleLimitForTests(std::chrono::milliseconds(0));
  const std::vector<std::string> lines = LogLinesOf([&] {
    // At 0 ms both a and b are past their share and still refused; no handle is closed for them.
    EXPECT_EQ(OpenAs(&a, dir / "a192").error_code(), FILE_OPERATION_DENIED);
    EXPECT_EQ(OpenAs(&b, dir / "b64").error_code(), FILE_OPERATION_DENIED);
  });
  // The message is only evaluated on failure, so lines[0] is read only when a line exists.
  EXPECT_TRUE(lines.empty()) << lines[0];
  for (uint64_t h : ofA) ASSERT_EQ(NimbrelWorking::file_attrib.count(h), 1u) << "no handle closed for them";
  // c holds nothing, so the idle rule closes the handle unnamed longest, a's first.
  EXPECT_EQ(OpenAs(&c, dir / "c0").error_code(), NO_ERROR);
  EXPECT_EQ(NimbrelWorking::file_attrib.count(ofA[0]), 0u) << "the one unnamed longest gave its place";
}

TEST_F(FileOps, ReadCases) {
  WriteFile(dir / "hundred", std::string(60, 'a') + std::string(40, 'b'));
  uint64_t h = OpenOk(dir / "hundred", MREAD);
  struct Row {
    const char* what;
    uint64_t handle;
    uint64_t size;
    int code;
  };
  // A size of 0 is refused before the handle is looked up, so 12345 gives WRONG_PARAMETER in the
  // first row; sizes above kMaxReadSize are refused too.
  const Row refused[] = {
      {"size 0 before the handle", 12345, 0, WRONG_PARAMETER},
      {"size 0", h, 0, WRONG_PARAMETER},
      {"unknown handle", 12345, 10, HANDLE_INVALID},
      {"above the cap", h, NimbrelWorking::kMaxReadSize + 1, WRONG_PARAMETER},
      {"far above the cap", h, UINT64_MAX, WRONG_PARAMETER},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.what);
    FileReadResponse rs = Read(row.handle, row.size);
    EXPECT_EQ(rs.error_code(), row.code);
    // A refused read carries no data.
    EXPECT_TRUE(rs.data().empty());
  }
  ASSERT_EQ(SetPos(h, 60), NO_ERROR);
  // From position 60 a read of 100 returns only the 40 bytes left, with NO_ERROR.
  FileReadResponse tail = Read(h, 100);
  EXPECT_EQ(tail.error_code(), NO_ERROR);
  EXPECT_EQ(tail.data(), std::string(40, 'b'));
  EXPECT_TRUE(Eof(h).eof());
  // A read at the end is not an error: it returns nothing with NO_ERROR.
  FileReadResponse atEnd = Read(h, 10);
  EXPECT_EQ(atEnd.error_code(), NO_ERROR);
  EXPECT_TRUE(atEnd.data().empty());

  // Reading from a stream opened for writing only.
  uint64_t w = OpenOk(dir / "write-only", MWRITE);
  // Reading a stream opened only for writing is reported as HANDLE_INVALID, with no data.
  FileReadResponse denied = Read(w, 10);
  EXPECT_EQ(denied.error_code(), HANDLE_INVALID);
  EXPECT_TRUE(denied.data().empty());
}

TEST_F(FileOps, TheLargestReadFitsOneFrame) {
  const uint64_t cap = NimbrelWorking::kMaxReadSize;
  {
    std::ofstream out(dir / "big", std::ios::binary);
    std::string block(1 << 16, '\xAB');
    // 64 KiB blocks are written until at least cap plus 100000 bytes are in the file, so a read of
    // exactly cap is a full read.
    for (uint64_t written = 0; written < cap + 100000; written += block.size()) out << block;
  }
  uint64_t h = OpenOk(dir / "big", MREAD);
  fileio::FileServiceProtocolResponse reply;
  FileReadRequest rq;
  rq.set_handler(h);
  rq.set_size(cap);
  // The read goes into the nested message of a whole protocol reply, so the size checked below
  // includes its wrapping.
  NimbrelWorking::NimbrelFileRead(rq, reply.mutable_file_response()->mutable_file_read());
  const FileReadResponse& rs = reply.file_response().file_read();
  EXPECT_EQ(rs.error_code(), NO_ERROR);
  ASSERT_EQ(rs.data().size(), cap);
  EXPECT_EQ(rs.data().find_first_not_of('\xAB'), std::string::npos);
  std::string bytes;
  ASSERT_TRUE(reply.SerializeToString(&bytes));
  // Reply frame: 8-byte frame header, 13-byte reply header, 13-byte forward header.
  EXPECT_LE(bytes.size() + 34, 0xA00000u);
  // Even with an error code in it, as after a short read.
  reply.mutable_file_response()->mutable_file_read()->set_error_code(FILE_OPERATION_DENIED);
  // The error code adds bytes to the reply; the cap must still leave room for them.
  EXPECT_LE(reply.ByteSizeLong() + 34, 0xA00000u);
}

TEST_F(FileOps, WriteCases) {
  WriteFile(dir / "r", "read me");
  uint64_t reader = OpenOk(dir / "r", MREAD);
  uint64_t writer = OpenOk(dir / "w", MWRITE);
  // The handle is unknown and the data empty, yet the code is HANDLE_INVALID.
  EXPECT_EQ(Write(98765, ""), HANDLE_INVALID);  // the handle is looked up first
  // A known handle with no data is refused as WRONG_PARAMETER.
  EXPECT_EQ(Write(writer, ""), WRONG_PARAMETER);
  EXPECT_EQ(Write(reader, "x"), HANDLE_INVALID);  // EBADF
  // A NUL byte inside the data is written like any other byte: all three reach the file.
  EXPECT_EQ(Write(writer, std::string("a\0b", 3)), NO_ERROR);
  EXPECT_EQ(Flush(writer), NO_ERROR);
  EXPECT_EQ(ReadFile(dir / "w"), std::string("a\0b", 3));

  // A device that takes nothing: the buffered write succeeds, the flush fails.
  uint64_t full = OpenOk("/dev/full", MWRITE);
  EXPECT_EQ(Write(full, "x"), NO_ERROR);
  EXPECT_EQ(Flush(full), ERROR_UNKNOWN);  // ENOSPC
}

// A stream whose writes take half of what they are given and say nothing.
ssize_t HalfWrite(void*, const char*, size_t size) { return static_cast<ssize_t>(size / 2); }

TEST_F(FileOps, AShortWriteWithoutAnErrorNumberIsIncomplete) {
  // A custom stream from fopencookie whose only function is HalfWrite.
  cookie_io_functions_t io{};
  io.write = HalfWrite;
  FILE* stream = fopencookie(nullptr, "w", io);
  ASSERT_NE(stream, nullptr);
  // Unbuffered, so the service's write reaches HalfWrite at once instead of waiting in a buffer.
  setvbuf(stream, nullptr, _IONBF, 0);
  // The stream is put into the table directly under a new handle, as an open would do; ResetTables
  // closes it in TearDown.
  const uint64_t handle = NimbrelWorking::NewHandle();
  NimbrelWorking::file_attrib[handle] = {"cookie", false, false, stream, NimbrelWorking::NamedNow()};
  errno = 0;
  // Ten bytes given, five taken and no errno: reported as WRITE_INCOMPLETE, with errno left at 0.
  EXPECT_EQ(Write(handle, "0123456789"), WRITE_INCOMPLETE);
  EXPECT_EQ(errno, 0);
}

TEST_F(FileOps, CopyCases) {
  // The content is not a multiple of 4096 bytes long, so the last part of the copy is shorter than
  // the rest.
  const std::string content = std::string(3 * 4096 + 5, 'c');
  WriteFile(dir / "src", content);
  WriteFile(dir / "empty", "");
  fs::create_directory(dir / "folder");
  symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  // A hard link and a symbolic link both name "src", for the rows that copy a file onto itself.
  link((dir / "src").c_str(), (dir / "hardlink").c_str());
  symlink((dir / "src").c_str(), (dir / "symlink").c_str());
  // No process opens the FIFO from the other end, so opening it would wait.
  mkfifo((dir / "fifo").c_str(), 0644);
  struct Row {
    const char* what;
    std::string from, to;
    bool overwrite;
    std::string before;  // content of `to` before, "-" when absent
    int code;
    uint64_t size;
    std::string after;  // content of `to` after, "-" when absent
  };
  // t9 shows that an existing destination without overwrite is refused before the missing source
  // is noticed; the size is 0 on every refusal.
  const Row rows[] = {
      {"empty source", "", dir / "t1", true, "-", WRONG_PARAMETER, 0, "-"},
      {"empty destination", dir / "src", "", true, "-", WRONG_PARAMETER, 0, "-"},
      {"new destination", dir / "src", dir / "t2", false, "-", NO_ERROR, content.size(), content},
      {"existing, no overwrite", dir / "src", dir / "t3", false, "keep", EXIST, 0, "keep"},
      {"existing, overwrite", dir / "src", dir / "t4", true, "replace me, a longer text than before", NO_ERROR,
       content.size(), content},
      {"missing source keeps the destination", dir / "nope", dir / "t5", true, "keep", NOT_EXIST, 0, "keep"},
      {"missing source creates nothing", dir / "nope", dir / "t6", false, "-", NOT_EXIST, 0, "-"},
      {"existing, no overwrite, before the source is looked at", dir / "nope", dir / "t9", false, "keep", EXIST, 0,
       "keep"},
      {"empty source", dir / "empty", dir / "t7", false, "-", NO_ERROR, 0, ""},
      {"onto itself", dir / "src", dir / "src", true, content, EXIST, 0, content},
      {"onto itself through a hard link", dir / "src", dir / "hardlink", true, content, EXIST, 0, content},
      {"onto itself through a symbolic link", dir / "symlink", dir / "src", true, content, EXIST, 0, content},
      {"onto a dangling link, no overwrite", dir / "src", dir / "dangling", false, "-", EXIST, 0, "-"},
      {"source is a folder", dir / "folder", dir / "t8", true, "-", WRONG_PARAMETER, 0, "-"},
      {"a device that never ends, onto a device", "/dev/zero", "/dev/null", true, "-", WRONG_PARAMETER, 0, "-"},
      {"a device that never ends, into a file", "/dev/zero", dir / "t10", true, "-", WRONG_PARAMETER, 0, "-"},
      {"a FIFO without a writer as source", dir / "fifo", dir / "t11", true, "-", WRONG_PARAMETER, 0, "-"},
      {"a FIFO without a reader as destination", dir / "src", dir / "fifo", true, "-", WRONG_PARAMETER, 0, "-"},
      {"into a missing folder", dir / "src", dir / "no/such", true, "-", NOT_EXIST, 0, "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Sets up the destination's old content, but not for "src" and "hardlink", which already hold
    // the source content.
    if (row.before != "-" && row.to != dir / "src" && row.to != dir / "hardlink") WriteFile(row.to, row.before);
    FileCopyResponse rs = Copy(row.from, row.to, row.overwrite);
    EXPECT_EQ(rs.error_code(), row.code);
    EXPECT_EQ(rs.size(), row.size);
    std::error_code ec;
    // Special files are left out of the content check.
    if (row.to == "/dev/null" || row.to == dir / "fifo") {
      // a special file stays what it was
    } else if (row.after == "-") {
      // The error_code form keeps the check from throwing, and an empty destination is not looked
      // up.
      EXPECT_FALSE(!row.to.empty() && fs::exists(row.to, ec));
    } else {
      EXPECT_EQ(ReadFile(row.to), row.after);
    }
  }
  // The copy onto the dangling link did not create the file it points to.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // No row changed the source.
  EXPECT_EQ(ReadFile(dir / "src"), content);
}

TEST_F(FileOps, CopyOntoADeviceIsRefused) {
  WriteFile(dir / "src", "some bytes");
  // Even with overwrite, a device as destination is refused and nothing is counted as copied.
  FileCopyResponse rs = Copy(dir / "src", "/dev/full", true);
  EXPECT_EQ(rs.error_code(), WRONG_PARAMETER);
  EXPECT_EQ(rs.size(), 0u);
}

// A FIFO or a socket would hold the service at the open until a peer came;
// a character device opens as before.
TEST_F(FileOps, OpenRefusesAFifoAndASocket) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock";
  // strncpy leaves the last byte of the zeroed path as its terminator.
  strncpy(a.sun_path, sockPath.c_str(), sizeof a.sun_path - 1);
  // bind creates the socket file in the folder; it goes with the TempDir.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct Row {
    std::string name;
    FileMode mode;
    int code;
  };
  const Row rows[] = {
      {dir / "fifo", MREAD, WRONG_PARAMETER},
      {dir / "fifo", MWRITE, WRONG_PARAMETER},
      {dir / "fifo", MREADPLUS, WRONG_PARAMETER},
      {sockPath, MREAD, WRONG_PARAMETER},
      {"/dev/null", MWRITE, NO_ERROR},
      {"/dev/zero", MREAD, NO_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " mode " + std::to_string(row.mode));
    FileOpenResponse rs = Open(row.name, row.mode);
    EXPECT_EQ(rs.error_code(), row.code);
    if (row.code == NO_ERROR) {
      EXPECT_EQ(Close(rs.handler()), NO_ERROR);
    }
  }
  // The descriptor is closed here; the socket file is removed with the folder.
  close(sock);
}

TEST_F(FileOps, CopyWithoutOverwriteNeverTruncatesAFileMadeMeanwhile) {
  // The file appears after the existence check: the exclusive create refuses it.
  WriteFile(dir / "src", "new content");
  WriteFile(dir / "late", "made in between");
  errno = 0;
  // CopyFile called directly skips the request's existence check, as if the file appeared between
  // check and create: the exclusive create refuses it with EEXIST and copies 0 bytes.
  EXPECT_EQ(NimbrelWorking::CopyFile(dir / "src", dir / "late", false), 0u);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(dir / "late"), "made in between");
  errno = 0;
  // With overwrite the file is replaced, and the return value is the 11 bytes of "new content".
  EXPECT_EQ(NimbrelWorking::CopyFile(dir / "src", dir / "late", true), 11u);
  EXPECT_EQ(ReadFile(dir / "late"), "new content");
}

TEST_F(FileOps, DeleteAndRename) {
  WriteFile(dir / "f", "x");
  fs::create_directories(dir / "full/inner");
  fs::create_directory(dir / "hollow");
  struct Row {
    const char* what;
    std::function<int()> call;
    int code;
  };
  // Rows run in order: "f" is renamed to "g" and then "g" is deleted; delete also removes an empty
  // folder.
  const Row rows[] = {
      {"delete, empty name", [] { return Delete(""); }, WRONG_PARAMETER},
      {"delete, missing", [&] { return Delete(dir / "missing"); }, NOT_EXIST},
      {"delete, a non-empty folder", [&] { return Delete(dir / "full"); }, NOT_EMPTY},
      {"delete, an empty folder", [&] { return Delete(dir / "hollow"); }, NO_ERROR},
      {"rename, empty old name", [&] { return Rename("", dir / "g"); }, WRONG_PARAMETER},
      {"rename, empty new name", [&] { return Rename(dir / "f", ""); }, WRONG_PARAMETER},
      {"rename, missing", [&] { return Rename(dir / "missing", dir / "g"); }, NOT_EXIST},
      {"rename", [&] { return Rename(dir / "f", dir / "g"); }, NO_ERROR},
      {"delete", [&] { return Delete(dir / "g"); }, NO_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    errno = 0;
    EXPECT_EQ(row.call(), row.code);
    EXPECT_EQ(errno, 0);
  }
  EXPECT_FALSE(fs::exists(dir / "hollow"));
  EXPECT_TRUE(fs::exists(dir / "full/inner"));
  EXPECT_FALSE(fs::exists(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "g"));
}

TEST_F(FileOps, PositionAndEndOfFile) {
  WriteFile(dir / "ten", "0123456789");
  uint64_t h = OpenOk(dir / "ten", MREAD);
  // Position 4 is counted in bytes from the start, and each read moves it on.
  EXPECT_EQ(SetPos(h, 4), NO_ERROR);
  EXPECT_EQ(GetPos(h).pos(), 4u);
  EXPECT_EQ(Read(h, 3).data(), "456");
  EXPECT_EQ(GetPos(h).pos(), 7u);
  EXPECT_FALSE(Eof(h).eof());
  EXPECT_EQ(Read(h, 10).data(), "789");
  // The read that hit the end sets the end flag.
  FileEOFResponse end = Eof(h);
  EXPECT_EQ(end.error_code(), NO_ERROR);
  EXPECT_TRUE(end.eof());
  // A position above the signed range is a negative offset.
  EXPECT_EQ(SetPos(h, uint64_t(1) << 63), WRONG_PARAMETER);
  EXPECT_EQ(SetPos(h, 0), NO_ERROR);
  // Seeking back to the start clears the end flag.
  EXPECT_FALSE(Eof(h).eof());

  FileGetPosResponse unknown = GetPos(4242);
  EXPECT_EQ(unknown.error_code(), HANDLE_INVALID);
  // An unknown handle reports position 0 and no end.
  EXPECT_EQ(unknown.pos(), 0u);
  FileEOFResponse unknownEof = Eof(4242);
  EXPECT_EQ(unknownEof.error_code(), HANDLE_INVALID);
  EXPECT_FALSE(unknownEof.eof());
}

TEST_F(FileOps, AttributesAreTakenAtOpenHiddenFirst) {
  fs::create_directory(dir / "sub");
  struct Row {
    std::string name;
    mode_t mode;
    FileAttribute attribute;
  };
  // A leading dot gives HIDDEN even when the file is also read-only (".both"); only 0444 gives
  // READONLY, and 0200 counts as NORMAL.
  const Row rows[] = {
      {dir / ".profile", 0644, HIDDEN}, {dir / "sub/.x", 0644, HIDDEN}, {dir / "locked", 0444, READONLY},
      {dir / ".both", 0444, HIDDEN},    {dir / "plain", 0644, NORMAL},  {dir / "owner-only", 0200, NORMAL},
      {dir / "a.b", 0644, NORMAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(row.name, "x");
    chmod(row.name.c_str(), row.mode);
    uint64_t h = OpenOk(row.name, MREAD);
    // Flipping the write bits after the open does not change the reply, so the attribute is taken
    // at open.
    chmod(row.name.c_str(), row.mode ^ 0222);  // later changes are not seen
    FileGetAttributeResponse rs = Attrib(h);
    EXPECT_EQ(rs.error_code(), NO_ERROR);
    EXPECT_EQ(rs.file_attrib(), row.attribute);
    // The same answer comes from IsFileHiddenFromMap for the handle.
    EXPECT_EQ(NimbrelWorking::IsFileHiddenFromMap(h), row.attribute == HIDDEN);
    EXPECT_EQ(Close(h), NO_ERROR);
  }
  FileGetAttributeResponse unknown = Attrib(777);
  EXPECT_EQ(unknown.error_code(), HANDLE_INVALID);
  // An unknown handle gets HANDLE_INVALID with ARCHIVE as the attribute.
  EXPECT_EQ(unknown.file_attrib(), ARCHIVE);
}

TEST_F(FileOps, SizeAndModificationTime) {
  WriteFile(dir / "ten", "0123456789");
  FileGetSizeResponse size = Size(dir / "ten");
  EXPECT_EQ(size.error_code(), NO_ERROR);
  EXPECT_EQ(size.size(), 10u);
  EXPECT_EQ(Size(dir / "missing").error_code(), NOT_EXIST);
  EXPECT_EQ(Size("").error_code(), WRONG_PARAMETER);

  struct Row {
    int64_t mtime;
    int64_t seconds;  // reported
  };
  // Only the low 32 bits of the seconds are reported: 2 to the 32 plus 5 gives 5, and -1 gives
  // 4294967295.
  const Row rows[] = {
      {0, 0},
      {1700000000, 1700000000},
      {(int64_t(1) << 32) - 1, 4294967295},
      {(int64_t(1) << 32) + 5, 5},  // only the low 32 bits
      {-1, 4294967295},             // before 1970: a large positive number
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mtime);
    SetMtime(dir / "ten", row.mtime);
    FileGetTimeResponse rs = Time(dir / "ten");
    EXPECT_EQ(rs.error_code(), NO_ERROR);
    ASSERT_TRUE(rs.has_last_modification());
    EXPECT_EQ(rs.last_modification().seconds(), row.seconds);
    EXPECT_EQ(rs.last_modification().nanos(), 0);
  }
  // The time is present in a refused reply too.
  for (const std::string& name : {std::string(""), dir / "missing"}) {
    SCOPED_TRACE(name);
    FileGetTimeResponse rs = Time(name);
    EXPECT_EQ(rs.error_code(), name.empty() ? WRONG_PARAMETER : NOT_EXIST);
    EXPECT_TRUE(rs.has_last_modification());
    EXPECT_EQ(rs.last_modification().seconds(), 0);
  }
}

TEST_F(FileOps, WithoutPrivilegesDeniedAccessIsReported) {
  fs::create_directory(dir / "ro");
  WriteFile(dir / "ro/inside", "x");
  chmod((dir / "ro").c_str(), 0555);
  fs::create_directory(dir / "closed");
  WriteFile(dir / "closed/inside", "x");
  // 0700 keeps the unprivileged user from passing into "closed", so the size of its file is
  // denied.
  chmod((dir / "closed").c_str(), 0700);
  WriteFile(dir / "secret", "x");
  chmod((dir / "secret").c_str(), 0000);
  WriteFile(dir / "readonly", "x");
  chmod((dir / "readonly").c_str(), 0444);
  fs::create_directory(dir / "sticky");
  // 01777 lets anyone create files but only owners remove theirs, so removal by the unprivileged
  // user fails with EPERM, which maps to FILE_NOT_IMPLEMENTED.
  chmod((dir / "sticky").c_str(), 01777);
  WriteFile(dir / "sticky/theirs", "x");  // owned by the test's own user
  WriteFile(dir / "src", "x");

  struct Row {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const std::vector<Row> rows = {
      {"open an unreadable file", [&] { return static_cast<int>(Open(dir / "secret", MREAD).error_code()); },
       FILE_OPERATION_DENIED},
      {"open a read-only file for writing",
       [&] { return static_cast<int>(Open(dir / "readonly", MWRITE).error_code()); }, FILE_OPERATION_DENIED},
      {"create in a read-only folder", [&] { return static_cast<int>(Open(dir / "ro/new", MWRITE).error_code()); },
       FILE_OPERATION_DENIED},
      {"delete in a read-only folder", [&] { return Delete(dir / "ro/inside"); }, FILE_OPERATION_DENIED},
      {"delete another user's file in a sticky folder", [&] { return Delete(dir / "sticky/theirs"); },
       FILE_NOT_IMPLEMENTED},
      {"rename in a read-only folder", [&] { return Rename(dir / "ro/inside", dir / "ro/moved"); },
       FILE_OPERATION_DENIED},
      {"size behind a closed folder", [&] { return static_cast<int>(Size(dir / "closed/inside").error_code()); },
       FILE_OPERATION_DENIED},
      {"copy an unreadable file",
       [&] { return static_cast<int>(Copy(dir / "secret", dir / "ro/../copy", true).error_code()); },
       FILE_OPERATION_DENIED},
      {"copy into a read-only folder",
       [&] { return static_cast<int>(Copy(dir / "src", dir / "ro/copy", true).error_code()); }, FILE_OPERATION_DENIED},
  };
  fstest::ChildOptions options;
  options.dropPrivileges = true;
  // The rows run in the child after dropping privileges when the test runs as root; the codes come
  // back in row order.
  std::vector<int> codes = fstest::InChild(options, [&] {
    std::vector<int> out;
    for (const Row& row : rows) out.push_back(row.call());
    return out;
  });
  ASSERT_EQ(codes.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(codes[i], rows[i].code);
  }
  // The refused removal and rename left "ro/inside" unchanged.
  EXPECT_EQ(ReadFile(dir / "ro/inside"), "x");
  EXPECT_TRUE(fs::exists(dir / "sticky/theirs"));
}

TEST_F(FileOps, AReadOnlyFileSystemIsReported) {
  fs::create_directory(dir / "mnt");
  fstest::ChildOptions options;
  options.privateMounts = true;
  const std::string mnt = dir / "mnt";
  // In its own mount namespace the child mounts a read-only tmpfs over "mnt"; a failed mount sends
  // minus errno instead.
  std::vector<int> codes = fstest::InChild(options, [&] {
    if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) return std::vector<int>{-errno};
    return std::vector<int>{static_cast<int>(Open(mnt + "/new", MWRITE).error_code())};
  });
  ASSERT_EQ(codes.size(), 1u);
  // Creating a file by opening it for writing on the read-only mount reports READ_ONLY_FS.
  EXPECT_EQ(codes[0], READ_ONLY_FS);
}

}  // namespace

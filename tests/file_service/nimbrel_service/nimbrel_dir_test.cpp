// The directory operations on real directory trees in a temporary directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fileio.pb.h"
#include "fs_fixture.h"
#include "nimbrel_service/NimbrelWorking.h"
#include "stdout_capture.h"
#include "wisp.h"

namespace {

using namespace fileio::common;
using namespace fileio::dir;
using fstest::LogLinesOf;
using fstest::ReadFile;
using fstest::TempDir;
using fstest::WriteFile;
using nimbrel::NimbrelWorking;
namespace fs = std::filesystem;

// Returns the whole response, not just the code, so callers can check the handler as well; an
// empty name is passed through unchanged.
DirOpenResponse Open(const std::string& name) {
  return fstest::Ask<DirOpenRequest>(NimbrelWorking::NimbrelDirOpen, [&](DirOpenRequest& rq) { rq.set_dirname(name); });
}
// Records a non-fatal failure tagged with the name when the open is refused, but still returns
// whatever handler came back, which OpenCases shows is 0 on refusal.
uint64_t OpenOk(const std::string& name) {
  DirOpenResponse rs = Open(name);
  EXPECT_EQ(rs.error_code(), NO_ERROR) << name;
  return rs.handler();
}
// Only the code comes back; a second close of the same handle is how the tests see that the first
// one removed it.
int Close(uint64_t h) {
  return fstest::Ask<DirCloseRequest>(NimbrelWorking::NimbrelDirClose, [&](DirCloseRequest& rq) { rq.set_handler(h); })
      .error_code();
}
// Each call yields one entry of the stream; the tests walk a folder by calling it until
// NO_MORE_ENTRIES.
DirListResponse List(uint64_t h) {
  return fstest::Ask<DirListRequest>(NimbrelWorking::NimbrelDirList, [&](DirListRequest& rq) { rq.set_handler(h); });
}
// With parent set, missing folders above the last name are made as well, as the "a/b/c" rows of
// CreateCases show.
int Create(const std::string& name, bool parent) {
  return fstest::Ask<DirCreateRequest>(NimbrelWorking::NimbrelDirCreate,
                                       [&](DirCreateRequest& rq) {
                                         rq.set_dirname(name);
                                         rq.set_parent(parent);
                                       })
      .error_code();
}
// The two flags are passed through as given; CopyRules pins down what each combination copies.
int Copy(const std::string& from, const std::string& to, bool recursive, bool overwrite) {
  return fstest::Ask<DirCopyRequest>(NimbrelWorking::NimbrelDirCopy,
                                     [&](DirCopyRequest& rq) {
                                       rq.set_source(from);
                                       rq.set_destination(to);
                                       rq.set_recursive(recursive);
                                       rq.set_overwrite(overwrite);
                                     })
      .error_code();
}
int Rename(const std::string& from, const std::string& to) {
  return fstest::Ask<DirRenameRequest>(NimbrelWorking::NimbrelDirRename,
                                       [&](DirRenameRequest& rq) {
                                         rq.set_dirname_old(from);
                                         rq.set_dirname_new(to);
                                       })
      .error_code();
}
// Recursive also removes a regular file or a dangling link, as RemoveCases shows.
int Remove(const std::string& name, bool recursive) {
  return fstest::Ask<DirRemoveRequest>(NimbrelWorking::NimbrelDirRemove,
                                       [&](DirRemoveRequest& rq) {
                                         rq.set_dirname(name);
                                         rq.set_recursive(recursive);
                                       })
      .error_code();
}

// Every path below `root`, relative to it, "/" after folders.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  // The error_code forms never throw: a missing root gives an empty set, which CopyRules relies on
  // for destinations that were never made.
  std::error_code ec;
  // Iteration stops at the first error, so an unreadable subfolder cuts the set short instead of
  // failing the test.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // A link to a folder would also get "/" here, but it is not descended into, since the iterator
    // does not follow folder links by default.
    out.insert(it->is_directory() ? rel + "/" : rel);
  }
  return out;
}

// The names a directory stream yields, in its order.
std::vector<std::string> StreamOrder(const std::string& path) {
  std::vector<std::string> names;
  // The listing test compares against this order, so it reads the same folder with readdir just as
  // the service's stream would.
  DIR* d = opendir(path.c_str());
  // A folder that cannot be opened gives an empty list.
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

void SetMtime(const std::string& path, int64_t seconds) {
  // The first time is the access time, left as it is by UTIME_OMIT; only the modification time is
  // set, with zero nanoseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  // AT_SYMLINK_NOFOLLOW sets the time of a link itself rather than of what it points to; ASSERT
  // ends only this helper, not the calling test.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every test gets a fresh TempDir, and the service's tables are emptied on both sides of it, so
// handle counts start at zero and no open stream leaks into the next test.
class DirOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fstest::ResetTables();
    // TempDir leaves its path empty when mkdtemp failed; nothing below can run without it.
    ASSERT_FALSE(dir.path().empty());
  }
  void TearDown() override {
    fstest::ResetTables();
    // Tests shorten the idle limit to 0 ms; putting back kIdleLimit keeps that from reaching later
    // tests.
    NimbrelWorking::SetIdleLimitForTests(NimbrelWorking::kIdleLimit);
  }

  // src/{a (1 byte), b (2 bytes), sub/{c, deep/{d}}}
  std::string MakeTree(const std::string& name) {
    // The four files hold 1 to 4 bytes, so a file's content tells which one was copied.
    const std::string root = dir / name;
    fs::create_directories(root + "/sub/deep");
    WriteFile(root + "/a", "1");
    WriteFile(root + "/b", "22");
    WriteFile(root + "/sub/c", "333");
    WriteFile(root + "/sub/deep/d", "4444");
    return root;
  }

  TempDir dir;
};

TEST_F(DirOps, OpenCases) {
  WriteFile(dir / "file", "x");
  struct Row {
    const char* what;
    std::string name;
    int code;
  };
  const Row rows[] = {
      {"empty name", "", WRONG_PARAMETER},
      {"missing", dir / "missing", NOT_EXIST},
      {"a regular file (ENOTDIR)", dir / "file", ERROR_UNKNOWN},
      {"a folder", dir.path(), NO_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Cleared first so the check below proves the operation itself leaves errno at 0, whatever the
    // outcome.
    errno = 0;
    DirOpenResponse rs = Open(row.name);
    EXPECT_EQ(rs.error_code(), row.code);
    // The handler is nonzero exactly when the open succeeded: a refused open never hands out a
    // handle.
    EXPECT_EQ(rs.handler() != 0, row.code == NO_ERROR);
    EXPECT_EQ(errno, 0);
  }
}

TEST_F(DirOps, The257thOpenAndDoubleClose) {
  std::vector<uint64_t> handles;
  // 256 successful opens fill the directory table.
  for (int i = 0; i < 256; ++i) handles.push_back(OpenOk(dir.path()));
  // Every handle in the full table is distinct.
  EXPECT_EQ(std::set<uint64_t>(handles.begin(), handles.end()).size(), 256u);
  // With the table full, an empty name still gets WRONG_PARAMETER, not the table refusal.
  EXPECT_EQ(Open("").error_code(), WRONG_PARAMETER);  // the name is checked first
  // Refused before the file system is asked: a missing name would say 5104.
  DirOpenResponse refused = Open(dir / "missing");
  EXPECT_EQ(refused.error_code(), FILE_OPERATION_DENIED);
  EXPECT_EQ(refused.handler(), 0u);
  // Closing frees the handle at once: a second close and a listing both find it unknown.
  EXPECT_EQ(Close(handles[0]), NO_ERROR);
  EXPECT_EQ(Close(handles[0]), HANDLE_INVALID);
  EXPECT_EQ(List(handles[0]).error_code(), HANDLE_INVALID);
  uint64_t again = OpenOk(dir.path());
  // The new handle matches none of the 256 given before, the closed one included, so a stale
  // handle cannot name the new stream.
  EXPECT_EQ(std::count(handles.begin(), handles.end(), again), 0);
}

// Past the idle limit a full table closes the directory that no request
// has named for the longest time (its open, a listing), with a log line;
// its handle then answers as an unknown handle does.
TEST_F(DirOps, AFullTableClosesTheHandleUnnamedLongest) {
  std::vector<uint64_t> handles;
  for (int i = 0; i < 256; ++i) handles.push_back(OpenOk(dir.path()));
  // At the default idle limit every handle was named too recently to be closed, so the 257th open
  // is refused.
  EXPECT_EQ(Open(dir.path()).error_code(), FILE_OPERATION_DENIED) << "named within the limit";
  // Listing handles[0] names it again, making handles[1] the one unnamed longest.
  EXPECT_EQ(List(handles[0]).error_code(), NO_ERROR);

  // With a limit of 0 ms every handle counts as idle, so the next open closes one instead of being
  // refused.
  NimbrelWorking::SetIdleLimitForTests(std::chrono::milliseconds(0));
  uint64_t fresh = 0;
  const std::vector<std::string> lines = LogLinesOf([&] { fresh = OpenOk(dir.path()); });
  EXPECT_NE(fresh, 0u);
  // One handle closed and one opened: the table stays at 256.
  EXPECT_EQ(NimbrelWorking::dir_attrib.size(), 256u);
  EXPECT_NE(List(handles[0]).error_code(), HANDLE_INVALID) << "named by its listing";
  // handles[1] was closed for the fresh open, and every request on it now answers as for an
  // unknown handle.
  EXPECT_EQ(List(handles[1]).error_code(), HANDLE_INVALID);
  EXPECT_EQ(Close(handles[1]), HANDLE_INVALID);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  // The log line names the closed handle and the path it was opened with.
  EXPECT_NE(lines[0].find(" nimbrel: directory handle " + std::to_string(handles[1]) + " (" + dir.path() +
                          ") closed: no request named it for "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" ms and the directory table is full"), std::string::npos) << lines[0];
  // The next open takes the next oldest.
  OpenOk(dir.path());
  // handles[2] is next in age, since handles[0] was named by its listing after being opened.
  EXPECT_EQ(List(handles[2]).error_code(), HANDLE_INVALID);
  EXPECT_NE(List(handles[0]).error_code(), HANDLE_INVALID);
}

// The open is made on behalf of the given client; the tests pass addresses of distinct objects to
// stand for distinct clients.
DirOpenResponse OpenAs(NimbrelWorking::Client client, const std::string& name) {
  DirOpenRequest request;
  request.set_dirname(name);
  DirOpenResponse response;
  NimbrelWorking::NimbrelDirOpen(request, &response, client);
  return response;
}

// A client that holds 64 or more directories is refused the last 64
// places: before the file system is asked (a missing name would say 5104),
// and without the idle rule closing anyone's handle for it. Another client
// still takes an idle one's place.
TEST_F(DirOps, AClientPastItsShareTakesNoneOfTheLastPlaces) {
  // Only the addresses matter: three separate objects give three different clients.
  const int a = 0, b = 0, c = 0;
  std::vector<uint64_t> ofA;
  // 192 is 256 less the last 64 places, so client a fills exactly the places anyone may take.
  for (int i = 0; i < 192; ++i) {
    DirOpenResponse rs = OpenAs(&a, dir.path());
    ASSERT_EQ(rs.error_code(), NO_ERROR) << i;
    ofA.push_back(rs.handler());
  }
  // A missing name still gets the table refusal rather than NOT_EXIST, so the share is checked
  // before the file system is asked.
  DirOpenResponse refused = OpenAs(&a, dir / "missing");
  EXPECT_EQ(refused.error_code(), FILE_OPERATION_DENIED);
  EXPECT_EQ(refused.handler(), 0u);
  // Client b holds fewer than 64 before each of these opens, so it may take each of the last 64
  // places.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(OpenAs(&b, dir.path()).error_code(), NO_ERROR) << i;
  ASSERT_EQ(NimbrelWorking::dir_attrib.size(), 256u);

  NimbrelWorking::SetIdleLimitForTests(std::chrono::milliseconds(0));
  const std::vector<std::string> lines = LogLinesOf([&] {
    // a holds 192 and b now holds 64, so both are past their share: refused, even though the idle
    // limit is 0 ms.
    EXPECT_EQ(OpenAs(&a, dir.path()).error_code(), FILE_OPERATION_DENIED);
    EXPECT_EQ(OpenAs(&b, dir.path()).error_code(), FILE_OPERATION_DENIED);
  });
  // The streamed message is only evaluated when the expectation fails, so lines[0] is read only
  // when a line exists.
  EXPECT_TRUE(lines.empty()) << lines[0];
  for (uint64_t h : ofA) ASSERT_EQ(NimbrelWorking::dir_attrib.count(h), 1u) << "no handle closed for them";
  // Client c holds nothing, so the idle rule applies and closes the handle unnamed longest, which
  // is a's first.
  EXPECT_EQ(OpenAs(&c, dir.path()).error_code(), NO_ERROR);
  EXPECT_EQ(NimbrelWorking::dir_attrib.count(ofA[0]), 0u) << "the one unnamed longest gave its place";
}

TEST_F(DirOps, ListingInStreamOrderThenTheEndThenAgain) {
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "full");
  fs::create_directory(dir / "full/sub");
  WriteFile(dir / "full/ten", "0123456789");
  // A time past 32 bits shows the listing reports full 64-bit seconds, unlike the file time query.
  SetMtime(dir / "full/ten", (int64_t(1) << 32) + 5);  // listed in full 64 bits
  for (const char* name : {"empty", "full"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    // Taken before the service opens the folder; the service's listing must give the same names in
    // the same order.
    const std::vector<std::string> order = StreamOrder(path);
    uint64_t h = OpenOk(path);
    // The second round checks that after the end mark the next listing starts again from the first
    // entry.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      for (const std::string& expected : order) {
        DirListResponse rs = List(h);
        ASSERT_EQ(rs.error_code(), NO_ERROR);
        ASSERT_TRUE(rs.has_entry());
        const FileDirEntry& e = rs.entry();
        EXPECT_EQ(e.entry(), expected);
        struct stat st;
        // stat follows links and gives the reference values each entry's directory flag, size and
        // time are compared against.
        ASSERT_EQ(stat((path + "/" + expected).c_str(), &st), 0);
        EXPECT_EQ(e.directory(), S_ISDIR(st.st_mode));
        EXPECT_EQ(e.size(), static_cast<uint64_t>(st.st_size));
        EXPECT_FALSE(e.exclusive());
        ASSERT_TRUE(e.has_last_modification());
        EXPECT_EQ(e.last_modification().seconds(), static_cast<int64_t>(st.st_mtime));
        // Only whole seconds are reported; nanos stays 0.
        EXPECT_EQ(e.last_modification().nanos(), 0);
        if (expected == "ten") {
          EXPECT_EQ(e.size(), 10u);
          EXPECT_EQ(e.last_modification().seconds(), (int64_t(1) << 32) + 5);
        }
        if (expected == "sub" || expected == "." || expected == "..") {
          EXPECT_TRUE(e.directory());
        }
      }
      DirListResponse end = List(h);
      // After the last name comes NO_MORE_ENTRIES, with the entry field present but empty.
      EXPECT_EQ(end.error_code(), NO_MORE_ENTRIES);
      ASSERT_TRUE(end.has_entry());
      EXPECT_EQ(end.entry().ByteSizeLong(), 0u);
    }
    std::set<std::string> names(order.begin(), order.end());
    std::set<std::string> want = {".", ".."};
    // Both folders list "." and ".." too, so an empty folder still yields two entries.
    if (std::string(name) == "full") want.insert({"sub", "ten"});
    EXPECT_EQ(names, want);
  }
}

TEST_F(DirOps, AnEntryThatCannotBeLookedAtIsListedAsEmpty) {
  fs::create_directory(dir / "d");
  // The big file has a nonzero size and time, so the zeros on the dangling link can only come from
  // a failed look at it.
  WriteFile(dir / "d/big", std::string(5000, 'x'));
  SetMtime(dir / "d/big", 1700000000);
  // The link points to a name that does not exist, so stat on it fails while the directory stream
  // still yields it.
  symlink("nowhere", (dir / "d/dangling").c_str());
  uint64_t h = OpenOk(dir / "d");
  int seen = 0;
  for (;;) {
    DirListResponse rs = List(h);
    if (rs.error_code() == NO_MORE_ENTRIES) break;
    ASSERT_EQ(rs.error_code(), NO_ERROR);
    // Other entries are skipped; the dangling link must appear exactly once.
    if (rs.entry().entry() != "dangling") continue;
    ++seen;
    EXPECT_EQ(rs.entry().size(), 0u);
    EXPECT_FALSE(rs.entry().directory());
    ASSERT_TRUE(rs.entry().has_last_modification());
    // The time is still present in the entry, holding 0 seconds.
    EXPECT_EQ(rs.entry().last_modification().seconds(), 0);
  }
  EXPECT_EQ(seen, 1);
}

TEST_F(DirOps, AListingOfAnUnknownHandleStillCarriesAnEntry) {
  // No handle has been opened in this test, so 31337 names nothing.
  DirListResponse rs = List(31337);
  EXPECT_EQ(rs.error_code(), HANDLE_INVALID);
  std::string bytes;
  ASSERT_TRUE(rs.SerializeToString(&bytes));
  // The serialized bytes are pinned, so the entry field is part of the reply even when the handle
  // is unknown.
  EXPECT_EQ(bytes, std::string("\x08\xEF\x27\x12\x00", 5));
}

TEST_F(DirOps, CreateCases) {
  fs::create_directory(dir / "exists");
  WriteFile(dir / "file", "x");
  struct Row {
    const char* what;
    std::string name;
    bool parent;
    int code;
  };
  // Rows run in order in one folder; an existing name gives EXIST whatever the parent flag, and a
  // file in the way counts as existing.
  const Row rows[] = {
      {"empty name", "", true, WRONG_PARAMETER},
      {"existing, parent false", dir / "exists", false, EXIST},
      {"existing, parent true", dir / "exists", true, EXIST},
      {"a file in the way, parent true", dir / "file", true, EXIST},
      {"a/b/c without parents", dir / "a/b/c", false, NOT_EXIST},
      {"a/b/c with parents", dir / "a/b/c", true, NO_ERROR},
      {"single, parent false", dir / "single", false, NO_ERROR},
      {"with a trailing slash", dir / "t/u/", true, NO_ERROR},
      {"under a file", dir / "file/x", true, ERROR_UNKNOWN},  // ENOTDIR
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    errno = 0;
    // Each row is checked for its code and for leaving errno at 0.
    EXPECT_EQ(Create(row.name, row.parent), row.code);
    EXPECT_EQ(errno, 0);
  }
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // The trailing slash is accepted and the folder is made without it.
  EXPECT_TRUE(fs::is_directory(dir / "t/u"));
  struct stat st;
  ASSERT_EQ(stat((dir / "single").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = umask(0);
  umask(mask);
  // A single created folder gets mode 0755 less the process's umask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST_F(DirOps, RemoveCases) {
  MakeTree("tree");
  MakeTree("kept");
  fs::create_directory(dir / "outside");
  WriteFile(dir / "outside/precious", "p");
  // A link inside the tree points to a folder outside it, to show recursive removal does not
  // follow links.
  symlink((dir / "outside").c_str(), (dir / "tree/link-out").c_str());
  symlink("nowhere", (dir / "dangling").c_str());
  WriteFile(dir / "file", "x");
  fs::create_directory(dir / "hollow");
  struct Row {
    const char* what;
    std::string name;
    bool recursive;
    int code;
    bool gone;
  };
  // The missing rows have gone set to true since those names never existed; the "kept" row must
  // leave the folder in place.
  const Row rows[] = {
      {"empty name", "", true, WRONG_PARAMETER, false},
      {"non-empty, not recursive", dir / "kept", false, NOT_EMPTY, false},
      {"missing, not recursive", dir / "missing", false, NOT_EXIST, true},
      {"missing, recursive", dir / "missing", true, NOT_EXIST, true},
      {"empty, not recursive", dir / "hollow", false, NO_ERROR, true},
      {"a tree, recursive", dir / "tree", true, NO_ERROR, true},
      {"a regular file, recursive", dir / "file", true, NO_ERROR, true},
      {"a dangling link, recursive", dir / "dangling", true, NO_ERROR, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    errno = 0;
    EXPECT_EQ(Remove(row.name, row.recursive), row.code);
    EXPECT_EQ(errno, 0);
    std::error_code ec;
    if (!row.name.empty()) {
      // symlink_status looks at a link itself, so a dangling link still counts as existing until
      // it is removed.
      EXPECT_EQ(!fs::exists(fs::symlink_status(row.name, ec)), row.gone);
    }
  }
  // The refused non-recursive removal left every file of "kept" in place.
  EXPECT_EQ(Tree(dir / "kept"), (std::set<std::string>{"a", "b", "sub/", "sub/c", "sub/deep/", "sub/deep/d"}));
  // A link inside a removed tree is removed, not followed.
  EXPECT_EQ(ReadFile(dir / "outside/precious"), "p");
}

TEST_F(DirOps, RenameCases) {
  MakeTree("src");
  MakeTree("target");
  fs::create_directory(dir / "hollow");
  // An empty name on either side is refused before the file system is looked at.
  EXPECT_EQ(Rename("", dir / "x"), WRONG_PARAMETER);
  EXPECT_EQ(Rename(dir / "src", ""), WRONG_PARAMETER);
  EXPECT_EQ(Rename(dir / "missing", dir / "x"), NOT_EXIST);

  // Onto a non-empty directory: it is replaced with everything in it.
  WriteFile(dir / "target/only-in-target", "t");
  // The target tree, with the file only it held, is replaced by the source.
  EXPECT_EQ(Rename(dir / "src", dir / "target"), NO_ERROR);
  EXPECT_FALSE(fs::exists(dir / "src"));
  EXPECT_FALSE(fs::exists(dir / "target/only-in-target"));
  EXPECT_EQ(Tree(dir / "target"), (std::set<std::string>{"a", "b", "sub/", "sub/c", "sub/deep/", "sub/deep/d"}));
  // Onto an empty directory.
  EXPECT_EQ(Rename(dir / "target", dir / "hollow"), NO_ERROR);
  EXPECT_TRUE(fs::exists(dir / "hollow/sub/deep/d"));
  // Plain rename.
  EXPECT_EQ(Rename(dir / "hollow", dir / "moved"), NO_ERROR);
  EXPECT_TRUE(fs::exists(dir / "moved/a"));
}

// A rename is refused with NOT_EMPTY when the destination folder holds the source, whether it is
// reached directly, through a link or with ".." parts.
TEST_F(DirOps, RenameOntoADirectoryThatHoldsTheSourceIsRefused) {
  MakeTree("d");
  const std::set<std::string> before = Tree(dir / "d");
  fs::create_directory(dir / "alias-parent");
  symlink((dir / "d").c_str(), (dir / "alias").c_str());
  struct Row {
    const char* what;
    std::string from, to;
  };
  const Row rows[] = {
      {"d/sub to d", dir / "d/sub", dir / "d"},
      {"d/sub/deep to d", dir / "d/sub/deep", dir / "d"},
      {"d/sub/deep to d/sub", dir / "d/sub/deep", dir / "d/sub"},
      {"through a link to d", dir / "alias/sub", dir / "d"},
      {"with dots", dir / "d/sub/../sub/deep", dir / "alias-parent/../d/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Rename(row.from, row.to), NOT_EMPTY);
    // Each refusal leaves the tree exactly as it was.
    EXPECT_EQ(Tree(dir / "d"), before);
  }
}

TEST_F(DirOps, CopyRules) {
  const std::string src = MakeTree("src");
  struct Row {
    const char* what;
    bool recursive, overwrite;
    int code;
    std::set<std::string> copied;  // below the destination; empty: nothing made
  };
  // Without recursive only top-level files are copied; overwrite alone makes nothing at all yet
  // still reports NO_ERROR.
  const Row rows[] = {
      {"neither flag: top-level files only", false, false, NO_ERROR, {"a", "b"}},
      {"recursive: the whole tree", true, false, NO_ERROR, {"a", "b", "sub/", "sub/c", "sub/deep/", "sub/deep/d"}},
      {"recursive and overwrite", true, true, NO_ERROR, {"a", "b", "sub/", "sub/c", "sub/deep/", "sub/deep/d"}},
      {"overwrite alone: nothing", false, true, NO_ERROR, {}},
  };
  // Each row copies into a fresh copyN; copy1 is the full recursive copy reused below.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string to = dir / ("copy" + std::to_string(n++));
    errno = 0;
    EXPECT_EQ(Copy(src, to, row.recursive, row.overwrite), row.code);
    EXPECT_EQ(errno, 0);
    // A destination is made only when something is copied into it.
    EXPECT_EQ(fs::exists(to), !row.copied.empty());
    EXPECT_EQ(Tree(to), row.copied);
    if (row.copied.count("sub/deep/d")) {
      EXPECT_EQ(ReadFile(to + "/sub/deep/d"), "4444");
    }
  }
  // Onto an existing copy: refused without overwrite, replaced with it.
  WriteFile(dir / "copy1/sub/c", "changed");
  // Onto an existing copy without overwrite: EXIST, and the changed file keeps its content.
  EXPECT_EQ(Copy(src, dir / "copy1", true, false), EXIST);
  EXPECT_EQ(ReadFile(dir / "copy1/sub/c"), "changed");
  // With overwrite the changed file gets the source content back.
  EXPECT_EQ(Copy(src, dir / "copy1", true, true), NO_ERROR);
  EXPECT_EQ(ReadFile(dir / "copy1/sub/c"), "333");

  // A single file.
  EXPECT_EQ(Copy(src + "/b", dir / "b-copy", false, false), NO_ERROR);
  EXPECT_EQ(ReadFile(dir / "b-copy"), "22");
  EXPECT_EQ(Copy(src + "/a", dir / "b-copy", false, false), EXIST);
  EXPECT_EQ(Copy(src + "/a", dir / "b-copy", false, true), NO_ERROR);
  EXPECT_EQ(ReadFile(dir / "b-copy"), "1");

  EXPECT_EQ(Copy("", dir / "x", true, true), WRONG_PARAMETER);
  EXPECT_EQ(Copy(src, "", true, true), WRONG_PARAMETER);
  // A missing source gives NOT_EXIST and makes no destination.
  EXPECT_EQ(Copy(dir / "missing", dir / "x", true, true), NOT_EXIST);
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(DirOps, ARecursiveCopyIntoItsOwnSubtreeIsRefused) {
  const std::string src = MakeTree("src");
  const std::set<std::string> before = Tree(src);
  symlink(src.c_str(), (dir / "alias").c_str());
  // Every target lies inside the source: a subfolder, the source itself with or without a slash, a
  // name reached through a link, and a path with "..".
  const std::string targets[] = {
      src + "/sub/copy", src + "/copy", src, src + "/", dir / "alias/new", src + "/sub/../x",
  };
  for (const std::string& to : targets) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(to + (overwrite ? " overwrite" : ""));
      errno = 0;
      // Refused with WRONG_PARAMETER for both overwrite values, and nothing is written into the
      // source.
      EXPECT_EQ(Copy(src, to, true, overwrite), WRONG_PARAMETER);
      EXPECT_EQ(errno, 0);
      EXPECT_EQ(Tree(src), before);
    }
  }
  // Beside it is fine, also under a name that starts the same.
  EXPECT_EQ(Copy(src, dir / "src-copy", true, false), NO_ERROR);
  EXPECT_EQ(Tree(dir / "src-copy"), before);
}

TEST_F(DirOps, SupportFailuresAreLoggedAndReported) {
  // A status query that fails for another reason than a missing path.
  const std::string tooLong = dir / (std::string(300, 'n') + "/x");
  const std::vector<std::string> lines = LogLinesOf([&] {
    EXPECT_EQ(Create(tooLong, true), ERROR_UNKNOWN);  // ENAMETOOLONG
    EXPECT_EQ(Remove(tooLong, true), ERROR_UNKNOWN);
  });
  // One error line each, first from the create and then from the removal, in call order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  // The line carries the source file of the operation, checked here only by name.
  EXPECT_NE(lines[0].find("nimbrel_dir.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" nimbrel: mkdir_p failed: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" nimbrel: Failed to remove directory: "), std::string::npos) << lines[1];
}

TEST_F(DirOps, WithoutPrivilegesDeniedAccessIsReported) {
  fs::create_directory(dir / "ro");
  fs::create_directory(dir / "ro/empty");
  // Its contents can be read but not removed or added to by the unprivileged user.
  chmod((dir / "ro").c_str(), 0555);
  fs::create_directory(dir / "closed");
  // Mode 0000 keeps the unprivileged user from listing or passing through it.
  chmod((dir / "closed").c_str(), 0000);
  MakeTree("tree");
  // The read-only subfolder keeps its files from being removed, so the recursive removal of "tree"
  // must fail part way.
  chmod((dir / "tree/sub").c_str(), 0555);  // its files cannot be removed
  struct Row {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const std::vector<Row> rows = {
      {"open a closed folder", [&] { return static_cast<int>(Open(dir / "closed").error_code()); },
       FILE_OPERATION_DENIED},
      {"create in a read-only folder", [&] { return Create(dir / "ro/new", false); }, FILE_OPERATION_DENIED},
      {"create with parents in a read-only folder", [&] { return Create(dir / "ro/new/deeper", true); },
       FILE_OPERATION_DENIED},
      {"create with parents behind a closed folder", [&] { return Create(dir / "closed/a/b", true); },
       FILE_OPERATION_DENIED},
      {"remove in a read-only folder", [&] { return Remove(dir / "ro/empty", false); }, FILE_OPERATION_DENIED},
      {"remove recursively behind a closed folder", [&] { return Remove(dir / "closed/x", true); },
       FILE_OPERATION_DENIED},
      {"remove a tree with a locked folder", [&] { return Remove(dir / "tree", true); }, FILE_OPERATION_DENIED},
      {"rename in a read-only folder", [&] { return Rename(dir / "ro/empty", dir / "ro/moved"); },
       FILE_OPERATION_DENIED},
      {"copy into a read-only folder", [&] { return Copy(dir / "tree", dir / "ro/copy", true, false); },
       FILE_OPERATION_DENIED},
  };
  fstest::ChildOptions options;
  options.dropPrivileges = true;
  // The rows run in the forked child, where privileges are dropped when the test runs as root; the
  // codes come back in row order.
  std::vector<int> codes = fstest::InChild(options, [&] {
    std::vector<int> out;
    for (const Row& row : rows) out.push_back(row.call());
    return out;
  });
  // A child that died early sends fewer codes than there are rows.
  ASSERT_EQ(codes.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(codes[i], rows[i].code);
  }
  // The refused removals left their targets in place.
  EXPECT_TRUE(fs::exists(dir / "ro/empty"));
  EXPECT_TRUE(fs::exists(dir / "tree/sub/c"));
}

TEST_F(DirOps, AReadOnlyFileSystemIsReported) {
  fs::create_directory(dir / "mnt");
  const std::string mnt = dir / "mnt";
  fstest::ChildOptions options;
  options.privateMounts = true;
  // A private mount namespace keeps the read-only tmpfs out of sight of every other process.
  std::vector<int> codes = fstest::InChild(options, [&] {
    // A failed mount sends back minus errno, which matches neither expected code.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) return std::vector<int>{-errno};
    // Both the single create and the create with parents report EROFS as READ_ONLY_FS.
    return std::vector<int>{Create(mnt + "/new", false), Create(mnt + "/a/b", true)};
  });
  EXPECT_EQ(codes, (std::vector<int>{READ_ONLY_FS, READ_ONLY_FS}));
}

}  // namespace

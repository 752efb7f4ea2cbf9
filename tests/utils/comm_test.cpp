/*
 * Tests the helpers in utils/comm.h. It covers process path and name lookup, a Sleep that
 * completes its full time despite signals, and the build time text. It also covers hex and bit
 * dumps of memory, string trim, case-insensitive compare and split, file and directory helpers,
 * ASCII-to-UTF-8 conversion and SSRC identifiers. Most tests are tables of exact inputs and
 * outputs. The name test calls from 8 threads at once, and the sleep test interrupts the sleeping
 * thread with signals.
 */
#include "utils/comm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {

TEST(Comm, ProcessPathAndName) {
  std::string path = CComm::GetProcessPath();
  ASSERT_FALSE(path.empty());
  // The test binary must be named comm_test, and all 8 concurrent calls must see that same text.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "comm_test");
  std::vector<const char*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = CComm::GetProcessName(); });
  for (auto& t : threads) t.join();
  for (const char* s : seen) EXPECT_STREQ(s, "comm_test");
}

// An empty handler makes SIGALRM interrupt the sleep instead of ending the process.
void onAlarm(int) {}

TEST(Comm, SleepContinuesAfterSignals) {
  auto start = std::chrono::steady_clock::now();
  // Zero and negative durations return 0 at once.
  EXPECT_EQ(CComm::Sleep(0), 0);
  EXPECT_EQ(CComm::Sleep(-5), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // With sa_flags left at zero there is no SA_RESTART, so each signal cuts the underlying wait
  // short, and Sleep has to resume it.
  struct sigaction sa = {};
  sa.sa_handler = onAlarm;
  sigaction(SIGALRM, &sa, nullptr);
  pthread_t self = pthread_self();
  // Five signals, 50 ms apart, land during the 400 ms sleep, which must still last at least 400 ms
  // in total.
  std::thread interrupter([self] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_kill(self, SIGALRM);
    }
  });
  start = std::chrono::steady_clock::now();
  CComm::Sleep(400);
  auto slept = std::chrono::steady_clock::now() - start;
  interrupter.join();
  EXPECT_GE(slept, std::chrono::milliseconds(400));
}

TEST(Comm, CompileTimeText) {
  std::regex re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  EXPECT_TRUE(std::regex_match(CComm::GetCompileTime(), re)) << CComm::GetCompileTime();
  unsigned int year = 0;
  unsigned char month = 0, day = 0;
  GetCompileDate(&year, &month, &day);
  EXPECT_GE(year, 2024u);
  EXPECT_GE(month, 1);
  EXPECT_LE(month, 12);
  EXPECT_GE(day, 1);
  EXPECT_LE(day, 31);
}

TEST(Comm, Dumps) {
  // 171 is 0xab, so the dump of {1, 171} is "0x01 0xab"; lengths 0 and -1 give an empty string.
  const char two[] = {1, static_cast<char>(171)};
  EXPECT_EQ(CComm::HexDumpBuf(two, 2), "0x01 0xab");
  EXPECT_EQ(CComm::HexDumpBuf(two, 0), "");
  EXPECT_EQ(CComm::HexDumpBuf(two, -1), "");
  // Values dump in memory order: on a little-endian host 0x1234 gives 0x34 first, and 1.0f gives
  // the IEEE bits 0x3f800000 reversed.
  EXPECT_EQ(CComm::HexDumpBuf(static_cast<short>(0x1234)), "0x34 0x12");
  EXPECT_EQ(CComm::HexDumpBuf(1.0f), "0x00 0x00 0x80 0x3f");
  // 0xA5 prints as two groups of four bits, each followed by a blank.
  EXPECT_EQ(CComm::BitDumpBuf(static_cast<char>(0xA5)), "1010 0101 ");
}

TEST(StringHelper, TrimCompareSplit) {
  // Strtrim strips blanks, CR and LF at both ends, but a leading tab stays.
  EXPECT_EQ(CStringHelper::Strtrim(" \r\n  \n"), "");
  EXPECT_EQ(CStringHelper::Strtrim("\tx"), "\tx");
  EXPECT_EQ(CStringHelper::Strtrim("  a b \r\n"), "a b");
  EXPECT_EQ(CStringHelper::StriCmp("true", "TRUE"), 0);
  EXPECT_NE(CStringHelper::StriCmp("true", "truth"), 0);
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> items;
  };
  // StriSplit keeps empty items between separators but drops a single trailing empty item. Empty
  // input gives one empty item, a leading separator gives a leading empty item, and an empty
  // separator leaves the text whole.
  const Case cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"a,b,", ",", {"a", "b"}},
      {"", ",", {""}},
      {"/usr/bin/rylserver", "/", {"", "usr", "bin", "rylserver"}},
      {"a::b::", "::", {"a", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CStringHelper::StriSplit(c.text, c.sep), c.items);
  }
}

TEST(FileHelper, ExistsAndCreate) {
  char dir[] = "/tmp/ryl-file-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_TRUE(CFileHelper::IsFileExist(dir));
  std::string sub = std::string(dir) + "/sub";
  EXPECT_TRUE(CFileHelper::CreateDir(sub.c_str()));
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  // Group and other write bits are masked out of both sides, so the check holds whether or not the
  // umask removes them.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0755u & ~0022);
  EXPECT_FALSE(CFileHelper::CreateDir(sub.c_str())) << "an existing directory";
  // CreateDir makes one level only, so it fails when the parent x does not exist.
  EXPECT_FALSE(CFileHelper::CreateDir((sub + "/x/y").c_str())) << "one level only";
  EXPECT_FALSE(CFileHelper::IsFileExist((sub + "/none").c_str()));
  rmdir(sub.c_str());
  rmdir(dir);
}

TEST(CodingConv, AsciiPassesNonAsciiFails) {
  // Level 0 lets the iconv error line reach stdout, where the capture looks for it.
  SetLogLevel(0);
  EXPECT_EQ(CCodingConv::AnsiToUtf8("plain text", 10), "plain text");
  StdoutCapture cap;
  // A byte above 0x7f makes the conversion return an empty string and log a line starting with
  // iconv:.
  EXPECT_EQ(CCodingConv::AnsiToUtf8("caf\xe9", 4), "");
  EXPECT_NE(cap.text().find("iconv:"), std::string::npos);
}

// Each of the 2000 identifiers must have its top bit clear; requiring more than 1990 distinct
// values allows a few repeats.
TEST(Ssrc, TopBitIsNeverSet) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = utils_generateSSRC();
    EXPECT_EQ(v & 0x80000000u, 0u);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 1990u) << "identifiers should not repeat";
}

}  // namespace

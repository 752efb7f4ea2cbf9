// Runs in the sandbox with the stand-in dumpsys on PATH (tests/support/bin).
#include "rylserver/sysinfo/SystemInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>
#include <vector>

namespace {

class SystemInfoTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("RYL_DUMPSYS_FILE"); }
  // Each call overwrites the same /tmp file, and setenv's overwrite flag replaces the previous
  // case's setting, so every table case sees only its own output.
  void dumpsysPrints(const std::string& text) {
    std::ofstream("/tmp/dumpsys.out") << text;
    setenv("RYL_DUMPSYS_FILE", "/tmp/dumpsys.out", 1);
  }
};

TEST_F(SystemInfoTest, DumpsysLinesTable) {
  struct Case {
    const char* name;
    const char* output;
    const char* system;
    const char* kernel;
    const char* yvd;
  };
  // An empty expectation means the key never matched. For example, "Kernel version: 1\nKernel
  // version: 2\n" gives " 2": the value keeps the space after the colon, and the second line
  // replaces the first.
  const Case cases[] = {
      {"cut before #, then trimmed", "Operating system: Linux 5.10 #1 SMP\n", "Linux 5.10", "", ""},
      {"no # keeps the value as is", "Operating system:xyz\n", "xyz", "", ""},
      {"leading space kept", "Operating system: xyz\n", " xyz", "", ""},
      {"later line wins", "Kernel version: 1\nKernel version: 2\n", "", " 2", ""},
      {"space before the colon is another key", "Kernel version : 5\n", "", "", ""},
      {"CRLF and blanks around the line", "  TavromelYVD Version: 3.1\r\n", "", "", " 3.1"},
      {"lines without a colon are skipped", "garbage\n\n   \nKernel version:k\n", "", "k", ""},
      {"value keeps further colons", "TavromelYVD Version: a:b\n", "", "", " a:b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dumpsysPrints(c.output);
    CSystemInfo info;
    // An empty adapter map keeps network lookup out of these cases, so only the parsing of dumpsys
    // lines is checked.
    info.generator()->SetAdapterSource([] { return NetAdapterMap(); });
    EXPECT_EQ(info.LoadSystemInfo(), 0);
    EXPECT_EQ(info.GetSystemVersion(), c.system);
    EXPECT_EQ(info.GetKernelVersion(), c.kernel);
    EXPECT_EQ(info.GetYVDVersion(), c.yvd);
  }
}

TEST_F(SystemInfoTest, DefaultStandInAndIdentity) {
  CSystemInfo info;
  info.generator()->SetAdapterSource([] {
    NetAdapterMap m;
    _NetAdaptersInfo a;
    a.name = "eth0";
    a.mac = "02:00:00:00:77:02";
    a.ip = "10.77.0.2";
    m[a.mac] = a;
    return m;
  });
  ASSERT_EQ(info.LoadSystemInfo(), 0);
  EXPECT_EQ(info.GetYVDVersion(), " 1.4.2");
  EXPECT_EQ(info.GetSystemVersion(), "Debian GNU/Linux 12");
  EXPECT_EQ(info.GetRylDeviceIdString(), "10.77.0.2.1.1");
  EXPECT_EQ(info.GetRylDeviceId(), 0x0101'0200'4D0Aull);
  EXPECT_EQ(info.GetMacAddr(), "02:00:00:00:77:02");
  EXPECT_EQ(info.GetRylVersion(), "0.2.0");
  EXPECT_EQ(info.GetSystemType(), "Linux");
  EXPECT_FALSE(info.GetHostName().empty());
}

TEST_F(SystemInfoTest, MissingCommandLeavesFieldsEmpty) {
  // The PATH value is copied before setenv replaces it. It is restored right after LoadSystemInfo,
  // so only loading runs without dumpsys.
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  CSystemInfo info;
  info.generator()->SetAdapterSource([] { return NetAdapterMap(); });
  EXPECT_EQ(info.LoadSystemInfo(), 0);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(info.GetSystemVersion(), "");
  EXPECT_EQ(info.GetMacAddr(), "") << "no adapter, no MAC";
  EXPECT_EQ(info.GetRylDeviceIdString(), "0.0.0.0.0.0");
}

TEST_F(SystemInfoTest, FirstSerialWinsAcrossThreads) {
  CSystemInfo info;
  info.SerSerailNo("");
  EXPECT_EQ(info.GetSerialNo(), "") << "an empty text stores nothing";
  std::vector<std::thread> threads;
  // Eight threads race to set the serial; which one wins varies, so only the prefix is checked.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&info, i] { info.SerSerailNo("serial-" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  std::string winner = info.GetSerialNo();
  EXPECT_EQ(winner.substr(0, 7), "serial-");
  info.SerSerailNo("later");
  EXPECT_EQ(info.GetSerialNo(), winner);
  CSystemInfo longer;
  // A 40-character serial is stored cut to 32 characters.
  longer.SerSerailNo(std::string(40, 's'));
  EXPECT_EQ(longer.GetSerialNo().size(), 32u);
}

}  // namespace

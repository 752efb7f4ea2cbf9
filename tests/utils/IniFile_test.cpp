/*
 * Tests IniFile on real files: each test writes a text into a fresh temporary directory, loads it
 * through the fixture and checks what the typed getters return for present, missing and malformed
 * keys. Warnings are checked by capturing standard output around a single read, and number
 * readings under a global locale that uses a decimal comma.
 */
#include "utils/IniFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <locale>
#include <string>

#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {

using utility::IniFile;

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ryl-ini-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  void TearDown() override {
    if (!m_file.empty()) unlink(m_file.c_str());
    // rmdir removes only an empty directory, so a test must leave nothing in it but t.ini.
    rmdir(m_dir.c_str());
  }
  IniFile& load(const std::string& text) {
    m_file = m_dir + "/t.ini";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // IniFile opens it.
    std::ofstream(m_file, std::ios::binary) << text;
    // Replacing the pointer destroys the IniFile of any earlier load in the same test, so the
    // returned reference lasts only until the next load.
    m_ini.reset(new IniFile(m_file));
    EXPECT_TRUE(m_ini->Load());
    return *m_ini;
  }
  std::string m_dir, m_file;
  std::unique_ptr<IniFile> m_ini;
};

TEST_F(IniTest, SyntaxTable) {
  // Each line tests one rule: a ';' inside a value stays, the last duplicate wins, a value splits
  // at the first '=', a header with spaces reopens s, an unclosed '[' starts a key, '[net] ; main'
  // is no header, and '[ ]' and '[]' both open the empty section.
  IniFile& ini = load(
      "orphan=1\n"
      "[s]\n"
      "k = v ; x\n"
      "dup=1\n"
      "dup=2\n"
      "#c=1\n"
      "; d=1\n"
      "k#=1\n"
      "eq = a=b=c\n"
      "[t]\n"
      "a=t\n"
      "  [ s ]  \n"
      "b=2\n"
      "[s=1\n"
      "[net] ; main\n"
      "after=still s\n"
      "[ ]\n"
      "empty=yes\n"
      "[]\n"
      "Port=1\n"
      "crlf = value\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"s", "k", "v ; x"},    {"s", "dup", "2"},         {"s", "#c", "<none>"},    {"s", ";", "<none>"},
      {"s", "k#", "1"},       {"s", "eq", "a=b=c"},      {"t", "a", "t"},          {"s", "b", "2"},
      {"s", "[s", "1"},       {"s", "after", "still s"}, {"", "empty", "yes"},     {"", "Port", "1"},
      {"", "port", "<none>"}, {"", "crlf", "value"},     {"", "orphan", "<none>"}, {"net", "after", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.GetString(c.section, c.key, "<none>"), c.expected);
  }
}

TEST_F(IniTest, TypedReadings) {
  IniFile& ini = load(
      "[n]\nbig=70000\nneg=-1\nabc=abc\nmixed=12abc\nsmall=-40000\nf=2.5e3\nfbad=x\n"
      "t1=TRUE\nt2=false\nt3=yes\nlist=a, b,,c\nlead=,a\ntrail=a,\n");
  // Out-of-range numbers clamp to the type's limits (70000 gives 65535 as uint16, -40000 gives
  // -32768 as int16); a non-number gives 0, and only a missing key gives the default.
  EXPECT_EQ(ini.GetUInt16("n", "big", 7), 65535);
  EXPECT_EQ(ini.GetUInt16("n", "neg", 7), 65535);
  EXPECT_EQ(ini.GetUInt16("n", "abc", 7), 0);
  EXPECT_EQ(ini.GetUInt16("n", "missing", 7), 7);
  EXPECT_EQ(ini.GetInt32("n", "mixed", 7), 12);
  EXPECT_EQ(ini.GetInt16("n", "small", 7), -32768);
  EXPECT_EQ(ini.GetUInt32("n", "big", 7), 70000u);
  EXPECT_FLOAT_EQ(ini.GetFloat("n", "f", 1), 2500.0f);
  EXPECT_FLOAT_EQ(ini.GetFloat("n", "fbad", 1), 0.0f);
  // A missing float's default comes back at six significant digits: 1234567 gives 1234570.
  EXPECT_FLOAT_EQ(ini.GetFloat("n", "missing", 1234567.0f), 1234570.0f);
  EXPECT_TRUE(ini.GetBool("n", "t1", false));
  EXPECT_TRUE(ini.GetBool("n", "t2", true)) << "only true counts; other values give the default";
  EXPECT_FALSE(ini.GetBool("n", "t3", false));
  // Items are trimmed and empty ones dropped, except a leading empty item; a missing key gives one
  // empty string.
  EXPECT_EQ(ini.GetStringList("n", "list"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ini.GetStringList("n", "lead"), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(ini.GetStringList("n", "trail"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ini.GetStringList("n", "missing"), (std::vector<std::string>{""}));
}

// A value the reader cannot take is said, naming the key; its meaning stays.
TEST_F(IniTest, BooleansAndLevelsThatAreNoneAreNamed) {
  IniFile& ini = load("[s]\nyes=TRUE\nno=false\nmaybe=yes\nlevel=Error\nbad=loud\n");
  struct Case {
    const char* what;
    std::function<int()> read;
    int expected;
    const char* warning;  // null: no line
  };
  // On false, GetBool still answers its default while GetFlag answers 0. A missing key gives no
  // warning in these cases, and GetLogLevel then falls back to LIBLOG_DEBUG.
  const Case cases[] = {
      {"true", [&] { return ini.GetBool("s", "yes", false); }, 1, nullptr},
      {"false, default true", [&] { return ini.GetBool("s", "no", true); }, 1, nullptr},
      {"neither", [&] { return ini.GetBool("s", "maybe", false); }, 0, "[s] maybe = \"yes\" is neither true nor false"},
      {"flag false", [&] { return ini.GetFlag("s", "no", true); }, 0, nullptr},
      {"flag neither", [&] { return ini.GetFlag("s", "maybe", true); }, 1,
       "[s] maybe = \"yes\" is neither true nor false"},
      {"flag missing", [&] { return ini.GetFlag("s", "none", true); }, 1, nullptr},
      {"level", [&] { return ini.GetLogLevel("s", "level"); }, LIBLOG_ERROR, nullptr},
      {"level missing", [&] { return ini.GetLogLevel("s", "none"); }, LIBLOG_DEBUG, nullptr},
      {"no level", [&] { return ini.GetLogLevel("s", "bad"); }, LIBLOG_DEBUG, "[s] bad = \"loud\" is no log level"},
  };
  SetLogLevel(LIBLOG_DEBUG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StdoutCapture cap;
    EXPECT_EQ(c.read(), c.expected);
    std::string text = cap.text();
    // Output goes back to the real stdout before the checks, so gtest's failure text is not
    // written into the capture file.
    cap.restore();
    if (c.warning) {
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      EXPECT_NE(text.find(",WARNING,"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

TEST_F(IniTest, NumbersIgnoreTheApplicationLocale) {
  IniFile& ini = load("[n]\nf=2.5\nbig=12345\n");
  // A locale with a decimal comma and digit grouping must not change readings.
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
  EXPECT_FLOAT_EQ(ini.GetFloat("n", "f", 0), 2.5f);
  EXPECT_EQ(ini.GetInt32("n", "big", 0), 12345);
  // The checks above are EXPECTs, not ASSERTs, so this restore always runs and later tests see the
  // saved locale.
  std::locale::global(saved);
}

TEST_F(IniTest, MissingAndUnreadableFiles) {
  IniFile missing(m_dir + "/none.ini");
  EXPECT_FALSE(missing.Load());
  EXPECT_EQ(missing.GetString("s", "k", "def"), "def");
  IniFile directory(m_dir);  // opens, but every read fails
  EXPECT_FALSE(directory.Load());
}

TEST_F(IniTest, SecondLoadMerges) {
  IniFile& ini = load("[s]\na=1\n");
  // The file now holds only b, so a still reading 1 shows that Load adds to what the object
  // already holds.
  std::ofstream(m_file) << "[s]\nb=2\n";
  EXPECT_TRUE(ini.Load());
  EXPECT_EQ(ini.GetString("s", "a", ""), "1");
  EXPECT_EQ(ini.GetString("s", "b", ""), "2");
}

}  // namespace

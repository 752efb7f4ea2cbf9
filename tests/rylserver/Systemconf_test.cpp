#include "rylserver/Systemconf.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fake_connection.h"
#include "rylcomm/router/Router.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

// Runs in the sandbox: /var/tmp is a private tmpfs.
TEST(Systemconf, SocketDirectoryChecks) {
  const std::string base = "/var/tmp/ryl-dircheck";
  mkdir(base.c_str(), 0755);
  struct Case {
    const char* name;
    std::string path;
    bool safe;
  };
  std::string good = base + "/good", open = base + "/open", groupw = base + "/groupw", link = base + "/link",
              other = base + "/other", file = base + "/file";
  mkdir(good.c_str(), 0755);
  mkdir(open.c_str(), 0755);
  chmod(open.c_str(), 01777);
  mkdir(groupw.c_str(), 0755);
  chmod(groupw.c_str(), 0775);
  symlink(good.c_str(), link.c_str());
  mkdir(other.c_str(), 0755);
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  close(creat(file.c_str(), 0644));
  const Case cases[] = {
      {"own directory 0755", good, true},
      {"world-writable", open, false},
      {"group-writable", groupw, false},
      {"symbolic link to a good one", link, false},
      {"owned by another user", other, false},
      {"a plain file", file, false},
      {"missing", base + "/none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(Systemconf::IsSafeSocketDir(c.path.c_str(), &why), c.safe) << why;
    if (!c.safe) {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace

namespace {


// Runs in the sandbox: SysInit creates /var/tmp/ryl/ and reads /opt/ryl.
TEST(Systemconf, ServicesStillAnswerAfterFinitAndInitAgain) {
  Systemconf& conf = utility::Singleton<Systemconf>::instance();
  ASSERT_EQ(conf.SysInit(nullptr), 0);
  EXPECT_TRUE(conf.initialised());
  EXPECT_EQ(conf.SysInit("/elsewhere.ini"), 0) << "a second SysInit changes nothing";
  ASSERT_EQ(conf.SysFinit(), 0);
  EXPECT_FALSE(conf.initialised());
  ASSERT_EQ(conf.SysInit(nullptr), 0);
  auto& router = utility::Singleton<libryl::router::Router>::instance();
  FakeConnection conn;
  _RylHeader hdr{0, 0, 100, 4};
  EXPECT_EQ(router.call(hdr, "ping", 4, &conn), 0);
  ASSERT_EQ(conn.plain.size(), 1u);
  EXPECT_EQ(conn.plain[0].second, "ping");
  auto routes = router.GetRegisterRouter();
  EXPECT_EQ(routes.count(101), 1u);
  EXPECT_EQ(routes.count(102), 1u);
  struct stat st;
  ASSERT_EQ(lstat("/var/tmp/ryl", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace

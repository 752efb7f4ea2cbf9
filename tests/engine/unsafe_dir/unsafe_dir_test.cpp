// A plugin directory that someone else could change is refused. This
// program has the "plugin" directory beside it to itself, so it may make
// that directory unsafe; one test case, so nothing runs beside it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../engine_support.h"
#include "ryl/engine/PluginHelper.h"

using namespace engine_support;
using libryl::engine::PluginHelper;

namespace {

// Checks that the engine refuses to load from its plugin directory while that directory is unsafe,
// and loads again once it is safe. A fresh directory is made and chmod'ed to exactly 0755, since
// mkdir's mode is cut by the umask, then given tag_a.so. loads() unloads after a successful get so
// each check loads anew. Each case makes the directory writable by group or others, a symlink to
// the moved real directory, a plain file, or owned by uid 65534 (root only, otherwise skipped). It
// then expects no create symbol, the directory's refusal reason in the log, a tag_a.so failure
// line searched from that point, and a working load after undo.
TEST(engine_unsafe_dir, APluginDirectoryOthersCouldChangeIsRefused) {
  const std::string dir = plugin_dir();
  const std::string moved = dir + ".real";
  remove_tree(dir);
  remove_tree(moved);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  copy_file(ENGINE_TAG_PLUGIN, dir + "/tag_a.so", 0644);

  PluginHelper& helper = PluginHelper::instance();
  auto loads = [&] {
    void* create = helper.get("tag_a.so", "create");
    if (create != nullptr) helper.unload("tag_a.so");
    return create != nullptr;
  };
  ASSERT_TRUE(loads()) << "the safe directory must load";

  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    std::string reason;
    bool needs_root;
  };
  auto mode = [&](mode_t m) { return [&dir, m] { ASSERT_EQ(chmod(dir.c_str(), m), 0); }; };
  const Case cases[] = {
      {"writable by group", mode(0775), mode(0755), "is writable by group or others", false},
      {"writable by others", mode(0757), mode(0755), "is writable by group or others", false},
      {"a symbolic link",
       [&] {
         ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
         ASSERT_EQ(symlink(moved.c_str(), dir.c_str()), 0);
       },
       [&] {
         ASSERT_EQ(unlink(dir.c_str()), 0);
         ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0);
       },
       "is a symbolic link", false},
      {"not a directory",
       [&] {
         ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
         write_file(dir, "");
       },
       [&] {
         ASSERT_EQ(unlink(dir.c_str()), 0);
         ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0);
       },
       "is not a directory", false},
      {"owned by another user", [&] { ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0); }, "is owned by another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) {
      printf("not checked without root: %s\n", c.what);
      continue;
    }
    c.make();
    {
      bool loaded = true;
      const std::string log = log_of([&] { loaded = loads(); });
      EXPECT_FALSE(loaded);
      const size_t refused = find_line(log, "ERROR", "load plugin failure: plugin directory " + dir + ": " + c.reason);
      EXPECT_NE(refused, std::string::npos) << log;
      EXPECT_NE(find_line(log, "ERROR", "load plugin failure: tag_a.so", refused), std::string::npos) << log;
    }
    c.undo();
    EXPECT_TRUE(loads()) << "safe again";
  }
}

}  // namespace

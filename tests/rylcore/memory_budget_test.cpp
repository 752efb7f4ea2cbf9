#include "rylcore/memory_budget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace {

constexpr size_t kMiB = MemoryBudget::kMiB;

std::string meminfoOf(uint64_t mib) { return "MemTotal:       " + std::to_string(mib * 1024) + " kB\nMemFree: 1 kB\n"; }

// The default is a quarter of what the process may use, at most 512 MiB:
// the lowest cgroup limit on the way from its cgroup to the root, else the
// machine's memory; "no limit" in any of the ways the kernel writes it is
// the machine's memory.
TEST(MemoryBudget, TheDefaultIsAQuarterOfTheLowestLimitOnTheCgroupPath) {
  struct Case {
    const char* name;
    std::string selfCgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
    uint64_t memTotalMiB;
    size_t budgetMiB;
    const char* sourceHas;
  };
  const Case cases[] = {
      {"v2, a limit on its own cgroup",
       "0::/svc/ryl\n",
       {{"svc/ryl/memory.max", "1073741824\n"}},
       8192,
       256,
       "svc/ryl/memory.max"},
      {"v2, a parent's lower limit holds",
       "0::/svc/ryl\n",
       {{"svc/memory.max", "402653184\n"}, {"svc/ryl/memory.max", "max\n"}},
       8192,
       96,
       "svc/memory.max"},
      {"v2, no limit anywhere", "0::/svc/ryl\n", {{"svc/memory.max", "max\n"}}, 1024, 256, "MemTotal"},
      {"v2, a limit above the machine's memory", "0::/a\n", {{"a/memory.max", "68719476736\n"}}, 1024, 256, "MemTotal"},
      {"a large machine takes 512 MiB", "0::/\n", {}, 65536, 512, "MemTotal"},
      {"v1, its memory controller's limit",
       "12:cpu,cpuacct:/x\n7:memory:/docker/abc\n",
       {{"memory/docker/abc/memory.limit_in_bytes", "536870912\n"}},
       4096,
       128,
       "memory.limit_in_bytes"},
      {"v1, its unlimited value",
       "7:memory:/docker/abc\n",
       {{"memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"}},
       2048,
       512,
       "MemTotal"},
      {"a limit file that holds no number", "0::/b\n", {{"b/memory.max", "lots\n"}}, 400, 100, "MemTotal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ASSERT_TRUE(root.ok());
    for (const auto& [file, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(root / file).parent_path());
      root.write(file, text);
    }
    const MemoryBudget::Choice choice = MemoryBudget::DefaultFrom(c.selfCgroup, root.path(), meminfoOf(c.memTotalMiB));
    EXPECT_EQ(choice.bytes, c.budgetMiB * kMiB) << choice.source;
    EXPECT_NE(choice.source.find(c.sourceHas), std::string::npos) << choice.source;
  }
}

TEST(MemoryBudget, WithNothingToReadTheDefaultIs512MiB) {
  const MemoryBudget::Choice choice = MemoryBudget::DefaultFrom("", "/nonexistent", "");
  EXPECT_EQ(choice.bytes, 512 * kMiB);
  EXPECT_FALSE(choice.source.empty());
}

// The marks of one connection, address or component never exceed the share
// their kind has of a small budget, so that a small device's totals add up
// to its budget.
TEST(MemoryBudget, EveryMarkFitsInItsShareOfASmallBudget) {
  MemoryBudget& budget = MemoryBudget::process();
  const MemoryBudget::Choice before{budget.total(), budget.source()};
  budget.configure({48 * kMiB, "a test"});
  const size_t quarter = 12 * kMiB;
  EXPECT_LE(budget.ownMark(), quarter);
  EXPECT_LE(budget.pushedMark(), quarter);
  EXPECT_LE(budget.topicBytes(), quarter);
  EXPECT_LE(budget.framesPerAddress(), quarter);
  EXPECT_LE(budget.componentTotal(), quarter);
  EXPECT_LE(budget.clientWindow(), budget.componentTotal());
  EXPECT_LE(budget.addressWindow(), budget.componentTotal());
  EXPECT_LE(budget.share(MemoryBudget::kOwnReplies) + budget.share(MemoryBudget::kPushed) +
                budget.share(MemoryBudget::kFrames) + budget.share(MemoryBudget::kForwarded),
            budget.total());
  budget.configure(before);
}

}  // namespace

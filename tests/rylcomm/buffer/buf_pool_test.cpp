/*
 * Tests the buffer pool and its blocks: CIobuf maps memory directly, CBufPool rounds each request
 * up to a fixed size class, keeps reverted blocks on per-class free lists handed out last in first
 * out, counts its total in KiB against an optional cap, and can be filled in advance by a numbered
 * preset that logs its total. Log lines are captured from stdout at log level 0.
 */
#include "rylcomm/buffer/buf_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "stdout_capture.h"
#include "utils/utils_log.h"

namespace {

// Reads the process's virtual size in KiB from /proc/self/status, or 0 when the line is absent, so
// a test can see whether mappings were released.
size_t VmSizeKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      size_t kb = 0;
      in >> kb;
      return kb;
    }
  }
  return 0;
}

// A mapped block's bytes start inside its first page (copies between a page
// start and the kernel's page-sized socket buffers ran at half speed), all
// of its capacity is usable, and freeing it unmaps all of what was mapped.
TEST(IoBuf, MappedBlocksStartInsideAPageAndAreUnmappedWhole) {
  for (int size : {65536, 262144, 1048576}) {
    SCOPED_TRACE(size);
    CIobuf block(size);
    ASSERT_TRUE(block.ok());
    EXPECT_NE(reinterpret_cast<uintptr_t>(block.data) % 4096, 0u);
    // Writing the full requested size shows that all of it is usable, not just part.
    std::memset(block.data, 0x5a, static_cast<size_t>(size));
    EXPECT_EQ(block.data[size - 1], 0x5a);
  }
  const size_t before = VmSizeKb();
  ASSERT_GT(before, 0u);
  // 2000 rounds of mapping and freeing 1 MiB; the 64 MiB of growth allowed below leaves room for
  // unrelated allocations.
  for (int i = 0; i < 2000; ++i) {
    CIobuf block(1048576);
    ASSERT_TRUE(block.ok());
    block.data[0] = 1;
  }
  // 2000 blocks left mapped would be 2 GiB of address space.
  EXPECT_LT(VmSizeKb(), before + 64 * 1024);
}

TEST(BufPool, SizeClassBoundaries) {
  CBufPool pool;
  // clang-format off
  const std::pair<int, int> cases[] = {
      {-7, 4096},           {0, 4096},           {1, 4096},           {4096, 4096},
      {4097, 8192},         {8192, 8192},        {8193, 16384},       {16384, 16384},
      {16385, 65536},       {65537, 262144},     {262145, 1048576},   {1048577, 2097152},
      {2097153, 3145728},   {3145729, 4194304},  {4194305, 8388608},  {8388609, 9437184},
      {9437185, 10485760},  {10485761, 11534336}, {11534337, 12582912}, {12582913, 31457280},
      {31457280, 31457280}, {31457281, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Class steps traced from the table: up to 4096 gives 4096, then 8192, 16384, 65536, 262144, 1
    // MiB, then 2, 3, 4, 8, 9, 10, 11, 12 and 30 MiB, so 16385 jumps to 65536 and 12582913 to 30
    // MiB. Negative and zero sizes get the smallest class, and anything over 30 MiB gives 0.
    EXPECT_EQ(pool.get_cap(c.first), c.second);
  }
}

TEST(BufPool, AllocGivesEmptyBlocksOfTheClass) {
  CBufPool pool;
  for (int n : {0, 1, 4096, 4097, 16384, 16385}) {
    SCOPED_TRACE(n);
    // Each block comes back with its class's capacity and zero length and head, even for size 0.
    CIobuf* b = pool.alloc_buf(n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, pool.get_cap(n));
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->head, 0);
    pool.revert(b);
  }
  CIobuf* big = pool.alloc_buf(31457280);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->capacity, 31457280);
  pool.revert(big);
}

TEST(BufPool, TooLargeIsRefusedAndLogged) {
  CBufPool pool;
  SetLogLevel(0);
  StdoutCapture cap;
  EXPECT_EQ(pool.alloc_buf(31457281), nullptr);
  // The refusal logs the size in MiB: 31457281 bytes prints as 30.00.
  EXPECT_NE(cap.text().find("size:30.00 is too large"), std::string::npos) << cap.text();
}

TEST(BufPool, RevertedBlockIsReusedFirst) {
  CBufPool pool;
  CIobuf* a = pool.alloc_buf(100);
  CIobuf* b = pool.alloc_buf(100);
  a->length = 10;
  a->head = 3;
  pool.revert(a);
  pool.revert(b);
  // The free list is last in first out: b, reverted last, comes back first, then a, with its
  // length and head reset to 0.
  EXPECT_EQ(pool.alloc_buf(1), b);
  CIobuf* again = pool.alloc_buf(1);
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->length, 0);
  EXPECT_EQ(again->head, 0);
  // Two 4096-byte blocks make 8 KiB; the total counts blocks made and does not change with revert
  // or reuse.
  EXPECT_EQ(pool.total_kb(), 8);
  pool.revert(a);
  pool.revert(b);
}

TEST(BufPool, PresetsAndTheirLogLines) {
  struct Case {
    int mode;
    int blocks64k;
    int64_t totalKb;
    const char* line;
  };
  const Case cases[] = {
      {0, 200, 124720, "ryl server init memory pool total Size:124720 kb,121.80 Mb"},
      {1, 15, 3840, "cmpserver  init memory pool total Size:3840 kb,3.75 Mb"},
      {5, 0, 0, nullptr},
  };
  SetLogLevel(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    CBufPool pool;
    StdoutCapture cap;
    pool.init_bufpool(c.mode);
    EXPECT_EQ(pool.free_count(65536), c.blocks64k);
    EXPECT_EQ(pool.total_kb(), c.totalKb);
    std::string out = cap.text();
    if (c.line) {
      EXPECT_NE(out.find(std::string("NOTICE,buf_pool.cpp,init_bufpool,")), std::string::npos);
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    } else {
      EXPECT_TRUE(out.empty());
    }
    // A second initialisation adds nothing.
    pool.init_bufpool(c.mode);
    EXPECT_EQ(pool.total_kb(), c.totalKb);
  }
}

TEST(BufPool, MemoryCapRefusesNewBlocks) {
  // A cap of 4097 KiB with one 4 MiB block made leaves total one below it.
  CBufPool pool(4097);
  // One 4 MiB block brings the total to 4096 KiB; a new 4096-byte block would raise it to 4100,
  // over the cap of 4097, so the 10-byte request is refused.
  pool.make_io_buf_list(4194304, 1);
  ASSERT_EQ(pool.total_kb(), 4096);
  SetLogLevel(0);
  StdoutCapture cap;
  EXPECT_EQ(pool.alloc_buf(10), nullptr);
  EXPECT_NE(cap.text().find("already use too many memory!,much:2.00 GB"), std::string::npos);
  // A block on a free list is still handed out.
  CIobuf* b = pool.alloc_buf(4194304);
  ASSERT_NE(b, nullptr);
  pool.revert(b);
}

}  // namespace

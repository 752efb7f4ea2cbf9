#pragma once
// The process-wide pool of buffer blocks in 15 size classes, from 4 KiB to
// 30 MiB (utility::Singleton<CBufPool>). alloc_buf and revert are safe from
// any thread; make_io_buf_list runs only before threads use the pool, and
// init_bufpool presets at most once per pool.
#include <cstdint>
#include <mutex>

#include "rylcomm/buffer/io_buf.h"
#include "utils/thread_annotations.h"

class CBufPool {
 public:
  static constexpr int kClassCount = 15;
  static constexpr int kClasses[kClassCount] = {4096,    8192,     16384,    65536,    262144,
                                                1048576, 2097152,  3145728,  4194304,  8388608,
                                                9437184, 10485760, 11534336, 12582912, 31457280};
  static constexpr int64_t kDefaultCapKb = 2097151;
  // Bytes of blocks that were in use the free lists keep at most; a block
  // given back beyond them is freed at once (its memory goes back to the
  // system), so a burst of large frames does not pin memory for ever.
  static constexpr int64_t kKeepUsedBytes = 8 << 20;

  explicit CBufPool(int64_t capKb = kDefaultCapKb) : m_capKb(capKb) {}
  // Frees the blocks on the free lists. The process-wide pool is never
  // destroyed; separate pools (tests, tools) are.
  ~CBufPool();
  CBufPool(const CBufPool&) = delete;
  CBufPool& operator=(const CBufPool&) = delete;

  // The class that serves n bytes, 0 above 30 MiB.
  int get_cap(int n);
  CIobuf* alloc_buf(int n);
  CIobuf* alloc_buf() { return alloc_buf(4096); }
  void revert(CIobuf* block);
  void make_io_buf_list(int size, int count);
  // 0: the server's preset, 1: the component library's; other modes nothing.
  void init_bufpool(int mode);

  int64_t total_kb();
  int64_t kept_used_bytes();
  // Blocks waiting on the free list of class `capacity` (for checks and tests).
  int free_count(int capacity);

 private:
  static int classIndex(int capacity);

  // Constant after construction.
  const int64_t m_capKb;

  utility::Mutex m_mutex;
  // Guarded by m_mutex (with the next field of the free blocks).
  CIobuf* m_free[kClassCount] RYL_GUARDED_BY(m_mutex) = {};
  int64_t m_totalKb RYL_GUARDED_BY(m_mutex) = 0;
  // Bytes of used blocks on the free lists.
  int64_t m_keptUsedBytes RYL_GUARDED_BY(m_mutex) = 0;
  bool m_preset RYL_GUARDED_BY(m_mutex) = false;
};

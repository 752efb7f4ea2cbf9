/*
 * Hands out CIobuf blocks rounded up to the smallest size class and takes them back onto one
 * singly linked free list per class, all under one mutex. alloc_buf pops a free block when there
 * is one. Otherwise it reserves the size in m_totalKb under the lock, allocates outside it, and
 * undoes the reservation if allocation fails. revert keeps a returned block unless the block was
 * handed out before and keeping it would push the kept-used total past kKeepUsedBytes; in that
 * case it frees the block. init_bufpool fills the lists once from a fixed preset through
 * make_io_buf_list.
 */
#include "rylcomm/buffer/buf_pool.h"

#include <iterator>
#include <new>

#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

// Namespace-scope definition of the static constexpr array, which pre-C++17 rules need because the
// loops below odr-use it.
constexpr int CBufPool::kClasses[];

// Exact match only: 4096 gives 0, while 5000, which is not a class, gives -1.
int CBufPool::classIndex(int capacity) {
  for (int i = 0; i < kClassCount; ++i) {
    if (kClasses[i] == capacity) return i;
  }
  return -1;
}

CBufPool::~CBufPool() {
  for (CIobuf*& head : m_free) {
    while (head) {
      CIobuf* next = head->next;
      delete head;
      head = next;
    }
  }
}

// The first class not below n: 5000 gives 8192, 4096 gives 4096, and zero or negative n gives
// 4096.
int CBufPool::get_cap(int n) {
  for (int c : kClasses) {
    if (n <= c) return c;
  }
  RYL_ERROR("size:%.2f is too large", static_cast<double>(n) / 1024 / 1024);
  return 0;
}

CIobuf* CBufPool::alloc_buf(int n) {
  int cap = get_cap(n);
  if (cap == 0) return nullptr;
  // cap always comes from kClasses here, so idx is a valid index.
  int idx = classIndex(cap);
  {
    utility::LockGuard lock(m_mutex);
    CIobuf* block = m_free[idx];
    if (block) {
      m_free[idx] = block->next;
      block->next = nullptr;
      // A block handed out before leaves the kept-used count as it leaves the list; an untouched
      // preset block adds nothing to it.
      if (block->used) m_keptUsedBytes -= block->capacity;
      block->used = true;
      return block;
    }
    // Every class is a multiple of 1024, so cap / 1024 is exact (8192 counts as 8 KiB against
    // m_capKb).
    if (m_totalKb + cap / 1024 > m_capKb) {
      RYL_ERROR("already use too many memory!,much:%.2f GB", 2.0);
      return nullptr;
    }
    // The size is reserved while the lock is held, and the allocation below runs without it so
    // other threads do not wait on malloc or mmap; the failure path takes the reservation back.
    m_totalKb += cap / 1024;
  }
  CIobuf* block = new (std::nothrow) CIobuf(cap);
  if (block == nullptr || !block->ok()) {
    // Out of memory (or address space): the caller refuses the work.
    delete block;
    {
      utility::LockGuard lock(m_mutex);
      m_totalKb -= cap / 1024;
    }
    RYL_ERROR("no memory for an io_buf of %d byte", cap);
    return nullptr;
  }
  // A fresh block counts as used, so revert weighs it against kKeepUsedBytes.
  block->used = true;
  RYL_INFO("new io_buf size:%d byte", cap);
  return block;
}

void CBufPool::revert(CIobuf* block) {
  if (block == nullptr) return;
  // A capacity outside kClasses gives -1 and the block is freed rather than listed.
  int idx = classIndex(block->capacity);
  if (idx < 0) {
    // Not one of ours; never happens with blocks from this pool.
    delete block;
    return;
  }
  // Offsets are reset so the next holder sees an empty block.
  block->length = 0;
  block->head = 0;
  {
    utility::LockGuard lock(m_mutex);
    // A block never handed out always goes back on its list. A used one goes back only while the
    // kept total stays within the limit: with 7 MiB kept, a 1 MiB block is kept (exactly 8 MiB)
    // and a 2 MiB one is freed.
    if (!block->used || m_keptUsedBytes + block->capacity <= kKeepUsedBytes) {
      if (block->used) m_keptUsedBytes += block->capacity;
      block->next = m_free[idx];
      m_free[idx] = block;
      return;
    }
    // A freed block leaves m_totalKb, which makes room under the cap for later allocations.
    m_totalKb -= block->capacity / 1024;
  }
  delete block;  // beyond what the pool keeps: its memory goes back now
}

// The whole loop holds the lock and does no cap check, so preset blocks count in m_totalKb
// whatever m_capKb is. A failed allocation stops the loop and keeps the blocks made so far.
void CBufPool::make_io_buf_list(int size, int count) {
  int idx = classIndex(size);
  if (idx < 0) {
    RYL_ERROR("size:%d is not a buffer class", size);
    return;
  }
  utility::LockGuard lock(m_mutex);
  for (int i = 0; i < count; ++i) {
    CIobuf* block = new (std::nothrow) CIobuf(size);
    if (block == nullptr || !block->ok()) {
      delete block;
      RYL_ERROR("no memory for the io_buf preset of %d byte", size);
      return;
    }
    block->next = m_free[idx];
    m_free[idx] = block;
    m_totalKb += size / 1024;
  }
}

void CBufPool::init_bufpool(int mode) {
  struct Preset {
    int size;
    int count;
  };
  // Both tables list 65536 twice; each entry adds to the same list, for example 100 + 100 blocks
  // in the server preset.
  static const Preset kServer[] = {{4096, 300},   {8192, 200},   {16384, 100}, {65536, 100}, {65536, 100},
                                   {262144, 200}, {1048576, 10}, {2097152, 5}, {3145728, 5}, {4194304, 5}};
  static const Preset kComponent[] = {{4096, 100}, {8192, 50}, {16384, 50}, {65536, 10}, {65536, 5}, {262144, 5}};
  const Preset* begin = nullptr;
  const Preset* end = nullptr;
  if (mode == 0) {
    begin = std::begin(kServer);
    end = std::end(kServer);
  } else if (mode == 1) {
    begin = std::begin(kComponent);
    end = std::end(kComponent);
  } else {
    return;
  }
  {
    // A library initialised again in the same process must not add the
    // preset a second time.
    utility::LockGuard lock(m_mutex);
    // The flag is set before the lists are filled, so a second call returns even while the first
    // call is still filling them.
    if (m_preset) return;
    m_preset = true;
  }
  for (const Preset* p = begin; p != end; ++p) make_io_buf_list(p->size, p->count);
  // The total also counts any blocks allocated before the preset.
  int64_t total = total_kb();
  if (mode == 0) {
    RYL_NOTICE("ryl server init memory pool total Size:%d kb,%.2f Mb", static_cast<int>(total),
               static_cast<double>(total) / 1024);
  } else {
    RYL_NOTICE("cmpserver  init memory pool total Size:%d kb,%.2f Mb", static_cast<int>(total),
               static_cast<double>(total) / 1024);
  }
}

int64_t CBufPool::total_kb() {
  utility::LockGuard lock(m_mutex);
  return m_totalKb;
}

int64_t CBufPool::kept_used_bytes() {
  utility::LockGuard lock(m_mutex);
  return m_keptUsedBytes;
}

int CBufPool::free_count(int capacity) {
  int idx = classIndex(capacity);
  if (idx < 0) return 0;
  utility::LockGuard lock(m_mutex);
  int n = 0;
  // Counts by walking the whole list under the lock.
  for (CIobuf* b = m_free[idx]; b; b = b->next) ++n;
  return n;
}

/*
 * Tests CObjectPoolBase, a base class that sends a derived record's new and delete through a pool
 * of fixed capacity kept per type. It also tests utility::Singleton. Each derived type gets its
 * own pool through objectPool(), so the tests use distinct record types to start from an untouched
 * block. indexOf gives a record's slot in the block, or -1 for a record taken from the heap once
 * the block is full. The tests check slot order, last-in-first-out reuse, repeated release, slot
 * return when a constructor throws, alignment, and concurrent use of both pool and singleton.
 */
#include "utils/ObjectPoolBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A capacity of 10 keeps the block small enough that a test can fill it and choose which slots are
// free.
struct Rec : CObjectPoolBase<Rec, 10> {
  int value = 0;
};

// Each test uses its own record type, so each starts from a fresh pool.
struct OrderRec : CObjectPoolBase<OrderRec, 500> {
  char bytes[30];
};

// The 500 block slots are handed out in index order 0 to 499, and the 501st record comes from the
// heap.
TEST(ObjectPool, BlockInOrderThenHeap) {
  std::vector<OrderRec*> held;
  for (int i = 0; i < 500; ++i) {
    held.push_back(new OrderRec);
    ASSERT_EQ(OrderRec::objectPool().indexOf(held.back()), i);
  }
  OrderRec* extra = new OrderRec;
  EXPECT_EQ(OrderRec::objectPool().indexOf(extra), -1);
  delete extra;  // freed, not put on the free list
  OrderRec* next = new OrderRec;
  EXPECT_EQ(OrderRec::objectPool().indexOf(next), -1) << "a released heap record must not join the block";
  delete next;
  for (OrderRec* r : held) delete r;
}

// Releasing slot 7 and then slot 3 leaves 3 on top of the free list, so the next two allocations
// get 3 and then 7.
TEST(ObjectPool, FreeListIsLastInFirstOut) {
  std::vector<Rec*> held;
  for (int i = 0; i < 10; ++i) held.push_back(new Rec);
  delete held[7];
  delete held[3];
  Rec* a = new Rec;
  Rec* b = new Rec;
  EXPECT_EQ(Rec::objectPool().indexOf(a), 3);
  EXPECT_EQ(Rec::objectPool().indexOf(b), 7);
  // The new records go back at their own indices so the final loop deletes each live record
  // exactly once.
  held[3] = a;
  held[7] = b;
  for (Rec* r : held) delete r;
}

struct Twice : CObjectPoolBase<Twice, 4> {
  int v = 0;
};

// Calls the pool's raw alloc and release directly, with no constructor or destructor involved.
TEST(ObjectPool, SecondReleaseIsIgnored) {
  auto& pool = Twice::objectPool();
  void* a = pool.alloc();
  pool.release(a);
  pool.release(a);  // must not put slot 0 on the list twice
  void* x = pool.alloc();
  void* y = pool.alloc();
  EXPECT_EQ(x, a);
  EXPECT_NE(y, a) << "a doubly released slot was handed out twice";
  // Heap records: fill the block, then release a heap record twice.
  std::vector<void*> rest;
  while (rest.size() < 2) rest.push_back(pool.alloc());
  // x, y and the two records in rest take all 4 slots, so this allocation falls to the heap.
  void* heap = pool.alloc();
  ASSERT_EQ(pool.indexOf(heap), -1);
  pool.release(heap);
  pool.release(heap);  // the node is gone; it must not be read or freed again (ASan)
  pool.release(x);
  pool.release(y);
  for (void* r : rest) pool.release(r);
}

struct Throws : CObjectPoolBase<Throws, 2> {
  explicit Throws(bool fail) {
    if (fail) throw std::runtime_error("no");
  }
  int v = 0;
};

TEST(ObjectPool, ThrowingConstructorReturnsTheSlot) {
  // The slot taken for the failed construction must come back, so the next record gets index 0
  // again.
  EXPECT_THROW(new Throws(true), std::runtime_error);
  Throws* t = new Throws(false);
  EXPECT_EQ(Throws::objectPool().indexOf(t), 0);
  delete t;
}

// The 64-byte alignment is checked for the 3 block slots and for the 2 heap records that follow
// them.
struct alignas(64) Wide : CObjectPoolBase<Wide, 3> {
  double d[2];
};

TEST(ObjectPool, RecordsAreAlignedForTheirType) {
  std::vector<Wide*> held;
  for (int i = 0; i < 5; ++i) {  // block and heap records alike
    held.push_back(new Wide);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(held.back()) % 64, 0u) << i;
  }
  for (Wide* w : held) delete w;
}

// When the shared_ptr's only owner goes away it deletes through the class's operator delete, so
// the slot returns to the pool and the next new reuses it.
TEST(ObjectPool, SharedPointerReturnsTheRecord) {
  struct Shared : CObjectPoolBase<Shared, 2> {
    int v = 1;
  };
  Shared* first;
  {
    std::shared_ptr<Shared> p(new Shared);
    first = p.get();
  }
  Shared* again = new Shared;
  EXPECT_EQ(again, first);
  delete again;
}

// Eight threads each hold 2 of the 16 slots at once, so the block is exactly full at peak. A
// record handed to two threads shows up as an owner overwritten by another thread across the
// yield.
TEST(ObjectPool, ManyThreadsAllocateAndRelease) {
  struct Busy : CObjectPoolBase<Busy, 16> {
    int owner = 0;
  };
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        Busy* a = new Busy;
        Busy* b = new Busy;
        a->owner = t;
        b->owner = t;
        std::this_thread::yield();
        if (a->owner != t || b->owner != t) bad = true;
        delete b;
        delete a;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load()) << "two threads were handed the same record";
}

std::atomic<int> g_constructed{0};
// The constructor sleeps 20 ms so that all 8 threads are likely to reach instance() before the
// first construction finishes.
struct Manager {
  Manager() {
    ++g_constructed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST(Singleton, ConcurrentFirstAccessMakesOneInstance) {
  std::vector<std::thread> threads;
  std::vector<Manager*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &seen] { seen[i] = &utility::Singleton<Manager>::instance(); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_constructed.load(), 1);
  for (Manager* m : seen) EXPECT_EQ(m, seen[0]);
}

// g_failures starts at 1, so the first Flaky construction throws (1 > 0, leaving 0) and every
// later one succeeds (0 > 0 is false).
int g_failures = 1;
struct Flaky {
  Flaky() {
    if (g_failures-- > 0) throw std::runtime_error("first try fails");
  }
};

// A first construction that throws must not leave the singleton marked as built: the next call
// constructs again, and later calls return that same object.
TEST(Singleton, ThrowingConstructorIsRetried) {
  EXPECT_THROW(utility::Singleton<Flaky>::instance(), std::runtime_error);
  Flaky* a = &utility::Singleton<Flaky>::instance();
  EXPECT_EQ(a, &utility::Singleton<Flaky>::instance());
}

}  // namespace

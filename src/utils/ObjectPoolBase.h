#pragma once
// Process-wide singletons and fixed record pools.
//
// utility::Singleton<T>: one T per library, made on first use by whichever
// thread asks first, never destroyed (threads may still use it during exit).
//
// CObjectPool<T, N>: N preallocated record slots with a heap fall-back. Any
// thread may allocate and release; one mutex guards the free list and the
// record of live heap nodes, so a second release of a record is recognised
// and ignored. The pool itself is never destroyed, for the same reason as the
// singletons: a record may be released by a thread that outlives main().
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_set>

#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace utility {

template <class T>
class Singleton {
 public:
  // After the first access this is one atomic load.
  static T& instance() {
    T* p = m_instance.load(std::memory_order_acquire);
    if (p == nullptr) p = getInstance();
    return *p;
  }

  // Creates the instance once. A constructor that throws leaves nothing
  // behind and the next access tries again. (A mutex rather than
  // std::call_once: call_once does not survive a throwing constructor
  // everywhere, e.g. under ThreadSanitizer.)
  static T* getInstance() {
    LockGuard lock(m_once);
    T* p = m_instance.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new T();
      m_instance.store(p, std::memory_order_release);
    }
    return p;
  }

 private:
  static inline std::atomic<T*> m_instance{nullptr};
  static inline Mutex m_once;
};

}  // namespace utility

template <class T, int N>
class CObjectPool {
 public:
  struct Node {
    Node* next;
    int32_t index;     // position in the block, -1 for a heap node
    uint8_t fromPool;  // 1 for a block node
    uint8_t inUse;
    alignas(T) unsigned char record[sizeof(T)];
  };

  CObjectPool() { initPool(); }
  CObjectPool(const CObjectPool&) = delete;
  CObjectPool& operator=(const CObjectPool&) = delete;

  void* alloc() {
    utility::LockGuard lock(m_mutex);
    Node* node = m_free;
    if (node) {
      m_free = node->next;
      node->next = nullptr;
      node->inUse = 1;
      return node->record;
    }
    node = new Node;
    node->next = nullptr;
    node->index = -1;
    node->fromPool = 0;
    node->inUse = 1;
    m_heap.insert(node);
    return node->record;
  }

  void release(void* record) {
    if (record == nullptr) return;
    Node* node = nodeOf(record);
    {
      utility::LockGuard lock(m_mutex);
      if (inBlock(node)) {
        if (node->inUse != 1) return;
        node->inUse = 0;
        node->next = m_free;
        m_free = node;
        return;
      }
      // Only nodes known to be live are touched: a stale pointer to a heap
      // node that was already freed is never dereferenced.
      if (m_heap.erase(node) == 0) return;
    }
    delete node;
  }

  // Slot index of a record handed out by alloc(), -1 for a heap record.
  int indexOf(const void* record) const {
    const Node* node = nodeOf(const_cast<void*>(record));
    return inBlock(node) ? node->index : -1;
  }

 private:
  static Node* nodeOf(void* record) {
    return reinterpret_cast<Node*>(static_cast<unsigned char*>(record) - offsetof(Node, record));
  }
  bool inBlock(const Node* node) const { return m_block != nullptr && node >= m_block && node < m_block + N; }

  // From the constructor only, before any other thread can see the pool.
  void initPool() RYL_NO_THREAD_SAFETY_ANALYSIS {
    RYL_INFO("ObjectPool init pool");
    if (m_block) {
      RYL_ERROR("ObjectPool Memory already init");
      return;
    }
    m_block = new Node[N];
    for (int i = 0; i < N; ++i) {
      m_block[i].next = (i + 1 < N) ? &m_block[i + 1] : nullptr;
      m_block[i].index = i;
      m_block[i].fromPool = 1;
      m_block[i].inUse = 0;
    }
    m_free = &m_block[0];
  }

  // Constant after construction.
  Node* m_block = nullptr;

  utility::Mutex m_mutex;
  // Guarded by m_mutex (with the inUse and next fields of the nodes).
  Node* m_free RYL_GUARDED_BY(m_mutex) = nullptr;
  std::unordered_set<Node*> m_heap RYL_GUARDED_BY(m_mutex);
};

// A record type T derived from CObjectPoolBase<T, N> is made with plain `new T`
// and freed with plain `delete` (also by a shared_ptr's default deleter).
template <class T, int N>
class CObjectPoolBase {
 public:
  static CObjectPool<T, N>& objectPool() {
    static CObjectPool<T, N>* pool = new CObjectPool<T, N>;
    return *pool;
  }

  static void* operator new(std::size_t size) {
    if (size != sizeof(T)) return ::operator new(size);  // a larger derived type
    return objectPool().alloc();
  }
  static void operator delete(void* p, std::size_t size) {
    if (p == nullptr) return;
    if (size != sizeof(T)) {
      ::operator delete(p);
      return;
    }
    objectPool().release(p);
  }
};

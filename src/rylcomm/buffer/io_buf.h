#pragma once
// One pooled block of bytes. Owned by exactly one holder at a time (or by the
// pool's free list); no lock of its own.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

class CIobuf {
 public:
  // Blocks this large are mapped directly: freeing one gives its memory back
  // to the system at once, whatever the allocator would keep.
  static constexpr int kMapAtLeast = 65536;
  // Where a mapped block's bytes start in its first page. Not at the page's
  // start: the kernel's socket buffers hold large messages in whole pages,
  // and a copy between two addresses at the same offset in their pages (a
  // read into a block that starts a page, a write from one) ran at half
  // speed (a 64 KiB echo took a fifth more CPU per message).
  static constexpr int kMappedOffset = 2048;

  // data is null when the memory could not be had: check ok().
  explicit CIobuf(int size) : capacity(size), length(0), head(0), data(allocate(size)), next(nullptr) {}
  ~CIobuf() { release(data, capacity); }
  bool ok() const { return data != nullptr; }
  CIobuf(const CIobuf&) = delete;
  CIobuf& operator=(const CIobuf&) = delete;

  void clear() { length = head = 0; }
  // Drops n leading bytes; the caller checks n <= length.
  void pop(int n) {
    length -= n;
    head += n;
  }
  // Moves the held bytes to the start of the area.
  void adjust() {
    if (head == 0) return;
    if (length > 0) std::memmove(data, data + head, length);
    head = 0;
  }
  void copy(const CIobuf* other) {
    std::memcpy(data, other->data + other->head, other->length);
    head = 0;
    length = other->length;
  }
  int free_space() const { return capacity - head - length; }

  int capacity;
  int length;
  int head;
  char* data;  // never touched before use, so idle presets cost no resident memory
  CIobuf* next;
  bool used = false;  // handed out at least once: its pages may be resident

 private:
  // The block's bytes behind the offset (the kernel rounds up to pages).
  static size_t mappedBytes(int size) { return static_cast<size_t>(size) + kMappedOffset; }
  static char* allocate(int size) {
    if (size <= 0) return nullptr;
    if (size < kMapAtLeast) return static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    void* p = ::mmap(nullptr, mappedBytes(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p) + kMappedOffset;
  }
  static void release(char* p, int size) {
    if (p == nullptr) return;
    if (size < kMapAtLeast) {
      std::free(p);
    } else {
      ::munmap(p - kMappedOffset, mappedBytes(size));
    }
  }
};

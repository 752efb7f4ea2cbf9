#pragma once
// One pooled block of bytes. Owned by exactly one holder at a time (or by the
// pool's free list); no lock of its own.
#include <cstdlib>
#include <cstring>

class CIobuf {
 public:
  explicit CIobuf(int size)
      : capacity(size), length(0), head(0), data(static_cast<char*>(std::malloc(size))), next(nullptr) {}
  ~CIobuf() { std::free(data); }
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
  char* data;  // malloc'd and never touched before use, so idle presets cost no resident memory
  CIobuf* next;
};

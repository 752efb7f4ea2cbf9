#pragma once
// Replaces the global allocation functions of the test binary whose one
// file includes this (include it nowhere else): every allocation first asks
// RefuseAllocation(), which that file defines, and throws std::bad_alloc when
// it says so. RefuseAllocation itself must ask for no memory.
#include <cstdlib>
#include <new>

bool RefuseAllocation() noexcept;

void* operator new(std::size_t size) {
  if (RefuseAllocation()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The form that returns null goes through the one above (a sanitizer has its
// own otherwise, which neither refuses nor pairs with the delete below).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
// Paired with the new above (which takes from malloc), also under a sanitizer
// that would otherwise pair its own delete with this new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#pragma once
// A byte buffer filled from the back: headers are put in front of the
// payload without moving it. Owned by one thread.
#include <cstdint>
#include <cstring>
#include <memory>

class Frame {
 public:
  explicit Frame(uint32_t len, const void* src = nullptr);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Puts n bytes in front of the content, growing the area when needed.
  void prepend(const void* src, uint32_t n);
  uint32_t size() const { return static_cast<uint32_t>(m_area.get() + m_capacity - m_begin); }
  uint32_t capacity() const { return m_capacity; }
  const char* data() const { return m_begin; }
  char* rawData() { return m_area.get(); }
  void remove(uint32_t n) { m_begin += n < size() ? n : size(); }
  void clear() { m_begin = m_area.get() + m_capacity; }

 private:
  std::unique_ptr<char[]> m_area;
  uint32_t m_capacity;
  char* m_begin;
};

// A growable byte vector with a fixed 9-byte prepend area: the discovery
// replies put their header in front of the document. Owned by one thread.
#include <vector>

class Buffer {
 public:
  static constexpr size_t kCheapPrepend_ = 9;
  static constexpr size_t kInitialSize = 2048;

  Buffer() : m_data(kCheapPrepend_ + kInitialSize), m_reader(kCheapPrepend_), m_writer(kCheapPrepend_) {}
  void append(const void* bytes, size_t n);
  void retrieveAll() { m_reader = m_writer = kCheapPrepend_; }
  // Copies a 9-byte header in front of the readable bytes.
  void prepend(const void* bytes, size_t n);
  size_t readableBytes() const { return m_writer - m_reader; }
  const char* peek() const { return m_data.data() + m_reader; }
  // The prepend area and the readable bytes: what goes out as one datagram.
  const char* prependAndData() const { return m_data.data() + m_reader - kCheapPrepend_; }
  int readFd(int) { return 0; }
  int writeFd(int) { return 0; }

 private:
  std::vector<char> m_data;
  size_t m_reader;
  size_t m_writer;
};

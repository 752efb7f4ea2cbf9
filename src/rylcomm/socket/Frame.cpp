/*
 * Frame keeps its content at the end of its area, so headers can be written in front of it. Buffer
 * keeps a fixed 9-byte gap before its readable bytes for the same purpose.
 */
#include "rylcomm/socket/Frame.h"

#include "utils/utils_log.h"

// A zero length still allocates one byte, so the area is never null. Without a source the frame
// starts empty, with m_begin at the area's end.
Frame::Frame(uint32_t len, const void* src) : m_area(new char[len ? len : 1]), m_capacity(len) {
  m_begin = m_area.get() + m_capacity;
  if (src && len) {
    std::memcpy(m_area.get(), src, len);
    m_begin = m_area.get();
  }
}

void Frame::prepend(const void* src, uint32_t n) {
  if (n == 0) return;
  uint32_t front = static_cast<uint32_t>(m_begin - m_area.get());
  // Growing by exactly n keeps the content at the new area's end. For example, capacity 10 holding
  // 10 bytes, prepended with 4, becomes 14 with the content starting at 4.
  if (front < n) {
    uint32_t held = size();
    uint32_t grown = m_capacity + n;
    std::unique_ptr<char[]> area(new char[grown]);
    std::memcpy(area.get() + grown - held, m_begin, held);
    m_area = std::move(area);
    m_capacity = grown;
    m_begin = m_area.get() + grown - held;
  }
  m_begin -= n;
  std::memcpy(m_begin, src, n);
}

void Buffer::append(const void* bytes, size_t n) {
  if (m_data.size() - m_writer < n) {
    // Before resizing, space already read at the front is reclaimed. For example, with reader 1009
    // and writer 2057 in a 2057-byte vector, 500 more bytes fit after the 1048 readable bytes move
    // back to offset 9.
    if (m_reader - kCheapPrepend_ + (m_data.size() - m_writer) >= n) {
      size_t readable = readableBytes();
      std::memmove(m_data.data() + kCheapPrepend_, m_data.data() + m_reader, readable);
      m_reader = kCheapPrepend_;
      m_writer = m_reader + readable;
    } else {
      m_data.resize(m_writer + n);
    }
  }
  std::memcpy(m_data.data() + m_writer, bytes, n);
  m_writer += n;
}

void Buffer::prepend(const void* bytes, size_t n) {
  // Only an exact 9-byte header is accepted; it is written into the gap just before m_reader.
  if (n != kCheapPrepend_ || m_reader < kCheapPrepend_) {
    RYL_ERROR("write prenpend size:%d!=kCheapPrepend_:%d", static_cast<int>(n), static_cast<int>(kCheapPrepend_));
    return;
  }
  std::memcpy(m_data.data() + m_reader - kCheapPrepend_, bytes, n);
}

#pragma once
// The bytes a connection has read from its stream ahead of the frames taken
// from them, so that one read can bring in many frames.
//
// Owned by the thread that receives on the connection: its receive thread
// while that runs, else the one application thread reading with Recv. No
// call is safe from another thread; nothing here locks.
//
// A frame taken from the inbox may be used in place until the next fill.
// While such a frame is pinned (handed to a callback that might read the
// connection again), the inbox never moves or frees its bytes: a nested
// read then copies out with takeExact instead of filling.
#include <cstddef>
#include <cstdint>
#include <memory>

class Socket;

class FrameInbox {
 public:
  // The room a fresh inbox starts with; it grows to hold any one frame and
  // shrinks back after one above kKeepAtMost has gone.
  static constexpr size_t kStartBytes = 64 * 1024;
  static constexpr size_t kKeepAtMost = 1024 * 1024;

  FrameInbox() = default;
  FrameInbox(const FrameInbox&) = delete;
  FrameInbox& operator=(const FrameInbox&) = delete;

  // The stream the next bytes come from (its generation): what is held of
  // another stream is dropped.
  void follow(uint64_t stream);

  // Makes the first `to` bytes held, taking whatever the socket has beyond
  // them too (not while pinned). Answers as Socket::readn answers for the
  // bytes from `from` to `to`: how many of them are held, 0 when the peer
  // closed, -1 after an error with none of them held.
  int need(Socket& sock, size_t from, size_t to, int timeoutMs);

  // Copies n bytes to dst: first what is held, then straight from the
  // socket; consumes them. Answers as Socket::readn does for the n bytes.
  int takeExact(Socket& sock, void* dst, size_t n, int timeoutMs);

  size_t held() const { return m_tail - m_head; }
  const char* front() const { return m_data.get() + m_head; }
  void consume(size_t n) { m_head += n < held() ? n : held(); }
  // Forgets every byte held (the stream ended).
  void drop() { m_head = m_tail; }
  // Whether a whole frame, header and body, is held at the front.
  bool holdsFrame() const;

  bool pinned() const { return m_pins > 0; }
  // Keeps the bytes of frames already taken where they are for its life.
  class Pin {
   public:
    explicit Pin(FrameInbox& inbox) : m_inbox(inbox) { ++m_inbox.m_pins; }
    ~Pin() { --m_inbox.m_pins; }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    FrameInbox& m_inbox;
  };

 private:
  // Room for `to` bytes from the head, moving or reallocating as needed.
  void makeRoom(size_t to);
  void resize(size_t capacity);

  std::unique_ptr<char[]> m_data;
  size_t m_capacity = 0;
  size_t m_head = 0;
  size_t m_tail = 0;
  uint64_t m_stream = 0;
  int m_pins = 0;
};

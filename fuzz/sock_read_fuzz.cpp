// The standalone socket server's read path on an arbitrary byte stream, fed
// in arbitrary pieces: the first byte of each piece is its length. Whatever
// arrives, the reader must drop exactly the whole frames a plain model of
// the framing finds, close exactly when a header announces more than the
// limit, and never hold more than the start of a header.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "ryl/ryl_defaults.h"
#include "rylserver/socket/Socket.h"

using libryl::socket::Socket;

namespace {

struct Model {
  uint64_t frames = 0;
  bool closed = false;
};

Model model(const std::string& stream) {
  Model m;
  size_t pos = 0;
  while (stream.size() - pos >= 8) {
    uint32_t len;
    std::memcpy(&len, stream.data() + pos + 4, sizeof len);
    if (len > RYL_MAX_FRAME_LEN) {
      m.closed = true;
      break;
    }
    if (stream.size() - pos - 8 < len) break;
    pos += 8 + static_cast<size_t>(len);
    ++m.frames;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  Socket reader;
  reader.set_fd(pair[0]);
  std::string sent;
  bool closed = false;
  size_t pos = 0;
  while (pos < size && !closed) {
    size_t n = data[pos++];
    if (n > size - pos) n = size - pos;
    if (n > 0 && write(pair[1], data + pos, n) != static_cast<ssize_t>(n)) break;
    sent.append(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    const int got = reader.do_read();
    FUZZ_CHECK(got == -1 || got == 0 || got == static_cast<int>(n) || n == 0);
    if (got == 0) {
      closed = true;
      break;
    }
    // What is left after a read is at most a header not yet whole.
    FUZZ_CHECK(reader.buffered() < 8);
  }
  const Model m = model(sent);
  FUZZ_CHECK(closed == m.closed);
  FUZZ_CHECK(reader.frames() == m.frames);
  close(pair[1]);
  return 0;
}

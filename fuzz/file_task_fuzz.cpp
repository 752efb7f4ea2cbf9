// The upload receiver behind port 200, driven through the task callback from
// two connections that close and open again like pooled ones. Packets come
// whole from the input, except that a file-information packet always names
// the fuzz directory: nothing may be created anywhere else.
//
// Input: records of [op][len: 1 byte][len bytes].
//   op % 4 == 0: a file-information packet: the bytes are the name (a NUL or
//                a '/' in them is kept), the announced size is len * 3;
//   op % 4 == 1: a raw packet from the connection (a type-1 packet becomes
//                type 2: information packets come from op 0 only);
//   op % 4 == 2: the connection closes (its observers are told) and opens;
//   op % 4 == 3: a chunk for the last stream of the connection, seq from op.
//   op bit 2 picks the connection.
//
// Checks: every reply is 9 bytes or empty (a type other than 1 and 2);
// after the input (its connections closed) the fuzz directory holds only
// regular files, and none of them is an upload's unfinished file.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_connection.h"
#include "fuzz_util.h"
#include "rylserver/task/FileTask.h"
#include "utils/utils_log.h"

namespace {

const char* const kDir = "/tmp/file-task-fuzz";

class Conn : public FakeConnection {
 public:
  Conn() : FakeConnection(ConnKind::Tcp, 7) { recording = false; }
  size_t last = 0;
  uint32_t ssrc = 0;

 private:
  void received(const std::string& frame) override {
    last = frame.size() >= 8 ? frame.size() - 8 : 0;  // behind the plain header
    // The stream an information packet opened: later chunks use it.
    if (last == 9 && frame[8] == 1) {
      uint32_t v;
      memcpy(&v, frame.data() + 9, 4);
      ssrc = ntohl(v);
    }
  }
};

std::string be32(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<char*>(&v), 4);
}

void clearDir() {
  DIR* d = opendir(kDir);
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    std::string path = std::string(kDir) + "/" + e->d_name;
    struct stat st;
    FUZZ_CHECK(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    FUZZ_CHECK(!CFile::IsTempName(e->d_name));
    unlink(path.c_str());
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetLogLevel(1 << 20);
    mkdir(kDir, 0755);
    return true;
  }();
  (void)once;
  FileTask task("FileTask", 200);
  Conn conns[2];
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at];
    const size_t len = data[at + 1];
    at += 2;
    if (at + len > size) break;
    const std::string bytes(reinterpret_cast<const char*>(data + at), len);
    at += len;
    Conn& c = conns[(op >> 2) & 1];
    std::string packet;
    switch (op % 4) {
      case 0:
        packet = std::string(8, '\0') + '\x01' + static_cast<char>(bytes.size()) + static_cast<char>(strlen(kDir)) +
                 be32(static_cast<uint32_t>(len * 3)) + be32(8192) + be32(1) + bytes + kDir;
        break;
      case 1:
        packet = bytes;
        if (packet.size() > 8 && (packet[8] & 0x7F) == 1) packet[8] = static_cast<char>((packet[8] & 0x80) | 2);
        break;
      case 2:
        c.close();
        c.open();
        continue;
      default:
        packet =
            std::string(8, '\0') + static_cast<char>(op & 0x80 ? 0x82 : 0x02) + be32(op >> 3) + be32(c.ssrc) + bytes;
        break;
    }
    _msg_request req = {};
    req.connection = &c;
    c.last = static_cast<size_t>(-1);
    TaskMsgRouterCallBack(200, packet.data(), static_cast<uint32_t>(packet.size()), req, &task);
    if (c.last != static_cast<size_t>(-1)) FUZZ_CHECK(c.last == 9 || c.last == 0);
  }
  for (Conn& c : conns) c.close();
  clearDir();
  return 0;
}

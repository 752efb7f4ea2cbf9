// The file service's request handling (ClientMsgHandle) with the real fileio
// parsing and the real file and directory operations, confined to a fresh
// temporary directory, which is the working directory. Replies go to a
// recording stand-in of the service's component wrapper instead of a server.
//
// Input: up to 16 requests of [selector][len: 2 bytes LE][payload]. The
// selector's low 5 bits are the identifier offset; with its top bit set the
// identifier group is a wrong one (1025) instead of 1026.
//
// Confinement: a payload that parses is looked at before it is handed over.
// Every path in it that is absolute or climbs with ".." is rewritten to stay
// inside the directory, and a handle field of 0 to 15 becomes the handle of
// that number handed out earlier in the same input (real handles are random,
// so an input could not name them otherwise); the rewritten request is
// encoded again. A payload that needs no change goes through as it came. A
// file may grow to 16 MiB at most, and an input asks for three directory
// copies at most. Before every input the directory gets the same small tree
// again and every handle is closed.
//
// Checks: every request gets exactly one reply; a refusal carries one of the
// three refusal codes and an empty payload; any other reply is a response of
// the request's family with the operation that the request's offset names.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asyncryl/RYLServer.h"
#include "fileio.pb.h"
#include "fuzz_util.h"
#include "nimbrel_service/NimbrelService.h"
#include "nimbrel_service/NimbrelWorking.h"
#include "rylcomm/ErrorCode.h"
#include "wisp.h"

namespace fs = std::filesystem;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using nimbrel::NimbrelWorking;

namespace {

constexpr uint16_t kPort = 506;
constexpr size_t kMaxRequests = 16;
constexpr int kMaxDirCopies = 3;

struct Reply {
  _msg_request req;
  uint32_t port;
  std::string bytes;
};

class RecordingServer : public nimbrel::ryl::RYLServer {
 public:
  RecordingServer() : RYLServer(nimbrel::RylMsgHandle, nimbrel::ClientMsgHandle) {}
  using RYLServer::ResponseMsg;
  int ResponseMsg(_msg_request req, uint32_t port, const std::string& bytes, int) override {
    replies.push_back({req, port, bytes});
    return static_cast<int>(bytes.size());
  }
  std::vector<Reply> replies;
};

RecordingServer* g_server = nullptr;

void write(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

void closeAll() {
  for (auto& kv : NimbrelWorking::file_attrib) {
    if (kv.second.stream) fclose(kv.second.stream);
  }
  NimbrelWorking::file_attrib.clear();
  for (auto& kv : NimbrelWorking::dir_attrib) {
    if (kv.second.stream) closedir(kv.second.stream);
  }
  NimbrelWorking::dir_attrib.clear();
}

// The same small tree before every input.
void freshTree() {
  closeAll();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(".", ec)) fs::remove_all(entry.path(), ec);
  fs::create_directories("sub/deeper", ec);
  fs::create_directories("empty", ec);
  write("a.txt", "hello, file service\n");
  write(".hidden", "h");
  write("ro.txt", "read only");
  chmod("ro.txt", 0444);
  write("sub/b.bin", std::string(300, '\x5a'));
  write("sub/deeper/c", "");
}

void setUp() {
  if (g_server) return;
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {16 << 20, 16 << 20};
  setrlimit(RLIMIT_FSIZE, &limit);
  wisp::Wispger::SetQuiet(true);
  // Every malformed name would print a line: fuzzing makes millions.
  google::protobuf::SetLogHandler(nullptr);
  // The last input's open files and directories are closed before the
  // handle tables go away at exit, or the leak check would report them.
  std::atexit(closeAll);
  char root[] = "/tmp/nimbrel-fuzz.XXXXXX";
  FUZZ_CHECK(mkdtemp(root) != nullptr);
  FUZZ_CHECK(chdir(root) == 0);
  nimbrel::FillOffsetMap();
  g_server = new RecordingServer;
}

// A path that cannot leave the working directory: no leading '/', no "..".
bool confine(std::string& path) {
  std::string out;
  size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  bool changed = start != 0;
  for (size_t pos = start; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (part == "..") {
      part = "__";
      changed = true;
    }
    out += part;
    if (end < path.size()) out += '/';
    pos = end + 1;
  }
  if (changed) path = out;
  return changed;
}

bool rewrite(Message& message, const std::vector<uint64_t>& handles) {
  bool changed = false;
  const google::protobuf::Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->is_repeated()) continue;
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      std::string value = r->GetString(message, f);
      if (confine(value)) {
        r->SetString(&message, f, value);
        changed = true;
      }
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      changed |= rewrite(*r->MutableMessage(&message, f), handles);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_UINT64 && f->name() == "handler") {
      uint64_t value = r->GetUInt64(message, f);
      if (value < 16 && value < handles.size()) {
        r->SetUInt64(&message, f, handles[value]);
        changed = true;
      }
    }
  }
  return changed;
}

// A reply that is not a refusal answers the request's own family (file or
// directory: the offset is not checked against it) with the operation case
// that the offset names within its family.
void checkReply(const Reply& reply, const _msg_request& req, const std::string& payload) {
  FUZZ_CHECK(reply.port == kPort);
  FUZZ_CHECK(reply.req.invokeId == req.invokeId);
  FUZZ_CHECK(reply.req.connection == req.connection);
  if (reply.req.errId != 0) {
    FUZZ_CHECK(reply.req.errId == RYL_INVALID_ID_GROUP || reply.req.errId == RYL_INVALID_ID_OFFSET ||
               reply.req.errId == RYL_DESERIALIZE_ERROR);
    FUZZ_CHECK(reply.bytes.empty());
    return;
  }
  FUZZ_CHECK(req.IdGroup == 1026);
  FUZZ_CHECK(req.IdOffset >= 1 && req.IdOffset <= 21);
  const uint32_t expected = req.IdOffset <= 14 ? req.IdOffset : req.IdOffset - 14;
  fileio::FileServiceProtocol request;
  FUZZ_CHECK(request.ParseFromString(payload));
  fileio::FileServiceProtocolResponse response;
  FUZZ_CHECK(response.ParseFromString(reply.bytes));
  if (request.has_file_request()) {
    FUZZ_CHECK(response.has_file_response());
    FUZZ_CHECK(static_cast<uint32_t>(response.file_response().response_case()) == expected);
  } else {
    FUZZ_CHECK(request.has_dir_request());
    FUZZ_CHECK(response.has_dir_response());
    FUZZ_CHECK(static_cast<uint32_t>(response.dir_response().response_case()) == expected);
  }
}

void collectHandles(const Reply& reply, std::vector<uint64_t>& handles) {
  if (reply.req.errId != 0) return;
  fileio::FileServiceProtocolResponse response;
  response.ParseFromString(reply.bytes);
  uint64_t h = 0;
  if (response.file_response().has_file_open()) h = response.file_response().file_open().handler();
  if (response.dir_response().has_dir_open()) h = response.dir_response().dir_open().handler();
  if (h != 0) handles.push_back(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  freshTree();
  std::vector<uint64_t> handles;
  int dirCopies = 0;
  int clientConnection = 0;  // stands for the component library's record of the client
  fuzz::Reader in(data, size);
  for (size_t n = 0; n < kMaxRequests && !in.empty(); ++n) {
    uint8_t selector = in.u8();
    uint16_t len = in.u16();
    std::string payload = in.bytes(len);

    fileio::FileServiceProtocol request;
    if (request.ParseFromString(payload)) {
      if (request.dir_request().has_dir_copy() && ++dirCopies > kMaxDirCopies) continue;
      if (rewrite(request, handles)) FUZZ_CHECK(request.SerializeToString(&payload));
    }

    _msg_request req = {};
    req.version = 1;
    req.command = 9;  // a request (frame A)
    req.invokeId = static_cast<uint32_t>(n + 1);
    req.IdGroup = (selector & 0x80) ? 1025 : 1026;
    req.IdOffset = selector & 0x1F;
    req.connection = &clientConnection;
    g_server->replies.clear();
    nimbrel::ClientMsgHandle(kPort, payload.data(), static_cast<uint32_t>(payload.size()), req, g_server);
    FUZZ_CHECK(g_server->replies.size() == 1);
    checkReply(g_server->replies[0], req, payload);
    collectHandles(g_server->replies[0], handles);
  }
  return 0;
}

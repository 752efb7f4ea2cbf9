// A client connection reading what a server sends. A fake server on loopback
// TCP writes the input (after its first two bytes) to a connected CTcpclient
// and ends its side of the stream; the client then reads it all in one of
// three ways, chosen by the first byte:
//   0: Recv, as libryl_sync_recv does, into a buffer whose size the second
//      byte picks;
//   1: RecvFrame and Dispatch, as the component library waits for its
//      registration answers;
//   2: the receive thread's loop (svc), run on this thread until the end of
//      the stream ends it.
// Behind the connection's router: two subscribed topics on port 103, user
// routes on 100 and 506 and a component route on 507.
//
// Checks: whatever Recv returns as a payload is the payload of the frame
// that stands at that place in the stream (the reader never loses its
// place), and callbacks only see what was subscribed.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_server.h"
#include "fuzz_util.h"
#include "rylclient/RylTcpclient.h"
#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

namespace {

// No read waits this long: the whole stream is written and its end marked
// before the client reads. But Recv's wait also bounds the deliveries it
// hands to their callbacks before the frame it returns, and a loaded machine
// must not cut that short: Recv would give up before the frame the
// reference expects (thousands of small deliveries took over 200 ms with a
// few fuzzers on the machine). Well below libFuzzer's 10 s per input.
constexpr int kWaitMs = 5000;

class Client : public CTcpclient {
 public:
  using CTcpclient::CTcpclient;
  void allowLoop() { m_stop.store(false); }
};

Client* g_client = nullptr;
FakeServer* g_server = nullptr;

// Reads every byte handed to a callback, so that ASan sees any read past
// what the library says it delivered.
void touch(const char* data, uint32_t len) {
  volatile char sink = 0;
  for (uint32_t i = 0; i < len; ++i) sink = static_cast<char>(sink ^ data[i]);
}

void onEvent(_RylDeviceId*, void*, int event) {
  // The stream ended: the loop run on this thread stops here.
  if (event == RYL_ALREADY_DISCONNECT) g_client->stop();
}

void onTopic(const char* topic, const char* data, uint32_t len, void*) {
  FUZZ_CHECK(std::strcmp(topic, "news") == 0 || std::strcmp(topic, "t") == 0);
  touch(data, len);
}

void onMessage(uint16_t port, const char* data, uint32_t len, void*) {
  FUZZ_CHECK(port == 100 || port == 506);
  touch(data, len);
}

void onCmpMessage(const _RylHeader& hdr, const char* data, uint32_t len, void*, void*) {
  FUZZ_CHECK(hdr.port == 507);
  FUZZ_CHECK(hdr.len == len);
  touch(data, len);
}

void setUp() {
  if (g_client) return;
  SetLogLevel(1 << 20);
  signal(SIGPIPE, SIG_IGN);
  g_server = new FakeServer();
  std::string text = "ip=127.0.0.1;port=" + std::to_string(g_server->port());
  g_client = new Client(_RylDeviceId{}, _RylDeviceId{}, text, false);
  g_client->RegisterConnCallback(onEvent, nullptr);
  // Subscribed while disconnected: the sends fail, the entries stay.
  g_client->Subscribe("news", onTopic, nullptr);
  g_client->Subscribe("t", onTopic, nullptr);
  g_client->AddUserMessaggeRouter(100, onMessage, nullptr);
  g_client->AddUserMessaggeRouter(506, onMessage, nullptr);
  g_client->AddCmpMessageRouter(507, onCmpMessage, nullptr);
}

void readWithRecv(const std::string& stream, int bufLen) {
  fuzz::Reader ref(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  std::vector<char> buf(bufLen > 0 ? bufLen : 1);
  for (int i = 0; i < 100000 && g_client->IsConnect(); ++i) {
    fuzz::WireFrame frame;
    bool whole = fuzz::nextFrame(ref, frame);
    // Recv hands a delivery for a topic to its callback and reads on: the
    // frame it returns is the next one that is not a delivery. An empty
    // frame carries no topic record, so it is none, on port 103 too: like
    // every frame whose header announces no payload it ends Recv with -1
    // (4104), and the next call reads on after it.
    while (whole && frame.version == 0 && frame.port == 103 && !frame.body.empty()) {
      whole = fuzz::nextFrame(ref, frame);
    }
    uint16_t port = 0;
    int rc = g_client->Recv(&port, bufLen > 0 ? buf.data() : nullptr, bufLen, kWaitMs);
    if (rc <= 0) continue;
    FUZZ_CHECK(whole);
    std::string payload = frame.body;
    if (frame.version == 1) {
      FUZZ_CHECK(payload.size() >= sizeof(_ZeQHeader));
      payload = payload.substr(sizeof(_ZeQHeader));
    }
    FUZZ_CHECK(static_cast<size_t>(rc) == payload.size());
    size_t copied = std::min(payload.size(), static_cast<size_t>(bufLen));
    FUZZ_CHECK(std::memcmp(buf.data(), payload.data(), copied) == 0);
  }
}

void readWithRecvFrame(const std::string& stream) {
  fuzz::Reader ref(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  for (int i = 0; i < 100000 && g_client->IsConnect(); ++i) {
    fuzz::WireFrame frame;
    bool whole = fuzz::nextFrame(ref, frame);
    _RylHeader hdr;
    std::vector<char> payload;
    int rc = g_client->RecvFrame(hdr, payload, kWaitMs);
    if (rc < 0) continue;
    FUZZ_CHECK(whole);
    FUZZ_CHECK(hdr.port == frame.port && hdr.version == frame.version);
    FUZZ_CHECK(std::string(payload.begin(), payload.end()) == frame.body);
    g_client->Dispatch(hdr, payload.data(), static_cast<uint32_t>(payload.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  fuzz::Reader in(data, size);
  uint8_t mode = in.u8() % 3;
  static const int kBufLens[] = {0, 1, 13, 64, 4096, 65536};
  int bufLen = kBufLens[in.u8() % 6];
  std::string stream = in.rest();

  FUZZ_CHECK(g_client->Connect(1000));
  FUZZ_CHECK(g_server->accept());
  int big = 1 << 21;
  setsockopt(g_server->peer(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  FUZZ_CHECK(g_server->send(stream));
  shutdown(g_server->peer(), SHUT_WR);

  if (mode == 0) {
    readWithRecv(stream, bufLen);
  } else if (mode == 1) {
    readWithRecvFrame(stream);
  } else {
    g_client->allowLoop();
    g_client->svc();
  }
  g_client->Disconnect();
  g_server->closePeer();
  return 0;
}

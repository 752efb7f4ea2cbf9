// A component's side of the link to the server: frames that arrive on the
// component's connection (a registered handle with port 506 claimed) and go
// through the link's router to the component's handler of forwarded
// requests (cmpRegisetrRouterCallback, CmpServer::handleMessage), then to
// the application's handler, which answers every request it gets by echoing
// it back through the component's reply path.
//
// The server is a fake one on the real socket path, run by this program: it
// answers the registration and the port claim, then reads the answers. The
// input is a stream of frames as the wire carries them; a frame cut short by
// the end of the input is cut to what is there, and a frame without a body
// is left out (the link ends the stream on one, which the client target
// covers).
//
// Checks: the handler's request names the client of the frame's forward
// header, and the answer is one whole frame addressed to that client.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cmpserver/CmpInit.h"
#include "cmpserver/CmpServer.h"
#include "fake_server.h"
#include "fuzz_util.h"
#include "rylclient/routetable/RouterTable.h"
#include "rylclient/RylCreateFactory.h"
#include "rylcomm/buffer/buf_pool.h"
#include "rylcomm/protocol/Protocol.h"
#include "rylcomm/router/Router.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

using libryl::cmpserver::_CmpVirtualConn;
using libryl::cmpserver::CCmpInit;
using libryl::cmpserver::CmpServer;
using libryl::cmpserver::CmpServerMgr;

namespace {

constexpr uint16_t kPort = 506;

std::shared_ptr<CmpServer> g_handle;
FakeServer* g_server = nullptr;
int g_expectedClient = -1;  // the forward header's client number of the frame being handled
int g_handled = 0;

// Answers the registration and the port claim as the server would.
void answerRegistrations(FakeServer* server) {
  FUZZ_CHECK(server->accept(3000));
  for (int i = 0; i < 2; ++i) {
    std::string frame = server->readFrame(3000);
    FUZZ_CHECK(frame.size() >= 8 + 21);
    std::string record = frame.substr(8 + 21);
    libryl::protocol::Message m(record.data(), record.size());
    libryl::protocol::CmpRegisterProtocol request;
    request.deserialization(m);
    request.setCmdId(static_cast<uint16_t>(request.getCmdId() | libryl::protocol::kCmpReplyFlag));
    libryl::protocol::Message answer = request.serialization();
    std::string body(answer.data, answer.length);
    _RylHeader hdr{0, 0, 102, static_cast<uint32_t>(body.size())};
    FUZZ_CHECK(server->send(std::string(reinterpret_cast<const char*>(&hdr), sizeof hdr) + body));
  }
}

void onRequest(uint16_t port, const char* data, uint32_t len, _msg_request req, void*) {
  FUZZ_CHECK(port == kPort);
  auto* client = static_cast<_CmpVirtualConn*>(req.connection);
  FUZZ_CHECK(client != nullptr);
  FUZZ_CHECK(client->clientNumber == g_expectedClient);
  ++g_handled;
  std::shared_ptr<CmpServer> h =
      utility::Singleton<CmpServerMgr>::instance().GetCmpServer(client->handle, client->handleGeneration);
  FUZZ_CHECK(h == g_handle);
  int result = 0;
  h->SendMessageClient(req, client, port, data, len, 1000, &result);
  FUZZ_CHECK(result > 0);
}

void setUp() {
  if (g_handle) return;
  signal(SIGPIPE, SIG_IGN);
  SetLogLevel(1 << 20);
  utility::Singleton<CCmpInit>::instance().InitCmpSys(utility::Singleton<CBufPool>::instance());
  g_server = new FakeServer(std::string(RYL_SERVER_SOCKET_PATH));
  std::thread answers(answerRegistrations, g_server);
  tagCmpDrvInfo info = {};
  std::strcpy(info.name, "fuzzcmp");
  static CRylClientSysInit host;
  host.InitRylClient(utility::Singleton<CRylDeviceIdGenerator>::instance());
  static const PeerConnContext peers{utility::Singleton<CPeerConnMgr>::instance(),
                                     utility::Singleton<CRouterTable>::instance(), host};
  g_handle = std::make_shared<CmpServer>(&info, nullptr, nullptr, peers, utility::Singleton<CCmpInit>::instance(),
                                         utility::Singleton<libryl::router::Router>::instance());
  FUZZ_CHECK(g_handle->registerCmp() == 0);
  utility::Singleton<CmpServerMgr>::instance().AddCmpServer(g_handle);
  FUZZ_CHECK(g_handle->addRouter(kPort, onRequest, nullptr) == 0);
  answers.join();
  SetLogLevel(1 << 20);  // the handle set its configured level
  int big = 1 << 21;
  setsockopt(g_server->peer(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  fcntl(g_server->peer(), F_SETFL, fcntl(g_server->peer(), F_GETFL, 0) | O_NONBLOCK);
}

// The client number in the forward header, found where the component
// library looks for it; -1 when the frame has none.
int forwardClient(const fuzz::WireFrame& frame) {
  size_t at = 0;
  const std::string& b = frame.body;
  if (frame.version == 1 && b.size() >= sizeof(_ZeQHeader)) {
    at = sizeof(_ZeQHeader);
    if (b.size() - at >= sizeof(ZeQRequestHeader)) at += sizeof(ZeQRequestHeader);
  }
  if (b.size() - at < sizeof(_RylforwardHeader)) return -1;
  _RylforwardHeader fwd;
  std::memcpy(&fwd, b.data() + at, sizeof fwd);
  return fwd.srcId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  fuzz::Reader in(data, size);
  fuzz::WireFrame frame;
  while (fuzz::nextFrame(in, frame)) {
    if (frame.body.empty()) continue;
    _RylHeader hdr{frame.reserved, frame.version, frame.port, static_cast<uint32_t>(frame.body.size())};
    g_expectedClient = forwardClient(frame);
    g_handled = 0;
    g_handle->link()->Dispatch(hdr, frame.body.data(), hdr.len);
    std::string out;
    fuzz::drain(g_server->peer(), out);
    if (g_handled == 0) {
      FUZZ_CHECK(out.empty());
      continue;
    }
    // One answer: a version-matching frame with the forward header of the client.
    FUZZ_CHECK(g_handled == 1);
    const size_t kHead = sizeof(_RylHeader) + sizeof(_ZeQHeader) + sizeof(_RylforwardHeader);
    FUZZ_CHECK(out.size() >= kHead);
    _RylHeader reply;
    std::memcpy(&reply, out.data(), sizeof reply);
    FUZZ_CHECK(reply.len == out.size() - sizeof reply);
    FUZZ_CHECK(reply.port == kPort);
    FUZZ_CHECK(reply.version == (frame.version & 0x0F));
    _RylforwardHeader fwd;
    std::memcpy(&fwd, out.data() + sizeof(_RylHeader) + sizeof(_ZeQHeader), sizeof fwd);
    FUZZ_CHECK(fwd.dstId == g_expectedClient);
  }
  return 0;
}

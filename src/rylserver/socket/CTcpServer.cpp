#include "ryl/server/CTcpServer.h"

#include "ryl/thread/TaskDispatcher.h"
#include "rylserver/socket/SocketHandler.h"
#include "utils/SideRecords.h"
#include "utils/utils_log.h"

namespace libryl {
namespace server {

static_assert(CTcpServer::kDefaultFrameTimeoutSeconds == libryl::protocol::FrameClock::kDefaultBaseSeconds,
              "the task server's frame time is the message server's");
static_assert(CTcpServer::kDefaultConnectsPerAddress == libryl::conn::AddressShare::kDefaultPerAddress,
              "the task server's share per address is the message server's");

// The layout programs were built against (64-bit, libstdc++); abi/ holds
// the whole of it. New settings go into Limits below, not into the class.
static_assert(sizeof(void*) != 8 || sizeof(CTcpServer) == 64, "CTcpServer keeps its size");

namespace {
std::atomic<CTcpServer*> g_owner{nullptr};

// A server's settings that its layout has no room for.
struct Limits {
  int frameTimeout = CTcpServer::kDefaultFrameTimeoutSeconds;
  int perAddress = CTcpServer::kDefaultConnectsPerAddress;
};

// Never destroyed: a server with static storage may outlive the library's
// other statics.
utility::SideRecords<CTcpServer, Limits>& limits() {
  static auto* records = new utility::SideRecords<CTcpServer, Limits>;
  return *records;
}
}  // namespace

CTcpServer::CTcpServer() : m_stop(false), m_port(9999), m_threads(5), m_connects(300), m_wait(1000), m_host("0.0.0.0") {
  limits().set(this, Limits{});
}

CTcpServer::~CTcpServer() {
  if (m_thread.joinable()) stop();
  limits().erase(this);
}

void CTcpServer::listen(const std::string& host, int port) {
  m_host = host;
  m_port = port;
}

void CTcpServer::set_threads(int n) {
  if (n >= 1) m_threads = n;
}

void CTcpServer::set_connects(int n) {
  if (n >= 1) m_connects = n;
}

void CTcpServer::set_wait_time(int ms) { m_wait = ms; }

void CTcpServer::set_frame_timeout(int seconds) {
  if (seconds >= 1) limits().change(this, [seconds](Limits& record) { record.frameTimeout = seconds; });
}

void CTcpServer::set_connects_per_address(int n) {
  if (n >= 0) limits().change(this, [n](Limits& record) { record.perAddress = n; });
}

bool CTcpServer::onStart() {
  // Listening first: a server that cannot listen makes no threads.
  libryl::socket::SocketHandler& handler = libryl::socket::SocketHandler::instance();
  if (!handler.listen(m_host, m_port)) return false;
  const Limits mine = limits().get(this);
  handler.set_frame_timeout(mine.frameTimeout);
  handler.set_max_per_address(mine.perAddress);
  libryl::thread::TaskDispatcher::instance().init(m_threads);
  return true;
}

void CTcpServer::onStop() {}

void CTcpServer::svc() {
  // handle returns only once stopped, or at once when it cannot serve: there
  // is no second round to try.
  if (!m_stop.load()) libryl::socket::SocketHandler::instance().handle(m_connects, m_wait);
  onStop();
}

bool CTcpServer::start() {
  if (m_thread.joinable()) {
    RYL_ERROR("tcp server is already started");
    return false;
  }
  if (m_stop.load() || libryl::socket::SocketHandler::instance().stopped()) {
    RYL_ERROR("tcp server was stopped and does not serve again");
    return false;
  }
  // The handler is the process's: the first server to start has it, and a
  // second one must not swap its listening socket under the first.
  CTcpServer* none = nullptr;
  if (!g_owner.compare_exchange_strong(none, this)) {
    RYL_ERROR("another tcp server is serving");
    return false;
  }
  // The listening socket is made on the caller's thread, so a port that is
  // taken is reported here rather than lost on the service thread.
  if (!onStart()) {
    g_owner.store(nullptr);
    return false;
  }
  m_thread = std::thread([this] { svc(); });
  return true;
}

void CTcpServer::stop() {
  m_stop.store(true);
  // The handler is the process's: a server that never started leaves it to
  // the one that did.
  if (!m_thread.joinable()) return;
  libryl::socket::SocketHandler::instance().stop();
  if (m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

}  // namespace server
}  // namespace libryl

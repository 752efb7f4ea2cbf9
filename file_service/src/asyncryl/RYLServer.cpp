/*
 * Wraps the component library so that every nonzero return code is logged and passed back
 * unchanged. The constructor initialises the library and the destructor unregisters and then
 * finalises it. Register stores the handle and adds the router port with the stored callbacks.
 * Each reply funnels into the virtual four-argument ResponseMsg, which tests can override.
 */
#include "asyncryl/RYLServer.h"

#include "wisp.h"

namespace nimbrel {
namespace ryl {

namespace {
constexpr const char* kModule = "nimbrel::ryl";
}

// Logs at INFO only when rc is nonzero, and returns rc so calls can be wrapped inline.
int RYLServer::logged(const char* call, int rc) {
  if (rc != 0) wisp::Wispger::Log(wisp::INFO, kModule, __FILE__, __LINE__, "%s:%s", call, librylcmp_strerror(rc));
  return rc;
}

RYLServer::RYLServer(CmpMsgCallback messageCallback, MsgRouterCallBack routerCallback)
    : m_messageCallback(messageCallback), m_routerCallback(routerCallback) {
  logged("librylcmp_init", librylcmp_init());
}

RYLServer::~RYLServer() {
  Unregister();
  logged("librylcmp_finit", librylcmp_finit());
}

// If registration reports an error, no router is added, but m_handle has already been overwritten.
int RYLServer::Register(tagCmpDrvInfo* info, uint32_t port, void* user) {
  int err = 0;
  m_handle = librylcmp_register(info, m_messageCallback, user, &err);
  if (logged("librylcmp_register", err) != 0) return err;
  return logged("librylcmp_addrouter", librylcmp_addrouter(m_handle, port, m_routerCallback, user));
}

int RYLServer::Unregister() { return logged("librylcmp_destory", librylcmp_destory(m_handle)); }

int RYLServer::LoopStart() { return logged("librylcmp_loop_start", librylcmp_loop_start(m_handle)); }

int RYLServer::LoopStop() { return logged("librylcmp_loop_stop", librylcmp_loop_stop(m_handle)); }

// The send's own return value is ignored; the outcome comes through the result out parameter.
int RYLServer::ResponseMsg(_msg_request req, uint32_t port, const std::string& bytes, int timeoutMs) {
  int result = 0;
  librylcmp_send(static_cast<int>(port), bytes.data(), static_cast<int>(bytes.size()), timeoutMs, &result, req);
  return result;
}

// Uses m_timeout, 1000 ms unless changed.
int RYLServer::ResponseMsg(_msg_request req, uint32_t port, const std::string& bytes) {
  return ResponseMsg(req, port, bytes, static_cast<int>(m_timeout));
}

// Sends an empty body, so any error code has to travel in req itself.
int RYLServer::ResponseError(_msg_request req, uint32_t port) { return ResponseMsg(req, port, std::string()); }

}  // namespace ryl
}  // namespace nimbrel

#pragma once
// The table both port routers keep (the server's Router and a client
// connection's CMsgRouter): one route per router port, under one mutex that
// is held for lookups and changes only. Safe from any thread.
#include <cstdint>
#include <map>
#include <mutex>

#include "rylcomm/ErrorCode.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace libryl {
namespace router {

template <class Route>
class PortTable {
 public:
  // 0, logging infoLine (with the port) when one is given; 4103 when the
  // port holds a route already (logged, and the thread error set).
  int add(uint16_t port, const Route& route, const char* infoLine) {
    utility::LockGuard lock(m_mutex);
    if (m_routes.count(port)) {
      RYL_ERROR("port:%d router is already register...", port);
      tlsErrno = RYL_PORT_ALREADY_REGISTER;
      return RYL_PORT_ALREADY_REGISTER;
    }
    if (infoLine) RYL_INFO(infoLine, port);
    m_routes[port] = route;
    return 0;
  }

  // 0; 4102 when the port holds no route (logged, and the thread error set).
  int remove(uint16_t port) {
    utility::LockGuard lock(m_mutex);
    auto it = m_routes.find(port);
    if (it == m_routes.end()) {
      RYL_ERROR("port:%d router is not register...", port);
      tlsErrno = RYL_PORT_NOT_REGISTER;
      return RYL_PORT_NOT_REGISTER;
    }
    m_routes.erase(it);
    return 0;
  }

  // Copies the port's route into out, so that its handler runs without the
  // lock. Without a route: logs it, runs onMissing() under the lock and
  // returns false.
  template <class OnMissing>
  bool find(uint16_t port, Route& out, OnMissing&& onMissing) {
    utility::LockGuard lock(m_mutex);
    auto it = m_routes.find(port);
    if (it == m_routes.end()) {
      RYL_ERROR("port:%d router is not register...", port);
      onMissing();
      return false;
    }
    out = it->second;
    return true;
  }

  std::map<uint16_t, Route> snapshot() {
    utility::LockGuard lock(m_mutex);
    return m_routes;
  }

 private:
  utility::Mutex m_mutex;
  std::map<uint16_t, Route> m_routes RYL_GUARDED_BY(m_mutex);
};

}  // namespace router
}  // namespace libryl

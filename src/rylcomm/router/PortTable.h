#pragma once
// The table both port routers keep (the server's Router and a client
// connection's CMsgRouter): one route per router port. Safe from any thread.
// Changes take the table's mutex and bump its version; a lookup takes no
// lock: each thread reads its own copy of the table, taken again (under the
// mutex) when the version has moved, so a change is seen from the next
// lookup on every thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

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
    m_version.fetch_add(1, std::memory_order_release);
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
    m_version.fetch_add(1, std::memory_order_release);
    return 0;
  }

  // Copies the port's route into out. Without a route: logs it, runs
  // onMissing() and returns false. No lock is held while either runs.
  template <class OnMissing>
  bool find(uint16_t port, Route& out, OnMissing&& onMissing) {
    const std::map<uint16_t, Route>& routes = local();
    auto it = routes.find(port);
    if (it == routes.end()) {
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
  // Tables a thread keeps copies of; beyond that the oldest copy goes.
  static constexpr size_t kCopiesPerThread = 8;
  struct Copy {
    uint64_t table;
    uint64_t version;
    std::map<uint16_t, Route> routes;
  };

  static uint64_t nextId() {
    static std::atomic<uint64_t> ids{0};
    return ids.fetch_add(1) + 1;
  }

  // This thread's copy of the table, current as of the version read here.
  const std::map<uint16_t, Route>& local() {
    thread_local std::vector<Copy> copies;
    const uint64_t version = m_version.load(std::memory_order_acquire);
    for (Copy& copy : copies) {
      if (copy.table != m_id) continue;
      if (copy.version != version) refresh(copy);
      return copy.routes;
    }
    if (copies.size() >= kCopiesPerThread) copies.erase(copies.begin());
    copies.push_back(Copy{m_id, 0, {}});
    refresh(copies.back());
    return copies.back().routes;
  }

  void refresh(Copy& copy) {
    utility::LockGuard lock(m_mutex);
    copy.routes = m_routes;
    copy.version = m_version.load(std::memory_order_relaxed);
  }

  // Constant after construction: tells this table's copies from those of a
  // table that lived at the same address before.
  const uint64_t m_id = nextId();
  std::atomic<uint64_t> m_version{1};
  utility::Mutex m_mutex;
  std::map<uint16_t, Route> m_routes RYL_GUARDED_BY(m_mutex);
};

}  // namespace router
}  // namespace libryl

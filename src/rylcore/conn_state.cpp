/*
 * Holds process-wide connection state: three tcp_conn pools, the address share, a connection
 * limit, a live count, and the start and close hooks. Each object is made on first use with new
 * and never deleted, so it is still there during static destruction. closed pairs with opened: it
 * lowers the count and returns the connection to the pool it came from. Hooks are copied under the
 * mutex and run after it is released.
 */
#include "rylcore/conn_state.h"

#include <atomic>
#include <mutex>

#include "rylcore/tcp_conn.h"
#include "utils/thread_annotations.h"

namespace conn_state {

namespace {

// A hook can hold a raw-pointer callback, a ConnRef callback or both; run calls whichever is set,
// the raw one first, with the same arg.
struct Hook {
  ConnHookCallback cb = nullptr;
  RefHook ref = nullptr;
  void* arg = nullptr;
  void run(const ConnRef& conn) const {
    if (cb) cb(conn.get(), arg);
    if (ref) ref(conn, arg);
  }
};

// Kept under a small mutex, so they may be changed while connections run
// (the server clears them at stop).
struct Hooks {
  utility::Mutex mutex;
  Hook start RYL_GUARDED_BY(mutex);
  Hook close RYL_GUARDED_BY(mutex);
};

Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

// The limit is only stored and read here; it is 500 until set_max_conns changes it.
std::atomic<int> g_maxConns{500};
std::atomic<int> g_currConns{0};

// Returns a copy, so the hook runs without the mutex held, and a hook may itself call a setter
// without deadlock.
Hook get(Hook Hooks::*which) {
  utility::LockGuard lock(hooks().mutex);
  return hooks().*which;
}

void set(Hook Hooks::*which, Hook h) {
  utility::LockGuard lock(hooks().mutex);
  hooks().*which = h;
}

}  // namespace

ObjectPool<tcp_conn>& pool() {
  static ObjectPool<tcp_conn>* p = new ObjectPool<tcp_conn>;
  return *p;
}

ObjectPool<tcp_conn>& unix_reserve() {
  static ObjectPool<tcp_conn>* p = new ObjectPool<tcp_conn>;
  return *p;
}

ObjectPool<tcp_conn>& loopback_reserve() {
  static ObjectPool<tcp_conn>* p = new ObjectPool<tcp_conn>;
  return *p;
}

libryl::conn::AddressShare& address_share() {
  static libryl::conn::AddressShare* share = new libryl::conn::AddressShare;
  return *share;
}

void set_max_conns(int n) { g_maxConns.store(n); }
int max_conns() { return g_maxConns.load(); }

void opened() { g_currConns.fetch_add(1); }

// The reserve mark is cleared before give, so the object goes back carrying no stale reserve
// pointer.
void closed(tcp_conn* conn) {
  g_currConns.fetch_sub(1);
  if (ObjectPool<tcp_conn>* reserve = conn->from_reserve()) {
    conn->set_from_reserve(nullptr);
    reserve->give(conn);
  } else {
    pool().give(conn);
  }
}

int count() { return g_currConns.load(); }

// Replaces the whole hook, clearing any ref callback set before.
void set_start_hook(ConnHookCallback cb, void* arg) { set(&Hooks::start, Hook{cb, nullptr, arg}); }
void set_close_hook(ConnHookCallback cb, void* arg) { set(&Hooks::close, Hook{cb, nullptr, arg}); }

// Sets both hooks under one lock, so no run sees a new start hook with an old close hook; the raw
// callbacks are cleared.
void set_ref_hooks(RefHook start, RefHook close, void* arg) {
  utility::LockGuard lock(hooks().mutex);
  hooks().start = Hook{nullptr, start, arg};
  hooks().close = Hook{nullptr, close, arg};
}

void run_start_hook(const ConnRef& conn) { get(&Hooks::start).run(conn); }
void run_close_hook(const ConnRef& conn) { get(&Hooks::close).run(conn); }

}  // namespace conn_state

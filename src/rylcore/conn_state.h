#pragma once
// What every stream listener and connection of a process shares: the pool of
// connection objects (sized by the listeners' connection limits), the count
// of live connections, the configured limit and the two connection hooks.
// Connections, listeners and the connection thread pool use it; it uses none
// of them. Everything here is safe from any thread.
#include "ryl/ryl_types.h"
#include "rylcomm/conn/AddressShare.h"
#include "rylcomm/conn/ConnRef.h"
#include "utils/ObjectPool.h"

class IConnection;
class tcp_conn;

namespace conn_state {

// The idle connection objects; never destroyed (connections may close while
// the process exits).
ObjectPool<tcp_conn>& pool();
// Objects only unix-domain connections take, once pool() is empty.
ObjectPool<tcp_conn>& unix_reserve();
// Objects only loopback TCP connections take, once pool() is empty.
ObjectPool<tcp_conn>& loopback_reserve();

// The share of the TCP connections one peer address may hold (the TCP
// listener admits at accept, the connection gives its place back at close).
libryl::conn::AddressShare& address_share();

// The limit last configured; only reported in log lines.
void set_max_conns(int n);
int max_conns();

// A connection taken into service, and one given back to the pool.
void opened();
void closed(tcp_conn* conn);
int count();

// One start and one close hook for every listener of the process; a null
// hook is not called. The hooks run on the connection's loop thread. A plain
// hook gets the connection object; a reference hook gets the binding it is
// about, so the start and the close hook of one peer get the same reference
// (the close hook runs after the object moved on to its next generation).
// Setting either kind replaces the other.
using RefHook = void (*)(const ConnRef& conn, void* arg);
void set_start_hook(ConnHookCallback cb, void* arg);
void set_close_hook(ConnHookCallback cb, void* arg);
void set_ref_hooks(RefHook start, RefHook close, void* arg);
void run_start_hook(const ConnRef& conn);
void run_close_hook(const ConnRef& conn);

}  // namespace conn_state

// State and helpers the server's modules share; not part of the interface.
#pragma once

#include <cstdint>

#include "lib/rpc/rpc_thread.h"
#include "lib/rpc/svc.h"

namespace ks_rpc::detail {

// ---- Registry (transport table and ks_svc_fdset) ----
// Lock order: registry lock, worker-list lock, a worker's mutex; the pool
// mutex before the worker-list lock.

extern rpc_rwlock svc_registry_lock;
// The registered transports in registration order; the caller holds the
// registry lock.
svc_xprt* const* svc_xprts_locked(uint32_t* count);
bool svc_is_registered_locked(const svc_xprt* xprt);
bool svc_is_registered(const svc_xprt* xprt);
// Puts a registered transport's socket back into the set and wakes a loop
// waiting in select; the caller holds the registry write lock.
void svc_fdset_add_locked(svc_xprt* xprt);
void svc_fdset_remove_locked(const svc_xprt* xprt);
// ks_xprt_unregister for a caller that holds the registry write lock.
void xprt_unregister_locked(svc_xprt* xprt);
// Unregisters a transport being destroyed; when a server loop in another
// thread may wait on a copy of the set that holds its socket, the socket is
// shut down at once and kept open until that loop next copies the set, and
// xprt->sock becomes -1.
// The caller holds the registry write lock.
void xprt_unregister_closing_locked(svc_xprt* xprt);
// Unregisters a transport being destroyed and closes its socket (now or
// once no loop can wait on it).
void xprt_close(svc_xprt* xprt);

// The in-select flag of the server loop.
void svc_set_in_select(bool on);
bool svc_update_pipe_exists();
bool svc_is_update_pipe(const svc_xprt* xprt);

// ---- Services ----

// Whether a service of program and version is registered under exactly netid.
bool svc_has_service(uint32_t prog, uint32_t vers, const char* netid);
// Removes that registration (not rpcbind's).
void svc_drop_service(uint32_t prog, uint32_t vers, const char* netid);

// ---- Dispatch ----

struct server_worker;
// Serves xprt's calls until it is idle or dead; self is the worker serving
// it, or null in the calling thread (single-threaded mode, the pipe).
void svc_dispatch(svc_xprt* xprt, server_worker* self);
// Dispatches in the calling thread or through an idle worker.
void svc_handle_ready(svc_xprt* xprt);

// ---- Worker pool ----

bool svc_pool_running();
// Hands xprt to an idle worker, waiting for one.
void svc_handoff(svc_xprt* xprt);
// A worker serving xprt lets it go (it is being unregistered).
void svc_workers_drop_xprt(const svc_xprt* xprt);
bool svc_worker_holds(server_worker* self, const svc_xprt* xprt);

// Whether a nested loop (single-threaded) waits with a call of xprt set
// aside, which its caller answers afterwards; the caller holds the registry
// lock.
bool svc_is_set_aside_locked(const svc_xprt* xprt);

// Single-threaded bookkeeping: a new request sequence and the call being
// dispatched.
uint32_t svc_next_sequence();
void svc_set_current_call(uint32_t seq, svc_xprt* xprt);

// ---- Transport kinds ----

// The xid of the call a connection transport answers, or null for other kinds.
uint32_t* svc_vc_xid(svc_xprt* xprt);

// The buffer the raw transport shares with the raw client.
constexpr uint32_t RPC_RAW_BUFSIZE = 8800;
char* rpc_raw_buffer();
// The raw transport, or null before ks_svc_raw_create made it.
svc_xprt* svc_raw_xprt();

}  // namespace ks_rpc::detail

// The RPC server: registered transports and the socket set the server loop
// waits on, registered services, the runtime's control requests, reading,
// authenticating and dispatching calls; the transport kinds (listening and
// connected stream sockets, datagram sockets with a duplicate-request cache,
// the in-process raw transport); the worker pool that serves transports in
// parallel and the resume of requests set aside.
//
// A server loop waits on a copy of ks_svc_fdset (ks_svc_fdset_copy) and hands
// the ready sockets to ks_svc_getreqset.
#pragma once

#include <cstdint>

#include "lib/rpc/netconfig.h"
#include "lib/rpc/rpc_msg.h"
#include "lib/rpc/svc_xprt.h"
#include "platform/sockset.h"

namespace ks_rpc {

// What a dispatch routine receives; valid while the routine runs.
struct rpc_request {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    opaque_auth cred;  // body in the request's credential area
    void* clntcred;    // cracked credentials: ks_authunix_parms (flavour 1), ks_authntsid_parms (127)
    svc_xprt* xprt;
};

using ks_svc_dispatch_t = void (*)(rpc_request* rqst, svc_xprt* xprt);

// ---- Transports and the socket set ----

constexpr uint32_t KS_SVC_MAX_XPRTS = 1023;

// The sockets of the registered transports that wait for calls; a socket is
// out of it while a worker serves its transport. Guarded by the registry
// lock: the server loop copies it through ks_svc_fdset_copy, any other
// reader through ks_svc_fdset_read.
extern sock_fd_set ks_svc_fdset;
// Copies the set for the calling thread's server loop to wait on; the
// calling thread is taken for the loop. A transport destroyed in another
// thread while its socket was in the set has the socket shut down at once
// (its peers see the end, the loop's wait ends) and closed by the loop's next
// copy: the loop may be waiting on it, and would fail.
void ks_svc_fdset_copy(sock_fd_set* out);
// Copies the set for a thread that does not wait on it: closes nothing, and
// the thread is not taken for the loop.
void ks_svc_fdset_read(sock_fd_set* out);

// Appends the transport, adds its socket to the set (waking a server loop
// that waits in select) and makes the socket non-inheritable. 0 when 1023
// transports are registered already.
bool_t ks_xprt_register(svc_xprt* xprt);
// Removes the transport and its socket; a worker serving it lets it go.
void ks_xprt_unregister(svc_xprt* xprt);

// ---- Services ----

// Registers dispatch for program and version on the transport's network
// identifier (else the entry's, else the socket's). Another routine for the
// same program, version and identifier fails. With an entry the service is
// also registered with rpcbind and that is the result.
bool_t ks_svc_reg(svc_xprt* xprt, uint32_t prog, uint32_t vers, ks_svc_dispatch_t dispatch, const ks_netconfig* nconf);
// Removes every registration of program and version (and rpcbind's).
void ks_svc_unreg(uint32_t prog, uint32_t vers);
// Portmapper style: protocol 0 registers locally only; 6 or 17 also with the
// portmapper at the transport's port.
bool_t ks_svc_register(svc_xprt* xprt, uint32_t prog, uint32_t vers, ks_svc_dispatch_t dispatch, int32_t protocol);
void ks_svc_unregister(uint32_t prog, uint32_t vers);

// ---- Control ----

enum : int32_t {
    KS_RPC_SVC_CONNMAXREC_SET = 0,  // largest record of new connections, above 0
    KS_RPC_SVC_CONNMAXREC_GET = 1,
    KS_RPC_SVC_MTMODE_SET = 2,  // 0 single-threaded, 1 worker pool; not once the pool started
    KS_RPC_SVC_MTMODE_GET = 3,
    KS_RPC_SVC_THRMAX_SET = 4,  // worker count, above 0; not once the pool started
    KS_RPC_SVC_THRMAX_GET = 5,
};
// info points to an int. 1 done, 0 refused.
bool_t ks_rpc_control(int32_t request, void* info);

// ---- The server loop ----

// Serves every registered transport whose socket is in set: in the calling
// thread, or in threaded mode through an idle worker (waiting for one).
void ks_svc_getreqset(sock_fd_set* set);
// Makes the loopback pair that wakes a server loop waiting in select when the
// socket set changes, and registers its reading end. Failures stop the
// process.
void ks_mk_update_select_pipe();

// ---- Transport kinds ----
// Sizes follow ks_rpc_get_t_size. Failures print through ks_rpc_warnx and
// return null with nothing registered.

// Listening transport for a bound, listening stream socket; each accepted
// connection becomes a connection transport. Connections get the largest
// record of ks_rpc_control request 0 (0: blocking, no limit; else
// non-blocking collection of whole records up to it).
svc_xprt* ks_svc_vc_create(int sock, uint32_t sendsize, uint32_t recvsize);
// Connection transport for a connected stream socket (which stays open when
// this fails).
svc_xprt* ks_svc_fd_create(int sock, uint32_t sendsize, uint32_t recvsize);
// Datagram transport.
svc_xprt* ks_svc_dg_create(int sock, uint32_t sendsize, uint32_t recvsize);
// Answers a repeated datagram call (same xid, program, version, procedure and
// sender) from the last size replies instead of serving it again.
bool_t svc_enablecache(svc_xprt* xprt, uint32_t size);
// The process's one raw transport, shared with the raw client through an
// 8800-byte buffer; each call re-registers it.
svc_xprt* ks_svc_raw_create();

// Control requests of a listening transport (xprt->ctl->control), on the
// largest record of connections it accepts later.
enum : uint32_t { KS_SVCGET_CONNMAXREC = 3, KS_SVCSET_CONNMAXREC = 4 };

// Closes registered connections whose sockets are in set and that have been
// idle for more than timeout seconds (timeout 0: only the one idle longest);
// blocking connections only when cleanblock; never one whose call a nested
// loop holds set aside, nor one with input waiting in its socket (a call that
// has arrived). set is read under the registry lock (ks_svc_fdset itself may
// be passed). True when any was closed.
bool_t ks_svc_clean_idle(const sock_fd_set* set, int timeout, bool_t cleanblock);

// ---- Creation by socket, entry and network type ----
// Failures print through ks_rpc_warnx and return null (or 0) with nothing
// registered; a socket opened here is closed again.

// A bind request: the address and a stream socket's listen queue length.
struct ks_t_bind {
    ks_netbuf addr;
    uint32_t qlen;
};

// A transport for fd (-1: a new socket for nconf). An unbound socket is bound
// to bindaddr, else to a port of the library's range (or any port), and a
// stream socket listens. A connected stream socket becomes a connection
// transport, another stream socket a listening one, a datagram socket a
// datagram transport. The transport takes nconf's identifier and provider.
svc_xprt* ks_svc_tli_create(int fd, const ks_netconfig* nconf, const ks_t_bind* bindaddr, uint32_t sendsize,
                            uint32_t recvsize);
// A new transport for nconf with dispatch registered on it, and with rpcbind
// (after removing what rpcbind had for program and version).
svc_xprt* ks_svc_tp_create(ks_svc_dispatch_t dispatch, uint32_t prog, uint32_t vers, const ks_netconfig* nconf);
// Registers dispatch on a transport for each entry of the network type
// (reusing the transports earlier calls made); the number of transports it
// was registered on.
int ks_svc_create(ks_svc_dispatch_t dispatch, uint32_t prog, uint32_t vers, const char* nettype);

// Socket style: the "tcp" or "udp" entry, sock -1 for a new socket, bound to
// a port of the library's range; port receives the bound port.
svc_xprt* ks_svctcp_create(int sock, uint32_t sendsize, uint32_t recvsize);
svc_xprt* ks_svcudp_bufcreate(int sock, uint32_t sendsize, uint32_t recvsize);
svc_xprt* ks_svcudp_create(int sock);  // sizes 8800
svc_xprt* ks_svcfd_create(int sock, uint32_t sendsize, uint32_t recvsize);
svc_xprt* ks_svcraw_create();

// ---- Simple registration ----

// Takes the decoded arguments, returns the result (null: no reply, unless the
// result routine is xdr_void).
using ks_rpc_reg_routine = char* (*)(char* args);
// Registers one procedure (not 0) on a transport for each entry of the
// network type (null: "netpath"), served by a built-in dispatcher that
// answers procedure 0 itself and runs one routine at a time. 0 when it was
// registered on at least one, else -1.
int ks_rpc_reg(uint32_t prog, uint32_t vers, uint32_t proc, ks_rpc_reg_routine routine, xdrproc_t inproc,
               xdrproc_t outproc, const char* nettype);
// ks_rpc_reg over "udp".
int ks_registerrpc(uint32_t prog, uint32_t vers, uint32_t proc, ks_rpc_reg_routine routine, xdrproc_t inproc,
                   xdrproc_t outproc);

// ---- Worker pool and resume ----

// Starts the pool when threaded mode is on. 0 when already started (or when a
// worker could not be made: those made are told to stop); 1 otherwise.
bool_t ks_svc_setup_threads();
// Tells every worker to stop and waits until they have; the pool may then be
// set up again.
void ks_svc_stop_threads();

// Longest a request key is, terminator included.
constexpr uint32_t KS_SVC_RESUME_KEY_SIZE = 80;
// The key ("pid.thread.sequence") of the call being served on xprt into
// buffer (KS_SVC_RESUME_KEY_SIZE bytes). False when no worker serves it.
bool_t ks_svc_resume_get_key(svc_xprt* xprt, char* buffer);
// seconds above 0 sets the time a single-threaded release waits (default
// 315); returns the time-out in force.
int32_t ks_svc_resume_set_timeout(int32_t seconds);

enum : int32_t { KS_SVC_RESUME_RELEASE = 0, KS_SVC_RESUME_RESUME = 1, KS_SVC_RESUME_GET = 2 };
// 0 done; 1 malformed key; 2 key of another process; 3 stale key; 4 the key's
// worker holds a transport already; 5 no such request or transport holder;
// 6 a single-threaded release ended without a resume; 7 unknown operation.
int32_t ks_svc_resume_operation(int32_t operation, const char* key, svc_xprt** xprtp);
// A nested server loop (single-threaded mode) until a resume for the awaited
// sequence arrives (1), or the resume time-out passes or select fails (0).
int32_t ks_svc_run_until_resume(uint32_t awaited);

// Installs ks_rpc_control and ks_svc_setup_threads as the event loop's RPC
// server (rt_set_worker_threads, rt_get_worker_threads). Every program that
// links this library has it installed when it starts.
void ks_svc_install_rt();

}  // namespace ks_rpc

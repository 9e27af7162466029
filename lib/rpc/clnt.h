// The client side of the RPC runtime: client handles over a connection
// (record marking), over datagrams with retransmission and in-process over
// the raw transport's buffer; the client status codes and the calling
// thread's creation error; the ways to create a client for a socket, a
// configuration entry, a host (through rpcbind) or a socket address; and the
// one-call interface that keeps a client per thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "lib/rpc/netconfig.h"
#include "lib/rpc/rpc_msg.h"
#include "lib/rpc/rpc_thread.h"
#include "lib/rpc/svc_auth.h"
#include "lib/rpc/svc_xprt.h"
#include "lib/rpc/xdr.h"

namespace ks_rpc {

// Results of a call, and of creation in the creation error.
enum ks_clnt_stat : int32_t {
    KS_RPC_SUCCESS = 0,
    KS_RPC_CANTENCODEARGS = 1,
    KS_RPC_CANTDECODERES = 2,
    KS_RPC_CANTSEND = 3,
    KS_RPC_CANTRECV = 4,
    KS_RPC_TIMEDOUT = 5,
    KS_RPC_VERSMISMATCH = 6,
    KS_RPC_AUTHERROR = 7,
    KS_RPC_PROGUNAVAIL = 8,
    KS_RPC_PROGVERSMISMATCH = 9,
    KS_RPC_PROCUNAVAIL = 10,
    KS_RPC_CANTDECODEARGS = 11,
    KS_RPC_SYSTEMERROR = 12,  // with the error number
    KS_RPC_UNKNOWNHOST = 13,  // host unknown, or its address of another family than the socket
    KS_RPC_PMAPFAILURE = 14,  // portmapper or rpcbind failure
    KS_RPC_PROGNOTREGISTERED = 15,
    KS_RPC_FAILED = 16,        // unexpected reply status
    KS_RPC_UNKNOWNPROTO = 17,  // protocol or network type not supported
    KS_RPC_INTR = 18,
    KS_RPC_UNKNOWNADDR = 19,      // no usable server address
    KS_RPC_TLIERROR = 20,         // transport error
    KS_RPC_N2AXLATEFAILURE = 22,  // name-to-address translation failure
};

// Two words of an unexpected reply: {reply status or 0/1; detail}.
struct ks_rpc_err_words {
    int32_t s1;
    int32_t s2;
};

struct ks_rpc_err {
    ks_clnt_stat re_status;
    union {
        int32_t re_errno;          // 12, and where a socket call failed
        int32_t re_why;            // 7: authentication error
        ks_version_range re_vers;  // 6, 9: the server's low and high versions
        ks_rpc_err_words re_lb;    // 16
    };
};

struct ks_rpc_createerr {
    ks_clnt_stat cf_stat;
    ks_rpc_err cf_error;
};

// The calling thread's creation error, zero-filled on first use; never null
// unless memory runs out.
ks_rpc_createerr* ks_rpc_get_createerr();

// Fills err from a decoded reply (the client side's mapping of reply, accept
// and reject statuses to client statuses).
void ks_seterr_reply(const rpc_msg* msg, ks_rpc_err* err);

// {seconds; microseconds} of timeouts and retry intervals.
using ks_timeval = xdr_timeval_t;

struct ks_client;

struct ks_clnt_ops {
    ks_clnt_stat (*cl_call)(ks_client* cl, uint32_t proc, xdrproc_t xargs, void* args, xdrproc_t xres, void* res,
                            ks_timeval timeout);
    void (*cl_abort)(ks_client* cl);
    void (*cl_geterr)(ks_client* cl, ks_rpc_err* err);
    bool_t (*cl_freeres)(ks_client* cl, xdrproc_t xres, void* res);  // xres in free mode
    void (*cl_destroy)(ks_client* cl);
    bool_t (*cl_control)(ks_client* cl, uint32_t request, void* info);
};

// A client handle. Every operation runs under cl_lock; a handle may be used
// by several threads, one call at a time.
struct ks_client {
    ks_auth* cl_auth;  // AUTH_NONE at creation
    const ks_clnt_ops* cl_ops;
    void* cl_private;
    char* cl_netid;  // network identifier, or null
    char* cl_tp;     // transport provider name, or null
    rpc_mutex cl_lock;
};

inline ks_clnt_stat ks_clnt_call(ks_client* cl, uint32_t proc, xdrproc_t xargs, void* args, xdrproc_t xres, void* res,
                                 ks_timeval timeout) {
    return cl->cl_ops->cl_call(cl, proc, xargs, args, xres, res, timeout);
}
inline void ks_clnt_geterr(ks_client* cl, ks_rpc_err* err) { cl->cl_ops->cl_geterr(cl, err); }
inline bool_t ks_clnt_freeres(ks_client* cl, xdrproc_t xres, void* res) {
    return cl->cl_ops->cl_freeres(cl, xres, res);
}
inline bool_t ks_clnt_control(ks_client* cl, uint32_t request, void* info) {
    return cl->cl_ops->cl_control(cl, request, info);
}
// Closes the socket when the handle owns it and frees the handle.
inline void ks_clnt_destroy(ks_client* cl) { cl->cl_ops->cl_destroy(cl); }

// Control requests; info is of the type named. Anything else, or a null info
// for requests other than 8 and 9, gives false.
enum : uint32_t {
    KS_CLSET_TIMEOUT = 1,        // ks_timeval: connection: the wait; datagram: the total timeout
    KS_CLGET_TIMEOUT = 2,        // ks_timeval
    KS_CLGET_SERVER_ADDR = 3,    // the address's bytes into a buffer large enough
    KS_CLSET_RETRY_TIMEOUT = 4,  // ks_timeval, datagram only
    KS_CLGET_RETRY_TIMEOUT = 5,  // ks_timeval, datagram only
    KS_CLGET_FD = 6,             // int
    KS_CLGET_SVC_ADDR = 7,       // ks_netbuf (pointing into the handle)
    KS_CLSET_FD_CLOSE = 8,       // close the socket on destroy
    KS_CLSET_FD_NCLOSE = 9,      // leave it open
    KS_CLGET_XID = 10,           // uint32_t: the xid of the last call as it went on the wire
    KS_CLSET_XID = 11,           // uint32_t
    KS_CLGET_VERS = 12,          // uint32_t
    KS_CLSET_VERS = 13,
    KS_CLGET_PROG = 14,
    KS_CLSET_PROG = 15,
    KS_CLSET_SVC_ADDR = 16,  // ks_netbuf of at most 128 bytes, datagram only
};

// ---- Clients over a socket ----
// Each returns null and leaves its status in the creation error on failure.
// The socket stays the caller's (closed on destroy only after
// KS_CLSET_FD_CLOSE). Sizes follow ks_rpc_get_t_size.

// Connects the stream socket to svcaddr when it is not connected yet.
ks_client* ks_clnt_vc_create(int fd, const ks_netbuf* svcaddr, uint32_t prog, uint32_t vers, uint32_t sendsz,
                             uint32_t recvsz);
// Switches the datagram socket to non-blocking mode. Retries every 15
// seconds, doubling the interval while it is under 30 seconds; a reply counts
// only when it comes from svcaddr.
ks_client* ks_clnt_dg_create(int fd, const ks_netbuf* svcaddr, uint32_t prog, uint32_t vers, uint32_t sendsz,
                             uint32_t recvsz);
// The process's one raw client: calls are served by the raw server transport
// (ks_svc_raw_create) in the calling thread.
ks_client* ks_clnt_raw_create(uint32_t prog, uint32_t vers);
ks_client* ks_clntraw_create(uint32_t prog, uint32_t vers);

// ---- Clients by configuration entry, host and network type ----

// fd -1 opens a socket for nconf, bound to a port of the library's range,
// owned by the handle; else the client kind follows the socket's type. The
// handle takes nconf's identifier and provider name.
ks_client* ks_clnt_tli_create(int fd, const ks_netconfig* nconf, const ks_netbuf* svcaddr, uint32_t prog, uint32_t vers,
                              uint32_t sendsz, uint32_t recvsz);
// Finds the server's address through rpcbind at host.
ks_client* ks_clnt_tp_create(const char* host, uint32_t prog, uint32_t vers, const ks_netconfig* nconf);
// Tries each entry of the network type (null or empty: "netpath", which
// selects nothing while NETPATH is unset).
ks_client* ks_clnt_create(const char* host, uint32_t prog, uint32_t vers, const char* nettype);
// A client for the highest version in [vers_low, vers_high] the server
// answers procedure 0 for; *vers_out receives it.
ks_client* ks_clnt_create_vers(const char* host, uint32_t prog, uint32_t* vers_out, uint32_t vers_low,
                               uint32_t vers_high, const char* nettype);

// ---- Clients by socket address ----
// *sockp -1 makes the client open (and own) a socket, handed back through
// *sockp. An IPv4 address of port 0 gets the port from the portmapper.

ks_client* ks_clnttcp_create(sockaddr_in* raddr, uint32_t prog, uint32_t vers, int* sockp, uint32_t sendsz,
                             uint32_t recvsz);
ks_client* ks_clntudp_bufcreate(sockaddr_in* raddr, uint32_t prog, uint32_t vers, ks_timeval wait, int* sockp,
                                uint32_t sendsz, uint32_t recvsz);
ks_client* ks_clntudp_create(sockaddr_in* raddr, uint32_t prog, uint32_t vers, ks_timeval wait, int* sockp);
// IPv4 as above, or IPv6 (which must carry a port: else status 12, error
// EINVAL); other families give status 19.
ks_client* ks_clnttcp_create_sockaddr(sockaddr* raddr, uint32_t prog, uint32_t vers, int* sockp, uint32_t sendsz,
                                      uint32_t recvsz);
ks_client* ks_clntudp_create_sockaddr(sockaddr* raddr, uint32_t prog, uint32_t vers, ks_timeval wait, int* sockp,
                                      uint32_t sendsz, uint32_t recvsz);

// 127.0.0.1 port 111. Returns 0.
int ks_get_myaddress(sockaddr_in* addr);

// Observers of the clients the socket-address calls create: run after each
// creation with (program, version, client), the client null when creation
// failed.
using ks_clnt_meter_t = void (*)(uint32_t prog, uint32_t vers, ks_client* cl);
void ks_client_metering_enable(ks_clnt_meter_t tcp_hook, ks_clnt_meter_t udp_hook);
void ks_client_metering_disable();

// ---- One call ----

// Calls procedure proc of the server at host with a total timeout of 25
// seconds, through a client kept for the calling thread while host, program,
// version and network type stay the same and the calls succeed. Returns the
// call's status, or the creation status when no client could be made.
ks_clnt_stat ks_rpc_call(const char* host, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                         xdrproc_t xres, void* res, const char* nettype);
// ks_rpc_call over "udp".
ks_clnt_stat ks_callrpc(const char* host, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                        xdrproc_t xres, void* res);

}  // namespace ks_rpc

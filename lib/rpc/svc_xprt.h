// The server transport record and the functions that answer a call through it:
// replies, error replies and the streamed reply (one reply record sent in
// several pieces). The transport kinds themselves fill in the operations.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/rpc_msg.h"
#include "lib/rpc/xdr.h"

namespace ks_rpc {

struct svc_xprt;

// Operations of a server transport kind.
struct svc_xprt_ops {
    // Reads the next call; keeps its xid in the kind's record for the reply.
    bool_t (*recv)(svc_xprt* xprt, rpc_msg* msg);
    int32_t (*stat)(svc_xprt* xprt);  // 0 dead, 1 more requests buffered, 2 idle
    bool_t (*getargs)(svc_xprt* xprt, xdrproc_t proc, void* args);
    // Encodes and sends msg, filling in the xid of the call being answered.
    bool_t (*reply)(svc_xprt* xprt, rpc_msg* msg);
    xdr_stream* (*reply_stream)(svc_xprt* xprt);           // of the open streamed reply, or null
    bool_t (*reply_finish)(svc_xprt* xprt, rpc_msg* msg);  // ends and sends the streamed reply
    bool_t (*freeargs)(svc_xprt* xprt, xdrproc_t proc, void* args);
    void (*destroy)(svc_xprt* xprt);
};

struct svc_xprt_ctl_ops {
    bool_t (*control)(svc_xprt* xprt, uint32_t request, void* data);
};

// Created by a transport kind and destroyed through ops->destroy. Addresses
// are ks_netbuf records (lib/ks/sys/sysutl_sock.h).
struct svc_xprt {
    int32_t sock;   // -1 when none
    uint16_t port;  // 0 on a connection transport, not 0 on a listening one
    const svc_xprt_ops* ops;
    int32_t addrlen;    // length of the peer address below (16 for IPv4)
    sockaddr_in raddr;  // peer address
    const svc_xprt_ctl_ops* ctl;
    char* tp;           // transport provider name, or null
    char* netid;        // network identifier the service was registered under, or null
    ks_netbuf ltaddr;   // local address
    ks_netbuf rtaddr;   // remote address
    opaque_auth verf;   // response verifier; body in the kind's private record
    void* p1;           // private to the transport kind
    void* p2;           // private to the transport kind
    void* p3;           // private to the library
    int32_t type;       // 1 datagram, 3 connection-oriented, 4 raw
    int32_t streaming;  // 1 while a streamed reply is open
    rpc_msg* pending;   // message of the open streamed reply
};

// Each builds an accepted (or denied) reply and returns the transport's reply
// operation's result.
bool_t ks_svc_sendreply(svc_xprt* xprt, xdrproc_t proc, void* result);
bool_t ks_svcerr_noprog(svc_xprt* xprt);
bool_t ks_svcerr_progvers(svc_xprt* xprt, uint32_t low, uint32_t high);
bool_t ks_svcerr_noproc(svc_xprt* xprt);
bool_t ks_svcerr_decode(svc_xprt* xprt);
bool_t ks_svcerr_systemerr(svc_xprt* xprt);
bool_t ks_svcerr_auth(svc_xprt* xprt, int32_t why);
bool_t ks_svcerr_weakauth(svc_xprt* xprt);

// Opens a streamed reply: sends the reply header and the first result without
// ending the record. Fails, and leaves the flag at 0, when the reply operation
// fails; fails without sending while another streamed reply is open.
bool_t ks_svc_sendreply_start(svc_xprt* xprt, xdrproc_t proc, void* result);
// The stream of the open streamed reply, or null when none is open.
xdr_stream* ks_svc_sendreply_get_xdrs(svc_xprt* xprt);
// Encodes result (when not null) into the open reply, then ends the record and
// sends it; the pending message is freed in every case.
bool_t ks_svc_sendreply_finish(svc_xprt* xprt, xdrproc_t proc, void* result);

}  // namespace ks_rpc

// The raw transport: calls and replies pass through a buffer shared with the
// raw client of the same process.
#include <cstdlib>
#include <mutex>

#include "lib/rpc/rpc_thread.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_internal.h"
#include "lib/rpc/xdr_rec.h"

namespace ks_rpc {

// Serves calls made within one process, with a single memory buffer in place of a socket. raw_recv
// decodes the call from the start of the buffer, raw_getargs goes on where it stopped, and
// raw_reply rewinds and writes over the call, so arguments have to be decoded before the reply.
// The transport and the buffer are made once and kept.
char* detail::rpc_raw_buffer() {
    static char* buf;
    static std::once_flag once;
    std::call_once(once, [] { buf = static_cast<char*>(std::calloc(RPC_RAW_BUFSIZE, 1)); });
    return buf;
}

namespace {

struct raw_private {
    char* raw_buf;
    svc_xprt server;
    char verf_body[KS_MAX_AUTH_BYTES];
    xdr_stream xdrs;
};

rpc_mutex g_raw_lock;
raw_private* g_raw;

bool_t raw_recv(svc_xprt*, rpc_msg* msg) {
    xdr_stream* xdrs = &g_raw->xdrs;
    xdrs->op = XDR_OP_DECODE;
    xdrs_setpos(xdrs, 0);
    return xdr_ks_callmsg(xdrs, msg);
}

int32_t raw_stat(svc_xprt*) { return 2; }

bool_t raw_getargs(svc_xprt*, xdrproc_t proc, void* args) { return proc(&g_raw->xdrs, args, XDR_NO_LIMIT); }

bool_t raw_freeargs(svc_xprt*, xdrproc_t proc, void* args) { return xdr_free(proc, args); }

bool_t raw_reply(svc_xprt*, rpc_msg* msg) {
    xdr_stream* xdrs = &g_raw->xdrs;
    xdrs->op = XDR_OP_ENCODE;
    xdrs_setpos(xdrs, 0);
    return xdr_ks_replymsg(xdrs, msg);
}

// Streamed replies are not offered here; asking for one ends the process.
[[noreturn]] void raw_abort() { std::abort(); }
xdr_stream* raw_reply_stream(svc_xprt*) { raw_abort(); }
bool_t raw_reply_finish(svc_xprt*, rpc_msg*) { raw_abort(); }

// Nothing is freed: g_raw stays, and a later create returns the same transport.
void raw_destroy(svc_xprt*) {}

const svc_xprt_ops raw_ops = {raw_recv,         raw_stat,         raw_getargs,  raw_reply,
                              raw_reply_stream, raw_reply_finish, raw_freeargs, raw_destroy};

bool_t raw_control(svc_xprt*, uint32_t, void*) { return 0; }
const svc_xprt_ctl_ops raw_ctl = {raw_control};

}  // namespace

svc_xprt* detail::svc_raw_xprt() {
    rpc_mutex_guard guard(&g_raw_lock);
    return g_raw != nullptr ? &g_raw->server : nullptr;
}

svc_xprt* ks_svc_raw_create() {
    rpc_mutex_guard guard(&g_raw_lock);
    // Later calls skip this part, but still rewind the stream and register the transport again if
    // it is no longer registered.
    if (g_raw == nullptr) {
        auto* srp = static_cast<raw_private*>(std::calloc(1, sizeof(raw_private)));
        char* buf = detail::rpc_raw_buffer();
        if (srp == nullptr || buf == nullptr) {
            // srp may be null, which free accepts; the buffer is shared with the raw client and
            // stays.
            std::free(srp);
            return nullptr;
        }
        srp->raw_buf = buf;
        // No socket: the raw transport never waits in select.
        srp->server.sock = -1;
        srp->server.ops = &raw_ops;
        srp->server.ctl = &raw_ctl;
        srp->server.verf.body = srp->verf_body;
        srp->server.type = KS_NC_TPI_RAW;
        g_raw = srp;
    }
    xdrmem_create(&g_raw->xdrs, g_raw->raw_buf, detail::RPC_RAW_BUFSIZE, XDR_OP_DECODE);
    if (!detail::svc_is_registered(&g_raw->server)) ks_xprt_register(&g_raw->server);
    return &g_raw->server;
}

}  // namespace ks_rpc

// The raw client: the call goes into the buffer it shares with the raw server
// transport, the server core serves it in the calling thread, and the reply
// is read back from the same buffer.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/clnt.h"
#include "lib/rpc/clnt_internal.h"
#include "lib/rpc/svc_internal.h"

namespace ks_rpc {

namespace {

using detail::kCallHeaderRoom;

struct clnt_raw_private {
    ks_client client;
    xdr_stream xdrs;
    char* raw_buf;
    alignas(8) char mashl_callmsg[kCallHeaderRoom];
    uint32_t mcnt;
    ks_rpc_err error;
};

// Guards the one raw client and its calls.
rpc_mutex g_clntraw_lock;
clnt_raw_private* g_clntraw;

ks_clnt_stat raw_call(ks_client* cl, uint32_t proc, xdrproc_t xargs, void* args, xdrproc_t xres, void* res,
                      ks_timeval) {
    rpc_mutex_guard guard(&g_clntraw_lock);
    clnt_raw_private* clp = g_clntraw;
    if (clp == nullptr) return KS_RPC_FAILED;
    xdr_stream* xdrs = &clp->xdrs;
    for (;;) {
        clp->error = ks_rpc_err{};
        xdrs->op = XDR_OP_ENCODE;
        xdrs_setpos(xdrs, 0);
        uint32_t word;
        std::memcpy(&word, clp->mashl_callmsg, 4);
        ++word;
        std::memcpy(clp->mashl_callmsg, &word, 4);
        if (!xdrs->ops->put_bytes(xdrs, clp->mashl_callmsg, clp->mcnt) || !xdr_u_int32_t(xdrs, &proc) ||
            !cl->cl_auth->ops->marshal(cl->cl_auth, xdrs) || (xargs != nullptr && !xargs(xdrs, args, XDR_NO_LIMIT))) {
            clp->error.re_status = KS_RPC_CANTENCODEARGS;
            return KS_RPC_CANTENCODEARGS;
        }
        // Without a raw server the buffer still holds the call, which does
        // not decode as a reply.
        if (svc_xprt* server = detail::svc_raw_xprt()) detail::svc_dispatch(server, nullptr);

        xdrs->op = XDR_OP_DECODE;
        xdrs_setpos(xdrs, 0);
        rpc_msg msg{};
        msg.reply.accepted.results.where = res;
        msg.reply.accepted.results.proc = xres != nullptr ? xres : xdr_proc<xdr_void>;
        // Until the decode reaches the accept status the result is not
        // touched, and free mode leaves it alone.
        msg.reply.accepted.stat = -1;
        if (!xdr_ks_replymsg(xdrs, &msg)) {
            xdrs->op = XDR_OP_FREE;
            xdr_ks_replymsg(xdrs, &msg);
            clp->error.re_status = KS_RPC_CANTDECODERES;
            return KS_RPC_CANTDECODERES;
        }
        ks_seterr_reply(&msg, &clp->error);
        const bool ok = clp->error.re_status == KS_RPC_SUCCESS;
        if (ok && !cl->cl_auth->ops->validate(cl->cl_auth, &msg.reply.accepted.verf)) {
            clp->error.re_status = KS_RPC_AUTHERROR;
            clp->error.re_why = KS_AUTH_INVALIDRESP;
        }
        if (msg.reply.stat == KS_MSG_ACCEPTED) std::free(msg.reply.accepted.verf.body);
        if (!ok && cl->cl_auth->ops->refresh(cl->cl_auth)) continue;
        return clp->error.re_status;
    }
}

void clnt_raw_abort(ks_client*) {}

void raw_geterr(ks_client*, ks_rpc_err* err) {
    rpc_mutex_guard guard(&g_clntraw_lock);
    if (g_clntraw != nullptr) *err = g_clntraw->error;
}

bool_t raw_freeres(ks_client*, xdrproc_t xres, void* res) {
    rpc_mutex_guard guard(&g_clntraw_lock);
    if (g_clntraw == nullptr) return 0;
    return xdr_free(xres, res);
}

// The raw client lives as long as the process.
void clnt_raw_destroy(ks_client*) {}

bool_t clnt_raw_control(ks_client*, uint32_t, void*) { return 0; }

const ks_clnt_ops clnt_raw_ops = {raw_call,    clnt_raw_abort,   raw_geterr,
                                  raw_freeres, clnt_raw_destroy, clnt_raw_control};

}  // namespace

ks_client* ks_clnt_raw_create(uint32_t prog, uint32_t vers) {
    rpc_mutex_guard guard(&g_clntraw_lock);
    clnt_raw_private* clp = g_clntraw;
    if (clp == nullptr) {
        clp = static_cast<clnt_raw_private*>(std::calloc(1, sizeof(clnt_raw_private)));
        char* buf = detail::rpc_raw_buffer();
        if (clp == nullptr || buf == nullptr) {
            std::free(clp);
            detail::clnt_set_createerr(KS_RPC_SYSTEMERROR, ENOMEM);
            return nullptr;
        }
        clp->raw_buf = buf;
        g_clntraw = clp;
    }
    rpc_msg call{};
    call.call.prog = prog;
    call.call.vers = vers;
    xdr_stream hdr;
    xdrmem_create(&hdr, clp->mashl_callmsg, kCallHeaderRoom, XDR_OP_ENCODE);
    if (!xdr_ks_callhdr(&hdr, &call)) ks_rpc_warnx("ks_clntraw_create - Fatal header serialization error.");
    clp->mcnt = xdrs_getpos(&hdr);
    xdrs_destroy(&hdr);
    xdrmem_create(&clp->xdrs, clp->raw_buf, detail::RPC_RAW_BUFSIZE, XDR_OP_FREE);
    ks_client* cl = &clp->client;
    cl->cl_ops = &clnt_raw_ops;
    cl->cl_auth = ks_authnone_create();
    return cl;
}

ks_client* ks_clntraw_create(uint32_t prog, uint32_t vers) { return ks_clnt_raw_create(prog, vers); }

}  // namespace ks_rpc

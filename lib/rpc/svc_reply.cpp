// Replies and error replies of a server transport, and the streamed reply.
#include <cstdint>
#include <cstdlib>

#include "lib/rpc/svc_xprt.h"

namespace ks_rpc {

namespace {

// Builds reply messages and passes them to the transport's reply operation. Ordinary and error
// replies are made on the stack and sent in one step. A streamed reply goes through start, writes
// to the stream from ks_svc_sendreply_get_xdrs, and finish; in between, xprt->pending holds its
// message and xprt->streaming tells the transport to leave the record open.
rpc_msg accepted(const svc_xprt* xprt, int32_t stat) {
    rpc_msg msg{};
    msg.direction = KS_RPC_REPLY;
    msg.reply.stat = KS_MSG_ACCEPTED;
    msg.reply.accepted.verf = xprt->verf;
    msg.reply.accepted.stat = stat;
    return msg;
}

// A transport without a reply operation counts as a failed send.
bool_t send(svc_xprt* xprt, rpc_msg* msg) { return xprt->ops->reply != nullptr ? xprt->ops->reply(xprt, msg) : 0; }

bool_t send_accepted(svc_xprt* xprt, int32_t stat) {
    rpc_msg msg = accepted(xprt, stat);
    return send(xprt, &msg);
}

}  // namespace

bool_t ks_svc_sendreply(svc_xprt* xprt, xdrproc_t proc, void* result) {
    rpc_msg msg = accepted(xprt, KS_SUCCESS);
    msg.reply.accepted.results.where = result;
    msg.reply.accepted.results.proc = proc;
    return send(xprt, &msg);
}

bool_t ks_svcerr_noprog(svc_xprt* xprt) { return send_accepted(xprt, KS_PROG_UNAVAIL); }

// With versions 2 to 4 on offer, a call for version 5 is answered with low 2 and high 4.
bool_t ks_svcerr_progvers(svc_xprt* xprt, uint32_t low, uint32_t high) {
    rpc_msg msg = accepted(xprt, KS_PROG_MISMATCH);
    msg.reply.accepted.mismatch.low = low;
    msg.reply.accepted.mismatch.high = high;
    return send(xprt, &msg);
}

bool_t ks_svcerr_noproc(svc_xprt* xprt) { return send_accepted(xprt, KS_PROC_UNAVAIL); }
bool_t ks_svcerr_decode(svc_xprt* xprt) { return send_accepted(xprt, KS_GARBAGE_ARGS); }
bool_t ks_svcerr_systemerr(svc_xprt* xprt) { return send_accepted(xprt, KS_SYSTEM_ERR); }

// A denied reply carries a reason instead of a verifier and a result, so accepted cannot build it.
bool_t ks_svcerr_auth(svc_xprt* xprt, int32_t why) {
    rpc_msg msg{};
    msg.direction = KS_RPC_REPLY;
    msg.reply.stat = KS_MSG_DENIED;
    msg.reply.rejected.stat = KS_AUTH_ERROR;
    msg.reply.rejected.why = why;
    return send(xprt, &msg);
}

bool_t ks_svcerr_weakauth(svc_xprt* xprt) { return ks_svcerr_auth(xprt, KS_AUTH_TOOWEAK); }

bool_t ks_svc_sendreply_start(svc_xprt* xprt, xdrproc_t proc, void* result) {
    // A second start would put a new reply header inside the open record and
    // lose the first pending message.
    if (xprt->streaming != 0 || xprt->pending != nullptr) return 0;
    // On the heap, because the message has to last until ks_svc_sendreply_finish.
    auto* msg = static_cast<rpc_msg*>(std::calloc(1, sizeof(rpc_msg)));
    if (msg == nullptr) return 0;
    *msg = accepted(xprt, KS_SUCCESS);
    msg->reply.accepted.results.where = result;
    msg->reply.accepted.results.proc = proc;
    xprt->pending = msg;
    // Set before the send, as vc_reply ends the record unless it sees this flag.
    xprt->streaming = 1;
    if (send(xprt, msg)) return 1;
    xprt->streaming = 0;
    // Nobody finishes a reply that never started: release its message here.
    xprt->pending = nullptr;
    std::free(msg);
    return 0;
}

xdr_stream* ks_svc_sendreply_get_xdrs(svc_xprt* xprt) {
    if (xprt->streaming == 0 || xprt->ops->reply_stream == nullptr) return nullptr;
    return xprt->ops->reply_stream(xprt);
}

bool_t ks_svc_sendreply_finish(svc_xprt* xprt, xdrproc_t proc, void* result) {
    // Taken off the transport first, so a second finish finds nothing and returns 0, and the
    // message is freed once.
    rpc_msg* msg = xprt->pending;
    xprt->pending = nullptr;
    if (msg == nullptr) return 0;
    // A null result adds nothing: the body is then what the caller has already written to the
    // stream.
    if (result != nullptr) {
        xdr_stream* xdrs = ks_svc_sendreply_get_xdrs(xprt);
        if (xdrs == nullptr || proc == nullptr || !proc(xdrs, result, XDR_NO_LIMIT)) {
            std::free(msg);
            return 0;
        }
    }
    msg->reply.accepted.results.where = result;
    msg->reply.accepted.results.proc = proc;
    const bool_t ok = xprt->ops->reply_finish != nullptr ? xprt->ops->reply_finish(xprt, msg) : 0;
    std::free(msg);
    return ok;
}

}  // namespace ks_rpc

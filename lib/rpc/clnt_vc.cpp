// The connection client: calls and replies as records on a stream socket.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

#include "lib/rpc/clnt.h"
#include "lib/rpc/clnt_internal.h"
#include "lib/rpc/xdr_rec.h"
#include "lib/nt/ntfile.h"

namespace ks_rpc {

namespace {

using detail::kCallHeaderRoom;

// State of one connection client, reached through cl_private and guarded by cl_lock once the
// client is in use. ks_clnt_vc_create encodes the fixed start of a call message into ct_mcall
// once; vc_call then changes its xid and sends it ahead of the procedure, credentials and
// arguments. The record stream ct_xdrs does its I/O through clnt_read_vc and clnt_write_vc, which
// get this struct as their handle and leave the cause of a failure in ct_error for vc_call to
// return.
struct ct_data {
    int ct_fd;
    // When set, destroying the client also closes ct_fd. It starts false, so the descriptor
    // belongs to the caller until KS_CLSET_FD_CLOSE.
    bool ct_closeit;
    ks_timeval ct_wait;
    // Set by KS_CLSET_TIMEOUT; from then on the timeout passed to each call no longer replaces
    // ct_wait.
    bool ct_waitset;
    ks_netbuf ct_addr;
    ks_rpc_err ct_error;
    char ct_mcall[kCallHeaderRoom];
    // Number of bytes of ct_mcall in use.
    uint32_t ct_mpos;
    xdr_stream ct_xdrs;
};

ct_data* ct_of(ks_client* cl) { return static_cast<ct_data*>(cl->cl_private); }

// The first xid of a client: a process-wide counter, seeded once, mixed with
// the process id and the time.
uint32_t first_xid() {
    static std::atomic<uint32_t> counter;
    static std::once_flag once;
    std::call_once(once, [] { counter.store(std::random_device{}()); });
    timeval now{};
    nt_gettimeofday(&now, nullptr);
    // The counter keeps clients apart even when they are made in the same microsecond, as the
    // other terms are then equal.
    return counter.fetch_add(1) ^ static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(now.tv_sec) ^
           static_cast<uint32_t>(now.tv_usec);
}

// Input callback of the record stream: returns the number of bytes read, which may be fewer than
// len, or -1 with the cause in ct_error.
int clnt_read_vc(void* handle, char* buf, int len) {
    auto* ct = static_cast<ct_data*>(handle);
    if (len == 0) return 0;
    // The deadline is set anew for each read, so a reply that arrives in several pieces can take
    // longer than ct_wait in total.
    const auto deadline = detail::clock::now() + detail::to_duration(ct->ct_wait);
    const int r = detail::wait_readable(ct->ct_fd, deadline, ct->ct_wait);
    if (r == 0) {
        ct->ct_error.re_status = KS_RPC_TIMEDOUT;
        return -1;
    }
    if (r < 0) {
        ct->ct_error.re_status = errno == EINTR ? KS_RPC_INTR : KS_RPC_CANTRECV;
        ct->ct_error.re_errno = errno;
        return -1;
    }
    const ssize_t n = recv(ct->ct_fd, buf, static_cast<size_t>(len), 0);
    if (n == 0) {
        // The server closed the connection.
        ct->ct_error.re_status = KS_RPC_CANTRECV;
        ct->ct_error.re_errno = ECONNRESET;
        return -1;
    }
    if (n < 0) {
        ct->ct_error.re_status = KS_RPC_CANTRECV;
        ct->ct_error.re_errno = errno;
        return -1;
    }
    return static_cast<int>(n);
}

int clnt_write_vc(void* handle, char* buf, int len) {
    auto* ct = static_cast<ct_data*>(handle);
    for (int left = len; left > 0;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process. A short send is normal, and the loop goes on with
        // the rest.
        const ssize_t n = send(ct->ct_fd, buf, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            ct->ct_error.re_status = KS_RPC_CANTSEND;
            ct->ct_error.re_errno = errno;
            return -1;
        }
        buf += n;
        left -= static_cast<int>(n);
    }
    return len;
}

// The lock is held from encoding to the decoded result, so calls on one client run one after
// another and their records cannot mix on the stream.
ks_clnt_stat vc_call(ks_client* cl, uint32_t proc, xdrproc_t xargs, void* args, xdrproc_t xres, void* res,
                     ks_timeval timeout) {
    rpc_mutex_guard guard(&cl->cl_lock);
    ct_data* ct = ct_of(cl);
    xdr_stream* xdrs = &ct->ct_xdrs;
    if (!ct->ct_waitset && detail::timeval_in_limits(timeout)) ct->ct_wait = timeout;
    // No result routine together with a zero timeout marks a batched call: its record may stay in
    // the buffer, and no reply is awaited.
    const bool shipnow = !(xres == nullptr && timeout.tv_sec == 0 && timeout.tv_usec == 0);
    // Allows two credential refreshes, so one call is sent at most three times. Each round takes a
    // new xid, and a late reply to an earlier round is not mistaken for the current one.
    int refreshes = 2;
    for (;;) {
        xdrs->op = XDR_OP_ENCODE;
        ct->ct_error = ks_rpc_err{};
        // The xid word is decremented as the host reads it: on this
        // little-endian machine the first byte on the wire changes.
        uint32_t word;
        std::memcpy(&word, ct->ct_mcall, 4);
        --word;
        std::memcpy(ct->ct_mcall, &word, 4);
        // Stored bytes 12 34 56 78 read as 0x78563412; the decrement gives 0x78563411, stored as
        // 11 34 56 78, and x_id becomes 0x11345678, the form in which the reply's xid is compared.
        const uint32_t x_id = ntohl(word);
        if (!xdrs->ops->put_bytes(xdrs, ct->ct_mcall, ct->ct_mpos) || !xdr_u_int32_t(xdrs, &proc) ||
            !cl->cl_auth->ops->marshal(cl->cl_auth, xdrs) || (xargs != nullptr && !xargs(xdrs, args, XDR_NO_LIMIT))) {
            // Encoding can flush a full buffer, so a send error already recorded by clnt_write_vc
            // is kept in preference to the encoding error.
            if (ct->ct_error.re_status == KS_RPC_SUCCESS) ct->ct_error.re_status = KS_RPC_CANTENCODEARGS;
            // Ends the partial record, so that the next call's message does not become a
            // continuation of it.
            ks_xdrrec_endofrecord(xdrs, 1);
            return ct->ct_error.re_status;
        }
        if (!ks_xdrrec_endofrecord(xdrs, shipnow)) {
            ct->ct_error.re_status = KS_RPC_CANTSEND;
            return KS_RPC_CANTSEND;
        }
        if (!shipnow) return KS_RPC_SUCCESS;
        // With a zero wait the request has been sent but its reply is not read. A later call that
        // meets this reply drops it by its xid.
        if (ct->ct_wait.tv_sec == 0 && ct->ct_wait.tv_usec == 0) {
            ct->ct_error.re_status = KS_RPC_TIMEDOUT;
            return KS_RPC_TIMEDOUT;
        }

        xdrs->op = XDR_OP_DECODE;
        char verf_body[KS_MAX_AUTH_BYTES];
        rpc_msg reply{};
        for (;;) {
            reply = rpc_msg{};
            reply.reply.accepted.verf.body = verf_body;
            // Results are decoded as void at first, which leaves them unread in the stream until
            // the xid and the verifier have been checked; xres reads them below.
            reply.reply.accepted.results.proc = xdr_proc<xdr_void>;
            if (!ks_xdrrec_skiprecord(xdrs)) return ct->ct_error.re_status;
            if (!xdr_ks_replymsg(xdrs, &reply)) {
                // A record that cannot be decoded, with no I/O error behind it, is dropped and the
                // next one is tried.
                if (ct->ct_error.re_status == KS_RPC_SUCCESS) continue;
                return ct->ct_error.re_status;
            }
            // Other xids belong to earlier calls that timed out or were batched.
            if (reply.xid == x_id) break;
        }
        ks_seterr_reply(&reply, &ct->ct_error);
        if (ct->ct_error.re_status == KS_RPC_SUCCESS) {
            if (!cl->cl_auth->ops->validate(cl->cl_auth, &reply.reply.accepted.verf)) {
                ct->ct_error.re_status = KS_RPC_AUTHERROR;
                ct->ct_error.re_why = KS_AUTH_INVALIDRESP;
            } else if (xres != nullptr && !xres(xdrs, res, XDR_NO_LIMIT)) {
                ct->ct_error.re_status = KS_RPC_CANTDECODERES;
            }
            return ct->ct_error.re_status;
        }
        // Reached for an error status taken from the reply. A refresh that returns false ends the
        // call with that status.
        if (refreshes-- > 0 && cl->cl_auth->ops->refresh(cl->cl_auth)) continue;
        return ct->ct_error.re_status;
    }
}

// Nothing to cancel: vc_call does its work before it returns.
void vc_abort(ks_client*) {}

void vc_geterr(ks_client* cl, ks_rpc_err* err) {
    rpc_mutex_guard guard(&cl->cl_lock);
    *err = ct_of(cl)->ct_error;
}

bool_t vc_freeres(ks_client* cl, xdrproc_t xres, void* res) {
    rpc_mutex_guard guard(&cl->cl_lock);
    return xdr_free(xres, res);
}

bool_t clnt_vc_control(ks_client* cl, uint32_t request, void* info) {
    rpc_mutex_guard guard(&cl->cl_lock);
    ct_data* ct = ct_of(cl);
    switch (request) {
    // These two requests carry no data, so they are handled before the null check on info.
    case KS_CLSET_FD_CLOSE: ct->ct_closeit = true; return 1;
    case KS_CLSET_FD_NCLOSE: ct->ct_closeit = false; return 1;
    default: break;
    }
    if (info == nullptr) return 0;
    switch (request) {
    case KS_CLSET_TIMEOUT: {
        const auto* tv = static_cast<const ks_timeval*>(info);
        if (!detail::timeval_in_limits(*tv)) return 0;
        ct->ct_wait = *tv;
        ct->ct_waitset = true;
        return 1;
    }
    case KS_CLGET_TIMEOUT: *static_cast<ks_timeval*>(info) = ct->ct_wait; return 1;
    // Copies the whole stored address without a size check, so the caller must provide room for
    // its family, such as a sockaddr_in6 for IPv6.
    case KS_CLGET_SERVER_ADDR: std::memcpy(info, ct->ct_addr.buf, ct->ct_addr.len); return 1;
    case KS_CLGET_FD: *static_cast<int*>(info) = ct->ct_fd; return 1;
    // Hands out a pointer to the client's own buffer, not a copy; it is good until the client is
    // destroyed and must not be freed.
    case KS_CLGET_SVC_ADDR: *static_cast<ks_netbuf*>(info) = ct->ct_addr; return 1;
    // The next call decrements the stored xid before it goes out.
    default: return detail::header_control(ct->ct_mcall, request, info, 1);
    }
}

void clnt_vc_destroy(ks_client* cl) {
    {
        // The inner block ends the guard before clnt_free, because the mutex is part of the client
        // being freed. The stream is destroyed before ct, which contains it.
        rpc_mutex_guard guard(&cl->cl_lock);
        ct_data* ct = ct_of(cl);
        if (ct->ct_closeit) close(ct->ct_fd);
        xdrs_destroy(&ct->ct_xdrs);
        std::free(ct->ct_addr.buf);
        delete ct;
    }
    detail::clnt_free(cl);
}

// Filled by position, so the order must follow ks_clnt_ops. vc_abort and clnt_vc_destroy have the
// same signature, and swapping them would still compile.
const ks_clnt_ops clnt_vc_ops = {vc_call, vc_abort, vc_geterr, vc_freeres, clnt_vc_destroy, clnt_vc_control};

bool is_connected(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

}  // namespace

// Takes a connected socket or connects fd to raddr. On failure it returns null with the creation
// error set and leaves fd open, so closing it is up to the caller.
ks_client* ks_clnt_vc_create(int fd, const ks_netbuf* raddr, uint32_t prog, uint32_t vers, uint32_t sendsz,
                             uint32_t recvsz) {
    ks_client* cl = detail::clnt_alloc();
    // Value initialization makes ct_xdrs.ops and ct_addr.buf null, which fail relies on to tell
    // what has been set up so far.
    auto* ct = new (std::nothrow) ct_data{};
    auto fail = [&](ks_clnt_stat stat, int error) -> ks_client* {
        detail::clnt_set_createerr(stat, error);
        if (ct != nullptr) {
            if (ct->ct_xdrs.ops != nullptr) xdrs_destroy(&ct->ct_xdrs);
            std::free(ct->ct_addr.buf);
            delete ct;
        }
        if (cl != nullptr) detail::clnt_free(cl);
        return nullptr;
    };
    if (cl == nullptr || ct == nullptr) {
        ks_rpc_warnx("ks_clnt_vc_create: out of memory");
        return fail(KS_RPC_SYSTEMERROR, ENOMEM);
    }
    if (!is_connected(fd)) {
        if (raddr == nullptr || raddr->buf == nullptr) return fail(KS_RPC_UNKNOWNADDR, 0);
        if (connect(fd, static_cast<const sockaddr*>(raddr->buf), raddr->len) < 0 && errno != EISCONN) {
            return fail(KS_RPC_SYSTEMERROR, errno);
        }
    }
    ks_rpc_sockinfo si{};
    if (!ks_rpc_fd2sockinfo(fd, &si)) return fail(KS_RPC_SYSTEMERROR, errno);
    ct->ct_fd = fd;
    if (raddr != nullptr && raddr->buf != nullptr && raddr->len > 0) {
        ct->ct_addr.buf = std::malloc(raddr->len);
        if (ct->ct_addr.buf == nullptr) {
            ks_rpc_warnx("ks_clnt_vc_create: out of memory");
            return fail(KS_RPC_SYSTEMERROR, ENOMEM);
        }
        std::memcpy(ct->ct_addr.buf, raddr->buf, raddr->len);
        ct->ct_addr.len = ct->ct_addr.maxlen = raddr->len;
    } else {
        // Without a given address the peer's address is stored, so the address requests in
        // clnt_vc_control work for a socket that came already connected.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        ct->ct_addr.buf = std::malloc(len);
        if (ct->ct_addr.buf == nullptr) {
            ks_rpc_warnx("ks_clnt_vc_create: out of memory");
            return fail(KS_RPC_SYSTEMERROR, ENOMEM);
        }
        std::memcpy(ct->ct_addr.buf, &ss, len);
        ct->ct_addr.len = ct->ct_addr.maxlen = len;
    }

    rpc_msg call{};
    call.xid = first_xid();
    call.call.prog = prog;
    call.call.vers = vers;
    xdr_stream hdr;
    xdrmem_create(&hdr, ct->ct_mcall, kCallHeaderRoom, XDR_OP_ENCODE);
    if (!xdr_ks_callhdr(&hdr, &call)) return fail(KS_RPC_CANTENCODEARGS, 0);
    ct->ct_mpos = xdrs_getpos(&hdr);
    xdrs_destroy(&hdr);

    sendsz = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsz));
    recvsz = ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsz));
    // The stream keeps ct as the handle for its callbacks, so ct must stay at this address for the
    // life of the client.
    ks_xdrrec_create(&ct->ct_xdrs, sendsz, recvsz, ct, clnt_read_vc, clnt_write_vc);
    if (ct->ct_xdrs.ops == nullptr) {
        ks_rpc_warnx("ks_clnt_vc_create: out of memory");
        return fail(KS_RPC_SYSTEMERROR, ENOMEM);
    }
    cl->cl_ops = &clnt_vc_ops;
    cl->cl_private = ct;
    return cl;
}

}  // namespace ks_rpc

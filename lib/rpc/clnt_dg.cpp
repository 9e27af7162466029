// The datagram client: a call per datagram, sent again at a doubling retry
// interval until its reply comes or the total timeout has passed.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/clnt.h"
#include "lib/rpc/clnt_internal.h"
#include "lib/nt/ntfile.h"

namespace ks_rpc {

namespace {

// Sends calls over a datagram socket and matches replies by sender address and xid.
// ks_clnt_dg_create marshals the call header once into cu_outbuf; dg_call then rewinds to the end
// of that header, bumps the xid, and appends procedure, credentials and arguments. The handle's
// cl_lock covers a whole call, waiting included, so control, geterr and destroy block until it
// ends, and the buffers and cu_error need no other guard. The descriptor stays the caller's unless
// KS_CLSET_FD_CLOSE hands it over.
constexpr uint32_t kAddrRoom = 128;

struct cu_data {
    int cu_fd;
    // False from creation on; when true, clnt_dg_destroy closes cu_fd.
    bool cu_closeit;
    // Aligned so that it can be passed to the socket calls as a sockaddr. Its first cu_rlen bytes
    // are in use, and both places that set cu_rlen keep it within kAddrRoom.
    alignas(8) char cu_raddr[kAddrRoom];
    uint32_t cu_rlen;
    ks_timeval cu_wait;   // retry interval
    ks_timeval cu_total;  // -1/-1 while not set
    ks_rpc_err cu_error;
    xdr_stream cu_outxdrs;
    uint32_t cu_xdrpos;  // after the marshalled header
    uint32_t cu_sendsz;
    uint32_t cu_recvsz;
    char* cu_inbuf;
    char* cu_outbuf;
};

cu_data* cu_of(ks_client* cl) { return static_cast<cu_data*>(cl->cl_private); }

bool total_set(const ks_timeval& tv) { return !(tv.tv_sec == -1 && tv.tv_usec == -1); }

// A datagram limit: both parts within the limits, or -1.
bool dg_timeval_ok(const ks_timeval& tv) {
    // -1 is let through so that -1/-1 can take a set total away again, after which dg_call goes
    // back to the timeout its caller passes.
    return (tv.tv_sec == -1 || (tv.tv_sec >= 0 && tv.tv_sec <= detail::kMaxSeconds)) &&
           (tv.tv_usec == -1 || (tv.tv_usec >= 0 && tv.tv_usec <= detail::kMaxMicros));
}

// Sets *limit from the ks_timeval at info when it is within the limits.
bool_t set_limit(ks_timeval* limit, const void* info) {
    const auto* tv = static_cast<const ks_timeval*>(info);
    if (!dg_timeval_ok(*tv)) return 0;
    *limit = *tv;
    return 1;
}

ks_timeval doubled(const ks_timeval& tv) {
    // Worked out in 64-bit microseconds so that the carry comes out right: 0 s 600000 becomes
    // 1200000, which is 1 s 200000.
    int64_t usec = (int64_t{tv.tv_sec} * 1000000 + tv.tv_usec) * 2;
    return ks_timeval{static_cast<int32_t>(usec / 1000000), static_cast<int32_t>(usec % 1000000)};
}

// Whether from (flen bytes) is the server's address: same family, host and
// port. Replies from anywhere else are not the server's.
bool from_server(const cu_data* cu, const sockaddr_storage& from, socklen_t flen) {
    sockaddr_storage server{};
    std::memcpy(&server, cu->cu_raddr, cu->cu_rlen < sizeof server ? cu->cu_rlen : sizeof server);
    const auto* s = reinterpret_cast<const sockaddr*>(&server);
    const auto* f = reinterpret_cast<const sockaddr*>(&from);
    // An address shorter than its family needs is refused before its fields are read. The port is
    // compared separately below.
    if (flen < sysutl_sockaddr_size(f) || !sysutl_sockaddr_host_equal(s, f)) return false;
    in_port_t sp = 0;
    in_port_t fp = 0;
    return sysutl_sockaddr_get_port(s, &sp) == 0 && sysutl_sockaddr_get_port(f, &fp) == 0 && sp == fp;
}

// The outer loop encodes the call and runs once more after each successful credential refresh; the
// middle loop sends and resends the same bytes; the inner loop waits out one retry interval,
// dropping datagrams that are not the reply. Each outer pass starts again with the configured
// retry interval and a full total timeout.
ks_clnt_stat dg_call(ks_client* cl, uint32_t proc, xdrproc_t xargs, void* args, xdrproc_t xres, void* res,
                     ks_timeval utimeout) {
    rpc_mutex_guard guard(&cl->cl_lock);
    cu_data* cu = cu_of(cl);
    // A total set through KS_CLSET_TIMEOUT wins over the timeout passed with the call.
    const ks_timeval total = total_set(cu->cu_total) ? cu->cu_total : utimeout;
    int refreshes = 2;
    for (;;) {
        ks_timeval retry = cu->cu_wait;
        cu->cu_error = ks_rpc_err{};
        xdr_stream* xdrs = &cu->cu_outxdrs;
        xdrs->op = XDR_OP_ENCODE;
        xdrs_setpos(xdrs, cu->cu_xdrpos);
        // The xid word is incremented as the host reads it: on this
        // little-endian machine the first byte on the wire changes.
        uint32_t word;
        // A new xid for each outer pass makes a late reply to an earlier call or pass fail the
        // comparison below. Resends keep the xid, so a reply to any of them counts.
        std::memcpy(&word, cu->cu_outbuf, 4);
        ++word;
        std::memcpy(cu->cu_outbuf, &word, 4);
        if (!xdr_u_int32_t(xdrs, &proc) || !cl->cl_auth->ops->marshal(cl->cl_auth, xdrs) ||
            (xargs != nullptr && !xargs(xdrs, args, XDR_NO_LIMIT))) {
            cu->cu_error.re_status = KS_RPC_CANTENCODEARGS;
            return KS_RPC_CANTENCODEARGS;
        }
        const uint32_t outlen = xdrs_getpos(xdrs);

        ssize_t inlen = 0;
        auto waited = std::chrono::microseconds(0);
        const auto total_d = detail::to_duration(total);
        bool sent = false;
        for (;;) {
            if (!sent) {
                const ssize_t n = sendto(cu->cu_fd, cu->cu_outbuf, outlen, MSG_NOSIGNAL,
                                         reinterpret_cast<const sockaddr*>(cu->cu_raddr), cu->cu_rlen);
                // A short count is a failure too, but sets no errno, so re_errno is 0 then.
                if (n != static_cast<ssize_t>(outlen)) {
                    cu->cu_error.re_status = KS_RPC_CANTSEND;
                    cu->cu_error.re_errno = n < 0 ? errno : 0;
                    return KS_RPC_CANTSEND;
                }
                // A zero total sends the call once and reports a timeout without looking for a
                // reply.
                if (total.tv_sec == 0 && total.tv_usec == 0) {
                    cu->cu_error.re_status = KS_RPC_TIMEDOUT;
                    return KS_RPC_TIMEDOUT;
                }
                sent = true;
            }
            // The end is fixed before the inner loop, so stray datagrams cannot stretch the
            // interval.
            const auto interval_end = detail::clock::now() + detail::to_duration(retry);
            bool got = false;
            for (;;) {
                const int r = detail::wait_readable(cu->cu_fd, interval_end, retry);
                if (r == 0) break;
                if (r < 0) {
                    if (errno == EBADF) {
                        cu->cu_error.re_status = KS_RPC_CANTRECV;
                        cu->cu_error.re_errno = errno;
                        return KS_RPC_CANTRECV;
                    }
                    if (errno == EINTR) {
                        cu->cu_error.re_status = KS_RPC_INTR;
                        cu->cu_error.re_errno = errno;
                        return KS_RPC_INTR;
                    }
                    continue;
                }
                sockaddr_storage from{};
                socklen_t flen = sizeof from;
                inlen = recvfrom(cu->cu_fd, cu->cu_inbuf, cu->cu_recvsz, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (inlen < 0) {
                    // The socket is non-blocking, and poll may report a datagram that is gone by
                    // the time it is read; that only means waiting on.
                    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                    cu->cu_error.re_status = KS_RPC_CANTRECV;
                    cu->cu_error.re_errno = errno;
                    return KS_RPC_CANTRECV;
                }
                if (!from_server(cu, from, flen)) continue;
                if (inlen < 4 || std::memcmp(cu->cu_inbuf, cu->cu_outbuf, 4) != 0) continue;
                got = true;
                break;
            }
            if (got) break;
            // Counted in whole intervals, as the retry rule has it.
            waited += detail::to_duration(retry);
            // From the default of 15 s the intervals run 15, 30, 30 and so on. With a total of 60
            // s, waited goes 15, 45, 75, so the call is sent three times and times out after 75 s,
            // not 60.
            if (retry.tv_sec < 30) retry = doubled(retry);
            // With no total set and -1/-1 passed in, the call gives up after the first interval.
            if (!total_set(total) || waited >= total_d) {
                cu->cu_error.re_status = KS_RPC_TIMEDOUT;
                return KS_RPC_TIMEDOUT;
            }
            sent = false;
        }

        char verf_body[KS_MAX_AUTH_BYTES];
        rpc_msg reply{};
        // With room supplied on the stack, the decoder has no need to allocate the verifier body,
        // and nothing is freed afterwards. Results are decoded straight into the caller's res.
        reply.reply.accepted.verf.body = verf_body;
        reply.reply.accepted.results.where = res;
        reply.reply.accepted.results.proc = xres != nullptr ? xres : xdr_proc<xdr_void>;
        xdr_stream in;
        xdrmem_create(&in, cu->cu_inbuf, static_cast<uint32_t>(inlen), XDR_OP_DECODE);
        const bool decoded = xdr_ks_replymsg(&in, &reply);
        xdrs_destroy(&in);
        if (!decoded) {
            cu->cu_error.re_status = KS_RPC_CANTDECODERES;
            return KS_RPC_CANTDECODERES;
        }
        ks_seterr_reply(&reply, &cu->cu_error);
        if (cu->cu_error.re_status == KS_RPC_SUCCESS) {
            // A verifier that fails here ends the call at once; only an authentication error
            // reported by the server leads to a refresh.
            if (!cl->cl_auth->ops->validate(cl->cl_auth, &reply.reply.accepted.verf)) {
                cu->cu_error.re_status = KS_RPC_AUTHERROR;
                cu->cu_error.re_why = KS_AUTH_INVALIDRESP;
            }
            return cu->cu_error.re_status;
        }
        // The count drops only on an authentication error, so the call is encoded and sent for at
        // most three passes: the first and two after refreshes.
        if (cu->cu_error.re_status == KS_RPC_AUTHERROR && refreshes-- > 0 && cl->cl_auth->ops->refresh(cl->cl_auth)) {
            continue;
        }
        return cu->cu_error.re_status;
    }
}

void clnt_dg_abort(ks_client*) {}

void dg_geterr(ks_client* cl, ks_rpc_err* err) {
    rpc_mutex_guard guard(&cl->cl_lock);
    *err = cu_of(cl)->cu_error;
}

bool_t dg_freeres(ks_client* cl, xdrproc_t xres, void* res) {
    rpc_mutex_guard guard(&cl->cl_lock);
    return xdr_free(xres, res);
}

bool_t clnt_dg_control(ks_client* cl, uint32_t request, void* info) {
    rpc_mutex_guard guard(&cl->cl_lock);
    cu_data* cu = cu_of(cl);
    switch (request) {
    case KS_CLSET_FD_CLOSE: cu->cu_closeit = true; return 1;
    case KS_CLSET_FD_NCLOSE: cu->cu_closeit = false; return 1;
    default: break;
    }
    // The two requests above take no argument; those below read or write through info.
    if (info == nullptr) return 0;
    switch (request) {
    case KS_CLSET_TIMEOUT: return set_limit(&cu->cu_total, info);
    case KS_CLGET_TIMEOUT: *static_cast<ks_timeval*>(info) = cu->cu_total; return 1;
    // The caller's buffer must have room for cu_rlen bytes, which can be as many as kAddrRoom.
    case KS_CLGET_SERVER_ADDR: std::memcpy(info, cu->cu_raddr, cu->cu_rlen); return 1;
    case KS_CLSET_RETRY_TIMEOUT: return set_limit(&cu->cu_wait, info);
    case KS_CLGET_RETRY_TIMEOUT: *static_cast<ks_timeval*>(info) = cu->cu_wait; return 1;
    case KS_CLGET_FD: *static_cast<int*>(info) = cu->cu_fd; return 1;
    // This hands out a pointer into the client's own data, not a copy: it is good until the client
    // is destroyed, and a later KS_CLSET_SVC_ADDR changes what it shows.
    case KS_CLGET_SVC_ADDR: *static_cast<ks_netbuf*>(info) = ks_netbuf{kAddrRoom, cu->cu_rlen, cu->cu_raddr}; return 1;
    case KS_CLSET_SVC_ADDR: {
        const auto* addr = static_cast<const ks_netbuf*>(info);
        if (addr->buf == nullptr || addr->len > kAddrRoom) return 0;
        std::memcpy(cu->cu_raddr, addr->buf, addr->len);
        cu->cu_rlen = addr->len;
        return 1;
    }
    // The next call increments the stored xid before it goes out.
    default: return detail::header_control(cu->cu_outbuf, request, info, -1);
    }
}

void free_cu(cu_data* cu) {
    xdrs_destroy(&cu->cu_outxdrs);
    std::free(cu->cu_inbuf);
    std::free(cu->cu_outbuf);
    delete cu;
}

// The inner block ends before clnt_free because the guard must unlock cl_lock while the mutex and
// the handle holding it still exist.
void clnt_dg_destroy(ks_client* cl) {
    {
        rpc_mutex_guard guard(&cl->cl_lock);
        cu_data* cu = cu_of(cl);
        if (cu->cu_closeit) close(cu->cu_fd);
        free_cu(cu);
    }
    detail::clnt_free(cl);
}

const ks_clnt_ops clnt_dg_ops = {dg_call, clnt_dg_abort, dg_geterr, dg_freeres, clnt_dg_destroy, clnt_dg_control};

}  // namespace

// On failure this returns null with the thread's creation error set, and fd is left open for the
// caller.
ks_client* ks_clnt_dg_create(int fd, const ks_netbuf* svcaddr, uint32_t prog, uint32_t vers, uint32_t sendsz,
                             uint32_t recvsz) {
    if (svcaddr == nullptr || svcaddr->buf == nullptr || svcaddr->len > kAddrRoom) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    ks_rpc_sockinfo si{};
    if (!ks_rpc_fd2sockinfo(fd, &si)) {
        detail::clnt_set_createerr(KS_RPC_TLIERROR, 0);
        return nullptr;
    }
    // Sizes are rounded up to the 4-byte XDR unit: 1001 becomes 1004, and 1000 stays. A size of 0
    // stays 0, so the check below still catches it.
    sendsz = (ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsz)) + 3) & ~3u;
    recvsz = (ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsz)) + 3) & ~3u;
    if (sendsz == 0 || recvsz == 0) {
        detail::clnt_set_createerr(KS_RPC_TLIERROR, 0);
        return nullptr;
    }
    ks_client* cl = detail::clnt_alloc();
    auto* cu = new (std::nothrow) cu_data{};
    char* inbuf = static_cast<char*>(std::malloc(recvsz));
    char* outbuf = static_cast<char*>(std::malloc(sendsz));
    if (cl == nullptr || cu == nullptr || inbuf == nullptr || outbuf == nullptr) {
        ks_rpc_warnx("ks_clnt_dg_create: out of memory");
        detail::clnt_set_createerr(KS_RPC_SYSTEMERROR, ENOMEM);
        // free_cu cannot be used yet, as it would destroy a stream that has not been created.
        if (cl != nullptr) detail::clnt_free(cl);
        delete cu;
        std::free(inbuf);
        std::free(outbuf);
        return nullptr;
    }
    cu->cu_fd = fd;
    std::memcpy(cu->cu_raddr, svcaddr->buf, svcaddr->len);
    cu->cu_rlen = svcaddr->len;
    cu->cu_wait = ks_timeval{15, 0};
    cu->cu_total = ks_timeval{-1, -1};
    cu->cu_sendsz = sendsz;
    cu->cu_recvsz = recvsz;
    cu->cu_inbuf = inbuf;
    cu->cu_outbuf = outbuf;

    timeval now{};
    nt_gettimeofday(&now, nullptr);
    rpc_msg call{};
    // Mixing process id and time makes clients unlikely to start from the same xid.
    call.xid = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec);
    call.call.prog = prog;
    call.call.vers = vers;
    xdrmem_create(&cu->cu_outxdrs, outbuf, sendsz, XDR_OP_ENCODE);
    if (!xdr_ks_callhdr(&cu->cu_outxdrs, &call)) {
        detail::clnt_set_createerr(KS_RPC_CANTENCODEARGS, 0);
        free_cu(cu);
        detail::clnt_free(cl);
        return nullptr;
    }
    // The header is five 4-byte words, so this is 20; the procedure number is not part of it and
    // goes in with each call.
    cu->cu_xdrpos = xdrs_getpos(&cu->cu_outxdrs);
    // This changes the caller's descriptor as well, and it keeps recvfrom in dg_call from blocking
    // past the interval.
    sysutl_set_socket_nonblocking(fd, 1);
    cl->cl_ops = &clnt_dg_ops;
    cl->cl_private = cu;
    return cl;
}

}  // namespace ks_rpc

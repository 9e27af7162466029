// Speaks only the system library: none of our RPC headers are included.
#include "lib/rpc/test/tirpc_server_util.h"

#include <arpa/inet.h>
#include <netconfig.h>
#include <rpc/rpc.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lib/rpc/test/svc_test_util.h"

namespace tirpc_test {

namespace {

template <class F>
xdrproc_t tp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Called by svc_getreqset on the server's own thread. Each path ends in one reply or one error
// reply.
void dispatch(struct svc_req* rq, SVCXPRT* x) {
    switch (rq->rq_proc) {
    case 0: svc_sendreply(x, tp(xdr_void), nullptr); return;
    case kEcho: {
        // A null pointer makes the decoder allocate the string. The reply is encoded from that
        // memory, so svc_freeargs has to come after svc_sendreply.
        char* s = nullptr;
        if (!svc_getargs(x, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&s))) {
            svcerr_decode(x);
            return;
        }
        svc_sendreply(x, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&s));
        svc_freeargs(x, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&s));
        return;
    }
    case kCallerPort: {
        u_int port = 0;
        const netbuf* caller = svc_getrpccaller(x);
        // A missing or too short address leaves port at 0, which is then the answer. The copy into
        // sin avoids relying on the alignment of the buffer.
        if (caller != nullptr && caller->len >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            std::memcpy(&sin, caller->buf, sizeof sin);
            port = ntohs(sin.sin_port);
        }
        svc_sendreply(x, tp(xdr_u_int), reinterpret_cast<caddr_t>(&port));
        return;
    }
    default: svcerr_noproc(x);
    }
}

}  // namespace

tirpc_server::tirpc_server(uint32_t prog, uint32_t vers_low, uint32_t vers_high, bool with_rpcbind)
    : prog_(prog), low_(vers_low), high_(vers_high), rpcbind_(with_rpcbind) {
    const int ts = svc_test::loopback_socket(SOCK_STREAM, &tcp_port_);
    const int us = svc_test::loopback_socket(SOCK_DGRAM, &udp_port_);
    if (ts < 0 || us < 0) return;
    SVCXPRT* t = svc_vc_create(ts, 0, 0);
    SVCXPRT* u = svc_dg_create(us, 0, 0);
    if (t == nullptr || u == nullptr) return;
    tcp_xprt_ = t;
    udp_xprt_ = u;
    // svc_reg contacts rpcbind only when given a netconfig entry; with null it just records
    // dispatch inside this process.
    netconfig* tcp = getnetconfigent("tcp");
    netconfig* udp = getnetconfigent("udp");
    bool ok = tcp != nullptr && udp != nullptr;
    for (uint32_t v = low_; ok && v <= high_; ++v) {
        // Clears a mapping left by an earlier process, which would make rpcbind refuse the new
        // registration.
        if (rpcbind_) rpcb_unset(prog_, v, nullptr);
        ok = svc_reg(t, prog_, v, dispatch, rpcbind_ ? tcp : nullptr) &&
             svc_reg(u, prog_, v, dispatch, rpcbind_ ? udp : nullptr);
    }
    if (tcp != nullptr) freenetconfigent(tcp);
    if (udp != nullptr) freenetconfigent(udp);
    if (!ok) return;
    ok_ = true;
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            // select overwrites the set it is given, so each pass starts from a new copy, which
            // also picks up connections accepted since. The 20 ms timeout bounds how long a set
            // stop_ goes unnoticed.
            fd_set ready = svc_fdset;
            timeval tv{0, 20000};
            if (select(FD_SETSIZE, &ready, nullptr, nullptr, &tv) > 0) svc_getreqset(&ready);
        }
    });
}

tirpc_server::~tirpc_server() {
    stop_.store(true);
    // The thread must end before the transports it serves are unregistered and destroyed. It is
    // not joinable when the constructor returned early.
    if (thread_.joinable()) thread_.join();
    for (uint32_t v = low_; v <= high_; ++v) svc_unreg(prog_, v);
    if (tcp_xprt_ != nullptr) svc_destroy(static_cast<SVCXPRT*>(tcp_xprt_));
    if (udp_xprt_ != nullptr) svc_destroy(static_cast<SVCXPRT*>(udp_xprt_));
}

}  // namespace tirpc_test

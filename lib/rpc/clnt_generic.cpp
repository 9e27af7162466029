// Clients for a socket or configuration entry, for a host found through
// rpcbind, and with version negotiation.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/clnt.h"
#include "lib/rpc/clnt_internal.h"
#include "lib/rpc/rpcb_clnt.h"

namespace ks_rpc {

// Creates clients at three levels, each built on the one before. ks_clnt_create walks the
// configuration entries of a network type and takes the first for which ks_clnt_tp_create
// succeeds; that one finds the server's address through rpcbind and either redirects the client
// used for the lookup or calls ks_clnt_tli_create, which picks a stream or datagram client by the
// socket's semantics. ks_clnt_create_vers adds a trial call to settle the version. Failures return
// null, with the reason kept in the thread's creation error.
ks_client* ks_clnt_tli_create(int fd, const ks_netconfig* nconf, const ks_netbuf* svcaddr, uint32_t prog, uint32_t vers,
                              uint32_t sendsz, uint32_t recvsz) {
    bool madefd = false;
    ks_rpc_sockinfo si{};
    int servtype;
    // KS_RPC_SUCCESS means that the creation error is already set and must not be overwritten.
    // Only a descriptor opened here is closed; one passed in stays with the caller.
    auto fail = [&](ks_clnt_stat stat, int error) -> ks_client* {
        if (stat != KS_RPC_SUCCESS) detail::clnt_set_createerr(stat, error);
        if (madefd) close(fd);
        return nullptr;
    };
    if (fd == -1) {
        if (nconf == nullptr) return fail(KS_RPC_UNKNOWNPROTO, 0);
        fd = ks_rpc_nconf2fd(nconf);
        if (fd < 0) return fail(KS_RPC_SYSTEMERROR, errno);
        madefd = true;
        ks_rpc_nconf2sockinfo(nconf, &si);
        servtype = static_cast<int>(nconf->nc_semantics);
        // The result is ignored, so creation goes on if no reserved port can be bound.
        ks_bindresvport(fd, nullptr);
    } else {
        if (!ks_rpc_fd2sockinfo(fd, &si)) return fail(KS_RPC_UNKNOWNPROTO, 0);
        servtype = ks_rpc_socktype2seman(si.si_socktype);
        if (servtype == -1) return fail(KS_RPC_UNKNOWNPROTO, 0);
    }
    // An address of another family than the socket's is refused here. The family is copied out
    // because buf need not be aligned; a missing address goes on to the create function.
    if (svcaddr != nullptr && svcaddr->buf != nullptr && svcaddr->len >= sizeof(sa_family_t)) {
        sa_family_t family;
        std::memcpy(&family, svcaddr->buf, sizeof family);
        if (family != si.si_af) return fail(KS_RPC_UNKNOWNHOST, 0);
    }
    ks_client* cl;
    switch (servtype) {
    case KS_NC_TPI_COTS:
    case KS_NC_TPI_COTS_ORD:
        cl = ks_clnt_vc_create(fd, svcaddr, prog, vers, sendsz, recvsz);
        // Comparing four characters matches both inet and inet6. TCP_NODELAY sends small calls
        // without waiting for earlier data to be acknowledged.
        if (cl != nullptr && nconf != nullptr && std::strncmp(nconf->nc_protofmly, "inet", 4) == 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        break;
    case KS_NC_TPI_CLTS: cl = ks_clnt_dg_create(fd, svcaddr, prog, vers, sendsz, recvsz); break;
    default: return fail(KS_RPC_SYSTEMERROR, 0);
    }
    if (cl == nullptr) return fail(KS_RPC_SUCCESS, 0);
    if (nconf != nullptr) {
        cl->cl_netid = strdup(nconf->nc_netid);
        cl->cl_tp = strdup(nconf->nc_device);
    }
    // From here the client owns the descriptor opened above and closes it when destroyed.
    if (madefd) {
        ks_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr);
        sysutl_set_cloexec_other(fd, 1);
    }
    return cl;
}

ks_client* ks_clnt_tp_create(const char* host, uint32_t prog, uint32_t vers, const ks_netconfig* nconf) {
    if (nconf == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    ks_client* cl = nullptr;
    ks_netbuf* svcaddr = ks_rpcb_findaddr(prog, vers, nconf, host, &cl);
    if (svcaddr == nullptr) return nullptr;
    if (cl != nullptr && ks_clnt_control(cl, KS_CLSET_SVC_ADDR, svcaddr)) {
        // The rpcbind client serves on: it now speaks to the server.
        if (cl->cl_netid == nullptr) cl->cl_netid = strdup(nconf->nc_netid);
        if (cl->cl_tp == nullptr) cl->cl_tp = strdup(nconf->nc_device);
        // The address alone is not enough: the header was marshalled for rpcbind, so program and
        // version must be replaced too.
        ks_clnt_control(cl, KS_CLSET_PROG, &prog);
        ks_clnt_control(cl, KS_CLSET_VERS, &vers);
    } else {
        // A client that refuses the new address is of no further use, so a fresh one is made.
        if (cl != nullptr) ks_clnt_destroy(cl);
        cl = ks_clnt_tli_create(-1, nconf, svcaddr, prog, vers, 0, 0);
    }
    ks_netbuf_free(svcaddr);
    return cl;
}

ks_client* ks_clnt_create(const char* host, uint32_t prog, uint32_t vers, const char* nettype) {
    ks_nettype_walk* walk = ks_rpc_setconf(nettype);
    if (walk == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    ks_client* cl = nullptr;
    bool tried = false;
    ks_clnt_stat saved_stat = KS_RPC_SUCCESS;
    ks_rpc_err saved_error{};
    while (const ks_netconfig* nconf = ks_rpc_getconf(walk)) {
        tried = true;
        cl = ks_clnt_tp_create(host, prog, vers, nconf);
        if (cl != nullptr) break;
        // A name that does not translate for this entry may for the next;
        // any other failure is the one to report.
        const ks_rpc_createerr* ce = ks_rpc_get_createerr();
        // The record is copied because the next attempt writes to the same one. A later failure of
        // this kind replaces an earlier one.
        if (ce->cf_stat != KS_RPC_N2AXLATEFAILURE) {
            saved_stat = ce->cf_stat;
            saved_error = ce->cf_error;
        }
    }
    ks_rpc_endconf(walk);
    if (cl == nullptr) {
        // If the first entry times out and the second fails to translate the name, the record
        // holds the translation failure, and the saved timeout is put back. If the last failure
        // was of another kind, it is already in place.
        ks_rpc_createerr* ce = ks_rpc_get_createerr();
        if (!tried) {
            detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        } else if (ce->cf_stat == KS_RPC_N2AXLATEFAILURE && saved_stat != KS_RPC_SUCCESS) {
            ce->cf_stat = saved_stat;
            ce->cf_error = saved_error;
        }
    }
    return cl;
}

// Procedure 0 takes and returns nothing, so calling it tests just whether the version is served.
// The highest version is tried first, and vers_out is written only on success.
ks_client* ks_clnt_create_vers(const char* host, uint32_t prog, uint32_t* vers_out, uint32_t vers_low,
                               uint32_t vers_high, const char* nettype) {
    ks_client* cl = ks_clnt_create(host, prog, vers_high, nettype);
    if (cl == nullptr) return nullptr;
    const ks_timeval to{10, 0};
    ks_clnt_stat st = ks_clnt_call(cl, 0, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, to);
    if (st == KS_RPC_SUCCESS) {
        *vers_out = vers_high;
        return cl;
    }
    ks_rpc_err err{};
    ks_clnt_geterr(cl, &err);
    if (st == KS_RPC_PROGVERSMISMATCH) {
        // The ranges are intersected: asking for 2 to 4 from a server with 1 to 3 gives 2 to 3,
        // and 3 is tried on the same client. With a server at 5 to 6, low is 5 and high 4, so
        // there is no second call and the mismatch is reported.
        const uint32_t low = std::max(vers_low, err.re_vers.low);
        uint32_t high = std::min(vers_high, err.re_vers.high);
        if (low <= high) {
            ks_clnt_control(cl, KS_CLSET_VERS, &high);
            st = ks_clnt_call(cl, 0, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, to);
            if (st == KS_RPC_SUCCESS) {
                *vers_out = high;
                return cl;
            }
            ks_clnt_geterr(cl, &err);
        }
    }
    // The call's error moves to the creation error, since the caller gets no client to ask.
    ks_rpc_createerr* ce = ks_rpc_get_createerr();
    ce->cf_stat = st;
    ce->cf_error = err;
    ks_clnt_destroy(cl);
    return nullptr;
}

}  // namespace ks_rpc

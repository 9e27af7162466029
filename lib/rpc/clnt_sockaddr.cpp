// Clients for an IPv4 or IPv6 socket address, with the metering hooks that
// observe them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/clnt.h"
#include "lib/rpc/clnt_internal.h"
#include "lib/rpc/rpcb_clnt.h"
#include "lib/rpc/sysutl_clnt.h"

namespace ks_rpc {

namespace {

// Guards the older creation calls and the hooks.
rpc_mutex g_bcreate_lock;
// A null hook means no metering for that transport. Both start out null and are replaced together
// by ks_client_metering_enable.
ks_clnt_meter_t g_tcp_hook;
ks_clnt_meter_t g_udp_hook;

ks_clnt_meter_t hook(bool tcp) {
    rpc_mutex_guard guard(&g_bcreate_lock);
    return tcp ? g_tcp_hook : g_udp_hook;
}

// The hook is copied under the lock but called after its release, so it can create clients or
// change the hooks without deadlock. It receives cl as it is, which is null when creation failed.
void meter(bool tcp, uint32_t prog, uint32_t vers, ks_client* cl) {
    if (ks_clnt_meter_t h = hook(tcp)) h(prog, vers, cl);
}

// Limit on connect attempts, the first one included, while the local address is in use.
constexpr int kConnectTries = 1024;

// The IPv4 path of both kinds; wait is the UDP retry interval.
ks_client* create_ipv4(bool tcp, sockaddr_in* raddr, uint32_t prog, uint32_t vers, const ks_timeval* wait, int* sockp,
                       uint32_t sendsz, uint32_t recvsz) {
    // Held for the whole creation except the port lookup. After this point an exit must go through
    // fail or the unlock at the end; a plain return would leave the lock held.
    rpc_mutex_lock(&g_bcreate_lock);
    bool own = false;
    int fd = *sockp;
    // Shared error exit. A stat of KS_RPC_SUCCESS means that the creation error is left as it
    // stands. A socket opened here is closed, a caller's socket stays open, and *sockp keeps its
    // value.
    auto fail = [&](ks_clnt_stat stat, int error) -> ks_client* {
        if (stat != KS_RPC_SUCCESS) detail::clnt_set_createerr(stat, error);
        if (own && fd >= 0) close(fd);
        rpc_mutex_unlock(&g_bcreate_lock);
        return nullptr;
    };
    const ks_netconfig* nconf = ks_rpc_getconfip(tcp ? "tcp" : "udp");
    if (nconf == nullptr) return fail(KS_RPC_UNKNOWNPROTO, 0);
    // A value of -1 asks for a new socket. own then decides who closes it and, for TCP, whether it
    // is connected here.
    if (fd == -1) {
        fd = ks_rpc_nconf2fd(nconf);
        if (fd < 0) return fail(KS_RPC_SYSTEMERROR, errno);
        own = true;
    }
    if (raddr->sin_port == 0) {
        // The portmapper's client is made through these calls too.
        rpc_mutex_unlock(&g_bcreate_lock);
        const uint16_t port = ks_pmap_getport(raddr, prog, vers, tcp ? IPPROTO_TCP : IPPROTO_UDP);
        rpc_mutex_lock(&g_bcreate_lock);
        if (port == 0) return fail(KS_RPC_SUCCESS, 0);
        // Written back in network order, so the caller's address keeps the port and a second
        // creation with it skips the lookup.
        raddr->sin_port = htons(port);
    }
    if (own && tcp) {
        for (int tries = 1;; ++tries) {
            // The result is ignored on purpose of the flow: if no port was bound, connect picks an
            // ordinary one.
            ks_bindresvport(fd, nullptr);
            if (connect(fd, reinterpret_cast<const sockaddr*>(raddr), sizeof *raddr) == 0) break;
            const int error = errno;
            // Address in use concerns the local port, so another port may work; other errors end
            // the loop at once. With the limit of 1024, a failure on try 1024 is returned.
            if (error != EADDRINUSE || tries >= kConnectTries) return fail(KS_RPC_SYSTEMERROR, error);
            // A bound socket cannot be bound again, so each retry needs a new one. If opening it
            // fails, fd is negative and fail skips the close.
            close(fd);
            fd = ks_rpc_nconf2fd(nconf);
            if (fd < 0) return fail(KS_RPC_SYSTEMERROR, errno);
        }
    } else {
        // Reached for UDP and for a TCP socket supplied by the caller; neither is connected in
        // this function.
        ks_bindresvport(fd, nullptr);
    }
    ks_netbuf svcaddr{sizeof *raddr, sizeof *raddr, raddr};
    ks_client* cl = ks_clnt_tli_create(fd, nconf, &svcaddr, prog, vers, sendsz, recvsz);
    if (cl == nullptr) return fail(KS_RPC_SUCCESS, 0);
    if (own) {
        // From here the client owns the descriptor and closes it when destroyed; *sockp merely
        // tells the caller its number. A caller's own socket is not marked this way.
        ks_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr);
        *sockp = fd;
    }
    if (!tcp) ks_clnt_control(cl, KS_CLSET_RETRY_TIMEOUT, const_cast<ks_timeval*>(wait));
    rpc_mutex_unlock(&g_bcreate_lock);
    return cl;
}

// Differs from the IPv4 path in three ways: it takes no lock, it does not look up a missing port,
// and it calls the creator for the transport directly. A new TCP socket is therefore connected
// inside ks_clnt_vc_create.
ks_client* create_ipv6(bool tcp, sockaddr_in6* raddr, uint32_t prog, uint32_t vers, const ks_timeval* wait, int* sockp,
                       uint32_t sendsz, uint32_t recvsz) {
    if (raddr->sin6_port == 0) {
        detail::clnt_set_createerr(KS_RPC_SYSTEMERROR, EINVAL);
        return nullptr;
    }
    const ks_netconfig* nconf = ks_rpc_getconfip(tcp ? "tcp" : "udp");
    if (nconf == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    bool own = false;
    int fd = *sockp;
    if (fd == -1) {
        // Setting close-on-exec as the socket is opened leaves no moment in which another thread's
        // fork and exec could inherit it.
        fd = socket(AF_INET6, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : IPPROTO_UDP);
        if (fd < 0) {
            detail::clnt_set_createerr(KS_RPC_SYSTEMERROR, errno);
            return nullptr;
        }
        own = true;
        ks_bindresvport_sa(fd, nullptr, nullptr);
    }
    ks_netbuf svcaddr{sizeof *raddr, sizeof *raddr, raddr};
    ks_client* cl = tcp ? ks_clnt_vc_create(fd, &svcaddr, prog, vers, sendsz, recvsz)
                        : ks_clnt_dg_create(fd, &svcaddr, prog, vers, sendsz, recvsz);
    if (cl == nullptr) {
        if (own) close(fd);
        return nullptr;
    }
    // The client gets its own copies of the names, so it does not depend on how long nconf lives.
    cl->cl_netid = strdup(nconf->nc_netid);
    cl->cl_tp = strdup(nconf->nc_device);
    if (tcp) {
        const int on = 1;
        // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
        // acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
        ks_clnt_control(cl, KS_CLSET_RETRY_TIMEOUT, const_cast<ks_timeval*>(wait));
    }
    if (own) {
        ks_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr);
        sysutl_set_cloexec_other(fd, 1);
        *sockp = fd;
    }
    return cl;
}

}  // namespace

ks_client* ks_clnttcp_create(sockaddr_in* raddr, uint32_t prog, uint32_t vers, int* sockp, uint32_t sendsz,
                             uint32_t recvsz) {
    ks_client* cl = create_ipv4(true, raddr, prog, vers, nullptr, sockp, sendsz, recvsz);
    meter(true, prog, vers, cl);
    return cl;
}

ks_client* ks_clntudp_bufcreate(sockaddr_in* raddr, uint32_t prog, uint32_t vers, ks_timeval wait, int* sockp,
                                uint32_t sendsz, uint32_t recvsz) {
    ks_client* cl = create_ipv4(false, raddr, prog, vers, &wait, sockp, sendsz, recvsz);
    meter(false, prog, vers, cl);
    return cl;
}

// Uses 8800 bytes for both the send and the receive size.
ks_client* ks_clntudp_create(sockaddr_in* raddr, uint32_t prog, uint32_t vers, ks_timeval wait, int* sockp) {
    return ks_clntudp_bufcreate(raddr, prog, vers, wait, sockp, 8800, 8800);
}

// Chooses the path by address family, so raddr must really have the layout its sa_family names.
// The IPv4 branch is metered inside ks_clnttcp_create; only the IPv6 branch calls meter here,
// which keeps it to one report per client. An unknown family fails before the socket or a hook is
// touched.
ks_client* ks_clnttcp_create_sockaddr(sockaddr* raddr, uint32_t prog, uint32_t vers, int* sockp, uint32_t sendsz,
                                      uint32_t recvsz) {
    switch (raddr->sa_family) {
    case AF_INET: return ks_clnttcp_create(reinterpret_cast<sockaddr_in*>(raddr), prog, vers, sockp, sendsz, recvsz);
    case AF_INET6: {
        ks_client* cl =
            create_ipv6(true, reinterpret_cast<sockaddr_in6*>(raddr), prog, vers, nullptr, sockp, sendsz, recvsz);
        meter(true, prog, vers, cl);
        return cl;
    }
    default: detail::clnt_set_createerr(KS_RPC_UNKNOWNADDR, 0); return nullptr;
    }
}

ks_client* ks_clntudp_create_sockaddr(sockaddr* raddr, uint32_t prog, uint32_t vers, ks_timeval wait, int* sockp,
                                      uint32_t sendsz, uint32_t recvsz) {
    switch (raddr->sa_family) {
    case AF_INET:
        return ks_clntudp_bufcreate(reinterpret_cast<sockaddr_in*>(raddr), prog, vers, wait, sockp, sendsz, recvsz);
    case AF_INET6: {
        ks_client* cl =
            create_ipv6(false, reinterpret_cast<sockaddr_in6*>(raddr), prog, vers, &wait, sockp, sendsz, recvsz);
        meter(false, prog, vers, cl);
        return cl;
    }
    default: detail::clnt_set_createerr(KS_RPC_UNKNOWNADDR, 0); return nullptr;
    }
}

int ks_get_myaddress(sockaddr_in* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(KS_PMAPPORT);
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return 0;
}

// Both hooks change under one lock. A creation that has already copied the old hook may still call
// it after this returns, so the old function must stay callable.
void ks_client_metering_enable(ks_clnt_meter_t tcp_hook, ks_clnt_meter_t udp_hook) {
    rpc_mutex_guard guard(&g_bcreate_lock);
    g_tcp_hook = tcp_hook;
    g_udp_hook = udp_hook;
}

void ks_client_metering_disable() { ks_client_metering_enable(nullptr, nullptr); }

}  // namespace ks_rpc

ks_rpc::ks_client* sysutl_clnttcp_create(struct sockaddr* raddr, uint32_t prog, uint32_t vers, int* sockp,
                                         uint32_t sendsz, uint32_t recvsz) {
    return ks_rpc::ks_clnttcp_create_sockaddr(raddr, prog, vers, sockp, sendsz, recvsz);
}

// Behaves exactly as sysutl_clnttcp_create; a change to one probably belongs in the other.
ks_rpc::ks_client* sysutl_clnttcp_create_ext(struct sockaddr* raddr, uint32_t prog, uint32_t vers, int* sockp,
                                             uint32_t sendsz, uint32_t recvsz) {
    return ks_rpc::ks_clnttcp_create_sockaddr(raddr, prog, vers, sockp, sendsz, recvsz);
}

ks_rpc::ks_client* sysutl_clntudp_create(struct sockaddr* raddr, uint32_t prog, uint32_t vers, ks_rpc::ks_timeval wait,
                                         int* sockp, uint32_t sendsz, uint32_t recvsz) {
    return ks_rpc::ks_clntudp_create_sockaddr(raddr, prog, vers, wait, sockp, sendsz, recvsz);
}

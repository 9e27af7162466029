// Server transports made for a socket, a configuration entry or a network
// type, and the older socket-style calls.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/rpcb_clnt.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_internal.h"

namespace ks_rpc {

namespace {

// listen(), accepting a socket that listens already.
bool listen_on(int fd, int qlen, const char* who) {
    // The qlen of a socket that listens already may stay as it was: on EINVAL the socket is only
    // asked whether it is listening, and a yes counts as success.
    if (listen(fd, qlen) == 0) return true;
    const int error = errno;
    if (error != EINVAL) {
        ks_rpc_warnx("%s: cannot listen (%d)", who, error);
        return false;
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
        ks_rpc_warnx("%s: cannot getsockopt (%d)", who, errno);
        return false;
    }
    if (listening == 0) {
        ks_rpc_warnx("%s: cannot listen and not already listening\n", who);
        return false;
    }
    return true;
}

// Replaces an owned string with a copy of value, which must not be null. If strdup fails the field
// ends up null, so readers such as ks_svc_create check for that.
void set_name(char** field, const char* value) {
    // Left alone when it says the same: a worker may be reading it.
    if (*field != nullptr && std::strcmp(*field, value) == 0) return;
    std::free(*field);
    *field = strdup(value);
}

}  // namespace

// Takes a caller's socket, or opens one from nconf when fd is -1, binds it if needed and wraps it
// by socket type. A caller's socket is never closed here on failure, while one opened here is.
svc_xprt* ks_svc_tli_create(int fd, const ks_netconfig* nconf, const ks_t_bind* bindaddr, uint32_t sendsize,
                            uint32_t recvsize) {
    bool madefd = false;
    ks_rpc_sockinfo si{};
    if (fd == -1) {
        if (nconf == nullptr) {
            ks_rpc_warnx("ks_svc_tli_create: invalid netconfig");
            return nullptr;
        }
        fd = ks_rpc_nconf2fd(nconf);
        if (fd < 0) {
            ks_rpc_warnx("ks_svc_tli_create: could not open connection for %s", nconf->nc_netid);
            return nullptr;
        }
        ks_rpc_nconf2sockinfo(nconf, &si);
        madefd = true;
    } else if (!ks_rpc_fd2sockinfo(fd, &si)) {
        ks_rpc_warnx("ks_svc_tli_create: could not get transport information");
        return nullptr;
    }
    auto fail = [&]() -> svc_xprt* {
        if (madefd) close(fd);
        return nullptr;
    };
    const bool stream = si.si_socktype == SOCK_STREAM;
    // A socket that arrives bound is neither bound nor put to listen here, so a stream caller must
    // have called listen or be connected already.
    if (madefd || !ks_rpc_sockisbound(fd)) {
        if (bindaddr == nullptr) {
            // A reserved port is tried first. If that fails, the zeroed address asks for the
            // wildcard address and port 0, for which the system picks a free port.
            if (ks_bindresvport(fd, nullptr) < 0) {
                sockaddr_storage any{};
                any.ss_family = static_cast<sa_family_t>(si.si_af);
                if (bind(fd, reinterpret_cast<sockaddr*>(&any), static_cast<socklen_t>(si.si_alen)) < 0) {
                    ks_rpc_warnx("ks_svc_tli_create: could not bind to anonymous port");
                    return fail();
                }
            }
            if (stream && !listen_on(fd, SOMAXCONN, "ks_svc_tli_create")) return fail();
        } else {
            if (bind(fd, static_cast<const sockaddr*>(bindaddr->addr.buf), bindaddr->addr.len) < 0) {
                ks_rpc_warnx("ks_svc_tli_create: could not bind to requested address");
                return fail();
            }
            if (stream && !listen_on(fd, static_cast<int>(bindaddr->qlen), "ks_svc_tli_create")) return fail();
        }
    }
    svc_xprt* xprt;
    switch (si.si_socktype) {
    case SOCK_STREAM: {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // A stream socket with a peer is one established connection; one without a peer is taken
        // as a listener that accepts connections.
        xprt = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0
                   ? ks_svc_fd_create(fd, sendsize, recvsize)
                   : ks_svc_vc_create(fd, sendsize, recvsize);
        break;
    }
    case SOCK_DGRAM: xprt = ks_svc_dg_create(fd, sendsize, recvsize); break;
    default: ks_rpc_warnx("ks_svc_tli_create: bad service type"); return fail();
    }
    // The create calls leave fd open when they fail, so closing it falls to fail().
    if (xprt == nullptr) return fail();
    xprt->type = ks_rpc_socktype2seman(si.si_socktype);
    if (nconf != nullptr) {
        // With a configuration entry, its names replace those the create call derived from the
        // socket; ks_svc_create later finds transports by this netid.
        set_name(&xprt->netid, nconf->nc_netid);
        set_name(&xprt->tp, nconf->nc_device);
    }
    return xprt;
}

// Makes a new transport for nconf and registers the program on it; if the registration fails the
// transport is destroyed again and the result is null.
svc_xprt* ks_svc_tp_create(ks_svc_dispatch_t dispatch, uint32_t prog, uint32_t vers, const ks_netconfig* nconf) {
    if (nconf == nullptr) {
        ks_rpc_warnx("ks_svc_tp_create: invalid netconfig structure for prog %u vers %u", prog, vers);
        return nullptr;
    }
    svc_xprt* xprt = ks_svc_tli_create(-1, nconf, nullptr, 0, 0);
    if (xprt == nullptr) return nullptr;
    ks_rpcb_unset(prog, vers, nconf);
    // Asked before ks_svc_reg, which may add the entry itself. Only then can the failure path tell
    // a registration made here from an earlier one that must stay.
    const bool existed = detail::svc_has_service(prog, vers, xprt->netid);
    if (!ks_svc_reg(xprt, prog, vers, dispatch, nconf)) {
        ks_rpc_warnx("ks_svc_tp_create: Could not register prog %u vers %u on %s", prog, vers, nconf->nc_netid);
        // The local registration goes with the transport.
        if (!existed) detail::svc_drop_service(prog, vers, xprt->netid);
        xprt->ops->destroy(xprt);
        return nullptr;
    }
    return xprt;
}

namespace {

// Links a transport made by ks_svc_create into g_made, so that later programs on the same netid
// share its socket.
struct made_xprt {
    svc_xprt* xprt;
    made_xprt* next;
};

rpc_mutex g_made_lock;
made_xprt* g_made;

}  // namespace

// Returns how many transports the program was registered on, so 0 means none. One network type may
// cover several entries, and a failure on one does not stop the others.
int ks_svc_create(ks_svc_dispatch_t dispatch, uint32_t prog, uint32_t vers, const char* nettype) {
    ks_nettype_walk* walk = ks_rpc_setconf(nettype);
    if (walk == nullptr) {
        ks_rpc_warnx("ks_svc_create: unknown protocol");
        return 0;
    }
    int num = 0;
    while (const ks_netconfig* nconf = ks_rpc_getconf(walk)) {
        // Held for the whole pass, so two threads cannot both miss the same netid and each make a
        // transport. It is released before the next entry.
        rpc_mutex_guard guard(&g_made_lock);
        made_xprt* l = g_made;
        while (l != nullptr && (l->xprt->netid == nullptr || std::strcmp(l->xprt->netid, nconf->nc_netid) != 0)) {
            l = l->next;
        }
        if (l != nullptr) {
            // Drops the binder's earlier mapping for this program and version before the shared
            // transport is registered for it.
            ks_rpcb_unset(prog, vers, nconf);
            if (!ks_svc_reg(l->xprt, prog, vers, dispatch, nconf)) {
                ks_rpc_warnx("ks_svc_create: could not register prog %u vers %u on %s", prog, vers, nconf->nc_netid);
            } else {
                ++num;
            }
            continue;
        }
        svc_xprt* xprt = ks_svc_tp_create(dispatch, prog, vers, nconf);
        if (xprt == nullptr) continue;
        auto* made = static_cast<made_xprt*>(std::malloc(sizeof(made_xprt)));
        if (made == nullptr) {
            ks_rpc_warnx("ks_svc_create: no memory");
            ks_rpc_endconf(walk);
            return 0;
        }
        made->xprt = xprt;
        made->next = g_made;
        g_made = made;
        ++num;
    }
    ks_rpc_endconf(walk);
    return num;
}

namespace {

// Common part of the TCP and UDP calls: a descriptor of -1 opens a socket, and the port finally
// bound is stored in the transport.
svc_xprt* svc_com_create(int fd, uint32_t sendsize, uint32_t recvsize, const char* netid) {
    const ks_netconfig* nconf = ks_getnetconfigent(netid);
    if (nconf == nullptr) {
        ks_rpc_warnx("Could not get %s transport", netid);
        return nullptr;
    }
    bool madefd = false;
    if (fd == -1) {
        fd = ks_rpc_nconf2fd(nconf);
        if (fd < 0) {
            ks_rpc_warnx("svc%s_create: could not open connection", netid);
            return nullptr;
        }
        madefd = true;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The result is not needed: ks_svc_tli_create binds a socket that is still unbound, and one
    // the caller has bound keeps its address.
    ks_bindresvport(fd, &sin);
    // Listening has to start here, because ks_svc_tli_create skips it for a socket that is already
    // bound.
    if (nconf->nc_semantics != KS_NC_TPI_CLTS && !listen_on(fd, SOMAXCONN, "ks_svc_com_create")) {
        if (madefd) close(fd);
        return nullptr;
    }
    svc_xprt* svc = ks_svc_tli_create(fd, nconf, nullptr, sendsize, recvsize);
    if (svc == nullptr) {
        // ks_svc_tli_create was given a descriptor, so it treats it as the caller's and leaves it
        // open; one opened here must be closed here.
        if (madefd) close(fd);
        return nullptr;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    in_port_t port = 0;
    // Read back from the socket, since the system may have chosen the port. It is in network
    // order: bytes 03 FF become 1023 after ntohs. Other address families give 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) port = reinterpret_cast<const sockaddr_in*>(&ss)->sin_port;
        if (ss.ss_family == AF_INET6) port = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port;
    }
    svc->port = ntohs(port);
    return svc;
}

}  // namespace

svc_xprt* ks_svctcp_create(int sock, uint32_t sendsize, uint32_t recvsize) {
    return svc_com_create(sock, sendsize, recvsize, "tcp");
}

svc_xprt* ks_svcudp_bufcreate(int sock, uint32_t sendsize, uint32_t recvsize) {
    return svc_com_create(sock, sendsize, recvsize, "udp");
}

svc_xprt* ks_svcudp_create(int sock) { return ks_svcudp_bufcreate(sock, 8800, 8800); }

// Wraps the descriptor as it stands, with no binding, listening or port lookup, unlike the two
// calls above.
svc_xprt* ks_svcfd_create(int sock, uint32_t sendsize, uint32_t recvsize) {
    return ks_svc_fd_create(sock, sendsize, recvsize);
}

svc_xprt* ks_svcraw_create() { return ks_svc_raw_create(); }

}  // namespace ks_rpc

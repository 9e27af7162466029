// Simple registration: one procedure with plain argument and result
// routines, served by a built-in dispatcher.
#include <cstdlib>
#include <cstring>

#include "lib/rpc/rpcb_clnt.h"
#include "lib/rpc/svc.h"

namespace ks_rpc {

namespace {

// Lets a program offer single procedures as plain functions from argument to result. ks_rpc_reg
// walks the transports of a network type, makes or reuses one transport per netid and adds an
// entry to g_proglst. universal, the dispatcher given for them, finds the entry of a call, decodes
// the arguments into its buffer, runs the routine and replies. Entries on one netid share that
// buffer, so g_proglst_lock lets one routine run at a time.
constexpr const char kWho[] = "ks_rpc_reg: ";

// One procedure on one transport: the same procedure on two netids makes two entries.
struct proglst {
    ks_rpc_reg_routine routine;
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    svc_xprt* xprt;
    char* netid;
    char* xdrbuf;  // shared by the registrations on one transport
    uint32_t recvsz;
    xdrproc_t inproc;
    xdrproc_t outproc;
    proglst* next;
};

// Guards the registrations, and is held while a routine runs.
rpc_mutex g_proglst_lock;
proglst* g_proglst;

// A null netid matches nothing, not even another null.
bool same_netid(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

void universal(rpc_request* rqst, svc_xprt* transp) {
    // Procedure 0 is the customary empty call that tests whether a server answers. It needs no
    // entry, and ks_rpc_reg refuses to register it.
    if (rqst->proc == 0) {
        if (!ks_svc_sendreply(transp, xdr_proc<xdr_void>, nullptr)) ks_rpc_warnx("ks_svc_sendreply failed");
        return;
    }
    const uint32_t prog = rqst->prog;
    const uint32_t vers = rqst->vers;
    const uint32_t proc = rqst->proc;
    rpc_mutex_guard guard(&g_proglst_lock);
    for (proglst* pl = g_proglst; pl != nullptr; pl = pl->next) {
        if (pl->prog != prog || pl->proc != proc || pl->vers != vers || !same_netid(pl->netid, transp->netid)) {
            continue;
        }
        // XDR decoders allocate where a pointer is null and fill what a non-null one points to, so
        // pointers left by the last call must not remain.
        std::memset(pl->xdrbuf, 0, pl->recvsz);
        if (!transp->ops->getargs(transp, pl->inproc, pl->xdrbuf)) {
            ks_svcerr_decode(transp);
            return;
        }
        char* outdata = pl->routine(pl->xdrbuf);
        // A null result sends no reply, except for a void result, where null is the normal value.
        if (outdata != nullptr || pl->outproc == xdr_proc<xdr_void>) {
            if (!ks_svc_sendreply(transp, pl->outproc, outdata)) {
                ks_rpc_warnx("rpc: ks_rpc_reg trouble replying to prog %u vers %u", prog, vers);
            }
        }
        // Whether or not a reply went out: the buffer is cleared at the next
        // call, and what the arguments own would be lost with it.
        transp->ops->freeargs(transp, pl->inproc, pl->xdrbuf);
        return;
    }
    ks_rpc_warnx("rpc: ks_rpc_reg: never registered prog %u vers %u", prog, vers);
}

}  // namespace

int ks_rpc_reg(uint32_t prog, uint32_t vers, uint32_t proc, ks_rpc_reg_routine routine, xdrproc_t inproc,
               xdrproc_t outproc, const char* nettype) {
    if (proc == 0) {
        ks_rpc_warnx("%s can't reassign procedure number %u", kWho, 0u);
        return -1;
    }
    if (nettype == nullptr) nettype = "netpath";
    ks_nettype_walk* walk = ks_rpc_setconf(nettype);
    if (walk == nullptr) {
        ks_rpc_warnx("%s: %s", kWho, "can't find appropriate transport");
        return -1;
    }
    bool done = false;
    rpc_mutex_lock(&g_proglst_lock);
    // A transport that fails is skipped; one success is enough for a return of 0.
    while (const ks_netconfig* nconf = ks_rpc_getconf(walk)) {
        svc_xprt* xprt = nullptr;
        char* xdrbuf = nullptr;
        uint32_t recvsz = 0;
        // A second procedure on the same netid takes over the first one's transport and argument
        // buffer.
        for (proglst* pl = g_proglst; pl != nullptr; pl = pl->next) {
            if (same_netid(pl->netid, nconf->nc_netid)) {
                xprt = pl->xprt;
                xdrbuf = pl->xdrbuf;
                recvsz = pl->recvsz;
                break;
            }
        }
        // Decides the clean-up: a transport that earlier entries use must survive a failure of
        // this registration.
        const bool made_now = xprt == nullptr;
        if (made_now) {
            xprt = ks_svc_tli_create(-1, nconf, nullptr, 0, 0);
            if (xprt == nullptr) continue;
            ks_rpc_sockinfo si{};
            const char* problem = nullptr;
            if (!ks_rpc_nconf2sockinfo(nconf, &si)) {
                problem = "can't get protocol info";
            } else if ((recvsz = ks_rpc_get_t_size(si.si_af, si.si_proto, 0)) == 0) {
                problem = "unsupported transport size";
            } else if ((xdrbuf = static_cast<char*>(std::calloc(recvsz, 1))) == nullptr) {
                problem = "out of memory";
            }
            if (problem != nullptr) {
                ks_rpc_warnx("%s: %s", kWho, problem);
                xprt->ops->destroy(xprt);
                continue;
            }
        }
        // True when another procedure of this program and version is already on the netid. If
        // procedure 1 is there, adding 2 must not clear the rpcbind entry that 1 relies on, and
        // nconf is not passed again.
        bool registered = false;
        for (proglst* pl = g_proglst; pl != nullptr; pl = pl->next) {
            if (pl->prog == prog && pl->vers == vers && same_netid(pl->netid, nconf->nc_netid)) registered = true;
        }
        if (!registered) ks_rpcb_unset(prog, vers, nconf);
        auto* pl = static_cast<proglst*>(std::calloc(1, sizeof(proglst)));
        char* netid = pl != nullptr ? strdup(nconf->nc_netid) : nullptr;
        // The netid is copied before the registration, so running out of memory leaves no
        // registration to undo.
        const bool ok = netid != nullptr && ks_svc_reg(xprt, prog, vers, universal, registered ? nullptr : nconf);
        if (!ok) {
            if (netid == nullptr) {
                ks_rpc_warnx("%s: %s", kWho, "out of memory");
            } else {
                ks_rpc_warnx("%s couldn't register prog %u vers %u for %s", kWho, prog, vers, nconf->nc_netid);
            }
            // Either pointer may be null here, which free accepts.
            std::free(pl);
            std::free(netid);
            if (made_now) {
                xprt->ops->destroy(xprt);
                std::free(xdrbuf);
            }
            continue;
        }
        *pl = proglst{routine, prog, vers, proc, xprt, netid, xdrbuf, recvsz, inproc, outproc, g_proglst};
        // From here on the list holds pl and its netid.
        g_proglst = pl;
        done = true;
    }
    rpc_mutex_unlock(&g_proglst_lock);
    ks_rpc_endconf(walk);
    if (!done) {
        ks_rpc_warnx("%s cant find suitable transport for %s", kWho, nettype);
        return -1;
    }
    return 0;
}

int ks_registerrpc(uint32_t prog, uint32_t vers, uint32_t proc, ks_rpc_reg_routine routine, xdrproc_t inproc,
                   xdrproc_t outproc) {
    return ks_rpc_reg(prog, vers, proc, routine, inproc, outproc, "udp");
}

}  // namespace ks_rpc

// Installs, when the program starts, how the credential module (which lies
// below this library) reads a server-side request: its decoded flavour-1 or
// flavour-127 credentials, and whether its peer is on this host; and the RPC
// server as the event loop's worker-pool switch (rt_set_worker_threads).
#include "lib/ks/cred/credutl_client.h"
#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_auth.h"

// The library's link options name this symbol, so every program that links
// the RPC library holds this file and runs its installation.
extern "C" const int orvel_rpc_install = 1;

namespace {

using ks_rpc::rpc_request;

int request_auth(const void* request, credutl_rpc_auth_t* out) {
    *out = credutl_rpc_auth_t{};
    const auto* rqst = static_cast<const rpc_request*>(request);
    if (rqst == nullptr) return 1;
    out->flavour = rqst->cred.flavor;
    if (rqst->cred.flavor == ks_rpc::KS_AUTH_UNIX) {
        const auto* p = static_cast<const ks_rpc::ks_authunix_parms*>(rqst->clntcred);
        if (p == nullptr) return 1;
        out->machname = p->aup_machname;
        out->uid = p->aup_uid;
        out->gid = p->aup_gid;
        out->ngids = p->aup_len;
        out->gids = p->aup_gids;
    } else if (rqst->cred.flavor == ks_rpc::KS_AUTH_NTSID) {
        const auto* p = static_cast<const ks_rpc::ks_authntsid_parms*>(rqst->clntcred);
        if (p == nullptr) return 1;
        out->machname = p->ans_machname;
        out->user = p->ans_user;
        out->group = p->ans_group;
        out->nsids = p->ans_ngroups;
        out->sids = p->ans_groups;
    }
    return 0;
}

// The transport's recorded peer; a request without one counts as remote.
int request_peer_is_local(const void* request) {
    const auto* rqst = static_cast<const rpc_request*>(request);
    if (rqst == nullptr || rqst->xprt == nullptr) return 0;
    return sysutl_netbuf_is_local(&rqst->xprt->rtaddr);
}

constexpr credutl_rpc_seam_t kSeam = {request_auth, request_peer_is_local};

[[maybe_unused]] const bool g_installed = (credutl_set_rpc_seam(&kSeam), ks_rpc::ks_svc_install_rt(), true);

}  // namespace

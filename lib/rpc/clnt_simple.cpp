// One-step calls through a client kept for each thread.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/clnt.h"
#include "lib/rpc/clnt_internal.h"

namespace ks_rpc {

namespace {

// Makes a remote call in one step, reusing the thread's last client when host, program, version,
// network type and process id all match. thread_cache finds or makes the thread's
// rpc_call_private, and ks_rpc_call replaces its client on a mismatch, records the new key and
// then calls. ks_callrpc takes the same path with the network type fixed to udp. The entry needs
// no lock because it is reached through a thread-specific key.
constexpr size_t kHostRoom = 64;
constexpr size_t kNettypeRoom = 32;

struct rpc_call_private {
    // True when the fields below describe client. It can be false while client is set; the next
    // call then destroys that client.
    bool valid;
    ks_client* client;
    pid_t pid;
    uint32_t prog;
    uint32_t vers;
    char host[kHostRoom];
    char nettype[kNettypeRoom];
};

rpc_once_t g_key_once;
rpc_thread_key_t g_key;
bool g_keyed = false;

void destroy_cache(void* v) {
    auto* rcp = static_cast<rpc_call_private*>(v);
    if (rcp->client != nullptr) ks_clnt_destroy(rcp->client);
    std::free(rcp);
}

void make_key() { g_keyed = thr_keycreate(&g_key, destroy_cache) == 0; }

rpc_call_private* thread_cache() {
    rpc_once(&g_key_once, make_key);
    if (!g_keyed) return nullptr;
    void* v = nullptr;
    thr_getspecific(g_key, &v);
    if (v == nullptr) {
        // Zeroed memory means valid is false and client null, so a new entry takes the creation
        // path in ks_rpc_call.
        v = std::calloc(1, sizeof(rpc_call_private));
        if (v == nullptr) return nullptr;
        if (thr_setspecific(g_key, v) != 0) {
            std::free(v);
            return nullptr;
        }
    }
    return static_cast<rpc_call_private*>(v);
}

}  // namespace

ks_clnt_stat ks_rpc_call(const char* host, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                         xdrproc_t xres, void* res, const char* nettype) {
    rpc_call_private* rcp = thread_cache();
    if (rcp == nullptr) {
        detail::clnt_set_createerr(KS_RPC_SYSTEMERROR, errno != 0 ? errno : ENOMEM);
        return KS_RPC_SYSTEMERROR;
    }
    if (host == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNHOST, 0);
        return KS_RPC_UNKNOWNHOST;
    }
    if (nettype == nullptr || nettype[0] == '\0') nettype = "netpath";
    // The process id is compared so that a forked child does not go on using its parent's client.
    const bool same = rcp->valid && rcp->pid == getpid() && rcp->prog == prog && rcp->vers == vers &&
                      std::strcmp(rcp->host, host) == 0 && std::strcmp(rcp->nettype, nettype) == 0;
    if (!same) {
        // Cleared first, so that the early return on a failed creation leaves no entry that
        // matches a null client.
        rcp->valid = false;
        if (rcp->client != nullptr) {
            ks_clnt_destroy(rcp->client);
            rcp->client = nullptr;
        }
        ks_client* cl = ks_clnt_create(host, prog, vers, nettype);
        if (cl == nullptr) return ks_rpc_get_createerr()->cf_stat;
        // Uncached (a name too long to keep), the client still stays here
        // so that the next call destroys it.
        rcp->client = cl;
        ks_timeval retry{5, 0};
        ks_clnt_control(cl, KS_CLSET_RETRY_TIMEOUT, &retry);
        int fd = -1;
        if (ks_clnt_control(cl, KS_CLGET_FD, &fd)) sysutl_set_cloexec_other(fd, 1);
        // Strictly less leaves room for the terminator: a host of 63 characters is kept, one of 64
        // is not.
        if (std::strlen(host) < kHostRoom && std::strlen(nettype) < kNettypeRoom) {
            std::strcpy(rcp->host, host);
            std::strcpy(rcp->nettype, nettype);
            rcp->pid = getpid();
            rcp->prog = prog;
            rcp->vers = vers;
            rcp->valid = true;
        }
    }
    const ks_clnt_stat st = ks_clnt_call(rcp->client, proc, xargs, args, xres, res, ks_timeval{25, 0});
    // After a failed call the next one builds a new client, even for the same host.
    if (st != KS_RPC_SUCCESS) rcp->valid = false;
    return st;
}

ks_clnt_stat ks_callrpc(const char* host, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, void* args,
                        xdrproc_t xres, void* res) {
    return ks_rpc_call(host, prog, vers, proc, xargs, args, xres, res, "udp");
}

}  // namespace ks_rpc

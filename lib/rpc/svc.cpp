// The server core: transport registry and socket set, services, dispatch and
// the update-select pipe.
#include "lib/rpc/svc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/rpcb_clnt.h"
#include "lib/rpc/svc_auth.h"
#include "lib/rpc/svc_internal.h"
#include "lib/rpc/xdr_rec.h"

namespace ks_rpc {

sock_fd_set ks_svc_fdset;

namespace detail {

rpc_rwlock svc_registry_lock;

namespace {

svc_xprt* g_xprts[KS_SVC_MAX_XPRTS];
uint32_t g_nxprts;

// The thread that last copied the set for its wait (the server loop; readers
// copy through ks_svc_fdset_read), and the sockets of transports destroyed
// in other threads that its copy may hold, shut down: closed at once, its
// wait would fail on them. Under the registry lock.
bool g_copied;
std::thread::id g_loop_thread;
std::vector<int> g_closing;

// Wake state, under the wake lock.
rpc_mutex g_wake_lock;
int g_wake_fd = -1;
bool g_in_select = true;
bool g_wake_pending = false;
svc_xprt* g_pipe_xprt;

void wake_loop() {
    rpc_mutex_guard guard(&g_wake_lock);
    if (!g_in_select || g_wake_pending || g_wake_fd < 0) return;
    const char zero = 0;
    if (send(g_wake_fd, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) g_wake_pending = true;
}

}  // namespace

svc_xprt* const* svc_xprts_locked(uint32_t* count) {
    *count = g_nxprts;
    return g_xprts;
}

bool svc_is_registered_locked(const svc_xprt* xprt) {
    for (uint32_t i = 0; i < g_nxprts; ++i) {
        if (g_xprts[i] == xprt) return true;
    }
    return false;
}

bool svc_is_registered(const svc_xprt* xprt) {
    rpc_read_guard guard(&svc_registry_lock);
    return svc_is_registered_locked(xprt);
}

void svc_fdset_add_locked(svc_xprt* xprt) {
    // The raw transport has no socket and never waits in select.
    if (xprt->sock < 0 || !svc_is_registered_locked(xprt)) return;
    if (sock_fd_isset(xprt->sock, &ks_svc_fdset) || ks_svc_fdset.fd_count >= SOCK_FD_SETSIZE) return;
    sock_fd_set_add(xprt->sock, &ks_svc_fdset);
    wake_loop();
}

void svc_fdset_remove_locked(const svc_xprt* xprt) {
    if (xprt->sock >= 0) sock_fd_clr(xprt->sock, &ks_svc_fdset);
}

void xprt_unregister_locked(svc_xprt* xprt) {
    for (uint32_t i = 0; i < g_nxprts; ++i) {
        if (g_xprts[i] != xprt) continue;
        svc_fdset_remove_locked(xprt);
        std::memmove(&g_xprts[i], &g_xprts[i + 1], (g_nxprts - i - 1) * sizeof g_xprts[0]);
        --g_nxprts;
        return;
    }
}

void xprt_unregister_closing_locked(svc_xprt* xprt) {
    const bool waited_on = xprt->sock >= 0 && g_copied && g_loop_thread != std::this_thread::get_id() &&
                           sock_fd_isset(xprt->sock, &ks_svc_fdset);
    xprt_unregister_locked(xprt);
    svc_workers_drop_xprt(xprt);
    if (!waited_on) return;
    // Ended now for its peers and for the loop's wait, which may have no time
    // limit or never come again: a listener takes no more connections, a
    // client reads the end of input. Only the descriptor waits for the copy.
    shutdown(xprt->sock, SHUT_RDWR);
    g_closing.push_back(xprt->sock);
    xprt->sock = -1;
    wake_loop();
}

void xprt_close(svc_xprt* xprt) {
    {
        rpc_write_guard guard(&svc_registry_lock);
        xprt_unregister_closing_locked(xprt);
    }
    if (xprt->sock >= 0) close(xprt->sock);
}

void svc_set_in_select(bool on) {
    rpc_mutex_guard guard(&g_wake_lock);
    g_in_select = on;
}

bool svc_update_pipe_exists() {
    rpc_mutex_guard guard(&g_wake_lock);
    return g_wake_fd >= 0;
}

bool svc_is_update_pipe(const svc_xprt* xprt) {
    rpc_mutex_guard guard(&g_wake_lock);
    return xprt == g_pipe_xprt;
}

}  // namespace detail

namespace {

void fdset_copy_locked(sock_fd_set* out) {
    out->fd_count = ks_svc_fdset.fd_count;
    std::memcpy(out->fd_array, ks_svc_fdset.fd_array, ks_svc_fdset.fd_count * sizeof ks_svc_fdset.fd_array[0]);
}

}  // namespace

void ks_svc_fdset_copy(sock_fd_set* out) {
    rpc_write_guard guard(&detail::svc_registry_lock);
    // The caller's wait on its last copy is over.
    for (int sock : detail::g_closing) close(sock);
    detail::g_closing.clear();
    detail::g_copied = true;
    detail::g_loop_thread = std::this_thread::get_id();
    fdset_copy_locked(out);
}

void ks_svc_fdset_read(sock_fd_set* out) {
    // A reader waits on nothing: taken for the loop, it would close the
    // sockets the loop still waits on, and those it destroys later at once.
    rpc_read_guard guard(&detail::svc_registry_lock);
    fdset_copy_locked(out);
}

bool_t ks_xprt_register(svc_xprt* xprt) {
    // Before the transport is in the set: from then on a worker may serve it,
    // and destroy it, at once.
    if (xprt->sock >= 0) sysutl_set_cloexec_other(xprt->sock, 1);
    rpc_write_guard guard(&detail::svc_registry_lock);
    if (detail::g_nxprts >= KS_SVC_MAX_XPRTS) return 0;
    detail::g_xprts[detail::g_nxprts++] = xprt;
    detail::svc_fdset_add_locked(xprt);
    return 1;
}

void ks_xprt_unregister(svc_xprt* xprt) {
    rpc_write_guard guard(&detail::svc_registry_lock);
    detail::xprt_unregister_locked(xprt);
    detail::svc_workers_drop_xprt(xprt);
}

// ---- Services ----

namespace {

struct service_entry {
    service_entry* next;
    uint32_t prog;
    uint32_t vers;
    char* netid;  // null: any
    bool pmap_registered;
    bool rpcb_registered;
    ks_svc_dispatch_t dispatch;
};

rpc_rwlock g_service_lock;
service_entry* g_services;  // newest first

bool netid_matches(const char* a, const char* b) { return a == nullptr || b == nullptr || std::strcmp(a, b) == 0; }

// The entry of program, version and identifier; *prev receives its
// predecessor. The caller holds the service lock.
service_entry* find_service(uint32_t prog, uint32_t vers, const char* netid, service_entry** prev) {
    service_entry* p = nullptr;
    for (service_entry* s = g_services; s != nullptr; p = s, s = s->next) {
        if (s->prog == prog && s->vers == vers && netid_matches(s->netid, netid)) {
            if (prev != nullptr) *prev = p;
            return s;
        }
    }
    return nullptr;
}

// The network identifier a service on xprt is registered under.
char* service_netid(const svc_xprt* xprt, const ks_netconfig* nconf) {
    const char* id = xprt->netid;
    if (id == nullptr && nconf != nullptr) id = nconf->nc_netid;
    if (id == nullptr && xprt->sock >= 0) {
        ks_rpc_sockinfo si{};
        const char* derived = nullptr;
        if (ks_rpc_fd2sockinfo(xprt->sock, &si) && ks_rpc_sockinfo2netid(&si, &derived)) {
            if (const ks_netconfig* nc = ks_getnetconfigent(derived)) id = nc->nc_netid;
        }
    }
    return id != nullptr ? strdup(id) : nullptr;
}

// Takes s (after prev) off the list and frees it; the caller holds the
// service write lock.
void drop_service(service_entry* prev, service_entry* s) {
    if (prev == nullptr) {
        g_services = s->next;
    } else {
        prev->next = s->next;
    }
    std::free(s->netid);
    std::free(s);
}

}  // namespace

bool_t ks_svc_reg(svc_xprt* xprt, uint32_t prog, uint32_t vers, ks_svc_dispatch_t dispatch, const ks_netconfig* nconf) {
    char* netid = service_netid(xprt, nconf);
    service_entry* s;
    {
        rpc_write_guard guard(&g_service_lock);
        s = find_service(prog, vers, netid, nullptr);
        if (s != nullptr) {
            if (s->dispatch != dispatch) {
                std::free(netid);
                return 0;
            }
            std::free(netid);
        } else {
            s = static_cast<service_entry*>(std::calloc(1, sizeof(service_entry)));
            if (s == nullptr) {
                std::free(netid);
                return 0;
            }
            s->prog = prog;
            s->vers = vers;
            s->dispatch = dispatch;
            s->netid = netid;
            s->next = g_services;
            g_services = s;
            if (xprt->netid == nullptr && netid != nullptr) xprt->netid = strdup(netid);
        }
    }
    if (nconf == nullptr) return 1;
    const bool_t ok = ks_rpcb_set(prog, vers, nconf, &xprt->ltaddr);
    if (ok) {
        rpc_write_guard guard(&g_service_lock);
        for (service_entry* e = g_services; e != nullptr; e = e->next) {
            if (e == s) e->rpcb_registered = true;
        }
    }
    return ok;
}

void ks_svc_unreg(uint32_t prog, uint32_t vers) {
    bool unset = false;
    {
        rpc_write_guard guard(&g_service_lock);
        service_entry* prev = nullptr;
        service_entry* s;
        while ((s = find_service(prog, vers, nullptr, &prev)) != nullptr) {
            unset = s->rpcb_registered;
            drop_service(prev, s);
        }
    }
    if (unset) ks_rpcb_unset(prog, vers, nullptr);
}

bool_t ks_svc_register(svc_xprt* xprt, uint32_t prog, uint32_t vers, ks_svc_dispatch_t dispatch, int32_t protocol) {
    {
        rpc_write_guard guard(&g_service_lock);
        service_entry* s = find_service(prog, vers, nullptr, nullptr);
        if (s != nullptr && s->dispatch != dispatch) return 0;
        if (s == nullptr) {
            s = static_cast<service_entry*>(std::calloc(1, sizeof(service_entry)));
            if (s == nullptr) return 0;
            s->prog = prog;
            s->vers = vers;
            s->dispatch = dispatch;
            s->next = g_services;
            g_services = s;
        }
        if (protocol == 0) return 1;
        s->pmap_registered = true;
    }
    return ks_pmap_set(prog, vers, protocol, xprt->port);
}

void ks_svc_unregister(uint32_t prog, uint32_t vers) {
    bool unset = false;
    {
        rpc_write_guard guard(&g_service_lock);
        service_entry* prev = nullptr;
        service_entry* s = find_service(prog, vers, nullptr, &prev);
        if (s == nullptr) return;
        unset = s->pmap_registered;
        drop_service(prev, s);
    }
    if (unset) ks_pmap_unset(prog, vers);
}

namespace {

service_entry* find_exact(uint32_t prog, uint32_t vers, const char* netid, service_entry** prev) {
    service_entry* p = nullptr;
    for (service_entry* s = g_services; s != nullptr; p = s, s = s->next) {
        if (s->prog == prog && s->vers == vers && s->netid != nullptr && netid != nullptr &&
            std::strcmp(s->netid, netid) == 0) {
            if (prev != nullptr) *prev = p;
            return s;
        }
    }
    return nullptr;
}

}  // namespace

bool detail::svc_has_service(uint32_t prog, uint32_t vers, const char* netid) {
    rpc_read_guard guard(&g_service_lock);
    return find_exact(prog, vers, netid, nullptr) != nullptr;
}

void detail::svc_drop_service(uint32_t prog, uint32_t vers, const char* netid) {
    rpc_write_guard guard(&g_service_lock);
    service_entry* prev = nullptr;
    if (service_entry* s = find_exact(prog, vers, netid, &prev)) drop_service(prev, s);
}

// ---- Dispatch ----

namespace {

// One call being served: the message, the request, and the credential area
// (credential body, verifier body, cracked credentials).
struct call_frame {
    rpc_msg msg;
    rpc_request rqst;
    alignas(8) char area[2 * KS_MAX_AUTH_BYTES + KS_RQCRED_SIZE];
};

// Runs the service of the call, or answers that there is none.
void route(rpc_request* r, svc_xprt* xprt) {
    ks_svc_dispatch_t dispatch = nullptr;
    bool prog_found = false;
    uint32_t low = UINT32_MAX;
    uint32_t high = 0;
    {
        rpc_read_guard guard(&g_service_lock);
        for (service_entry* s = g_services; s != nullptr; s = s->next) {
            if (s->prog != r->prog) continue;
            if (s->vers == r->vers) {
                dispatch = s->dispatch;
                break;
            }
            prog_found = true;
            if (s->vers < low) low = s->vers;
            if (s->vers > high) high = s->vers;
        }
    }
    // The routine runs without the service lock: it may register services.
    if (dispatch != nullptr) {
        dispatch(r, xprt);
    } else if (prog_found) {
        ks_svcerr_progvers(xprt, low, high);
    } else {
        ks_svcerr_noprog(xprt);
    }
}

}  // namespace

void detail::svc_dispatch(svc_xprt* xprt, server_worker* self) {
    if (self == nullptr && !svc_is_update_pipe(xprt)) svc_set_current_call(svc_next_sequence(), xprt);
    call_frame frame;
    for (;;) {
        std::memset(static_cast<void*>(&frame), 0, sizeof frame);
        rpc_msg* msg = &frame.msg;
        msg->call.cred.body = frame.area;
        msg->call.verf.body = frame.area + KS_MAX_AUTH_BYTES;
        if (xprt->ops->recv(xprt, msg)) {
            rpc_request* r = &frame.rqst;
            r->prog = msg->call.prog;
            r->vers = msg->call.vers;
            r->proc = msg->call.proc;
            r->cred = msg->call.cred;
            r->clntcred = frame.area + 2 * KS_MAX_AUTH_BYTES;
            r->xprt = xprt;
            const int32_t why = _ks_authenticate(r, msg);
            if (why != KS_AUTH_OK) {
                ks_svcerr_auth(xprt, why);
            } else {
                route(r, xprt);
            }
        }
        // A routine may have destroyed the transport or, through a resume,
        // handed it to another worker: then it is no longer ours to touch.
        if (!svc_is_registered(xprt)) return;
        if (self != nullptr && !svc_worker_holds(self, xprt)) return;
        const int32_t stat = xprt->ops->stat(xprt);
        if (stat == KS_XPRT_DIED) {
            xprt->ops->destroy(xprt);
            return;
        }
        if (stat != KS_XPRT_MOREREQS) return;
    }
}

void detail::svc_handle_ready(svc_xprt* xprt) {
    if (!svc_pool_running() || svc_is_update_pipe(xprt)) {
        svc_dispatch(xprt, nullptr);
    } else {
        svc_handoff(xprt);
    }
}

void ks_svc_getreqset(sock_fd_set* set) {
    svc_xprt* ready[KS_SVC_MAX_XPRTS];
    uint32_t n = 0;
    {
        rpc_read_guard guard(&detail::svc_registry_lock);
        for (uint32_t i = 0; i < detail::g_nxprts; ++i) {
            svc_xprt* x = detail::g_xprts[i];
            if (x->sock >= 0 && sock_fd_isset(x->sock, set)) ready[n++] = x;
        }
    }
    detail::svc_set_in_select(false);
    for (uint32_t i = 0; i < n; ++i) {
        // An earlier one's service may have closed a later one.
        if (detail::svc_is_registered(ready[i])) detail::svc_handle_ready(ready[i]);
    }
    detail::svc_set_in_select(true);
}

// ---- The update-select pipe ----

namespace {

[[noreturn]] void pipe_fail(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    std::abort();
}

bool_t update_select_request(svc_xprt* xprt, rpc_msg*) {
    char byte;
    if (recv(xprt->sock, &byte, 1, 0) != 1) {
        std::fputs("update_select_request: bad read count\n", stderr);
    }
    rpc_mutex_guard guard(&detail::g_wake_lock);
    detail::g_wake_pending = false;
    return 0;
}

int32_t update_select_stat(svc_xprt*) { return KS_XPRT_IDLE; }

void update_select_destroy(svc_xprt* xprt) {
    detail::xprt_close(xprt);
    {
        rpc_mutex_guard guard(&detail::g_wake_lock);
        if (detail::g_wake_fd >= 0) close(detail::g_wake_fd);
        detail::g_wake_fd = -1;
        detail::g_wake_pending = false;
        detail::g_pipe_xprt = nullptr;
    }
    std::free(xprt);
}

[[noreturn]] void update_select_abort() { std::abort(); }
bool_t update_select_getargs(svc_xprt*, xdrproc_t, void*) { update_select_abort(); }
bool_t update_select_reply(svc_xprt*, rpc_msg*) { update_select_abort(); }
xdr_stream* update_select_reply_stream(svc_xprt*) { update_select_abort(); }

const svc_xprt_ops update_select_ops = {
    update_select_request,      update_select_stat,  update_select_getargs, update_select_reply,
    update_select_reply_stream, update_select_reply, update_select_getargs, update_select_destroy,
};

}  // namespace

void ks_mk_update_select_pipe() {
    // A connected pair nobody else can join: a loopback listener would take
    // the first connection that reached it, whoever made it.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        pipe_fail("ks_mk_update_select_pipe: problem creating write socket\n");
    }
    if (sysutl_set_socket_nonblocking(pair[1], 1) != 0) {
        pipe_fail("ks_mk_update_select_pipe: problem setting write socket NBIO\n");
    }
    auto* xprt = static_cast<svc_xprt*>(std::calloc(1, sizeof(svc_xprt)));
    if (xprt == nullptr) pipe_fail("ks_mk_update_select_pipe: out of memory\n");
    xprt->sock = pair[0];
    xprt->ops = &update_select_ops;
    {
        rpc_mutex_guard guard(&detail::g_wake_lock);
        detail::g_pipe_xprt = xprt;
    }
    if (!ks_xprt_register(xprt)) pipe_fail("ks_mk_update_select_pipe: could not register the pipe\n");
    rpc_mutex_guard guard(&detail::g_wake_lock);
    detail::g_wake_fd = pair[1];
}

}  // namespace ks_rpc

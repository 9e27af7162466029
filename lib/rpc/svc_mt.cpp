// The worker pool, the resume of requests set aside, and the control
// requests of the server runtime.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/rt.h"
#include "lib/rpc/rpc_thread.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_internal.h"
#include "lib/nt/ntfile.h"

namespace ks_rpc {

namespace detail {

// Runs the server's worker threads and lets a call be set aside and answered later. A worker sits
// on the idle list until svc_handoff gives it a transport and a sequence number; worker_main
// serves it, returns the socket to the select set and goes idle again. A resume key names process,
// thread and sequence; ks_svc_resume_operation uses it to find the worker or, without a pool, the
// nested loop of ks_svc_run_until_resume that awaits that number. Thread mode and worker count
// have to be set before ks_svc_setup_threads. Locks nest as registry, list, worker mutex.
struct server_worker {
    server_worker* next;
    rpc_cond cond;
    rpc_mutex mutex;
    rpc_thread_t tid;
    bool on_busy;  // on the busy list (the list lock)
    // Under the worker's mutex:
    int32_t state;  // 0 idle, 1 busy, 2 stop
    // Null once the transport is released, taken by a resume or unregistered; worker_main then has
    // no socket to put back.
    svc_xprt* xprt;
    // Drawn anew at each handoff, so a key from an earlier call no longer matches.
    uint32_t seq;
    bool has_xid;  // the xid of the call set aside by a release
    uint32_t xid;
};

namespace {

enum : int32_t { kIdle = 0, kBusy = 1, kStop = 2 };

// Settings, under the settings lock (the pool start reads them there).
rpc_mutex g_settings_lock;
// Also set in single-threaded mode, so the mode stays fixed until ks_svc_stop_threads.
bool g_started;
std::atomic<int32_t> g_mtmode{0};
std::atomic<int32_t> g_thrmax{16};
// Zero leaves accepted connections blocking; ks_svc_vc_create copies the value into the listener
// it makes.
std::atomic<int32_t> g_maxrec{0};

// Guards both lists, the next links and on_busy. A worker unlinks itself under it before freeing
// itself, so a walk that holds it does not meet freed memory.
rpc_rwlock g_list_lock;
server_worker* g_idle;
server_worker* g_busy;

rpc_mutex g_pool_lock;
rpc_cond g_pool_cond;
bool g_waiting;  // a dispatcher waits for an idle worker

// Workers alive, for the pool's stop.
rpc_mutex g_live_lock;
rpc_cond g_live_cond;
std::atomic<int32_t> g_live{0};

// Users take the value after the increment, so the first call gets 1 and 0 can mean that no call
// is awaited.
std::atomic<uint32_t> g_sequence{0};

// Single-threaded bookkeeping.
std::atomic<uint32_t> g_cur_seq{0};
std::atomic<svc_xprt*> g_cur_xprt{nullptr};
std::atomic<uint32_t> g_awaited{0};  // 0: no nested loop waits
// Set by a resume; a non-null value ends the nested loop.
std::atomic<svc_xprt*> g_handed_back{nullptr};
std::atomic<int32_t> g_resume_timeout{315};

// The transports of the calls that nested loops hold set aside, innermost
// first; each entry lives in its loop's frame. Under the registry lock.
struct set_aside {
    const svc_xprt* xprt;
    set_aside* outer;
};
set_aside* g_set_aside;

// Does nothing when w is not on the list, so an ending worker can try both lists without knowing
// which one it is on.
void unlink(server_worker** list, server_worker* w) {
    for (server_worker** p = list; *p != nullptr; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            w->next = nullptr;
            return;
        }
    }
}

// The state changes under the mutex that the worker holds while testing it, so the signal cannot
// fall between the test and the wait.
void set_state(server_worker* w, int32_t state) {
    rpc_mutex_guard guard(&w->mutex);
    w->state = state;
    rpc_cond_signal(&w->cond);
}

// The worker owns its struct once the thread runs: it waits, serves and returns to the idle list,
// and on kStop it frees itself.
void* worker_main(void* arg) {
    auto* w = static_cast<server_worker*>(arg);
    for (;;) {
        rpc_mutex_lock(&w->mutex);
        while (w->state == kIdle) rpc_cond_wait(&w->cond, &w->mutex);
        const int32_t state = w->state;
        svc_xprt* xprt = w->xprt;
        rpc_mutex_unlock(&w->mutex);
        if (state == kStop) break;

        svc_dispatch(xprt, w);
        {
            // Held from reading w->xprt to putting the socket back, because unregistering needs
            // the same lock and could otherwise slip in between.
            rpc_write_guard registry(&svc_registry_lock);
            svc_xprt* held;
            {
                rpc_mutex_guard guard(&w->mutex);
                // Read again instead of using xprt: a release or an unregistration has nulled the
                // field, and a resume may have put another transport there.
                held = w->xprt;
                w->xprt = nullptr;
                w->has_xid = false;
            }
            if (held != nullptr) svc_fdset_add_locked(held);
        }
        bool idle_again = false;
        {
            rpc_write_guard list(&g_list_lock);
            // stop_workers clears on_busy of a worker in use, which sends it to kStop here instead
            // of back to the idle list.
            if (w->on_busy) {
                unlink(&g_busy, w);
                w->on_busy = false;
                w->next = g_idle;
                g_idle = w;
                set_state(w, kIdle);
                idle_again = true;
            } else {
                set_state(w, kStop);
            }
        }
        if (idle_again) {
            // Taken after the worker is on the idle list: a dispatcher either sees it in its own
            // check under this lock or is already waiting and gets the signal.
            rpc_mutex_guard guard(&g_pool_lock);
            if (g_waiting) rpc_cond_signal(&g_pool_cond);
        }
    }
    {
        rpc_write_guard list(&g_list_lock);
        // A worker stopped while idle is on the first list, one stopped while busy on the second.
        unlink(&g_idle, w);
        unlink(&g_busy, w);
    }
    rpc_cond_destroy(&w->cond);
    rpc_mutex_destroy(&w->mutex);
    std::free(w);
    rpc_mutex_guard guard(&g_live_lock);
    g_live.fetch_sub(1);
    rpc_cond_signal(&g_live_cond);
    return nullptr;
}

// Tells every worker to stop and waits until they have ended.
void stop_workers() {
    {
        rpc_write_guard list(&g_list_lock);
        // w->next can still be read after the wake, as the woken worker needs this list lock to
        // unlink and free itself.
        for (server_worker* w = g_idle; w != nullptr; w = w->next) set_state(w, kStop);
        // A busy worker off the busy list stops once its transport is served.
        for (server_worker* w = g_busy; w != nullptr; w = w->next) w->on_busy = false;
    }
    rpc_mutex_guard guard(&g_live_lock);
    while (g_live.load() > 0) rpc_cond_wait(&g_live_cond, &g_live_lock);
}

// The busy worker of a thread id; the caller holds the list lock.
server_worker* busy_by_tid(int32_t tid) {
    for (server_worker* w = g_busy; w != nullptr; w = w->next) {
        if (w->tid == tid) return w;
    }
    return nullptr;
}

// The caller holds the list lock, which keeps the returned worker alive after its mutex is let go.
server_worker* busy_by_xprt(const svc_xprt* xprt, const server_worker* except) {
    for (server_worker* w = g_busy; w != nullptr; w = w->next) {
        if (w == except) continue;
        rpc_mutex_guard guard(&w->mutex);
        if (w->xprt == xprt) return w;
    }
    return nullptr;
}

}  // namespace

// False in pool mode too while no worker lives; resume keys then follow the single-threaded rules.
bool svc_pool_running() { return g_mtmode.load() == 1 && g_live.load() > 0; }

// Blocks while all workers are busy. The wait is over before the registry lock is taken, since a
// worker needs that lock to become idle again.
void svc_handoff(svc_xprt* xprt) {
    for (;;) {
        {
            rpc_mutex_guard pool(&g_pool_lock);
            for (;;) {
                bool empty;
                {
                    // The pool mutex stays held from this check to the wait, so a worker turning
                    // idle in between cannot signal unheard.
                    rpc_read_guard list(&g_list_lock);
                    empty = g_idle == nullptr;
                }
                if (!empty) break;
                g_waiting = true;
                rpc_cond_wait(&g_pool_cond, &g_pool_lock);
            }
            g_waiting = false;
        }
        server_worker* w;
        {
            rpc_write_guard registry(&svc_registry_lock);
            rpc_write_guard list(&g_list_lock);
            // A connection accepted meanwhile may have closed it to make room.
            if (!svc_is_registered_locked(xprt)) return;
            w = g_idle;
            // Another dispatcher may have taken the last idle worker since the check, so the wait
            // starts over.
            if (w == nullptr) continue;
            // Out of the set while a worker serves it, so the loop does not
            // report it again.
            svc_fdset_remove_locked(xprt);
            g_idle = w->next;
            w->next = g_busy;
            g_busy = w;
            w->on_busy = true;
            rpc_mutex_guard guard(&w->mutex);
            w->state = kBusy;
            w->xprt = xprt;
            // fetch_add returns the old value: after 41 numbers drawn, this call gets 42.
            w->seq = g_sequence.fetch_add(1) + 1;
            rpc_cond_signal(&w->cond);
        }
        return;
    }
}

void svc_workers_drop_xprt(const svc_xprt* xprt) {
    rpc_read_guard list(&g_list_lock);
    for (server_worker* w = g_busy; w != nullptr; w = w->next) {
        rpc_mutex_guard guard(&w->mutex);
        // The worker goes on with its dispatch, but worker_main then finds nothing held and leaves
        // the socket out of the set.
        if (w->xprt == xprt) w->xprt = nullptr;
    }
}

bool svc_is_set_aside_locked(const svc_xprt* xprt) {
    for (const set_aside* s = g_set_aside; s != nullptr; s = s->outer) {
        if (s->xprt == xprt) return true;
    }
    return false;
}

bool svc_worker_holds(server_worker* self, const svc_xprt* xprt) {
    rpc_mutex_guard guard(&self->mutex);
    return self->xprt == xprt;
}

uint32_t svc_next_sequence() { return g_sequence.fetch_add(1) + 1; }

void svc_set_current_call(uint32_t seq, svc_xprt* xprt) {
    g_cur_seq.store(seq);
    g_cur_xprt.store(xprt);
}

}  // namespace detail

using namespace detail;

// Returns 0 for a null info, an unknown request or a value out of range. Thread settings are also
// refused after the start, because setup reads them once.
bool_t ks_rpc_control(int32_t request, void* info) {
    int* value = static_cast<int*>(info);
    if (value == nullptr) return 0;
    switch (request) {
    case KS_RPC_SVC_CONNMAXREC_SET:
        if (*value <= 0) return 0;
        g_maxrec.store(*value);
        return 1;
    case KS_RPC_SVC_CONNMAXREC_GET: *value = g_maxrec.load(); return 1;
    case KS_RPC_SVC_MTMODE_SET: {
        if (*value != 0 && *value != 1) return 0;
        rpc_mutex_guard guard(&g_settings_lock);
        if (g_started) return 0;
        g_mtmode.store(*value);
        return 1;
    }
    case KS_RPC_SVC_MTMODE_GET: *value = g_mtmode.load(); return 1;
    case KS_RPC_SVC_THRMAX_SET: {
        if (*value <= 0) return 0;
        rpc_mutex_guard guard(&g_settings_lock);
        if (g_started) return 0;
        g_thrmax.store(*value);
        return 1;
    }
    case KS_RPC_SVC_THRMAX_GET: *value = g_thrmax.load(); return 1;
    default: return 0;
    }
}

// In single-threaded mode this only marks the server as started. After a successful call, another
// one fails until ks_svc_stop_threads has run.
bool_t ks_svc_setup_threads() {
    int32_t count;
    {
        rpc_mutex_guard guard(&g_settings_lock);
        if (g_started) return 0;
        g_started = true;
        if (g_mtmode.load() == 0) return 1;
        count = g_thrmax.load();
    }
    if (rpc_cond_init(&g_pool_cond) != 0) {
        rpc_mutex_guard guard(&g_settings_lock);
        g_started = false;
        return 0;
    }
    bool ok = true;
    {
        // Held over the whole creation, so no handoff can pick a worker before its tid is stored
        // and it is linked in.
        rpc_write_guard list(&g_list_lock);
        for (int32_t i = 0; i < count; ++i) {
            auto* w = static_cast<server_worker*>(std::calloc(1, sizeof(server_worker)));
            if (w == nullptr) {
                ok = false;
                break;
            }
            rpc_cond_init(&w->cond);
            rpc_mutex_init(&w->mutex);
            // Counted before the thread exists; counted inside it, stop_workers could see zero
            // while a new worker was still starting.
            g_live.fetch_add(1);
            if (rpc_thr_create(&w->tid, 0, worker_main, w) != 0) {
                g_live.fetch_sub(1);
                rpc_cond_destroy(&w->cond);
                rpc_mutex_destroy(&w->mutex);
                std::free(w);
                ok = false;
                break;
            }
            w->next = g_idle;
            g_idle = w;
        }
    }
    if (!ok) {
        // The workers made so far end by themselves; the pool stays marked
        // started, as its caller treats the failure as fatal.
        stop_workers();
        return 0;
    }
    // Workers put sockets back while the loop may be in select on an older copy of the set; the
    // pipe is there to wake it.
    if (!svc_update_pipe_exists()) ks_mk_update_select_pipe();
    return 1;
}

// Waits for busy workers to finish their transports; only then may settings change and the pool
// start again.
void ks_svc_stop_threads() {
    stop_workers();
    rpc_mutex_guard guard(&g_settings_lock);
    g_started = false;
}

// ---- Resume ----

bool_t ks_svc_resume_get_key(svc_xprt* xprt, char* buffer) {
    int32_t tid = 0;
    uint32_t seq;
    if (svc_pool_running()) {
        rpc_read_guard list(&g_list_lock);
        server_worker* w = busy_by_xprt(xprt, nullptr);
        if (w == nullptr) return 0;
        rpc_mutex_guard guard(&w->mutex);
        tid = w->tid;
        seq = w->seq;
    } else {
        // The call being dispatched has its own number; for another transport the last number
        // drawn is used.
        seq = xprt == g_cur_xprt.load() ? g_cur_seq.load() : g_sequence.load();
    }
    // Process 4711, thread 4712 and sequence 9 give 4711.4712.9. A sequence above INT_MAX prints
    // as negative, 4294967295 as -1, and ks_svc_resume_operation casts it back to the same value.
    std::snprintf(buffer, KS_SVC_RESUME_KEY_SIZE, "%d.%d.%d", static_cast<int>(getpid()), tid, static_cast<int>(seq));
    return 1;
}

// Zero or a negative value changes nothing, so it can be used to read the limit.
int32_t ks_svc_resume_set_timeout(int32_t seconds) {
    if (seconds > 0) g_resume_timeout.store(seconds);
    return g_resume_timeout.load();
}

// Serves other calls from inside a call that was set aside. Returns 1 when a resume handed a
// transport back, 0 when time ran out or select failed.
int32_t ks_svc_run_until_resume(uint32_t awaited) {
    const int64_t start = nt_time(nullptr);
    const uint32_t outer_seq = g_cur_seq.load();
    svc_xprt* const outer_xprt = g_cur_xprt.load();
    set_aside held{outer_xprt, nullptr};
    {
        rpc_write_guard registry(&svc_registry_lock);
        held.outer = g_set_aside;
        // The entry lives in this frame and has to be unlinked before the return. Nested loops end
        // innermost first, so restoring held.outer is enough.
        g_set_aside = &held;
    }
    g_handed_back.store(nullptr);
    g_awaited.store(awaited);
    int32_t result = 1;
    while (g_handed_back.load() == nullptr) {
        sock_fd_set ready;
        sock_fd_set waiting;
        ks_svc_fdset_copy(&ready);
        // sock_select overwrites ready, while the idle clean-up needs the set that was waited on.
        waiting = ready;
        timeval tv{30, 0};
        const int64_t now = nt_time(nullptr);
        if (start != -1 && now != -1) {
            // With the limit at 315 seconds, 300 gone leave 15, so select waits 15 instead of 30;
            // at 315 the wait ends. A clock result of -1 skips the limit.
            const int64_t left = g_resume_timeout.load() - (now - start);
            if (left <= 0) {
                result = 0;
                break;
            }
            if (left < 30) tv.tv_sec = static_cast<time_t>(left);
        }
        const int n = sock_select(0, &ready, nullptr, nullptr, &tv);
        if (n < 0) {
            if (errno == EINTR) continue;
            ks_rpc_warn("ks_svc_run_until_resume: - select failed");
            result = 0;
            break;
        }
        if (n > 0) {
            ks_svc_getreqset(&ready);
        } else {
            ks_svc_clean_idle(&waiting, 30, 0);
        }
    }
    g_awaited.store(0);
    {
        rpc_write_guard registry(&svc_registry_lock);
        g_set_aside = held.outer;
    }
    // The nested calls were current meanwhile; the released one is again.
    svc_set_current_call(outer_seq, outer_xprt);
    return result;
}

namespace {

// "pid.thread.sequence", each part of 32 bits as the key was made: a part
// beyond them is refused, not cut to one that might name this process.
bool parse_key(const char* key, int* pid, int* tid, int* seq) {
    int* parts[] = {pid, tid, seq};
    const char* p = key;
    // For 4711.4712.9 the first pass stops at the dot, the second steps over it and reads 4712,
    // the third reads 9. A null key fails at once.
    for (int i = 0; i < 3; ++i) {
        if (p == nullptr || (i > 0 && *p++ != '.')) return false;
        long v = 0;
        const char* end = nullptr;
        if (strutl_strtol_range(p, 10, INT_MIN, INT_MAX, &v, &end) != 0) return false;
        *parts[i] = static_cast<int>(v);
        p = end;
    }
    return true;
}

// A resumed worker answers the call it set aside, not the last one read on
// the connection meanwhile.
void restore_xid(server_worker* w, svc_xprt* xprt) {
    if (!w->has_xid) return;
    if (uint32_t* xid = svc_vc_xid(xprt)) *xid = w->xid;
    w->has_xid = false;
}

// Returns 3 when the worker has moved on to another call, 4 when it already holds a transport, 5
// when no worker or transport is found. Both locks stay held, so the lists cannot change between
// the steps.
int32_t resume_threaded(int32_t op, int tid, uint32_t seq, svc_xprt** xprtp) {
    rpc_write_guard registry(&svc_registry_lock);
    rpc_write_guard list(&g_list_lock);
    server_worker* w = busy_by_tid(tid);
    if (w == nullptr) return 5;
    {
        rpc_mutex_guard guard(&w->mutex);
        if (w->seq != seq) return 3;
    }
    switch (op) {
    case KS_SVC_RESUME_RELEASE: {
        svc_xprt* xprt = xprtp != nullptr ? *xprtp : nullptr;
        // Back in the set, the connection can be served by another worker while this call waits.
        if (xprt != nullptr) svc_fdset_add_locked(xprt);
        rpc_mutex_guard guard(&w->mutex);
        if (xprt != nullptr) {
            if (uint32_t* xid = svc_vc_xid(xprt)) {
                // Later calls on the connection overwrite its xid, so this call's is kept with the
                // worker.
                w->xid = *xid;
                w->has_xid = true;
            }
        }
        w->xprt = nullptr;
        if (xprtp != nullptr) *xprtp = nullptr;
        return 0;
    }
    case KS_SVC_RESUME_RESUME: {
        {
            rpc_mutex_guard guard(&w->mutex);
            if (w->xprt != nullptr) return 4;
        }
        if (xprtp == nullptr || *xprtp == nullptr) return 5;
        // The transport is taken from the busy worker that holds it now. With one holder at a
        // time, its socket is put back once, by w.
        server_worker* holder = busy_by_xprt(*xprtp, w);
        if (holder == nullptr) return 5;
        {
            rpc_mutex_guard guard(&holder->mutex);
            holder->xprt = nullptr;
        }
        rpc_mutex_guard guard(&w->mutex);
        w->xprt = *xprtp;
        restore_xid(w, *xprtp);
        return 0;
    }
    default: {
        rpc_mutex_guard guard(&w->mutex);
        if (xprtp != nullptr) *xprtp = w->xprt;
        return 0;
    }
    }
}

// Without a pool the release itself runs a nested loop, and returns when a call served inside that
// loop resumes it or the wait fails.
int32_t resume_single(int32_t op, uint32_t seq, svc_xprt** xprtp) {
    switch (op) {
    case KS_SVC_RESUME_RELEASE: {
        svc_xprt* xprt = xprtp != nullptr ? *xprtp : nullptr;
        uint32_t* xidp = xprt != nullptr ? svc_vc_xid(xprt) : nullptr;
        // The nested loop may read more calls on this connection and change its xid, so the value
        // is put back afterwards.
        const uint32_t xid = xidp != nullptr ? *xidp : 0;
        if (!ks_svc_run_until_resume(seq)) return 6;
        if (xidp != nullptr) *xidp = xid;
        if (xprtp != nullptr) *xprtp = g_handed_back.load();
        return 0;
    }
    case KS_SVC_RESUME_RESUME:
        // Zero stands for no waiting loop and would otherwise match g_awaited.
        if (seq == 0 || seq != g_awaited.load()) return 3;
        g_handed_back.store(xprtp != nullptr ? *xprtp : nullptr);
        return 0;
    default:
        // For the awaited number the answer is the transport handed back so far, null before the
        // resume.
        if (seq != 0 && seq == g_awaited.load()) {
            if (xprtp != nullptr) *xprtp = g_handed_back.load();
            return 0;
        }
        if (seq == g_cur_seq.load()) {
            if (xprtp != nullptr) *xprtp = g_cur_xprt.load();
            return 0;
        }
        return 3;
    }
}

}  // namespace

// Returns 1 for a malformed key, 2 for a key of another process and 7 for an unknown operation,
// before any server state is touched.
int32_t ks_svc_resume_operation(int32_t operation, const char* key, svc_xprt** xprtp) {
    int pid = 0;
    int tid = 0;
    int seq = 0;
    if (!parse_key(key, &pid, &tid, &seq)) return 1;
    if (pid != static_cast<int>(getpid())) return 2;
    if (operation < KS_SVC_RESUME_RELEASE || operation > KS_SVC_RESUME_GET) return 7;
    if (svc_pool_running()) return resume_threaded(operation, tid, static_cast<uint32_t>(seq), xprtp);
    return resume_single(operation, static_cast<uint32_t>(seq), xprtp);
}

// ---- The event loop's RPC server ----

namespace {

int rt_control(int request, void* info) { return ks_rpc_control(request, info); }
bool rt_setup_threads() { return ks_svc_setup_threads() != 0; }

const rt_rpc_server kRtServer = {rt_control, rt_setup_threads};

}  // namespace

void ks_svc_install_rt() { rt_set_rpc_server(&kRtServer); }

}  // namespace ks_rpc

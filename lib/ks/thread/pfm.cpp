// The process framework.
#include "lib/ks/thread/pfm.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "lib/ks/thread/imsg_seam.h"
#include "platform/seh.h"
#include "platform/sockset.h"

namespace {

const char* const pfm_texts[] = {
    "***ABORT***  '%s':%d\n",
    "PFM_ASSERT:(%s) failed: '%s':%d\n",
};
const int16_t pfm_numbers[] = {1, 2};

constexpr int kSigSlots = 32;  // signals 1 .. 31
constexpr size_t kAbortBuffer = 2048;
constexpr int32_t kInterruptStatus = 4;

// Framework state. The mutexes are library mutexes that do not count, so
// taking them never defers the caller's raises.
tvthread_mutex_t g_fw_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_NOT_COUNTED);
tvthread_mutex_t g_exit_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_NOT_COUNTED);
tvthread_mutex_t g_chain_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_NOT_COUNTED);

std::atomic<bool> pfm_inited{false};
std::atomic<int> proc_type{PFM_PROCESS_INVALID};
std::atomic<bool> g_chaining{false};
std::atomic<int32_t> g_exit_status{-1};
std::atomic<pfm_exit_fn_t> g_exit_fn{exit};
std::once_flag g_atexit_once;
bool g_prior_read = false;  // under g_fw_mutex

struct on_exit_entry {
    pfm_exit_handler_t handler;
    void* arg;
    on_exit_entry* next;
};
on_exit_entry* g_on_exit_head = nullptr;  // under g_fw_mutex

// Signal table, indexed by sig-1. Read by the signal thread and by fault
// handlers, so every slot is atomic.
std::atomic<pfm_signal_t> prior_sigvec[kSigSlots];
struct sigaction g_prior_action[kSigSlots];  // the whole prior disposition, written once
std::atomic<pfm_signal_t> handler_sigvec[kSigSlots];
std::atomic<uint32_t> g_chain_mask{0};
std::atomic<int> g_chain_state{0};

// The signal-handler thread: the thread running the catcher at the moment.
std::atomic<tvthread_t> pfm_signal_handler_tid{TVTHREAD_INVALID_TID};
// Plain package primitives: no destructor runs at exit while the signal
// thread may still be finishing a catcher.
pthread_mutex_t g_handling_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_handling_done = PTHREAD_COND_INITIALIZER;
bool g_handling = false;

// Notification channel: a datagram socket pair; the main thread selects on
// the read end, senders write the other. Guarded so that a send never hits
// a descriptor number that exit has closed and something else reused.
std::mutex g_chan_mutex;
std::atomic<int> raise_socket{-1};
int g_chan_send = -1;

std::once_flag g_sigthread_once;
int g_sigthread_result = 0;

char g_abort_buffer[kAbortBuffer];  // under g_fw_mutex

thread_local pfm_tls_block t_block{};
thread_local int t_fatal_depth = 0;

bool is_thread_taken(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT; }

bool is_fault(int sig) { return sig == SIGILL || sig == SIGABRT || sig == SIGFPE || sig == SIGSEGV || sig == SIGBUS; }

bool is_supported(int sig) { return is_thread_taken(sig) || is_fault(sig); }

bool on_signal_thread() {
    tvthread_t h = pfm_signal_handler_tid.load();
    return h != TVTHREAD_INVALID_TID && pthread_equal(h, pthread_self());
}

bool is_function(pfm_signal_t h) { return h != SIG_DFL && h != SIG_IGN && h != SIG_ERR; }

void channel_make_locked();

// Makes the channel when it is missing: a wake-up sent before the main
// thread's first select must still interrupt that select.
void channel_send(int32_t status) {
    std::lock_guard<std::mutex> lock(g_chan_mutex);
    channel_make_locked();
    if (g_chan_send >= 0) (void)send(g_chan_send, &status, sizeof(status), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void channel_make_locked() {
    if (raise_socket.load() >= 0) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        pfm_assert_fail("socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0", "pfm", __LINE__);
    g_chan_send = sv[1];
    raise_socket.store(sv[0]);
}

void channel_close() {
    std::lock_guard<std::mutex> lock(g_chan_mutex);
    int r = raise_socket.exchange(-1);
    if (r >= 0) close(r);
    if (g_chan_send >= 0) close(g_chan_send);
    g_chan_send = -1;
}

// The default action of a signal the signal thread took: the process ends
// by that signal, as it would have without the framework.
void default_action(int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// Runs a prior handler on the current thread.
void run_prior(int sig) {
    pfm_signal_t prior = prior_sigvec[sig - 1].load();
    if (prior == SIG_IGN || prior == SIG_ERR) return;
    if (prior == SIG_DFL) {
        default_action(sig);
        return;
    }
    const struct sigaction& action = g_prior_action[sig - 1];
    if (action.sa_flags & SA_SIGINFO) {
        siginfo_t info{};
        info.si_signo = sig;
        action.sa_sigaction(sig, &info, nullptr);
        return;
    }
    prior(sig);
}

void run_chain() {
    tvthread_lock_guard guard(&g_chain_mutex);
    if (proc_type.load() == PFM_PROCESS_SAFE) return;
    if (g_exit_status.load() == -1 && g_chain_state.load() != 1) return;
    g_chain_state.store(0);
    for (int sig = 1; sig < kSigSlots; ++sig) {
        uint32_t bit = 1u << (sig - 1);
        if ((g_chain_mask.load() & bit) == 0) continue;
        g_chain_mask.fetch_and(~bit);
        tvthread_mutex_unlock(&g_chain_mutex);
        run_prior(sig);
        tvthread_mutex_lock(&g_chain_mutex);
    }
}

void handling_begin() {
    pthread_mutex_lock(&g_handling_mutex);
    g_handling = true;
    pfm_signal_handler_tid.store(pthread_self());
    pthread_mutex_unlock(&g_handling_mutex);
}

void handling_end() {
    pthread_mutex_lock(&g_handling_mutex);
    pfm_signal_handler_tid.store(TVTHREAD_INVALID_TID);
    g_handling = false;
    pthread_cond_broadcast(&g_handling_done);
    pthread_mutex_unlock(&g_handling_mutex);
}

void wait_handling_done() {
    pthread_mutex_lock(&g_handling_mutex);
    while (g_handling) pthread_cond_wait(&g_handling_done, &g_handling_mutex);
    pthread_mutex_unlock(&g_handling_mutex);
}

// The catcher for signals the signal thread took: it runs the program's
// handler there and then wakes the main thread. Signals that arrive while
// one is handled wait in the kernel and are taken next.
void catcher(int sig) {
    if (pfm_in_safe_mode()) pfm_assert_fail("!pfm_in_safe_mode() || pfm_is_safemode_signal(sig)", "pfm", __LINE__);
    handling_begin();
    if (tvthread_attached_tid() == TVTHREAD_INVALID_TID) {
        run_prior(sig);
        tvthread_run_tls_destructors();
        handling_end();
        return;
    }
    uint32_t bit = 1u << (sig - 1);
    if ((g_chain_mask.load() & bit) == 0 && proc_type.load() != PFM_PROCESS_SAFE) {
        if (sig == SIGINT || sig == SIGTERM) {
            g_chain_state.store(2);
            g_chain_mask.fetch_or(bit);
        } else if (g_chain_state.load() != 2 && is_function(prior_sigvec[sig - 1].load())) {
            g_chain_state.store(1);
            g_chain_mask.fetch_or(bit);
        }
    }
    pfm_signal_t handler = handler_sigvec[sig - 1].load();
    if (is_function(handler)) handler(sig);
    if (g_chaining.load()) run_chain();
    channel_send(kInterruptStatus);
    tvthread_run_tls_destructors();
    handling_end();
}

// Dispatch on the signal thread, as the runtime would dispatch the handler
// pfm_signal installed.
void dispatch(int sig) {
    pfm_signal_t handler = handler_sigvec[sig - 1].load();
    if (handler == SIG_IGN) return;
    if (handler == SIG_DFL) {
        default_action(sig);
        return;
    }
    if (handler == prior_sigvec[sig - 1].load()) {
        handler(sig);
        return;
    }
    catcher(sig);
}

void* signal_thread_main(void*) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig > 0) dispatch(sig);
    }
    return nullptr;
}

// Fault signals keep direct handlers: the exception filter (a crash dump)
// needs the faulting thread and its registers, and runs first, once per
// process. Then what the process would have done without the filter: the
// handler the program gave pfm_signal, after which the fault stays fatal;
// the disposition from before the framework (a handler of its own, which
// decides, or the default, which ends the process by the signal).
void fault_catcher(int sig, siginfo_t* info, void* ucontext) {
    EXCEPTION_RECORD record;
    seh_record_of_signal(sig, info, ucontext, &record);
    CONTEXT context{sig, info, static_cast<const ucontext_t*>(ucontext)};
    EXCEPTION_POINTERS pointers{&record, &context};
    UnhandledExceptionFilter(&pointers);

    pfm_signal_t handler = handler_sigvec[sig - 1].load();
    const struct sigaction& prior = g_prior_action[sig - 1];
    if (handler == prior_sigvec[sig - 1].load() && is_function(handler)) {
        if (prior.sa_flags & SA_SIGINFO)
            prior.sa_sigaction(sig, info, ucontext);
        else
            prior.sa_handler(sig);
        return;
    }
    tvthread_t before = pfm_signal_handler_tid.exchange(pthread_self());
    if (is_function(handler)) handler(sig);
    pfm_signal_handler_tid.store(before);
    signal(sig, SIG_DFL);
    raise(sig);
}

void default_interrupt_handler(int) {
    if (!pfm_inited.load()) return;
    tvthread_set_raise_status_all(kInterruptStatus);
    channel_send(kInterruptStatus);
}

void run_exit_handlers(int status) {
    tvthread_lock_guard guard(&g_fw_mutex);
    while (on_exit_entry* e = g_on_exit_head) {
        g_on_exit_head = e->next;
        e->handler(status, e->arg);
        free(e);
    }
}

void atexit_handlers() { run_exit_handlers(0); }

// Whether the thread is unwinding an exception or running a handler of one.
// A raise's longjmp from there would leave the rest of the unwinding (the
// destructors) or the end of the handler undone, and the exception with them.
bool in_exception() { return std::uncaught_exceptions() > 0 || std::current_exception() != nullptr; }

// Pending delivery: a recorded exit, else a posted raise, when the inhibit
// count is 0 and no exception is under way (it then waits for the next
// delivery point after it).
void deliver(pfm_tls_block* block) {
    if (block->pfm_inh_count != 0) return;
    int32_t exit_status = g_exit_status.load();
    if (exit_status != -1) {
        if (in_exception()) return;
        pfm_exit(exit_status);
        return;
    }
    int32_t status = tvthread_get_raise_status(block);
    if (status != 0) {
        if (in_exception()) return;
        if (tvthread_is_main_thread()) pfm_empty_notify_channel();
        pfm_raise(status);
    }
}

void install_runtime(int sig, pfm_signal_t handler) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (is_thread_taken(sig)) {
        // Taken by the signal thread with sigwaitinfo: the disposition only
        // tells ignored signals from the rest, which must stay deliverable.
        sa.sa_handler = handler == SIG_IGN ? SIG_IGN : SIG_DFL;
    } else if (handler == SIG_IGN) {
        sa.sa_handler = SIG_IGN;
    } else if (is_fault(sig)) {
        sa.sa_sigaction = fault_catcher;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    } else {
        sa.sa_handler = SIG_DFL;
    }
    sigaction(sig, &sa, nullptr);
}

}  // namespace

IMSG_DEFINE_TABLE(_pfm_ks_msg_table_adr, "ks_lib", "pfm", 19, pfm_texts, pfm_numbers)

pfm_tls_block* pfm_get_tls() { return &t_block; }

int pfm_init() {
    {
        tvthread_lock_guard guard(&g_fw_mutex);
        if (pfm_inited.load()) return 0;
        pfm_inited.store(true);
        tvthread_init();
        g_exit_status.store(-1);
        // The prior handlers are what the process had before the framework
        // first started; a restart after pfm_exit keeps them.
        bool first = !g_prior_read;
        g_prior_read = true;
        for (int sig = 1; sig < kSigSlots; ++sig) {
            pfm_signal_t prior = SIG_IGN;
            if (!first) {
                prior = prior_sigvec[sig - 1].load();
            } else if (is_supported(sig)) {
                struct sigaction old {};
                if (sigaction(sig, nullptr, &old) == 0) {
                    g_prior_action[sig - 1] = old;
                    prior = old.sa_handler;  // for a three-argument handler, its address
                } else {
                    g_prior_action[sig - 1].sa_handler = SIG_IGN;
                }
            }
            prior_sigvec[sig - 1].store(prior);
            handler_sigvec[sig - 1].store(is_supported(sig) ? prior : SIG_DFL);
        }
        g_chain_mask.store(0);
        g_exit_fn.store(exit);
    }
    if (proc_type.load() != PFM_PROCESS_SAFE) {
        pfm_signal(SIGINT, default_interrupt_handler);
        pfm_signal(SIGTERM, default_interrupt_handler);
        // Faults reach the exception filter, whatever handles them after it.
        for (int sig : {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS}) pfm_signal(sig, handler_sigvec[sig - 1].load());
        std::call_once(g_atexit_once, [] { atexit(atexit_handlers); });
        int expected = PFM_PROCESS_INVALID;
        proc_type.compare_exchange_strong(expected, PFM_PROCESS_NORMAL);
        if (tvthread_try_attach_lib() != 0) pfm_assert_fail("tvthread_try_attach_lib() == 0", "pfm", __LINE__);
    }
    return 0;
}

int pfm_proc_init(int type) {
    if (type == PFM_PROCESS_INVALID) pfm_assert_fail("proc_type != PFM_PROCESS_INVALID", "pfm", __LINE__);
    if (proc_type.load() != PFM_PROCESS_INVALID) return 0;
    proc_type.store(type);
    if (type == PFM_PROCESS_CHAIN) g_chaining.store(true);
    if (type == PFM_PROCESS_SAFE && pfm_inited.load()) pfm_assert_fail("pfm_inited == 0", "pfm", __LINE__);
    return pfm_init();
}

int pfm_in_safe_mode() { return proc_type.load() == PFM_PROCESS_SAFE; }

int pfm_signal_thread_start() {
    std::call_once(g_sigthread_once, [] {
        signal(SIGPIPE, SIG_IGN);
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
        int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
        if (err == 0) {
            // The channel exists before any signal can be taken, so that no
            // wake-up is lost.
            {
                std::lock_guard<std::mutex> lock(g_chan_mutex);
                channel_make_locked();
            }
            pthread_t thread;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            err = pthread_create(&thread, &attr, signal_thread_main, nullptr);
            pthread_attr_destroy(&attr);
        }
        g_sigthread_result = err;
    });
    return g_sigthread_result;
}

void pfm_on_exit(pfm_exit_handler_t handler, void* arg) {
    pfm_init();
    auto* entry = static_cast<on_exit_entry*>(malloc(sizeof(on_exit_entry)));
    if (entry == nullptr)
        pfm_assert_fail("(new = (struct on_exit_entry *)malloc(sizeof(struct on_exit_entry))) != NULL", "pfm",
                        __LINE__);
    tvthread_lock_guard guard(&g_fw_mutex);
    *entry = {handler, arg, g_on_exit_head};
    g_on_exit_head = entry;
}

void pfm_exit(int status) {
    if (on_signal_thread()) {
        tvthread_lock_guard guard(&g_exit_mutex);
        g_exit_status.store(status);
        return;
    }
    if (!pfm_inited.load()) pfm_init();
    if (!tvthread_is_main_thread()) tvthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(status)));

    run_exit_handlers(status);
    {
        tvthread_lock_guard guard(&g_exit_mutex);
        g_exit_status.store(status);
    }
    int type = proc_type.load();
    if (type == PFM_PROCESS_CHAIN) {
        for (int sig = 1; sig < kSigSlots; ++sig)
            if (is_supported(sig)) pfm_signal(sig, prior_sigvec[sig - 1].load());
        run_chain();
    }
    pfm_exit_fn_t fn = g_exit_fn.load();
    if ((type == PFM_PROCESS_CHAIN || type == PFM_PROCESS_SAFE) && fn == exit) return;

    tvthread_leave_critical_section_all();
    if (tvthread_is_main_thread()) pfm_empty_notify_channel();
    channel_close();
    // The thread handling a signal finishes its catcher before the process ends.
    if (!on_signal_thread()) wait_handling_done();
    pfm_signal_handler_tid.store(TVTHREAD_INVALID_TID);
    proc_type.store(PFM_PROCESS_INVALID);
    g_chaining.store(false);
    pfm_inited.store(false);
    // Statuses above 255 would reach the parent cut to their low byte, and a
    // failure such as 256 would read as success: the runtime exit gets 255.
    fn(fn == exit && (status < 0 || status > 255) ? 255 : status);
}

pfm_exit_fn_t pfm_set_exit(pfm_exit_fn_t fn) {
    tvthread_lock_guard guard(&g_fw_mutex);
    return g_exit_fn.exchange(fn);
}

pfm_signal_t pfm_signal(int sig, pfm_signal_t handler) {
    if (pfm_in_safe_mode()) pfm_assert_fail("!pfm_in_safe_mode() || pfm_is_safemode_signal(sig)", "pfm", __LINE__);
    if (!pfm_inited.load()) pfm_init();
    if (sig < 1 || sig >= kSigSlots || !is_supported(sig)) return SIG_ERR;
    tvthread_lock_guard guard(&g_fw_mutex);
    install_runtime(sig, handler);
    return handler_sigvec[sig - 1].exchange(handler);
}

int pfm_proc_asignals(int how, ...) {
    if (!((how == SIG_BLOCK) || (how == SIG_UNBLOCK)))
        pfm_assert_fail("(how == SIG_BLOCK) || (how == SIG_UNBLOCK)", "pfm", __LINE__);
    return 0;
}

void pfm_notify_tv_thread(int status) {
    if (!pfm_inited.load()) return;
    tvthread_set_raise_status_all(status);
    channel_send(status);
}

int pfm_get_notify_channel() {
    int fd = raise_socket.load();
    if (fd >= 0) return fd;
    tvthread_lock_guard guard(&g_fw_mutex);
    std::lock_guard<std::mutex> lock(g_chan_mutex);
    channel_make_locked();
    return raise_socket.load();
}

void pfm_empty_notify_channel() {
    int fd = raise_socket.load();
    if (fd < 0) return;
    for (;;) {
        int32_t value = 0;
        ssize_t n = recv(fd, &value, sizeof(value), MSG_DONTWAIT);
        if (n <= 0 || value <= 0) break;
    }
}

void pfm_raise(int status) {
    if (on_signal_thread()) {
        if (pfm_inited.load()) {
            tvthread_set_raise_status_all(status);
            channel_send(status);
        }
        return;
    }
    pfm_tls_block* block = pfm_get_tls();
    cl_rec* rec = block->cl_rec_root;
    if (rec == nullptr) {
        pfm_exit(status);
        return;
    }
    if (!tvthread_equal(tvthread_self(), rec->thr_id))
        pfm_assert_fail("tvthread_equal(tvthread_self(), cl_rec_root->thr_id)", "pfm", __LINE__);
    tvthread_clear_raise_status(block);
    longjmp(rec->jmpbuf, status);
}

int pfm_cleanup_start(cl_rec* rec, int inhibit) {
    pfm_tls_block* block = pfm_get_tls();
    int32_t inh = block->pfm_inh_count;
    int32_t inh_susp = block->pfm_inh_susp;
    cl_rec* root = block->cl_rec_root;
    // A raise pending now goes to the records armed before this one. The
    // signal thread never unwinds, so it delivers nothing.
    if (!on_signal_thread()) deliver(block);

    if (rec->status == 0) {
        if (root != nullptr && !tvthread_equal(root->thr_id, tvthread_self()))
            pfm_assert_fail("tvthread_equal(cl_rec_root->thr_id, tvthread_self())", "pfm", __LINE__);
        rec->thr_id = tvthread_self();
        rec->inh = inh;
        rec->inh_susp = inh_susp;
        if (inhibit != 0) pfm_inhibit();
        if (rec->magic == MAGIC_SET)
            for (cl_rec* cl_tmp = block->cl_rec_root; cl_tmp; cl_tmp = cl_tmp->outer)
                if (cl_tmp == rec) pfm_assert_fail("cl_tmp != cl_rec", "pfm", __LINE__);
        rec->outer = root;
        rec->magic = MAGIC_SET;
        block->cl_rec_root = rec;
        block->pfm_inh_count = inh;
        block->pfm_inh_susp = inh_susp;
        return 0;
    }
    if (rec->status < 0) {
        block->pfm_inh_count = inh;
        block->pfm_inh_susp = inh_susp;
        block->cl_rec_root = root;
        return rec->status;
    }
    if (!(rec == block->cl_rec_root && rec->magic == MAGIC_SET))
        pfm_assert_fail("cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET", "pfm", __LINE__);
    if (!tvthread_equal(tvthread_self(), rec->thr_id))
        pfm_assert_fail("tvthread_equal(tvthread_self(), cl_rec->thr_id)", "pfm", __LINE__);
    if (!(block->pfm_inh_count >= rec->inh)) pfm_assert_fail("pfm_inh_count >= cl_rec->inh", "pfm", __LINE__);
    if (!(block->pfm_inh_susp >= rec->inh_susp)) pfm_assert_fail("pfm_inh_susp >= cl_rec->inh_susp", "pfm", __LINE__);
    rec->magic = MAGIC_TRIPPED;
    block->cl_rec_root = rec->outer;
    block->pfm_inh_count = rec->inh + 1;
    block->pfm_inh_susp = rec->inh_susp;
    return rec->status;
}

int pfm_cleanup_rls(cl_rec* rec) {
    pfm_tls_block* block = pfm_get_tls();
    if (!(rec == block->cl_rec_root && rec->magic == MAGIC_SET))
        pfm_assert_fail("cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET", "pfm", __LINE__);
    int type = proc_type.load();
    if (type == PFM_PROCESS_CHAIN || type == PFM_PROCESS_SAFE) pfm_test_raise(block);
    rec->magic = MAGIC_TRIPPED;
    block->cl_rec_root = rec->outer;
    return 0;
}

int pfm_cleanup_reset(cl_rec* rec) {
    pfm_tls_block* block = pfm_get_tls();
    if (rec->magic != MAGIC_TRIPPED) pfm_assert_fail("cl_rec->magic == MAGIC_TRIPPED", "pfm", __LINE__);
    int type = proc_type.load();
    if (type == PFM_PROCESS_CHAIN || type == PFM_PROCESS_SAFE) pfm_test_raise(block);
    rec->magic = MAGIC_SET;
    rec->outer = block->cl_rec_root;
    block->cl_rec_root = rec;
    pfm_enable();
    return 0;
}

void pfm_inhibit() {
    if (on_signal_thread()) return;
    pfm_tls_block* block = pfm_get_tls();
    deliver(block);
    ++block->pfm_inh_count;
}

void pfm_enable() {
    if (on_signal_thread()) return;
    pfm_tls_block* block = pfm_get_tls();
    --block->pfm_inh_count;
    if (block->pfm_inh_count < 0) pfm_assert_fail("inh_count >=0", "pfm", __LINE__);
    deliver(block);
}

void pfm_inhibit_undelivered() {
    if (on_signal_thread()) return;
    ++pfm_get_tls()->pfm_inh_count;
}

void pfm_enable_undelivered() {
    if (on_signal_thread()) return;
    pfm_tls_block* block = pfm_get_tls();
    --block->pfm_inh_count;
    if (block->pfm_inh_count < 0) pfm_assert_fail("inh_count >=0", "pfm", __LINE__);
}

void pfm_inhibit_suspend() { pfm_test_raise(nullptr); }

void pfm_enable_suspend() { pfm_test_raise(nullptr); }

int pfm_inhibit_count() { return pfm_get_tls()->pfm_inh_count; }

int pfm_inhibit_suspend_count() { return pfm_get_tls()->pfm_inh_susp; }

void pfm_test_raise(pfm_tls_block* block) {
    if (on_signal_thread()) return;
    deliver(block ? block : pfm_get_tls());
}

int pfm_select_inhibited(int nfds, sock_fd_set* readfds, sock_fd_set* writefds, sock_fd_set* exceptfds,
                         const struct timeval* timeout) {
    if (!TVTHREAD_IS_MAIN_THREAD()) pfm_assert_fail("TVTHREAD_IS_MAIN_THREAD()", "pfm", __LINE__);
    if (pfm_get_tls()->pfm_inh_count != 1) pfm_assert_fail("pfm_inh_count == 1", "pfm", __LINE__);
    int channel = pfm_get_notify_channel();
    sock_fd_set local;
    if (readfds == nullptr) {
        sock_fd_zero(&local);
        readfds = &local;
    }
    sock_fd_set_add(channel, readfds);  // nothing when present or full
    errno = 0;
    int n = sock_select(nfds, readfds, writefds, exceptfds, timeout);
    if (n > 0 && sock_fd_isset(channel, readfds)) {
        pfm_empty_notify_channel();
        errno = EINTR;
        return -1;
    }
    return n;
}

void pfm_assert_fail(const char* expression, const char* file, int line) {
    // Raises stay deferred on the way out: a pending raise delivered while
    // the failure is printed would unwind past the contradiction instead of
    // ending the process.
    ++pfm_get_tls()->pfm_inh_count;
    if (t_fatal_depth++ == 0) imsg_print(IMSG_KIND_ERROR, _pfm_ks_msg_table_adr(), 1, expression, file, line);
    pfm_abort(expression, file, line);
}

void pfm_panic(const char* file, int line) {
    ++pfm_get_tls()->pfm_inh_count;
    if (t_fatal_depth++ == 0) imsg_print(IMSG_KIND_ERROR, _pfm_ks_msg_table_adr(), 0, file, line);
    pfm_abort("*** Panic ***", file, line);
}

void pfm_abort(const char* message, const char* file, int line) {
    uintptr_t words[EXCEPTION_MAXIMUM_PARAMETERS] = {};
    uint32_t nwords;
    {
        tvthread_lock_guard guard(&g_fw_mutex);
        int n = snprintf(g_abort_buffer, sizeof(g_abort_buffer), "pfm_abort: %s at '%s':%d", message ? message : "",
                         file ? file : "", line);
        size_t len = n < 0 ? 0
                           : (static_cast<size_t>(n) < sizeof(g_abort_buffer) ? static_cast<size_t>(n)
                                                                              : sizeof(g_abort_buffer) - 1);
        nwords = static_cast<uint32_t>((len + 3) / 4);
        uint32_t kept = nwords < EXCEPTION_MAXIMUM_PARAMETERS ? nwords : EXCEPTION_MAXIMUM_PARAMETERS;
        for (uint32_t i = 0; i < kept; ++i) {
            uint32_t w = 0;
            memcpy(&w, g_abort_buffer + 4 * i, sizeof(w));
            words[i] = w;
        }
    }
    RaiseException(PFM_FATAL_EXCEPTION, 0, nwords, words);
}

const char* pfm_abort_text() { return g_abort_buffer; }

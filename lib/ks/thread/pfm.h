// The process framework: exit handlers, signals, raises with cleanup records,
// the raise-inhibit count, the notification channel and the fatal paths.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "lib/ks/thread/imsg_table.h"
#include "lib/ks/thread/tvthread.h"

// Process types.
enum {
    PFM_PROCESS_INVALID = 0,
    PFM_PROCESS_NORMAL = 1,  // the type every program of the system uses
    PFM_PROCESS_CHAIN = 2,   // handlers that existed before the framework also run
    PFM_PROCESS_SAFE = 3,    // no signal handling at all
};

// The framework's per-thread block.
struct pfm_tls_block {
    tvthread_state* state;       // cached state record of the thread
    struct cl_rec* cl_rec_root;  // innermost armed cleanup record
    int32_t pfm_inh_count;       // raises are delivered only while 0
    int32_t pfm_inh_susp;
};

// The calling thread's framework block, made on first use; never null.
pfm_tls_block* pfm_get_tls();

// ---------------------------------------------------------------------------
// Raises and cleanup records.
//
// A raise unwinds with longjmp: it runs no C++ destructor. Contract for code
// that arms a record:
//  - arm it with PFM_CLEANUP_START in the function that owns the record, and
//    release it (pfm_cleanup_rls) before that function returns;
//  - between arming and release, a raise can come back from pfm_raise and
//    from any call that delivers pending raises (pfm_enable, pfm_inhibit,
//    pfm_test_raise, the arming of an inner record, imsg_print ...), but
//    none while an exception is being unwound or handled. Every
//    frame between the arming function and such a call, and every local of
//    the arming function alive across it, must be trivially destructible
//    (plain C data: no std::string, no guards, no unique_ptr);
//  - a local of the arming function that is changed after arming and read
//    after a raise came back must be volatile.
// Code that holds C++ objects calls into such regions only through a
// function of its own that keeps to these rules, or defers raises around
// them (pfm_inhibit / pfm_enable, or any counted library mutex held).
// ---------------------------------------------------------------------------

#define MAGIC_SET 0xFA01BEEFu
#define MAGIC_TRIPPED 0x05FE4110u

struct cl_rec {
    uint32_t magic;
    cl_rec* outer;  // the record innermost when this one was armed
    jmp_buf jmpbuf;
    int32_t inh;       // inhibit count at arming
    int32_t inh_susp;  // suspended-inhibit count at arming
    tvthread_t thr_id;
    int32_t status;  // what setjmp returned: 0 arming, else the raised status
};

// 0 when armed, else the status raised to this record (the record is then
// tripped and the thread's inhibit count is its count at arming plus one).
// Use through PFM_CLEANUP_START so that setjmp runs in the caller's frame.
// A nonzero inhibit leaves no lasting mark (the count read on entry is put
// back when arming); pass 0.
int pfm_cleanup_start(cl_rec* rec, int inhibit);
#define PFM_CLEANUP_START(rec, inhibit) (((rec)->status = setjmp((rec)->jmpbuf)), pfm_cleanup_start((rec), (inhibit)))
int pfm_cleanup_rls(cl_rec* rec);    // rec must be the innermost armed record; 0
int pfm_cleanup_reset(cl_rec* rec);  // re-arms a tripped record, then pfm_enable(); 0

// Unwinds the caller to its innermost record; with none, pfm_exit(status).
// On the signal thread it posts the status to every thread instead.
void pfm_raise(int status);

void pfm_inhibit();
void pfm_enable();  // below 0 is an assertion failure
// As pfm_inhibit and pfm_enable without delivering: a pending raise waits for
// the thread's next delivery point. For code that may run in a destructor or
// a catch handler, where a raise would unwind past the rest of the object or
// the exception (see pfm_deferral).
void pfm_inhibit_undelivered();
void pfm_enable_undelivered();
void pfm_inhibit_suspend();
void pfm_enable_suspend();
int pfm_inhibit_count();
int pfm_inhibit_suspend_count();
// Delivers a recorded exit or a posted raise when the inhibit count is 0;
// block is the caller's framework block or null.
void pfm_test_raise(pfm_tls_block* block);

// Defers raises while it lives and ends the deferral without delivering: a
// raise posted meanwhile waits for the thread's next delivery point, so that
// none comes back from the destructor. The start delivers a pending raise
// as pfm_inhibit does.
class pfm_deferral {
public:
    pfm_deferral() { pfm_inhibit(); }
    ~pfm_deferral() { pfm_enable_undelivered(); }
    pfm_deferral(const pfm_deferral&) = delete;
    pfm_deferral& operator=(const pfm_deferral&) = delete;
};

// ---------------------------------------------------------------------------
// Start, exit and signals.
// ---------------------------------------------------------------------------

typedef void (*pfm_signal_t)(int);
typedef void (*pfm_exit_handler_t)(int status, void* arg);
typedef void (*pfm_exit_fn_t)(int status);

int pfm_init();  // once; makes the caller the main thread unless in safe mode
int pfm_proc_init(int type);
int pfm_in_safe_mode();

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, ignores
// SIGPIPE and starts the signal thread that takes those four with sigwaitinfo
// and runs their handlers there (never in signal context). Call before any
// other thread exists, so that every thread inherits the mask. Later calls do
// nothing. 0, or the error of the failing call.
int pfm_signal_thread_start();

// Registers handler(status, arg) to run, newest first, when the process exits
// through pfm_exit (or the runtime's exit).
void pfm_on_exit(pfm_exit_handler_t handler, void* arg);
// Main thread: runs the exit handlers and ends the process. Another thread:
// ends only that thread. The signal thread: records the status for the main
// thread's next delivery point and returns. The runtime exit receives 255 for
// a status outside 0..255, so that no failure reaches the parent as success.
void pfm_exit(int status);
pfm_exit_fn_t pfm_set_exit(pfm_exit_fn_t fn);  // returns the previous one

// Installs SIG_DFL, SIG_IGN or a handler called with the signal number;
// returns the previously installed one. SIGINT, SIGTERM, SIGHUP and SIGQUIT
// handlers run on the signal thread; fault signals keep direct handlers,
// which first hand the fault to the exception filter (UnhandledExceptionFilter,
// platform/seh.h), also for SIG_DFL and the handlers from before pfm_init.
pfm_signal_t pfm_signal(int sig, pfm_signal_t handler);
int pfm_proc_asignals(int how, ...);  // how: SIG_BLOCK or SIG_UNBLOCK; 0
// Posts status to every thread and wakes the main thread; nothing before pfm_init.
void pfm_notify_tv_thread(int status);

// The notification channel's read end (made on first use); the main thread's
// select watches it so that a signal interrupts the wait.
int pfm_get_notify_channel();
// Reads the channel until it is empty (main thread).
void pfm_empty_notify_channel();

// ---------------------------------------------------------------------------
// Fatal paths: they print, then raise the fatal structured exception
// 0xCCCCDEAD: the installed exception filter runs, then the process aborts.
// ---------------------------------------------------------------------------

#define PFM_FATAL_EXCEPTION 0xCCCCDEADu

[[noreturn]] void pfm_assert_fail(const char* expression, const char* file, int line);
[[noreturn]] void pfm_panic(const char* file, int line);
// Formats "pfm_abort: %s at '%s':%d" (cut to 2047 characters) into the abort
// buffer and raises the fatal exception with the text as its arguments.
[[noreturn]] void pfm_abort(const char* message, const char* file, int line);

#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, __FILE__, __LINE__))

// Catalog "ks_lib", module "pfm", set 19.
const imsg_msg_table_t* _pfm_ks_msg_table_adr();

// ---------------------------------------------------------------------------
// The event loop's wait.
// ---------------------------------------------------------------------------

struct sock_fd_set;
// Main thread, with exactly one inhibit level. Adds the notification channel
// to readfds (unless present or the set is full) and waits as sock_select;
// when the channel woke the wait it is emptied and the result is -1 with
// errno EINTR.
int pfm_select_inhibited(int nfds, sock_fd_set* readfds, sock_fd_set* writefds, sock_fd_set* exceptfds,
                         const struct timeval* timeout);

// The abort buffer's text (for tests and crash dumps).
const char* pfm_abort_text();

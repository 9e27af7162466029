// The event loop of the main thread: timers fired in due-time order and
// handlers for sockets that become readable, writable or exceptional, with
// one select at a time. Other threads may schedule, cancel, register and ask
// the loop to stop; none of that wakes a waiting loop by itself (register a
// read handler on a sysutl_pipe and write to its other end for that).
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "lib/ks/thread/imsg_table.h"
#include "platform/sockset.h"

typedef void (*rt_callback_t)(void* arg);
typedef void (*rt_fd_callback_t)(int fd, void* arg);
// `ready` is the loop's scratch set: the members of the registered set that
// are ready; valid only during the call.
typedef void (*rt_fd_set_callback_t)(sock_fd_set* ready, void* arg);

inline constexpr uint16_t RT_EVENT_MAGIC_SCHEDULED = 0x7ACE;
inline constexpr uint16_t RT_EVENT_MAGIC_DONE = 0x8531;

// A timer record; a timer handle is its address.
struct rt_event {
    rt_event* next;  // later due time
    rt_event* prev;
    struct timeval due;  // wall-clock time since 1970
    rt_callback_t callback;
    void* arg;
    uint16_t magic;           // RT_EVENT_MAGIC_SCHEDULED while scheduled
    uint16_t caller_storage;  // 1 when built in storage given to rt_sched_int
};

// Handler kinds of rt_handle_fd / rt_unhandle_fd.
enum {
    RT_FD_READ = 0,
    RT_FD_WRITE = 1,
    RT_FD_EXCEPT = 2,
    RT_FD_READ2 = 3,    // a second read list, walked after the first
    RT_FD_WRITE2 = 4,   // shares the write list with RT_FD_WRITE
    RT_FD_IGNORED = 5,  // accepted, registers nothing
};
// Kinds of rt_handle_fd_set / rt_unhandle_fd_set: RT_FD_READ, RT_FD_WRITE,
// RT_FD_EXCEPT.

// Most entries one descriptor list holds.
inline constexpr int RT_MAX_FD_ENTRIES = 1023;

// --- Timers (any thread) -------------------------------------------------------
// Each returns the handle, or null after printing "Malloc failed" when no
// record could be had.

// Due at now + delay.tv_sec (now's microseconds kept; delay.tv_usec ignored).
rt_event* rt_sched(rt_callback_t callback, void* arg, struct timeval delay);
// Due at *when.
rt_event* rt_sched_abs(rt_callback_t callback, void* arg, const struct timeval* when);
// Due at now + *timeout (microseconds carried); 0 <= timeout->tv_sec < now's
// seconds, else an assertion failure.
rt_event* rt_sched_rel(rt_callback_t callback, void* arg, const struct timeval* timeout);
// As rt_sched, but the record is built in the caller's storage (at least
// sizeof(rt_event) bytes, suitably aligned, else an assertion failure), which
// must stay valid while scheduled; returns storage.
rt_event* rt_sched_int(rt_callback_t callback, void* arg, struct timeval delay, void* storage, size_t storage_size);
// 1 when the timer was scheduled and is now cancelled; 0 when it had already
// fired or been cancelled. The loop takes a timer off its list before calling
// it, and rt_sched reuses such loop-made records, so a handle kept after its
// timer fired or was cancelled may name a newer timer of another caller, which
// this would cancel: drop a handle once its timer fired, or schedule it in
// storage of one's own (rt_sched_int), which only that caller reuses.
int rt_unsched(rt_event* handle);
// Cancels and schedules the same callback delay.tv_sec seconds from now; the
// new handle, or null when the handle was not scheduled.
rt_event* rt_resched(rt_event* handle, struct timeval delay);

// The time timers are due by: date_get_timeval, unless a test set a clock.
void rt_get_time(struct timeval* now);

// --- Descriptor handlers (any thread) ------------------------------------------

// Calls callback(fd, arg) from the loop when fd is ready for the kind. 1 when
// registered (kind 5: registers nothing); 0 when the list already holds
// RT_MAX_FD_ENTRIES or memory ran out. A bad kind is fatal; fd already in the
// same list is an assertion failure.
int rt_handle_fd(int kind, rt_fd_callback_t callback, int fd, void* arg);
// 1 when an entry for fd was removed (and for kind 5), 0 when none was found.
int rt_unhandle_fd(int kind, int fd);
// Calls callback(ready members of *set, arg) from the loop. The set stays the
// caller's and must stay valid while registered. 1, or 0 when memory ran out;
// a kind other than 0, 1, 2 is fatal; a set already registered for the kind is
// an assertion failure.
int rt_handle_fd_set(int kind, rt_fd_set_callback_t callback, sock_fd_set* set, void* arg);
// 1 when the entry for set was removed, else 0.
int rt_unhandle_fd_set(int kind, sock_fd_set* set);
// Always 1: every descriptor number is acceptable.
int rt_fd_validate_max_fd(int fd);

// --- Running (main thread only, else an assertion failure) ----------------------

// Runs passes until rt_shutdown, then clears the request and returns.
void rt_run();
// One pass of descriptor handling without waiting and without timers.
void rt_poll();
// Asks rt_run to return after its current pass (any thread).
void rt_shutdown();
// Nothing to set up; kept for callers that initialise every module.
void rt_init();

// --- The RPC server runtime's worker threads -----------------------------------

// The RPC server runtime's thread settings. The RPC library, which lies above
// this one, installs them; until it has, every request is refused.
struct rt_rpc_server {
    // ks_rpc_control: request, pointer to an int; 1 done, 0 refused.
    int (*control)(int request, void* info);
    // ks_svc_setup_threads: starts the worker pool when threaded mode is on.
    bool (*setup_threads)();
};
// server must stay valid for the life of the process; null uninstalls.
void rt_set_rpc_server(const rt_rpc_server* server);

// n < 0: 1. Else switches the RPC server's multithread mode to (n != 0), sets
// its thread count to n in that mode and starts the pool; 0, or 1 after an
// error message.
int rt_set_worker_threads(int n);
// 0 and the RPC server's thread count (0 when single-threaded) in *count_out,
// or 1 after an error message.
int rt_get_worker_threads(int* count_out);

// The module's message table (catalog "ks_lib", module "rt", set 15).
const imsg_msg_table_t* _rt_ks_msg_table_adr();

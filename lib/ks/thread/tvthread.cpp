// The thread library over POSIX threads.
#include "lib/ks/thread/tvthread.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "lib/ks/thread/date_clock.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/nt/ntutil.h"
#include "platform/process.h"
#include "platform/timefmt.h"

namespace {

// One slot stays unused: with 100 slots the limit is 99. Deleted keys keep their slot, so the
// limit applies to keys made during the life of the process, not to live ones.
constexpr int kKeySlots = 100;
constexpr int kKeyLimit = kKeySlots - 1;
constexpr size_t kMinStack = 1048576;
constexpr size_t kTraceBuffer = 4096;

// One key made by tvthread_key_create. Entries are appended and not reused. The deleted mark keeps
// the destructor from being run for a key that is gone.
struct key_entry {
    tvthread_key_t key;
    void (*destructor)(void*);
    bool deleted;
};

// The records carry the links themselves and stand in order of registration. Both ends are null
// when the list is empty.
struct state_list {
    tvthread_state* first;
    tvthread_state* last;
};

std::once_flag g_init_once;
// Lets tvthread_get_raise_status skip the call of tvthread_init once the start is complete.
std::atomic<bool> g_inited{false};
std::atomic<bool> g_tracing{false};
// The thread that counts as the main thread, or TVTHREAD_INVALID_TID. The attach calls and the
// critical section set it; the outermost leave clears it.
std::atomic<tvthread_t> tvthread_lib_attached_tid{TVTHREAD_INVALID_TID};

// Guards the state list and the key table; never held while a caller's code runs.
tvthread_mutex_t g_state_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_NOT_COUNTED);
state_list tvthread_state_list = {nullptr, nullptr};
key_entry g_keys[kKeySlots];
std::atomic<int> g_key_count{0};

// Of the kind that is not counted, so being in the critical section does not raise the thread's
// inhibit count.
tvthread_mutex_t g_critical_section = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_NOT_COUNTED);
#define CRITICAL_SECTION_RECUR_COUNT (g_critical_section.recursion_count)

// A registered thread's record is tied to this key, whose destructor
// unregisters the thread when it ends, however it ends: Linux reuses thread
// ids and handles at once, and a new thread must never inherit a record.
pthread_key_t g_state_key;
std::once_flag g_state_key_once;

// Set once the thread's record has been dropped at its end: destructors that
// run later must not register it again.
thread_local bool t_ending = false;
// The thread's cached id; 0 means that it has not been asked for yet.
thread_local uint32_t t_self_id = 0;

#define TVTHREAD_LIST_FIRST(l) ((l)->first)
#define TVTHREAD_LIST_LAST(l) ((l)->last)

void state_key_destructor(void* value);

// Ends the process on failure: without the key, records of ended threads would stay in the list
// for a later thread with the same handle to find.
void make_state_key() {
    if (pthread_key_create(&g_state_key, state_key_destructor) != 0) {
        static const char text[] = "tvthread: unable to create the thread state key\n";
        (void)!write(2, text, sizeof(text) - 1);
        abort();
    }
}

pthread_key_t state_key() {
    std::call_once(g_state_key_once, make_state_key);
    return g_state_key;
}

// With tracing off a trace is one flag test: its arguments are not evaluated.
#define trace(...)                                                              \
    do {                                                                        \
        if (g_tracing.load(std::memory_order_relaxed)) trace_line(__VA_ARGS__); \
    } while (0)

// Puts prefix and message together in one buffer and hands them over in a single write, so that a
// line does not go out in pieces.
void vtrace(const char* format, va_list args) {
    char buf[kTraceBuffer];
    char clock_text[32];
    timefmt_local_fraction(nullptr, "%H:%M:%S", 3, clock_text, sizeof(clock_text));
    int n = snprintf(buf, sizeof(buf), ">>> %s (tvthread): [P%u][T%lu]", clock_text, static_cast<unsigned>(getpid()),
                     static_cast<unsigned long>(tvthread_self_id()));
    if (n < 0) return;
    // snprintf returns the length it wanted, not the length it stored, so both lengths are
    // clipped. With a prefix of 50 bytes 4046 are left; a message of 5000 then stores 4045 and
    // used ends at 4095, leaving out the closing zero.
    size_t used = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
    int m = vsnprintf(buf + used, sizeof(buf) - used, format, args);
    if (m > 0) used += static_cast<size_t>(m) < sizeof(buf) - used ? static_cast<size_t>(m) : sizeof(buf) - used - 1;
    (void)!write(2, buf, used);
}

// The attribute makes the compiler check arguments against the format, for uses of the trace macro
// as well.
__attribute__((format(printf, 1, 2))) void trace_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vtrace(format, args);
    va_end(args);
}

// The library's own assertion: written straight to standard error, never
// through the message layer, which itself stands on this library.
[[noreturn]] void lib_assert_fail(const char* expression, int line) {
    char buf[kTraceBuffer];
    int n = snprintf(buf, sizeof(buf), "tvthread assertion fail: [%lu] %s at 'tvthread':%d\n",
                     static_cast<unsigned long>(tvthread_self_id()), expression, line);
    if (n > 0) (void)!write(2, buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
    abort();
}

// The text is the argument as written, with macros in it not expanded, so a failure shows
// CRITICAL_SECTION_RECUR_COUNT > 0 and not the field behind it.
#define TVTHREAD_ASSERT(expr) ((expr) ? (void)0 : lib_assert_fail(#expr, __LINE__))

// The error text for a trace. A failure met while the text is being made
// (the message layer takes library mutexes too) falls back to the runtime's
// own text instead of recursing.
thread_local bool t_in_err_text = false;

const char* err_text(int err) {
    if (t_in_err_text) return strerror(err);
    t_in_err_text = true;
    const char* text = imsg_strerror(err);
    t_in_err_text = false;
    return text;
}

// Appends at the end. The caller holds g_state_mutex, and rec must not be in the list yet.
void list_link(tvthread_state* rec) {
    rec->prev = tvthread_state_list.last;
    rec->next = nullptr;
    if (tvthread_state_list.last)
        tvthread_state_list.last->next = rec;
    else
        tvthread_state_list.first = rec;
    tvthread_state_list.last = rec;
}

// A record at an end of the list has no neighbour there, so the list's own pointer moves instead;
// for a sole record both become null. The caller holds g_state_mutex and still owns rec
// afterwards.
void list_unlink(tvthread_state* rec) {
    if (rec->prev)
        rec->prev->next = rec->next;
    else
        tvthread_state_list.first = rec->next;
    if (rec->next)
        rec->next->prev = rec->prev;
    else
        tvthread_state_list.last = rec->prev;
    rec->prev = rec->next = nullptr;
}

// Caller holds g_state_mutex.
tvthread_state* list_find(tvthread_t thread) {
    // A walk through all records. Threads that are bound avoid it by using the pointer in their
    // own block.
    for (tvthread_state* s = tvthread_state_list.first; s; s = s->next)
        if (pthread_equal(s->thread, thread)) return s;
    return nullptr;
}

// Ties the calling thread's record to its block and to the state key.
void bind_self(tvthread_state* rec) {
    // The two ties serve different ends: the block gives tvthread_get_raise_status its quick path,
    // and the non-null key value makes the package call state_key_destructor when the thread ends.
    pfm_get_tls()->state = rec;
    pthread_setspecific(state_key(), rec);
}

// Drops the calling thread's record: called when the thread ends.
void drop_self() {
    // Must come first. With state null and the flag unset, tvthread_get_raise_status called from a
    // later destructor would register the thread again; with the flag set it returns 0.
    t_ending = true;
    pfm_tls_block* block = pfm_get_tls();
    block->state = nullptr;
    tvthread_remove_state(pthread_self());
}

void state_key_destructor(void*) { drop_self(); }

// Carries the caller's function and argument to the new thread, which frees it. If no thread could
// be made, tvthread_create frees it.
struct start_packet {
    void* (*start)(void*);
    void* arg;
};

void* start_trampoline(void* p) {
    // Copied and freed before start is called, because start may end the thread without coming
    // back here.
    start_packet packet = *static_cast<start_packet*>(p);
    delete static_cast<start_packet*>(p);
    // The creator registered this thread under the state-list mutex before
    // releasing it, so the record is found here; binding it makes the
    // thread's end drop it.
    tvthread_get_raise_status(nullptr);
    return packet.start(packet.arg);
}

void lock_trace_try(bool is_try, tvthread_mutex_t* mutex) {
    if (is_try) trace("pthread_mutex_trylock mutex %u\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex)));
}

// Makes a recursive mutex out of a native lock that is not. The holder is known by owner and
// raises recursion_count; other callers go to the native lock and fill in both fields once they
// have it. Returns 0 or the native error, such as EBUSY for a try on a mutex held by another
// thread.
int lock_impl(tvthread_mutex_t* mutex, bool is_try) {
    lock_trace_try(is_try, mutex);
    uint32_t self = tvthread_self_id();
    // A relaxed load is enough. A thread's id is stored here by that thread alone and cleared
    // before its release, so what other threads write can't look like self.
    if (mutex->owner.load(std::memory_order_relaxed) == self) {
        ++mutex->recursion_count;
        trace("Mutex %u is locked for %d times\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex)),
              mutex->recursion_count);
        return 0;
    }
    bool counted = mutex->lock_kind == TVTHREAD_MUTEX_COUNTED;
    // Raised before the lock is taken, so that there is no moment at which the mutex is held but
    // not counted. The error path takes it back.
    if (counted) ++pfm_get_tls()->pfm_inh_count;
    int err = is_try ? pthread_mutex_trylock(&mutex->lock) : pthread_mutex_lock(&mutex->lock);
    if (err != 0) {
        trace("Unable to lock mutex ('%s' failed): %s\n", is_try ? "pthread_mutex_trylock" : "pthread_mutex_lock",
              err_text(err));
        if (counted) --pfm_get_tls()->pfm_inh_count;
        return err;
    }
    // Written with the native lock held, so no other holder can be changing these fields.
    mutex->owner.store(self, std::memory_order_relaxed);
    mutex->recursion_count = 1;
    trace("Mutex %u is locked\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex)));
    return 0;
}

// Waits with the mutex released and returns with it held, giving 0 or ETIMEDOUT. A 0 does not
// prove that the awaited state has come, since POSIX allows wakeups without a signal, so callers
// test their state in a loop.
int cond_wait_impl(tvthread_cond_t* cond, tvthread_mutex_t* mutex, const struct timespec* abstime) {
    uint32_t self = tvthread_self_id();
    // The caller must hold the mutex exactly once. The native wait releases the lock completely,
    // and an outer lock level would lose its protection without knowing.
    TVTHREAD_ASSERT(mutex->owner.load(std::memory_order_relaxed) == self);
    TVTHREAD_ASSERT(mutex->recursion_count == 1);
    trace("Waiting for condition %u\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(cond)));
    bool counted = mutex->lock_kind == TVTHREAD_MUTEX_COUNTED;
    // Cleared while the native lock is still held, because the wait releases it. From then on the
    // fields belong to whichever thread locks the mutex next.
    mutex->recursion_count = 0;
    mutex->owner.store(TVTHREAD_MUTEX_INVALID_OWNER, std::memory_order_relaxed);
    if (counted) --pfm_get_tls()->pfm_inh_count;
    int err;
    if (abstime == nullptr) {
        err = pthread_cond_wait(cond, &mutex->lock);
        if (err != 0) lib_assert_fail("pthread_cond_wait(cond, &(mutex->lock)) == 0", __LINE__);
    } else {
        err = pthread_cond_timedwait(cond, &mutex->lock, abstime);
        // A timeout is the one error handed to the caller. A bad abstime, for example a tv_nsec of
        // 1000000000, gives EINVAL and ends the process.
        TVTHREAD_ASSERT(err == 0 || err == ETIMEDOUT);
    }
    // The native lock is held again from here on, after a timeout too, so the state from before
    // the wait can be put back.
    if (counted) ++pfm_get_tls()->pfm_inh_count;
    mutex->recursion_count = 1;
    mutex->owner.store(self, std::memory_order_relaxed);
    trace("Got condition %u\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(cond)));
    return err;
}

// Runs once, on the first thread to reach tvthread_init, while others wait in std::call_once.
// Nothing in here may lead back to tvthread_init, because a nested call on the same flag would not
// return.
void do_init() {
    char value[64];
    size_t len = 0;
    // Case does not matter: true and TRUE both turn tracing on, while a value such as 1 leaves it
    // off.
    if (nt_getenv("TRACE_TVTHREAD", value, sizeof(value), &len) != nullptr && value[0] != '\0' &&
        nt_strcasecmp(value, "TRUE") == 0)
        g_tracing.store(true);
    state_key();
    tvthread_state* rec;
    {
        // The starting thread has to be the first in the list. A record added before the start,
        // say by a direct call of tvthread_add_state, ends the process here.
        tvthread_lock_guard guard(&g_state_mutex);
        TVTHREAD_ASSERT(TVTHREAD_LIST_FIRST(&tvthread_state_list) == NULL &&
                        TVTHREAD_LIST_LAST(&tvthread_state_list) == NULL);
    }
    rec = tvthread_add_state(pthread_self());
    bind_self(rec);
    // Only now: a thread that saw the flag earlier would register itself
    // before the first thread, instead of waiting in tvthread_init.
    g_inited.store(true, std::memory_order_release);
}

}  // namespace

// May be called often and from several threads at once; each call returns after do_init has
// finished, whichever thread ran it.
int tvthread_init() {
    std::call_once(g_init_once, do_init);
    return 0;
}

tvthread_t tvthread_attached_tid() { return tvthread_lib_attached_tid.load(); }

// When the exchange fails it puts the present holder into expected, so the last line can tell a
// caller that is attached already from another thread. Returns 0 if the caller is attached, 1 if
// another thread is.
int tvthread_try_attach_lib() {
    tvthread_t self = pthread_self();
    tvthread_t expected = TVTHREAD_INVALID_TID;
    if (tvthread_lib_attached_tid.compare_exchange_strong(expected, self)) return 0;
    return pthread_equal(expected, self) ? 0 : 1;
}

// Takes the role from whichever thread has it, without waiting for the critical section.
int tvthread_force_attach_lib() {
    tvthread_lib_attached_tid.store(pthread_self());
    return 0;
}

// Only a force of 1 takes over; other values, 2 for example, just try.
int tvthread_attach_lib(int force) { return force == 1 ? tvthread_force_attach_lib() : tvthread_try_attach_lib(); }

bool tvthread_is_main_thread() {
    tvthread_t main = tvthread_lib_attached_tid.load();
    return main != TVTHREAD_INVALID_TID && pthread_equal(main, pthread_self());
}

uint32_t tvthread_self_id() {
    if (t_self_id == 0) t_self_id = static_cast<uint32_t>(GetCurrentThreadId());
    return t_self_id;
}

tvthread_t tvthread_self() { return pthread_self(); }

int tvthread_equal(tvthread_t a, tvthread_t b) { return pthread_equal(a, b); }

// Starts a thread that has its state record before start runs. The creator makes the record under
// g_state_mutex, and start_trampoline waits for that mutex before it calls start. Returns 0 or an
// error code, and writes *thread_out on success only.
int tvthread_create(tvthread_t* thread_out, tvthread_attr_t* attr, void* (*start)(void*), void* arg) {
    tvthread_init();
    pthread_attr_t local;
    pthread_attr_t* use = attr;
    if (use == nullptr) {
        int err = pthread_attr_init(&local);
        if (err != 0) {
            trace("Unable to create thread ('%s' failed): %s\n", "pthread_attr_init", err_text(err));
            return err;
        }
        use = &local;
    }
    // Destroys the attribute object if it was made here; one passed in remains the caller's.
    auto done = [&](int result) {
        if (use == &local) pthread_attr_destroy(&local);
        return result;
    };
    size_t stack = 0;
    // A size that can't be read is treated as too small. 65536 becomes 1048576, while 2097152
    // stays as it is.
    if (pthread_attr_getstacksize(use, &stack) != 0 || stack < kMinStack) {
        int err = pthread_attr_setstacksize(use, kMinStack);
        if (err != 0) {
            trace("Unable to create thread ('%s' failed): %s\n", "pthread_attr_setstacksize", err_text(err));
            return done(err);
        }
    }
    auto* packet = new (std::nothrow) start_packet{start, arg};
    if (packet == nullptr) return done(ENOMEM);
    int err;
    {
        // Held across creation and registration. tvthread_add_state locks it a second time, which
        // works because library mutexes recurse. *thread_out is also written before the release,
        // so start can already rely on it.
        tvthread_lock_guard guard(&g_state_mutex);
        pthread_t thread;
        err = pthread_create(&thread, use, start_trampoline, packet);
        if (err != 0) {
            trace("Unable to create thread ('%s' failed): %s\n", "pthread_create", err_text(err));
            // No thread was made, so start_trampoline will not free the packet.
            delete packet;
        } else {
            // Registered before the mutex is released: the new thread finds
            // its record at once.
            tvthread_add_state(thread);
            *thread_out = thread;
        }
    }
    return done(err);
}

int tvthread_join(tvthread_t thread, void** value_out) {
    // A join of oneself is refused here: pthread_join may, not must, say EDEADLK.
    int err = pthread_equal(thread, pthread_self()) ? EDEADLK : pthread_join(thread, value_out);
    if (err != 0) trace("Unable to wait for thread termination ('%s' failed): %s\n", "pthread_join", err_text(err));
    return err;
}

// Runs the key destructors here, in the library's own order, before the package ends the thread.
// Their values are null by then, so pthread_exit does not run them again.
void tvthread_exit(void* value) {
    tvthread_remove_state(pthread_self());
    pfm_get_tls()->state = nullptr;
    // The test matters: tvthread_leave_critical_section ends the process when the caller is not
    // the attached thread.
    if (tvthread_is_main_thread()) tvthread_leave_critical_section_all();
    tvthread_run_tls_destructors();
    pthread_exit(value);
}

int tvthread_once(tvthread_once_t* once_control, void (*init_routine)()) {
    return pthread_once(once_control, init_routine);
}

int tvthread_kill(tvthread_t thread, int sig) { return pthread_kill(thread, sig); }

// The native lock is of the normal kind, since owner and recursion_count take care of recursion. A
// new mutex is counted until tvthread_mutex_set_noraise changes it.
int tvthread_mutex_init(tvthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        trace("Unable to initialize mutex attribute ('%s' failed): %s\n", "pthread_mutexattr_init", err_text(err));
        return err;
    }
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
    if (err != 0) {
        trace("Unable to set type for mutex ('%s' failed): %s\n", "pthread_mutexattr_settype", err_text(err));
        pthread_mutexattr_destroy(&attr);
        return err;
    }
    err = pthread_mutex_init(&mutex->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        trace("Unable to initialize mutex ('%s' failed): %s\n", "pthread_mutex_init", err_text(err));
        return err;
    }
    mutex->owner.store(TVTHREAD_MUTEX_INVALID_OWNER, std::memory_order_relaxed);
    mutex->recursion_count = 0;
    mutex->lock_kind = TVTHREAD_MUTEX_COUNTED;
    return 0;
}

// The mutex must be free, because destroying a locked POSIX mutex is undefined. Both fields are
// checked and a breach goes to pfm_assert_fail instead of being returned as an error.
int tvthread_mutex_destroy(tvthread_mutex_t* mutex) {
    if (!(mutex->owner.load(std::memory_order_relaxed) == TVTHREAD_MUTEX_INVALID_OWNER && mutex->recursion_count == 0))
        pfm_assert_fail("mutex->owner == TVTHREAD_MUTEX_INVALID_OWNER && mutex->recursion_count == 0", "tvthread",
                        __LINE__);
    int err = pthread_mutex_destroy(&mutex->lock);
    if (err != 0) trace("Unable to destroy mutex %u\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex)));
    return err;
}

int tvthread_mutex_lock(tvthread_mutex_t* mutex) { return lock_impl(mutex, false); }

int tvthread_mutex_trylock(tvthread_mutex_t* mutex) { return lock_impl(mutex, true); }

// Only the holder gets past the first test. A free mutex has no owner, so unlocking it is refused
// with EPERM in the same way as unlocking another thread's.
int tvthread_mutex_unlock(tvthread_mutex_t* mutex) {
    if (mutex->owner.load(std::memory_order_relaxed) != tvthread_self_id()) {
        trace("Fail to unlock mutex %u, for it's not the owner\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex)));
        return EPERM;
    }
    // A mutex locked three times goes from 3 to 2 to 1 here and stays held. The call that finds 1
    // goes on to the release.
    if (mutex->recursion_count > 1) {
        --mutex->recursion_count;
        trace("Mutex %u recursion count decrease to %d\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex)),
              mutex->recursion_count);
        return 0;
    }
    // Once released, the mutex may be destroyed by another thread at once:
    // nothing of it is read after the release.
    const bool counted = mutex->lock_kind == TVTHREAD_MUTEX_COUNTED;
    const unsigned address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex));
    // Cleared before the release. Afterwards the next holder may already have stored its own id,
    // and a late store would wipe that out.
    mutex->recursion_count = 0;
    mutex->owner.store(TVTHREAD_MUTEX_INVALID_OWNER, std::memory_order_relaxed);
    int err = pthread_mutex_unlock(&mutex->lock);
    if (err != 0) {
        trace("Unable to unlock mutex ('%s' failed): %s\n", "pthread_mutex_unlock", err_text(err));
        return err;
    }
    // Lowered after the release, as lock_impl raises it before the lock, so the count covers the
    // whole time the mutex is held.
    if (counted) --pfm_get_tls()->pfm_inh_count;
    trace("Mutex %u is unlocked\n", address);
    return 0;
}

// To be called while the mutex is not held. Lock and unlock each read lock_kind, and a change in
// between would leave the holder's inhibit count one too high.
int tvthread_mutex_set_noraise(tvthread_mutex_t* mutex) {
    if (mutex == nullptr) return EINVAL;
    mutex->lock_kind = TVTHREAD_MUTEX_NOT_COUNTED;
    return 0;
}

int tvthread_cond_init(tvthread_cond_t* cond) { return pthread_cond_init(cond, nullptr); }

int tvthread_cond_destroy(tvthread_cond_t* cond) { return pthread_cond_destroy(cond); }

int tvthread_cond_signal(tvthread_cond_t* cond) { return pthread_cond_signal(cond); }

int tvthread_cond_broadcast(tvthread_cond_t* cond) { return pthread_cond_broadcast(cond); }

int tvthread_cond_wait(tvthread_cond_t* cond, tvthread_mutex_t* mutex) { return cond_wait_impl(cond, mutex, nullptr); }

int tvthread_cond_timedwait(tvthread_cond_t* cond, tvthread_mutex_t* mutex, const struct timespec* abstime) {
    return cond_wait_impl(cond, mutex, abstime);
}

// On failure *key_out is 0 and the table is unchanged: ENOMEM means that the table is full, other
// errors come from the package.
int tvthread_key_create(tvthread_key_t* key_out, void (*destructor)(void*)) {
    tvthread_init();
    *key_out = 0;
    tvthread_lock_guard guard(&g_state_mutex);
    int count = g_key_count.load(std::memory_order_relaxed);
    // A full table refuses before the key exists, so that every key made
    // here has its destructor run by tvthread_run_tls_destructors.
    if (count >= kKeyLimit) return ENOMEM;
    tvthread_key_t key;
    int err = pthread_key_create(&key, destructor);
    if (err != 0) return err;
    // The entry is written before the count. tvthread_run_tls_destructors reads the count without
    // the mutex and must not be led to a slot that is still empty.
    g_keys[count] = {key, destructor, false};
    g_key_count.store(count + 1, std::memory_order_release);
    *key_out = key;
    return 0;
}

// Values that threads still have under the key are not destroyed by this; freeing them is left to
// the caller.
int tvthread_key_delete(tvthread_key_t key) {
    {
        // The package may hand the number out again; the old entry must not
        // run its destructor on the new key's values.
        tvthread_lock_guard guard(&g_state_mutex);
        int count = g_key_count.load(std::memory_order_relaxed);
        for (int i = 0; i < count; ++i)
            if (!g_keys[i].deleted && g_keys[i].key == key) g_keys[i].deleted = true;
    }
    return pthread_key_delete(key);
}

int tvthread_set_tls(tvthread_key_t key, const void* value) { return pthread_setspecific(key, value); }

void* tvthread_get_tls(tvthread_key_t key) {
    trace("tvthread_get_tls(key=%u)\n", static_cast<unsigned>(key));
    return pthread_getspecific(key);
}

// Gives each block an area of its own, so that deleting the area frees the block with it. Returns
// null if the block can't be allocated; a missing area ends the process.
void* tvthread_alloc_tls(size_t size) {
    trace("tvthread_alloc_tls(size=%u)\n", static_cast<unsigned>(size));
    stg_area_t area = stg_create_area_quiet(1024);
    TVTHREAD_ASSERT(area != STG_AREA_NULL);
    // Set before the allocation, since users of the block count on zeroed memory.
    stg_set_zero(area);
    // The block must at least have room for the area handle, so a size of 1 is raised to that.
    if (size < sizeof(stg_area_t)) size = sizeof(stg_area_t);
    void* block = stg_alloc_quiet(area, size);
    if (block == nullptr) {
        // The handle is kept nowhere but in the block, so without a block the area has to go at
        // once.
        stg_delete_area_quiet(&area);
        return nullptr;
    }
    // From here on the first bytes of the block belong to the library. A caller that overwrites
    // them breaks tvthread_free_tls.
    memcpy(block, &area, sizeof(area));
    return block;
}

void tvthread_free_tls(void* block) {
    trace("tvthread_free_tls(tls=%u)\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(block)));
    if (block == nullptr) return;
    stg_area_t area;
    // Copied out first, because the block lies inside the area that is about to be deleted.
    memcpy(&area, block, sizeof(area));
    if (area != STG_AREA_NULL) stg_delete_area_quiet(&area);
}

// Waits for the section and makes the caller the attached thread. Nested calls by the same thread
// succeed at once, and each needs its own leave.
void tvthread_enter_critical_section() {
    tvthread_init();
    trace("Will enter Torvane critical section\n");
    tvthread_mutex_lock(&g_critical_section);
    // Asked before the store below, after which the answer would be yes for every caller. Here it
    // is yes only for a thread that was attached already, by nesting or by an attach call.
    if (tvthread_is_main_thread()) pfm_empty_notify_channel();
    tvthread_lib_attached_tid.store(pthread_self());
    tvthread_get_raise_status(nullptr);  // registers the caller when missing
    trace("Has entered Torvane critical section\n");
}

// Undoes one enter. The caller must be the attached thread and hold the section, otherwise the
// process ends.
void tvthread_leave_critical_section() {
    TVTHREAD_ASSERT(tvthread_equal(tvthread_lib_attached_tid, tvthread_self()));
    // A main thread that does not hold the section holds none of its count
    // (and must not read a count another thread is changing).
    if (g_critical_section.owner.load(std::memory_order_relaxed) != tvthread_self_id())
        lib_assert_fail("CRITICAL_SECTION_RECUR_COUNT > 0", __LINE__);
    TVTHREAD_ASSERT(CRITICAL_SECTION_RECUR_COUNT > 0);
    if (CRITICAL_SECTION_RECUR_COUNT == 1) {
        // Cleared while the section is still held; after the unlock this store could wipe out the
        // id of the next thread to enter. The destructors also run inside the section, so a thread
        // that lives on finds its destroyed thread-local values null afterwards.
        tvthread_lib_attached_tid.store(TVTHREAD_INVALID_TID);
        tvthread_run_tls_destructors();
    }
    tvthread_mutex_unlock(&g_critical_section);
    trace("Has left Torvane critical section\n");
}

// Returns 1 when the section was entered and 0 when another thread holds it. A success needs a
// leave, just as entering does.
int tvthread_try_enter_critical_section() {
    tvthread_init();
    if (tvthread_mutex_trylock(&g_critical_section) != 0) return 0;
    // Taken as entering takes it, so that the leave's checks hold.
    tvthread_lib_attached_tid.store(pthread_self());
    tvthread_get_raise_status(nullptr);
    return 1;
}

// The owner is tested first, so the count is read by the holder alone. At a depth of 2 the loop
// leaves twice, then finds that it is no longer the owner and stops.
void tvthread_leave_critical_section_all() {
    while (g_critical_section.owner.load(std::memory_order_relaxed) == tvthread_self_id() &&
           CRITICAL_SECTION_RECUR_COUNT > 0)
        tvthread_leave_critical_section();
}

// Returns the one record of the given thread, making it if needed. The thread may be another than
// the caller, as in tvthread_create, so the record is not bound here; bind_self does that on the
// thread itself.
tvthread_state* tvthread_add_state(tvthread_t thread) {
    trace("Adding thread %lu to process\n", static_cast<unsigned long>(tvthread_self_id()));
    auto* rec = new (std::nothrow) tvthread_state{thread, {0}, nullptr, nullptr};
    if (rec == nullptr) {
        trace("Fail to add thread %lu to process", static_cast<unsigned long>(tvthread_self_id()));
        abort();
    }
    tvthread_lock_guard guard(&g_state_mutex);
    if (tvthread_state* existing = list_find(thread)) {
        trace("thread %lu has already been in state list.\n", static_cast<unsigned long>(thread));
        delete rec;
        return existing;
    }
    list_link(rec);
    return rec;
}

// Unlinks under the mutex and frees after it. Once unlinked, the record can't be found by
// tvthread_set_raise_status_all any more.
void tvthread_remove_state(tvthread_t thread) {
    tvthread_state* rec;
    {
        tvthread_lock_guard guard(&g_state_mutex);
        rec = list_find(thread);
        if (rec) list_unlink(rec);
    }
    if (rec == nullptr) {
        trace("thread %lu does not exist in state list.\n", static_cast<unsigned long>(thread));
        return;
    }
    // The caller's own block and key still point to the record. Both are cleared before the
    // delete, which also keeps state_key_destructor from being called for it at the thread's end.
    if (pthread_equal(thread, pthread_self())) {
        pfm_tls_block* block = pfm_get_tls();
        if (block->state == rec) block->state = nullptr;
        pthread_setspecific(state_key(), nullptr);
    }
    delete rec;
}

// Returns the raise posted to the thread, 0 if there is none. The first call on a thread finds or
// makes its record and binds it; later calls read it through the block without taking the mutex. A
// null block means the caller's own.
int32_t tvthread_get_raise_status(pfm_tls_block* block) {
    if (!g_inited.load(std::memory_order_acquire)) tvthread_init();  // registers the first thread
    if (block == nullptr) block = pfm_get_tls();
    if (block->state == nullptr) {
        if (t_ending) return 0;
        tvthread_state* rec;
        {
            // A thread made by tvthread_create already has a record, added by its creator. Threads
            // made elsewhere have none and get one just below.
            tvthread_lock_guard guard(&g_state_mutex);
            rec = list_find(pthread_self());
        }
        if (rec == nullptr) rec = tvthread_add_state(pthread_self());
        bind_self(rec);
    }
    return block->state->raise_status.load(std::memory_order_acquire);
}

// Does not register the thread: without a record there is no raise to clear.
void tvthread_clear_raise_status(pfm_tls_block* block) {
    if (block == nullptr) block = pfm_get_tls();
    if (block->state) block->state->raise_status.store(0, std::memory_order_release);
}

// The mutex keeps records from being unlinked and freed during the walk. Registered threads are
// reached, the caller included, and an earlier status that is still pending is overwritten.
void tvthread_set_raise_status_all(int32_t status) {
    tvthread_lock_guard guard(&g_state_mutex);
    for (tvthread_state* s = tvthread_state_list.first; s; s = s->next)
        s->raise_status.store(status, std::memory_order_release);
}

// Makes one pass in the order in which the keys were created. The count is read once, so keys that
// a destructor creates on the way are not visited.
void tvthread_run_tls_destructors() {
    int count = g_key_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        key_entry entry;
        {
            // The entry is copied so that the mutex is free again when the destructor runs, which
            // may itself use the library.
            tvthread_lock_guard guard(&g_state_mutex);
            entry = g_keys[i];
        }
        if (entry.deleted) continue;
        void* value = tvthread_get_tls(entry.key);
        if (value != nullptr && entry.destructor != nullptr) {
            entry.destructor(value);
            // Without this the value would be destroyed a second time, by the next pass or by the
            // package at the thread's end.
            pthread_setspecific(entry.key, nullptr);
        }
    }
}

void tvthread_dump_thread() {
    // Avoids taking the mutex and walking the list when nothing would be written.
    if (!g_tracing.load(std::memory_order_relaxed)) return;
    trace(">>>>Start to dump thread<<<<\n");
    {
        tvthread_lock_guard guard(&g_state_mutex);
        for (tvthread_state* s = tvthread_state_list.first; s; s = s->next)
            trace("thread %u, raise status %d\n", static_cast<unsigned>(s->thread),
                  s->raise_status.load(std::memory_order_relaxed));
    }
    trace("<<<<End to dump thread>>>>\n");
}

// Counts by walking the list; threads may come and go as soon as the mutex is released, so the
// result is a snapshot.
size_t tvthread_state_count() {
    tvthread_lock_guard guard(&g_state_mutex);
    size_t n = 0;
    for (tvthread_state* s = tvthread_state_list.first; s; s = s->next) ++n;
    return n;
}

// The file's own macros end with it: the build may compile it with others.
#undef CRITICAL_SECTION_RECUR_COUNT
#undef TVTHREAD_LIST_FIRST
#undef TVTHREAD_LIST_LAST
#undef trace
#undef TVTHREAD_ASSERT

/*
 * Runs callbacks on the main thread when their time has come or a descriptor is ready. Each pass
 * of rt_run either fires one overdue timer or, when none is overdue, goes through
 * select_and_dispatch, which waits in select until the next due time and calls the handlers of
 * ready descriptors. Timers sit in one list sorted by due time and handlers in lists by kind, all
 * shared with registering threads under rt_mutex. The mutex is let go before each callback, so
 * callbacks may schedule, cancel and register, and the dispatch walks must cope with lists that
 * change under them.
 */
#include "lib/ks/thread/rt.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "lib/ks/thread/date_clock.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt_test_slots.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/thread/tvthread.h"

namespace {

// A text's position is the index given to imsg_print, here and in rt_rpc.cpp, so reordering
// entries would make callers print the wrong message.
const char* const rt_texts[] = {
    "Rt event 0x%X(0x%X) at %X.%d",                       // 0
    "Select failed: %s\n",                                // 1
    "Malloc failed at \"%s\":%d\n",                       // 2
    "rt_proc: child death signal handler conflict!\n",    // 3
    "Socket select occurred: Unknown error status %d\n",  // 4
    "Unable to allocate timer\n",                         // 5
    "rt_proc: WaitForMultipleObjects failed: %ld\n",      // 6
    "File descriptor (%d) too large for rt\n",            // 7
    "File descriptors too large for select, limiting\n",  // 8
    "Unable to set multithread mode\n",                   // 9
    "Unable to set worker threads number\n",              // 10
    "Unable to get current multithread mode\n",           // 11
    "Unable to get current worker threads number\n",      // 12
};
// Runs parallel to rt_texts: index 2, the malloc failure, carries number 3. A new text needs an
// entry here too.
const int16_t rt_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

constexpr int kMsgMallocFailed = 2;
// Caps one select wait at about three years (100000000 / 86400 is some 1157 days). A timer further
// off is not lost: rt_run works out the remaining wait again in the next pass.
constexpr time_t kMaxWaitSeconds = 100000000;

struct fd_entry {
    fd_entry* next;
    rt_fd_callback_t callback;
    int fd;
    void* arg;
};

// The set is the caller's own and is read again in each pass, so members added or taken out count
// without registering again.
struct set_entry {
    set_entry* next;
    rt_fd_set_callback_t callback;
    sock_fd_set* set;
    void* arg;
};

struct fd_list {
    fd_entry* head;
    int count;
};

// Everything below is guarded by rt_mutex, except the descriptor sets, which
// only the main thread touches, and the shutdown flag, which rt_run also
// reads without the mutex between passes.
tvthread_mutex_t rt_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);

rt_event* timer_head;
// Retired loop-made records, linked through next alone; the one retired last is reused first.
rt_event* free_list;

fd_list read_list;
fd_list read2_list;
fd_list write_list;
fd_list except_list;
set_entry* read_sets;
set_entry* write_sets;
set_entry* except_sets;

std::atomic<bool> shutdown_requested{false};
// Set whenever a handler entry is removed, so that a dispatch walk, which
// lets go of the mutex for each callback, starts its list again instead of
// following a pointer into a freed entry.
bool list_changed;

// Made once by make_sets and refilled as passes need them. The first three go into select and come
// back holding the ready descriptors; the scratch set carries one handler's share of them.
sock_fd_set* select_read;
sock_fd_set* select_write;
sock_fd_set* select_except;
sock_fd_set* select_scratch;

void rt_lock() { tvthread_mutex_lock(&rt_mutex); }
void rt_unlock() { tvthread_mutex_unlock(&rt_mutex); }

void assert_main_thread(const char* file, int line) {
    if (!TVTHREAD_IS_MAIN_THREAD()) {
        pfm_assert_fail("TVTHREAD_IS_MAIN_THREAD()", file, line);
    }
}

// Goes through rt_get_time, so that due times and the waits in rt_run are measured by the same
// clock, a test's clock included.
timeval now() {
    timeval tv{};
    rt_get_time(&tv);
    return tv;
}

// Strict: equal times are not later, which lets schedule_locked step past records due at the same
// moment. Both arguments need microseconds within 0..999999.
bool later(const timeval& a, const timeval& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// Brings the microseconds into 0..999999, moving whole seconds.
void normalize(timeval* tv) {
    // Division truncates toward zero and the remainder keeps the sign, so a negative remainder
    // borrows a second: 0 s and -300000 us become -1 s and 700000 us.
    time_t carry = tv->tv_usec / 1000000;
    tv->tv_usec %= 1000000;
    if (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        carry -= 1;
    }
    tv->tv_sec += carry;
}

// Links a record behind every record due no later than it, so that timers
// due together fire in the order they were scheduled. Caller holds rt_mutex.
rt_event* schedule_locked(rt_callback_t callback, void* arg, const timeval& due, void* storage) {
    rt_event* ev;
    if (storage != nullptr) {
        ev = static_cast<rt_event*>(storage);
        ev->caller_storage = 1;
    } else if (free_list != nullptr) {
        ev = free_list;
        free_list = ev->next;
        ev->caller_storage = 0;
    } else {
        ev = static_cast<rt_event*>(stg_malloc(sizeof(rt_event)));
        if (ev == nullptr) {
            return nullptr;
        }
        ev->caller_storage = 0;
    }
    ev->callback = callback;
    ev->arg = arg;
    ev->due = due;
    ev->magic = RT_EVENT_MAGIC_SCHEDULED;

    rt_event* prev = nullptr;
    rt_event* cur = timer_head;
    // With records due at 5, 5 and 7 s, a new one due at 5 s stops at the 7 and is linked between
    // it and the second 5.
    while (cur != nullptr && !later(cur->due, due)) {
        prev = cur;
        cur = cur->next;
    }
    ev->prev = prev;
    ev->next = cur;
    if (cur != nullptr) {
        cur->prev = ev;
    }
    if (prev != nullptr) {
        prev->next = ev;
    } else {
        timer_head = ev;
    }
    return ev;
}

// Takes a scheduled record off the list; loop-allocated records go to the
// free list (never back to the heap, so a stale handle stays readable).
void retire_locked(rt_event* ev) {
    // Marked under the same hold of the mutex as the unlinking, so rt_unsched and rt_resched,
    // which test magic first, turn away a record that is already off the list.
    ev->magic = RT_EVENT_MAGIC_DONE;
    if (ev->prev != nullptr) {
        ev->prev->next = ev->next;
    } else {
        timer_head = ev->next;
    }
    if (ev->next != nullptr) {
        ev->next->prev = ev->prev;
    }
    ev->prev = nullptr;
    // A record in caller storage must stay out of the free list, because its memory is the
    // caller's to reuse or release once the timer is retired.
    if (ev->caller_storage == 0) {
        ev->next = free_list;
        free_list = ev;
    } else {
        ev->next = nullptr;
    }
}

// Prints a failure only after letting go of the mutex, so the message layer is not entered with it
// held. The line passed in is the public function's, which tells the entry points apart in the
// message.
rt_event* schedule(rt_callback_t callback, void* arg, const timeval& due, void* storage, int line) {
    rt_lock();
    rt_event* ev = schedule_locked(callback, arg, due, storage);
    rt_unlock();
    if (ev == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgMallocFailed, __FILE__, line);
    }
    return ev;
}

// A delay of {0, 500000} gives a due time equal to now, so the timer fires as soon as the clock
// has moved past it.
timeval due_after_seconds(const timeval& delay) {
    timeval due = now();
    due.tv_sec += delay.tv_sec;
    return due;
}

// Null stands for the kind that is accepted without a list; callers answer 1 for it. As both write
// kinds share a list, an fd handled under one counts as a duplicate under the other.
fd_list* fd_list_for(int kind, const char* file, int line) {
    switch (kind) {
    case RT_FD_READ: return &read_list;
    case RT_FD_READ2: return &read2_list;
    case RT_FD_WRITE:
    case RT_FD_WRITE2: return &write_list;
    case RT_FD_EXCEPT: return &except_list;
    case RT_FD_IGNORED: return nullptr;
    default: pfm_panic(file, line);
    }
}

set_entry** set_list_for(int kind, const char* file, int line) {
    switch (kind) {
    case RT_FD_READ: return &read_sets;
    case RT_FD_WRITE: return &write_sets;
    case RT_FD_EXCEPT: return &except_sets;
    default: pfm_panic(file, line);
    }
}

void make_sets() {
    // The scratch set is assigned last and a failed allocation ends in pfm_panic, so its being
    // non-null stands for all four.
    if (select_scratch != nullptr) {
        return;
    }
    select_read = static_cast<sock_fd_set*>(stg_malloc(sizeof(sock_fd_set)));
    select_write = static_cast<sock_fd_set*>(stg_malloc(sizeof(sock_fd_set)));
    select_except = static_cast<sock_fd_set*>(stg_malloc(sizeof(sock_fd_set)));
    select_scratch = static_cast<sock_fd_set*>(stg_malloc(sizeof(sock_fd_set)));
    if (select_read == nullptr || select_write == nullptr || select_except == nullptr || select_scratch == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgMallocFailed, __FILE__, __LINE__);
        pfm_panic(__FILE__, __LINE__);
    }
}

// Fills `set` from the descriptor lists and the set handlers of one kind;
// a handler's set that would take the total above 1023 is left out this pass.
void build_set(sock_fd_set* set, const fd_list* a, const fd_list* b, const set_entry* sets) {
    sock_fd_zero(set);
    for (const fd_list* list : {a, b}) {
        if (list == nullptr) {
            continue;
        }
        for (const fd_entry* e = list->head; e != nullptr; e = e->next) {
            sock_fd_set_add(e->fd, set);
        }
    }
    for (const set_entry* s = sets; s != nullptr; s = s->next) {
        unsigned n = s->set->fd_count;
        // A handler's set goes in whole or not at all: with 1000 descriptors already in, a set of
        // 23 fits and one of 24 is skipped, while a smaller set behind it may still get in.
        // Testing n against SOCK_FD_SETSIZE keeps the copy within fd_array.
        if (n == 0 || n > SOCK_FD_SETSIZE || set->fd_count + n > RT_MAX_FD_ENTRIES) {
            continue;
        }
        for (unsigned i = 0; i < n; ++i) {
            sock_fd_set_add(s->set->fd_array[i], set);
        }
    }
}

// Hands each ready descriptor of the list to its handler. Caller holds the
// mutex; it is let go around each callback.
void dispatch_fds(fd_list* list, sock_fd_set* ready) {
    fd_entry* e = list->head;
    while (e != nullptr) {
        if (sock_fd_isset(e->fd, ready)) {
            // Cleared before the call, so that a walk restarted from the head does not hand out
            // the same descriptor twice.
            sock_fd_clr(e->fd, ready);
            // Copied while the mutex is held: once it is let go, the callback or another thread
            // may unregister this entry and free it.
            rt_fd_callback_t callback = e->callback;
            int fd = e->fd;
            void* arg = e->arg;
            rt_unlock();
            callback(fd, arg);
            rt_lock();
            if (list_changed) {
                list_changed = false;
                e = list->head;
                continue;
            }
        }
        e = e->next;
    }
}

// Like dispatch_fds, but each handler gets its ready descriptors in one call: for a registered set
// {4, 7, 9} with 7 and 9 ready, the scratch set holds {7, 9}. Descriptors already taken by a
// single-descriptor handler or an earlier set are gone from ready and are not reported again.
void dispatch_sets(set_entry** list, sock_fd_set* ready) {
    set_entry* e = *list;
    while (e != nullptr) {
        sock_fd_zero(select_scratch);
        unsigned n = e->set->fd_count <= SOCK_FD_SETSIZE ? e->set->fd_count : 0;
        for (unsigned i = 0; i < n; ++i) {
            if (sock_fd_isset(e->set->fd_array[i], ready)) {
                sock_fd_set_add(e->set->fd_array[i], select_scratch);
            }
        }
        for (unsigned i = 0; i < n; ++i) {
            sock_fd_clr(e->set->fd_array[i], ready);
        }
        if (select_scratch->fd_count != 0) {
            rt_fd_set_callback_t callback = e->callback;
            void* arg = e->arg;
            rt_unlock();
            callback(select_scratch, arg);
            rt_lock();
            if (list_changed) {
                list_changed = false;
                e = *list;
                continue;
            }
        }
        e = e->next;
    }
}

// One select over every registered descriptor, then the handlers of those
// ready. Entered with one pfm_inhibit level, which it undoes.
void select_and_dispatch(timeval* timeout) {
    make_sets();

    rt_lock();
    build_set(select_read, &read_list, &read2_list, read_sets);
    // Decided once, under the mutex, for both the select and the dispatch. A write handler
    // registered during the wait must not be matched against select_write when this pass has not
    // filled it.
    bool want_write = write_list.head != nullptr || write_sets != nullptr;
    bool want_except = except_list.head != nullptr || except_sets != nullptr;
    if (want_write) {
        build_set(select_write, &write_list, nullptr, write_sets);
    }
    if (want_except) {
        build_set(select_except, &except_list, nullptr, except_sets);
    }
    rt_unlock();

    // The mutex is free during the wait, so other threads can register and schedule; what they add
    // is taken up by the next pass.
    int rc = pfm_select_inhibited(0, select_read, want_write ? select_write : nullptr,
                                  want_except ? select_except : nullptr, timeout);
    if (rc <= 0) {
        // An interrupted wait ends the pass quietly, just as a timeout does.
        if (rc < 0 && errno != EINTR) {
            pfm_assert_fail("errno == EINTR", __FILE__, __LINE__);
        }
        pfm_enable();
        return;
    }
    // Given back before the dispatch, so that handlers run without this pass's inhibit level.
    pfm_enable();

    rt_lock();
    // Removals made during the wait concern no walk yet; a flag left over from them would only
    // restart the first walk for nothing.
    list_changed = false;
    dispatch_fds(&read_list, select_read);
    // A descriptor on both read lists goes to the first list's handler alone, since the walk above
    // took it out of select_read.
    dispatch_fds(&read2_list, select_read);
    dispatch_sets(&read_sets, select_read);
    if (want_write) {
        dispatch_fds(&write_list, select_write);
        dispatch_sets(&write_sets, select_write);
    }
    if (want_except) {
        dispatch_fds(&except_list, select_except);
        dispatch_sets(&except_sets, select_except);
    }
    rt_unlock();
}

}  // namespace

IMSG_DEFINE_TABLE(_rt_ks_msg_table_adr, "ks_lib", "rt", 15, rt_texts, rt_numbers)

// --- Timers -------------------------------------------------------------------

constinit std::atomic<rt_test_slots::clock_fn> rt_test_slots::timer_clock{nullptr};

void rt_get_time(struct timeval* tv) {
    // Loaded once, so that a test emptying the slot meanwhile cannot turn this into a call through
    // null.
    if (rt_test_slots::clock_fn clock = rt_test_slots::timer_clock.load()) {
        clock(tv);
        return;
    }
    date_get_timeval(tv);
}

rt_event* rt_sched(rt_callback_t callback, void* arg, struct timeval delay) {
    return schedule(callback, arg, due_after_seconds(delay), nullptr, __LINE__);
}

rt_event* rt_sched_abs(rt_callback_t callback, void* arg, const struct timeval* when) {
    return schedule(callback, arg, *when, nullptr, __LINE__);
}

rt_event* rt_sched_rel(rt_callback_t callback, void* arg, const struct timeval* timeout) {
    timeval abs_time = now();
    if (!(timeout->tv_sec >= 0 && timeout->tv_sec < abs_time.tv_sec)) {
        pfm_assert_fail("timeout->tv_sec >= 0 && timeout->tv_sec < abs_time.tv_sec", __FILE__, __LINE__);
    }
    // Now at 100 s 900000 us plus 2 s 300000 us gives 102 s 1200000 us, which normalize turns into
    // 103 s 200000 us. Left out of range, the microseconds would mislead the ordering in
    // schedule_locked.
    abs_time.tv_sec += timeout->tv_sec;
    abs_time.tv_usec += timeout->tv_usec;
    normalize(&abs_time);
    return schedule(callback, arg, abs_time, nullptr, __LINE__);
}

rt_event* rt_sched_int(rt_callback_t callback, void* arg, struct timeval delay, void* storage, size_t storage_size) {
    size_t max_event_size = storage_size;
    if (!(max_event_size >= sizeof(struct rt_event))) {
        pfm_assert_fail("max_event_size >= sizeof(struct rt_event)", __FILE__, __LINE__);
    }
    // Null has to be caught here, because schedule_locked takes null storage as a request for a
    // loop-made record.
    if (storage == nullptr || reinterpret_cast<uintptr_t>(storage) % alignof(rt_event) != 0) {
        pfm_assert_fail("storage aligned for struct rt_event", __FILE__, __LINE__);
    }
    return schedule(callback, arg, due_after_seconds(delay), storage, __LINE__);
}

int rt_unsched(rt_event* handle) {
    if (handle == nullptr) {
        return 0;
    }
    rt_lock();
    // rt_run retires a timer before calling it, so cancelling it from its own callback finds the
    // done mark and returns 0, as long as the record has not been reused.
    if (handle->magic != RT_EVENT_MAGIC_SCHEDULED) {
        rt_unlock();
        return 0;
    }
    retire_locked(handle);
    rt_unlock();
    return 1;
}

rt_event* rt_resched(rt_event* handle, struct timeval delay) {
    if (handle == nullptr) {
        return nullptr;
    }
    rt_lock();
    if (handle->magic != RT_EVENT_MAGIC_SCHEDULED) {
        rt_unlock();
        return nullptr;
    }
    rt_callback_t callback = handle->callback;
    void* arg = handle->arg;
    // Retiring first puts a loop-made record at the front of free_list, where schedule_locked
    // picks it up at once, so nothing is allocated and the address stays the same. A record in
    // caller storage is replaced by a loop-made one; if that cannot be allocated, the timer stays
    // cancelled.
    retire_locked(handle);
    rt_event* ev = schedule_locked(callback, arg, due_after_seconds(delay), nullptr);
    rt_unlock();
    if (ev == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgMallocFailed, __FILE__, __LINE__);
    }
    return ev;
}

// --- Descriptor handlers ---------------------------------------------------------

int rt_handle_fd(int kind, rt_fd_callback_t callback, int fd, void* arg) {
    fd_list* list = fd_list_for(kind, __FILE__, __LINE__);
    if (list == nullptr) {
        return 1;
    }
    // Allocated before the mutex is taken, which keeps the heap call and its failure message
    // outside the lock.
    auto* entry = static_cast<fd_entry*>(stg_malloc(sizeof(fd_entry)));
    if (entry == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgMallocFailed, __FILE__, __LINE__);
        return 0;
    }
    entry->callback = callback;
    entry->fd = fd;
    entry->arg = arg;

    rt_lock();
    for (const fd_entry* elem = list->head; elem != nullptr; elem = elem->next) {
        if (elem->fd == fd) {
            pfm_assert_fail("elem->fd != fd", __FILE__, __LINE__);
        }
    }
    // The limit holds for each list by itself: the 1023rd entry is taken and the next refused,
    // without a message.
    if (list->count >= RT_MAX_FD_ENTRIES) {
        rt_unlock();
        stg_free(entry);
        return 0;
    }
    entry->next = list->head;
    list->head = entry;
    list->count++;
    rt_unlock();
    return 1;
}

int rt_unhandle_fd(int kind, int fd) {
    fd_list* list = fd_list_for(kind, __FILE__, __LINE__);
    if (list == nullptr) {
        return 1;
    }
    rt_lock();
    fd_entry* found = nullptr;
    // Walks the links rather than the entries, so that the head is unlinked in the same way as a
    // later entry.
    for (fd_entry** link = &list->head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->fd == fd) {
            found = *link;
            *link = found->next;
            list->count--;
            // Set under the same hold of the mutex as the unlinking, so a walk returning from a
            // callback sees the flag before it could follow the freed entry.
            list_changed = true;
            break;
        }
    }
    rt_unlock();
    stg_free(found);
    return found != nullptr ? 1 : 0;
}

int rt_handle_fd_set(int kind, rt_fd_set_callback_t callback, sock_fd_set* set, void* arg) {
    set_entry** list = set_list_for(kind, __FILE__, __LINE__);
    auto* entry = static_cast<set_entry*>(stg_malloc(sizeof(set_entry)));
    if (entry == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgMallocFailed, __FILE__, __LINE__);
        return 0;
    }
    entry->callback = callback;
    entry->set = set;
    entry->arg = arg;

    rt_lock();
    // Duplicates are judged by the set's address, not its members. Two sets may share a
    // descriptor; the one registered later is walked first and gets it.
    for (const set_entry* elem = *list; elem != nullptr; elem = elem->next) {
        if (elem->set == set) {
            pfm_assert_fail("elem->fd_set_fds != fd_set_fds", __FILE__, __LINE__);
        }
    }
    entry->next = *list;
    *list = entry;
    rt_unlock();
    return 1;
}

// Frees only the entry; the set itself belongs to the caller.
int rt_unhandle_fd_set(int kind, sock_fd_set* set) {
    set_entry** list = set_list_for(kind, __FILE__, __LINE__);
    rt_lock();
    set_entry* found = nullptr;
    for (set_entry** link = list; *link != nullptr; link = &(*link)->next) {
        if ((*link)->set == set) {
            found = *link;
            *link = found->next;
            list_changed = true;
            break;
        }
    }
    rt_unlock();
    stg_free(found);
    return found != nullptr ? 1 : 0;
}

int rt_fd_validate_max_fd(int /*fd*/) { return 1; }

// --- Running ------------------------------------------------------------------------

void rt_run() {
    assert_main_thread(__FILE__, __LINE__);
    // No object with a destructor lives in this frame: a callback may be
    // unwound by a raise.
    while (!shutdown_requested.load()) {
        // Taken before the mutex, so that raises are deferred while this pass holds it. Both
        // branches give the level back: select_and_dispatch by itself, the timer branch through
        // pfm_enable before its callback.
        pfm_inhibit();
        rt_lock();
        rt_event* first = timer_head;
        if (first == nullptr) {
            rt_unlock();
            select_and_dispatch(nullptr);
            continue;
        }
        timeval wait = first->due;
        timeval current = now();
        wait.tv_sec -= current.tv_sec;
        wait.tv_usec -= current.tv_usec;
        // Leaves the sign in tv_sec alone: due at 10 s 200000 us with the clock at 10 s 500000 us
        // gives -1 s and 700000 us, so the timer fires. One due exactly now gives 0 and 0, which
        // means a select without waiting and another look at the clock.
        normalize(&wait);
        if (wait.tv_sec > kMaxWaitSeconds) {
            wait.tv_sec = kMaxWaitSeconds;
        }
        if (wait.tv_sec >= 0 && wait.tv_usec >= 0) {
            rt_unlock();
            select_and_dispatch(&wait);
            continue;
        }
        // Exactly one due timer per pass: the shutdown flag and the list are
        // looked at again before the next one.
        rt_callback_t callback = first->callback;
        void* arg = first->arg;
        // Retired before the call, so the callback may schedule again and even be given this same
        // record; hence the copies of callback and arg.
        retire_locked(first);
        rt_unlock();
        pfm_enable();
        callback(arg);
    }
    rt_lock();
    // Cleared on the way out so that rt_run can be called again. A request made before rt_run
    // starts is used up here too, without a single pass.
    shutdown_requested.store(false);
    rt_unlock();
}

void rt_poll() {
    assert_main_thread(__FILE__, __LINE__);
    // Supplies the inhibit level that select_and_dispatch undoes.
    pfm_inhibit();
    timeval zero{0, 0};
    select_and_dispatch(&zero);
}

// The flag is looked at only between passes, so when a handler calls this, the other descriptors
// found ready in that pass are still dispatched.
void rt_shutdown() {
    rt_lock();
    shutdown_requested.store(true);
    rt_unlock();
}

void rt_init() {}

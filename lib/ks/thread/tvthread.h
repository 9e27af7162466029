// The thread library: threads, owner-tracked recursive mutexes that defer
// raises while held, conditions, thread-local keys and blocks, the main
// thread and the process-wide critical section.
//
// Functions return 0 or the threads package's error number unless noted.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

typedef pthread_t tvthread_t;
typedef pthread_attr_t tvthread_attr_t;
typedef pthread_cond_t tvthread_cond_t;
typedef pthread_once_t tvthread_once_t;
typedef pthread_key_t tvthread_key_t;

#define TVTHREAD_ONCE_INIT PTHREAD_ONCE_INIT
#define TVTHREAD_COND_INITIALIZER PTHREAD_COND_INITIALIZER
#define TVTHREAD_MUTEX_INVALID_OWNER 0u
// No thread: glibc never hands out a zero handle.
#define TVTHREAD_INVALID_TID (static_cast<tvthread_t>(0))

enum { TVTHREAD_MUTEX_COUNTED = 1, TVTHREAD_MUTEX_NOT_COUNTED = 2 };

struct tvthread_mutex_t {
    pthread_mutex_t lock;
    // Written only by the holder; others read it only to compare with their
    // own id, which cannot match.
    std::atomic<uint32_t> owner;
    int32_t recursion_count;
    int lock_kind;
};

#define TVTHREAD_MUTEX_INITIALIZER(kind) \
    { PTHREAD_MUTEX_INITIALIZER, {0u}, 0, (kind) }

// One registered thread: its handle and the raise status posted to it
// (0: nothing pending). Records live on `tvthread_state_list`.
struct tvthread_state {
    tvthread_t thread;
    std::atomic<int32_t> raise_status;
    tvthread_state* prev;
    tvthread_state* next;
};

// Set-up and identity.
int tvthread_init();                 // first call: reads TRACE_TVTHREAD, registers the caller
tvthread_t tvthread_attached_tid();  // the main thread, or TVTHREAD_INVALID_TID
int tvthread_try_attach_lib();       // 0 when the caller is (now) the main thread, 1 when another is
int tvthread_force_attach_lib();
int tvthread_attach_lib(int force);
bool tvthread_is_main_thread();
#define TVTHREAD_IS_MAIN_THREAD() tvthread_is_main_thread()

// The calling thread's 32-bit id (gettid), as mutex owners and traces show it.
uint32_t tvthread_self_id();
tvthread_t tvthread_self();
int tvthread_equal(tvthread_t a, tvthread_t b);

// A null attr uses the defaults; any stack below 1 MiB is raised to 1 MiB
// (a caller's attr is changed in place). The new thread is registered before
// it runs and unregistered when it ends, however it ends.
int tvthread_create(tvthread_t* thread_out, tvthread_attr_t* attr, void* (*start)(void*), void* arg);
int tvthread_join(tvthread_t thread, void** value_out);
// Unregisters the caller, leaves the critical section if it is the main
// thread, runs its key destructors and ends it.
[[noreturn]] void tvthread_exit(void* value);
int tvthread_once(tvthread_once_t* once_control, void (*init_routine)());
int tvthread_kill(tvthread_t thread, int sig);

// Mutexes: recursive for the holder; a counted mutex (the default kind) keeps
// the holder's raise-inhibit count one higher while held.
int tvthread_mutex_init(tvthread_mutex_t* mutex);
int tvthread_mutex_destroy(tvthread_mutex_t* mutex);  // must be free: else the process ends
int tvthread_mutex_lock(tvthread_mutex_t* mutex);
int tvthread_mutex_trylock(tvthread_mutex_t* mutex);      // never waits; EBUSY when another holds it
int tvthread_mutex_unlock(tvthread_mutex_t* mutex);       // 1 (EPERM) when not the holder; nothing changes
int tvthread_mutex_set_noraise(tvthread_mutex_t* mutex);  // not counted; EINVAL for null

int tvthread_cond_init(tvthread_cond_t* cond);
int tvthread_cond_destroy(tvthread_cond_t* cond);
int tvthread_cond_signal(tvthread_cond_t* cond);
int tvthread_cond_broadcast(tvthread_cond_t* cond);
// The mutex must be held exactly once by the caller (else the process ends).
int tvthread_cond_wait(tvthread_cond_t* cond, tvthread_mutex_t* mutex);
// As tvthread_cond_wait; ETIMEDOUT when the absolute (CLOCK_REALTIME) time passed.
int tvthread_cond_timedwait(tvthread_cond_t* cond, tvthread_mutex_t* mutex, const struct timespec* abstime);

// At most 99 keys are recorded; a further key gives ENOMEM and is not created.
int tvthread_key_create(tvthread_key_t* key_out, void (*destructor)(void*));
int tvthread_key_delete(tvthread_key_t key);  // its destructor never runs again
int tvthread_set_tls(tvthread_key_t key, const void* value);
void* tvthread_get_tls(tvthread_key_t key);  // null when unset
// A zeroed block of `size` bytes carved from its own memory area; the block's
// first (pointer-sized) word holds the area, so the caller's layout reserves it.
void* tvthread_alloc_tls(size_t size);
void tvthread_free_tls(void* block);  // frees the area named by the first word; 0 does nothing

// The process-wide critical section; it nests. Entering makes the caller the
// main thread; the outermost leave clears the main thread.
void tvthread_enter_critical_section();
void tvthread_leave_critical_section();      // only the main thread, holding it
int tvthread_try_enter_critical_section();   // 1 when taken (or already held), 0 otherwise
void tvthread_leave_critical_section_all();  // nothing when the caller does not hold it

// Services for the process framework.
struct pfm_tls_block;
// Registers `thread` (once) and returns its record; ends the process when out of memory.
tvthread_state* tvthread_add_state(tvthread_t thread);
// Unregisters and frees the record of the calling thread, or of a thread that
// has ended; another live thread may still be using its record.
void tvthread_remove_state(tvthread_t thread);
// The caller's raise status; block is the caller's framework block or null.
int32_t tvthread_get_raise_status(pfm_tls_block* block);
void tvthread_clear_raise_status(pfm_tls_block* block);
void tvthread_set_raise_status_all(int32_t status);
void tvthread_run_tls_destructors();
void tvthread_dump_thread();
// Number of registered threads (diagnostics).
size_t tvthread_state_count();

// RAII holder of a library mutex.
class tvthread_lock_guard {
public:
    explicit tvthread_lock_guard(tvthread_mutex_t* m) : m_(m) { tvthread_mutex_lock(m_); }
    ~tvthread_lock_guard() { tvthread_mutex_unlock(m_); }
    tvthread_lock_guard(const tvthread_lock_guard&) = delete;
    tvthread_lock_guard& operator=(const tvthread_lock_guard&) = delete;

private:
    tvthread_mutex_t* m_;
};

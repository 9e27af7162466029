// The thread library: threads, owner-tracked recursive mutexes that defer
// raises while held, conditions, thread-local keys and blocks, the main
// thread and the process-wide critical section.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef pthread_t tvthread_t;
typedef pthread_attr_t tvthread_attr_t;
typedef pthread_cond_t tvthread_cond_t;
typedef pthread_once_t tvthread_once_t;
typedef pthread_key_t tvthread_key_t;

#define TVTHREAD_ONCE_INIT PTHREAD_ONCE_INIT
#define TVTHREAD_COND_INITIALIZER PTHREAD_COND_INITIALIZER
#define TVTHREAD_MUTEX_INVALID_OWNER 0u

enum { TVTHREAD_MUTEX_COUNTED = 1, TVTHREAD_MUTEX_NOT_COUNTED = 2 };

struct tvthread_mutex_t {
    pthread_mutex_t lock;
    // Written only by the holder; others read it only to compare with their
    // own id, which cannot match.
    std::atomic<uint32_t> owner;
    int32_t recursion_count;
    int lock_kind;
};

#define TVTHREAD_MUTEX_INITIALIZER(kind) {PTHREAD_MUTEX_INITIALIZER, {0u}, 0, (kind)}

int tvthread_init();
tvthread_t tvthread_attached_tid();
int tvthread_try_attach_lib();
int tvthread_force_attach_lib();
bool tvthread_is_main_thread();
#define TVTHREAD_IS_MAIN_THREAD() tvthread_is_main_thread()

// The calling thread's 32-bit id, as mutex owners and traces show it.
uint32_t tvthread_self_id();
tvthread_t tvthread_self();
int tvthread_equal(tvthread_t a, tvthread_t b);

int tvthread_create(tvthread_t* thread_out, tvthread_attr_t* attr, void* (*start)(void*), void* arg);
int tvthread_join(tvthread_t thread, void** value_out);
[[noreturn]] void tvthread_exit(void* value);
int tvthread_once(tvthread_once_t* once_control, void (*init_routine)());
int tvthread_kill(tvthread_t thread, int sig);

int tvthread_mutex_init(tvthread_mutex_t* mutex);
int tvthread_mutex_destroy(tvthread_mutex_t* mutex);
int tvthread_mutex_lock(tvthread_mutex_t* mutex);
int tvthread_mutex_trylock(tvthread_mutex_t* mutex);
int tvthread_mutex_unlock(tvthread_mutex_t* mutex);  // 1 (EPERM) when not the holder
int tvthread_mutex_set_noraise(tvthread_mutex_t* mutex);

int tvthread_cond_init(tvthread_cond_t* cond);
int tvthread_cond_destroy(tvthread_cond_t* cond);
int tvthread_cond_signal(tvthread_cond_t* cond);
int tvthread_cond_broadcast(tvthread_cond_t* cond);
// The mutex must be held exactly once by the caller.
int tvthread_cond_wait(tvthread_cond_t* cond, tvthread_mutex_t* mutex);
int tvthread_cond_timedwait(tvthread_cond_t* cond, tvthread_mutex_t* mutex, const struct timespec* abstime);

int tvthread_key_create(tvthread_key_t* key_out, void (*destructor)(void*));
int tvthread_key_delete(tvthread_key_t key);
int tvthread_set_tls(tvthread_key_t key, const void* value);
void* tvthread_get_tls(tvthread_key_t key);
// A zeroed block carved from its own memory area; the block's first word
// holds the area, so the caller's layout reserves it.
void* tvthread_alloc_tls(size_t size);
void tvthread_free_tls(void* block);

void tvthread_enter_critical_section();
void tvthread_leave_critical_section();
int tvthread_try_enter_critical_section();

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

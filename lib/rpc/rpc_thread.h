// Thread primitives of the RPC runtime, apart from the system services'
// thread library: mutexes, conditions and read-write locks that are valid as
// zero-filled static data and set themselves up on first use, a run-once gate,
// threads and thread-specific keys. Every lock of the server and client sides
// is one of these.
//
// All return 0 on success and -1 on failure unless stated.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace ks_rpc {

// A zero-filled record is the valid static state; the first lock sets it up.
struct rpc_mutex {
    std::atomic<int32_t> state;  // 0 never set up, 1 being set up, 2 ready
    pthread_mutex_t mutex;
};

// An auto-reset event: a signal releases one waiter, or stays pending for the
// next wait when nobody waits. Zero-filled is valid.
struct rpc_cond {
    std::atomic<int32_t> state;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int32_t signalled;
};

// Zero-filled is valid. Readers share, a writer excludes everyone.
struct rpc_rwlock {
    std::atomic<int32_t> state;
    pthread_rwlock_t lock;
};

// Zero-filled is a gate that has not run.
struct rpc_once_t {
    std::atomic<int32_t> state;  // 0 not run, 1 running, 2 done
};

typedef pid_t rpc_thread_t;  // the system's thread id
typedef pthread_key_t rpc_thread_key_t;

int rpc_mutex_init(rpc_mutex* m);
int rpc_mutex_lock(rpc_mutex* m);
// A mutex that was never locked succeeds without doing anything.
int rpc_mutex_unlock(rpc_mutex* m);
// Returns the record to the zero-filled state; nobody may hold or wait on it.
int rpc_mutex_destroy(rpc_mutex* m);

int rpc_cond_init(rpc_cond* c);
int rpc_cond_signal(rpc_cond* c);
// Releases m and waits for the event in one step, then takes m again. The
// caller holds m.
int rpc_cond_wait(rpc_cond* c, rpc_mutex* m);
int rpc_cond_destroy(rpc_cond* c);

int rpc_rwlock_init(rpc_rwlock* l);
int rpc_rwlock_rdlock(rpc_rwlock* l);
int rpc_rwlock_wrlock(rpc_rwlock* l);
// Releases a read or a write hold of the calling thread.
int rpc_rwlock_unlock(rpc_rwlock* l);
int rpc_rwlock_destroy(rpc_rwlock* l);

// The first caller runs routine; the others wait until it has returned.
int rpc_once(rpc_once_t* gate, void (*routine)());

// Starts a thread running routine(arg) with the default stack (stack_size is
// not used) and stores its system thread id. The thread's key destructors run
// when the routine returns. -1 when the thread cannot be started.
int rpc_thr_create(rpc_thread_t* id, uint32_t stack_size, void* (*routine)(void*), void* arg);
// The calling thread's system thread id.
rpc_thread_t rpc_thr_self();

// destructor (may be null) runs at the end of every thread whose value is not
// null, whoever started the thread.
int thr_keycreate(rpc_thread_key_t* key, void (*destructor)(void*));
int thr_setspecific(rpc_thread_key_t key, void* value);
// Stores the calling thread's value (null when none) and returns it.
void* thr_getspecific(rpc_thread_key_t key, void** value);
int thr_keydelete(rpc_thread_key_t key);

// Scoped holds for the runtime's own code.
class rpc_mutex_guard {
public:
    explicit rpc_mutex_guard(rpc_mutex* m) : m_(m) { rpc_mutex_lock(m_); }
    ~rpc_mutex_guard() { rpc_mutex_unlock(m_); }
    rpc_mutex_guard(const rpc_mutex_guard&) = delete;
    rpc_mutex_guard& operator=(const rpc_mutex_guard&) = delete;

private:
    rpc_mutex* m_;
};

class rpc_read_guard {
public:
    explicit rpc_read_guard(rpc_rwlock* l) : l_(l) { rpc_rwlock_rdlock(l_); }
    ~rpc_read_guard() { rpc_rwlock_unlock(l_); }
    rpc_read_guard(const rpc_read_guard&) = delete;
    rpc_read_guard& operator=(const rpc_read_guard&) = delete;

private:
    rpc_rwlock* l_;
};

class rpc_write_guard {
public:
    explicit rpc_write_guard(rpc_rwlock* l) : l_(l) { rpc_rwlock_wrlock(l_); }
    ~rpc_write_guard() { rpc_rwlock_unlock(l_); }
    rpc_write_guard(const rpc_write_guard&) = delete;
    rpc_write_guard& operator=(const rpc_write_guard&) = delete;

private:
    rpc_rwlock* l_;
};

}  // namespace ks_rpc

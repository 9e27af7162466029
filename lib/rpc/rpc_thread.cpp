// Thread primitives of the RPC runtime over POSIX threads.
#include "lib/rpc/rpc_thread.h"

#include <unistd.h>

#include <cerrno>

namespace ks_rpc {

namespace {

// Wraps POSIX locks, conditions, threads and keys so that lock records work without an explicit
// set-up. Each record has an atomic state that moves from kUnset through kSettingUp to kReady:
// lock, wait and signal calls pass through ensure_ready, where one thread builds the pthread
// objects while the others sleep on the state. Unlock and destroy only read the state and build
// nothing. The run-once gate uses the same three states, and new threads start detached and report
// their system id to the creator.
enum : int32_t { kUnset = 0, kSettingUp = 1, kReady = 2 };

// Sets a record up once, whichever thread comes first; the others wait until
// it is ready. A failed set-up leaves the record unset for the next caller.
template <class Make>
int ensure_ready(std::atomic<int32_t>& state, Make make) {
    for (;;) {
        int32_t s = state.load(std::memory_order_acquire);
        if (s == kReady) return 0;
        if (s == kUnset) {
            int32_t expected = kUnset;
            // Only one thread can move the state from kUnset to kSettingUp. A loser goes round
            // again and either waits or finds the record ready.
            if (!state.compare_exchange_strong(expected, kSettingUp, std::memory_order_acq_rel)) continue;
            const bool ok = make();
            // The release store pairs with the acquire loads, so a thread that sees kReady also
            // sees the finished pthread object.
            state.store(ok ? kReady : kUnset, std::memory_order_release);
            // Everyone is woken even after a failure, because one of the waiters then has to try
            // the set-up itself.
            state.notify_all();
            return ok ? 0 : -1;
        }
        state.wait(s, std::memory_order_acquire);
    }
}

bool is_ready(const std::atomic<int32_t>& state) { return state.load(std::memory_order_acquire) == kReady; }

int mutex_ready(rpc_mutex* m) {
    return ensure_ready(m->state, [m] { return pthread_mutex_init(&m->mutex, nullptr) == 0; });
}

int cond_ready(rpc_cond* c) {
    return ensure_ready(c->state, [c] {
        if (pthread_mutex_init(&c->lock, nullptr) != 0) return false;
        if (pthread_cond_init(&c->cond, nullptr) != 0) {
            // The lock is undone so that a failed set-up leaves nothing behind and the next
            // attempt can initialise both objects again.
            pthread_mutex_destroy(&c->lock);
            return false;
        }
        c->signalled = 0;
        return true;
    });
}

int rwlock_ready(rpc_rwlock* l) {
    return ensure_ready(l->state, [l] { return pthread_rwlock_init(&l->lock, nullptr) == 0; });
}

}  // namespace

int rpc_mutex_init(rpc_mutex* m) {
    // The state is reset without looking at it, so init must not be called on a record that is in
    // use.
    m->state.store(kUnset, std::memory_order_relaxed);
    return mutex_ready(m);
}

int rpc_mutex_lock(rpc_mutex* m) {
    if (mutex_ready(m) != 0) return -1;
    return pthread_mutex_lock(&m->mutex) == 0 ? 0 : -1;
}

int rpc_mutex_unlock(rpc_mutex* m) {
    if (!is_ready(m->state)) return 0;
    return pthread_mutex_unlock(&m->mutex) == 0 ? 0 : -1;
}

int rpc_mutex_destroy(rpc_mutex* m) {
    if (is_ready(m->state)) pthread_mutex_destroy(&m->mutex);
    m->state.store(kUnset, std::memory_order_release);
    return 0;
}

int rpc_cond_init(rpc_cond* c) {
    c->state.store(kUnset, std::memory_order_relaxed);
    return cond_ready(c);
}

int rpc_cond_signal(rpc_cond* c) {
    if (cond_ready(c) != 0) return -1;
    pthread_mutex_lock(&c->lock);
    // The signal is a flag and not a count: two signals before any wait release a single waiter.
    c->signalled = 1;
    pthread_cond_signal(&c->cond);
    pthread_mutex_unlock(&c->lock);
    return 0;
}

int rpc_cond_wait(rpc_cond* c, rpc_mutex* m) {
    // Both records are made ready before any lock is touched, so a failure returns with m still
    // held by the caller.
    if (cond_ready(c) != 0 || mutex_ready(m) != 0) return -1;
    // The event's own lock is taken before m is released, and a signal
    // stays set until a waiter takes it: no signal falls between the two.
    pthread_mutex_lock(&c->lock);
    pthread_mutex_unlock(&m->mutex);
    while (c->signalled == 0) pthread_cond_wait(&c->cond, &c->lock);
    // Taking the flag here resets the event, so a further waiter sleeps until the next signal.
    c->signalled = 0;
    // The event's lock is released before m is taken again. A signaller may hold m while it asks
    // for this lock, and the opposite order here could deadlock.
    pthread_mutex_unlock(&c->lock);
    return pthread_mutex_lock(&m->mutex) == 0 ? 0 : -1;
}

int rpc_cond_destroy(rpc_cond* c) {
    // A record that was never used has no pthread objects to destroy.
    if (is_ready(c->state)) {
        pthread_cond_destroy(&c->cond);
        pthread_mutex_destroy(&c->lock);
    }
    c->state.store(kUnset, std::memory_order_release);
    return 0;
}

int rpc_rwlock_init(rpc_rwlock* l) {
    l->state.store(kUnset, std::memory_order_relaxed);
    return rwlock_ready(l);
}

int rpc_rwlock_rdlock(rpc_rwlock* l) {
    if (rwlock_ready(l) != 0) return -1;
    return pthread_rwlock_rdlock(&l->lock) == 0 ? 0 : -1;
}

int rpc_rwlock_wrlock(rpc_rwlock* l) {
    if (rwlock_ready(l) != 0) return -1;
    return pthread_rwlock_wrlock(&l->lock) == 0 ? 0 : -1;
}

int rpc_rwlock_unlock(rpc_rwlock* l) {
    if (!is_ready(l->state)) return 0;
    return pthread_rwlock_unlock(&l->lock) == 0 ? 0 : -1;
}

int rpc_rwlock_destroy(rpc_rwlock* l) {
    if (is_ready(l->state)) pthread_rwlock_destroy(&l->lock);
    l->state.store(kUnset, std::memory_order_release);
    return 0;
}

int rpc_once(rpc_once_t* gate, void (*routine)()) {
    for (;;) {
        int32_t s = gate->state.load(std::memory_order_acquire);
        if (s == kReady) return 0;
        if (s == kUnset) {
            int32_t expected = kUnset;
            if (!gate->state.compare_exchange_strong(expected, kSettingUp, std::memory_order_acq_rel)) continue;
            // The routine runs while the state is kSettingUp, so it must not call rpc_once on the
            // same gate: it would wait for itself.
            routine();
            gate->state.store(kReady, std::memory_order_release);
            gate->state.notify_all();
            return 0;
        }
        gate->state.wait(s, std::memory_order_acquire);
    }
}

namespace {

struct thread_start {
    void* (*routine)(void*);
    void* arg;
    std::atomic<pid_t> tid;
};

void* thread_main(void* p) {
    auto* start = static_cast<thread_start*>(p);
    // Both values are copied out before the id is published, because start may not be used once
    // the creator has returned.
    void* (*routine)(void*) = start->routine;
    void* arg = start->arg;
    // The record lives on the creator's stack until the id is published.
    start->tid.store(gettid(), std::memory_order_release);
    start->tid.notify_one();
    return routine(arg);
}

}  // namespace

int rpc_thr_create(rpc_thread_t* id, uint32_t, void* (*routine)(void*), void* arg) {
    thread_start start{routine, arg, {0}};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    // Nobody joins these threads; being detached, they release their resources when they end.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, thread_main, &start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error code instead of setting errno, so it is passed on here
        // for the caller.
        errno = rc;
        return -1;
    }
    pid_t tid;
    while ((tid = start.tid.load(std::memory_order_acquire)) == 0) start.tid.wait(0, std::memory_order_acquire);
    if (id != nullptr) *id = tid;
    return 0;
}

rpc_thread_t rpc_thr_self() { return gettid(); }

int thr_keycreate(rpc_thread_key_t* key, void (*destructor)(void*)) {
    return pthread_key_create(key, destructor) == 0 ? 0 : -1;
}

int thr_setspecific(rpc_thread_key_t key, void* value) { return pthread_setspecific(key, value) == 0 ? 0 : -1; }

void* thr_getspecific(rpc_thread_key_t key, void** value) {
    // A null result can mean either that the thread stored nothing or that it stored null.
    void* v = pthread_getspecific(key);
    if (value != nullptr) *value = v;
    return v;
}

int thr_keydelete(rpc_thread_key_t key) { return pthread_key_delete(key) == 0 ? 0 : -1; }

}  // namespace ks_rpc

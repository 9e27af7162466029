/*
 * Exercises the RPC layer's mutex, condition, read-write lock, once gate and thread-specific keys
 * from real threads. The objects start zero-filled with no init call, so their first use has to
 * set them up. Blocking is tested by sleeping briefly and checking that a flag is still unset, and
 * progress by polling with eventually or by joining. Shared results are atomics, apart from the
 * plain counter that the mutex under test must protect. The key test relies on globals that its
 * thread functions and destructor share, so its steps must run in the order written.
 */
#include "lib/rpc/rpc_thread.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/rpc/test/svc_test_util.h"

namespace {

using namespace std::chrono_literals;
using ks_rpc::rpc_cond;
using ks_rpc::rpc_mutex;
using ks_rpc::rpc_rwlock;
using svc_test::eventually;

rpc_mutex g_static_mutex;  // zero-filled, never initialised by hand

TEST(RpcMutex, ZeroFilledStaticSetsItselfUpOnceUnderContention) {
    std::atomic<bool> go{false};
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Spinning here lets the eight threads reach the first lock almost together, which is
            // when set-up of the zero-filled mutex is contended.
            while (!go.load()) {}
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(ks_rpc::rpc_mutex_lock(&g_static_mutex), 0);
                ++counter;  // the sanitizer sees any unserialised access
                ASSERT_EQ(ks_rpc::rpc_mutex_unlock(&g_static_mutex), 0);
            }
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    // 8 threads times 2000 rounds; a lost increment would leave less.
    EXPECT_EQ(counter, 16000);
}

TEST(RpcMutex, UnlockOfANeverLockedMutexDoesNothing) {
    rpc_mutex m{};
    EXPECT_EQ(ks_rpc::rpc_mutex_unlock(&m), 0);
    EXPECT_EQ(ks_rpc::rpc_mutex_destroy(&m), 0);
    EXPECT_EQ(ks_rpc::rpc_mutex_lock(&m), 0);  // usable again after destroy
    EXPECT_EQ(ks_rpc::rpc_mutex_unlock(&m), 0);
    ks_rpc::rpc_mutex_destroy(&m);
}

TEST(RpcCond, ASignalWithoutWaiterStaysPendingForTheNextWait) {
    rpc_cond c{};
    rpc_mutex m{};
    ASSERT_EQ(ks_rpc::rpc_cond_signal(&c), 0);
    ASSERT_EQ(ks_rpc::rpc_cond_signal(&c), 0);  // still one pending, not two
    ks_rpc::rpc_mutex_lock(&m);
    const auto start = std::chrono::steady_clock::now();
    // A condition that dropped signals sent before the wait would block here, since nobody else
    // signals it.
    EXPECT_EQ(ks_rpc::rpc_cond_wait(&c, &m), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ks_rpc::rpc_mutex_unlock(&m);

    // The pending signal was used: the next wait needs a new one.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        ks_rpc::rpc_mutex_lock(&m);
        ks_rpc::rpc_cond_wait(&c, &m);
        woke.store(true);
        ks_rpc::rpc_mutex_unlock(&m);
    });
    // A slow waiter cannot fail this check, as woke is then still false, and the signal below
    // would stay pending for it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load());
    ks_rpc::rpc_cond_signal(&c);
    EXPECT_TRUE(eventually([&] { return woke.load(); }));
    waiter.join();
    ks_rpc::rpc_cond_destroy(&c);
    ks_rpc::rpc_mutex_destroy(&m);
}

TEST(RpcCond, OneSignalReleasesOneWaiter) {
    rpc_cond c{};
    rpc_mutex m{};
    std::atomic<int> woke{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            ks_rpc::rpc_mutex_lock(&m);
            // Counted with the mutex held, so once the third thread counts, the first two have
            // released it inside their waits. The sleep after the poll covers the third.
            waiting.fetch_add(1);
            ks_rpc::rpc_cond_wait(&c, &m);
            woke.fetch_add(1);
            ks_rpc::rpc_mutex_unlock(&m);
        });
    }
    ASSERT_TRUE(eventually([&] { return waiting.load() == 3; }));
    std::this_thread::sleep_for(20ms);  // all three inside the wait
    for (int expect = 1; expect <= 3; ++expect) {
        ks_rpc::rpc_cond_signal(&c);
        ASSERT_TRUE(eventually([&] { return woke.load() >= expect; }));
        // Time for a surplus waiter to show itself: if the first signal released two, woke would
        // be 2 where 1 is expected.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(woke.load(), expect);
    }
    for (auto& t : waiters) t.join();
}

TEST(RpcRwlock, ReadersWaitForTheWriterAndTheWriterForTheLastReader) {
    rpc_rwlock l{};
    std::atomic<bool> reader_in{false};
    ASSERT_EQ(ks_rpc::rpc_rwlock_wrlock(&l), 0);
    std::thread reader([&] {
        ks_rpc::rpc_rwlock_rdlock(&l);
        reader_in.store(true);
        ks_rpc::rpc_rwlock_unlock(&l);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(reader_in.load());
    ks_rpc::rpc_rwlock_unlock(&l);
    EXPECT_TRUE(eventually([&] { return reader_in.load(); }));
    reader.join();

    // Two readers share; a writer waits until both have left.
    ASSERT_EQ(ks_rpc::rpc_rwlock_rdlock(&l), 0);
    // Both read holds belong to this one thread, and each needs its own unlock.
    ASSERT_EQ(ks_rpc::rpc_rwlock_rdlock(&l), 0);
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        ks_rpc::rpc_rwlock_wrlock(&l);
        writer_in.store(true);
        ks_rpc::rpc_rwlock_unlock(&l);
    });
    std::this_thread::sleep_for(50ms);
    ks_rpc::rpc_rwlock_unlock(&l);
    // One read hold is left after the first unlock, so the writer must still be outside.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(writer_in.load());
    ks_rpc::rpc_rwlock_unlock(&l);
    EXPECT_TRUE(eventually([&] { return writer_in.load(); }));
    writer.join();
    ks_rpc::rpc_rwlock_destroy(&l);
}

std::atomic<int> g_once_runs{0};
void once_routine() {
    std::this_thread::sleep_for(20ms);  // late finishers must still wait
    g_once_runs.fetch_add(1);
}

TEST(RpcOnce, RunsOnceAndOthersWaitForIt) {
    static ks_rpc::rpc_once_t gate;
    std::atomic<int> saw_done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            ks_rpc::rpc_once(&gate, once_routine);
            // A caller let through during the routine's sleep would read 0 here and leave saw_done
            // below 6.
            if (g_once_runs.load() == 1) saw_done.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_once_runs.load(), 1);
    EXPECT_EQ(saw_done.load(), 6);
}

std::atomic<int> g_destroyed{0};
// The value is a bare tag that is compared and not dereferenced.
void count_destroy(void* value) {
    EXPECT_EQ(value, reinterpret_cast<void*>(0x51));
    g_destroyed.fetch_add(1);
}

ks_rpc::rpc_thread_key_t g_key;

void* thread_body(void* arg) {
    ks_rpc::thr_setspecific(g_key, reinterpret_cast<void*>(0x51));
    // The id goes out before the thread ends, so a destructor count of 1 also means that reported
    // is set.
    static_cast<std::atomic<ks_rpc::rpc_thread_t>*>(arg)->store(ks_rpc::rpc_thr_self());
    return nullptr;
}

// Destructors run for threads of rpc_thr_create and for any other thread.
TEST(RpcThreads, KeyDestructorsRunForEveryThread) {
    ASSERT_EQ(ks_rpc::thr_keycreate(&g_key, count_destroy), 0);
    std::atomic<ks_rpc::rpc_thread_t> reported{0};
    ks_rpc::rpc_thread_t id = 0;
    ASSERT_EQ(ks_rpc::rpc_thr_create(&id, 0, thread_body, &reported), 0);
    EXPECT_NE(id, 0);
    // This thread is not joined; the destructor's count is the sign that its body has finished.
    ASSERT_TRUE(eventually([&] { return g_destroyed.load() == 1; }));
    EXPECT_EQ(reported.load(), id);  // the id is the thread's own

    std::thread plain([] { ks_rpc::thr_setspecific(g_key, reinterpret_cast<void*>(0x51)); });
    // Join returns after the thread's key destructors have run, so the count needs no polling.
    plain.join();
    EXPECT_EQ(g_destroyed.load(), 2);

    std::thread unset([] {
        // Starts non-null, so a null afterwards proves that the call wrote it.
        void* v = reinterpret_cast<void*>(1);
        EXPECT_EQ(ks_rpc::thr_getspecific(g_key, &v), nullptr);
        EXPECT_EQ(v, nullptr);
    });
    unset.join();
    EXPECT_EQ(g_destroyed.load(), 2);  // no value, no destructor
    EXPECT_EQ(ks_rpc::thr_keydelete(g_key), 0);
}

}  // namespace

// Threads, library mutexes, conditions, keys, thread-local blocks and the
// thread state list.
#include "lib/ks/thread/tvthread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/thread/pfm.h"

namespace {

// Starts the library before each test. tvthread_init does its work once, so the thread that runs
// the tests is registered by the first call and later calls return at once.
class TvthreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style runs a death test in a freshly started copy of the test program, so
        // SetUp runs there too and the child starts a library of its own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        tvthread_init();
    }
};

// Runs fn on a library thread and returns its result.
template <typename Fn>
int on_thread(Fn fn) {
    // tvthread_create takes a plain function pointer, so fn and its result travel through this
    // struct. It lives in this stack frame, which outlasts the thread because the join below waits
    // for its end. The -1 stays in result if fn never ran.
    struct box {
        Fn fn;
        int result;
    } b{fn, -1};
    tvthread_t t;
    EXPECT_EQ(tvthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      auto* bp = static_cast<box*>(p);
                      bp->result = bp->fn();
                      return nullptr;
                  },
                  &b),
              0);
    EXPECT_EQ(tvthread_join(t, nullptr), 0);
    return b.result;
}

// The native lock is taken by the first lock call and let go by the unlock that finds
// recursion_count at 1, so the second thread must stay blocked between the two unlocks.
TEST_F(TvthreadTest, RecursiveLockIsFreeOnlyAfterLastUnlock) {
    tvthread_mutex_t m;
    ASSERT_EQ(tvthread_mutex_init(&m), 0);
    ASSERT_EQ(tvthread_mutex_lock(&m), 0);
    ASSERT_EQ(tvthread_mutex_lock(&m), 0);
    EXPECT_EQ(m.recursion_count, 2);

    std::atomic<bool> got{false};
    std::thread other([&] {
        tvthread_mutex_lock(&m);
        got = true;
        tvthread_mutex_unlock(&m);
    });
    ASSERT_EQ(tvthread_mutex_unlock(&m), 0);
    // Gives the other thread time to take the mutex if it wrongly could. A slow machine can hide a
    // failure here but not cause one, because got stays false for as long as the mutex is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load()) << "the other thread took a mutex still held once";
    ASSERT_EQ(tvthread_mutex_unlock(&m), 0);
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(tvthread_mutex_destroy(&m), 0);
}

// A refused unlock must change nothing: the holder still finds its own id and a count of 1
// afterwards, and a try from another thread still gets EBUSY.
TEST_F(TvthreadTest, UnlockByNonHolderFailsAndHolderKeepsIt) {
    tvthread_mutex_t m;
    ASSERT_EQ(tvthread_mutex_init(&m), 0);
    ASSERT_EQ(tvthread_mutex_lock(&m), 0);
    EXPECT_EQ(on_thread([&] { return tvthread_mutex_unlock(&m); }), EPERM);
    EXPECT_EQ(m.owner.load(), tvthread_self_id());
    EXPECT_EQ(m.recursion_count, 1);
    EXPECT_EQ(on_thread([&] { return tvthread_mutex_trylock(&m); }), EBUSY);
    EXPECT_EQ(tvthread_mutex_unlock(&m), 0);
    // Free now: not held by anyone, so an unlock is refused too.
    EXPECT_EQ(tvthread_mutex_unlock(&m), EPERM);
    tvthread_mutex_destroy(&m);
}

// The holder's try does not reach the native lock. It raises recursion_count, so two unlocks are
// due at the end. For another thread the native try fails with EBUSY without waiting.
TEST_F(TvthreadTest, TrylockByHolderRecursesAndByOtherFailsAtOnce) {
    tvthread_mutex_t m;
    ASSERT_EQ(tvthread_mutex_init(&m), 0);
    ASSERT_EQ(tvthread_mutex_lock(&m), 0);
    ASSERT_EQ(tvthread_mutex_trylock(&m), 0);
    EXPECT_EQ(m.recursion_count, 2);
    int before = pfm_inhibit_count();
    // A new thread starts with an inhibit count of 0. The try raises it to 1 before it touches the
    // lock and must bring it back to 0 on failure. The lambda folds both checks into one result, 0
    // for success.
    EXPECT_EQ(on_thread([&] {
                  int r = tvthread_mutex_trylock(&m);
                  // A failed try leaves the caller's inhibit count as it was.
                  return r == EBUSY && pfm_inhibit_count() == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(pfm_inhibit_count(), before);
    tvthread_mutex_unlock(&m);
    tvthread_mutex_unlock(&m);
    tvthread_mutex_destroy(&m);
}

// With a base of 0 the count runs as follows: a gives 1, a again 1, b 2, quiet 2. After the
// unlocks of quiet, b and one of a it is 1, and the last unlock of a brings it to 0.
TEST_F(TvthreadTest, InhibitCountRisesWithEachCountedMutexHeld) {
    tvthread_mutex_t a, b, quiet;
    ASSERT_EQ(tvthread_mutex_init(&a), 0);
    ASSERT_EQ(tvthread_mutex_init(&b), 0);
    ASSERT_EQ(tvthread_mutex_init(&quiet), 0);
    ASSERT_EQ(tvthread_mutex_set_noraise(&quiet), 0);
    EXPECT_EQ(tvthread_mutex_set_noraise(nullptr), EINVAL);

    int base = pfm_inhibit_count();
    tvthread_mutex_lock(&a);
    EXPECT_EQ(pfm_inhibit_count(), base + 1);
    tvthread_mutex_lock(&a);  // a re-lock by the holder does not count again
    EXPECT_EQ(pfm_inhibit_count(), base + 1);
    tvthread_mutex_lock(&b);
    EXPECT_EQ(pfm_inhibit_count(), base + 2);
    tvthread_mutex_lock(&quiet);
    EXPECT_EQ(pfm_inhibit_count(), base + 2);
    tvthread_mutex_unlock(&quiet);
    tvthread_mutex_unlock(&b);
    tvthread_mutex_unlock(&a);
    EXPECT_EQ(pfm_inhibit_count(), base + 1);
    tvthread_mutex_unlock(&a);
    EXPECT_EQ(pfm_inhibit_count(), base);

    // A static counted mutex counts the same.
    static tvthread_mutex_t s = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
    tvthread_mutex_lock(&s);
    EXPECT_EQ(pfm_inhibit_count(), base + 1);
    tvthread_mutex_unlock(&s);
    EXPECT_EQ(pfm_inhibit_count(), base);
}

// The wait gives up owner, recursion_count and the inhibit count together with the native lock,
// and must put all three back before it returns.
TEST_F(TvthreadTest, CondWaitRestoresOwnershipAndCount) {
    tvthread_mutex_t m;
    tvthread_cond_t c;
    ASSERT_EQ(tvthread_mutex_init(&m), 0);
    ASSERT_EQ(tvthread_cond_init(&c), 0);
    bool ready = false;
    // ready can be a plain bool because both threads touch it with m held. If the signaller runs
    // first, the waiter finds ready set and does not wait, so an early signal does no harm.
    std::thread signaller([&] {
        tvthread_mutex_lock(&m);
        ready = true;
        tvthread_cond_signal(&c);
        tvthread_mutex_unlock(&m);
    });
    tvthread_mutex_lock(&m);
    // Read with m held, so it already includes the share of m.
    int held = pfm_inhibit_count();
    while (!ready) EXPECT_EQ(tvthread_cond_wait(&c, &m), 0);
    EXPECT_EQ(m.owner.load(), tvthread_self_id());
    EXPECT_EQ(m.recursion_count, 1);
    EXPECT_EQ(pfm_inhibit_count(), held);
    tvthread_mutex_unlock(&m);
    signaller.join();

    // The timed form gives ETIMEDOUT once the time has passed.
    tvthread_mutex_lock(&m);
    struct timespec when;
    // tvthread_cond_init passes no attributes, so the deadline is measured on CLOCK_REALTIME, the
    // default clock of a POSIX condition.
    clock_gettime(CLOCK_REALTIME, &when);
    when.tv_nsec += 20 * 1000 * 1000;
    // tv_nsec must stay below one second, or the wait fails with EINVAL and the library's
    // assertion ends the process. Example: 990000000 + 20000000 = 1010000000 becomes one second
    // more and 10000000.
    if (when.tv_nsec >= 1000000000) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000;
    }
    EXPECT_EQ(tvthread_cond_timedwait(&c, &m, &when), ETIMEDOUT);
    // A timeout also returns with the mutex held, so the unlock below is still due.
    EXPECT_EQ(m.owner.load(), tvthread_self_id());
    tvthread_mutex_unlock(&m);
    tvthread_cond_destroy(&c);
    tvthread_mutex_destroy(&m);
}

// A condition wait releases the native lock whatever the recursion count is. With the mutex held
// twice, others would get in while the outer lock level still counts on being alone, so the
// library ends the process. The bracketed number in the pattern is the thread id.
TEST_F(TvthreadTest, CondWaitWithMutexHeldTwiceEndsProcess) {
    EXPECT_DEATH(
        {
            tvthread_mutex_t m;
            tvthread_cond_t c;
            tvthread_mutex_init(&m);
            tvthread_cond_init(&c);
            tvthread_mutex_lock(&m);
            tvthread_mutex_lock(&m);
            tvthread_cond_wait(&c, &m);
        },
        "tvthread assertion fail: \\[[0-9]+\\] mutex->recursion_count == 1 at 'tvthread':[0-9]+");
}

// This check reports through pfm_assert_fail, so its text differs in form from the library's own
// assertions, such as the one matched in the test above.
TEST_F(TvthreadTest, DestroyingHeldMutexEndsProcess) {
    EXPECT_DEATH(
        {
            tvthread_mutex_t m;
            tvthread_mutex_init(&m);
            tvthread_mutex_lock(&m);
            tvthread_mutex_destroy(&m);
        },
        "PFM_ASSERT:\\(mutex->owner == TVTHREAD_MUTEX_INVALID_OWNER && mutex->recursion_count == 0\\) failed: "
        "'tvthread':[0-9]+");
}

// Asks for 65536 bytes and expects 1048576. The size is read twice: inside the new thread, for the
// stack it really has, and afterwards from attr.
TEST_F(TvthreadTest, SmallStackIsRaisedToOneMebibyte) {
    tvthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 65536), 0);
    size_t seen = 0;
    tvthread_t t;
    ASSERT_EQ(tvthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      // pthread_getattr_np fills own with the attributes of the running thread and
                      // may allocate memory for them, hence the destroy after use.
                      pthread_attr_t own;
                      pthread_getattr_np(pthread_self(), &own);
                      pthread_attr_getstacksize(&own, static_cast<size_t*>(p));
                      pthread_attr_destroy(&own);
                      return nullptr;
                  },
                  &seen),
              0);
    ASSERT_EQ(tvthread_join(t, nullptr), 0);
    EXPECT_GE(seen, 1048576u);
    size_t in_attr = 0;
    pthread_attr_getstacksize(&attr, &in_attr);
    EXPECT_EQ(in_attr, 1048576u) << "the caller's attribute is changed in place";
    pthread_attr_destroy(&attr);
}

TEST_F(TvthreadTest, JoinOfUnknownThreadReturnsError) {
    tvthread_t t;
    ASSERT_EQ(tvthread_create(
                  &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr),
              0);
    ASSERT_EQ(tvthread_join(t, nullptr), 0);
    EXPECT_NE(tvthread_join(pthread_self(), nullptr), 0);  // joining oneself is refused
}

// The two destructors add 1 and 100, so the sum tells which of them ran: 1 means the live key
// once, 2 the live key twice, 101 both keys.
std::atomic<int> g_destructed{0};

TEST_F(TvthreadTest, ExitRunsKeyDestructorsAndReturnsValue) {
    tvthread_key_t live, gone;
    ASSERT_EQ(tvthread_key_create(&live, [](void*) { g_destructed.fetch_add(1); }), 0);
    ASSERT_EQ(tvthread_key_create(&gone, [](void*) { g_destructed.fetch_add(100); }), 0);
    // A lambda passed as a function pointer can't capture, so the keys reach the thread through
    // statics.
    static tvthread_key_t s_live, s_gone;
    s_live = live;
    s_gone = gone;
    size_t before = tvthread_state_count();
    tvthread_t t;
    ASSERT_EQ(tvthread_create(
                  &t, nullptr,
                  [](void*) -> void* {
                      // The value must not be null, because tvthread_run_tls_destructors passes
                      // over keys without a value.
                      tvthread_set_tls(s_live, reinterpret_cast<void*>(1));
                      tvthread_set_tls(s_gone, reinterpret_cast<void*>(1));
                      // The key is deleted while this thread still has a value under it, so
                      // tvthread_exit must skip its destructor.
                      tvthread_key_delete(s_gone);
                      tvthread_exit(reinterpret_cast<void*>(42));
                  },
                  nullptr),
              0);
    void* value = nullptr;
    ASSERT_EQ(tvthread_join(t, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(42));
    EXPECT_EQ(g_destructed.load(), 1) << "a deleted key's destructor ran";
    // tvthread_exit removed the thread's record before the thread ended, so the count is back as
    // soon as the join returns.
    EXPECT_EQ(tvthread_state_count(), before);
}

// The role moves as follows: this thread takes it by force, and a try from a second thread gives 1
// and changes nothing. A forced attach from another thread then takes it away, until this thread
// forces it back.
TEST_F(TvthreadTest, TryAttachFromSecondThreadFails) {
    ASSERT_EQ(tvthread_force_attach_lib(), 0);
    EXPECT_TRUE(TVTHREAD_IS_MAIN_THREAD());
    EXPECT_EQ(tvthread_try_attach_lib(), 0);
    EXPECT_EQ(on_thread([] { return tvthread_try_attach_lib(); }), 1);
    EXPECT_TRUE(tvthread_equal(tvthread_attached_tid(), tvthread_self()));
    EXPECT_EQ(on_thread([] { return tvthread_attach_lib(1); }), 0);
    EXPECT_FALSE(TVTHREAD_IS_MAIN_THREAD());
    EXPECT_EQ(tvthread_attach_lib(1), 0);
    EXPECT_TRUE(TVTHREAD_IS_MAIN_THREAD());
}

// Entering sets the attached thread, and the leave that finds a depth of 1 clears it, so the id
// outlives the inner leave.
TEST_F(TvthreadTest, CriticalSectionNestsAndOutermostLeaveClearsMainThread) {
    tvthread_enter_critical_section();
    EXPECT_TRUE(TVTHREAD_IS_MAIN_THREAD());
    tvthread_enter_critical_section();
    // Held: another thread can take it neither by waiting nor by trying.
    EXPECT_EQ(on_thread([] { return tvthread_try_enter_critical_section(); }), 0);
    tvthread_leave_critical_section();
    EXPECT_TRUE(TVTHREAD_IS_MAIN_THREAD());
    tvthread_leave_critical_section();
    EXPECT_EQ(tvthread_attached_tid(), TVTHREAD_INVALID_TID);

    // Both tries succeed because they come from the same thread. They make a depth of 2, which the
    // single call below undoes.
    EXPECT_EQ(tvthread_try_enter_critical_section(), 1);
    EXPECT_EQ(tvthread_try_enter_critical_section(), 1);
    tvthread_leave_critical_section_all();
    EXPECT_EQ(tvthread_attached_tid(), TVTHREAD_INVALID_TID);
    tvthread_leave_critical_section_all();  // not held: nothing
}

// The pattern leaves the expression open, since the check for the attached thread and the check
// for the holder are both able to end this call.
TEST_F(TvthreadTest, LeavingCriticalSectionNotHeldEndsProcess) {
    EXPECT_DEATH(tvthread_leave_critical_section(), "tvthread assertion fail: .*at 'tvthread':");
}

// The layout a user of tvthread_alloc_tls needs: the first bytes hold the area handle that
// tvthread_free_tls reads, so own fields must come after it.
struct tls_layout {
    void* area;  // reserved: the block's area
    char name[32];
    int value;
};

TEST_F(TvthreadTest, ThreadLocalBlocksAreZeroedAndKeptApart) {
    static tvthread_key_t key;
    // The threads below are not made by the library and do not call tvthread_exit. The package
    // itself runs tvthread_free_tls on each block when its thread ends.
    ASSERT_EQ(tvthread_key_create(&key, tvthread_free_tls), 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &failures] {
            auto* b = static_cast<tls_layout*>(tvthread_alloc_tls(sizeof(tls_layout)));
            if (b == nullptr || b->area == nullptr || b->name[0] != 0 || b->value != 0) ++failures;
            tvthread_set_tls(key, b);
            for (int round = 0; round < 200; ++round) {
                auto* mine = static_cast<tls_layout*>(tvthread_get_tls(key));
                snprintf(mine->name, sizeof(mine->name), "thread-%d", i);
                // The values of two threads can't meet, as there are fewer than 1000 rounds:
                // thread 3 in round 7 writes 3007, thread 4 starts at 4000. The yield gives other
                // threads a chance to overwrite a block that was wrongly shared.
                mine->value = i * 1000 + round;
                std::this_thread::yield();
                char expect[32];
                snprintf(expect, sizeof(expect), "thread-%d", i);
                if (strcmp(mine->name, expect) != 0 || mine->value != i * 1000 + round) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(TvthreadTest, FreeTlsOfBlockWithoutAreaDoesNothing) {
    // All fields start at zero, so there is no area to delete, and the block itself, which is on
    // the stack, must be left alone.
    tls_layout plain{};
    tvthread_free_tls(&plain);
    tvthread_free_tls(nullptr);
    void* b = tvthread_alloc_tls(64);
    ASSERT_NE(b, nullptr);
    tvthread_free_tls(b);  // frees the area with the block: clean under ASan
}

// Linux reuses thread handles and ids at once: a thread must never inherit
// another's state record or a raise posted to it.
TEST_F(TvthreadTest, ShortLivedThreadsLeaveNoRecordsAndInheritNoRaise) {
    size_t before = tvthread_state_count();
    // Each thread is joined before the next one is made, so handles come round again quickly and a
    // record left behind would soon be found by a later thread.
    constexpr int kThreads = 10000;
    for (int i = 0; i < kThreads; ++i) {
        tvthread_t t;
        void* (*body)(void*);
        // Three ways to end, taken in turn, and each must drop the record. The bodies hand back
        // their raise status as the exit value, so a non-null value at the join means that a raise
        // was pending at the start.
        switch (i % 3) {
        case 0:  // returns
            body = [](void*) -> void* {
                return reinterpret_cast<void*>(static_cast<intptr_t>(tvthread_get_raise_status(nullptr)));
            };
            break;
        case 1:  // ends through the library
            body = [](void*) -> void* {
                tvthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(tvthread_get_raise_status(nullptr))));
            };
            break;
        default:  // ends through the package, bypassing the library
            // As with a plain return, the destructor of the state key is what drops the record on
            // this path.
            body = [](void*) -> void* {
                pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(tvthread_get_raise_status(nullptr))));
            };
            break;
        }
        ASSERT_EQ(tvthread_create(&t, nullptr, body, nullptr), 0);
        void* seen = nullptr;
        ASSERT_EQ(tvthread_join(t, &seen), 0);
        ASSERT_EQ(seen, nullptr) << "thread " << i << " started with a raise pending";
    }
    // Threads the library did not create register on first use and go too.
    for (int i = 0; i < 200; ++i) std::thread([] { tvthread_get_raise_status(nullptr); }).join();
    EXPECT_EQ(tvthread_state_count(), before);
}

TEST_F(TvthreadTest, PostedRaiseDoesNotReachTheNextThread) {
    for (int i = 0; i < 200; ++i) {
        std::atomic<bool> release{false};
        std::atomic<int> seen_by_first{0};
        std::thread first([&] {
            tvthread_get_raise_status(nullptr);  // registered
            while (!release.load()) std::this_thread::yield();
            seen_by_first = tvthread_get_raise_status(nullptr);
        });
        while (tvthread_state_count() < 2) std::this_thread::yield();
        // Reaches this thread as well as first, since both are registered, which is why this
        // thread clears its own status below.
        tvthread_set_raise_status_all(9);
        release = true;
        first.join();
        EXPECT_EQ(seen_by_first.load(), 9);
        tvthread_clear_raise_status(nullptr);
        EXPECT_EQ(tvthread_get_raise_status(nullptr), 0);
        int second = -1;
        // Starts after first has ended and may get the same handle. A record left behind would
        // show 9 here.
        std::thread([&] { second = tvthread_get_raise_status(nullptr); }).join();
        ASSERT_EQ(second, 0) << "round " << i;
    }
}

TEST_F(TvthreadTest, RemoveStateOfUnknownThreadOnlyTraces) {
    size_t before = tvthread_state_count();
    // A handle that is not in the list: the call finds no record, frees nothing and returns.
    tvthread_remove_state(static_cast<tvthread_t>(1));
    EXPECT_EQ(tvthread_state_count(), before);
    // This thread is registered already, so each call throws away the record it has just made and
    // returns the one in the list.
    tvthread_state* a = tvthread_add_state(tvthread_self());
    EXPECT_EQ(tvthread_add_state(tvthread_self()), a) << "a thread is in the list at most once";
}

// No fixture: the switch is read by the first tvthread_init.
TEST(TvthreadTraceTest, TraceLinesGoToStandardErrorWhenAsked) {
    // The child runs the test program anew, so its tvthread_init is the first one and sees the
    // variable set just before it, even if the library has already started in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TRACE_TVTHREAD", "true", 1);
            tvthread_init();
            tvthread_mutex_t m;
            tvthread_mutex_init(&m);
            tvthread_mutex_lock(&m);
            tvthread_mutex_unlock(&m);
            tvthread_dump_thread();
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        ">>> [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] \\(tvthread\\): \\[P[0-9]+\\]\\[T[0-9]+\\]Mutex "
        "[0-9]+ is locked\n.*>>>>Start to dump thread<<<<\n.*thread [0-9]+, raise status 0\n");
}

// No fixture: the library must not be started before the threads race.
TEST(TvthreadStartTest, FirstStartOnManyThreadsAtOnce) {
    // Each round is a child process in which the library has never started:
    // eight threads ask for their raise status at once, so every one of them
    // may be the first. A thread that got past the start before the first
    // one had registered itself made that one's check abort.
    // Few rounds catch it: many rounds, bounded in time.
    constexpr int kRounds = 200;
    constexpr int kThreads = 16;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops after 200 rounds or 30 seconds, whichever comes first.
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(30);  // a hung start ends the child
            std::atomic<bool> go{false};
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&] {
                    ready.fetch_add(1);
                    // Spins without yielding, so that the threads leave the loop as close together
                    // as possible.
                    while (!go.load()) {}
                    tvthread_get_raise_status(nullptr);
                });
            }
            while (ready.load() < kThreads) {}
            go.store(true);
            for (auto& t : threads) t.join();
            // Skips the exit handlers and stream buffers the child has inherited, which belong to
            // the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A failed assertion ends the child by the abort signal and a hang ends it by the alarm,
        // so the message gives the signal's name.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << round << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited");
    }
}

// Last: it uses up the key table of the process.
TEST_F(TvthreadTest, HundredthKeyIsRefused) {
    // The table takes 99 keys, one fewer than it has slots.
    std::vector<tvthread_key_t> keys;
    for (int i = 0; i < 99; ++i) {
        tvthread_key_t k;
        ASSERT_EQ(tvthread_key_create(&k, nullptr), 0) << "key " << i + 1;
        keys.push_back(k);
    }
    // Not zero at the start, so the last check shows that a refused create writes 0.
    tvthread_key_t extra = 12345;
    EXPECT_EQ(tvthread_key_create(&extra, nullptr), ENOMEM);
    EXPECT_EQ(extra, 0u);
}

}  // namespace

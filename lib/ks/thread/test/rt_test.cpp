/*
 * Exercises a loop that fires timers and serves ready descriptors, with real socket pairs and
 * either the real clock or a settable one. Callbacks append to global vectors that the Rt fixture
 * empties, and rt_run ends when a callback or another thread calls rt_shutdown, whereas rt_poll
 * returns by itself. Registrations sit in lists that outlive a test, so tests that go on using the
 * loop remove their descriptors before closing them. Running and polling belong to the main
 * thread, while other threads may schedule, cancel and request a shutdown. The worker-thread tests
 * replace the RPC runtime with a small table of functions that logs each request.
 */
#include "lib/ks/thread/rt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/msg/date.h"
#include "lib/ks/sys/sysutl_sock.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/testing/ks_thread_testing.h"
#include "lib/ks/thread/tvthread.h"

// A stand-in for the RPC server runtime's control interface, so that the
// worker-thread switch can be watched without the RPC library.
namespace fake_rpc {
// 0 stands for single-threaded mode and 1 for multi-threaded mode; control refuses other values.
int mode = 0;
int count = 1;
bool refuse_set_mode = false;
int setups = 0;
// Every request in call order, refused ones included, so a test can also prove that a request was
// not made.
std::vector<int> requests;
}  // namespace fake_rpc

namespace fake_rpc {

// Answers 1 for success and 0 for refusal. Requests 2 and 3 write and read the mode, 4 and 5 the
// thread count; info points to an int that is read or filled accordingly.
int control(int request, void* info) {
    int* value = static_cast<int*>(info);
    fake_rpc::requests.push_back(request);
    switch (request) {
    case 2:
        if (fake_rpc::refuse_set_mode || (*value != 0 && *value != 1)) {
            return 0;
        }
        fake_rpc::mode = *value;
        return 1;
    case 3: *value = fake_rpc::mode; return 1;
    case 4:
        if (*value <= 0) {
            return 0;
        }
        fake_rpc::count = *value;
        return 1;
    case 5: *value = fake_rpc::count; return 1;
    default: return 0;
    }
}

// Counts its calls, since how often the setup step runs is part of what the tests check.
bool setup_threads() {
    ++fake_rpc::setups;
    return true;
}

const rt_rpc_server server = {control, setup_threads};

}  // namespace fake_rpc

namespace {

// Touched without a lock, because the callbacks that fill it run on the thread that runs the loop.
std::vector<std::string> events;

// The loop's own clock: it never goes back and may run a microsecond ahead
// of gettimeofday when asked twice within one.
timeval now() {
    timeval tv{};
    date_get_timeval(&tv);
    return tv;
}

timeval seconds_from_now(long s) {
    timeval tv = now();
    tv.tv_sec += s;
    return tv;
}

// arg must be a C string. Tests that schedule this with nullptr cancel the timer before the loop
// could fire it.
void record(void* arg) { events.emplace_back(static_cast<const char*>(arg)); }
// Records first and then asks for the stop, so the tag of the timer that ended a run is the last
// one in events.
void record_and_stop(void* arg) {
    record(arg);
    rt_shutdown();
}

// A connected AF_UNIX pair; end 0 is the one the loop watches.
struct Pair {
    // The -1 values keep the destructor from closing anything if the pair could not be created.
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
    // The recording callbacks do not read the byte, so the socket stays ready on each later pass
    // for as long as it is registered.
    void make_readable() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

struct FdCall {
    int fd;
    std::string tag;
};
std::vector<FdCall> fd_calls;

void fd_record(int fd, void* arg) { fd_calls.push_back({fd, static_cast<const char*>(arg)}); }
void fd_record_and_stop(int fd, void* arg) {
    fd_record(fd, arg);
    rt_shutdown();
}

// Leaves registrations and timers alone: it empties the two recording vectors, and what a test put
// into the loop stays there until that test removes it.
class Rt : public ::testing::Test {
protected:
    void SetUp() override {
        pfm_init();
        // rt_run and rt_poll assert the same condition and would end the process; checked here, it
        // fails the test alone.
        ASSERT_TRUE(TVTHREAD_IS_MAIN_THREAD());
        events.clear();
        fd_calls.clear();
    }
};

// --- Timers -------------------------------------------------------------------------

TEST_F(Rt, TimersDueTogetherFireInSchedulingOrder) {
    // All five timers are already in the past, so a single run fires them and their order depends
    // on due time and scheduling order, not on waiting.
    timeval due = seconds_from_now(-10);
    timeval earlier = due;
    earlier.tv_sec -= 5;
    timeval after = due;
    after.tv_sec += 1;
    ASSERT_NE(rt_sched_abs(record, const_cast<char*>("a"), &due), nullptr);
    ASSERT_NE(rt_sched_abs(record, const_cast<char*>("b"), &due), nullptr);
    ASSERT_NE(rt_sched_abs(record, const_cast<char*>("early"), &earlier), nullptr);
    ASSERT_NE(rt_sched_abs(record_and_stop, const_cast<char*>("last"), &after), nullptr);
    // Scheduled after last but due one second before it. It must come before last, and after a and
    // b, which have the same due time and were scheduled earlier.
    ASSERT_NE(rt_sched_abs(record, const_cast<char*>("c"), &due), nullptr);
    rt_run();
    EXPECT_EQ(events, (std::vector<std::string>{"early", "a", "b", "c", "last"}));
}

// The handler that stops the loop is the descriptor's, so finding both timers in events shows that
// they ran before the ready socket was served.
TEST_F(Rt, DueTimersFireBeforeAnySocketIsExamined) {
    Pair p;
    p.make_readable();
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record_and_stop, p.fd[0], const_cast<char*>("fd")), 1);
    timeval past = seconds_from_now(-1);
    rt_sched_abs(record, const_cast<char*>("t1"), &past);
    rt_sched_abs(record, const_cast<char*>("t2"), &past);
    rt_run();
    EXPECT_EQ(events, (std::vector<std::string>{"t1", "t2"}));
    ASSERT_EQ(fd_calls.size(), 1u);
    EXPECT_EQ(fd_calls[0].tag, "fd");
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ, p.fd[0]), 1);
}

// A shutdown ends one run and must not carry over; otherwise the second rt_run would return before
// its timer fires.
TEST_F(Rt, RunCanBeEnteredAgainAfterShutdown) {
    for (const char* tag : {"first", "second"}) {
        timeval past = seconds_from_now(-1);
        rt_sched_abs(record_and_stop, const_cast<char*>(tag), &past);
        rt_run();
    }
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Rt, UnschedOnlyCancelsScheduledTimers) {
    rt_event* far = rt_sched(record, const_cast<char*>("far"), timeval{1000, 0});
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(rt_unsched(far), 1);
    // The record remains readable after it is given up, and its mark tells that it is no longer
    // scheduled. This holds until the record is reused: from then on the same pointer names
    // another timer.
    EXPECT_EQ(rt_unsched(far), 0);
    EXPECT_EQ(rt_unsched(nullptr), 0);

    timeval past = seconds_from_now(-1);
    rt_event* fired = rt_sched_abs(record_and_stop, const_cast<char*>("fired"), &past);
    rt_run();
    // A timer that has fired counts as done, so cancelling it reports 0, just as for one cancelled
    // before.
    EXPECT_EQ(rt_unsched(fired), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"fired"}));
}

// A global because the clock function receives nothing but the place to write to.
timeval test_now;
void test_clock(timeval* tv) { *tv = test_now; }

TEST_F(Rt, TimersAreDueByTheTestClock) {
    test_now = {1000, 0};
    rt_set_clock_for_test(test_clock);
    timeval read{};
    rt_get_time(&read);
    EXPECT_EQ(read.tv_sec, 1000);
    // Due at 1010.000000, the same instant as stop below, and scheduled first, so it fires before
    // it. The next one is due at 1011.
    ASSERT_NE(rt_sched(record, const_cast<char*>("ten"), timeval{10, 0}), nullptr);
    ASSERT_NE(rt_sched(record, const_cast<char*>("eleven"), timeval{11, 0}), nullptr);
    timeval stop{1010, 0};
    ASSERT_NE(rt_sched_abs(record_and_stop, const_cast<char*>("stop"), &stop), nullptr);
    // Due strictly before now: a timer due exactly now waits in select.
    test_now = {1010, 1};
    rt_run();
    // Goes back to the real clock, on which the other tests base their due times; the last check
    // sees a present-day number of seconds.
    rt_set_clock_for_test(nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"ten", "stop"}));
    rt_get_time(&read);
    EXPECT_GT(read.tv_sec, 1000000000);
}

// The record given up by the first cancel is the one handed out next. The delay of 1000 seconds
// keeps both timers from becoming due during the test.
TEST_F(Rt, FreedRecordsAreReused) {
    rt_event* first = rt_sched(record, nullptr, timeval{1000, 0});
    ASSERT_EQ(rt_unsched(first), 1);
    rt_event* second = rt_sched(record, nullptr, timeval{1000, 0});
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->magic, RT_EVENT_MAGIC_SCHEDULED);
    EXPECT_EQ(rt_unsched(second), 1);
    EXPECT_EQ(second->magic, RT_EVENT_MAGIC_DONE);
}

// Moves a timer from 1000 seconds ahead to now. The callback must run once, so the old entry has
// to be gone, and a timer that has already run cannot be moved.
TEST_F(Rt, ReschedRunsTheCallbackOnceAtTheNewTime) {
    rt_event* h = rt_sched(record_and_stop, const_cast<char*>("once"), timeval{1000, 0});
    ASSERT_NE(h, nullptr);
    // Reading the clock on both sides of the call gives bounds for the due time, which cannot be
    // predicted exactly.
    timeval before = now();
    rt_event* moved = rt_resched(h, timeval{0, 0});
    timeval after = now();
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->magic, RT_EVENT_MAGIC_SCHEDULED);
    EXPECT_GE(moved->due.tv_sec, before.tv_sec);
    EXPECT_LE(moved->due.tv_sec, after.tv_sec);
    EXPECT_EQ(moved, h);  // the record just freed is taken again
    rt_run();
    EXPECT_EQ(events, (std::vector<std::string>{"once"}));
    EXPECT_EQ(rt_resched(moved, timeval{1, 0}), nullptr);
}

TEST_F(Rt, SchedKeepsMicrosecondsAndSchedRelCarriesThem) {
    timeval before = now();
    // The 999999 microseconds would show up as almost a full second if they were added; the upper
    // bound below rules that out.
    rt_event* h = rt_sched(record, nullptr, timeval{5, 999999});
    timeval after = now();
    ASSERT_NE(h, nullptr);
    // Due at now + 5 s: the delay's microseconds are not added.
    auto micros = [](const timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; };
    EXPECT_GE(micros(h->due), micros(before) + 5000000);
    EXPECT_LE(micros(h->due), micros(after) + 5000000);
    rt_unsched(h);

    // More than a million microseconds on purpose: 1 s and 2500000 us make 3.5 s. If the clock
    // stands at 700000 us, the sum is 3200000, so 3 is carried into the seconds and 200000
    // remains.
    const timeval rel{1, 2500000};
    before = now();
    h = rt_sched_rel(record, nullptr, &rel);
    after = now();
    ASSERT_NE(h, nullptr);
    // The carry must be complete: the stored microseconds have to lie between 0 and 999999,
    // whatever the clock showed.
    EXPECT_GE(h->due.tv_usec, 0);
    EXPECT_LE(h->due.tv_usec, 999999);
    EXPECT_GE(micros(h->due), micros(before) + 3500000);
    EXPECT_LE(micros(h->due), micros(after) + 3500000);
    rt_unsched(h);
}

TEST_F(Rt, CallerStorageIsUsedAndNeverReusedByTheLoop) {
    // Aligned for the record and 8 bytes larger than needed, since a larger buffer is acceptable.
    // It has to stay in place until the timer has fired.
    alignas(rt_event) unsigned char storage[sizeof(rt_event) + 8];
    rt_event* h = rt_sched_int(record_and_stop, const_cast<char*>("own"), timeval{0, 0}, storage, sizeof storage);
    ASSERT_EQ(static_cast<void*>(h), static_cast<void*>(storage));
    EXPECT_EQ(h->caller_storage, 1);
    rt_run();
    EXPECT_EQ(events, (std::vector<std::string>{"own"}));
    EXPECT_EQ(h->magic, RT_EVENT_MAGIC_DONE);
    // If the finished record had joined those kept for reuse, this call would return the buffer on
    // the stack and the loop would keep using it after the test has returned.
    rt_event* next = rt_sched(record, nullptr, timeval{1000, 0});
    EXPECT_NE(static_cast<void*>(next), static_cast<void*>(storage));
    rt_unsched(next);
}

// Unlike the timers set in the past, this one is not due when the loop starts. The wait in select
// must be limited to the 20 ms that remain, as no socket will end it.
TEST_F(Rt, AShortWaitEndsWithTheTimer) {
    const timeval soon{0, 20000};
    ASSERT_NE(rt_sched_rel(record_and_stop, const_cast<char*>("soon"), &soon), nullptr);
    rt_run();
    EXPECT_EQ(events, (std::vector<std::string>{"soon"}));
}

// --- Descriptor handlers -------------------------------------------------------------

TEST_F(Rt, ReadableSocketGoesOnlyToTheFirstReadList) {
    Pair p;
    p.make_readable();
    // Registered before the other one, yet the other wins: the first read list is served first,
    // whatever the order of registration.
    ASSERT_EQ(rt_handle_fd(RT_FD_READ2, fd_record, p.fd[0], const_cast<char*>("second")), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record, p.fd[0], const_cast<char*>("first")), 1);
    rt_poll();
    ASSERT_EQ(fd_calls.size(), 1u);
    EXPECT_EQ(fd_calls[0].tag, "first");
    EXPECT_EQ(fd_calls[0].fd, p.fd[0]);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ, p.fd[0]), 1);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ2, p.fd[0]), 1);
    // A second removal finds no entry and returns 0 instead of failing an assertion.
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ2, p.fd[0]), 0);
}

TEST_F(Rt, ListsHoldAtMost1023Entries) {
    constexpr int kBase = 100000;  // never opened: the loop is not run here
    for (int i = 0; i < RT_MAX_FD_ENTRIES; ++i) {
        ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record, kBase + i, nullptr), 1) << i;
    }
    EXPECT_EQ(rt_handle_fd(RT_FD_READ, fd_record, kBase + 5000, nullptr), 0);
    // The second read list has its own capacity, so it still accepts an entry while the first one
    // is full.
    EXPECT_EQ(rt_handle_fd(RT_FD_READ2, fd_record, kBase + 5000, nullptr), 1);

    // Kinds 1 and 4 share one write list.
    for (int i = 0; i < RT_MAX_FD_ENTRIES; ++i) {
        // Even numbers go in as one kind and odd ones as the other, 512 and 511 entries. Neither
        // kind reaches 1023 alone, so the refusals below prove that the capacity is shared.
        int kind = i % 2 == 0 ? RT_FD_WRITE : RT_FD_WRITE2;
        ASSERT_EQ(rt_handle_fd(kind, fd_record, kBase + i, nullptr), 1) << i;
    }
    EXPECT_EQ(rt_handle_fd(RT_FD_WRITE2, fd_record, kBase + 5000, nullptr), 0);
    EXPECT_EQ(rt_handle_fd(RT_FD_WRITE, fd_record, kBase + 5000, nullptr), 0);

    // Room again after one is removed (through the other kind of the pair).
    EXPECT_EQ(rt_unhandle_fd(RT_FD_WRITE2, kBase + 0), 1);
    EXPECT_EQ(rt_handle_fd(RT_FD_WRITE2, fd_record, kBase + 5000, nullptr), 1);

    // This kind reports success for adding and removing but puts nothing into the exception list,
    // as the 0 on the third line shows.
    EXPECT_EQ(rt_handle_fd(RT_FD_IGNORED, fd_record, kBase, nullptr), 1);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_IGNORED, kBase), 1);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_EXCEPT, kBase), 0);

    // The lists are full of numbers that were never opened, so they must be emptied before a later
    // test runs the loop. Results are not checked because one write entry is already gone.
    for (int i = 0; i < RT_MAX_FD_ENTRIES; ++i) {
        rt_unhandle_fd(RT_FD_READ, kBase + i);
        rt_unhandle_fd(RT_FD_WRITE, kBase + i);
    }
    rt_unhandle_fd(RT_FD_READ2, kBase + 5000);
    rt_unhandle_fd(RT_FD_WRITE, kBase + 5000);
}

// B is unregistered by C's callback: the walk starts over, C (already served)
// is not called again, A still is, B never.
struct Trio {
    Pair a, b, c;
};
// The callback's argument already carries the tag, so the three pairs are reached through this
// global.
Trio* trio;

void unregister_b(int fd, void* arg) {
    fd_record(fd, arg);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ, trio->b.fd[0]), 1);
}

// Handlers are served from the newest to the oldest, so c comes first, although a was registered
// first. With b gone, the new walk finds a, and the result is c, a.
TEST_F(Rt, UnregisteringDuringDispatchRestartsTheWalk) {
    Trio t;
    trio = &t;
    for (Pair* p : {&t.a, &t.b, &t.c}) {
        p->make_readable();
    }
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record, t.a.fd[0], const_cast<char*>("a")), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record, t.b.fd[0], const_cast<char*>("b")), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, unregister_b, t.c.fd[0], const_cast<char*>("c")), 1);
    rt_poll();
    std::vector<std::string> tags;
    for (const FdCall& call : fd_calls) {
        tags.push_back(call.tag);
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"c", "a"}));
    rt_unhandle_fd(RT_FD_READ, t.a.fd[0]);
    rt_unhandle_fd(RT_FD_READ, t.c.fd[0]);
}

// Removes the entry that is being served, so the loop must not rely on that entry once the
// callback has returned.
void unregister_self(int fd, void* arg) {
    fd_record(fd, arg);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ, fd), 1);
}

TEST_F(Rt, CallbackMayUnregisterItself) {
    Pair p;
    p.make_readable();
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, unregister_self, p.fd[0], const_cast<char*>("self")), 1);
    rt_poll();
    // The byte is still unread, so a second call would be recorded here if the handler were still
    // registered.
    rt_poll();
    EXPECT_EQ(fd_calls.size(), 1u);
}

// Descriptor numbers beyond the 1024 that a classic fd_set can hold must work in the loop's own
// set type.
TEST_F(Rt, DescriptorsAbove1024AreDispatched) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The soft limit has to allow numbers a little above 2000. It is raised to at most 4096 and no
    // further than the hard limit, then read again, and the test is skipped if that was not
    // enough.
    if (lim.rlim_cur < 2100) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 2100) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    Pair p;
    // F_DUPFD returns the lowest free number that is at least 2000, so the copy refers to the same
    // socket under a high number.
    int high = fcntl(p.fd[0], F_DUPFD, 2000);
    // A copy of the writing end. make_readable sends from this end to the other, so quiet has
    // nothing to read and its handler must not be called.
    int quiet = fcntl(p.fd[1], F_DUPFD, 1500);
    ASSERT_GE(high, 2000);
    ASSERT_GE(quiet, 1500);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record_and_stop, high, const_cast<char*>("high")), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record, quiet, const_cast<char*>("quiet")), 1);
    p.make_readable();
    rt_run();
    ASSERT_EQ(fd_calls.size(), 1u);
    EXPECT_EQ(fd_calls[0].fd, high);
    rt_unhandle_fd(RT_FD_READ, high);
    rt_unhandle_fd(RT_FD_READ, quiet);
    // The copies are not owned by the pair and have to be closed separately.
    close(high);
    close(quiet);
}

// Nothing has been sent, so both sockets are writable at once and a single pass serves both kinds.
TEST_F(Rt, WriteHandlersOfBothKinds) {
    Pair p;
    Pair q;
    ASSERT_EQ(rt_handle_fd(RT_FD_WRITE, fd_record, p.fd[0], const_cast<char*>("w1")), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_WRITE2, fd_record, q.fd[0], const_cast<char*>("w4")), 1);
    rt_poll();
    std::vector<std::string> tags;
    for (const FdCall& call : fd_calls) {
        tags.push_back(call.tag);
    }
    // Sorted because the order between the two is not what this test is about.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"w1", "w4"}));
    rt_unhandle_fd(RT_FD_WRITE, p.fd[0]);
    rt_unhandle_fd(RT_FD_WRITE2, q.fd[0]);
}

std::vector<std::vector<int>> set_calls;
// Copies the first fd_count numbers out of the set, so the checks do not depend on the set after
// the callback has returned.
void set_record(sock_fd_set* ready, void*) {
    set_calls.emplace_back(ready->fd_array, ready->fd_array + ready->fd_count);
}

// Of the three members, quiet has no data and taken is served by its own handler, so the set
// handler must be given ready alone.
TEST_F(Rt, SetHandlerGetsTheReadyMembersNotTakenBefore) {
    set_calls.clear();
    Pair quiet;
    Pair ready;
    Pair taken;
    ready.make_readable();
    taken.make_readable();
    sock_fd_set watched;
    sock_fd_zero(&watched);
    for (Pair* p : {&quiet, &ready, &taken}) {
        sock_fd_set_add(p->fd[0], &watched);
    }
    ASSERT_EQ(rt_handle_fd_set(RT_FD_READ, set_record, &watched, nullptr), 1);
    // A descriptor handler comes first in the walk and takes its socket.
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record, taken.fd[0], const_cast<char*>("taken")), 1);
    rt_poll();
    ASSERT_EQ(set_calls.size(), 1u);
    EXPECT_EQ(set_calls[0], std::vector<int>{ready.fd[0]});
    ASSERT_EQ(fd_calls.size(), 1u);
    EXPECT_EQ(watched.fd_count, 3u);  // the caller's set is left as it was

    // A set is recognised by its address, as the duplicate check in RtDeathTest also shows, so the
    // same object must be passed to remove it, and it has to stay alive until then.
    EXPECT_EQ(rt_unhandle_fd_set(RT_FD_READ, &watched), 1);
    EXPECT_EQ(rt_unhandle_fd_set(RT_FD_READ, &watched), 0);
    rt_unhandle_fd(RT_FD_READ, taken.fd[0]);
}

TEST_F(Rt, WriteSetHandler) {
    set_calls.clear();
    Pair p;
    sock_fd_set watched;
    sock_fd_zero(&watched);
    sock_fd_set_add(p.fd[0], &watched);
    ASSERT_EQ(rt_handle_fd_set(RT_FD_WRITE, set_record, &watched, nullptr), 1);
    rt_poll();
    ASSERT_EQ(set_calls.size(), 1u);
    EXPECT_EQ(set_calls[0], std::vector<int>{p.fd[0]});
    EXPECT_EQ(rt_unhandle_fd_set(RT_FD_WRITE, &watched), 1);
}

TEST_F(Rt, OversizedSetIsLeftOutOfThePass) {
    set_calls.clear();
    Pair p;
    p.make_readable();
    // 1023 members already reach the limit together with the one other socket.
    sock_fd_set big;
    sock_fd_zero(&big);
    sock_fd_set_add(p.fd[0], &big);
    // The one real socket plus 1022 numbers that were never opened make 1023 members.
    for (int i = 0; big.fd_count < RT_MAX_FD_ENTRIES; ++i) {
        sock_fd_set_add(200000 + i, &big);
    }
    Pair other;
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, fd_record, other.fd[0], const_cast<char*>("other")), 1);
    ASSERT_EQ(rt_handle_fd_set(RT_FD_READ, set_record, &big, nullptr), 1);
    rt_poll();
    // p is readable, so its set would have been reported if it had taken part in the pass. The
    // other socket has no data and stays silent in any case.
    EXPECT_TRUE(set_calls.empty());
    EXPECT_TRUE(fd_calls.empty());
    rt_unhandle_fd_set(RT_FD_READ, &big);
    rt_unhandle_fd(RT_FD_READ, other.fd[0]);
}

// --- Shutdown from another thread -----------------------------------------------------

std::atomic<int> wakeups{0};
// Does not read the byte, so the loop may call it more than once for one wake-up. The tests
// therefore ask for at least one call and not for an exact number.
void count_wakeup(int, void*) { wakeups.fetch_add(1); }

std::atomic<bool> loop_running{false};
void note_loop_running(void*) { loop_running.store(true); }

// True while the thread sleeps in the kernel: with no timer pending and no
// lock held, the loop can only be waiting in its select.
bool thread_sleeps(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    // The program name stands in parentheses and may itself contain spaces or brackets, so the
    // search starts from the last closing one. In "123 (rt_test) S 1" the letter two places after
    // it is the state, and S means sleeping.
    const char* paren = strrchr(buf, ')');
    return n > 0 && paren != nullptr && paren[1] == ' ' && paren[2] == 'S';
}

// A shutdown request from another thread does not wake the loop by itself; it is noticed once
// something the loop watches becomes ready. The caller has to write to a watched socket as well.
TEST_F(Rt, ShutdownFromAnotherThreadTakesEffectWhenTheWakeUpPairIsWritten) {
    ks_socket_t wake[2];
    ASSERT_EQ(sysutl_pipe(0, wake), 0);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, count_wakeup, wake[0], nullptr), 1);
    // Fires inside rt_run, so the other thread knows that the loop has really started and does not
    // take an earlier sleep of this thread for its wait.
    rt_sched(note_loop_running, nullptr, timeval{0, 0});
    pid_t loop_tid = gettid();
    std::atomic<bool> byte_sent{false};
    std::thread other([&] {
        while (!loop_running.load() || !thread_sleeps(loop_tid)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rt_shutdown();
        // The loop keeps waiting: nothing it watches is ready yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(thread_sleeps(loop_tid));
        // Set before the byte is sent: if rt_run returned because of the shutdown alone, the main
        // thread would find this still false.
        byte_sent.store(true);
        // Sends the terminating zero of the empty literal, which is one byte; its value does not
        // matter.
        EXPECT_EQ(send(wake[1], "", 1, 0), 1);
    });
    rt_run();
    EXPECT_TRUE(byte_sent.load());
    EXPECT_GE(wakeups.load(), 1);
    other.join();
    rt_unhandle_fd(RT_FD_READ, wake[0]);
    sysutl_pipe_close(wake[0]);
    sysutl_pipe_close(wake[1]);
}

// Four threads each schedule ten timers that fire and ten that they cancel again, all against the
// running loop. Exactly 40 calls must arrive: one more would mean that a cancelled timer fired,
// one less that a timer was lost.
TEST_F(Rt, OtherThreadsScheduleAndRegisterWhileTheLoopRuns) {
    ks_socket_t wake[2];
    ASSERT_EQ(sysutl_pipe(0, wake), 0);
    std::atomic<int> fired{0};
    struct Ctx {
        std::atomic<int>* fired;
    } ctx{&fired};
    auto on_timer = [](void* arg) {
        // fetch_add returns the value before the addition, so the sum is 40 for the last timer
        // alone and the shutdown is requested once.
        if (static_cast<Ctx*>(arg)->fired->fetch_add(1) + 1 == 40) {
            rt_shutdown();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                rt_event* junk = rt_sched(on_timer, &ctx, timeval{1000, 0});
                ASSERT_NE(rt_sched(on_timer, &ctx, timeval{0, 0}), nullptr);
                EXPECT_EQ(rt_unsched(junk), 1);
            }
            // The loop may be waiting with no timer due: wake it.
            EXPECT_EQ(send(wake[1], "", 1, 0), 1);
        });
    }
    // The threads may have sent their bytes already. Nothing is lost by that, because unread bytes
    // keep the socket readable when the loop starts to watch it.
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, count_wakeup, wake[0], nullptr), 1);
    rt_run();
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(fired.load(), 40);
    rt_unhandle_fd(RT_FD_READ, wake[0]);
    sysutl_pipe_close(wake[0]);
    sysutl_pipe_close(wake[1]);
}

// --- Raises and signals ------------------------------------------------------------------

void raise_seven(void*) { pfm_raise(7); }

// Runs the loop inside a cleanup record; the raised status, or 0.
int run_protected() {
    cl_rec rec;
    if (PFM_CLEANUP_START(&rec, 0) == 0) {
        rt_run();
        pfm_cleanup_rls(&rec);
        return 0;
    }
    // Reached when a raise jumps back. The raise has already taken the record off the list, so
    // there is nothing to release; the status is picked up and pfm_enable takes away the one level
    // that the raise added.
    int status = rec.status;
    pfm_enable();
    return status;
}

TEST_F(Rt, RaiseFromACallbackUnwindsTheLoop) {
    int inhibit_before = pfm_inhibit_count();
    timeval past = seconds_from_now(-1);
    rt_sched_abs(raise_seven, nullptr, &past);
    EXPECT_EQ(run_protected(), 7);
    // Shows that neither the loop's own level nor the raise's is left over.
    EXPECT_EQ(pfm_inhibit_count(), inhibit_before);

    // The loop's mutex was not left held: another thread can schedule, and
    // the loop runs again.
    std::thread other([] { rt_sched(record_and_stop, const_cast<char*>("again"), timeval{0, 0}); });
    other.join();
    rt_run();
    EXPECT_EQ(events, (std::vector<std::string>{"again"}));
}

// The loop has neither timers nor sockets here, so the interrupt must end its wait by itself.
// Status 4 is then raised on the main thread, which has no record and exits.
TEST(RtExit, InterruptWhileWaitingEndsTheProcessWithStatus4) {
    EXPECT_EXIT(
        {
            pfm_signal_thread_start();
            pfm_init();
            std::thread sender([] {
                // Gives the loop time to enter its wait before the signal comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                kill(getpid(), SIGINT);
            });
            sender.detach();
            rt_run();
            _exit(99);
        },
        ::testing::ExitedWithCode(4), "");
}

// --- Fatal misuse ---------------------------------------------------------------------

TEST(RtDeathTest, Misuse) {
    pfm_init();
    sock_fd_set set;
    sock_fd_zero(&set);
    // The empty pattern matches any output, so these first four checks ask only that the process
    // dies.
    EXPECT_DEATH(rt_handle_fd(9, fd_record, 3, nullptr), "");
    EXPECT_DEATH(rt_unhandle_fd(-1, 3), "");
    // Handlers for whole sets accept fewer kinds than those for single descriptors: 4 is the
    // second write kind there and is refused here.
    EXPECT_DEATH(rt_handle_fd_set(3, set_record, &set, nullptr), "");
    EXPECT_DEATH(rt_unhandle_fd_set(4, &set), "");
    EXPECT_DEATH(
        {
            rt_handle_fd(RT_FD_READ, fd_record, 3, nullptr);
            rt_handle_fd(RT_FD_READ, fd_record, 3, nullptr);
        },
        "elem->fd != fd");
    // The set is empty, so it cannot be its members that clash: what may not be registered twice
    // in a list is the set object itself.
    EXPECT_DEATH(
        {
            rt_handle_fd_set(RT_FD_EXCEPT, set_record, &set, nullptr);
            rt_handle_fd_set(RT_FD_EXCEPT, set_record, &set, nullptr);
        },
        "elem->fd_set_fds != fd_set_fds");
    // One byte too small for a record, the closest size that must be refused.
    alignas(rt_event) unsigned char small[sizeof(rt_event) - 1];
    EXPECT_DEATH(rt_sched_int(record, nullptr, timeval{0, 0}, small, sizeof small),
                 "max_event_size >= sizeof\\(struct rt_event\\)");
    const timeval negative{-1, 0};
    EXPECT_DEATH(rt_sched_rel(record, nullptr, &negative), "timeout->tv_sec >= 0");
    EXPECT_DEATH(
        {
            std::thread other([] { rt_run(); });
            other.join();
        },
        "TVTHREAD_IS_MAIN_THREAD\\(\\)");
    EXPECT_DEATH(
        {
            std::thread other([] { rt_poll(); });
            other.join();
        },
        "TVTHREAD_IS_MAIN_THREAD\\(\\)");
}

// --- The RPC server's worker threads -------------------------------------------------------

TEST(RtWorkerThreads, SwitchAndReadBack) {
    pfm_init();
    rt_set_rpc_server(&fake_rpc::server);
    fake_rpc::mode = 0;
    fake_rpc::count = 1;
    int count = -1;
    ASSERT_EQ(rt_get_worker_threads(&count), 0);
    // The fake still holds a count of 1, but in single-threaded mode the answer must be 0 without
    // regard to it.
    EXPECT_EQ(count, 0);  // single-threaded mode: no worker threads

    ASSERT_EQ(rt_set_worker_threads(5), 0);
    EXPECT_EQ(fake_rpc::mode, 1);
    // The setup step belongs to each successful switch, including the one back to single-threaded
    // mode, which brings this to 2 further down.
    EXPECT_EQ(fake_rpc::setups, 1);
    ASSERT_EQ(rt_get_worker_threads(&count), 0);
    EXPECT_EQ(count, 5);

    fake_rpc::requests.clear();
    ASSERT_EQ(rt_set_worker_threads(0), 0);
    EXPECT_EQ(fake_rpc::requests, std::vector<int>{2});  // no thread count in single mode
    EXPECT_EQ(fake_rpc::mode, 0);
    EXPECT_EQ(fake_rpc::setups, 2);

    fake_rpc::requests.clear();
    // A negative number is refused before the runtime is asked at all, as the empty request log
    // shows.
    EXPECT_EQ(rt_set_worker_threads(-1), 1);
    EXPECT_TRUE(fake_rpc::requests.empty());
}

TEST(RtWorkerThreads, RefusalPrintsAndFails) {
    pfm_init();
    rt_set_rpc_server(&fake_rpc::server);
    // Makes the fake answer 0 to the mode request. The flag is global and must be put back, or
    // later switches in the process would fail too.
    fake_rpc::refuse_set_mode = true;
    int setups_before = fake_rpc::setups;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt_set_worker_threads(3), 1);
    std::string err = testing::internal::GetCapturedStderr();
    fake_rpc::refuse_set_mode = false;
    EXPECT_NE(err.find("Unable to set multithread mode"), std::string::npos) << err;
    // Compared with the earlier value because other tests may already have raised it. After a
    // refusal the setup step must not run.
    EXPECT_EQ(fake_rpc::setups, setups_before);
}

TEST(RtWorkerThreads, RefusedUntilARuntimeIsInstalled) {
    pfm_init();
    // With no runtime installed both calls print their message and return 1, and the caller's
    // count is left as it was.
    rt_set_rpc_server(nullptr);
    int count = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt_set_worker_threads(3), 1);
    EXPECT_EQ(rt_get_worker_threads(&count), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to set multithread mode"), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to get current multithread mode"), std::string::npos) << err;
    EXPECT_EQ(count, -1);
}

}  // namespace

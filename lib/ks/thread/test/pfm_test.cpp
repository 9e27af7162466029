// The process framework: exit handlers, raises and cleanup records, signals
// taken by the signal thread, the notification channel and the fatal paths.
#include "lib/ks/thread/pfm.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"
#include "platform/seh.h"
#include "platform/sockset.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// The threadsafe style runs each death-test child by starting the test binary again and executing
// the test up to the death statement. The child therefore starts without the threads and framework
// state of earlier tests, but repeats whatever its own test does before that statement.
class PfmTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Arms a record, calls body, releases the record; returns what came back to
// the record (0 when nothing was raised). Only plain data lives across the
// raise, as the raise contract asks.
int protect(void (*body)(void*), void* arg, int* inh_after = nullptr) {
    // PFM_CLEANUP_START comes back twice in the manner of setjmp: first with 0, once the record is
    // armed, and again with the raise status when a raise jumps to it. So the branch below belongs
    // to the second return and body runs after the first.
    cl_rec rec{};
    if (int st = PFM_CLEANUP_START(&rec, 0)) {
        // Read before the reset, because the reset takes away the level that the raise added on
        // its way here.
        if (inh_after) *inh_after = pfm_inhibit_count();
        // The raise has already taken the record off the thread's list. The reset puts it back as
        // the innermost armed one, which is the state pfm_cleanup_rls asserts before it releases
        // anything.
        pfm_cleanup_reset(&rec);
        pfm_cleanup_rls(&rec);
        return st;
    }
    body(arg);
    // The normal path has to release too: the record lives in this stack frame, and the thread's
    // list would otherwise keep pointing at it after the return.
    pfm_cleanup_rls(&rec);
    return 0;
}

// Waits in the framework's select on the main thread until the channel
// wakes it; returns select's result and errno.
std::pair<int, int> select_once(int timeout_ms) {
    // The set stays empty, so the wait can end in two ways here: a wake-up through the framework's
    // channel, or the timeout.
    sock_fd_set readfds;
    sock_fd_zero(&readfds);
    // Splits milliseconds into seconds and microseconds: 10000 gives {10, 0} and 10 gives {0,
    // 10000}.
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ++pfm_get_tls()->pfm_inh_count;  // the loop's one level, without delivering
    int r = pfm_select_inhibited(0, &readfds, nullptr, nullptr, &tv);
    // Saved at once, since later calls may change errno before the caller looks at it.
    int e = errno;
    // The count must go back down without delivering here: the caller checks.
    --pfm_get_tls()->pfm_inh_count;
    return {r, e};
}

// The handler that the third one registers is the newest when the third returns, so it runs before
// the second and first: third, late, second, first. Each of them gets the status 3 that was given
// to pfm_exit.
TEST_F(PfmTest, ExitHandlersRunNewestFirstWithTheStatus) {
    EXPECT_EXIT(
        {
            pfm_on_exit([](int status, void* arg) { fprintf(stderr, "%s:%d\n", static_cast<char*>(arg), status); },
                        const_cast<char*>("first"));
            pfm_on_exit([](int status, void* arg) { fprintf(stderr, "%s:%d\n", static_cast<char*>(arg), status); },
                        const_cast<char*>("second"));
            pfm_on_exit(
                [](int status, void* arg) {
                    fprintf(stderr, "%s:%d\n", static_cast<char*>(arg), status);
                    // A handler registered by a handler also runs.
                    pfm_on_exit([](int st, void*) { fprintf(stderr, "late:%d\n", st); }, nullptr);
                },
                const_cast<char*>("third"));
            pfm_exit(3);
        },
        ExitedWithCode(3), "third:3\nlate:3\nsecond:3\nfirst:3\n");
}

// A parent sees just the low byte of an exit status: 256 would arrive as 0 and 20026 as 58 (20026
// - 78 * 256). The framework is expected to report 255 in their place, so that a failure cannot
// look like success, while -1 gives 255 either way.
TEST_F(PfmTest, StatusAboveAByteStillEndsAsFailure) {
    // 256 would reach the parent as 0; handlers still see the whole status.
    for (int status : {256, 20026, -1}) {
        EXPECT_EXIT(
            {
                pfm_on_exit([](int st, void*) { fprintf(stderr, "handler:%d\n", st); }, nullptr);
                pfm_exit(status);
            },
            ExitedWithCode(255), "handler:" + std::to_string(status) + "\n");
    }
}

// When the runtime's exit starts the handlers they are given 0, not the 6, while the process still
// ends with 6. A handler thus cannot rely on its status argument unless the exit went through
// pfm_exit.
TEST_F(PfmTest, RuntimeExitAlsoRunsHandlers) {
    EXPECT_EXIT(
        {
            pfm_on_exit([](int status, void*) { fprintf(stderr, "handler:%d\n", status); }, nullptr);
            exit(6);
        },
        ExitedWithCode(6), "handler:0\n");
}

// On a thread other than the main one, pfm_exit ends that thread and hands the status to whoever
// joins it, carried in the pointer-sized result. A value of 99 would mean that pfm_exit had
// returned to the thread function.
TEST_F(PfmTest, ExitFromWorkerEndsOnlyThatThread) {
    pfm_init();
    tvthread_t t;
    ASSERT_EQ(tvthread_create(
                  &t, nullptr,
                  [](void*) -> void* {
                      pfm_exit(2);
                      return reinterpret_cast<void*>(99);  // not reached
                  },
                  nullptr),
              0);
    void* value = nullptr;
    ASSERT_EQ(tvthread_join(t, &value), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(value), 2);
}

// The installed function decides how the process ends. Adding 10 tells its exit (1 + 10 = 11)
// apart from the framework's own, which would have ended with 1.
TEST_F(PfmTest, ReplacedExitFunctionIsCalled) {
    EXPECT_EXIT(
        {
            pfm_init();
            pfm_set_exit([](int status) { _exit(status + 10); });
            pfm_exit(1);
        },
        ExitedWithCode(11), "");
}

// Follows the inhibit count through a whole raise: 1 when the record is armed, 2 when the raise
// comes back, 1 after the reset and 0 after pfm_enable. The extra level keeps the code behind a
// raise from being interrupted by another one before it has re-armed its record.
TEST_F(PfmTest, RaiseComesBackToArmedRecordWithInhibitOneAbove) {
    pfm_init();
    pfm_inhibit();  // armed with one level held: pfm_raise does not look at it
    cl_rec rec{};
    // Control passes here twice. The first time the status is 0 and the checks below the branch
    // run up to pfm_raise; the second time it is 7 and the test ends inside the branch.
    if (int st = PFM_CLEANUP_START(&rec, 0)) {
        EXPECT_EQ(st, 7);
        EXPECT_EQ(rec.magic, MAGIC_TRIPPED);
        EXPECT_EQ(pfm_inhibit_count(), 2);
        // The record is off the list before control comes back, so a second raise at this point
        // could not jump to the same record.
        EXPECT_EQ(pfm_get_tls()->cl_rec_root, nullptr);
        pfm_cleanup_reset(&rec);
        EXPECT_EQ(pfm_inhibit_count(), 1);
        EXPECT_EQ(pfm_get_tls()->cl_rec_root, &rec);
        pfm_cleanup_rls(&rec);
        pfm_enable();
        EXPECT_EQ(pfm_inhibit_count(), 0);
        return;
    }
    EXPECT_EQ(pfm_get_tls()->cl_rec_root, &rec);
    EXPECT_EQ(rec.magic, MAGIC_SET);
    // The record remembers the count at arming time, which is the base for the 2 seen after the
    // raise.
    EXPECT_EQ(rec.inh, 1);
    pfm_raise(7);
    FAIL() << "pfm_raise returned";
}

// Nests two records. The raise of 11 ends in the inner protect, which returns normally and
// releases its record; the raise of 12 then finds the outer one.
TEST_F(PfmTest, RaiseUnwindsToInnermostRecordOnly) {
    pfm_init();
    int inner_status = 0;
    int outer = protect(
        [](void* p) {
            *static_cast<int*>(p) = protect([](void*) { pfm_raise(11); }, nullptr);
            // The outer record is still armed and innermost again.
            EXPECT_NE(pfm_get_tls()->cl_rec_root, nullptr);
            // Leaves the lambda for good and makes the outer protect return 12.
            pfm_raise(12);
        },
        &inner_status);
    EXPECT_EQ(inner_status, 11);
    EXPECT_EQ(outer, 12);
    EXPECT_EQ(pfm_get_tls()->cl_rec_root, nullptr);
    EXPECT_EQ(pfm_inhibit_count(), 0);
}

// With no record to jump to, a raise on the main thread turns into a process exit with the raise
// status.
TEST_F(PfmTest, RaiseWithoutRecordOnMainThreadExits) {
    EXPECT_EXIT(
        {
            pfm_init();
            pfm_raise(9);
        },
        ExitedWithCode(9), "");
}

// A mutex of this kind counts as an inhibit level while it is held, so a posted raise cannot jump
// out of the critical section and leave the mutex locked. The worker posts the raise itself, which
// fixes the order of the steps.
TEST_F(PfmTest, PostedRaiseWaitsWhileCountedMutexIsHeld) {
    pfm_init();
    // Static, so that the lambda given to protect can name it: that lambda has to stay free of
    // captures to convert to a plain function pointer.
    static tvthread_mutex_t m;
    tvthread_mutex_init(&m);
    struct result {
        int before_unlock;
        int caught;
    } r{-1, -1};
    std::thread worker([&r] {
        tvthread_get_raise_status(nullptr);  // registered: posts reach it
        int inh_after = 0;
        r.caught = protect(
            [](void* p) {
                // r is changed through the pointer and belongs to the test's frame, so its value
                // survives the jump back to the record.
                auto* rp = static_cast<result*>(p);
                tvthread_mutex_lock(&m);
                pfm_notify_tv_thread(5);
                pfm_test_raise(nullptr);  // held: nothing is delivered
                // Stays the last value written: 1 shows that the delivery point under the mutex
                // returned, while 2 would show that the raise was not delivered even after the
                // unlock.
                rp->before_unlock = 1;
                tvthread_mutex_unlock(&m);
                pfm_test_raise(nullptr);  // free again: delivered here
                rp->before_unlock = 2;
            },
            &r, &inh_after);
    });
    worker.join();
    EXPECT_EQ(r.before_unlock, 1);
    EXPECT_EQ(r.caught, 5);
    // The post woke the main thread too: its select takes the wake-up, which
    // would otherwise wait in the channel for a later select of the process.
    EXPECT_EQ(select_once(10000), std::make_pair(-1, EINTR));
    // The post reached the main thread as well. No record is armed here, so a later delivery point
    // would exit the whole test process with 5 if the status were left in place.
    tvthread_clear_raise_status(nullptr);
}

// Stage 1 proves that pfm_test_raise returned while the level was held, and a stage of 2 would
// mean that pfm_enable returned instead of jumping.
TEST_F(PfmTest, InhibitDefersRaiseUntilEnable) {
    pfm_init();
    int stage = 0;
    int st = protect(
        [](void* p) {
            int* stage_p = static_cast<int*>(p);
            pfm_inhibit();
            // Marks this thread along with the others, so the raise is already pending when the
            // next line offers to deliver it.
            tvthread_set_raise_status_all(8);
            pfm_test_raise(nullptr);
            *stage_p = 1;
            pfm_enable();  // delivers
            *stage_p = 2;
        },
        &stage);
    EXPECT_EQ(st, 8);
    EXPECT_EQ(stage, 1);
    EXPECT_EQ(tvthread_get_raise_status(nullptr), 0) << "the raise status is cleared by the jump";
}

// Delivery points that destructors and catch handlers reach, and where they
// are reached. The test's state is plain data: it lives across the raise.
struct Delivery_Point {
    const char* name;
    void (*reach)();
};

// A free traced by the memory module, which prints it.
void traced_free() {
    imsg_set_trace_subsys("ks/stg");
    imsg_set_trace_verbosity(5);
    stg_free(stg_malloc(8));
    imsg_set_trace_verbosity(0);
}

// The traced free at index 2 is also picked by position in
// DestructorsThatDeferOrFreeDeliverNothing, so the order of these entries matters.
const Delivery_Point k_delivery_points[] = {
    {"pfm_test_raise", [] { pfm_test_raise(nullptr); }},
    {"pfm_inhibit and pfm_enable",
     [] {
         pfm_inhibit();
         pfm_enable();
     }},
    {"a traced free", traced_free},
};

// Global because the destructor and the capture-free lambdas below have no parameter through which
// they could receive it. It must be set before an object that uses it is destroyed.
const Delivery_Point* g_point;
bool g_done;  // the context ran to its end

// Puts the chosen delivery point inside a destructor, so the same type serves for unwinding and
// for a normal end of scope.
struct Reaches_When_Destroyed {
    ~Reaches_When_Destroyed() { g_point->reach(); }
};

// Each context sets g_done as its last act. A raise that jumped out of the delivery point would
// skip that and leave it false.
const struct {
    const char* name;
    void (*run)();
} k_exception_contexts[] = {
    {"a destructor while an exception unwinds",
     [] {
         try {
             // Destroyed by the throw, before the catch body is entered, so the delivery point is
             // reached while the exception is still in flight.
             Reaches_When_Destroyed reaches;
             throw std::runtime_error("unwinding");
         } catch (const std::runtime_error&) {
             g_done = true;
         }
     }},
    {"a catch handler",
     [] {
         try {
             throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
             // The exception object lives until the handler is left, so this delivery point still
             // counts as being inside the exception.
             g_point->reach();
             g_done = true;
         }
     }},
};

// A raise posted before is not delivered while an exception unwinds or is
// handled: a longjmp from there would leave the exception, and the objects
// the unwinding had still to destroy, behind. It comes at the thread's next
// delivery point, once the exception is over.
TEST_F(PfmTest, NoRaiseIsDeliveredWhileAnExceptionUnwindsOrIsHandled) {
    pfm_init();
    for (const auto& context : k_exception_contexts) {
        for (const Delivery_Point& point : k_delivery_points) {
            g_point = &point;
            g_done = false;
            // Static for the sake of the capture-free lambda below, and with static storage it
            // also keeps its value across the jump.
            static void (*run)();
            run = context.run;
            const int st = protect(
                [](void*) {
                    // Posted before the context starts, so the delivery point inside finds
                    // something it has to hold back.
                    tvthread_set_raise_status_all(9);
                    run();
                    // A level left over from the delivery point would also hold back the next
                    // line, and the raise would then not come at all.
                    EXPECT_EQ(pfm_inhibit_count(), 0);
                    pfm_test_raise(nullptr);
                },
                nullptr);
            // The status alone cannot tell an early delivery from a correct one, since both give
            // 9. The check of g_done on the next line separates them.
            EXPECT_EQ(st, 9) << point.name << " in " << context.name;
            EXPECT_TRUE(g_done) << "the raise came back from " << point.name << " in " << context.name;
        }
    }
}

// Destructors that end a deferral or free memory deliver nothing even at a
// normal end of scope: the raise waits for the next delivery point.
TEST_F(PfmTest, DestructorsThatDeferOrFreeDeliverNothing) {
    pfm_init();
    const Delivery_Point destructors[] = {
        {"the end of a deferral",
         [] {
             // The post happens while the deferral is alive, so the raise is already waiting when
             // the scope ends. Unlike pfm_enable, the destructor lowers the count without jumping.
             pfm_deferral deferral;
             tvthread_set_raise_status_all(9);
         }},
        {"a traced free",
         [] {
             tvthread_set_raise_status_all(9);
             // Must be set before frees goes out of scope, because the destructor reads it at that
             // moment.
             g_point = &k_delivery_points[2];
             Reaches_When_Destroyed frees;
         }},
    };
    for (const Delivery_Point& destructor : destructors) {
        static void (*reach)();
        reach = destructor.reach;
        g_done = false;
        const int st = protect(
            [](void*) {
                reach();
                // Reached only if the destructor returned normally; the raise is then expected
                // from pfm_test_raise two lines below.
                g_done = true;
                EXPECT_EQ(pfm_inhibit_count(), 0);
                pfm_test_raise(nullptr);
            },
            nullptr);
        EXPECT_EQ(st, 9) << destructor.name;
        EXPECT_TRUE(g_done) << "the raise came back from " << destructor.name;
    }
}

// The count starts at 0, so a lone pfm_enable would take it below zero. The line number in the
// message is matched loosely, so edits to the framework do not break the pattern.
TEST_F(PfmTest, EnableWithoutInhibitIsAnAssertionFailure) {
    EXPECT_DEATH(pfm_enable(), "PFM_ASSERT:\\(inh_count >=0\\) failed: 'pfm':[0-9]+");
}

// With both armed, inner is the head of the list. Records must be released in the reverse order of
// arming, so releasing outer first fails the cl_rec_root half of the condition.
TEST_F(PfmTest, ReleasingRecordThatIsNotInnermostIsAnAssertionFailure) {
    EXPECT_DEATH(
        {
            cl_rec outer{};
            cl_rec inner{};
            if (PFM_CLEANUP_START(&outer, 0) == 0 && PFM_CLEANUP_START(&inner, 0) == 0) pfm_cleanup_rls(&outer);
        },
        "PFM_ASSERT:\\(cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET\\) failed");
}

TEST_F(PfmTest, ArmingARecordTwiceIsAnAssertionFailure) {
    EXPECT_DEATH(
        {
            cl_rec rec{};
            if (PFM_CLEANUP_START(&rec, 0) == 0) {
                // A status of 0 asks pfm_cleanup_start to arm the record. Since it is already on
                // the list, linking it again would make the list run into itself, which the
                // assertion prevents.
                rec.status = 0;
                pfm_cleanup_start(&rec, 0);
            }
        },
        "PFM_ASSERT:\\(cl_tmp != cl_rec\\) failed");
}

// A non-zero status in the record makes pfm_cleanup_start return it, and a negative one leaves the
// record on the list. The caller therefore still has to release it, as the last line does.
TEST_F(PfmTest, NegativeStatusLeavesRecordArmed) {
    cl_rec rec{};
    ASSERT_EQ(PFM_CLEANUP_START(&rec, 0), 0);
    rec.status = -3;
    EXPECT_EQ(pfm_cleanup_start(&rec, 0), -3);
    EXPECT_EQ(pfm_get_tls()->cl_rec_root, &rec);
    EXPECT_EQ(rec.magic, MAGIC_SET);
    pfm_cleanup_rls(&rec);
}

// The message is printed first and then the exception is raised, so the filter's line comes second
// in the output. The filter's return value does not keep the process alive: it still ends by
// SIGABRT.
TEST_F(PfmTest, AssertFailPrintsAndRaisesFatalException) {
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* info) -> long {
                fprintf(stderr, "filter code=%08x\n", info->ExceptionRecord->ExceptionCode);
                return EXCEPTION_EXECUTE_HANDLER;
            });
            pfm_assert_fail("x == 1", "file.c", 12);
        },
        KilledBySignal(SIGABRT), "PFM_ASSERT:\\(x == 1\\) failed: 'file.c':12\n(.|\n)*filter code=ccccdead\n");
}

// Both a pending raise and an armed record are in place. If the failure path passed a delivery
// point, control would come back to the record and the child would exit with 3 instead of dying by
// SIGABRT with the message.
TEST_F(PfmTest, AssertFailIsNotHijackedByPendingRaise) {
    EXPECT_EXIT(
        {
            pfm_init();
            cl_rec rec{};
            if (PFM_CLEANUP_START(&rec, 0) != 0) _exit(3);  // the raise won
            tvthread_set_raise_status_all(4);
            pfm_assert_fail("broken", "here.c", 1);
        },
        KilledBySignal(SIGABRT), "PFM_ASSERT:\\(broken\\) failed: 'here.c':1");
}

TEST_F(PfmTest, PanicPrintsAbortMessage) {
    EXPECT_EXIT(pfm_panic("tls.c", 140), KilledBySignal(SIGABRT), "\\*\\*\\*ABORT\\*\\*\\*  'tls.c':140\n");
}

// The 3000 characters are cut so that 2047 remain, and the start of the text also travels in the
// exception's parameters.
TEST_F(PfmTest, LongAbortTextIsCutAndCarriedInTheException) {
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* info) -> long {
                const EXCEPTION_RECORD* r = info->ExceptionRecord;
                char head[5] = {};
                // Each parameter is read as carrying four bytes of text in its low 32 bits. The
                // copy keeps their order in memory, and the fifth byte of head stays zero to end
                // the string. The result pfm_ shows that the framework puts text of its own before
                // the message.
                uint32_t w = static_cast<uint32_t>(r->ExceptionInformation[0]);
                memcpy(head, &w, 4);
                fprintf(stderr, "len=%zu params=%u head=%s\n", strlen(pfm_abort_text()), r->NumberParameters, head);
                return EXCEPTION_EXECUTE_HANDLER;
            });
            std::string message(3000, 'm');
            pfm_abort(message.c_str(), "f", 1);
        },
        KilledBySignal(SIGABRT), "len=2047 params=15 head=pfm_\n");
}

TEST_F(PfmTest, AsignalsAcceptsOnlyBlockAndUnblock) {
    EXPECT_EQ(pfm_proc_asignals(SIG_BLOCK, 0), 0);
    EXPECT_EQ(pfm_proc_asignals(SIG_UNBLOCK, 0), 0);
    EXPECT_DEATH(pfm_proc_asignals(SIG_SETMASK, 0), "\\(how == SIG_BLOCK\\) \\|\\| \\(how == SIG_UNBLOCK\\)");
}

// The assertion lets through those signals that pfm_is_safemode_signal accepts. SIGTERM is not
// among them, so asking for a handler ends the process.
TEST_F(PfmTest, SafeModeInstallsNoHandlers) {
    EXPECT_DEATH(
        {
            pfm_proc_init(PFM_PROCESS_SAFE);
            EXPECT_TRUE(pfm_in_safe_mode());
            pfm_signal(SIGTERM, [](int) {});
        },
        "!pfm_in_safe_mode\\(\\) \\|\\| pfm_is_safemode_signal\\(sig\\)");
}

// The second call reports success yet changes nothing. The child repeats the first two calls, so
// the last check also shows that an invalid type is refused even after the choice was made.
TEST_F(PfmTest, ProcessTypeIsChosenOnce) {
    EXPECT_EQ(pfm_proc_init(PFM_PROCESS_NORMAL), 0);
    EXPECT_EQ(pfm_proc_init(PFM_PROCESS_CHAIN), 0);  // already chosen: nothing
    EXPECT_FALSE(pfm_in_safe_mode());
    EXPECT_DEATH(pfm_proc_init(PFM_PROCESS_INVALID), "proc_type != PFM_PROCESS_INVALID");
}

// The forced attach makes the calling thread the main one. When the second thread then runs
// pfm_init, it cannot become main and the attach assertion fails on that thread, which takes the
// whole process down before the join returns.
TEST_F(PfmTest, LazyInitFromSecondThreadWhileAnotherIsMainIsAnAssertionFailure) {
    EXPECT_DEATH(
        {
            tvthread_force_attach_lib();
            std::thread([] { pfm_init(); }).join();
        },
        "tvthread_try_attach_lib\\(\\) == 0");
}

// --- Signals, taken by the signal thread ------------------------------------

// The child's main loop: the event loop's shape, waiting in the framework's
// select and delivering at pfm_enable.
[[noreturn]] void serve_forever() {
    for (;;) {
        pfm_inhibit();
        sock_fd_set readfds;
        sock_fd_zero(&readfds);
        // Filled in anew on each round because select may change the timeout it is given. One
        // second bounds the wait even when no wake-up comes.
        struct timeval tv = {1, 0};
        pfm_select_inhibited(0, &readfds, nullptr, nullptr, &tv);
        pfm_enable();
    }
}

// The name becomes the suffix of the generated test's name, so it must be unique and made of
// letters, digits or underscores.
struct signal_case {
    int sig;
    const char* name;
};

class PfmInterruptTest : public ::testing::TestWithParam<signal_case> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The signal thread takes the signal and posts status 4. The main thread meets it in
// serve_forever, and since no record is armed the raise becomes an exit with 4.
TEST_P(PfmInterruptTest, WithoutOwnHandlerProcessExitsWithStatusFour) {
    int sig = GetParam().sig;
    EXPECT_EXIT(
        {
            ASSERT_EQ(pfm_signal_thread_start(), 0);
            pfm_init();
            kill(getpid(), sig);
            serve_forever();
        },
        ExitedWithCode(4), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, PfmInterruptTest,
                         ::testing::Values(signal_case{SIGINT, "SIGINT"}, signal_case{SIGTERM, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The worker looks at its own raise status without passing a delivery point, so it can read the 4
// and report it instead of being ended by it.
TEST_F(PfmTest, InterruptPostsStatusFourToEveryThreadAndWakesSelect) {
    EXPECT_EXIT(
        {
            ASSERT_EQ(pfm_signal_thread_start(), 0);
            pfm_init();
            std::atomic<bool> stop{false};
            std::atomic<int> worker_status{0};
            std::atomic<bool> registered{false};
            std::thread worker([&] {
                tvthread_get_raise_status(nullptr);
                registered = true;
                // The stop flag is the second way out, so the join below cannot hang if the status
                // never arrives.
                while (!stop.load() && worker_status.load() == 0) {
                    worker_status = tvthread_get_raise_status(nullptr);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            while (!registered.load()) std::this_thread::yield();
            kill(getpid(), SIGINT);
            auto woke = select_once(10000);
            for (int i = 0; i < 1000 && worker_status.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop = true;
            worker.join();
            fprintf(stderr, "select=%d errno=%s worker=%d main=%d\n", woke.first,
                    woke.second == EINTR ? "EINTR" : "other", worker_status.load(), tvthread_get_raise_status(nullptr));
            pfm_test_raise(nullptr);  // no record: the main thread exits with 4
            _exit(1);
        },
        ExitedWithCode(4), "select=-1 errno=EINTR worker=4 main=4\n");
}

// Written on the signal thread and read on the main thread, hence atomic. Global because a signal
// handler cannot carry captures.
std::atomic<tvthread_t> g_handler_thread{TVTHREAD_INVALID_TID};

// A program handler takes the place of the default reaction, so no status 4 is posted and the
// final raise status is 0.
TEST_F(PfmTest, ProgramHandlerRunsOnSignalThreadAndWakesMainThread) {
    EXPECT_EXIT(
        {
            ASSERT_EQ(pfm_signal_thread_start(), 0);
            pfm_init();
            pfm_signal(SIGTERM, [](int sig) {
                g_handler_thread = tvthread_self();
                fprintf(stderr, "handler %d\n", sig);
            });
            pfm_signal(SIGHUP, [](int sig) { fprintf(stderr, "hup %d\n", sig); });
            kill(getpid(), SIGHUP);
            auto first = select_once(10000);
            kill(getpid(), SIGTERM);
            auto second = select_once(10000);
            bool elsewhere = !tvthread_equal(g_handler_thread.load(), tvthread_self());
            fprintf(stderr, "woken=%d,%d elsewhere=%d raise=%d\n", first.first, second.first, elsewhere,
                    tvthread_get_raise_status(nullptr));
            exit(0);
        },
        ExitedWithCode(0), "hup 1\n(.|\n)*handler 15\n(.|\n)*woken=-1,-1 elsewhere=1 raise=0\n");
}

// On the signal thread pfm_exit returns to the handler, which may go on. The exit handlers run
// later, on the main thread, when it reaches a delivery point, which the order of the two output
// lines confirms.
TEST_F(PfmTest, ExitFromSignalHandlerIsPerformedByMainThread) {
    EXPECT_EXIT(
        {
            ASSERT_EQ(pfm_signal_thread_start(), 0);
            pfm_init();
            pfm_on_exit(
                [](int status, void*) {
                    fprintf(stderr, "on_exit %d main=%d\n", status, TVTHREAD_IS_MAIN_THREAD() ? 1 : 0);
                },
                nullptr);
            pfm_signal(SIGTERM, [](int) {
                pfm_exit(5);  // records only
                fprintf(stderr, "handler returned\n");
            });
            kill(getpid(), SIGTERM);
            serve_forever();
        },
        ExitedWithCode(5), "handler returned\n(.|\n)*on_exit 5 main=1\n");
}

// No record of the signal thread is involved: the raise is turned into a post, and the main
// thread, with no record of its own, exits with 6.
TEST_F(PfmTest, RaiseFromSignalHandlerIsPostedToEveryThread) {
    EXPECT_EXIT(
        {
            ASSERT_EQ(pfm_signal_thread_start(), 0);
            pfm_init();
            pfm_signal(SIGINT, [](int) { pfm_raise(6); });
            kill(getpid(), SIGINT);
            serve_forever();
        },
        ExitedWithCode(6), "");
}

TEST_F(PfmTest, SignalsInQuickSuccessionAreAllHandled) {
    EXPECT_EXIT(
        {
            ASSERT_EQ(pfm_signal_thread_start(), 0);
            pfm_init();
            static std::atomic<int> count{0};
            static std::atomic<bool> handling{false};
            pfm_signal(SIGINT, [](int) {
                // Set before the sleep, so the main thread can send its second signal while this
                // call is still busy.
                handling.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                count.fetch_add(1);
            });
            kill(getpid(), SIGINT);
            // Only once the first is taken: two pending ones would be one.
            for (int i = 0; i < 100 && !handling.load(); ++i) select_once(100);
            kill(getpid(), SIGINT);  // arrives while the first is handled
            for (int i = 0; i < 100 && count.load() < 2; ++i) select_once(100);
            fprintf(stderr, "count=%d\n", count.load());
            exit(0);
        },
        ExitedWithCode(0), "count=2\n");
}

TEST_F(PfmTest, IgnoredAndDefaultSignalsKeepTheirMeaning) {
    EXPECT_EXIT(
        {
            ASSERT_EQ(pfm_signal_thread_start(), 0);
            pfm_init();
            struct rlimit no_core {};
            setrlimit(RLIMIT_CORE, &no_core);
            pfm_signal(SIGINT, SIG_IGN);
            kill(getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pfm_signal(SIGQUIT, SIG_DFL);
            kill(getpid(), SIGQUIT);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            exit(0);
        },
        KilledBySignal(SIGQUIT), "");
}

TEST_F(PfmTest, ChainingRunsThePriorHandlerAfterTheProgramHandler) {
    EXPECT_EXIT(
        {
            signal(SIGHUP, [](int) {
                static const char text[] = "prior\n";
                (void)!write(2, text, sizeof(text) - 1);
            });
            ASSERT_EQ(pfm_signal_thread_start(), 0);
            pfm_proc_init(PFM_PROCESS_CHAIN);
            pfm_signal(SIGHUP, [](int) { fprintf(stderr, "mine\n"); });
            kill(getpid(), SIGHUP);
            select_once(10000);
            fprintf(stderr, "done\n");
            _exit(0);
        },
        ExitedWithCode(0), "mine\nprior\ndone\n");
}

TEST_F(PfmTest, SignalReturnsPreviouslyInstalledHandler) {
    pfm_init();
    pfm_signal_t mine = [](int) {};
    pfm_signal_t first = pfm_signal(SIGHUP, mine);
    // Putting back the first value restores the state found at the start, so the test leaves no
    // handler of its own behind.
    EXPECT_EQ(pfm_signal(SIGHUP, first), mine);
    EXPECT_EQ(pfm_signal(SIGHUP, first), first);
    EXPECT_EQ(pfm_signal(SIGUSR1, mine), SIG_ERR) << "only the supported signals";
}

// A fault has to be handled on the thread that caused it, so this handler is not passed to the
// signal thread. When it returns, the process still dies by SIGSEGV.
TEST_F(PfmTest, FaultSignalKeepsDirectHandler) {
    EXPECT_EXIT(
        {
            struct rlimit no_core {};
            setrlimit(RLIMIT_CORE, &no_core);
            pfm_init();
            pfm_signal(SIGSEGV, [](int sig) {
                static const char text[] = "fault handler\n";
                (void)!write(2, text, sizeof(text) - 1);
                (void)sig;
            });
            raise(SIGSEGV);
        },
        KilledBySignal(SIGSEGV), "fault handler\n");
}

// One byte waits on sv[0], so the call returns the number of ready sockets instead of the -1 with
// EINTR that a wake-up gives.
TEST_F(PfmTest, SelectReturnsReadyCountWhenChannelIsQuiet) {
    pfm_init();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    sock_fd_set readfds;
    sock_fd_zero(&readfds);
    sock_fd_set_add(sv[0], &readfds);
    struct timeval tv = {5, 0};
    pfm_inhibit();
    // The first argument is 0 although a socket is watched, so it does not limit which descriptors
    // are examined.
    int r = pfm_select_inhibited(0, &readfds, nullptr, nullptr, &tv);
    // Lowered by hand in place of pfm_enable, which would be a delivery point.
    --pfm_get_tls()->pfm_inh_count;
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(sock_fd_isset(sv[0], &readfds));
    // The framework adds its channel to the wait; neither the count nor the caller's set may show
    // it.
    EXPECT_FALSE(sock_fd_isset(pfm_get_notify_channel(), &readfds));
    close(sv[0]);
    close(sv[1]);
}

// Without the assertion this call would wait without limit, since it has no timeout and nothing to
// watch.
TEST_F(PfmTest, SelectOutsideMainThreadIsAnAssertionFailure) {
    EXPECT_DEATH(
        {
            pfm_init();
            std::thread([] {
                pfm_inhibit();
                sock_fd_set readfds;
                sock_fd_zero(&readfds);
                pfm_select_inhibited(0, &readfds, nullptr, nullptr, nullptr);
            }).join();
        },
        "TVTHREAD_IS_MAIN_THREAD\\(\\)");
}

TEST_F(PfmTest, NotifyWakesSelectAndChannelIsEmptiedAfter) {
    pfm_init();
    pfm_notify_tv_thread(3);
    auto [r, e] = select_once(5000);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, EINTR);
    // The post also marked the calling thread itself, and a pending 3 would be delivered at some
    // later point of the process.
    tvthread_clear_raise_status(nullptr);
    // Emptied: a short wait now times out.
    auto again = select_once(10);
    EXPECT_EQ(again.first, 0);
}

}  // namespace

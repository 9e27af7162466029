/*
 * Checks how the thread manager admits, promotes, cancels and runs requests, and how it starts and
 * shuts down. A test queues requests that block on a Gate, polls get_stats or its Board until the
 * state is steady, checks the counts and then opens the gates. Pool threads write to the Board
 * under its mutex and hold plain pointers to it and to the gates, so the manager must be
 * terminated before these go out of scope. On an initialised manager set_should_exit has to come
 * before terminate.
 */
#include "lib/agentcore/kxagent_thread_mgr.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/agentcore/testing/agent_core_testing.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt.h"
#include "platform/event.h"
#include "platform/testing/platform_testing.h"

namespace {

using kxagent_testing::Gate;
using kxagent_testing::k_woken_within;
using kxagent_testing::PoolHome;
using kxagent_testing::wait_until;
using MonotonicClock = std::chrono::steady_clock;

// Creates the instance if there is none yet, so a bare call is enough where a test only needs the
// manager to exist.
KXAgent_Thread_Manager_Base* the_manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

// What the requests of a test saw.
struct Board {
    // Guards the fields below, which pool threads and the test thread both use.
    std::mutex mu;
    int running[2] = {0, 0};  // by priority
    // The highest value running has reached. It catches a brief excess over the limit that a
    // sample of get_stats could miss.
    int most[2] = {0, 0};
    int handled = 0;
    int cancelled = 0;
    int deleted = 0;
    std::vector<std::string> started;  // names in start order
    std::vector<std::thread::id> cancel_threads;

    // Takes the counter as a member pointer, so a polling lambda can read any of the int counters
    // under the lock, as in count(&Board::handled).
    int count(int Board::*field) {
        std::lock_guard<std::mutex> hold(mu);
        return this->*field;
    }
    // Returns a copy, which the caller can index after the lock is released while pool threads go
    // on adding names.
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> hold(mu);
        return started;
    }
};

// A request that holds its pool thread until its gate opens.
class LatchRequest : public KXAgent_Request {
public:
    // A null gate makes the request run straight through. The status is what handle_request
    // returns to the pool; KXA_ST_SHUTTING_DOWN there ends the agent.
    LatchRequest(Board* board, int32_t priority, std::string name, Gate* gate, int32_t status = 0)
        : KXAgent_Request(priority), board_(board), name_(std::move(name)), gate_(gate), status_(status) {}
    // The manager deletes the requests it is given, and this count lets a test prove it. The lock
    // taken here means that nobody may hold board_->mu while waiting for a pool thread to finish.
    ~LatchRequest() override {
        std::lock_guard<std::mutex> hold(board_->mu);
        ++board_->deleted;
    }
    int32_t handle_request() override {
        {
            std::lock_guard<std::mutex> hold(board_->mu);
            int p = get_priority();
            ++board_->running[p];
            board_->most[p] = std::max(board_->most[p], board_->running[p]);
            board_->started.push_back(name_);
        }
        // Waits with the lock released; otherwise one blocked request would stop the others from
        // reporting and the test from reading the board.
        if (gate_ != nullptr) gate_->wait();
        std::lock_guard<std::mutex> hold(board_->mu);
        // Balances the increment above only as long as the priority does not change while the
        // request runs.
        --board_->running[get_priority()];
        ++board_->handled;
        return status_;
    }
    void cancel_request() override {
        std::lock_guard<std::mutex> hold(board_->mu);
        ++board_->cancelled;
        // Records the thread, so a test can tell a cancellation on the caller's thread from one
        // elsewhere.
        board_->cancel_threads.push_back(std::this_thread::get_id());
    }
    bool is_equivalent(KXAgent_Request* other) override {
        auto* latch = dynamic_cast<LatchRequest*>(other);
        return latch != nullptr && latch->name_ == name_;
    }
    std::string describe() override { return name_; }

private:
    Board* board_;
    std::string name_;
    Gate* gate_;
    int32_t status_;
};

// Describes wanted work for promote_dependency; never queued.
class Wanted : public KXAgent_Request {
public:
    // The tests create it on the stack and pass its address to promote_dependency, so it stays
    // owned by the caller.
    explicit Wanted(std::string name) : KXAgent_Request(KXA_REQUEST_FOREGROUND), name_(std::move(name)) {}
    int32_t handle_request() override { return 0; }
    void cancel_request() override {}
    // The match works in this direction only, with the queued request as the argument:
    // LatchRequest::is_equivalent answers false for a Wanted, as the cast fails. Wanted("C")
    // matches a queued request whose describe() returns "C".
    bool is_equivalent(KXAgent_Request* other) override { return other->describe() == name_; }
    std::string describe() override { return "wanted " + name_; }

private:
    std::string name_;
};

// Ends an initialised manager and checks that no thread is left. The flag must be set first, since
// terminate without it ends the process. It does not call drain_incomplete, so background work
// still queued in a pool of one is run, not cancelled.
void shut_down() {
    the_manager()->set_should_exit();
    the_manager()->terminate();
    KXAgent_Thread_Manager_Stats s = the_manager()->get_stats();
    EXPECT_EQ(s.live, 0);
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.pool, 0);
}

// ---- Admission ---------------------------------------------------------------------

struct AdmissionCase {
    const char* setting;  // kestoNumCmapi
    int pool;             // threads that start
    int fg, bg;           // queued
    // The steady state expected while the gate is closed. The three add up to pool in each case:
    // with 7 threads, 3 foreground and 8 background requests, 3 and 4 run, none is idle and 4
    // background requests stay queued.
    int fg_running, bg_running, idle;
};

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

// Fills the pool while the gate is closed, compares the steady state with the case, then opens the
// gate and checks that the limits held to the end. Foreground requests are queued first, which is
// why 8 and 8 on seven threads settle at 6 and 1.
TEST_P(Admission, RunningRequestsPerClassAndPool) {
    const AdmissionCase& c = GetParam();
    PoolHome home(c.setting);
    Board board;
    Gate gate;
    ASSERT_EQ(the_manager()->initialize(), 0);
    // Start with the whole pool waiting, so that threads still starting up cannot affect who is
    // admitted.
    ASSERT_TRUE(wait_until([&] { return the_manager()->get_stats().idle == c.pool; }));
    for (int i = 0; i < c.fg; ++i)
        the_manager()->process_request(
            new LatchRequest(&board, KXA_REQUEST_FOREGROUND, "fg" + std::to_string(i), &gate));
    for (int i = 0; i < c.bg; ++i)
        the_manager()->process_request(
            new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "bg" + std::to_string(i), &gate));
    // Steady: every pool thread either runs a request or waits for work.
    ASSERT_TRUE(wait_until([&] {
        // The sum alone would hold too early: before any request is taken, idle already equals
        // pool. The number of started names on the board rules that moment out.
        KXAgent_Thread_Manager_Stats s = the_manager()->get_stats();
        return s.foreground_running + s.background_running + s.idle == c.pool &&
               board.order().size() == static_cast<size_t>(c.fg_running + c.bg_running);
    }));
    KXAgent_Thread_Manager_Stats s = the_manager()->get_stats();
    EXPECT_EQ(s.pool, c.pool);
    EXPECT_EQ(s.foreground_running, c.fg_running);
    EXPECT_EQ(s.background_running, c.bg_running);
    EXPECT_EQ(s.idle, c.idle);
    // What was not admitted must still be queued: 8 - 6 = 2 foreground and 8 - 1 = 7 background
    // requests in the first case.
    EXPECT_EQ(s.foreground_queued, c.fg - c.fg_running);
    EXPECT_EQ(s.background_queued, c.bg - c.bg_running);

    // Let everything run: the limits hold all along.
    gate.open();
    // With setting "1" and two requests of each class, 2 are handled now and the count reaches 4
    // only after the shutdown flag below.
    const int admitted_later = c.pool == 1 ? c.fg : c.fg + c.bg;
    ASSERT_TRUE(wait_until([&] { return board.count(&Board::handled) == admitted_later; }));
    if (c.pool == 1) {
        // A pool of one runs background work only once shutdown has begun.
        EXPECT_EQ(the_manager()->get_stats().background_queued, c.bg);
        // shut_down sets the flag again later, so a repeated call has to be harmless.
        the_manager()->set_should_exit();
        ASSERT_TRUE(wait_until([&] { return board.count(&Board::handled) == c.fg + c.bg; }));
    }
    {
        // The lock must end with this block: shut_down waits for pool threads, and a request
        // deleted there needs the same mutex in its destructor.
        std::lock_guard<std::mutex> hold(board.mu);
        // One thread is kept for the other class, so 7 gives 6 and 2 gives 1. A pool of one cannot
        // spare a thread, and its limit is 1.
        const int limit = c.pool == 1 ? 1 : c.pool - 1;
        EXPECT_LE(board.most[KXA_REQUEST_FOREGROUND], limit);
        EXPECT_LE(board.most[KXA_REQUEST_BACKGROUND], limit);
        EXPECT_EQ(board.cancelled, 0);
    }
    shut_down();
    // Checked after the threads are joined, because a request counts as handled before it is
    // deleted.
    EXPECT_EQ(board.count(&Board::deleted), c.fg + c.bg);
}

INSTANTIATE_TEST_SUITE_P(Pools, Admission,
                         ::testing::Values(
                             // Seven (the default): six of each class at most, one thread for the other class.
                             AdmissionCase{nullptr, 7, 8, 8, 6, 1, 0}, AdmissionCase{"7", 7, 8, 0, 6, 0, 1},
                             AdmissionCase{"7", 7, 0, 8, 0, 6, 1}, AdmissionCase{"7", 7, 3, 8, 3, 4, 0},
                             // Two: one of each.
                             AdmissionCase{"2", 2, 3, 3, 1, 1, 0}, AdmissionCase{"2", 2, 3, 0, 1, 0, 1},
                             AdmissionCase{"2", 2, 0, 3, 0, 1, 1},
                             // One: foreground one at a time; background waits for shutdown.
                             AdmissionCase{"1", 1, 2, 2, 1, 0, 0}, AdmissionCase{"1", 1, 0, 2, 0, 0, 1},
                             // Zero, negative, not a number: the pool still needs one thread.
                             AdmissionCase{"0", 1, 2, 2, 1, 0, 0}, AdmissionCase{"-3", 1, 0, 2, 0, 0, 1},
                             AdmissionCase{"many", 1, 2, 0, 1, 0, 0}),
                         [](const ::testing::TestParamInfo<AdmissionCase>& info) {
                             // A std::string must not be built from a null pointer, so the default
                             // setting gets a word of its own.
                             std::string setting = info.param.setting == nullptr ? "default" : info.param.setting;
                             // Test names may hold only letters, digits and underscores: "-3"
                             // becomes "minus3", which gives setting_minus3_fg0_bg2.
                             if (setting[0] == '-') setting = "minus" + setting.substr(1);
                             return "setting_" + setting + "_fg" + std::to_string(info.param.fg) + "_bg" +
                                    std::to_string(info.param.bg);
                         });

// ---- Promotion -----------------------------------------------------------------------

TEST(Promotion, PromotedRequestRunsAheadOfOlderBackgroundAndCountsAsBackground) {
    // Two threads allow one request per class. The blocker takes the background place, so A, B and
    // C have to queue although a thread is free.
    PoolHome home("2");
    Board board;
    Gate hold_bg, rest;
    ASSERT_EQ(the_manager()->initialize(), 0);
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "blocker", &hold_bg));
    ASSERT_TRUE(wait_until([&] { return the_manager()->get_stats().background_running == 1; }));
    for (const char* name : {"A", "B", "C"})
        the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, name, &rest));
    // One idle thread beside three queued requests shows that the class limit holds them back, not
    // a lack of threads.
    ASSERT_TRUE(wait_until([&] { return the_manager()->get_stats().idle == 1; }));
    EXPECT_EQ(the_manager()->get_stats().background_queued, 3);

    Wanted wanted("C");
    the_manager()->promote_dependency(&wanted);
    ASSERT_TRUE(wait_until([&] { return board.order().size() == 2; }));
    // C overtakes A and B, which were queued before it.
    EXPECT_EQ(board.order()[1], "C");
    KXAgent_Thread_Manager_Stats s = the_manager()->get_stats();
    EXPECT_EQ(s.background_running, 2);  // "C" runs in the foreground slot, counted as background
    EXPECT_EQ(s.foreground_running, 0);
    EXPECT_EQ(s.background_queued, 2);

    // A foreground request now finds no free thread until one is given back,
    // and then goes before the older background requests.
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_FOREGROUND, "F", &rest));
    // Frees the blocker's thread only; C keeps the other one until rest opens. The single free
    // thread therefore has to choose between F, A and B.
    hold_bg.open();
    ASSERT_TRUE(wait_until([&] { return board.order().size() == 3; }));
    EXPECT_EQ(board.order()[2], "F");
    rest.open();
    // Five are the blocker, C, F, A and B.
    ASSERT_TRUE(wait_until([&] { return board.count(&Board::handled) == 5; }));
    std::vector<std::string> order = board.order();
    std::vector<std::string> last(order.begin() + 3, order.end());
    // Sorted, since the test leaves open which of A and B starts first.
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::string>{"A", "B"}));
    shut_down();
}

// Uses a pool of one because background work stays queued there until shutdown. The counts are
// therefore stable without a gate, and a wrong promotion would show as a foreground request.
TEST(Promotion, NothingEquivalentMovesNothing) {
    PoolHome home("1");
    Board board;
    ASSERT_EQ(the_manager()->initialize(), 0);
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "A", nullptr));
    Wanted wanted("Z");
    the_manager()->promote_dependency(&wanted);
    EXPECT_EQ(the_manager()->get_stats().background_queued, 1);
    EXPECT_EQ(the_manager()->get_stats().foreground_queued, 0);
    shut_down();
    EXPECT_EQ(board.count(&Board::handled), 1);  // run at shutdown
}

// Requests a thread queues under a wake batch are counted, and run once the
// batch wakes the pool or ends.
TEST(WakeBatch, HeldRequestsRunOnceTheBatchWakesOrEnds) {
    PoolHome home("2");
    Board board;
    ASSERT_EQ(the_manager()->initialize(), 0);
    // Let both threads go idle first, so that what runs later was started by the batch and not by
    // a thread still starting up.
    ASSERT_TRUE(wait_until([] { return the_manager()->get_stats().idle == 2; }));
    {
        // The batch is not passed to process_request; it applies to what this thread queues while
        // the object lives. The inner block is there to end it at a chosen point.
        KXAgent_Wake_Batch batch;
        the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "A", nullptr));
        the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "B", nullptr));
        EXPECT_EQ(batch.held(), 2);
        batch.wake();
        // wake empties the batch but does not end it: C, queued afterwards, is held again.
        EXPECT_EQ(batch.held(), 0);
        ASSERT_TRUE(wait_until([&] { return board.count(&Board::handled) == 2; }));
        the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "C", nullptr));
        // No wake follows for C. Only the end of the batch, at the closing brace, lets it run.
        EXPECT_EQ(batch.held(), 1);
    }
    ASSERT_TRUE(wait_until([&] { return board.count(&Board::handled) == 3; }));
    shut_down();
}

// n-1 foreground requests each wait for a background fetch they promoted
// while the last thread was busy: once free, it must take the promoted
// fetches, or the pool waits for ever.
class WaitsForFetch : public KXAgent_Request {
public:
    WaitsForFetch(int index, std::atomic<int>* running, std::vector<KXAgent_Thread_Manager_Stats>* seen,
                  std::mutex* seen_mu)
        : KXAgent_Request(KXA_REQUEST_FOREGROUND), index_(index), running_(running), seen_(seen), seen_mu_(seen_mu) {}
    int32_t handle_request() override {
        // Each request adds to the counter twice: 6 means that all hold a thread, 12 that all
        // fetches are promoted. The wait below tests for at least 6, since a quicker request may
        // already have added its second count.
        ++*running_;
        // All six foreground requests hold their threads before any fetch is queued.
        wait_until([&] { return running_->load() >= 6; });
        // Lives in this frame while the fetch holds a pointer to it. The wait at the end keeps the
        // frame and this request alive until the fetch opens the gate.
        Gate done;
        the_manager()->process_request(new Fetch(this, &done));
        // Has the same text as Fetch::describe, for example "fetch3", so each request promotes its
        // own fetch and no other.
        Wanted wanted(name());
        the_manager()->promote_dependency(&wanted);
        ++*running_;  // 7 and up: fetches promoted
        done.wait();
        return 0;
    }
    void cancel_request() override {}
    bool is_equivalent(KXAgent_Request*) override { return false; }
    std::string describe() override { return "waits " + name(); }
    std::string name() const { return "fetch" + std::to_string(index_); }

    class Fetch : public KXAgent_Request {
    public:
        Fetch(WaitsForFetch* owner, Gate* done) : KXAgent_Request(KXA_REQUEST_BACKGROUND), owner_(owner), done_(done) {}
        int32_t handle_request() override {
            {
                // Takes the snapshot while this fetch is running, so the fetch itself is in the
                // counts. The block releases the mutex before the gate opens.
                std::lock_guard<std::mutex> hold(*owner_->seen_mu_);
                owner_->seen_->push_back(the_manager()->get_stats());
            }
            // Must stay the last use of the owner and the gate: once open, the waiting request can
            // return, which ends the gate and lets the pool delete the owner.
            done_->open();
            return 0;
        }
        // A cancelled fetch has to open the gate too, or its owner would wait for ever and hold a
        // pool thread.
        void cancel_request() override { done_->open(); }
        bool is_equivalent(KXAgent_Request*) override { return false; }
        std::string describe() override { return owner_->name(); }

    private:
        WaitsForFetch* owner_;
        Gate* done_;
    };

private:
    int index_;
    std::atomic<int>* running_;
    std::vector<KXAgent_Thread_Manager_Stats>* seen_;
    std::mutex* seen_mu_;
};

// Builds the state in which a pool could lock up: one blocker and six waiting foreground requests
// use all seven threads, and the six fetches they need are queued. Only the blocker's thread can
// then come free, and it must take a promoted fetch although six foreground requests are running.
TEST(Promotion, ForegroundRequestsWaitingOnPromotedFetchesFinish) {
    PoolHome home("7");
    Board board;
    Gate blocker_gate;
    std::atomic<int> running{0};
    std::vector<KXAgent_Thread_Manager_Stats> seen;
    std::mutex seen_mu;
    ASSERT_EQ(the_manager()->initialize(), 0);
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "blocker", &blocker_gate));
    // The blocker has to hold its thread before the others arrive; otherwise the seventh thread
    // could take fetches at once and nothing would be tested.
    ASSERT_TRUE(wait_until([&] { return board.order().size() == 1; }));
    for (int i = 0; i < 6; ++i) the_manager()->process_request(new WaitsForFetch(i, &running, &seen, &seen_mu));
    // Six promoted fetches wait in the foreground queue; the class is full.
    ASSERT_TRUE(wait_until([&] { return running.load() == 12; }));
    EXPECT_EQ(the_manager()->get_stats().foreground_queued, 6);
    // Promotion moves a request from one queue to the other and leaves no second entry behind.
    EXPECT_EQ(the_manager()->get_stats().background_queued, 0);
    EXPECT_EQ(the_manager()->get_stats().foreground_running, 6);
    blocker_gate.open();
    bool finished = wait_until([&] {
        // One snapshot serves the whole condition, so its counts belong to the same moment.
        KXAgent_Thread_Manager_Stats s = the_manager()->get_stats();
        return s.foreground_running == 0 && s.foreground_queued == 0 && s.background_running == 0 && s.idle == 7;
    });
    EXPECT_TRUE(finished) << "the pool deadlocked";
    std::lock_guard<std::mutex> hold(seen_mu);
    ASSERT_EQ(seen.size(), 6u);
    // The first fetch ran while the foreground class was at its limit, on the
    // one free thread, counted as background.
    EXPECT_EQ(seen[0].foreground_running, 6);
    EXPECT_EQ(seen[0].background_running, 1);
    // Only a lower bound after the first fetch: each finished fetch releases a foreground thread,
    // and that thread may run another fetch at the same time.
    for (const KXAgent_Thread_Manager_Stats& s : seen) EXPECT_GE(s.background_running, 1);
    shut_down();
}

// ---- Requests and shutdown -------------------------------------------------------

TEST(Shutdown, RequestAfterShutdownIsCancelledOnTheCallersThread) {
    // With the flag set, process_request must cancel and delete the request before it returns. The
    // checks therefore follow directly, with no wait.
    PoolHome home("2");
    Board board;
    ASSERT_EQ(the_manager()->initialize(), 0);
    the_manager()->set_should_exit();
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_FOREGROUND, "late", nullptr));
    EXPECT_EQ(board.count(&Board::cancelled), 1);
    EXPECT_EQ(board.count(&Board::deleted), 1);
    // Read without the board's lock, since the request never reached a pool thread.
    EXPECT_EQ(board.cancel_threads.at(0), std::this_thread::get_id());
    EXPECT_EQ(the_manager()->get_stats().foreground_queued, 0);
    the_manager()->terminate();
}

// Covers a shutdown that slips in between the check of the flag and the queueing. No pool thread
// is left to take the request, so process_request has to notice the shutdown itself and cancel
// before it returns.
TEST(Shutdown, RequestQueuedJustAfterTheDrainIsStillAnswered) {
    PoolHome home("2");
    Board board;
    ASSERT_EQ(the_manager()->initialize(), 0);
    // Shutdown completes between process_request's first look at the flag
    // and the queueing: queues drained, every pool thread gone.
    agent_core_testing::set_queue_hook_for_test([] {
        // The hook runs inside process_request, on the same thread. Waiting for pool to reach 0
        // makes sure that no late pool thread can pick up the request and hide the case.
        the_manager()->set_should_exit();
        the_manager()->drain_incomplete();
        wait_until([] { return the_manager()->get_stats().pool == 0; });
    });
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_FOREGROUND, "late", nullptr));
    // Removed at once, so that it cannot run for a request of a later test.
    agent_core_testing::set_queue_hook_for_test(nullptr);
    EXPECT_EQ(board.count(&Board::cancelled), 1);
    EXPECT_EQ(board.count(&Board::deleted), 1);
    EXPECT_EQ(the_manager()->get_stats().foreground_queued, 0);
    the_manager()->terminate();
}

// Holds one running request of each class and queues six more behind them. The drain must cancel
// the six, wait for the running background request and ignore the running foreground one.
TEST(Shutdown, DrainCancelsQueuedWorkAndWaitsForRunningBackground) {
    PoolHome home("2");
    Board board;
    Gate fg_gate, bg_gate;
    ASSERT_EQ(the_manager()->initialize(), 0);
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_FOREGROUND, "fg", &fg_gate));
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "bg", &bg_gate));
    ASSERT_TRUE(wait_until([&] { return board.order().size() == 2; }));
    for (int i = 0; i < 3; ++i) {
        the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_FOREGROUND, "qf", nullptr));
        the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "qb", nullptr));
    }
    the_manager()->set_should_exit();
    std::atomic<bool> drained{false};
    // Needs its own thread: the drain blocks until bg_gate opens, and this thread is the one to
    // open it.
    std::thread drainer([&] {
        the_manager()->drain_incomplete();
        drained = true;
    });
    ASSERT_TRUE(wait_until([&] { return board.count(&Board::cancelled) == 6; }));
    EXPECT_FALSE(drained.load());  // the background request still runs
    bg_gate.open();
    // Returns while fg_gate is still closed, which proves that the drain does not wait for
    // foreground work.
    drainer.join();
    EXPECT_EQ(board.count(&Board::handled), 1);  // the foreground one is not waited for
    // Has to be opened before terminate, which joins the pool thread waiting on it.
    fg_gate.open();
    the_manager()->terminate();
    // Two that ran and six that were cancelled; both kinds are deleted.
    EXPECT_EQ(board.count(&Board::deleted), 8);
}

// Two of the five requests run at a time in a pool of three, so three are still listed when the
// wait is checked. It must outlast those as well, and the shutdown flag is not needed for it.
TEST(Shutdown, WaitForBackgroundWaitsForListAndRunning) {
    PoolHome home("3");
    Board board;
    Gate gate;
    ASSERT_EQ(the_manager()->initialize(), 0);
    for (int i = 0; i < 5; ++i)
        the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "bg", &gate));
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        the_manager()->wait_for_background();
        done = true;
    });
    ASSERT_TRUE(wait_until([&] { return board.order().size() == 2; }));
    EXPECT_FALSE(done.load());
    gate.open();
    waiter.join();
    EXPECT_EQ(board.count(&Board::handled), 5);
    shut_down();
}

// The "EndView" request: it ends the agent from a pool thread and waits until
// the connection-handler thread has begun terminate.
class EndViewRequest : public KXAgent_Request {
public:
    explicit EndViewRequest(std::atomic<int>* stage) : KXAgent_Request(KXA_REQUEST_FOREGROUND), stage_(stage) {}
    // Runs on a foreground pool thread, which works only because drain_incomplete does not wait
    // for foreground requests; it would wait for itself. Stage 1 means the drain is over, stage 2
    // that terminate has released the wait.
    int32_t handle_request() override {
        the_manager()->set_should_exit();
        the_manager()->drain_incomplete();
        *stage_ = 1;
        // terminate joins this thread, so it must release this wait before the join. If it did so
        // only at its end, the two would wait for each other.
        the_manager()->wait_for_terminate();
        *stage_ = 2;
        return KXA_ST_SHUTTING_DOWN;
    }
    void cancel_request() override {}
    bool is_equivalent(KXAgent_Request*) override { return false; }
    std::string describe() override { return "EndView"; }

private:
    std::atomic<int>* stage_;
};

// The background request and "EndView" take both threads, so "queued" stays in the list until the
// drain cancels it. A separate thread plays the connection handler and calls terminate.
TEST(Shutdown, EndViewOnAPoolThreadIsReleasedByTerminate) {
    PoolHome home("2");
    Board board;
    Gate gate;
    std::atomic<int> stage{0};
    ASSERT_EQ(the_manager()->initialize(), 0);
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_BACKGROUND, "bg", &gate));
    ASSERT_TRUE(wait_until([&] { return board.order().size() == 1; }));
    the_manager()->process_request(new EndViewRequest(&stage));
    the_manager()->process_request(new LatchRequest(&board, KXA_REQUEST_FOREGROUND, "queued", nullptr));
    // Gives a drain that fails to wait the time to show itself. Stage 0 is right for any length of
    // sleep, so a slow machine cannot fail this check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stage.load(), 0);  // drain waits for the running background request
    gate.open();
    ASSERT_TRUE(wait_until([&] { return stage.load() == 1; }));
    EXPECT_EQ(board.count(&Board::cancelled), 1);
    // The connection-handler thread ends its loop and terminates.
    std::thread conn([] { the_manager()->terminate(); });
    conn.join();  // joins the "EndView" pool thread too
    EXPECT_EQ(stage.load(), 2);
    EXPECT_TRUE(the_manager()->is_terminated());
    KXAgent_Thread_Manager_Stats s = the_manager()->get_stats();
    EXPECT_EQ(s.live, 0);
    EXPECT_EQ(s.pool, 0);
}

// A request thread that waits for input on its own event.
class Waiter : public KXAgent_Request_Thread {
public:
    // The event is manual-reset, starts unsignalled and is set by nobody, so only shutdown can end
    // the wait in execute.
    Waiter(std::atomic<int>* ended, std::vector<std::pair<tbs_status_t, MonotonicClock::time_point>>* results,
           std::mutex* mu)
        : ended_(ended), results_(results), mu_(mu), event_(CreateEventA(nullptr, 1, 0, nullptr)) {}
    ~Waiter() override {
        CloseHandle(event_);
        // Counts deletions, not ended waits, so the test can check that terminate disposed of the
        // thread objects as well.
        ++*ended_;
    }
    int32_t execute() override {
        // A time of 0 sets no limit here; it does not mean a poll.
        tbs_status_t status = wait_for_input(event_, 0);
        std::lock_guard<std::mutex> hold(*mu_);
        results_->emplace_back(status, MonotonicClock::now());
        return 0;
    }

private:
    std::atomic<int>* ended_;
    std::vector<std::pair<tbs_status_t, MonotonicClock::time_point>>* results_;
    std::mutex* mu_;
    HANDLE event_;
};

// Starts eight threads beside the pool, each blocked in wait_for_input, and checks that the
// shutdown flag alone wakes them in time with the exit status. terminate must have joined and
// deleted them by the time it returns.
TEST(Shutdown, EveryWaitEndsWith20038WithinATenthOfASecondAndTerminateJoinsAll) {
    PoolHome home("3");
    std::atomic<int> ended{0};
    std::vector<std::pair<tbs_status_t, MonotonicClock::time_point>> results;
    std::mutex mu;
    ASSERT_EQ(the_manager()->initialize(), 0);
    const int kWaiters = 8;
    for (int i = 0; i < kWaiters; ++i) the_manager()->start_op(new Waiter(&ended, &results, &mu));
    // pool 3 + cleanup + the waiters
    ASSERT_TRUE(wait_until([&] { return the_manager()->get_stats().live == 3 + 1 + kWaiters; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them enter the wait
    // Taken before the flag is set, so the measured time covers the whole wake-up.
    MonotonicClock::time_point asked = MonotonicClock::now();
    the_manager()->set_should_exit();
    the_manager()->terminate();
    EXPECT_EQ(ended.load(), kWaiters);  // joined and deleted
    // Read without the mutex, because the threads that write to it have been joined.
    ASSERT_EQ(results.size(), static_cast<size_t>(kWaiters));
    for (const auto& [status, when] : results) {
        EXPECT_EQ(status, KXA_ST_EXIT_REQUESTED);
        EXPECT_LT(when - asked, k_woken_within);
    }
    KXAgent_Thread_Manager_Stats s = the_manager()->get_stats();
    EXPECT_EQ(s.live, 0);
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.cleanup_queued, 0);
    EXPECT_EQ(the_manager()->get_wakeup_fd(), -1);  // the wake-up pipe is closed
}

// Without initialize, terminate does not insist on the shutdown flag and does not set it either.
TEST(Shutdown, TerminateOfAManagerNeverInitialisedOnlyMarksIt) {
    PoolHome home(nullptr);
    the_manager()->terminate();
    EXPECT_TRUE(the_manager()->is_terminated());
    EXPECT_FALSE(the_manager()->should_exit());
    the_manager()->wait_for_terminate();  // returns at once
}

TEST(ShutdownDeathTest, TerminateBeforeShutdownEndsTheProcess) {
    // Pool threads are running, so the child process starts the test afresh instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PoolHome home("1");
    ASSERT_EQ(the_manager()->initialize(), 0);
    EXPECT_DEATH(the_manager()->terminate(), "m_should_exit");
    // Only the child died; the manager of this process is still running and has to be ended in the
    // proper order.
    shut_down();
}

// Runs the event loop on the main thread with nothing to do and lets another thread ask for
// shutdown. The byte written to the wake-up descriptor must make rt_run return.
TEST(Shutdown, ShutdownWakesTheMainEventLoop) {
    PoolHome home("1");
    pfm_init();
    ASSERT_TRUE(TVTHREAD_IS_MAIN_THREAD());
    ASSERT_EQ(the_manager()->initialize(), 0);
    int fd = the_manager()->get_wakeup_fd();
    ASSERT_GE(fd, 0);
    std::thread stopper([] {
        // Gives rt_run time to enter its wait, so that the byte wakes a sleeping loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        the_manager()->set_should_exit();
    });
    rt_run();  // no timer: only the wake-up byte ends its wait
    stopper.join();
    pollfd p{fd, POLLIN, 0};
    // The byte must still be there: the loop reacts to the descriptor becoming readable but does
    // not consume the byte. The timeout of 0 makes this a plain look.
    ASSERT_EQ(poll(&p, 1, 0), 1);
    // Preset to a value other than the expected 0, so the check below proves that recv stored
    // something.
    char byte = 1;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 0);
    // Comes after the read, because terminate closes the descriptor.
    the_manager()->terminate();
}

// No call to set_should_exit appears here: the status returned by the request must set the flag.
// The wait for it also protects terminate, which would otherwise end the process.
TEST(Shutdown, RequestReturning20026EndsTheAgent) {
    PoolHome home("2");
    Board board;
    ASSERT_EQ(the_manager()->initialize(), 0);
    the_manager()->process_request(
        new LatchRequest(&board, KXA_REQUEST_FOREGROUND, "end", nullptr, KXA_ST_SHUTTING_DOWN));
    ASSERT_TRUE(wait_until([] { return the_manager()->should_exit(); }));
    the_manager()->terminate();
    EXPECT_EQ(board.count(&Board::deleted), 1);
}

// ---- Waits for input -------------------------------------------------------------

TEST(WaitForInput, Outcomes) {
    // The manager is created but not initialised, so the outcomes do not depend on pool threads.
    // The input event is manual-reset and stays signalled from one wait to the next.
    PoolHome home(nullptr);
    the_manager();
    HANDLE input = CreateEventA(nullptr, 1, 0, nullptr);
    EXPECT_EQ(wait_for_input(input, 1), KXA_ST_TIMED_OUT);
    SetEvent(input);
    EXPECT_EQ(wait_for_input(input, 0), 0);
    the_manager()->set_should_exit();
    EXPECT_EQ(wait_for_input(input, 0), KXA_ST_EXIT_REQUESTED);  // both signalled: shutdown wins
    // A value that is no handle is reported as a failed wait even though shutdown is already
    // signalled.
    EXPECT_EQ(wait_for_input(reinterpret_cast<HANDLE>(0x4321), 0), KXA_ST_WAIT_FAILED);
    CloseHandle(input);
}

// Leaves out the_manager(), which would create the very instance whose absence is tested.
TEST(WaitForInputDeathTest, NeedsTheManager) {
    HANDLE input = CreateEventA(nullptr, 1, 0, nullptr);
    EXPECT_DEATH(wait_for_input(input, 0), "g_instance != NULL");
    CloseHandle(input);
}

// ---- Start-up ------------------------------------------------------------------------

TEST(Initialize, StartsCleanupAndPoolOnce) {
    // The second initialize must report success and start nothing: four pool threads and the
    // cleanup thread make 5, not more.
    PoolHome home("4");
    ASSERT_EQ(the_manager()->initialize(), 0);
    ASSERT_EQ(the_manager()->initialize(), 0);
    ASSERT_TRUE(
        wait_until([] { return the_manager()->get_stats().idle == 4 && the_manager()->get_stats().live == 5; }));
    // A fresh snapshot, since the wait above calls get_stats twice and so compares two different
    // moments.
    KXAgent_Thread_Manager_Stats s = the_manager()->get_stats();
    EXPECT_EQ(s.pool, 4);
    EXPECT_EQ(s.live, 5);
    EXPECT_TRUE(the_manager()->is_initialized());
    shut_down();
}

// Stands in for a system that has run out of handles: installed as the fault hook, it makes
// creating an event fail with this error.
DWORD refuse_events() { return ERROR_TOO_MANY_OPEN_FILES; }

// The hook is set inside the death-test statement, so it takes effect in the child process only.
// The child must exit with code 4, not die by a signal.
TEST(InitializeDeathTest, ManagerThatCannotBeMadeEndsTheProcessWithAFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PoolHome home(nullptr);
    EXPECT_EXIT(
        {
            event_set_fault_hook_for_test(refuse_events);
            KXAgent_Thread_Manager_Base::get_instance();
        },
        ::testing::ExitedWithCode(4), "");
}

// A request thread whose work ends at once.
class EndsAtOnce : public KXAgent_Request_Thread {
public:
    // The flag outlives the object, so the test can see the deletion without touching the deleted
    // thread.
    explicit EndsAtOnce(std::atomic<bool>* deleted) : deleted_(deleted) {}
    ~EndsAtOnce() override { *deleted_ = true; }
    int32_t execute() override { return 0; }

private:
    std::atomic<bool>* deleted_;
};

// Here execute may return before start_op does, so the manager has to cope with a thread that is
// already over. Nobody calls terminate until the end, which leaves the joining to the cleanup
// thread.
TEST(Initialize, StartOpOfAThreadThatEndsAtOnceIsJoinedByTheCleanupThread) {
    PoolHome home("1");
    ASSERT_EQ(the_manager()->initialize(), 0);
    std::atomic<bool> deleted{false};
    the_manager()->start_op(new EndsAtOnce(&deleted));
    ASSERT_TRUE(wait_until([&] { return deleted.load(); }));
    // The cleanup thread counts the joined thread out after deleting it, and
    // the pool thread may still be starting: wait for the counts to settle.
    KXAgent_Thread_Manager_Stats s{};
    // Fills the outer s, so a failure message shows the last counts seen.
    EXPECT_TRUE(wait_until([&] {
        s = the_manager()->get_stats();
        return s.pending == 0 && s.live == 2;  // cleanup thread and pool thread
    })) << "pending "
        << s.pending << ", live " << s.live;
    shut_down();
}

}  // namespace

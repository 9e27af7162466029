/*
 * Starts one thread manager before the tests, ends it after them, and lets a test occupy its
 * threads and wait for quiet. The waits poll the manager's statistics. SetUp records how many
 * threads exist once the pool is idle, and wait_for_threads compares against that number, so it
 * has a meaning only after SetUp.
 */
#include "lib/ns/cache/test/ns_pool_test_util.h"

namespace ns_testing {

using kxagent_testing::wait_until;

namespace {

// The threads the manager keeps for the whole program: the pool's and its
// clean-up thread.
int32_t g_resident = 0;

int32_t started_threads() {
    KXAgent_Thread_Manager_Stats s = manager()->get_stats();
    return s.live + s.pending;
}

}  // namespace

void PoolEnvironment::SetUp() {
    home_ = std::make_unique<kxagent_testing::PoolHome>("2");
    ASSERT_EQ(0, manager()->initialize());
    ASSERT_TRUE(wait_until([] { return manager()->get_stats().idle == 2; }));
    // Read only once both pool threads report idle, so that a pool still starting does not set the
    // baseline.
    g_resident = started_threads();
}

void wait_for_threads() {
    ASSERT_TRUE(wait_until([] { return started_threads() == g_resident; }));
}

void PoolEnvironment::TearDown() {
    manager()->set_should_exit();
    manager()->terminate();
    home_.reset();
}

int32_t Blocker::handle_request() {
    gate_->wait();
    return 0;
}

void stall_pool(kxagent_testing::Gate* gate, bool foreground_too) {
    if (foreground_too) {
        manager()->process_request(new Blocker(KXA_REQUEST_FOREGROUND, gate));
    }
    manager()->process_request(new Blocker(KXA_REQUEST_BACKGROUND, gate));
    ASSERT_TRUE(wait_until([&] {
        KXAgent_Thread_Manager_Stats s = manager()->get_stats();
        return s.background_running == 1 && s.foreground_running == (foreground_too ? 1 : 0);
    }));
}

void open_and_drain(kxagent_testing::Gate* gate) {
    gate->open();
    // The queued counts matter too: between one request's return and the next one's start, nothing
    // need be running.
    ASSERT_TRUE(wait_until([] {
        KXAgent_Thread_Manager_Stats s = manager()->get_stats();
        return s.background_running == 0 && s.foreground_running == 0 && s.background_queued == 0 &&
               s.foreground_queued == 0;
    }));
}

}  // namespace ns_testing

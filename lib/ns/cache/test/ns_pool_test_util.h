// Test set-up of the thread manager for background requests of the name
// space: one manager for the whole program with a pool of two (one thread for
// each class of work), and requests that hold its threads until a gate opens.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"

namespace ns_testing {

inline KXAgent_Thread_Manager_Base* manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

// Register with ::testing::AddGlobalTestEnvironment.
class PoolEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<kxagent_testing::PoolHome> home_;
};

// Holds a pool thread until its gate opens.
class Blocker : public KXAgent_Request {
public:
    Blocker(int32_t priority, kxagent_testing::Gate* gate) : KXAgent_Request(priority), gate_(gate) {}
    int32_t handle_request() override;
    void cancel_request() override {}
    bool is_equivalent(KXAgent_Request*) override { return false; }
    std::string describe() override { return "blocker"; }

private:
    kxagent_testing::Gate* gate_;
};

// Fills the pool's background thread, and with foreground_too its foreground
// one, until the gate opens.
void stall_pool(kxagent_testing::Gate* gate, bool foreground_too);
// Opens the gate and waits until the held requests have returned: the gate
// belongs to the test and must outlive their waits.
void open_and_drain(kxagent_testing::Gate* gate);
// Waits until every other thread the manager started (an update's, say) has
// ended and been deleted by the clean-up thread: what such a thread does last,
// in its destructor, may still use the view.
void wait_for_threads();

}  // namespace ns_testing

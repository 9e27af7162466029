/*
 * Keeps a test's callable in a global and points the thread manager's slot at a plain function
 * that fetches and runs it, or at null for an empty callable.
 */
#include "lib/agentcore/testing/agent_core_testing.h"

#include <utility>

#include "lib/agentcore/kxagent_hook.h"
#include "lib/agentcore/kxagent_thread_mgr_test_slots.h"

namespace {

constinit kxa_hook<std::function<void()>> g_queue_hook;

void run_queue_hook() {
    if (const std::function<void()> hook = g_queue_hook.get()) hook();
}

}  // namespace

namespace agent_core_testing {

void set_queue_hook_for_test(std::function<void()> hook) {
    // Taken before the move, after which hook's state is unspecified.
    const bool set = static_cast<bool>(hook);
    g_queue_hook.set(std::move(hook));
    kxagent_thread_mgr_test_slots::queue_hook.store(set ? run_queue_hook : nullptr);
}

}  // namespace agent_core_testing

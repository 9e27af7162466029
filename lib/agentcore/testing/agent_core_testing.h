// Test machinery of the agent core. Linked by tests and fuzz targets only;
// no program can call these.
#pragma once

#include <functional>

namespace agent_core_testing {

// Runs hook inside KXAgent_Thread_Manager_Base::process_request between its
// first look at the shutdown flag and the queueing, to reproduce a shutdown
// in that window (empty: none).
void set_queue_hook_for_test(std::function<void()> hook);

}  // namespace agent_core_testing

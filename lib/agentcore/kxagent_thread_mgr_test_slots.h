// The slot through which the test library (lib/agentcore/testing) runs code
// inside process_request between its first look at the shutdown flag and the
// queueing, to reproduce a shutdown in that window. Empty in a program, where
// a request pays one load of it; no program includes this header.
#pragma once

#include <atomic>

namespace kxagent_thread_mgr_test_slots {

using queue_hook_fn = void (*)();
extern constinit std::atomic<queue_hook_fn> queue_hook;

}  // namespace kxagent_thread_mgr_test_slots

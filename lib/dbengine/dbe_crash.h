// Named crash points for the engine's crash tests. A point is a place inside
// the commit, the overflow log, the activity file or the automatic recovery
// where a crash leaves files in a state the next open must repair.
//
// Two environment settings, read once per process, drive them:
//   ORVEL_DBE_CRASH_AT=<n>        the n-th point reached (from 1) ends the
//                                 process at once with SIGKILL;
//   ORVEL_DBE_CRASH_TRACE=<path>  each point reached appends its name and a
//                                 newline to the file (so a harness learns
//                                 how many points a workload passes).
// Without them a point costs one load of an atomic flag.
#pragma once

#include <atomic>

namespace dbe_crash_detail {
extern std::atomic<bool> armed;
void reached(const char* name);
}  // namespace dbe_crash_detail

inline void dbe_crash_point(const char* name)
{
    if (dbe_crash_detail::armed.load(std::memory_order_relaxed)) {
        dbe_crash_detail::reached(name);
    }
}

// Reads the settings (done by the first d_open; tests that set them later
// call it again).
void dbe_crash_setup();

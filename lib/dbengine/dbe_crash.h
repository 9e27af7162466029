// Named crash points: places inside the commit, the overflow log, the
// activity file and the automatic recovery where a crash leaves files in a
// state the next open must repair (the commit's steps "trend.*", "log.page",
// "log.flush", "update.page", "commit.page", "taf.write", "recovery.page").
//
// The engine only names them. What happens there is a test's business: a
// crash test installs a hook that ends the process at the n-th point reached
// (lib/dbengine/testing/dbe_crash_env.h). Without a hook a point costs one
// load of an atomic pointer.
#pragma once

#include <atomic>

using dbe_crash_hook = void (*)(const char* name);

namespace dbe_crash_detail {
extern std::atomic<dbe_crash_hook> hook;
}  // namespace dbe_crash_detail

inline void dbe_crash_point(const char* name) {
    if (const dbe_crash_hook h = dbe_crash_detail::hook.load(std::memory_order_relaxed); h != nullptr) {
        h(name);
    }
}

// Installs the hook called at every point (null: none) and returns the one
// it replaces.
dbe_crash_hook dbe_crash_install(dbe_crash_hook hook);

/*
 * Keeps the one process-wide crash hook, null at start, and swaps it atomically.
 */
#include "lib/dbengine/dbe_crash.h"

namespace dbe_crash_detail {

std::atomic<dbe_crash_hook> hook{nullptr};

}  // namespace dbe_crash_detail

dbe_crash_hook dbe_crash_install(dbe_crash_hook hook) {
    return dbe_crash_detail::hook.exchange(hook, std::memory_order_acq_rel);
}

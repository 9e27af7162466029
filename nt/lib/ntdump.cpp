// Crash handling of daemons. Dumps need the platform's debug-help library,
// which does not exist here, so they are never enabled: the start-up only
// records that it ran.
#include <atomic>

#include "nt/lib/ntsysutl.h"

int nt_daemon_init(int /*suppress_box*/) {
    static std::atomic<bool> done{false};
    return done.exchange(true) ? 0 : 1;
}

/*
 * Lets test threads poll for a state or block on a gate, and sets up what the agent reads:
 * kesto.conf in a temporary home and the ORVEL_PIPE_DIR variable.
 */
#include "lib/agentcore/test/kxagent_mgr_util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace kxagent_testing {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The state is looked at before the clock, so even a zero timeout gets one look.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Gate::open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    cv_.notify_all();
}

void Gate::wait() {
    std::unique_lock<std::mutex> hold(mu_);
    // The predicate absorbs spurious wake-ups and lets a wait that starts after open() return at
    // once.
    cv_.wait(hold, [&] { return open_; });
}

bool Gate::is_open() {
    std::lock_guard<std::mutex> hold(mu_);
    return open_;
}

PoolHome::PoolHome(const char* value, const std::string& more) {
    if (value != nullptr || !more.empty())
        write_file(home_.path() + "/kesto.conf",
                   (value != nullptr ? std::string("kestoNumCmapi = ") + value + "\n" : std::string()) + more);
}

// root_ is built from dir_, so dir_ must stay declared first.
PipeRoot::PipeRoot() : root_(dir_.path() + "/pipes") { setenv("ORVEL_PIPE_DIR", root_.c_str(), 1); }

PipeRoot::~PipeRoot() { unsetenv("ORVEL_PIPE_DIR"); }

}  // namespace kxagent_testing

// Test helpers of the thread manager and the pipes: waiting for a state, a
// gate that holds threads, the pool size of the agent's configuration, and a
// fresh pipe root.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "lib/agentcore/test/kxagent_test_util.h"

namespace kxagent_testing {

// Tests wait this long at most for a state that should come at once; a
// failing test ends instead of hanging.
inline constexpr std::chrono::milliseconds k_patience{10000};

// A wait that shutdown must end is woken, not run out: it ends well within
// the shortest time-out that could end one otherwise (a client's
// identification, 5 s), with room for a loaded machine.
inline constexpr std::chrono::milliseconds k_woken_within{2000};

// Looks at pred every 2 ms until it holds (true) or timeout passes (false).
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = k_patience);

// Threads wait until the gate opens; it stays open.
class Gate {
public:
    void open();
    void wait();
    bool is_open();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A home whose kesto.conf sets kestoNumCmapi (none when value is null) and
// has the further lines of more; the configuration must not have been read
// yet in this process.
class PoolHome {
public:
    explicit PoolHome(const char* value, const std::string& more = "");
    const std::string& path() const { return home_.path(); }

private:
    TempHome home_;
};

// ORVEL_PIPE_DIR pointing at a fresh private directory for as long as it lives.
class PipeRoot {
public:
    PipeRoot();
    ~PipeRoot();
    const std::string& path() const { return root_; }

private:
    TempDir dir_;
    std::string root_;
};

}  // namespace kxagent_testing

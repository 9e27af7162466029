/*
 * Turns the engine's crash points into a counter that can kill the process. dbe_crash_setup reads
 * the environment, starts the count again and installs reached as the hook; reached then traces
 * the name of a point and compares the count, both under g_mu. dbe_crash_trace reads such a trace
 * back, one name per line.
 */
#include "lib/dbengine/testing/dbe_crash_env.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "lib/dbengine/dbe_crash.h"

namespace {

std::mutex g_mu;
long g_at = 0;  // point that ends the process, 0 none
long g_reached = 0;
int g_trace_fd = -1;

void reached(const char* name) {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_reached;
    if (g_trace_fd >= 0) {
        std::string line = std::string(name) + "\n";
        // One write per line: the trace survives a crash of the traced run.
        if (::write(g_trace_fd, line.data(), line.size()) < 0) {
            ::close(g_trace_fd);
            g_trace_fd = -1;
        }
    }
    // Tested after the trace line is written, so the fatal point is itself in the trace: with g_at
    // 3 the run appends three names and dies at the third.
    if (g_at != 0 && g_reached == g_at) {
        // At once: no clean-up, no buffered output, nothing flushed.
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);
    }
}

}  // namespace

void dbe_crash_setup() {
    std::lock_guard<std::mutex> lock(g_mu);
    const char* at = std::getenv("ORVEL_DBE_CRASH_AT");
    // Text that does not start with a number gives 0, which means no crash point.
    g_at = at != nullptr ? std::strtol(at, nullptr, 10) : 0;
    if (g_at < 0) {
        g_at = 0;
    }
    g_reached = 0;
    if (g_trace_fd >= 0) {
        ::close(g_trace_fd);
        g_trace_fd = -1;
    }
    if (const char* trace = std::getenv("ORVEL_DBE_CRASH_TRACE"); trace != nullptr && *trace != '\0') {
        g_trace_fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    dbe_crash_install(g_at != 0 || g_trace_fd >= 0 ? reached : nullptr);
}

std::vector<std::string> dbe_crash_trace(const std::string& path) {
    std::vector<std::string> points;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        points.push_back(line);
    }
    return points;
}

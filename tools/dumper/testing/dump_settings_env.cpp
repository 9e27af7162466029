// The settings of the dump tool's test variant, from its environment:
//   ORVEL_TEST_DUMP_START_TIME  a hexadecimal start time in place of the
//                               clock's;
//   ORVEL_TEST_DUMP_PART_BOUND  a decimal part size bound (above 0) in place
//                               of 1 GiB;
// and what it does at its crash points (lib/dbengine/dbe_crash.h), so that a
// test can hold it or end it at a step of its own:
//   ORVEL_TEST_DUMP_TRACE=<file>       each point reached appends its name
//                                      and a newline to the file;
//   ORVEL_TEST_DUMP_KILL=<point>       the first point of that name ends the
//                                      tool at once with SIGKILL;
//   ORVEL_TEST_DUMP_HOLD=<point>:<dir> at the first point of that name the
//                                      tool writes its process id and a
//                                      newline into the FIFO <dir>/held, then
//                                      waits for a byte (or the end) of the
//                                      FIFO <dir>/go.
// Only the test variant links this file: the shipped tool inherits the
// agent's environment and must not be steered by it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "tools/dumper/kesto_dump.h"

namespace {

std::string g_trace;
std::string g_kill;
std::string g_hold_point;
std::string g_hold_dir;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

void at_point(const char* name) {
    if (!g_trace.empty()) {
        const int fd = ::open(g_trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write_all(fd, std::string(name) + "\n");
            ::close(fd);
        }
    }
    if (g_kill == name) {
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);
    }
    if (!g_hold_point.empty() && g_hold_point == name) {
        g_hold_point.clear();
        // Each open waits for the test's end of the FIFO.
        int fd = ::open((g_hold_dir + "/held").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            write_all(fd, std::to_string(::getpid()) + "\n");
            ::close(fd);
        }
        fd = ::open((g_hold_dir + "/go").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char c;
            while (::read(fd, &c, 1) < 0 && errno == EINTR) {}
            ::close(fd);
        }
    }
}

}  // namespace

void dump_settings(dump_context* ctx) {
    ctx->start_time = static_cast<uint32_t>(std::time(nullptr));
    ctx->part_bound = KXA_DUMP_PART_BOUND;
    if (const char* fixed = std::getenv("ORVEL_TEST_DUMP_START_TIME"); fixed != nullptr && *fixed != '\0') {
        // A time beyond 32 bits would be cut to another one: the clock's stays.
        errno = 0;
        const unsigned long t = std::strtoul(fixed, nullptr, 16);
        if (errno == 0 && t <= UINT32_MAX) ctx->start_time = static_cast<uint32_t>(t);
    }
    if (const char* bound = std::getenv("ORVEL_TEST_DUMP_PART_BOUND"); bound != nullptr && *bound != '\0') {
        if (const long long n = std::strtoll(bound, nullptr, 10); n > 0) {
            ctx->part_bound = n;
        }
    }
    g_trace = setting("ORVEL_TEST_DUMP_TRACE");
    g_kill = setting("ORVEL_TEST_DUMP_KILL");
    const std::string hold = setting("ORVEL_TEST_DUMP_HOLD");
    if (const size_t colon = hold.find(':'); colon != std::string::npos) {
        g_hold_point = hold.substr(0, colon);
        g_hold_dir = hold.substr(colon + 1);
    }
    if (!g_trace.empty() || !g_kill.empty() || !g_hold_point.empty()) {
        dbe_crash_install(at_point);
    }
}

// tavod: the stand-in for the tavo file-system driver. It serves the driver's
// devices in $TAVO_DEVICE_DIR (default /tmp/tavo-<euid>) until "tavoctl stop",
// SIGTERM or SIGINT. With "--parent <pid>" (a test's driver) it also ends when
// process <pid> ends, and then removes the device directory: nobody else is
// left to. Exit status 0, or 1 when it cannot start.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/device.h"
#include "tools/tavod/tavod_server.h"

namespace {

int usage(const char* program) {
    fprintf(stderr, "usage: %s [--parent <pid>]   (devices in $TAVO_DEVICE_DIR)\n", program);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    pid_t parent = 0;
    if (argc == 3 && strcmp(argv[1], "--parent") == 0) {
        char* end = nullptr;
        errno = 0;
        long value = strtol(argv[2], &end, 10);
        if (errno != 0 || end == argv[2] || *end != '\0' || value <= 0 || value > INT32_MAX) return usage(argv[0]);
        parent = static_cast<pid_t>(value);
    } else if (argc > 1) {
        return usage(argv[0]);
    }
    // Watched before anything is made: a parent already gone ends us at once.
    int parent_fd = -1;
    if (parent != 0) {
        // Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
        parent_fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
        if (parent_fd < 0) {
            fprintf(stderr, "tavod: parent %d: %s\n", static_cast<int>(parent), strerror(errno));
            return 1;
        }
    }
    // Termination signals are taken by one thread, never in signal context.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::string dir = tavo_device_dir();
    tavod_server server(dir);
    std::string error;
    if (!server.start(&error)) {
        fprintf(stderr, "tavod: %s\n", error.c_str());
        return 1;
    }
    std::thread signals([&server, set] {
        int sig = 0;
        sigwait(&set, &sig);
        server.stop();
    });
    signals.detach();
    std::atomic<bool> orphaned{false};
    if (parent_fd >= 0) {
        std::thread watch([&server, &orphaned, parent_fd] {
            pollfd p{parent_fd, POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
            orphaned.store(true);
            server.stop();
        });
        watch.detach();
    }
    server.run();
    if (orphaned.load()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}

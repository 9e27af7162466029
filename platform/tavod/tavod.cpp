// tavod: the stand-in for the tavo file-system driver. It serves the driver's
// devices in $TAVO_DEVICE_DIR (default /tmp/tavo-<euid>) until "tavoctl stop",
// SIGTERM or SIGINT. Exit status 0, or 1 when it cannot start.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/device.h"
#include "platform/tavod/tavod_server.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        fprintf(stderr, "usage: %s   (devices in $TAVO_DEVICE_DIR)\n", argv[0]);
        return 1;
    }
    // Termination signals are taken by one thread, never in signal context.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    tavod_server server(tavo_device_dir());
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
    server.run();
    return 0;
}

// Runs the fake_remote_server program as a child for as long as the object
// lives, as an end-to-end run starts it: the program is found in the build's
// bin/ beside the test's tests/ directory (or in $FAKE_SERVER_BIN_DIR), and
// its "READY <port>" line is awaited (bounded).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvel_testing {

class Fake_Server_Process {
public:
    Fake_Server_Process() = default;
    ~Fake_Server_Process();
    Fake_Server_Process(const Fake_Server_Process&) = delete;
    Fake_Server_Process& operator=(const Fake_Server_Process&) = delete;

    // Starts the program with these arguments: false when it does not start
    // or does not report ready within timeout.
    bool start(const std::vector<std::string>& args,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // SIGTERM, then waits (bounded; SIGKILL after it): the exit status.
    int stop();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    static std::string program_path();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
};

}  // namespace orvel_testing

// Runs a program of the build to its end within a time limit, as the demo and
// its test run the tools a person would type: the program's exit status and
// what it wrote. A program that outlives the limit is killed, so no wait of
// theirs is open-ended.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvel_demo {

struct Program_Run {
    // The exit status, 128 + the signal, or -1 when the program did not start
    // or did not end in time.
    int status = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts path with the arguments (argument 0 is the program's file name),
// the environment of this process and /dev/null as standard input, reads its
// standard output and error to their end, and waits for it; after timeout it
// is killed (SIGKILL) and reaped.
Program_Run run_program(const std::string& path, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout);

}  // namespace orvel_demo

// The fake remote server program as a child process.
#include "testing/fake_server/fake_server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

// Spawns the server program with its standard output on a pipe and learns the port from the first
// line printed there. The process id and the pipe's read end stay in the object from the spawn on,
// also when start() then fails while waiting. stop(), or the destructor through it, ends the child
// and closes the pipe.
extern char** environ;

namespace orvel_testing {

std::string Fake_Server_Process::program_path() {
    const char* dir = getenv("FAKE_SERVER_BIN_DIR");
    if (dir != nullptr && dir[0] != '\0') return std::string(dir) + "/fake_remote_server";
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Two levels up from the running program: /b/tests/t gives /b/bin/fake_remote_server.
    return (exe.parent_path().parent_path() / "bin" / "fake_remote_server").string();
}

Fake_Server_Process::~Fake_Server_Process() { stop(); }

bool Fake_Server_Process::start(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::string path = program_path();
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must stay unchanged until the spawn is done.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 does not inherit close-on-exec, so it outlives the exec while both
    // original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, read() below could not report end of file when a child
    // exits before its ready line.
    close(out[1]);
    out_fd_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The line may arrive in pieces, so reads add up until a line feed comes, all against one
    // deadline.
    while (seen.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{out_fd_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        ssize_t n = read(out_fd_, buf, sizeof(buf));
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
    }
    if (seen.compare(0, 6, "READY ") != 0) return false;
    port_ = std::atoi(seen.c_str() + 6);
    return port_ > 0;
}

int Fake_Server_Process::stop() {
    int result = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // 200 tries 50 ms apart give the child about ten seconds to end by itself.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // A child ended by a signal reports 128 plus its number, as shells do: 143 for
                // SIGTERM.
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (result == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            result = 128 + SIGKILL;
        }
        pid_ = -1;
    }
    if (out_fd_ != -1) close(out_fd_);
    out_fd_ = -1;
    return result;
}

}  // namespace orvel_testing

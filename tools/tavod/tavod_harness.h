// Test harness: runs the stand-in driver as a child process on a fresh
// device directory for as long as the object lives, with $TAVO_DEVICE_DIR
// pointing at it, so that the device calls of the test process reach it.
// The programs are found in the build's bin/ beside the test's tests/
// directory, or in $TAVOD_BIN_DIR.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/tavod_client.h"
#include "platform/tavod_text.h"

extern char** environ;

namespace tavod_harness {

inline std::string bin_dir() {
    const char* env = getenv("TAVOD_BIN_DIR");
    if (env != nullptr && env[0] != '\0') return env;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / "bin").string();
}

// Runs a program of the build with arguments; its exit status (or 128 + the
// signal), and what it wrote to standard output and standard error.
struct run_result {
    int status = -1;
    // The program outlived the time given to it and was killed (status -1).
    bool timed_out = false;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// With input, the program reads that file as its standard input. With a
// timeout other than 0, a program still running after it is killed (SIGKILL).
inline run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                      std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
    run_result r;
    char out_name[] = "/tmp/tavod-run-out-XXXXXX";
    char err_name[] = "/tmp/tavod-run-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    pid_t pid;
    std::string path = bin_dir() + "/" + program;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool reaped = false;
        int status = 0;
        while (timeout != std::chrono::milliseconds::zero() && !reaped) {
            reaped = waitpid(pid, &status, WNOHANG) == pid;
            if (!reaped && std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                r.timed_out = true;
                break;
            }
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!reaped) reaped = waitpid(pid, &status, 0) == pid;
        if (reaped && !r.timed_out) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    r.out = slurp(out_name);
    r.err = slurp(err_name);
    unlink(out_name);
    unlink(err_name);
    return r;
}

// The lines of a text that begin with prefix.
inline std::vector<std::string> lines(const std::string& text, const std::string& prefix = "") {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// The key=value words of a dump line, by key; empty when the line does not split.
inline std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> out;
    std::vector<std::string> words;
    if (!tavod_text::split(line, &words)) return out;
    for (const std::string& w : words) {
        size_t eq = w.find('=');
        if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return out;
}

// A fresh device directory (0700), named in $TAVO_DEVICE_DIR while it lives.
class device_dir {
public:
    device_dir() {
        char pattern[] = "/tmp/tavod-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
        const char* old = getenv("TAVO_DEVICE_DIR");
        if (old != nullptr) saved_ = old;
        had_ = old != nullptr;
        setenv("TAVO_DEVICE_DIR", path_.c_str(), 1);
    }
    ~device_dir() {
        if (had_)
            setenv("TAVO_DEVICE_DIR", saved_.c_str(), 1);
        else
            unsetenv("TAVO_DEVICE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    device_dir(const device_dir&) = delete;
    device_dir& operator=(const device_dir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string saved_;
    bool had_ = false;
};

class driver {
public:
    driver() { start(); }
    ~driver() { stop(); }
    driver(const driver&) = delete;
    driver& operator=(const driver&) = delete;

    // True once the driver answers on its control socket.
    bool ready() const { return ready_; }
    // The driver's process, or -1 when it is not running.
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_.path(); }

    // One command; true with the reply, false with the error text.
    bool ctl(const std::vector<std::string>& words, std::string* reply) const {
        return tavod_client::request(dir_.path(), words, reply);
    }
    // The reply of a command that must succeed; "" and *ok false otherwise.
    std::string ok(const std::vector<std::string>& words, bool* ok = nullptr) const {
        std::string reply;
        bool good = ctl(words, &reply);
        if (ok != nullptr) *ok = good;
        return good ? reply : std::string();
    }

    // Stops the driver (as "tavoctl stop" does) and waits for it.
    int stop() {
        if (pid_ <= 0) return exit_status_;
        std::string ignored;
        ctl({"stop"}, &ignored);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
    }

    // Starts a driver again on the same directory (after stop or kill_now).
    bool restart() {
        if (pid_ > 0) stop();
        ready_ = false;
        start();
        return ready_;
    }

    // Ends the driver at once, as a crash would.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void start() {
        // Tied to this process: should the test die before stopping it, the
        // driver ends too and takes its directory with it, instead of
        // holding the test runner's output open for good.
        std::string path = bin_dir() + "/tavod";
        std::string parent = std::to_string(getpid());
        char* argv[] = {const_cast<char*>("tavod"), const_cast<char*>("--parent"), parent.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string reply;
            if (ctl({"dump", "root"}, &reply)) {
                ready_ = true;
                return;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    device_dir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    int exit_status_ = -1;
};

}  // namespace tavod_harness

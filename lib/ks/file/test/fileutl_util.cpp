/*
 * Gives tests small file helpers, a sorted listing of a directory tree, and a way to break a
 * thread out of read() with a signal. The listing hands its output vector to the nftw callback
 * through file-level globals, so two listings must not overlap. The signal part counts handler
 * runs in one atomic shared by the whole process and learns from /proc whether the target thread
 * sleeps in read().
 */
#include "lib/ks/file/test/fileutl_util.h"

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fileutl_testing {

namespace {

std::vector<std::string>* g_tree = nullptr;
size_t g_tree_root_len = 0;

int collect(const char* path, const struct stat* st, int, struct FTW* ftw) {
    // The root's path ends at its own length, so the substr below would throw for it.
    if (ftw->level == 0) {
        return 0;
    }
    // With root "/tmp/t" the stored length is 6, so "/tmp/t/d/f" is cut after 7 characters and
    // gives "d/f"; root must come without a trailing slash.
    std::string rel = std::string(path).substr(g_tree_root_len + 1);
    if (S_ISDIR(st->st_mode)) {
        rel += "/";
    } else if (S_ISLNK(st->st_mode)) {
        rel += "@";
    }
    g_tree->push_back(rel);
    return 0;
}

}  // namespace

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) {
        throw std::runtime_error("write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0777) != 0) {
        throw std::runtime_error("mkdir " + path);
    }
}

bool present(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    g_tree = &out;
    g_tree_root_len = root.size();
    nftw(root.c_str(), collect, 16, FTW_PHYS);
    g_tree = nullptr;
    std::sort(out.begin(), out.end());
    return out;
}

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

namespace {

std::atomic<int> g_interrupts{0};
void on_signal(int) { g_interrupts.fetch_add(1); }

bool blocked_in_read(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    // A thread blocked in a system call shows that call's number as the first field. If the file
    // cannot be opened, first stays empty and does not match.
    return first == std::to_string(SYS_read);
}

long voluntary_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

}  // namespace

struct InterruptingSignal::Saved {
    struct sigaction old;
};

InterruptingSignal::InterruptingSignal() : saved_(new Saved{}) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the interrupted read returns EINTR
    sigaction(SIGUSR1, &sa, &saved_->old);
    g_interrupts = 0;
}

InterruptingSignal::~InterruptingSignal() {
    sigaction(SIGUSR1, &saved_->old, nullptr);
    delete saved_;
}

void InterruptingSignal::interrupt_read(pid_t tid, int count) {
    for (int i = 0; i < count; ++i) {
        int before = g_interrupts.load();
        while (!blocked_in_read(tid)) {
            usleep(200);
        }
        // Taken while the thread sleeps in read(), so a higher count later shows that it woke and
        // went to sleep again.
        long switches = voluntary_switches(tid);
        syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
        // Done when the handler has run, or when the thread went to sleep in
        // a new read (a sanitizer runtime may run the handler late).
        while (g_interrupts.load() == before && !(voluntary_switches(tid) > switches && blocked_in_read(tid))) {
            usleep(200);
        }
    }
}

}  // namespace fileutl_testing

// A repair whose syncs, renames and closes fail, one at a time. A start finds
// the database modified ('m') and repairs it: the dump tool writes the dump,
// the storage is synced and 'd' written, the old database goes aside, the
// dump is loaded into a new one, which is synced with its names, and 'i' is
// written. This program takes over the system calls that make those steps
// durable, for the whole process, and fails in turn each one that the repair
// (the dump and the load) makes in the view storage:
//
//   fsync      fails with EIO and forces nothing: the write-back of the
//              file's pages (or a directory's names) failed. Linux reports it
//              once; a later sync of the same file returns 0 without those
//              bytes, so the start must not answer success.
//   close      releases the descriptor and reports EIO, as a file system that
//              reports a failed write-back at close does (NFS): only the
//              closes of descriptors that something was written through.
//   rename     fails with EIO and renames nothing.
//
// A start whose sync or close failed must fail, with a view-log record that
// names the cause; one whose rename failed may try again and succeed. Either
// way the next start, without faults, has every record. (That a later start
// makes anew what a failed sync may have lost, rather than relying on it, is
// for the tests that model the loss: kxa_db_reload_test, the engine's
// dbe_sync_failure_test.)
#include <fcntl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dump.h"
#include "lib/kxadb/test/kxa_dump_test_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/kxadb/testing/kxadb_testing.h"
#include "testing/message_capture.h"

namespace fs = std::filesystem;

namespace {

enum op_t { OP_FSYNC, OP_CLOSE, OP_RENAME, OP_COUNT };
const char* const k_op_names[OP_COUNT] = {"fsync", "close", "rename"};

// The sweep's state: the storage whose calls count, the calls of each kind
// counted so far, and the one to fail.
struct sweep_t {
    std::string root;  // empty: nothing counts
    long counted[OP_COUNT] = {};
    int failing = -1;  // an op_t, or -1
    long failing_nth = 0;
    bool fired = false;
    std::string fired_on;
    std::set<int> written;  // descriptors in the storage written through
} g_sweep;
std::mutex g_sweep_mutex;

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool in_storage(const std::string& path) {
    const std::string& root = g_sweep.root;
    return !root.empty() && (path == root || path.compare(0, root.size() + 1, root + "/") == 0);
}

bool path_in_storage(const char* path) {
    if (path == nullptr || g_sweep.root.empty()) {
        return false;
    }
    if (path[0] == '/') {
        return in_storage(path);
    }
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr && in_storage(std::string(cwd) + "/" + path);
}

std::string fd_path(int fd) {
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// Counts a call of op on what; true when it is the one to fail.
bool fails_now(op_t op, const std::string& what) {
    const long nth = ++g_sweep.counted[op];
    if (g_sweep.failing != op || nth != g_sweep.failing_nth) {
        return false;
    }
    g_sweep.fired = true;
    g_sweep.fired_on = what;
    return true;
}

// Notes a write through fd that worked (rc not negative); returns rc.
template <typename R>
R noted_write(R rc, int fd) {
    if (rc >= 0) {
        std::lock_guard<std::mutex> hold(g_sweep_mutex);
        if (!g_sweep.root.empty() && in_storage(fd_path(fd))) {
            g_sweep.written.insert(fd);
        }
    }
    return rc;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t size) {
    static const auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
    return noted_write(fn(fd, buf, size), fd);
}

ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
    static const auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return noted_write(fn(fd, buf, size, offset), fd);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    static const auto fn = real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    return noted_write(fn(fd, iov, count, offset), fd);
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto fn = real<int (*)(int, off_t)>("ftruncate");
    return noted_write(fn(fd, length), fd);
}

int fsync(int fd) {
    static const auto fn = real<int (*)(int)>("fsync");
    {
        std::lock_guard<std::mutex> hold(g_sweep_mutex);
        if (const std::string path = g_sweep.root.empty() ? "" : fd_path(fd);
            in_storage(path) && fails_now(OP_FSYNC, path)) {
            errno = EIO;
            return -1;
        }
    }
    return fn(fd);
}

int close(int fd) {
    static const auto fn = real<int (*)(int)>("close");
    std::unique_lock<std::mutex> hold(g_sweep_mutex);
    const bool written = g_sweep.written.erase(fd) != 0;
    const std::string path = written && !g_sweep.root.empty() ? fd_path(fd) : "";
    hold.unlock();
    const int rc = fn(fd);
    hold.lock();
    if (rc == 0 && in_storage(path) && fails_now(OP_CLOSE, path)) {
        errno = EIO;
        return -1;
    }
    return rc;
}

int rename(const char* from, const char* to) noexcept {
    static const auto fn = real<int (*)(const char*, const char*)>("rename");
    {
        std::lock_guard<std::mutex> hold(g_sweep_mutex);
        if (path_in_storage(from) && fails_now(OP_RENAME, from)) {
            errno = EIO;
            return -1;
        }
    }
    return fn(from, to);
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned int flags) noexcept {
    static const auto fn = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    {
        std::lock_guard<std::mutex> hold(g_sweep_mutex);
        if (olddirfd == AT_FDCWD && path_in_storage(from) && fails_now(OP_RENAME, from)) {
            errno = EIO;
            return -1;
        }
    }
    return fn(olddirfd, from, newdirfd, to, flags);
}

// The dump waits a minute before it tries a failed rename again: here the
// wait costs nothing.
unsigned int sleep(unsigned int) { return 0; }

}  // extern "C"

namespace {

using kxa_dump_testing::after_reload;
using kxa_dump_testing::census_by_oid;
using kxadb_testing::ViewStorage;

// The storage whose calls count while a repair runs.
std::string g_storage;

// Arms the sweep (failing the nth call of op, or none) for a start.
void arm(int op, long nth) {
    std::lock_guard<std::mutex> hold(g_sweep_mutex);
    g_sweep = {};
    g_sweep.failing = op;
    g_sweep.failing_nth = nth;
}

// The repair of the start, its calls counted (and one failed) while it runs.
tbs_status_t watched_rebuild(int reformat) {
    {
        std::lock_guard<std::mutex> hold(g_sweep_mutex);
        g_sweep.root = g_storage;
    }
    const tbs_status_t st = kxa_db_rebuild_by_state(reformat);
    std::lock_guard<std::mutex> hold(g_sweep_mutex);
    g_sweep.root.clear();
    g_sweep.written.clear();
    return st;
}

TEST(KxaDbRepairFaults, EverySyncRenameAndCloseOfARepairFailingInTurn) {
    ViewStorage storage;
    kxadb_testing::start_db();
    kxa_dump_testing::make_every_record();
    const auto census = census_by_oid();
    ASSERT_EQ(kxa_db_close_db(), 0);
    kxa_db_state_file_close();
    kxadb_testing::write_file("kesto_db.state", "m\n");
    const std::string saved = storage.dir() + "/../saved";
    fs::copy(storage.dir(), saved, fs::copy_options::recursive);
    g_storage = storage.dir();
    kesto_db_set_rebuild_for_test(watched_rebuild);
    auto restore = [&] {
        for (const auto& e : fs::directory_iterator(storage.dir())) {
            fs::remove_all(e.path());
        }
        fs::copy(saved, storage.dir(), fs::copy_options::recursive);
    };
    auto start = [](std::string* said) {
        orvel_testing::MessageCapture capture;
        int created = 0;
        const tbs_status_t st = kesto_db_init(&created);
        *said = capture.text();
        return st;
    };
    auto has_every_record = [&] {
        if (kxa_db_trans_start(0) != 0) {
            return false;
        }
        kxa_db_trans_end(0);
        const auto now = census_by_oid();
        return now == census || now == after_reload(census);
    };
    auto stop = [] {
        kxa_db_close_db();
        kxa_db_state_file_close();
    };

    // The calls a repair makes, counted on a run without faults.
    arm(-1, 0);
    std::string said;
    ASSERT_EQ(start(&said), 0) << said;
    ASSERT_TRUE(has_every_record());
    stop();
    long counts[OP_COUNT];
    std::memcpy(counts, g_sweep.counted, sizeof counts);
    for (int op = 0; op < OP_COUNT; ++op) {
        std::printf("a repair makes %ld calls of %s in the storage\n", counts[op], k_op_names[op]);
    }
    ASSERT_GT(counts[OP_FSYNC], 10);
    ASSERT_GT(counts[OP_CLOSE], 0);
    ASSERT_GT(counts[OP_RENAME], 0);

    int problems = 0;
    for (int op = 0; op < OP_COUNT; ++op) {
        for (long nth = 1; nth <= counts[op]; ++nth) {
            restore();
            arm(op, nth);
            const tbs_status_t status = start(&said);
            const bool fired = g_sweep.fired;
            const std::string what = std::string(k_op_names[op]) + " " + std::to_string(nth) + " of " +
                                     std::to_string(counts[op]) + " (" + g_sweep.fired_on + ")";
            std::string wrong;
            if (!fired) {
                // A run may make fewer calls than the one counted: nothing
                // failed, nothing to see.
            } else if (status == 0 && op != OP_RENAME) {
                wrong = "the start answered success";
            } else if (status != 0 && said.find(std::strerror(EIO)) == std::string::npos) {
                wrong =
                    "the start failed with " + std::to_string(status) + ", but the view log does not name the cause";
            } else if (status == 0 && !has_every_record()) {
                wrong = "the start answered success without every record";
            }
            stop();
            if (wrong.empty() && fired) {
                arm(-1, 0);
                std::string again;
                if (start(&again) != 0) {
                    wrong = "the next start failed: " + again;
                } else if (!has_every_record()) {
                    wrong = "the next start lacks records";
                }
                stop();
            }
            if (!wrong.empty() && ++problems <= 20) {
                ADD_FAILURE() << what << ": " << wrong << "\n"
                              << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
            }
        }
    }
    EXPECT_EQ(problems, 0);
    kesto_db_set_rebuild_for_test(nullptr);
}

}  // namespace

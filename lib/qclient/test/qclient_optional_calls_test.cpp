// The system calls that the agent's writes make where the system offers
// them, each failing with each errno it can give. One that says the call is
// not offered (by the kernel, a sandbox's filter or the file system), or not
// for this file, leaves out what the call would have done and the work goes
// on whole; one that can mean a write failed, and any failure once the call
// has worked on the file, fails the work. The calls are the program's own
// here: each fails as the row says, from the row's call on, else passes on
// to libc.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/ks/file/fileutl.h"
#include "lib/qclient/qclient_cltxt.h"
#include "lib/qclient/qclient_cltxt_test_slots.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "platform/filesec.h"
#include "platform/logappend.h"
#include "platform/winerror.h"

namespace {

// The call that fails, with what, from which of its calls on (counted from 1).
struct Fault {
    std::string call;
    int error = 0;
    int from = 1;
};

std::mutex g_mutex;
std::condition_variable g_changed;
Fault g_fault;
std::map<std::string, int> g_made;  // the calls made, by name
int g_syncs_ended = 0;
bool g_a_sync_failed = false;
// Whether the writer, as it starts its nth write-back, waits (10 s at most)
// until n syncs beside it have ended or one failed: so a fetch makes a sync
// beside the writer before each write-back, the order its rows need.
bool g_writer_waits = false;

// The errno the call fails with now, counting the call; 0 passes it on.
int fails_now(const char* call) {
    std::lock_guard<std::mutex> hold(g_mutex);
    const int made = ++g_made[call];
    return g_fault.call == call && made >= g_fault.from ? g_fault.error : 0;
}

int made(const char* call) {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_made[call];
}

template <typename F>
F libc(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

extern "C" {

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
    static const auto fn = libc<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    const int error = fails_now("sync_file_range");
    if (g_writer_waits) {
        std::unique_lock<std::mutex> hold(g_mutex);
        const int nth = g_made["sync_file_range"];
        g_changed.wait_for(hold, std::chrono::seconds(10), [nth] { return g_syncs_ended >= nth || g_a_sync_failed; });
    }
    return error != 0 ? fail(error) : fn(fd, offset, bytes, flags);
}

int fdatasync(int fd) {
    static const auto fn = libc<int (*)(int)>("fdatasync");
    const int error = fails_now("fdatasync");
    const int rc = error != 0 ? fail(error) : fn(fd);
    const int saved = errno;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        ++g_syncs_ended;
        g_a_sync_failed = g_a_sync_failed || rc != 0;
    }
    g_changed.notify_all();
    errno = saved;
    return rc;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    static const auto fn = libc<int (*)(int, int, off_t, off_t)>("fallocate");
    const int error = fails_now("fallocate");
    return error != 0 ? fail(error) : fn(fd, mode, offset, length);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    static const auto fn = libc<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const int error = fails_now("renameat2");
    return error != 0 ? fail(error) : fn(from_dir, from, to_dir, to, flags);
}

}  // extern "C"

using kxagent_testing::exists;
using kxagent_testing::read_file;
using kxagent_testing::write_file;

namespace {

// What a site made of its work: whole, or a failure it reported with
// nothing half done; broken is anything else (a work reported whole that is
// not, a failure that left a part behind).
enum class Outcome { whole, failed, broken };

const char* name_of(Outcome outcome) {
    switch (outcome) {
    case Outcome::whole: return "whole";
    case Outcome::failed: return "failed";
    case Outcome::broken: return "broken";
    }
    return "?";
}

// Small steps: a version of 5 blocks arrives a block at a time, a sync
// beside the writer is asked for after each, and its write-back is started
// after the second and the fourth.
constexpr int64_t k_block = 64 << 10;
constexpr int64_t k_version_size = 5 * k_block;
constexpr int64_t k_sync_step = k_block;
constexpr int64_t k_write_back_step = 2 * k_block;

class OptionalCalls : public ::testing::Test {
protected:
    void SetUp() override { qclient_cltxt_test_slots::write_back_step.store(k_write_back_step); }
    void TearDown() override {
        qclient_cltxt_test_slots::sync_step.store(0);
        qclient_cltxt_test_slots::write_back_step.store(0);
    }

    // Sets the fault of a row, and a directory of its own for its files.
    void start_row(const Fault& fault) {
        {
            std::lock_guard<std::mutex> hold(g_mutex);
            g_fault = fault;
            g_made.clear();
            g_syncs_ended = 0;
            g_a_sync_failed = false;
        }
        g_writer_waits = false;
        row_dir_ = dir_.path() + "/row" + std::to_string(++rows_);
        ASSERT_EQ(0, mkdir(row_dir_.c_str(), 0700));
    }

    // A version fetched into a file, with syncs beside the writer or none.
    Outcome fetch_version(bool syncs_beside) {
        qclient_cltxt_test_slots::sync_step.store(syncs_beside ? k_sync_step : k_version_size + 1);
        g_writer_waits = syncs_beside;
        const std::string output = row_dir_ + "/version";
        Get_ClearText command("/cltxt/x", output);
        EXPECT_EQ(0, command.parse_reply_blocks(reply_.blocks()));
        EXPECT_EQ(0, command.get_status().code);
        g_writer_waits = false;
        const std::string written = read_file(output);
        unlink(output.c_str());
        const bool whole = static_cast<int64_t>(written.size()) == k_version_size &&
                           written.find_first_not_of('c') == std::string::npos;
        // A failed fetch leaves its file for the caller to remove.
        if (command.get_write_error() != 0) return Outcome::failed;
        return whole ? Outcome::whole : Outcome::broken;
    }

    // A line appended to a log that several writers share, or to one of this
    // process's alone, keeping room past it.
    Outcome append_line(bool own) {
        const std::string path = row_dir_ + (own ? "/own.log" : "/shared.log");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        const std::string line = "a line\n";
        logappend_own log;
        const int rc = own ? log.write(fd, line, 4096) : logappend_write(fd, line, 4096);
        close(fd);
        const std::string written = read_file(path);
        if (rc == 0) return written == line ? Outcome::whole : Outcome::broken;
        return rc == g_fault.error && written.empty() ? Outcome::failed : Outcome::broken;
    }

    // Room taken past the end of a record database's file, the size kept,
    // as a commit that grows the file takes it before its point of no return.
    Outcome keep_room() {
        const std::string path = row_dir_ + "/records";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        const int rc = dbe_io_current()->allocate(fd, 0, 64 << 10);
        const int error = errno;
        struct stat st {};
        const bool empty = fstat(fd, &st) == 0 && st.st_size == 0;
        close(fd);
        if (!empty) return Outcome::broken;
        if (rc == 0) return Outcome::whole;
        return rc == -1 && error == g_fault.error ? Outcome::failed : Outcome::broken;
    }

    // A file moved to a free name; once that works, a move onto a taken name
    // is refused and changes neither file.
    Outcome move_file() {
        const std::string from = row_dir_ + "/moved";
        const std::string to = row_dir_ + "/moved.to";
        write_file(from, "moved");
        if (MoveFileA(from.c_str(), to.c_str()) == 0) {
            return read_file(from) == "moved" && !exists(to) ? Outcome::failed : Outcome::broken;
        }
        if (exists(from) || read_file(to) != "moved") return Outcome::broken;
        const std::string kept = row_dir_ + "/kept";
        const std::string taken = row_dir_ + "/taken";
        write_file(kept, "kept");
        write_file(taken, "taken");
        const bool refused = MoveFileA(kept.c_str(), taken.c_str()) == 0 && GetLastError() == ERROR_ALREADY_EXISTS;
        return refused && read_file(kept) == "kept" && read_file(taken) == "taken" ? Outcome::whole : Outcome::broken;
    }

    // A file renamed to a name of its own; once that works, a taken name is
    // passed over and keeps its file.
    Outcome rename_unique() {
        const std::string from = row_dir_ + "/renamed";
        write_file(from, "renamed");
        char name[4096];
        if (fileutl_rename_unique(from.c_str(), ".old", sizeof name, name) != 0) {
            return read_file(from) == "renamed" && !exists(from + ".old") ? Outcome::failed : Outcome::broken;
        }
        if (name != from + ".old" || exists(from) || read_file(name) != "renamed") return Outcome::broken;
        write_file(from, "again");
        if (fileutl_rename_unique(from.c_str(), ".old", sizeof name, name) != 0) return Outcome::broken;
        const bool apart =
            name == from + ".old.1" && read_file(name) == "again" && read_file(from + ".old") == "renamed";
        return apart && !exists(from) ? Outcome::whole : Outcome::broken;
    }

    kxagent_testing::TempDir dir_;
    qclient_testing::Data_Reply reply_{k_version_size, k_block};
    std::string row_dir_;
    int rows_ = 0;
};

TEST_F(OptionalCalls, NotOfferedIsLeftOutAndAFailedWriteFails) {
    using enum Outcome;
    struct Row {
        const char* call;
        int error;
        int from;  // the call's first failing call
        Outcome expected;
    };
    const Row rows[] = {
        // The write-back that a fetch starts as a version arrives: the sync
        // before the name writes what it did not start.
        {"sync_file_range", ENOSYS, 1, whole},
        {"sync_file_range", EINVAL, 1, whole},
        {"sync_file_range", EOPNOTSUPP, 1, whole},
        {"sync_file_range", EPERM, 1, whole},
        {"sync_file_range", ESPIPE, 1, whole},
        {"sync_file_range", EIO, 1, failed},
        {"sync_file_range", ENOSPC, 1, failed},
        {"sync_file_range", EDQUOT, 1, failed},
        {"sync_file_range", ENOMEM, 1, failed},
        {"sync_file_range", EBADF, 1, failed},
        {"sync_file_range", ENOSYS, 2, failed},
        {"sync_file_range", EINVAL, 2, failed},
        // The syncs beside the writer of a large version.
        {"fdatasync", ENOSYS, 1, whole},
        {"fdatasync", EINVAL, 1, whole},
        {"fdatasync", EROFS, 1, whole},
        {"fdatasync", EIO, 1, failed},
        {"fdatasync", ENOSPC, 1, failed},
        {"fdatasync", EDQUOT, 1, failed},
        {"fdatasync", EPERM, 1, failed},
        {"fdatasync", ENOSYS, 2, failed},
        {"fdatasync", EINVAL, 2, failed},
        {"fdatasync", EROFS, 2, failed},
        // The room a log keeps past its end, and a record database ahead of
        // its commits.
        {"fallocate", EOPNOTSUPP, 1, whole},
        {"fallocate", ENOSYS, 1, whole},
        {"fallocate", EINVAL, 1, whole},
        {"fallocate", ENODEV, 1, whole},
        {"fallocate", ESPIPE, 1, whole},
        {"fallocate", EPERM, 1, whole},
        {"fallocate", ENOSPC, 1, failed},
        {"fallocate", EDQUOT, 1, failed},
        {"fallocate", EFBIG, 1, failed},
        {"fallocate", EIO, 1, failed},
        {"fallocate", ENOMEM, 1, failed},
        // Renames that never replace a file.
        {"renameat2", EINVAL, 1, whole},
        {"renameat2", ENOSYS, 1, whole},
        {"renameat2", EIO, 1, failed},
        {"renameat2", ENOSPC, 1, failed},
        {"renameat2", EDQUOT, 1, failed},
        {"renameat2", EXDEV, 1, failed},
    };
    for (const Row& row : rows) {
        const std::string call = row.call;
        const std::string what =
            call + " failing with " + strerrorname_np(row.error) + " from its call " + std::to_string(row.from) + ": ";
        // Each site the call is made at, and what it made of its work.
        std::map<std::string, Outcome> outcomes;
        const auto run = [&](const char* site, const std::function<Outcome()>& work) {
            start_row({row.call, row.error, row.from});
            outcomes[site] = work();
            EXPECT_GE(made(row.call), row.from) << what << site << " made too few calls";
        };
        if (call == "sync_file_range" || call == "fdatasync") {
            run("the fetch", [&] { return fetch_version(call == "fdatasync"); });
            // What the system does not do for the file is not asked again.
            if (row.expected == whole) EXPECT_EQ(1, made(row.call)) << what;
        } else if (call == "fallocate") {
            run("an append to a shared log", [this] { return append_line(false); });
            run("an append to a log of its own", [this] { return append_line(true); });
            run("the record engine's room", [this] { return keep_room(); });
        } else {
            run("MoveFileA", [this] { return move_file(); });
            run("fileutl_rename_unique", [this] { return rename_unique(); });
        }
        for (const auto& [site, outcome] : outcomes)
            EXPECT_STREQ(name_of(row.expected), name_of(outcome)) << what << site;
    }
}

}  // namespace

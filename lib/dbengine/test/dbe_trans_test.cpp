// Transactions: the refusals of the transaction calls, commit and abort as
// the next open sees them, a transaction larger than the page cache, a
// failure inside the commit, which must end the process and leave a database
// the next open completes, and the room of the pages a transaction adds,
// taken before its commit point.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/test/dbe_test_util.h"
#include "testing/small_fs.h"

namespace {

using dbe_testing::expect_clean;
using dbe_testing::MemEngine;
using dbe_testing::r0_create;
using dbe_testing::r0_has;
using dbe_testing::r0_remove;
using dbe_testing::StderrCapture;

class DbeTrans : public MemEngine {
protected:
    void open_db() {
        put_dictionary("mdb", dbe_testing::many_files_schema(2));
        ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
    }
    void reopen() {
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
    }
};

TEST_F(DbeTrans, CallsRefuseWhatTheStateDoesNotAllow) {
    StderrCapture quiet;
    EXPECT_EQ(d_trbegin("tid", nullptr), DB_E_NOT_OPEN);
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_trend(nullptr), DB_E_TRANS_NOT_ACTIVE);
    EXPECT_EQ(d_trabort(nullptr), DB_E_TRANS_NOT_ACTIVE);
    EXPECT_EQ(d_trbegin(nullptr, nullptr), DB_E_NO_TRANS_ID);
    EXPECT_EQ(d_trbegin("", nullptr), DB_E_NO_TRANS_ID);
    ASSERT_EQ(d_trbegin(std::string(30, 'x').c_str(), nullptr), DB_OKAY);
    EXPECT_EQ(std::string(dbe_task()->trans_id), std::string(20, 'x'));
    EXPECT_EQ(d_trbegin("tid", nullptr), DB_E_TRANS_ACTIVE);
    EXPECT_EQ(d_syncfiles(nullptr), DB_E_TRANS_ACTIVE);
    EXPECT_EQ(d_openadd("mdb", nullptr), DB_E_TRANS_ACTIVE);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    EXPECT_EQ(d_syncfiles(nullptr), DB_OKAY);
}

TEST_F(DbeTrans, ReadOnlyRefusesABeginEvenWithoutADatabase) {
    StderrCapture quiet;
    ASSERT_EQ(d_on_opt(DB_OPT_READ_ONLY, nullptr), DB_OKAY);
    EXPECT_EQ(d_trbegin("tid", nullptr), DB_E_READ_ONLY);
}

TEST_F(DbeTrans, CommittedRecordsOutliveTheTaskAndAbortedOnesVanish) {
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    for (int32_t v = 1; v <= 3; ++v) {
        ASSERT_EQ(r0_create(v), DB_OKAY);
    }
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(4), DB_OKAY);
    EXPECT_TRUE(r0_has(4));
    ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
    EXPECT_FALSE(r0_has(4));
    // Closing with a transaction active abandons it as well.
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(5), DB_OKAY);
    reopen();
    for (int32_t v = 1; v <= 3; ++v) {
        EXPECT_TRUE(r0_has(v)) << v;
    }
    EXPECT_FALSE(r0_has(4));
    EXPECT_FALSE(r0_has(5));
    expect_clean();
    // Nothing stays listed in the activity file after a commit.
    const std::vector<uint8_t> taf = mem_.bytes("recdb.taf");
    ASSERT_GE(taf.size(), 14u + 5 * 1028);
    for (int entry = 0; entry < 5; ++entry) {
        EXPECT_EQ(taf[14 + 1028 * size_t(entry) + 2], 0) << entry;
    }
}

// With option 16 a commit forces what its order needs and nothing twice: the
// log once, the activity file at the listing and at the removal, and each
// database file the copy wrote.
TEST_F(DbeTrans, ForcedCommitForcesEachFileOnce) {
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_on_opt(DB_OPT_FORCE_SYNC, nullptr), DB_OKAY);
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(1), DB_OKAY);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(2), DB_OKAY);
    io_.reset_counts();
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    // The log, the activity file twice, m0.dat and m.key.
    EXPECT_EQ(io_.calls(dbe_fault_io::FSYNC), 5);
}

// A file system without room for the pages a transaction adds refuses them
// when their files are lengthened, before the commit point: the commit fails
// with the status of a failed write, the transaction can be abandoned, and
// the process goes on.
TEST_F(DbeTrans, RoomRefusedForNewPagesFailsTheCommitBeforeItsPoint) {
    StderrCapture quiet;
    ASSERT_EQ(d_setpages(2000, 500), DB_OKAY);
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    for (int32_t v = 1; v <= 500; ++v) {
        ASSERT_EQ(r0_create(v), DB_OKAY);
    }
    io_.fail(dbe_fault_io::ALLOCATE, ENOSPC, 1, "m0.dat");
    EXPECT_EQ(d_trend(nullptr), DB_E_WRITE);
    EXPECT_EQ(io_.fired(), 1);
    ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(1), DB_OKAY);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    reopen();
    EXPECT_TRUE(r0_has(1));
    EXPECT_FALSE(r0_has(2));
    expect_clean();
}

// A commit of a database open alone: what it writes to a file goes out as
// one write per contiguous run (the log's pages, tables and index pages
// together), nothing is read (neither the activity file nor the log's fresh
// index pages), and the log stays open. Every run is a write of its own: no
// two writes of one step of the commit touch or meet.
TEST_F(DbeTrans, ACommitWritesEachRunOnceAndReadsNothing) {
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    for (int32_t v = 1; v <= 40; ++v) {
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        ASSERT_EQ(r0_create(v), DB_OKAY);
        ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    }
    for (int32_t v = 41; v <= 60; ++v) {
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        ASSERT_EQ(r0_create(v), DB_OKAY);
        ASSERT_EQ(r0_remove(v - 30), DB_OKAY);
        io_.reset_counts();
        mem_.clear_events();
        ASSERT_EQ(d_trend(nullptr), DB_OKAY);
        EXPECT_EQ(io_.calls(dbe_fault_io::PREAD), 0) << v;
        EXPECT_EQ(io_.calls(dbe_fault_io::OPEN), 0) << v;
        EXPECT_EQ(io_.calls(dbe_fault_io::CLOSE), 0) << v;
        // The writes of each file between two writes of the activity file
        // (before the listing, the copy, after the removal).
        std::vector<std::vector<const dbe_mem_io::event*>> steps(1);
        for (const dbe_mem_io::event& e : mem_.events()) {
            if (e.kind != dbe_mem_io::event::write) {
                continue;
            }
            if (e.path == "recdb.taf") {
                steps.emplace_back();
            } else {
                steps.back().push_back(&e);
            }
        }
        ASSERT_EQ(steps.size(), 3u) << v;
        EXPECT_TRUE(steps[2].empty()) << v;
        // Before the listing the log takes one write: what lies between its
        // runs is written again as it stands.
        EXPECT_EQ(std::count_if(steps[0].begin(), steps[0].end(),
                                [](const dbe_mem_io::event* e) { return e->path == "recdb.log"; }),
                  1)
            << v;
        for (const auto& step : steps) {
            for (const dbe_mem_io::event* a : step) {
                for (const dbe_mem_io::event* b : step) {
                    if (a == b || a->path != b->path) {
                        continue;
                    }
                    const int64_t a_end = a->offset + int64_t(a->bytes.size());
                    EXPECT_TRUE(a_end < b->offset || b->offset + int64_t(b->bytes.size()) < a->offset)
                        << v << ": " << a->path << " @ " << a->offset << "+" << a->bytes.size() << " and @ "
                        << b->offset << "+" << b->bytes.size();
                }
            }
        }
        EXPECT_GT(io_.calls(dbe_fault_io::PWRITEV), 0) << v;
    }
    expect_clean();
}

// Pages a transaction takes beyond a file's end reach the file when the
// transaction ends, as the length they give it (the rest reads as zeros):
// nothing is written to the database files before, and a commit or an
// abort leaves the file ending at a block's end.
TEST_F(DbeTrans, PagesTakenInATransactionLengthenTheirFileWhenItEnds) {
    // Every page of the transactions stays in the cache.
    ASSERT_EQ(d_setpages(256, 8), DB_OKAY);
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    // The first page taken after the open reads where the file ends.
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(0), DB_OKAY);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        const size_t before = mem_.bytes("m0.dat").size();
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        mem_.clear_events();
        for (int32_t v = 1; v <= 400; ++v) {
            ASSERT_EQ(r0_create(commit ? v : 1000 + v), DB_OKAY);
        }
        for (const dbe_mem_io::event& e : mem_.events()) {
            EXPECT_NE(e.path, "m0.dat") << e.kind << " @ " << e.offset << "+" << e.bytes.size();
        }
        ASSERT_EQ(commit ? d_trend(nullptr) : d_trabort(nullptr), DB_OKAY);
        const std::vector<uint8_t> after = mem_.bytes("m0.dat");
        EXPECT_GT(after.size(), before);
        EXPECT_EQ(after.size() % DBE_BLOCK_SIZE, 0u);
        if (!commit) {
            EXPECT_TRUE(std::all_of(after.begin() + long(before), after.end(), [](uint8_t b) { return b == 0; }));
        }
    }
    reopen();
    for (int32_t v = 0; v <= 400; ++v) {
        ASSERT_TRUE(r0_has(v)) << v;
    }
    EXPECT_FALSE(r0_has(1001));
    expect_clean();
}

// The zeros a commit's new pages leave at their file's end stay known
// whichever order the commit wrote those pages in: the transactions after it
// take their pages there without a read.
TEST_F(DbeTrans, PagesTakenAfterACommitAreNotRead) {
    ASSERT_EQ(d_setpages(256, 8), DB_OKAY);
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    int32_t v = 0;
    for (int tx = 0; tx < 12; ++tx) {
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        io_.reset_counts();
        for (int k = 0; k < 60; ++k, ++v) {
            ASSERT_EQ(r0_create(v), DB_OKAY) << v;
        }
        ASSERT_EQ(d_trend(nullptr), DB_OKAY);
        if (tx > 0) {
            EXPECT_EQ(io_.calls(dbe_fault_io::PREAD), 0) << "transaction " << tx;
        }
    }
    reopen();
    for (int32_t w : {0, 59, 60, 400, v - 1}) {
        EXPECT_TRUE(r0_has(w)) << w;
    }
    expect_clean();
}

TEST_F(DbeTrans, TransactionLargerThanThePageCacheCommitsAndAborts) {
    ASSERT_EQ(d_setpages(8, 2), DB_OKAY);
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_trbegin("big", nullptr), DB_OKAY);
    for (int32_t v = 0; v < 3000; ++v) {
        ASSERT_EQ(r0_create(v), DB_OKAY) << v;
    }
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    ASSERT_EQ(d_trbegin("big", nullptr), DB_OKAY);
    for (int32_t v = 3000; v < 6000; ++v) {
        ASSERT_EQ(r0_create(v), DB_OKAY) << v;
    }
    ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
    reopen();
    for (int32_t v : {0, 1, 1500, 2999}) {
        EXPECT_TRUE(r0_has(v)) << v;
    }
    for (int32_t v : {3000, 4500, 5999}) {
        EXPECT_FALSE(r0_has(v)) << v;
    }
    expect_clean();
}

// On real files: a child commits with a fault on the first write to the
// data file inside the commit; it must die, and the next open completes the
// commit from the listed log.
class DbeTransCrash : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dbe_trans_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dbe_io_install(nullptr);
        std::string why;
        ASSERT_EQ(dbd_write(dbe_testing::many_files_schema(2), dir_ + "/mdb.dbd", &why), 0) << why;
        ASSERT_EQ(d_dbwdir(dir_.c_str(), nullptr), DB_OKAY);
        // Records made and deleted again: the child's records reuse their
        // slots and nodes, so no page of the commit lies beyond its file
        // and the first data-file write comes after the commit point.
        ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        for (int32_t v = 1; v <= 50; ++v) {
            ASSERT_EQ(r0_create(v), DB_OKAY);
        }
        ASSERT_EQ(d_trend(nullptr), DB_OKAY);
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        for (int32_t v = 1; v <= 50; ++v) {
            ASSERT_EQ(r0_remove(v), DB_OKAY);
        }
        ASSERT_EQ(d_trend(nullptr), DB_OKAY);
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
    }
    void TearDown() override {
        d_close(nullptr);
        dbe_io_install(nullptr);
        std::filesystem::remove_all(dir_);
    }

    // Commits records 101..150 in a child whose first write to m0.dat
    // fails; returns the child's wait status.
    int commit_with_failing_write(int options_on, int options_off) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            dbe_fault_io io{dbe_io_posix()};
            dbe_io_install(&io);
            d_on_opt(options_on, nullptr);
            d_off_opt(options_off, nullptr);
            if (d_open("mdb", "o", nullptr) != DB_OKAY || d_trbegin("tid", nullptr) != DB_OKAY) {
                _exit(10);
            }
            for (int32_t v = 101; v <= 150; ++v) {
                if (r0_create(v) != DB_OKAY) {
                    _exit(11);
                }
            }
            io.fail(dbe_fault_io::PWRITE, EIO, 1, "m0.dat");
            const int rc = d_trend(nullptr);
            _exit(rc == DB_OKAY ? 0 : 12);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }

    std::string dir_;
};

TEST_F(DbeTransCrash, FailureInsideTheCommitEndsTheProcessAndTheNextOpenCompletesIt) {
    const int status = commit_with_failing_write(0, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    StderrCapture recovery;
    // Opened without recovery, the listed log must not be overwritten.
    ASSERT_EQ(d_open("mdb", "c", nullptr), DB_OKAY);
    EXPECT_EQ(d_trbegin("tid", nullptr), DB_E_TAF_LOG);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
    for (int32_t v = 101; v <= 150; ++v) {
        EXPECT_TRUE(r0_has(v)) << v;
    }
    EXPECT_FALSE(r0_has(1));
    expect_clean();
}

TEST_F(DbeTransCrash, UnloggedCommitThatFailsWritingPagesEndsTheProcess) {
    const int status = commit_with_failing_write(DB_OPT_FORCE_SYNC, DB_OPT_TXLOG);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

// The files a transaction lengthens for its new pages, on a small tmpfs of
// the test's own, with a cache that holds the whole transaction (as the view
// database's does), so that the pages stay there until it ends: whether it
// is committed or abandoned (as a view update that failed on a full disk
// is), each file holds the room of the length it was given. A file
// lengthened by one byte at its new end held no blocks before that byte, on
// tmpfs as on ext4: a later commit wrote its pages there after its point of
// no return, and a file system that had filled meanwhile ended the process.
class DbeTransRoom : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const std::string why = fs_.mount_it();
        if (!why.empty()) GTEST_SKIP() << why;
        dbe_io_install(nullptr);
        std::string failed;
        ASSERT_EQ(dbd_write(dbe_testing::many_files_schema(2), fs_.dir() + "/mdb.dbd", &failed), 0) << failed;
        ASSERT_EQ(d_dbwdir(fs_.dir().c_str(), nullptr), DB_OKAY);
        ASSERT_EQ(d_setpages(2000, 500), DB_OKAY);
    }
    void TearDown() override { d_close(nullptr); }

    orvel_testing::Small_Fs fs_{"tmpfs", 4 << 20};
};

TEST_P(DbeTransRoom, AFileLengthenedForNewPagesHoldsTheirRoom) {
    const bool commit = GetParam();
    ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    for (int32_t v = 1; v <= 2000; ++v) {
        ASSERT_EQ(r0_create(v), DB_OKAY);
    }
    ASSERT_EQ(commit ? d_trend(nullptr) : d_trabort(nullptr), DB_OKAY);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    for (const char* name : {"m0.dat", "m.key"}) {
        struct stat st {};
        ASSERT_EQ(stat((fs_.dir() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_GT(st.st_size, 4096) << name;
        EXPECT_GE(st.st_blocks * 512, st.st_size) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, DbeTransRoom, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Committed" : "Abandoned");
                         });

}  // namespace

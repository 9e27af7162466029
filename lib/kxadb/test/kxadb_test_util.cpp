/*
 * Gives each test a private storage directory with a view database in it, and controls over the
 * disk and the clock. The storage object enters the directory for its lifetime, and the database
 * is started, reopened and counted while it is alive. The failure and clock helpers install hooks
 * that take plain functions, so their state sits in file-level variables and only one object of
 * each kind can be in use at a time.
 */
#include "lib/kxadb/test/kxadb_test_util.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/ks/thread/testing/ks_thread_testing.h"
#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_storage.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt.h"

namespace kxadb_testing {

// Uses the effective group id, and falls back to "root" when that id has no group entry.
std::string my_group() {
    struct group* g = getgrgid(getegid());
    return g != nullptr ? g->gr_name : "root";
}

ViewStorage::ViewStorage() : env_(my_group().c_str()) {
    pfm_init();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        saved_cwd_ = cwd;
    }
    if (chdir(env_.dir().c_str()) != 0) {
        ADD_FAILURE() << "cannot enter " << env_.dir();
    }
    kxa_db_set_view_home(env_.dir().c_str());
}

// The database and state file are closed before the working directory changes back and before env_
// is destroyed.
ViewStorage::~ViewStorage() {
    kxa_db_close_db();
    kxa_db_state_file_close();
    if (!saved_cwd_.empty() && chdir(saved_cwd_.c_str()) != 0) {
        ADD_FAILURE() << "cannot go back to " << saved_cwd_;
    }
}

// The name is relative, so this depends on the working directory set by the constructor.
std::string ViewStorage::state_bytes() { return exists("kesto_db.state") ? read_file("kesto_db.state") : "<none>"; }

void start_db(int* created) {
    int made = 0;
    ASSERT_EQ(kesto_storage_init(), 0);
    ASSERT_EQ(kesto_db_init(&made), 0);
    // Reached only if both steps succeeded; otherwise the caller's value is left untouched.
    if (created != nullptr) {
        *created = made;
    }
}

void reopen_db(int pages) {
    ASSERT_EQ(kxa_db_close_db(), 0);
    ASSERT_EQ(kxa_db_state_file_open(), 0);
    ASSERT_EQ(kxa_db_open_db(0, pages), 0);
}

// Relies on record types being numbered consecutively from DB_VOB. Types without records get no
// entry, so two censuses compare equal without listing zeros.
std::map<int, long> census() {
    std::map<int, long> counts;
    EXPECT_EQ(kxa_db_trans_start(0), 0);
    for (int type = DB_VOB; type < DB_VOB + KXA_DB_RECORD_TYPES; ++type) {
        long n = 0;
        for (int rc = d_recfrst(type, &view_db_task, CURR_DB); rc == DB_OKAY; rc = d_recnext(&view_db_task, CURR_DB)) {
            ++n;
        }
        if (n != 0) {
            counts[type] = n;
        }
    }
    kxa_db_trans_end(0);
    return counts;
}

namespace {

dbe_fault_io* g_failing_commit = nullptr;

// Arms the write fault when a commit reaches this point, so earlier writes go through. Clearing
// the pointer keeps later commits from arming it again.
void fail_at_commit(const char* point) {
    if (std::string(point) == "trend.begin" && g_failing_commit != nullptr) {
        g_failing_commit->fail(dbe_fault_io::PWRITE, ENOSPC);
        g_failing_commit = nullptr;
    }
}

}  // namespace

FailingCommit::FailingCommit() : faults_(dbe_io_current()) {
    dbe_io_install(&faults_);
    g_failing_commit = &faults_;
    dbe_crash_install(fail_at_commit);
}

// Everything that refers to faults_ is detached here, before the member itself is destroyed.
FailingCommit::~FailingCommit() {
    dbe_crash_install(nullptr);
    g_failing_commit = nullptr;
    dbe_io_install(nullptr);
}

namespace {

timeval clock_now;

void read_clock(timeval* tv) { *tv = clock_now; }

void stop_loop(void*) { rt_shutdown(); }

}  // namespace

TestClock::TestClock(long start) {
    // Set before the hook is installed, so the first reading already gives the start time.
    clock_now = {start, 1};
    rt_set_clock_for_test(read_clock);
}

TestClock::~TestClock() { rt_set_clock_for_test(nullptr); }

long TestClock::now() const { return clock_now.tv_sec; }

void TestClock::run_until(long t) {
    // A timer fires once the clock is past its due time, and the loop keeps
    // the clock's microseconds when it arms one. Each run moves the
    // microseconds on by one, so every timer armed before the run (due at t
    // with fewer microseconds) fires, and the stop, due just before the
    // clock, comes after them.
    const long tick = clock_now.tv_usec + 1;
    // From a clock of {1000, 1}, run_until(1010) puts the stop at {1010, 1} and the clock at
    // {1010, 2}; the next run uses 2 and 3.
    timeval at{t, tick - 1};
    clock_now = {t, tick};
    rt_sched_abs(stop_loop, nullptr, &at);
    rt_run();
}

}  // namespace kxadb_testing

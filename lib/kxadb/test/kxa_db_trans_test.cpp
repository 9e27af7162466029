// Transactions, the state letter they keep, and the sync that marks a quiet
// database clean again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <new>
#include <set>
#include <sstream>
#include <vector>

#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt.h"
#include "lib/ks/thread/tvthread.h"
#include "testing/message_capture.h"

using kxadb_testing::TestClock;
using kxadb_testing::ViewStorage;

namespace {

// A write transaction that stores one record; 0 or the start's status.
tbs_status_t write_one() {
    if (tbs_status_t st = kxa_db_trans_start(1); st != 0) {
        return st;
    }
    db_cr rec{};
    EXPECT_EQ(d_fillnew(DB_CR, &rec, &view_db_task, CURR_DB), DB_OKAY);
    return kxa_db_trans_end(1);
}

class KxaDbTrans : public ::testing::Test {
protected:
    void SetUp() override { kxadb_testing::start_db(); }

    // From another thread, within a bounded time: a read transaction begins
    // and ends (the lock is free).
    static tbs_status_t read_elsewhere() {
        auto done = std::async(std::launch::async, [] {
            const tbs_status_t st = kxa_db_trans_start(0);
            if (st == 0) {
                kxa_db_trans_end(0);
            }
            return st;
        });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the view-database lock stays held";
            std::abort();
        }
        return done.get();
    }

    ViewStorage storage_;
};

// Writes are refused while the files may be inconsistent; the lock is free
// at once, and reads go on.
TEST_F(KxaDbTrans, WritesRefusedUntilRepaired) {
    for (int letter : {int(KXA_DB_STATE_RECOVER), int(KXA_DB_STATE_DUMPED), int(KXA_DB_STATE_NONE)}) {
        SCOPED_TRACE(letter);
        ASSERT_EQ(kxa_db_state_change(letter), 0);
        EXPECT_EQ(kxa_db_trans_start(1), 1022);
        EXPECT_EQ(read_elsewhere(), 0);
        EXPECT_EQ(kxa_db_trans_start(0), 0);
        EXPECT_EQ(kxa_db_trans_end(0), 0);
    }
    ASSERT_EQ(kxa_db_state_change(KXA_DB_STATE_MODIFIED), 0);
    EXPECT_EQ(write_one(), 0);
    EXPECT_EQ(read_elsewhere(), 0);
}

TEST_F(KxaDbTrans, MisuseEndsTheProcess) {
    EXPECT_DEATH(
        {
            kxa_db_trans_start(0);
            kxa_db_trans_start(0);
        },
        "PFM_ASSERT:\\(kxa_engine_db_trans_state == DB_TRANS_NULL\\)");
    EXPECT_DEATH(kxa_db_trans_read_check(), "tls->tls_db_trans_state != DB_TRANS_NULL");
    EXPECT_DEATH(
        {
            kxa_db_trans_start(0);
            kxa_db_trans_write_check();
        },
        "tls->tls_db_trans_state == DB_TRANS_WRITE");
}

TEST_F(KxaDbTrans, AbortedWriteLeavesTheCensus) {
    const auto before = kxadb_testing::census();
    ASSERT_EQ(kxa_db_trans_start(1), 0);
    db_inode inode{};
    ASSERT_EQ(d_fillnew(DB_INODE, &inode, &view_db_task, CURR_DB), DB_OKAY);
    DB_ADDR owner = 0, head = 0;
    ASSERT_EQ(d_crget(&owner, &view_db_task, CURR_DB), DB_OKAY);
    const std::string text(400, 'x');
    ASSERT_EQ(kxa_db_bytes_create(owner, text.data(), text.size(), &head), 0);
    EXPECT_EQ(kxa_db_trans_abort(1), 0);
    EXPECT_EQ(kxadb_testing::census(), before);

    EXPECT_EQ(write_one(), 0);
    auto after = kxadb_testing::census();
    EXPECT_EQ(after[DB_CR], before.count(DB_CR) ? before.at(DB_CR) + 1 : 1);
}

// A body that leaves by an exception (here the allocation failure of a
// container it builds) abandons its transaction: what it wrote is gone, the
// lock is free and the thread can start the next one.
TEST_F(KxaDbTrans, ABodyThatThrowsAbandonsItsTransaction) {
    for (int write : {1, 0}) {
        SCOPED_TRACE(write);
        const auto before = kxadb_testing::census();
        EXPECT_THROW(kxa_in_trans(write,
                                  [write]() -> tbs_status_t {
                                      if (write) {
                                          db_cr rec{};
                                          EXPECT_EQ(d_fillnew(DB_CR, &rec, &view_db_task, CURR_DB), DB_OKAY);
                                      }
                                      throw std::bad_alloc();
                                  }),
                     std::bad_alloc);
        EXPECT_EQ(read_elsewhere(), 0);
        EXPECT_EQ(kxadb_testing::census(), before);
        EXPECT_EQ(write_one(), 0);
    }
}

// A raise posted while a body throws is not delivered by the abandonment
// during the unwinding (a longjmp out of a destructor): it comes back at the
// thread's next delivery point, after the exception was caught.
TEST_F(KxaDbTrans, ARaiseWhileABodyThrowsWaitsForTheUnwindingToEnd) {
    pfm_init();
    static bool caught;  // plain data: it lives across the raise
    caught = false;
    cl_rec rec{};
    if (int st = PFM_CLEANUP_START(&rec, 0)) {
        EXPECT_EQ(st, 9);
        EXPECT_TRUE(caught) << "the raise came back while the exception unwound";
        pfm_cleanup_reset(&rec);
        pfm_cleanup_rls(&rec);
        EXPECT_EQ(pfm_inhibit_count(), 0);
        EXPECT_EQ(write_one(), 0);
        return;
    }
    try {
        kxa_in_trans(1, []() -> tbs_status_t {
            tvthread_set_raise_status_all(9);
            throw std::bad_alloc();
        });
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    EXPECT_EQ(pfm_inhibit_count(), 0);
    pfm_test_raise(nullptr);
    pfm_cleanup_rls(&rec);
    ADD_FAILURE() << "the raise was lost";
}

// Remembers, at the engine's first write after it is armed, what the state
// file held.
class WatchingIo : public dbe_fault_io {
public:
    using dbe_fault_io::dbe_fault_io;
    bool armed = false;
    std::string state_at_first_write = "<no write>";

    ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) override {
        if (armed) {
            armed = false;
            state_at_first_write = ViewStorage::state_bytes();
        }
        return dbe_fault_io::pwrite(fd, buf, size, offset);
    }
};

TEST_F(KxaDbTrans, ModifiedIsOnDiskBeforeTheFirstEngineWrite) {
    ASSERT_EQ(kesto_db_reset(), 0);
    ASSERT_EQ(kxa_db_state_purify(), 0);
    ASSERT_EQ(ViewStorage::state_bytes(), "i\n");
    // A read leaves a clean database clean.
    ASSERT_EQ(kxa_db_trans_start(0), 0);
    ASSERT_EQ(kxa_db_trans_end(0), 0);
    EXPECT_EQ(ViewStorage::state_bytes(), "i\n");

    WatchingIo io(dbe_io_current());
    dbe_io_install(&io);
    io.armed = true;
    EXPECT_EQ(write_one(), 0);
    dbe_io_install(nullptr);
    EXPECT_EQ(io.state_at_first_write, "m\n");
    EXPECT_EQ(ViewStorage::state_bytes(), "m\n");
}

// Commits force nothing by default; with TORVANE_ZFS_OPTIMIZATION they write
// straight to the files and force them.
TEST_F(KxaDbTrans, ZfsOptimizationForcesEveryCommit) {
    for (bool zfs : {false, true}) {
        SCOPED_TRACE(zfs);
        ASSERT_EQ(kxa_db_close_db(), 0);
        if (zfs) {
            setenv("TORVANE_ZFS_OPTIMIZATION", "", 1);
        }
        ASSERT_EQ(kxa_db_state_file_open(), 0);
        ASSERT_EQ(kxa_db_open_db(0, KXA_DB_PAGES), 0);
        unsetenv("TORVANE_ZFS_OPTIMIZATION");
        ASSERT_EQ(write_one(), 0);
        dbe_fault_io io(dbe_io_current());
        dbe_io_install(&io);
        EXPECT_EQ(write_one(), 0);
        dbe_io_install(nullptr);
        EXPECT_EQ(io.calls(dbe_fault_io::FSYNC) > 0, zfs);
    }
}

// The first second at which the state file reads 'i', stepping the clock a
// second at a time from start and beginning a write transaction at each of
// the given seconds.
long clean_at(TestClock* clock, long start, const std::set<long>& writes) {
    for (long t = start; t < start + 60; ++t) {
        clock->run_until(t);
        if (writes.count(t) != 0) {
            EXPECT_EQ(write_one(), 0);
        }
        if (ViewStorage::state_bytes() == "i\n") {
            return t;
        }
    }
    return -1;
}

TEST(KxaDbSync, CleanTenToTwentySecondsAfterTheLastWrite) {
    ViewStorage storage;
    TestClock clock(1000000);
    kxadb_testing::start_db();
    // A new database is modified; nothing writes: the sync comes at 10 s.
    ASSERT_EQ(ViewStorage::state_bytes(), "m\n");
    EXPECT_EQ(clean_at(&clock, 1000000, {}), 1000010);

    struct {
        std::set<long> writes;  // seconds from the first write
        long clean;             // seconds from the first write
    } cases[] = {
        {{0}, 20},        // one write on a clean database
        {{0, 3, 7}, 20},  // writes before the first sync
        {{0, 9}, 20},
        {{0, 12}, 30},  // a write after the first sync
        {{0, 10, 20, 25}, 40},
    };
    long base = 1000100;
    for (const auto& c : cases) {
        std::set<long> writes;
        for (long w : c.writes) {
            writes.insert(base + w);
        }
        const long clean = clean_at(&clock, base, writes);
        EXPECT_EQ(clean, base + c.clean);
        const long last = *writes.rbegin();
        EXPECT_GE(clean - last, 10);
        EXPECT_LE(clean - last, 20);
        base += 100;
    }
}

// A handle kept after its timer fired would name whatever timer the loop
// made next in that record; closing the state file then cancelled it.
TEST(KxaDbSync, ClosingAfterTheSyncCancelsNoOtherTimer) {
    ViewStorage storage;
    TestClock clock(2000000);
    kxadb_testing::start_db();
    clock.run_until(2000010);
    ASSERT_EQ(ViewStorage::state_bytes(), "i\n");

    // The loop hands out the records it retired last first: the sync's, had
    // it been the loop's, would go to one of these.
    static int others_fired;
    others_fired = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(rt_sched([](void*) { ++others_fired; }, nullptr, timeval{5, 0}), nullptr);
    }
    ASSERT_EQ(kxa_db_close_db(), 0);
    ASSERT_EQ(kxa_db_state_file_close(), 0);
    clock.run_until(2000015);
    EXPECT_EQ(others_fired, 3);
}

// A firing the loop had already taken when its timer was disarmed (and
// perhaps armed again) does nothing.
TEST(KxaDbSync, StaleFiringIsIgnored) {
    tvthread_lock_guard guard(&kxa_db_g.lock);
    kxa_db_timer t{};
    kxa_db_timer_arm(
        &t, [](void*) {}, 1000);
    void* first = reinterpret_cast<void*>(t.generation);
    EXPECT_TRUE(t.armed);
    EXPECT_TRUE(kxa_db_timer_fired(&t, first));
    // The loop takes a firing off its queue before it calls; left there,
    // the record on this stack would stay queued past the case.
    EXPECT_EQ(rt_unsched(&t.record), 1);
    EXPECT_FALSE(t.armed);
    EXPECT_FALSE(kxa_db_timer_fired(&t, first));

    kxa_db_timer_arm(
        &t, [](void*) {}, 1000);
    void* second = reinterpret_cast<void*>(t.generation);
    kxa_db_timer_disarm(&t);
    EXPECT_FALSE(kxa_db_timer_fired(&t, second));
    kxa_db_timer_arm(
        &t, [](void*) {}, 1000);
    EXPECT_FALSE(kxa_db_timer_fired(&t, second));
    EXPECT_TRUE(kxa_db_timer_fired(&t, reinterpret_cast<void*>(t.generation)));
    EXPECT_EQ(rt_unsched(&t.record), 1);
}

int g_lost_calls = 0;

// After a sync of the files fails (the kernel has let go of what it could
// not write, and a later sync would return 0 without it), the engine refuses
// every write. The view log says so in words, once, with the failed sync's
// own file and error, not what errno held when the refusal came; the refused
// write says the database needs recovery; the agent is told once, to end.
TEST_F(KxaDbTrans, ARefusedWriteSaysWhyOnce) {
    ASSERT_EQ(write_one(), 0);
    g_lost_calls = 0;
    kxa_db_set_lost_writes_proc([] { ++g_lost_calls; });
    dbe_fault_io io(dbe_io_current());
    dbe_io_install(&io);
    io.fail(dbe_fault_io::FSYNC, EIO);
    orvel_testing::MessageCapture capture;
    EXPECT_NE(kxa_db_state_purify(), 0);
    dbe_io_install(nullptr);
    ASSERT_EQ(io.fired(), 1);
    for (int i = 0; i < 2; ++i) {
        errno = EDOM;
        EXPECT_EQ(write_one(), TBS_ST_VIEWDB_NEEDS_RECOVERY);
    }
    kxa_db_set_lost_writes_proc(nullptr);
    const std::string said = capture.text();
    const std::string record = "A write of the view database did not reach the disk (db/kesto_db.";
    const size_t at = said.find(record);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(
        said.find(": Input/output error): nothing more is written to it, and it is repaired at the next start", at),
        std::string::npos)
        << said;
    EXPECT_EQ(said.find(record, at + 1), std::string::npos) << said;
    EXPECT_EQ(said.find(std::strerror(EDOM)), std::string::npos) << said;
    EXPECT_EQ(g_lost_calls, 1);
    // Reads go on; the letter stays 'm', so the next start repairs.
    EXPECT_EQ(read_elsewhere(), 0);
    EXPECT_EQ(ViewStorage::state_bytes(), "m\n");
}

// A sync that cannot force the files stops the event loop (the agent ends;
// the next start repairs) and leaves the database modified.
TEST(KxaDbSync, FailedSyncStopsTheLoop) {
    ViewStorage storage;
    TestClock clock(3000000);
    kxadb_testing::start_db();
    clock.run_until(3000010);
    ASSERT_EQ(write_one(), 0);
    clock.run_until(3000020);
    dbe_fault_io io(dbe_io_current());
    dbe_io_install(&io);
    // The engine opened its files before: the layer knows no paths of theirs.
    io.fail(dbe_fault_io::FSYNC, EIO);

    // Due after the sync of 3000030, in the same run of the loop.
    static bool later_fired;
    later_fired = false;
    const timeval later{3000031, 0};
    ASSERT_NE(rt_sched_abs([](void*) { later_fired = true; }, nullptr, &later), nullptr);
    orvel_testing::MessageCapture capture;
    clock.run_until(3000031);
    dbe_io_install(nullptr);
    EXPECT_FALSE(later_fired);
    EXPECT_EQ(ViewStorage::state_bytes(), "m\n");
    EXPECT_NE(capture.text().find("did not reach the disk"), std::string::npos) << capture.text();
}

// A sync whose letter 'i' cannot be written ends the agent as a write that
// did not reach the disk does: the loop stopping alone would leave the
// agent's other threads serving for ever. The letter stays 'm', so the next
// start repairs.
TEST(KxaDbSync, ALetterThatCannotBeWrittenEndsTheAgent) {
    ViewStorage storage;
    TestClock clock(3000000);
    kxadb_testing::start_db();
    clock.run_until(3000010);
    ASSERT_EQ(write_one(), 0);
    clock.run_until(3000020);
    g_lost_calls = 0;
    kxa_db_set_lost_writes_proc([] { ++g_lost_calls; });
    // The state file's descriptor refuses writes from now on.
    const int fd = fileno(kxa_db_g.state_stream);
    const int kept = dup(fd);
    const int read_only = open(KXA_DB_STATE_FILE, O_RDONLY);
    ASSERT_GE(kept, 0);
    ASSERT_GE(read_only, 0);
    ASSERT_EQ(dup2(read_only, fd), fd);
    close(read_only);
    orvel_testing::MessageCapture capture;
    clock.run_until(3000031);
    ASSERT_EQ(dup2(kept, fd), fd);
    close(kept);
    kxa_db_set_lost_writes_proc(nullptr);
    EXPECT_NE(capture.text().find(KXA_DB_STATE_FILE), std::string::npos) << capture.text();
    EXPECT_EQ(g_lost_calls, 1);
    EXPECT_EQ(ViewStorage::state_bytes(), "m\n");
}

}  // namespace

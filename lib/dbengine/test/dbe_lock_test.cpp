// Locks: the lock calls in the modes without a lock manager, the record lock
// bit, and shared mode against the tests' lock manager: open and close, the
// lock transition, counting and freeing, refusals, the exchange's answers
// (busy, checkpoint, recovery) and the lock steps of commit and abort.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_lm.h"
#include "lib/dbengine/test/dbe_lm_util.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::FakeLockManager;
using dbe_testing::lm_answer;
using dbe_testing::lm_message;
using dbe_testing::MemEngine;
using dbe_testing::StderrCapture;
using dbe_testing::StdoutCapture;

// The C image of a PERSON record: d_fillnew takes it by address and d_recread fills it the same
// way, so field order and sizes matter as much as the names.
struct person {
    char name[32];
    int16_t age;
    int32_t id;
    char nick[16];
    DB_ADDR addr;
    double weight;
};

// The number range tells what an item is: 1000 on for fields, 10000 on for records, 20000 on for
// sets. Lock requests name a key field in a range of its own, 30000 plus the field's offset from
// 1000, so P_NAME (1000) becomes 30000 and P_AGE (1001) would be 30001.
enum : int {
    SYSREC = 10000,
    PERSON = 10001,
    ITEM = 10002,
    P_NAME = 1000,
    P_AGE = 1001,
    ALL = 20000,
    ITEMS = 20001,
    KEY_P_NAME = 30000,  // the key field "name" of PERSON in lock requests
};

// File identities the lock manager gives the sample's files at the first
// open: t.d01, t.d02, t.k01.
enum : uint16_t { ID_D01 = 1, ID_D02 = 2, ID_K01 = 3 };

using pairs = std::vector<std::pair<uint16_t, char>>;

// Value-initialised, so nick, addr and weight are zero and the name keeps its terminator: strncpy
// may fill 31 of the 32 bytes and the last one stays 0. A longer name is cut.
person make_person(const char* name, int32_t id) {
    person p{};
    std::strncpy(p.name, name, sizeof p.name - 1);
    p.id = id;
    p.age = 30;
    return p;
}

// Starts from '?', which is no lock letter, so a status call that leaves the output alone shows up
// in the caller's comparison. 'f' means nothing is held.
char lockstat_type(int rt) {
    char c = '?';
    EXPECT_EQ(d_lockstat_type(rt, &c, nullptr, CURR_DB), DB_OKAY);
    return c;
}

char lockstat_set(int set) {
    char c = '?';
    EXPECT_EQ(d_lockstat_set(set, &c, nullptr, CURR_DB), DB_OKAY);
    return c;
}

// --- Modes without a lock manager --------------------------------------------

class LocksOneUser : public MemEngine {
protected:
    // Opens the sample in a mode without a lock manager and initialises its files. A fatal failure
    // raised directly in SetUp keeps the test body from running.
    void SetUp() override {
        MemEngine::SetUp();
        open_sample();
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    }
};

// Lock calls succeed here without recording a lock, so the status stays 'f' after a granted 'x' or
// 'w'. Even 'w' outside a transaction passes, which shared mode refuses with
// DB_E_UPDATE_OUTSIDE_TRANS.
TEST_F(LocksOneUser, EveryLockCallAnswersAtOnce) {
    EXPECT_EQ(d_locktype(PERSON, "x", nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(lockstat_type(PERSON), 'f');
    EXPECT_EQ(d_lockset(ITEMS, "w", nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(lockstat_set(ITEMS), 'f');
    EXPECT_EQ(d_lockkey(P_NAME, "r", nullptr, CURR_DB), DB_OKAY);
    char c = '?';
    EXPECT_EQ(d_lockstat_key(P_NAME, &c, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(c, 'f');
    // Nothing is checked where nothing is locked.
    const LOCK_REQUEST junk[] = {{5, 'q'}, {PERSON, 'z'}};
    // Neither entry would pass in shared mode: 5 lies in none of the sample's number ranges, and
    // 'z' is refused there with DB_E_INVALID_LOCK.
    EXPECT_EQ(d_lockgroup(2, junk, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_freetype(PERSON, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_freeset(ITEMS, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_freekey(P_NAME, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_freelocks(nullptr), DB_OKAY);
    EXPECT_EQ(d_locktimeout(30, nullptr), DB_OKAY);
    // The call reports success but the task keeps its default of 10. In shared mode the same call
    // does change the value to 30.
    EXPECT_EQ(dbe_task()->lock_timeout, 10);
    // A checkpoint request is only recorded.
    EXPECT_EQ(d_chkpoint(nullptr), DB_OKAY);
    // The message kind is noted even though there is no connection to send it on, which lets a
    // test without a server see that the request was made.
    EXPECT_EQ(lm_last_kind(), uint32_t(LM_CHECKPOINT));
    EXPECT_FALSE(lm_connected());
}

// Uses a plain TEST, without the engine fixture, so that no database is open. The reports of all
// four calls gather in one capture and three locations are then looked for in it, whatever their
// order.
TEST(LocksClosed, CallsThatNeedAnOpenDatabase) {
    StderrCapture err;
    EXPECT_EQ(d_freelocks(nullptr), DB_E_NOT_OPEN);
    EXPECT_EQ(d_locktimeout(5, nullptr), DB_E_NOT_OPEN);
    EXPECT_EQ(d_chkpoint(nullptr), DB_E_NOT_OPEN);
    EXPECT_EQ(d_locktype(PERSON, "r", nullptr, CURR_DB), DB_E_NOT_OPEN);
    const std::string text = err.text();
    for (const char* loc : {"TKNEV0135E", "TKNEV0090E", "TKNEV0152E"}) {
        EXPECT_NE(text.find(loc), std::string::npos) << loc;
    }
}

// The test call gives its answer as the return status, DB_LOCK_BIT_SET or DB_LOCK_BIT_CLEAR, and
// not as DB_OKAY plus an output. Setting gives DB_OKAY when it changes the bit and DB_LOCK_BIT_SET
// when the bit was there before, so a caller can tell who set it.
TEST_F(LocksOneUser, LockBitSetClearAndTest) {
    const person p = make_person("ann", 1);
    ASSERT_EQ(d_fillnew(PERSON, &p, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_CLEAR);
    EXPECT_EQ(d_lockbit_set(nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_SET);
    // Set twice: 8, and the bit stays set.
    EXPECT_EQ(d_lockbit_set(nullptr, CURR_DB), DB_LOCK_BIT_SET);
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_SET);
    // The task remembers the last lock bit result beside returning it; the end of the test checks
    // that it follows the bit back to clear.
    EXPECT_EQ(dbe_task()->lockbit_status, DB_LOCK_BIT_SET);
    // The record reads on, its lock bit reported, its type unchanged.
    person back{};
    EXPECT_EQ(d_recread(&back, nullptr, CURR_DB), DB_OKAY);
    EXPECT_STREQ(back.name, "ann");
    int rt = 0;
    EXPECT_EQ(d_crtype(&rt, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(rt, PERSON);

    // The bit is in the file: it outlives the open.
    DB_ADDR a = 0;
    // The address has to be fetched before the close, because the later open starts with another
    // current record. d_crset then brings this record back for the bit test.
    ASSERT_EQ(d_crget(&a, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    ASSERT_EQ(d_crset(&a, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_SET);
    EXPECT_EQ(d_lockbit_clear(nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_CLEAR);
    EXPECT_EQ(dbe_task()->lockbit_status, DB_LOCK_BIT_CLEAR);
}

TEST_F(LocksOneUser, LockBitWithoutCurrentRecord) {
    // A null address leaves the database without a current record, the state in which the three
    // lock bit calls must fail, each with its own report location.
    ASSERT_EQ(d_crset(nullptr, nullptr, CURR_DB), DB_OKAY);
    StderrCapture err;
    EXPECT_EQ(d_lockbit_set(nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_EQ(d_lockbit_clear(nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    const std::string text = err.text();
    for (const char* loc : {"TKNEV0138E", "TKNEV0140E", "TKNEV0143E"}) {
        EXPECT_NE(text.find(loc), std::string::npos) << loc;
    }
}

// --- Shared mode -----------------------------------------------------------------

class LocksShared : public MemEngine {
protected:
    // fake_ is built before SetUp runs, so LOCKMGR already names it. Making the files with mode
    // "o" opens no connection, and the message numbering of the tests therefore starts with the
    // shared open. The pause is set to 0 here for the tests that call d_open themselves.
    void SetUp() override {
        MemEngine::SetUp();
        ASSERT_TRUE(fake_.ok());
        ::setenv("DBUSERID", "tester", 1);
        // Files made in one-user mode, then shared.
        put_dictionary("tdb", dbe_testing::sample_schema());
        ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        dbe_task()->lock_retry_pause = 0;
    }

    // A shared open sends three messages (registration, timeout, open), so index 3 is the first
    // message after it. open_state is 1 for shared, 2 for exclusive and 0 for closed. An ASSERT
    // that fails in here returns from this helper and does not stop the calling test.
    void open_shared() {
        ASSERT_EQ(d_open("tdb", "s", nullptr), DB_OKAY);
        ASSERT_EQ(dbe_task()->open_state, 1);
        dbe_task()->lock_retry_pause = 0;
    }

    // The messages from the n-th on (0 the registration).
    std::vector<lm_message> since(size_t n) {
        // received() hands back a copy, so the server thread may go on recording while the tail is
        // cut out. An index at or past the end gives an empty list.
        const auto all = fake_.received();
        return n < all.size() ? std::vector<lm_message>(all.begin() + long(n), all.end()) : std::vector<lm_message>{};
    }

    // Reduces the tail to its message kinds, for checking the order of an exchange without its
    // contents.
    std::vector<uint32_t> kinds_since(size_t n) {
        std::vector<uint32_t> out;
        for (const lm_message& m : since(n)) {
            out.push_back(m.kind);
        }
        return out;
    }

    // Messages without an answer arrive in their own time.
    void settle(size_t count) { ASSERT_TRUE(fake_.wait_messages(count)); }

    // One entry per file, in the order t.d01, t.d02, t.k01, with a fourth that the tests expect to
    // be 0. A positive value counts the read locks that need the file, -1 stands for a write lock
    // and -2 for an intent lock. Returned by value, so a saved result is a snapshot.
    std::vector<int> reads() { return dbe_task()->app_locks; }
    // Exclusive locks are counted apart from the reads, with the same file order. That separation
    // lets a file fall back to its read lock when the exclusive one is freed.
    std::vector<int> excls() { return dbe_task()->excl_locks; }

    // As a member of the derived fixture it is destroyed after TearDown has run but before the
    // MemEngine part, so the server is still there while TearDown does its work.
    FakeLockManager fake_;
};

TEST_F(LocksShared, OpenRegistersAndNamesTheFilesWithoutTheWorkingDirectory) {
    // The same database below a working directory.
    put_dictionary("tdb", dbe_testing::sample_schema(), "wd/");
    // The working directory takes part in finding the files, but the paths sent to the lock
    // manager leave it out, as the path check below shows: "t.d01" and not "wd/t.d01".
    ASSERT_EQ(d_dbwdir("wd", nullptr), DB_OKAY);
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    open_shared();

    const auto got = fake_.received();
    ASSERT_EQ(kinds_since(0), (std::vector<uint32_t>{LM_REGISTER, LM_SET_TIMEOUT, LM_OPEN}));
    EXPECT_EQ(got[0].text(), "tester");
    // Offset 16 is the first word of the contents: the timeout in this message, the number of
    // files in the open request. The open request has its mode letter in the word after that, at
    // offset 20.
    EXPECT_EQ(got[1].word(16), 10u);
    EXPECT_EQ(got[2].word(16), 3u);
    EXPECT_EQ(got[2].word(20), uint32_t('s'));
    EXPECT_EQ(got[2].paths(), (std::vector<std::string>{"t.d01", "t.d02", "t.k01"}));
    // The fake's registration answer gave user number 7, and the messages that follow must carry
    // it.
    EXPECT_EQ(got[2].user, 7u);
    EXPECT_EQ(dbe_task()->lk.file_ids, (std::vector<uint16_t>{ID_D01, ID_D02, ID_K01}));

    // Close tells the identities the task leaves, then disconnects.
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    // The close message gets no answer, so d_close can return before the server has read it.
    // Waiting for the disconnect makes sure that back() is the close message and not an earlier
    // one.
    EXPECT_TRUE(fake_.wait_disconnected());
    const auto last = fake_.received().back();
    EXPECT_EQ(last.kind, uint32_t(LM_CLOSE));
    EXPECT_EQ(last.pairs(), (pairs{{ID_D01, 'f'}, {ID_D02, 'f'}, {ID_K01, 'f'}}));
    EXPECT_FALSE(lm_connected());
}

TEST_F(LocksShared, RegistrationRefusedLeavesNoSocketAndNoOpenTask) {
    // Status -8 in the registration answer must reach the caller as DB_E_USER_ID_IN_USE, with the
    // connection dropped and the task still closed.
    fake_.registration(-8);
    StderrCapture err;
    EXPECT_EQ(d_open("tdb", "s", nullptr), DB_E_USER_ID_IN_USE);
    EXPECT_NE(err.text().find("TKNEV0504E *** recdb database error -921"), std::string::npos);
    EXPECT_FALSE(lm_connected());
    EXPECT_EQ(dbe_task()->open_state, 0);
    EXPECT_TRUE(fake_.wait_disconnected());
    // Without DBUSERID the open is refused before any connection.
    ::unsetenv("DBUSERID");
    // The name is held in two places, the environment and the task, and both have to be empty for
    // the open to find none.
    dbe_task()->dbuserid.clear();
    EXPECT_EQ(d_open("tdb", "s", nullptr), DB_E_USER_ID);
    // The one connection is that of the refused registration, so the second open gave up before
    // reaching the server.
    EXPECT_EQ(fake_.connections(), 1);
}

TEST_F(LocksShared, OpenRefusedByTheLockManagerGivesFive) {
    // The refusal comes after a successful registration, so the client has a live connection to
    // take down as well as the open to give up.
    fake_.script(LM_OPEN, lm_answer(LM_OPEN, -2));
    EXPECT_EQ(d_open("tdb", "s", nullptr), DB_UNAVAILABLE);
    EXPECT_EQ(dbe_task()->open_state, 0);
    EXPECT_FALSE(lm_connected());
    EXPECT_TRUE(fake_.wait_disconnected());
}

TEST_F(LocksShared, OpenAnswerWithAReusedIdentityGivesMinus48) {
    put_dictionary("tdb2", dbe_testing::many_files_schema(3));
    ASSERT_EQ(d_open("tdb2", "o", nullptr), DB_OKAY);
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    open_shared();
    // The second database's answer repeats an identity of the first.
    fake_.script(LM_OPEN, lm_answer(LM_OPEN, 0, 0, {7, ID_K01, 9}));
    StderrCapture err;
    EXPECT_EQ(d_openadd("tdb2", nullptr), DB_E_NOT_CLOSED);
    EXPECT_NE(err.text().find("TKNEV0101E"), std::string::npos);
    // The request itself was sent and well formed; it is the answer that the client turns down.
    const lm_message req = fake_.received().back();
    EXPECT_EQ(req.kind, uint32_t(LM_OPEN));
    EXPECT_EQ(req.paths(), (std::vector<std::string>{"m0.dat", "m1.dat", "m.key"}));
    // The first database stays open as it was.
    EXPECT_EQ(dbe_task()->dbs.size(), 1u);
    // The identities of the failed database must not stay behind: the list is indexed by file, so
    // leftovers would shift those of the next database added.
    EXPECT_EQ(dbe_task()->lk.file_ids, (std::vector<uint16_t>{ID_D01, ID_D02, ID_K01}));

    // An answer naming fewer files than asked for is out of step.
    fake_.script(LM_OPEN, lm_answer(LM_OPEN, 0, 0, {20}));
    // One identity came back where three files were named.
    EXPECT_EQ(d_openadd("tdb2", nullptr), DB_E_LOCKMGR_SYNC);
    // A good answer opens it.
    EXPECT_EQ(d_openadd("tdb2", nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->lk.file_ids, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(LocksShared, OpenRunsTheRecoveryTheLockManagerAsksFor) {
    // An empty log (no files) is a log that recovers at once.
    mem_.put("empty.log", std::vector<uint8_t>(6, 0));
    // The answer carries -5 and a log name. The client recovers that log and sends the open again,
    // and with the script used up this second request is granted, so two LM_OPEN messages follow
    // registration and timeout.
    fake_.script(LM_OPEN, lm_answer(LM_OPEN, -5, 0, {}, 1, "empty.log"));
    StderrCapture err;
    open_shared();
    EXPECT_NE(err.text().find("Auto-recovery of empty.log"), std::string::npos);
    EXPECT_EQ(kinds_since(2), (std::vector<uint32_t>{LM_OPEN, LM_OPEN}));

    // A log that cannot be recovered fails the open (no exit here).
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    fake_.script(LM_OPEN, lm_answer(LM_OPEN, -5, 0, {}, 1, "missing.log"));
    // During an open a failed recovery comes back as an error code. The same failure in a lock
    // request ends the process, as a later test checks.
    EXPECT_EQ(d_open("tdb", "s", nullptr), DB_E_FILE_OPEN);
    EXPECT_EQ(dbe_task()->open_state, 0);
}

// The lock transition table, request by request on PERSON.
TEST_F(LocksShared, TransitionTable) {
    // The database stays open for the whole table, so each row has to leave nothing held or it
    // would change the start of the next.
    open_shared();
    struct row {
        const char* setup;  // locks taken first, in order
        bool in_trans;
        char req;
        int status;
        int loc;  // location of the report, 0 none
        char after;
    };
    // Read {"r", true, 'w', DB_OKAY, 0, 'w'} as: begin a transaction, take 'r', ask for 'w',
    // expect success without a report and 'w' held. Asking for 'w', 'i' or 'k' needs a
    // transaction, 'r' and 'x' do not. A granted 'k' leaves the held letter as it is, and a
    // refused request does too.
    const row rows[] = {
        {"", false, 'r', DB_OKAY, 0, 'r'},
        {"r", false, 'r', DB_E_ALREADY_LOCKED, 116, 'r'},
        {"x", false, 'r', DB_E_ALREADY_LOCKED, 116, 'x'},
        {"", false, 'w', DB_E_UPDATE_OUTSIDE_TRANS, 117, 'f'},
        {"", true, 'w', DB_OKAY, 0, 'w'},
        {"r", true, 'w', DB_OKAY, 0, 'w'},
        {"i", true, 'w', DB_OKAY, 0, 'w'},
        {"w", true, 'w', DB_E_ALREADY_LOCKED, 118, 'w'},
        {"x", true, 'w', DB_E_ALREADY_LOCKED, 118, 'x'},
        {"", false, 'x', DB_OKAY, 0, 'x'},
        {"r", false, 'x', DB_OKAY, 0, 'x'},
        {"x", false, 'x', DB_E_ALREADY_LOCKED, 119, 'x'},
        {"", true, 'i', DB_OKAY, 0, 'i'},
        {"r", true, 'i', DB_OKAY, 0, 'i'},
        {"w", true, 'i', DB_E_ALREADY_LOCKED, 121, 'w'},
        {"", false, 'i', DB_E_UPDATE_OUTSIDE_TRANS, 120, 'f'},
        {"", true, 'k', DB_E_NOT_LOCKED, 115, 'f'},
        {"r", true, 'k', DB_OKAY, 0, 'r'},
        {"w", true, 'k', DB_OKAY, 0, 'w'},
        {"r", false, 'k', DB_E_UPDATE_OUTSIDE_TRANS, 114, 'r'},
        {"", false, 'z', DB_E_INVALID_LOCK, 122, 'f'},
        {"r", true, '\0', DB_E_INVALID_LOCK, 122, 'r'},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("from \"") + r.setup + "\" ask '" + r.req + (r.in_trans ? "' in a transaction" : "'"));
        if (r.in_trans) {
            // Has to come before the setup locks, since 'w' and 'i' are refused outside a
            // transaction.
            ASSERT_EQ(d_trbegin("t", nullptr), DB_OKAY);
        }
        for (const char* c = r.setup; *c != '\0'; ++c) {
            // d_locktype takes a string, so the letter gets a terminator. For the row whose
            // request is '\0' the same construction below yields an empty string, which must be
            // refused as an invalid lock.
            const char lock[2] = {*c, 0};
            ASSERT_EQ(d_locktype(PERSON, lock, nullptr, CURR_DB), DB_OKAY);
        }
        const char lock[2] = {r.req, 0};
        // Created after the setup locks, so the text belongs to the tested request alone and a
        // granted one can be held to an empty report.
        StderrCapture err;
        EXPECT_EQ(d_locktype(PERSON, lock, nullptr, CURR_DB), r.status);
        const std::string text = err.text();
        if (r.loc != 0) {
            char want[16];
            // The location is padded to four digits: 116 gives TKNEV0116E, ten characters, which
            // fits the buffer with its terminator.
            std::snprintf(want, sizeof want, "TKNEV%04dE", r.loc);
            EXPECT_NE(text.find(want), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        EXPECT_EQ(lockstat_type(PERSON), r.after);
        // Back to nothing held.
        if (r.in_trans) {
            // Freeing is refused inside a transaction, so these rows end by abort, which drops the
            // locks along with the transaction.
            ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
        } else {
            ASSERT_EQ(d_freelocks(nullptr), DB_OKAY);
        }
        EXPECT_EQ(lockstat_type(PERSON), 'f');
        // Compared with as many zeros as there are files. A count left behind would not show in
        // the lock letter but would alter later requests.
        EXPECT_EQ(reads(), std::vector<int>(reads().size(), 0));
        EXPECT_EQ(excls(), std::vector<int>(excls().size(), 0));
    }
}

TEST_F(LocksShared, RequestNumbersAreChecked) {
    open_shared();
    struct row {
        int item;
        int status;
        const char* loc;
    };
    // The range of the number picks the error: 9999 is below the record range, 10003 and 20002 lie
    // one past the sample's last record and set, and 30001 and 30099 are in the key field range
    // without naming a key.
    const row rows[] = {
        {9999, DB_E_BAD_NUMBER, "TKNEV0113E"},
        {10003, DB_E_INVALID_RECORD, "TKNEV0111E"},
        {20002, DB_E_INVALID_SET, "TKNEV0110E"},
        {KEY_P_NAME + 1, DB_E_INVALID_FIELD, "TKNEV0109E"},  // "age" is no key
        {KEY_P_NAME + 99, DB_E_INVALID_FIELD, "TKNEV0109E"},
    };
    for (const row& r : rows) {
        const LOCK_REQUEST req = {r.item, 'r'};
        StderrCapture err;
        EXPECT_EQ(d_lockgroup(1, &req, nullptr, CURR_DB), r.status) << r.item;
        EXPECT_NE(err.text().find(r.loc), std::string::npos) << r.item;
    }
    StderrCapture err;
    // The single-key calls take the field number itself (1001) and not the 30000 form, and they
    // answer DB_E_NOT_KEY where the group call gives DB_E_INVALID_FIELD.
    EXPECT_EQ(d_lockkey(P_AGE, "r", nullptr, CURR_DB), DB_E_NOT_KEY);
    EXPECT_EQ(d_freekey(P_AGE, nullptr, CURR_DB), DB_E_NOT_KEY);
    char c = '?';
    EXPECT_EQ(d_lockstat_key(P_AGE, &c, nullptr, CURR_DB), DB_E_NOT_KEY);
    const std::string text = err.text();
    for (const char* loc : {"TKNEV0107E", "TKNEV0127E", "TKNEV0108E"}) {
        EXPECT_NE(text.find(loc), std::string::npos) << loc;
    }
    // Nothing was asked of the lock manager.
    EXPECT_EQ(kinds_since(3), std::vector<uint32_t>{});
}

TEST_F(LocksShared, ReadLocksAreCountedPerFileAndFreedWithTheLast) {
    open_shared();
    const size_t base = fake_.received().size();
    // PERSON: its data file and its key file.
    ASSERT_EQ(d_locktype(PERSON, "r", nullptr, CURR_DB), DB_OKAY);
    // ITEMS: owner PERSON (t.d01, held already) and member ITEM (t.d02).
    ASSERT_EQ(d_lockset(ITEMS, "r", nullptr, CURR_DB), DB_OKAY);
    // The key field: its key file, held already.
    ASSERT_EQ(d_lockkey(P_NAME, "r", nullptr, CURR_DB), DB_OKAY);
    // Lock requests wait for their answer, so the messages are recorded by now without settling.
    // Three calls gave two messages: the last one needed no file that was not already read-locked.
    auto got = since(base);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pairs(), (pairs{{ID_D01, 'r'}, {ID_K01, 'r'}}));
    EXPECT_EQ(got[1].pairs(), (pairs{{ID_D02, 'r'}}));
    // t.d01 is needed by PERSON and ITEMS, t.d02 by ITEMS, and t.k01 by PERSON and the key field,
    // which gives 2, 1, 2.
    EXPECT_EQ(reads(), (std::vector<int>{2, 1, 2, 0}));

    // A held lock cannot be freed inside a transaction; a free one not at all.
    StderrCapture err;
    // Read locks taken before the transaction are still held after its commit here, which is why
    // the frees further down have something to free.
    ASSERT_EQ(d_trbegin("t", nullptr), DB_OKAY);
    EXPECT_EQ(d_freetype(PERSON, nullptr, CURR_DB), DB_E_FREE_IN_TRANS);
    EXPECT_EQ(d_freelocks(nullptr), DB_E_FREE_IN_TRANS);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    // Two lock requests plus the two log messages of the commit. They must have arrived before mid
    // is taken, or late ones would be counted among the frees.
    settle(base + 4);  // the commit's log in use and done
    EXPECT_EQ(d_freetype(ITEM, nullptr, CURR_DB), DB_E_NOT_LOCKED);
    EXPECT_NE(err.text().find("TKNEV0130E"), std::string::npos);
    EXPECT_NE(err.text().find("TKNEV0136E"), std::string::npos);
    EXPECT_NE(err.text().find("TKNEV0131E"), std::string::npos);

    const size_t mid = fake_.received().size();
    // Takes t.d01 and t.k01 from 2 to 1 each, so no file loses its last reader and no message goes
    // out. The two frees that follow bring the counts to 0 and send one message apiece.
    ASSERT_EQ(d_freetype(PERSON, nullptr, CURR_DB), DB_OKAY);  // nothing left without a lock
    ASSERT_EQ(d_freekey(P_NAME, nullptr, CURR_DB), DB_OKAY);   // t.k01's last
    ASSERT_EQ(d_freeset(ITEMS, nullptr, CURR_DB), DB_OKAY);    // t.d01's and t.d02's last
    settle(mid + 2);
    got = since(mid);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, uint32_t(LM_FREE));
    EXPECT_EQ(got[0].pairs(), (pairs{{ID_K01, 'f'}}));
    EXPECT_EQ(got[1].pairs(), (pairs{{ID_D01, 'f'}, {ID_D02, 'f'}}));
    EXPECT_EQ(reads(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(lockstat_type(PERSON), 'f');
    EXPECT_EQ(lockstat_set(ITEMS), 'f');
}

TEST_F(LocksShared, ExclusiveOverReadDowngradesWhenFreed) {
    open_shared();
    ASSERT_EQ(d_lockset(ITEMS, "r", nullptr, CURR_DB), DB_OKAY);    // t.d01, t.d02
    ASSERT_EQ(d_locktype(PERSON, "x", nullptr, CURR_DB), DB_OKAY);  // t.d01, t.k01
    // t.d01 is asked for again although it is read-locked, because 'x' is stronger than what the
    // task holds on it.
    EXPECT_EQ(fake_.received().back().pairs(), (pairs{{ID_D01, 'x'}, {ID_K01, 'x'}}));
    // The exclusive lock leaves the read count of t.d01 at 1, the reader being ITEMS, and is
    // counted in excls() for both of PERSON's files.
    EXPECT_EQ(reads(), (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(excls(), (std::vector<int>{1, 0, 1, 0}));
    const size_t mid = fake_.received().size();
    ASSERT_EQ(d_freetype(PERSON, nullptr, CURR_DB), DB_OKAY);
    settle(mid + 1);
    // ITEMS still reads t.d01.
    EXPECT_EQ(fake_.received().back().pairs(), (pairs{{ID_D01, 'r'}, {ID_K01, 'f'}}));
    EXPECT_EQ(reads(), (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(excls(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(lockstat_set(ITEMS), 'r');
}

TEST_F(LocksShared, RefusalBringsTheGroupBackWithoutAReport) {
    open_shared();
    ASSERT_EQ(d_lockset(ALL, "r", nullptr, CURR_DB), DB_OKAY);  // t.d01
    // ALL's read lock is held before the group asks, so the rollback has to return to this state
    // and not to zero.
    const std::vector<int> before = reads();
    for (int32_t refusal : {LM_REFUSED, LM_REFUSED_DEADLOCK}) {
        fake_.script(LM_LOCK, lm_answer(LM_LOCK, refusal));
        const LOCK_REQUEST group[] = {{PERSON, 'r'}, {ITEMS, 'x'}, {KEY_P_NAME, 'r'}};
        StderrCapture err;
        EXPECT_EQ(d_lockgroup(3, group, nullptr, CURR_DB), DB_UNAVAILABLE) << refusal;
        // A refusal is an ordinary outcome that the caller may retry, so it gives a status and no
        // error report.
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(lockstat_type(PERSON), 'f');
        EXPECT_EQ(lockstat_set(ITEMS), 'f');
        EXPECT_EQ(lockstat_set(ALL), 'r');
        EXPECT_EQ(reads(), before);
        EXPECT_EQ(excls(), std::vector<int>(excls().size(), 0));
    }
    // One packet for the whole group, each file once at its strongest.
    const lm_message last = fake_.received().back();
    // t.d01 is read-locked through ALL, so PERSON adds just t.k01. ITEMS then asks 'x' for t.d01
    // and t.d02, and the key field finds t.k01 already in the packet, which leaves three pairs for
    // three requests.
    EXPECT_EQ(last.pairs(), (pairs{{ID_K01, 'r'}, {ID_D01, 'x'}, {ID_D02, 'x'}}));

    // A transition error part-way leaves the group as it was too.
    const LOCK_REQUEST bad[] = {{PERSON, 'r'}, {ALL, 'r'}};
    StderrCapture err;
    // PERSON passes its check first, then ALL fails because it is already read-locked, so the step
    // made for PERSON has to be undone.
    EXPECT_EQ(d_lockgroup(2, bad, nullptr, CURR_DB), DB_E_ALREADY_LOCKED);
    EXPECT_EQ(lockstat_type(PERSON), 'f');
}

TEST_F(LocksShared, BusyCheckpointAndRecoveryAnswersAreHandledAndTheRequestSentAgain) {
    open_shared();
    mem_.put("empty.log", std::vector<uint8_t>(6, 0));
    const size_t base = fake_.received().size();
    // The scripted answers are used in order, one per LM_LOCK request, and the request after the
    // third is granted by default.
    fake_.script(LM_LOCK, lm_answer(LM_LOCK, LM_BUSY));
    fake_.script(LM_LOCK, lm_answer(LM_LOCK, LM_DO_CHECKPOINT));
    fake_.script(LM_LOCK, lm_answer(LM_LOCK, LM_RECOVER, 0, {}, 1, "empty.log"));
    StderrCapture err;
    ASSERT_EQ(d_locktype(PERSON, "r", nullptr, CURR_DB), DB_OKAY);
    // Busy leads straight to the second request. The checkpoint answer puts LM_CHECKPOINT_DONE
    // before the third, and the recovery runs without a message of its own before the fourth,
    // which is granted.
    EXPECT_EQ(kinds_since(base), (std::vector<uint32_t>{LM_LOCK, LM_LOCK, LM_CHECKPOINT_DONE, LM_LOCK, LM_LOCK}));
    EXPECT_NE(err.text().find("Auto-recovery of empty.log"), std::string::npos);
    EXPECT_EQ(lockstat_type(PERSON), 'r');
    // Any other answer ends the exchange.
    fake_.script(LM_LOCK, lm_answer(LM_LOCK, -9));
    // An unknown status is not retried: the call fails and the set must be back at 'f'.
    EXPECT_EQ(d_lockset(ITEMS, "r", nullptr, CURR_DB), DB_E_LOCKMGR_SYNC);
    EXPECT_EQ(lockstat_set(ITEMS), 'f');
}

TEST_F(LocksShared, CheckpointAskedForInsideAJournalledTransactionWaitsForItsEnd) {
    open_shared();
    ASSERT_EQ(d_on_opt(DB_OPT_JOURNAL, nullptr), DB_OKAY);
    ASSERT_EQ(d_trbegin("t", nullptr), DB_OKAY);
    ASSERT_EQ(d_locktype(PERSON, "w", nullptr, CURR_DB), DB_OKAY);
    const person p = make_person("cy", 3);
    // The transaction now has a change of its own, so the checkpoint that the next answer asks for
    // meets unfinished work.
    ASSERT_EQ(d_fillnew(PERSON, &p, nullptr, CURR_DB), DB_OKAY);
    const size_t base = fake_.received().size();
    fake_.script(LM_LOCK, lm_answer(LM_LOCK, LM_DO_CHECKPOINT));
    StderrCapture err;
    // The lock request is given up and not sent again: the client reports the checkpoint as
    // failed, marks it pending and returns the journal error.
    EXPECT_EQ(d_lockset(ITEMS, "r", nullptr, CURR_DB), DB_E_JOURNAL);
    EXPECT_NE(err.text().find("TKNEV0500E *** recdb database error -925"), std::string::npos);
    settle(base + 2);
    EXPECT_EQ(kinds_since(base), (std::vector<uint32_t>{LM_LOCK, LM_CHECKPOINT_FAILED}));
    EXPECT_TRUE(dbe_task()->checkpoint_pending);
    EXPECT_EQ(lockstat_set(ITEMS), 'f');
    // The transaction goes on; its end asks for the checkpoint again.
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    EXPECT_FALSE(dbe_task()->checkpoint_pending);
    settle(base + 3);
    // The checkpoint request is the first message the commit sends after LM_CHECKPOINT_FAILED.
    // at() throws if it has not arrived, which matters because a failed settle() does not end the
    // test.
    EXPECT_EQ(since(base).at(2).kind, uint32_t(LM_CHECKPOINT));
}

TEST_F(LocksShared, RecoveryThatFailsInsideAnExchangeEndsTheProcess) {
    // The fake answers from a thread, and a forked child would not have that thread. The
    // threadsafe style starts the test program anew for the child, which runs this test from its
    // beginning with its own server.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open_shared();
    fake_.script(LM_LOCK, lm_answer(LM_LOCK, LM_RECOVER, 0, {}, 1, "missing.log"));
    // The pattern is matched against the child's error output, so the recovery must have been
    // announced before the process ended.
    EXPECT_DEATH(d_locktype(PERSON, "r", nullptr, CURR_DB), "Auto-recovery of missing.log");
}

TEST_F(LocksShared, GrantWithFileCountersReachesThePageCache) {
    open_shared();
    // Entries of three words: identity, known and new counter. {1, 5, 6} stores 6 for file 0 and
    // {3, 0, 2} stores 2 for file 2, so identities are turned into file positions. 99 belongs to
    // no open file and must not disturb the grant.
    fake_.script(LM_LOCK, lm_answer(LM_LOCK, 0, 1, {ID_D01, 5, 6, ID_K01, 0, 2, 99, 1, 1}, 3));
    ASSERT_EQ(d_locktype(PERSON, "r", nullptr, CURR_DB), DB_OKAY);
    const std::vector<uint32_t>& changes = dbe_task()->file_changes;
    EXPECT_EQ(changes.at(0), 6u);
    EXPECT_EQ(changes.at(2), 2u);
    // A count the answer cannot hold is out of step.
    std::vector<uint8_t> lying = lm_answer(LM_LOCK, 0, 1);
    // Byte 16 lies in the entry count, which now says 50 while no entries follow. The client has
    // to check the count against the length before reading entries.
    lying[16] = 50;
    fake_.script(LM_LOCK, lying);
    EXPECT_EQ(d_lockset(ITEMS, "r", nullptr, CURR_DB), DB_E_LOCKMGR_SYNC);
}

TEST_F(LocksShared, CommitHoldsTheWriteLocksThenFreesOrKeepsThem) {
    open_shared();
    ASSERT_EQ(d_lockset(ALL, "r", nullptr, CURR_DB), DB_OKAY);  // t.d01 read
    ASSERT_EQ(d_trbegin("t1", nullptr), DB_OKAY);
    size_t base = fake_.received().size();
    ASSERT_EQ(d_locktype(PERSON, "w", nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_locktype(ITEM, "i", nullptr, CURR_DB), DB_OKAY);
    // Marks PERSON to be kept at commit. It sends nothing and changes no count: the next message
    // is the one d_trend sends.
    ASSERT_EQ(d_locktype(PERSON, "k", nullptr, CURR_DB), DB_OKAY);
    // The write lock on PERSON puts -1 on t.d01 and t.k01, replacing the read count that ALL had
    // given t.d01, and the intent on ITEM puts -2 on t.d02.
    EXPECT_EQ(reads(), (std::vector<int>{-1, -2, -1, 0}));
    const person p = make_person("bo", 2);
    ASSERT_EQ(d_fillnew(PERSON, &p, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    // Two requests from the calls above and four messages from the commit: the intent raised to a
    // write lock, log in use, log done, and the release. The release comes last so that the files
    // stay locked until the log is finished with.
    settle(base + 6);
    const auto got = since(base);
    ASSERT_EQ(kinds_since(base),
              (std::vector<uint32_t>{LM_LOCK, LM_LOCK, LM_LOCK, LM_LOG_IN_USE, LM_LOG_DONE, LM_FREE}));
    EXPECT_EQ(got[0].pairs(), (pairs{{ID_D01, 'w'}, {ID_K01, 'w'}}));
    EXPECT_EQ(got[1].pairs(), (pairs{{ID_D02, 'i'}}));
    // Before the commit point the intent becomes a write lock.
    EXPECT_EQ(got[2].pairs(), (pairs{{ID_D02, 'w'}}));
    EXPECT_EQ(got[3].text(), dbe_task()->dblog);
    // PERSON was kept: its files stay read-locked; ITEM's file is freed.
    EXPECT_EQ(got[5].pairs(), (pairs{{ID_D01, 'r'}, {ID_D02, 'f'}, {ID_K01, 'r'}}));
    EXPECT_EQ(reads(), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(lockstat_type(PERSON), 'r');
    EXPECT_EQ(lockstat_type(ITEM), 'f');
    // The keep marks belong to one transaction and have to be gone after it, or a later commit
    // would hold on to locks nobody asked to keep.
    EXPECT_EQ(dbe_task()->kept_locks, std::vector<int>(dbe_task()->kept_locks.size(), 0));

    // The commit reached the files: another transaction finds the record.
    ASSERT_EQ(d_keyfind(P_NAME, "bo", nullptr, CURR_DB), DB_OKAY);
}

TEST_F(LocksShared, AbortFreesEveryLock) {
    open_shared();
    ASSERT_EQ(d_lockset(ITEMS, "r", nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_trbegin("t1", nullptr), DB_OKAY);
    ASSERT_EQ(d_locktype(PERSON, "w", nullptr, CURR_DB), DB_OKAY);
    const size_t base = fake_.received().size();
    // Unlike the commits above, an abort also gives up the read lock on ITEMS that was taken
    // before the transaction began.
    ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
    settle(base + 1);
    EXPECT_EQ(kinds_since(base), (std::vector<uint32_t>{LM_FREE}));
    // One message covers both locks. t.d01 is shared by PERSON and ITEMS but appears once, and
    // t.d02 comes last as the file that ITEMS adds.
    EXPECT_EQ(fake_.received().back().pairs(), (pairs{{ID_D01, 'f'}, {ID_K01, 'f'}, {ID_D02, 'f'}}));
    EXPECT_EQ(lockstat_type(PERSON), 'f');
    EXPECT_EQ(lockstat_set(ITEMS), 'f');
    EXPECT_EQ(reads(), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(LocksShared, CloseFreesTheLocksBeforeLeaving) {
    open_shared();
    ASSERT_EQ(d_locktype(PERSON, "r", nullptr, CURR_DB), DB_OKAY);
    const size_t base = fake_.received().size();
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    // Neither message is answered, so the test waits for the end of the connection, by which time
    // both have been read.
    ASSERT_TRUE(fake_.wait_disconnected());
    EXPECT_EQ(kinds_since(base), (std::vector<uint32_t>{LM_FREE, LM_CLOSE}));
    EXPECT_EQ(since(base)[0].pairs(), (pairs{{ID_D01, 'f'}, {ID_K01, 'f'}}));
}

TEST_F(LocksShared, TimeoutAndCheckpointGoToTheLockManager) {
    open_shared();
    const size_t base = fake_.received().size();
    ASSERT_EQ(d_locktimeout(30, nullptr), DB_OKAY);
    ASSERT_EQ(d_chkpoint(nullptr), DB_OKAY);
    // Both calls return without waiting for an answer, so the messages are awaited before their
    // contents are looked at.
    settle(base + 2);
    const auto got = since(base);
    EXPECT_EQ(got[0].kind, uint32_t(LM_SET_TIMEOUT));
    EXPECT_EQ(got[0].word(16), 30u);
    EXPECT_EQ(got[1].kind, uint32_t(LM_CHECKPOINT));
    EXPECT_EQ(dbe_task()->lock_timeout, 30);
}

TEST_F(LocksShared, LockBitTakesAWriteLockOutsideATransaction) {
    open_shared();
    // The system record is current after the open.
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_CLEAR);
    const size_t base = fake_.received().size();
    // Outside a transaction the call brings its own lock: it write-locks the record's data file,
    // changes the bit and frees the file again, leaving no lock counted in the task.
    ASSERT_EQ(d_lockbit_set(nullptr, CURR_DB), DB_OKAY);
    settle(base + 2);
    EXPECT_EQ(kinds_since(base), (std::vector<uint32_t>{LM_LOCK, LM_FREE}));
    EXPECT_EQ(since(base)[0].pairs(), (pairs{{ID_D01, 'w'}}));
    EXPECT_EQ(since(base)[1].pairs(), (pairs{{ID_D01, 'f'}}));
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_SET);
    EXPECT_EQ(d_lockbit_set(nullptr, CURR_DB), DB_LOCK_BIT_SET);
    EXPECT_EQ(reads(), (std::vector<int>{0, 0, 0, 0}));

    // Refused: 5, and the bit is left alone.
    fake_.script(LM_LOCK, lm_answer(LM_LOCK, LM_REFUSED));
    // The refusal hits the call's own write lock, so the file is not written and the bit can still
    // be read as set.
    EXPECT_EQ(d_lockbit_clear(nullptr, CURR_DB), DB_UNAVAILABLE);
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_SET);

    // Inside a transaction clearing needs the file write-locked.
    ASSERT_EQ(d_trbegin("t", nullptr), DB_OKAY);
    StderrCapture err;
    // In a transaction the call takes no lock by itself and expects the caller to hold one. After
    // the abort the same call succeeds, since it may lock for itself again.
    EXPECT_EQ(d_lockbit_clear(nullptr, CURR_DB), DB_E_NOT_LOCKED);
    EXPECT_NE(err.text().find("TKNEV0142E"), std::string::npos);
    ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
    ASSERT_EQ(d_lockbit_clear(nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_lockbit_test(nullptr, CURR_DB), DB_LOCK_BIT_CLEAR);
}

TEST_F(LocksShared, ExclusiveModeUsesTheLockManagerButLocksAnswerAtOnce) {
    // open_shared() is not used because it insists on open_state 1, while an exclusive open gives
    // 2.
    ASSERT_EQ(d_open("tdb", "x", nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->open_state, 2);
    const auto got = fake_.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].word(20), uint32_t('x'));
    EXPECT_EQ(d_locktype(PERSON, "x", nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(lockstat_type(PERSON), 'f');
    // Still the three messages of the open: the lock call was answered inside the client and, as
    // in one-user mode, left the status at 'f'.
    EXPECT_EQ(fake_.received().size(), 3u);
}

}  // namespace

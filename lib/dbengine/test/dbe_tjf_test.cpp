// The transaction journal: what a commit leaves on disk, what the
// roll-forward replays after a power cut (committed transactions only, up to
// a cut entry, inside the working directory), the checkpoint, the header lock
// and the checkpoint limit.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_tjf.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::le32;
using dbe_testing::MemEngine;
using dbe_testing::StderrCapture;
using dbe_testing::StdoutCapture;

constexpr const char* kTjf = "recdb.tjf";
constexpr const char* kTcf = "recdb.tcf";

// --- Journal images built by hand -------------------------------------------------

struct journal_image {
    // Entries back to back, without the file header; offsets returned by the methods count from
    // here.
    std::vector<uint8_t> entries;
    // Highest number added so far, not the latest, since tests interleave transactions and may
    // start 3 before 2.
    uint32_t last = 0;

    // Returns where the new entry begins within entries, which lets a test work out how many bytes
    // follow from there.
    size_t add(uint32_t n, uint16_t type, const std::vector<uint8_t>& body = {}) {
        const size_t at = entries.size();
        const std::vector<uint8_t> e = tjf_entry_bytes(n, type, body.data(), body.size());
        entries.insert(entries.end(), e.begin(), e.end());
        last = std::max(last, n);
        return at;
    }
    size_t start(uint32_t n) { return add(n, TJF_START, {0, 0, 0, 0}); }
    // The body is an 8-byte prefix and then the new bytes. Five bytes of data give 12 (entry
    // header) + 8 + 5 = 25, stored as 26.
    size_t change(uint32_t n, uint32_t offset, uint16_t file, std::string_view bytes) {
        std::vector<uint8_t> b(8);
        dbe_put_u32(b.data(), offset);
        dbe_put_u16(b.data() + 4, file);
        dbe_put_u16(b.data() + 6, 1);
        b.insert(b.end(), bytes.begin(), bytes.end());
        return add(n, TJF_ENTRY_CHANGE, b);
    }
    // Each pair maps a file number, as used in the change entries, to a slot in the file list. The
    // body is a count and four bytes per pair, so two pairs make an entry of 12 + 2 + 8 = 22
    // bytes.
    size_t files(uint32_t n, const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
        std::vector<uint8_t> b(2 + 4 * pairs.size());
        dbe_put_u16(b.data(), uint16_t(pairs.size()));
        for (size_t i = 0; i < pairs.size(); ++i) {
            dbe_put_u16(b.data() + 2 + 4 * i, pairs[i].first);
            dbe_put_u16(b.data() + 4 + 4 * i, pairs[i].second);
        }
        return add(n, TJF_ENTRY_FILES, b);
    }
    size_t commit(uint32_t n) { return add(n, TJF_ENTRY_COMMIT); }
    size_t abort(uint32_t n) { return add(n, TJF_ENTRY_ABORT); }

    // The header (its length as given, or the end of the entries) and the
    // entries, the last cut bytes left out.
    std::vector<uint8_t> image(size_t cut = 0) const {
        // The length covers all entries even when some bytes are cut, which is how a file shorter
        // than its header claims is made. Apart from the length and the last number the values are
        // zero, so what was committed has to be found from the entries themselves.
        std::vector<uint8_t> b = tjf_header_bytes(uint32_t(TJF_HDR_SIZE + entries.size()), 0, last, 0, 0);
        b.insert(b.end(), entries.begin(), entries.end() - long(cut));
        return b;
    }
};

// A name's position in the vector is its slot, the second number in the pairs given to
// journal_image::files.
std::vector<uint8_t> tcf_image(const std::vector<std::string>& names) {
    std::vector<uint8_t> list;
    for (const std::string& n : names) {
        const std::vector<uint8_t> e = tcf_entry_bytes(n);
        list.insert(list.end(), e.begin(), e.end());
    }
    std::vector<uint8_t> b = tcf_header_bytes(uint32_t(TCF_HDR_SIZE + list.size()));
    b.insert(b.end(), list.begin(), list.end());
    return b;
}

// --- The fixture: the journal over a file table of its own --------------------

class Journal : public MemEngine {
protected:
    // No database is opened here: the tests call the journal directly, on a file table filled by
    // hand. The base runs first, so that it saves the options before the journal option is added
    // to them.
    void SetUp() override {
        MemEngine::SetUp();
        ctx_ = dbe_task();
        ctx_->tjf_name = kTjf;
        ctx_->tcf_name = kTcf;
        ctx_->options |= DB_OPT_JOURNAL;
        ctx_->largest_page = 512;
        // No wait between lock attempts, or the test that exhausts them all would be slow.
        ctx_->tjf.lock_pause_ms = 0;
        set_files({"a.dat", "b.dat"});
    }

    void TearDown() override {
        // The journal is closed while the files in memory are still installed, and the hand-made
        // file table and transaction are removed before the base calls d_close, as no d_open set
        // them up.
        tjf_close();
        ctx_->files.clear();
        ctx_->options &= ~DB_OPT_JOURNAL;
        ctx_->trans_id[0] = '\0';
        ctx_->dbwdir.clear();
        MemEngine::TearDown();
    }

    // Database files of 2048 zero bytes, on disk.
    void set_files(const std::vector<std::string>& names) {
        // A name's index becomes the file number that change() takes. Names get the working
        // directory in front, so a test that sets dbwdir must do so before calling this.
        ctx_->files.clear();
        for (const std::string& n : names) {
            dbe_file_entry f;
            f.name = ctx_->dbwdir + n;
            mem_.put(f.name, std::vector<uint8_t>(2048, 0));
            ctx_->files.push_back(f);
        }
    }

    void begin() {
        // A non-empty id is what marks a transaction as open. No number is taken yet; that happens
        // with the first change, so begin() succeeds even while another descriptor holds the
        // header lock.
        std::strcpy(ctx_->trans_id, "t");
        ASSERT_EQ(tjf_reset(), DB_OKAY);
    }

    // Only journals the change. The database file itself is not written, so a test finds the bytes
    // there only after a replay or a write of its own.
    int change(int file, int64_t offset, std::string_view bytes) {
        return tjf_add_change(file, offset, bytes.data(), int(bytes.size()), 1);
    }

    void commit() {
        // The files entry has to come before the commit entry: tjf_commit ends the process when a
        // changed file has not been listed. A failed assertion here leaves only this helper, with
        // the transaction still marked as open.
        ASSERT_EQ(tjf_files(), DB_OKAY);
        ASSERT_EQ(tjf_commit(), DB_OKAY);
        ctx_->trans_id[0] = '\0';
    }

    // A power cut: what was not forced to disk is gone, and so is every
    // descriptor.
    void crash() {
        mem_.drop_unsynced();
        // The descriptors are dropped without a close, as a dead process would leave them. The
        // buffer and the number go too, so that the roll-forward that follows can draw only on
        // what is on disk.
        ctx_->tjf.tjf_fd = ctx_->tjf.tcf_fd = -1;
        ctx_->tjf.buf.clear();
        ctx_->tjf.number = 0;
        ctx_->trans_id[0] = '\0';
    }

    // With durable set, only bytes forced to disk are read; otherwise written bytes count as well.
    // A file that is too short gives a marker that matches no expected text, instead of a read
    // past its end.
    std::string text_at(const std::string& path, size_t offset, size_t n, bool durable = false) {
        const std::vector<uint8_t> b = durable ? mem_.durable_bytes(path) : mem_.bytes(path);
        if (b.size() < offset + n) {
            return "<short>";
        }
        return std::string(b.begin() + long(offset), b.begin() + long(offset + n));
    }

    db_task_ctx* ctx_ = nullptr;
};

// --- Formats --------------------------------------------------------------------------

TEST(JournalFormat, FileListEntries) {
    struct row {
        const char* name;
        uint16_t length;
        uint16_t checksum;
        size_t size;
    };
    // The length counts the closing NUL, and the size is 4 + length rounded up to even: 4 + 3 = 7
    // becomes 8 for "ab". The checksum grows by each character's code: 0xBF50 for "a", plus 0x62
    // for 'b' is 0xBFB2, plus 0x63 for 'c' is 0xC015.
    for (const row& r : {row{"ab", 3, 0xBFB2, 8}, row{"a", 2, 0xBF50, 6}, row{"abc", 4, 0xC015, 8}}) {
        const std::vector<uint8_t> e = tcf_entry_bytes(r.name);
        ASSERT_EQ(e.size(), r.size) << r.name;
        EXPECT_EQ(dbe_get_u16(e.data()), r.length) << r.name;
        EXPECT_EQ(dbe_get_u16(e.data() + 2), r.checksum) << r.name;
        // Read as a C string, so this also needs the NUL to be stored after the name.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data() + 4)), r.name);
    }
}

TEST(JournalFormat, EntryChecksums) {
    // Commit of transaction 1: body checksum 0x1EAF (no body), header
    // checksum 1 + 12 + 4 + 0x1EAF + 7855.
    const std::vector<uint8_t> e = tjf_entry_bytes(1, TJF_ENTRY_COMMIT, nullptr, 0);
    ASSERT_EQ(e.size(), 12u);
    EXPECT_EQ(dbe_get_u16(e.data() + 4), 12);
    EXPECT_EQ(dbe_get_u16(e.data() + 8), 0x1EAF);
    EXPECT_EQ(dbe_get_u16(e.data() + 10), 0x3D6F);
    // An odd length is stored padded to an even size; only the low 16 bits
    // of the number count.
    const uint8_t body[] = {1, 2, 3};
    const std::vector<uint8_t> f = tjf_entry_bytes(0x10002, TJF_ENTRY_CHANGE, body, sizeof body);
    ASSERT_EQ(f.size(), 16u);
    // The length field keeps the true 12 + 3 = 15, while the entry takes 16 bytes; a reader has to
    // round up to find the next entry.
    EXPECT_EQ(dbe_get_u16(f.data() + 4), 15);
    EXPECT_EQ(dbe_get_u16(f.data() + 8), 0x1EAF + 6);
    // In numbers, 2 + 15 + 2 + 7861 + 7855 = 15735: the number's low half, the unpadded length,
    // the type, the body checksum and the constant.
    EXPECT_EQ(dbe_get_u16(f.data() + 10), uint16_t(2 + 15 + 2 + 0x1EAF + 6 + 7855));
}

// --- Writing ------------------------------------------------------------------------------

TEST_F(Journal, NothingWithoutTheOptionOrOutsideATransaction) {
    struct row {
        bool option;
        bool in_transaction;
    };
    // Each row lacks one of the two conditions, so journaling needs both. The calls still return
    // DB_OKAY, which lets callers make them without checking the conditions first, and no journal
    // file is even created.
    for (const row r : {row{false, true}, row{true, false}}) {
        ctx_->options = r.option ? ctx_->options | DB_OPT_JOURNAL : ctx_->options & ~DB_OPT_JOURNAL;
        std::strcpy(ctx_->trans_id, r.in_transaction ? "t" : "");
        EXPECT_EQ(change(0, 600, "hello"), DB_OKAY);
        EXPECT_EQ(tjf_files(), DB_OKAY);
        EXPECT_EQ(tjf_commit(), DB_OKAY);
        EXPECT_EQ(tjf_number(), 0u);
        EXPECT_FALSE(mem_.has(kTjf));
        EXPECT_FALSE(mem_.has(kTcf));
    }
}

TEST_F(Journal, NumberAfterTheLastIsOne) {
    // One past 0xFFFFFFFF would wrap to 0, but 0 is what tjf_number() gives when no transaction
    // has a number, so counting resumes at 1.
    mem_.put(kTjf, tjf_header_bytes(TJF_HDR_SIZE, 0, 0xFFFFFFFF, 0, 0));
    begin();
    ASSERT_EQ(change(0, 600, "x"), DB_OKAY);
    EXPECT_EQ(tjf_number(), 1u);
    // The header's last number, at offset 16, is updated as soon as the number is taken and does
    // not wait for the commit.
    EXPECT_EQ(uint32_t(le32(mem_.bytes(kTjf), 16)), 1u);
}

TEST_F(Journal, CommitForcesTheTransactionToDisk) {
    begin();
    ASSERT_EQ(change(0, 600, "hello"), DB_OKAY);
    ASSERT_EQ(change(1, 1000, "world"), DB_OKAY);
    EXPECT_EQ(tjf_number(), 1u);
    commit();
    EXPECT_EQ(tjf_number(), 0u);

    const std::vector<uint8_t> j = mem_.durable_bytes(kTjf);
    ASSERT_EQ(j, mem_.bytes(kTjf));
    // The file is filled up to whole blocks of 4096 bytes, so its size says nothing about where
    // the entries end; the length at offset 8 of the header does.
    EXPECT_EQ(j.size() % 4096, 0u);
    // START 16, two changes 20 + 5 (+1 padding) each, files 14 + 8, commit 12.
    EXPECT_EQ(le32(j, 8), 28 + 16 + 26 + 26 + 22 + 12);
    EXPECT_EQ(le32(j, 12), le32(j, 8));  // committed length
    EXPECT_EQ(le32(j, 16), 1);           // last number
    EXPECT_EQ(le32(j, 24), 1);           // last committed number
    std::vector<uint8_t> tcf = mem_.durable_bytes(kTcf);
    // Cut to the length in the list's own header, so that anything stored behind the last name
    // stays out of the comparison.
    tcf.resize(size_t(le32(tcf, 8)));
    EXPECT_EQ(tcf, tcf_image({"a.dat", "b.dat"}));

    // A second transaction on a listed file keeps the list as it is.
    begin();
    ASSERT_EQ(change(0, 700, "again"), DB_OKAY);
    commit();
    EXPECT_EQ(le32(mem_.bytes(kTcf), 8), int32_t(tcf.size()));
    EXPECT_EQ(le32(mem_.bytes(kTjf), 24), 2);

    struct row {
        uint32_t number;
        int status;
    };
    // Number 0 counts as committed although no transaction bears it; 3 was never begun and is not
    // found.
    for (const row r : {row{0, DB_OKAY}, row{1, DB_OKAY}, row{2, DB_OKAY}, row{3, DB_NOT_FOUND}}) {
        EXPECT_EQ(tjf_txn_status(r.number), r.status) << r.number;
    }
}

TEST_F(Journal, SuspiciousJournalLengthRefused) {
    std::vector<uint8_t> j = tjf_header_bytes(TJF_HDR_SIZE, 0, 0, 0, 0);
    // 4000 bytes is neither a bare header nor a whole number of 4096-byte blocks, the sizes a
    // journal has in the other tests that write to one.
    j.resize(4000, 0);
    mem_.put(kTjf, j);
    begin();
    // The change is still accepted; the length is refused at the abort, which is why the capture
    // starts only after this line.
    ASSERT_EQ(change(0, 600, "hello"), DB_OKAY);
    StderrCapture err;
    EXPECT_EQ(tjf_abort(), DB_E_JOURNAL);
    EXPECT_NE(err.text().find("TKNEV0210E"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("suspicious length (4000)"), std::string::npos) << err.text();
}

TEST_F(Journal, WriteFailuresAreReported) {
    struct row {
        const char* what;
        dbe_fault_io::op op;
        bool short_write;
        int status;
    };
    for (const row& r : {row{"short write", dbe_fault_io::PWRITE, true, DB_E_NO_SPACE},
                         row{"disk full", dbe_fault_io::PWRITE, false, DB_E_NO_SPACE},
                         row{"failed sync", dbe_fault_io::FSYNC, false, DB_E_WRITE}}) {
        begin();
        ASSERT_EQ(change(0, 600, "hello"), DB_OKAY);
        // Both earlier steps succeed before a fault is set, so the failure falls in the commit.
        // Naming the journal's path keeps the fault away from other files.
        ASSERT_EQ(tjf_files(), DB_OKAY);
        if (r.short_write) {
            io_.short_write(0, 1, kTjf);
        } else {
            io_.fail(r.op, r.op == dbe_fault_io::PWRITE ? ENOSPC : EIO, 1, kTjf);
        }
        StderrCapture err;
        EXPECT_EQ(tjf_commit(), r.status) << r.what;
        io_.clear_faults();
        // The commit() helper, which would end the transaction, is not used here, so it is done by
        // hand; begin() then resets the journal state for the next row.
        ctx_->trans_id[0] = '\0';
    }
}

TEST_F(Journal, MarkedFileAtCommitEndsTheProcess) {
    begin();
    ASSERT_EQ(change(0, 600, "hello"), DB_OKAY);
    // The files entry was never written: the journal cannot name the file.
    EXPECT_DEATH(tjf_commit(), "journal inconsistency");
}

TEST_F(Journal, HeaderLockHeldElsewhere) {
    // Creates the journal file, which the open below cannot do without O_CREAT.
    ASSERT_EQ(tjf_open(), DB_OKAY);
    const int other = mem_.open(kTjf, O_RDWR, 0);
    ASSERT_GE(other, 0);
    // The second descriptor goes straight to mem_, past the counting layer, so the lock calls
    // counted below are the engine's alone.
    ASSERT_EQ(mem_.lock(other, 0, TJF_HDR_SIZE, true), 0);
    begin();
    io_.reset_counts();
    {
        StderrCapture err;
        EXPECT_EQ(change(0, 600, "hello"), DB_E_TAF_ACCESS);
        EXPECT_NE(err.text().find("TKNEV0216E"), std::string::npos) << err.text();
    }
    // A first attempt and 60 more before giving up.
    EXPECT_EQ(io_.calls(dbe_fault_io::LOCK), 61);
    ASSERT_EQ(mem_.lock(other, 0, TJF_HDR_SIZE, false), 0);
    // The failed attempt does not spoil the transaction: the same change goes through once the
    // lock is free, without another begin().
    EXPECT_EQ(change(0, 600, "hello"), DB_OKAY);
    mem_.close(other);
}

TEST_F(Journal, ReachingTheLimitAsksForACheckpoint) {
    struct row {
        uint32_t limit;
        bool pending;
    };
    // One transaction here holds just 16 + 26 + 18 + 12 = 72 bytes of entries. It is the file's
    // size in whole blocks that meets the limit of 4096, and reaching the limit is enough.
    for (const row r : {row{8192, false}, row{4096, true}}) {
        ctx_->tjf_limit = r.limit;
        // Cleared for each row, so that the value checked comes from this row's commit.
        ctx_->checkpoint_pending = false;
        begin();
        ASSERT_EQ(change(0, 600, "hello"), DB_OKAY);
        commit();
        EXPECT_EQ(ctx_->checkpoint_pending, r.pending) << r.limit;
    }
}

// --- Roll-forward -------------------------------------------------------------------

TEST_F(Journal, CommittedTransactionReplayedAfterACrash) {
    begin();
    ASSERT_EQ(change(0, 600, "hello"), DB_OKAY);
    ASSERT_EQ(change(1, 1000, "world"), DB_OKAY);
    commit();
    crash();
    // Shows that the commit alone put nothing into the database file; what is found there later
    // must come from the journal.
    ASSERT_EQ(text_at("a.dat", 600, 5), std::string(5, '\0'));

    StdoutCapture out;
    ASSERT_EQ(tjf_rollforward(true), DB_OKAY);
    // Read as durable bytes: the replay has to force the database files to disk, because the
    // journal that could repeat it is emptied afterwards.
    EXPECT_EQ(text_at("a.dat", 600, 5, true), "hello");
    EXPECT_EQ(text_at("b.dat", 1000, 5, true), "world");
    // Both files emptied, the number kept.
    EXPECT_EQ(mem_.durable_bytes(kTjf), tjf_header_bytes(TJF_HDR_SIZE, 0, 1, 1, 0));
    EXPECT_EQ(mem_.durable_bytes(kTcf), tcf_header_bytes(TCF_HDR_SIZE));
    const std::string text = out.text();
    EXPECT_NE(text.find("TKNEV0532I Rollforward recovery using \"recdb.tjf\" started "), std::string::npos) << text;
    EXPECT_NE(text.find("TKNEV0605I Rollforward recovery using \"recdb.tjf\" finished "), std::string::npos) << text;

    // The next transaction numbers on from there.
    begin();
    ASSERT_EQ(change(0, 600, "x"), DB_OKAY);
    EXPECT_EQ(tjf_number(), 2u);
}

TEST_F(Journal, OnlyCommittedTransactionsReplayed) {
    // 1 aborted, 2 never ended, 3 committed, interleaved; 4 committed after
    // 3 over the same bytes.
    journal_image j;
    // Starts come in the order 1, 3, 2: numbers need not ascend within the journal, and entries
    // belong together by number, not by position.
    j.start(1);
    j.start(3);
    j.change(1, 600, 0, "one");
    j.change(3, 700, 0, "three");
    j.start(2);
    j.change(2, 800, 0, "two");
    j.files(1, {{0, 0}});
    j.abort(1);
    j.files(3, {{0, 0}});
    j.commit(3);
    j.start(4);
    j.change(4, 702, 0, "FOUR");
    j.files(4, {{0, 0}});
    j.commit(4);
    // A files entry without a commit after it does not make transaction 2 count.
    j.files(2, {{0, 0}});
    mem_.put(kTjf, j.image());
    mem_.put(kTcf, tcf_image({"a.dat"}));

    struct row {
        uint32_t number;
        int status;
    };
    // Asked before the roll-forward, which empties the journal. Aborted, unfinished and unknown
    // numbers all give the same answer.
    for (const row r : {row{0, DB_OKAY}, row{1, DB_NOT_FOUND}, row{2, DB_NOT_FOUND}, row{3, DB_OKAY}, row{4, DB_OKAY},
                        row{9, DB_NOT_FOUND}}) {
        EXPECT_EQ(tjf_txn_status(r.number), r.status) << r.number;
    }

    StdoutCapture out;
    ASSERT_EQ(tjf_rollforward(true), DB_OKAY);
    EXPECT_EQ(text_at("a.dat", 600, 3), std::string(3, '\0'));
    // Transaction 3 writes "three" at 700 and 4 then writes "FOUR" at 702, leaving "th" and
    // "FOUR". The other order would give "three" followed by "R".
    EXPECT_EQ(text_at("a.dat", 700, 6), "thFOUR");
    EXPECT_EQ(text_at("a.dat", 800, 3), std::string(3, '\0'));
}

TEST_F(Journal, CheckOnlyRollForwardWritesNothing) {
    journal_image j;
    j.start(1);
    j.change(1, 600, 0, "hello");
    j.files(1, {{0, 0}});
    j.commit(1);
    mem_.put(kTjf, j.image());
    mem_.put(kTcf, tcf_image({"a.dat"}));
    // With false the journal is read and checked but not applied, and it is not emptied either, so
    // a real roll-forward can still follow.
    ASSERT_EQ(tjf_rollforward(false), DB_OKAY);
    EXPECT_EQ(text_at("a.dat", 600, 5), std::string(5, '\0'));
    EXPECT_EQ(mem_.bytes(kTjf), j.image());
}

TEST_F(Journal, CutEntryEndsTheJournalAndEarlierCommitsStillReplay) {
    journal_image j;
    j.start(1);
    j.change(1, 600, 0, "hello");
    j.files(1, {{0, 0}});
    j.commit(1);
    j.start(2);
    const size_t cut_at = j.change(2, 700, 0, "lost!");
    // The header counts the whole last entry; the file lacks its end.
    mem_.put(kTjf, j.image(3));
    mem_.put(kTcf, tcf_image({"a.dat"}));

    StderrCapture err;
    StdoutCapture out;
    ASSERT_EQ(tjf_rollforward(true), DB_OKAY);
    EXPECT_EQ(text_at("a.dat", 600, 5, true), "hello");
    EXPECT_EQ(text_at("a.dat", 700, 5, true), std::string(5, '\0'));
    char expected[64];
    // The count goes by the length in the header, not by the bytes present: the entries before the
    // cut one take 16 + 26 + 18 + 12 + 16 = 88 of 114 bytes, so the message says 0x0000001A, which
    // is 26.
    std::snprintf(expected, sizeof expected, "Ignoring remaining bytes (0x%08lX) of TJF\n",
                  static_cast<unsigned long>(j.entries.size() - cut_at));
    EXPECT_NE(err.text().find(expected), std::string::npos) << err.text();
    // The damaged journal is kept aside, the journal itself emptied.
    bool aside = false;
    for (const std::string& p : mem_.paths()) {
        // True for paths that begin with the journal's name and a dot. The copy must hold the
        // journal exactly as it was before the roll-forward.
        if (p.rfind(std::string(kTjf) + ".", 0) == 0) {
            aside = mem_.bytes(p) == j.image(3);
        }
    }
    EXPECT_TRUE(aside);
    EXPECT_EQ(mem_.bytes(kTjf).size(), size_t(TJF_HDR_SIZE));
}

TEST_F(Journal, ChangeOfAFileMissingFromTheFilesEntryFails) {
    journal_image j;
    j.start(1);
    // File 1 is changed but only file 0 is mapped below. That b.dat sits in slot 1 of the list
    // does not help, as file numbers lead to slots only through the files entry.
    j.change(1, 600, 1, "hello");
    j.files(1, {{0, 0}});
    j.commit(1);
    mem_.put(kTjf, j.image());
    mem_.put(kTcf, tcf_image({"a.dat", "b.dat"}));

    StderrCapture err;
    StdoutCapture out;
    EXPECT_EQ(tjf_rollforward(true), DB_E_JOURNAL);
    EXPECT_NE(err.text().find("TKNEV0257E"), std::string::npos) << err.text();
    EXPECT_NE(out.text().find("TKNEV0533E Rollforward recovery using \"recdb.tjf\" failed "), std::string::npos)
        << out.text();
    // Nothing was written and the journal stays for another try.
    EXPECT_EQ(text_at("b.dat", 600, 5), std::string(5, '\0'));
    EXPECT_EQ(mem_.bytes(kTjf), j.image());
}

TEST_F(Journal, InconsistentJournalsRefused) {
    struct row {
        const char* what;
        int location;
        void (*build)(journal_image&);
    };
    // Each image breaks one rule of entry order or reference, and the location tells which check
    // caught it. A bare DB_E_JOURNAL could come from a different check than the one meant.
    const row rows[] = {
        {"change before its start", 262, [](journal_image& j) { j.change(1, 600, 0, "x"); }},
        {"duplicate start", 261,
         [](journal_image& j) {
             j.start(1);
             j.start(1);
         }},
        {"file listed twice", 264,
         [](journal_image& j) {
             j.start(1);
             j.files(1, {{0, 0}});
             j.files(1, {{0, 0}});
         }},
        {"slot beyond the list", 266,
         [](journal_image& j) {
             j.start(1);
             j.files(1, {{0, 5}});
         }},
        {"commit without start", 267, [](journal_image& j) { j.commit(7); }},
        {"unknown type", 268,
         [](journal_image& j) {
             j.start(1);
             j.add(1, 9, {1, 2});
         }},
    };
    // A single name, so slot 0 is the only valid one and the row that asks for slot 5 points past
    // the end.
    mem_.put(kTcf, tcf_image({"a.dat"}));
    for (const row& r : rows) {
        journal_image j;
        r.build(j);
        mem_.put(kTjf, j.image());
        // Drops the descriptor left from the row before, so that the journal is opened afresh on
        // the new image.
        tjf_close();
        StderrCapture err;
        StdoutCapture out;
        EXPECT_EQ(tjf_rollforward(true), DB_E_JOURNAL) << r.what;
        char loc[16];
        // The location is padded to four digits: 262 is looked for as TKNEV0262E.
        std::snprintf(loc, sizeof loc, "TKNEV%04dE", r.location);
        EXPECT_NE(err.text().find(loc), std::string::npos) << r.what << ": " << err.text();
    }
}

TEST_F(Journal, TransactionOfMoreThanTwentyFiles) {
    std::vector<std::string> names;
    for (int i = 0; i < 25; ++i) {
        names.push_back("f" + std::to_string(i) + ".dat");
    }
    set_files(names);
    begin();
    for (int i = 0; i < 25; ++i) {
        // Every file gets its own name as data, at an offset of its own, so a mix-up in the
        // mapping from file numbers to slots would show in the result.
        ASSERT_EQ(change(i, 512 + i, names[size_t(i)]), DB_OKAY);
    }
    commit();
    crash();
    StdoutCapture out;
    ASSERT_EQ(tjf_rollforward(true), DB_OKAY);
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(text_at(names[size_t(i)], size_t(512 + i), names[size_t(i)].size(), true), names[size_t(i)]);
    }
}

TEST_F(Journal, LargeChangeSpansEntries) {
    std::string big(1800, 'z');
    for (size_t i = 0; i < big.size(); ++i) {
        // A running alphabet rather than one repeated letter: a piece replayed at the wrong offset
        // would then nearly always differ.
        big[i] = char('a' + i % 26);
    }
    ctx_->largest_page = 128;  // an entry buffer of 4096 bytes
    begin();
    ASSERT_EQ(change(0, 100, big), DB_OKAY);
    // More than the 4096-byte buffer can hold, so it has to be split. It also ends at 5010, past
    // the file's 2048 bytes, so the replay must extend the file.
    ASSERT_EQ(change(1, 10, std::string(5000, 'q')), DB_OKAY);
    commit();
    crash();
    StdoutCapture out;
    ASSERT_EQ(tjf_rollforward(true), DB_OKAY);
    EXPECT_EQ(text_at("a.dat", 100, big.size(), true), big);
    EXPECT_EQ(text_at("b.dat", 10, 5000, true), std::string(5000, 'q'));
}

TEST_F(Journal, ReplayStaysInsideTheWorkingDirectory) {
    // Set before set_files, which puts the directory in front of each name.
    ctx_->dbwdir = "w/";
    set_files({"a.dat"});
    mem_.put("w/../x.dat", std::vector<uint8_t>(2048, 0));
    // The journal's own files lie under the working directory too.
    const std::string tjf = std::string("w/") + kTjf;
    // Slot 1 leads out of the directory and slot 0 does not. Both rows use this same list, so an
    // outside name is refused only when a change to be replayed refers to it.
    mem_.put(std::string("w/") + kTcf, tcf_image({"a.dat", "../x.dat"}));

    struct row {
        uint16_t slot;
        int status;
        const char* written;
    };
    // The refused row goes first: a successful replay empties the file list, and the other row
    // would then find no names.
    for (const row r : {row{1, DB_E_JOURNAL, nullptr}, row{0, DB_OKAY, "w/a.dat"}}) {
        journal_image j;
        j.start(1);
        j.change(1, 600, 0, "hello");
        j.files(1, {{0, r.slot}});
        j.commit(1);
        mem_.put(tjf, j.image());
        tjf_close();
        StderrCapture err;
        StdoutCapture out;
        EXPECT_EQ(tjf_rollforward(true), r.status) << r.slot;
        EXPECT_EQ(text_at("w/../x.dat", 600, 5), std::string(5, '\0'));
        if (r.written != nullptr) {
            EXPECT_EQ(text_at(r.written, 600, 5), "hello");
        } else {
            EXPECT_NE(err.text().find("TKNEV0240E"), std::string::npos) << err.text();
        }
    }

    // Nor does a transaction journal a file there.
    ctx_->files[0].name = "w/../x.dat";
    begin();
    // Accepted, because a change records only the file's number. The name comes into play in
    // tjf_files(), and that is where it is refused.
    ASSERT_EQ(change(0, 600, "hello"), DB_OKAY);
    StderrCapture err;
    EXPECT_EQ(tjf_files(), DB_E_JOURNAL);
}

// --- Checkpoint -----------------------------------------------------------------------

TEST_F(Journal, CheckpointForcesTheListedFilesAndEmptiesTheJournal) {
    begin();
    ASSERT_EQ(change(0, 600, "hello"), DB_OKAY);
    commit();
    // The page cache's own write of the change, not yet on disk.
    const int fd = mem_.open("a.dat", O_RDWR, 0);
    // Needed because the journal calls never write the database file. Going through mem_ directly
    // leaves the bytes written but not forced to disk.
    ASSERT_EQ(mem_.pwrite(fd, "hello", 5, 600), 5);
    mem_.close(fd);
    // Without a difference at this point the check after the checkpoint would hold even if nothing
    // had been forced.
    ASSERT_NE(mem_.durable_bytes("a.dat"), mem_.bytes("a.dat"));

    ASSERT_EQ(tjf_checkpoint(), DB_OKAY);
    EXPECT_EQ(mem_.durable_bytes("a.dat"), mem_.bytes("a.dat"));
    EXPECT_EQ(mem_.durable_bytes(kTjf), tjf_header_bytes(TJF_HDR_SIZE, 0, 1, 1, 0));
    EXPECT_EQ(mem_.durable_bytes(kTcf), tcf_header_bytes(TCF_HDR_SIZE));

    // An empty journal is left alone.
    mem_.clear_events();
    ASSERT_EQ(tjf_checkpoint(), DB_OKAY);
    for (const dbe_mem_io::event& e : mem_.events()) {
        EXPECT_NE(e.kind, dbe_mem_io::event::write) << e.path;
        EXPECT_NE(e.kind, dbe_mem_io::event::truncate) << e.path;
    }
}

TEST_F(Journal, CheckpointOfAMissingFileFails) {
    // Only the list is put in place, with no journal beside it; the checkpoint still goes through
    // the names.
    mem_.put(kTcf, tcf_image({"a.dat", "gone.dat"}));
    StderrCapture err;
    EXPECT_EQ(tjf_checkpoint(), DB_E_JOURNAL);
    EXPECT_NE(err.text().find("TKNEV0238E"), std::string::npos) << err.text();
    // Entries are counted from 0, so gone.dat, the second name, is reported as entry 1.
    EXPECT_NE(err.text().find("TCF entry(1) open of gone.dat failed"), std::string::npos) << err.text();
}

// --- Through the engine -------------------------------------------------------------

// many_files_schema(2): record type R0 in m0.dat with one keyed long field.
class JournalDb : public MemEngine {
protected:
    void open_db() {
        // Two files in all: m0.dat for the records of R0 and m.key for its key.
        put_dictionary("mdb", dbe_testing::many_files_schema(2));
        ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
        dbe_task()->tjf.lock_pause_ms = 0;
    }
};

TEST_F(JournalDb, CheckpointLimit) {
    {
        // In a block of its own, so that this capture of standard error ends before the one
        // further down begins.
        StderrCapture err;
        EXPECT_EQ(d_tjflimit(5, nullptr), DB_E_NOT_OPEN);
    }
    open_db();
    struct row {
        long limit;
        int status;
        uint32_t taken;
    };
    // Zero selects 0x10000000. Other values are held between 0x100000 and 0x40000000: 5 and
    // 0xFFFFF, one below the minimum, are raised, 0x50000000 is lowered, and 0x200000 is taken as
    // given.
    for (const row r : {row{5, DB_OKAY, 0x100000}, row{0, DB_OKAY, 0x10000000}, row{0x50000000, DB_OKAY, 0x40000000},
                        row{0x200000, DB_OKAY, 0x200000}, row{0xFFFFF, DB_OKAY, 0x100000}}) {
        EXPECT_EQ(d_tjflimit(r.limit, nullptr), r.status) << r.limit;
        EXPECT_EQ(dbe_task()->tjf_limit, r.taken) << r.limit;
    }
    StderrCapture err;
    EXPECT_EQ(d_tjflimit(-1, nullptr), DB_E_JOURNAL);
    EXPECT_NE(err.text().find("TKNEV0206E"), std::string::npos) << err.text();
    // The refused negative value leaves the limit as the last row set it.
    EXPECT_EQ(dbe_task()->tjf_limit, 0x100000u);
}

// With and without transaction logging (option 2): the journal holds the
// commit either way.
class JournalDbReplay : public JournalDb, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Logging, JournalDbReplay, ::testing::Bool());

TEST_P(JournalDbReplay, CommittedTransactionReplaysIntoTheDatabaseFiles) {
    open_db();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    // Forces the initialised files to disk before journaling is turned on. The journal does not
    // hold that first state, so after the power cut nothing could bring it back.
    ASSERT_EQ(d_syncfiles(nullptr), DB_OKAY);
    ASSERT_EQ(d_on_opt(DB_OPT_JOURNAL, nullptr), DB_OKAY);
    if (!GetParam()) {
        ASSERT_EQ(d_off_opt(DB_OPT_TXLOG, nullptr), DB_OKAY);
    }
    db_task_ctx* ctx = dbe_task();
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    for (int32_t v = 1; v <= 40; ++v) {
        // 10000 is R0. Its one field is a long, so the address of v serves as the whole record.
        ASSERT_EQ(d_fillnew(10000, &v, nullptr, CURR_DB), DB_OKAY);
    }
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    EXPECT_EQ(tjf_txn_status(1), DB_OKAY);

    // The files as the commit left them, then a power cut that loses every
    // write the engine did not force to disk.
    std::vector<dbe_file_entry> files;
    std::vector<std::vector<uint8_t>> committed;
    for (const dbe_file_entry& f : ctx->files) {
        if (f.type != 'o') {
            files.push_back(f);
            // Taken through mem_.bytes, so it includes writes that were never forced to disk;
            // these are the bytes the replay has to bring back.
            committed.push_back(mem_.bytes(f.name));
        }
    }
    mem_.drop_unsynced();
    // As in crash(), the descriptors are dropped without a close, so the roll-forward has to open
    // the journal again.
    ctx->tjf.tjf_fd = ctx->tjf.tcf_fd = -1;
    // Makes sure the power cut really lost something; otherwise the comparison below would pass
    // without any replay.
    ASSERT_NE(mem_.bytes(files[0].name), committed[0]);

    StdoutCapture out;
    ASSERT_EQ(tjf_rollforward(true), DB_OKAY);
    // Every byte but the pages' time stamps is back, page zero included.
    for (size_t i = 0; i < files.size(); ++i) {
        const std::vector<uint8_t> after = mem_.durable_bytes(files[i].name);
        const size_t psize = size_t(files[i].page_size);
        for (size_t at = 0; at < committed[i].size(); ++at) {
            // Skips the first four bytes of each page after page zero: with pages of 512 bytes
            // these are 512 to 515, 1024 to 1027 and so on. Bytes 0 to 3 of the file are compared.
            if (at >= psize && at % psize < 4) {
                continue;
            }
            // A file that comes back shorter counts as zero beyond its end, so only zeros may be
            // missing from its tail.
            const uint8_t got = at < after.size() ? after[at] : 0;
            ASSERT_EQ(got, committed[i][at]) << files[i].name << " @ " << at;
        }
    }
}

}  // namespace

// File initialisation: page zero, the key root and the system record byte for
// byte, the statuses of d_init and d_fileinit, and file statistics.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::le16;
using dbe_testing::le32;
using dbe_testing::MemEngine;
using dbe_testing::sample_schema;
using dbe_testing::StderrCapture;
using dbe_testing::StdoutCapture;

// Each test reads the engine's files back as raw bytes through mem_ and compares them at fixed
// offsets. The files are numbered t.d01 as 0, t.d02 as 1 and t.k01 as 2, and those numbers also
// index pz and files.
class DbeInit : public MemEngine {
protected:
    // Page zero as file initialisation writes it.
    static void expect_page_zero(const std::vector<uint8_t>& b, int32_t dchain, int32_t next, int32_t stamp,
                                 uint32_t before, const char* what) {
        // ASSERT leaves only this helper, not the test that called it. The size check must come
        // first because the reads below run up to byte 511.
        ASSERT_GE(b.size(), 512u) << what;
        EXPECT_EQ(le32(b, 0), dchain) << what;
        EXPECT_EQ(le32(b, 4), next) << what;
        EXPECT_EQ(le32(b, 8), stamp) << what;
        // The creation time cannot be known exactly, so it is bracketed: no earlier than the
        // caller's clock reading before the initialisation and no later than now.
        const uint32_t created = uint32_t(le32(b, 12));
        EXPECT_GE(created, before) << what;
        EXPECT_LE(created, uint32_t(std::time(nullptr))) << what;
        EXPECT_EQ(le32(b, 16), 0) << what;
        // Nineteen bytes are the 18 characters and their terminating zero. They fill bytes 20 to
        // 38, so the zero fill checked next starts at 39.
        EXPECT_EQ(std::memcmp(b.data() + 20, "recdb Version 3.20", 19), 0) << what;
        for (size_t i = 39; i < 512; ++i) {
            ASSERT_EQ(b[i], 0) << what << " byte " << i;
        }
    }
};

TEST_F(DbeInit, EachFilesPageZeroKeyRootAndSystemRecord) {
    const uint32_t before = uint32_t(std::time(nullptr));
    open_sample();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);

    const std::vector<uint8_t> d01 = mem_.bytes("t.d01");
    const std::vector<uint8_t> d02 = mem_.bytes("t.d02");
    const std::vector<uint8_t> k01 = mem_.bytes("t.k01");
    // A file with a page one is two 512-byte pages long and has a next of 2. t.d02 gets page zero
    // alone, so it is 512 bytes with a next of 1.
    ASSERT_EQ(d01.size(), 1024u);
    ASSERT_EQ(d02.size(), 512u);
    ASSERT_EQ(k01.size(), 1024u);
    expect_page_zero(d01, 0, 2, 1, before, "data file of the system record");
    expect_page_zero(d02, 0, 1, 1, before, "data file");
    expect_page_zero(k01, -1, 2, 0, before, "key file");

    // The system record in slot 1: its type index and own address.
    EXPECT_EQ(uint32_t(le32(d01, 512)), uint32_t(le32(d01, 12)));
    // Page one starts at 512 with a four-byte copy of page zero's creation time. The type index
    // follows at offset 4, the record's address at 6, and the rest from 10 on is zero.
    EXPECT_EQ(le16(d01, 512 + 4), 0);
    EXPECT_EQ(uint32_t(le32(d01, 512 + 6)), db_addr_make(0, 1));
    for (size_t i = 512 + 10; i < 1024; ++i) {
        ASSERT_EQ(d01[i], 0) << "byte " << i;
    }
    // The empty root: no keys, child pointer -1.
    EXPECT_EQ(uint32_t(le32(k01, 512)), uint32_t(le32(k01, 12)));
    EXPECT_EQ(le16(k01, 512 + 4), 0);
    EXPECT_EQ(le32(k01, 512 + 6), -1);
    for (size_t i = 512 + 10; i < 1024; ++i) {
        ASSERT_EQ(k01[i], 0) << "byte " << i;
    }

    // Page zero is read back into the cache, and the files are closed.
    const db_task_ctx* ctx = dbe_task();
    EXPECT_EQ(ctx->pz[0].next, 2);
    EXPECT_EQ(ctx->pz[1].next, 1);
    EXPECT_EQ(ctx->pz[2].dchain, -1);
    // Unmodified means that the cached page zero has no change waiting to be written.
    EXPECT_FALSE(ctx->pz[0].modified);
}

TEST_F(DbeInit, TimeStampedSystemRecordGetsStampsOfOne) {
    dbd_schema s = sample_schema();
    s.records[0].timestamped = true;
    open_sample("tdb", s);
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    const std::vector<uint8_t> d01 = mem_.bytes("t.d01");
    // The two stamps come straight after the type index and address, at offsets 10 and 14 of the
    // page, where a record without stamps has zeros.
    EXPECT_EQ(le32(d01, 512 + 10), 1);
    EXPECT_EQ(le32(d01, 512 + 14), 1);
}

TEST_F(DbeInit, InitialisationReplacesAnOldFile) {
    open_sample();
    // The old file is longer than a fresh one and has no zero byte, so leftover content would show
    // in the size or in the next field.
    mem_.put("t.d02", std::vector<uint8_t>(4096, 0xAB));
    ASSERT_EQ(d_fileinit(1, nullptr, CURR_DB), DB_OKAY);
    const std::vector<uint8_t> d02 = mem_.bytes("t.d02");
    ASSERT_EQ(d02.size(), 512u);
    EXPECT_EQ(le32(d02, 4), 1);
    // Only the file named by its number is created; its neighbours are left alone.
    EXPECT_FALSE(mem_.has("t.d01"));
}

TEST_F(DbeInit, StatusesOfInitAndFileInit) {
    open_sample();
    StderrCapture err;
    // The valid numbers are 0 to 2, so 3 is the first one past the end. Every refused call adds
    // one line to err, and the text compared at the end depends on the order of these calls.
    EXPECT_EQ(d_fileinit(3, nullptr, CURR_DB), DB_E_FILE_OPEN);
    EXPECT_EQ(d_fileinit(-1, nullptr, CURR_DB), DB_E_FILE_OPEN);
    ASSERT_EQ(d_on_opt(DB_OPT_READ_ONLY, nullptr), DB_OKAY);
    EXPECT_EQ(d_init(nullptr, CURR_DB), DB_E_READ_ONLY);
    EXPECT_EQ(d_fileinit(0, nullptr, CURR_DB), DB_E_READ_ONLY);
    // Read-only mode has to be off again so that the next two calls get as far as the
    // exclusive-access check.
    ASSERT_EQ(d_off_opt(DB_OPT_READ_ONLY, nullptr), DB_OKAY);
    dbe_task()->open_state = 1;  // shared, without the file's exclusive lock
    EXPECT_EQ(d_init(nullptr, CURR_DB), DB_E_EXCLUSIVE_REQUIRED);
    EXPECT_EQ(d_fileinit(0, nullptr, CURR_DB), DB_E_EXCLUSIVE_REQUIRED);
    dbe_task()->open_state = 2;
    EXPECT_EQ(err.text(),
              "TKNEV0467E *** recdb database error -905 - error opening file: file number 3\n"
              "TKNEV0467E *** recdb database error -905 - error opening file: file number -1\n"
              "TKNEV0464E *** recdb database error -939 - database is read-only\n"
              "TKNEV0466E *** recdb database error -939 - database is read-only\n"
              "TKNEV0465E *** recdb database error -32 - exclusive access required\n"
              "TKNEV0468E *** recdb database error -32 - exclusive access required\n");
}

TEST_F(DbeInit, FaultsWhileInitialising) {
    struct fault_case {
        const char* what;
        void (*arm)(dbe_fault_io*);
        int status;
        const char* prefix;
    };
    // The write number counts only writes to the matching file: the first to t.d01 is page zero,
    // the second page one. A short write of 100 bytes gives -900, while a write that fails with an
    // errno gives -919.
    const fault_case cases[] = {
        {"create fails", [](dbe_fault_io* io) { io->fail(dbe_fault_io::OPEN, EACCES, 1, "t.d01"); }, -905,
         "TKNEV0469E"},
        {"page zero short", [](dbe_fault_io* io) { io->short_write(100, 1, "t.d01"); }, -900, "TKNEV0462E"},
        {"page one fails", [](dbe_fault_io* io) { io->fail(dbe_fault_io::PWRITE, EIO, 2, "t.d01"); }, -919,
         "TKNEV0463E"},
        {"close fails", [](dbe_fault_io* io) { io->fail(dbe_fault_io::CLOSE, EIO, 1, "t.d01"); }, -919, "TKNEV0471E"},
    };
    open_sample();
    for (const fault_case& c : cases) {
        io_.clear_faults();
        // The count is taken before arming, so the later comparison proves that this case's fault
        // fired exactly once and that the status did not come from something else.
        const int fired = io_.fired();
        c.arm(&io_);
        StderrCapture err;
        EXPECT_EQ(d_init(nullptr, CURR_DB), c.status) << c.what;
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the prefix.
        EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << c.what << ": " << err.text();
        EXPECT_EQ(io_.fired(), fired + 1) << c.what;
        io_.clear_faults();
        io_.reset_counts();
    }
    // A clean run after the faults.
    EXPECT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
}

TEST_F(DbeInit, ForcedSyncWritesInitialisedFilesToDisk) {
    open_sample();
    ASSERT_EQ(d_on_opt(DB_OPT_FORCE_SYNC, nullptr), DB_OKAY);
    // Syncs made while opening must not count towards the six expected from d_init, two for each
    // of the three files.
    io_.reset_counts();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(io_.calls(dbe_fault_io::FSYNC), 6);  // each file and its directory
    // This acts as a power cut: whatever was not synced is lost, so the key file keeps both its
    // pages only if they were synced.
    mem_.drop_unsynced();
    EXPECT_EQ(mem_.bytes("t.k01").size(), 1024u);
}

TEST_F(DbeInit, FileStatistics) {
    open_sample();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    const db_task_ctx* ctx = dbe_task();
    DB_FILESTAT st;
    ASSERT_EQ(d_filestat("t.d01", &st, nullptr, CURR_DB), DB_OKAY);
    EXPECT_STREQ(st.name, "t.d01");
    EXPECT_EQ(st.kind, 1);
    EXPECT_EQ(st.slots, long(ctx->files[0].slots));
    EXPECT_EQ(st.in_use, 1);
    // 2147483647 / 512 is 4194303, less one for page zero gives 4194302 pages. With four slots to
    // a page that is 16777208, just under the cap; from five slots on the cap of 16777215 applies.
    EXPECT_EQ(st.max_slots, std::min(long(ctx->files[0].slots) * (2147483647L / 512 - 1), 16777215L));
    ASSERT_EQ(d_filestat("t.k01", &st, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(st.kind, 2);
    // A key file is counted in whole nodes, one to a page, and a root without keys does not count
    // as in use.
    EXPECT_EQ(st.slots, 1);
    EXPECT_EQ(st.in_use, 0);
    EXPECT_EQ(st.max_slots, 2147483647L / 512 - 1);
    StderrCapture err;
    EXPECT_EQ(d_filestat("t.d09", &st, nullptr, CURR_DB), DB_E_INVALID_DB);
    // st still held t.k01 from the call before, so the empty name shows that a failed lookup
    // clears it.
    EXPECT_STREQ(st.name, "");
}

TEST_F(DbeInit, FileStatisticsNoteBrokenDeleteChains) {
    open_sample();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    db_task_ctx* ctx = dbe_task();
    // Chain the live system record, and the root while it holds a key.
    ctx->pz[0].dchain = 1;
    ctx->pz[2].dchain = 1;
    // dio_get takes only a page number and reads from the key file selected here, so the selection
    // must come first.
    dio_set_key_file(2);
    uint8_t* root = nullptr;
    ASSERT_EQ(dio_get(1, &root, false), DB_OKAY);
    // root points into the cached page, so these bytes change what d_filestat sees. The count at
    // offset 4 becomes 1, whereas a node on the free chain has 0. The four 0xFF bytes are a link
    // of -1, which ends the chain after this node.
    root[4] = 1;
    root[6] = 0xFF;
    root[7] = 0xFF;
    root[8] = 0xFF;
    root[9] = 0xFF;
    DB_FILESTAT st;
    StdoutCapture out;
    ASSERT_EQ(d_filestat("t.d01", &st, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(st.in_use, 0);
    ASSERT_EQ(d_filestat("t.k01", &st, nullptr, CURR_DB), DB_OKAY);
    // A bad chain entry is reported but still subtracted: the data file goes from 1 to 0 and the
    // key file from 0 to -1.
    EXPECT_EQ(st.in_use, -1);
    EXPECT_EQ(out.text(), "TKNEV0550W Bad deleted rec (1)\nTKNEV0551W Bad deleted node (1)\n");
}

}  // namespace

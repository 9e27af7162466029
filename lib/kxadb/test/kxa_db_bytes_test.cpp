// Byte chains and the config-record file.
#include "lib/kxadb/kxa_db_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_crs.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ks/file/fileutl_crc.h"
#include "testing/message_capture.h"

using kxadb_testing::ViewStorage;

namespace {

// The tests store bytes through the view database's own calls and read them back, checking the
// result, the current record and the trace text of failures. One fixture covers byte chains: it
// keeps a single transaction open for the whole test, with one inode record as the owner that
// chains are created for and checked against. The other covers config records, whose bytes lie in
// a separate file at an offset named by a database record; there each test opens its own
// transaction. Database calls move the current record, so the tests set it back to the owner
// before calls that follow a scan.
class KxaDbBytes : public ::testing::Test {
protected:
    void SetUp() override {
        kxadb_testing::start_db();
        ASSERT_EQ(kxa_db_trans_start(1), 0);
        // A zeroed inode is enough, since the tests use no more of it than its database address.
        db_inode inode{};
        ASSERT_EQ(d_fillnew(DB_INODE, &inode, &view_db_task, CURR_DB), DB_OKAY);
        ASSERT_EQ(d_crget(&owner_, &view_db_task, CURR_DB), DB_OKAY);
    }
    void TearDown() override {
        // The owner stays 0 until the whole setup has succeeded, and TearDown runs even after a
        // failed setup. The abort throws away every record the test stored.
        if (owner_ != 0) {
            kxa_db_trans_abort(1);
        }
    }

    static std::string text_of(size_t n) {
        std::string t(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            t[i] = static_cast<char>('a' + i % 26);
        }
        return t;
    }

    // Records of a type, counted inside the open transaction.
    static long count_of(int type) {
        // The scan moves the current record, so a caller that needs the owner current must set it
        // again afterwards.
        long n = 0;
        for (int rc = d_recfrst(type, &view_db_task, CURR_DB); rc == DB_OKAY; rc = d_recnext(&view_db_task, CURR_DB)) {
            ++n;
        }
        return n;
    }

    static DB_ADDR current() {
        DB_ADDR a = 0;
        d_crget(&a, &view_db_task, CURR_DB);
        return a;
    }

    // The types of the chain's members, in order, with the owner each names.
    static std::vector<int> members(DB_ADDR head) {
        std::vector<int> types;
        EXPECT_EQ(d_crset(&head, &view_db_task, CURR_DB), DB_OKAY);
        // Makes the head the owner of the set, so the walk gives the chunks behind it and not the
        // head itself. An empty result means that all bytes fit in the head.
        EXPECT_EQ(d_setor(DB_BYTES_SET, &view_db_task, CURR_DB), DB_OKAY);
        for (int rc = d_findfm(DB_BYTES_SET, &view_db_task, CURR_DB); rc == DB_OKAY;
             rc = d_findnm(DB_BYTES_SET, &view_db_task, CURR_DB)) {
            int type = 0;
            d_crtype(&type, &view_db_task, CURR_DB);
            types.push_back(type);
        }
        return types;
    }

    ViewStorage storage_;
    DB_ADDR owner_ = 0;
};

// The lengths sit on the edges of the layout: the head takes 90 bytes and a medium chunk 232, so
// 322 fills both exactly and 323 needs one more chunk for a single byte. A short remainder goes
// into a small chunk: 600 leaves 600 - 90 - 232 - 232 = 46.
TEST_F(KxaDbBytes, ChainsByLength) {
    struct {
        size_t n;
        std::vector<int> members;
    } cases[] = {
        {1, {}},
        {90, {}},
        {91, {DB_BYTES_SMALL}},
        {322, {DB_BYTES_MED}},
        {323, {DB_BYTES_MED, DB_BYTES_SMALL}},
        {400, {DB_BYTES_MED, DB_BYTES_SMALL}},
        {600, {DB_BYTES_MED, DB_BYTES_MED, DB_BYTES_SMALL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const std::string text = text_of(c.n);
        DB_ADDR head = 0;
        ASSERT_EQ(kxa_db_bytes_create(owner_, text.data(), c.n, &head), 0);
        EXPECT_EQ(current(), owner_);
        EXPECT_EQ(members(head), c.members);

        std::string back(c.n, '?');
        ASSERT_EQ(d_crset(&owner_, &view_db_task, CURR_DB), DB_OKAY);
        EXPECT_EQ(kxa_db_bytes_read(head, owner_, back.data(), c.n), 0);
        EXPECT_EQ(back, text);

        // Starts at a value no comparison gives, so the 0 expected below must have been written by
        // the call.
        int result = 7;
        ASSERT_EQ(d_crset(&owner_, &view_db_task, CURR_DB), DB_OKAY);
        EXPECT_EQ(kxa_db_bytes_cmp(head, text.data(), c.n, &result), 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(current(), owner_);
        // Changing just the last byte forces the comparison through the whole chain. With 91 bytes
        // that byte is 'm' in the small chunk; passing 'l' gives -1 and 'n' gives 1, so the sign
        // tells how the passed bytes stand to the stored ones.
        for (int delta : {-1, 1}) {
            std::string other = text;
            other.back() = static_cast<char>(other.back() + delta);
            ASSERT_EQ(d_crset(&owner_, &view_db_task, CURR_DB), DB_OKAY);
            EXPECT_EQ(kxa_db_bytes_cmp(head, other.data(), c.n, &result), 0);
            EXPECT_EQ(result, delta);
        }

        // Counted before the delete, so the check below shows that exactly this chain's chunks
        // went away with its head.
        const long chunks = count_of(DB_BYTES_SMALL) + count_of(DB_BYTES_MED);
        ASSERT_EQ(d_crset(&owner_, &view_db_task, CURR_DB), DB_OKAY);
        EXPECT_EQ(kxa_db_bytes_delete(head), 0);
        EXPECT_EQ(current(), owner_);
        EXPECT_EQ(count_of(DB_BYTES), 0);
        EXPECT_EQ(count_of(DB_BYTES_SMALL) + count_of(DB_BYTES_MED), chunks - long(c.members.size()));
    }
}

TEST_F(KxaDbBytes, ComparisonIsUnsignedAndStopsAtTheFirstDifference) {
    DB_ADDR head = 0;
    ASSERT_EQ(kxa_db_bytes_create(owner_, "abd", 3, &head), 0);
    int result = 0;
    EXPECT_EQ(kxa_db_bytes_cmp(head, "abc", 3, &result), 0);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(d_crset(&owner_, &view_db_task, CURR_DB), DB_OKAY);
    // The literal is split because a hex escape takes every hex digit that follows, and b and c
    // are hex digits. As a signed char 0xe0 would be -32, below 'a'; the expected 1 holds only for
    // unsigned bytes.
    EXPECT_EQ(kxa_db_bytes_cmp(head,
                               "\xe0"
                               "bc",
                               3, &result),
              0);
    EXPECT_EQ(result, 1);
    // Comparing no bytes counts as equal, and result must be overwritten, since it still holds 1.
    EXPECT_EQ(kxa_db_bytes_cmp(head, "", 0, &result), 0);
    EXPECT_EQ(result, 0);
}

// The chain holds 90 bytes in the head and 10 in one chunk. Asking for 3 leaves that chunk
// unexplained, while asking for 200 needs 110 bytes past the head. Each failure gives 1008 and two
// messages, the specific cause and the name of the failed operation.
TEST_F(KxaDbBytes, DamagedChainsAreReported) {
    const std::string text = text_of(100);  // head and one small chunk
    DB_ADDR head = 0;
    ASSERT_EQ(kxa_db_bytes_create(owner_, text.data(), text.size(), &head), 0);
    char buf[200];
    struct {
        const char* what;
        DB_ADDR owner;
        size_t n;
        const char* message;
    } cases[] = {
        {"another owner", owner_ + 1, 100, "db_bytes_inconsistent_owner"},
        {"members beyond the bytes", owner_, 3, "db_bytes came up with extra"},
        {"too few chunks", owner_, 200, "db_bytes came up short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kxa_db_bytes_read(head, c.owner, buf, c.n), 1008);
        EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
        EXPECT_NE(capture.text().find("db_bytes_read failed"), std::string::npos);
    }
    orvel_testing::MessageCapture capture;
    int result = 0;
    ASSERT_EQ(d_crset(&owner_, &view_db_task, CURR_DB), DB_OKAY);
    EXPECT_EQ(kxa_db_bytes_cmp(head, text.data(), 3, &result), 1008);
    EXPECT_NE(capture.text().find("db_bytes came up with extra"), std::string::npos);
    EXPECT_NE(capture.text().find("db_bytes_cmp failed"), std::string::npos);
    // The owner's address is no chain head.
    EXPECT_EQ(kxa_db_bytes_read(owner_, owner_, buf, 10), 1008);
    EXPECT_EQ(kxa_db_bytes_delete(owner_), 1008);
    // Address 0 stands for no chain, so deleting it succeeds, unlike an address of another record
    // type.
    EXPECT_EQ(kxa_db_bytes_delete(0), 0);
}

class KxaDbCrFile : public ::testing::Test {
protected:
    void SetUp() override { kxadb_testing::start_db(); }

    // Puts bytes at offset of the file and a DB_CR record naming them.
    static void store(const std::string& bytes, uint32_t offset, uint32_t crc_of_length) {
        // Opened without O_CREAT, so the database start must already have made the file. The path
        // is relative to the current directory.
        const int fd = open(".s/kesto_db.crs_file", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
        close(fd);
        db_cr rec{};
        rec.cr_parent_ref_cnt = 1;
        // A crc_of_length shorter than the bytes gives a record whose checksum does not match its
        // cr_len bytes.
        fileutl_crc_buffer(bytes.data(), crc_of_length, &rec.cr_crc);
        rec.cr_offset = offset;
        rec.cr_format = 1;
        rec.cr_len = uint32_t(bytes.size());
        // The new record becomes the current one, which is how kxa_db_cr_read, taking no address,
        // finds it.
        ASSERT_EQ(d_fillnew(DB_CR, &rec, &view_db_task, CURR_DB), DB_OKAY);
    }

    ViewStorage storage_;
};

TEST_F(KxaDbCrFile, NewDatabaseHasOneFreeExtentAndAnEmptyFile) {
    EXPECT_EQ(std::string(), [] {
        std::string s;
        int fd = open(".s/kesto_db.crs_file", O_RDONLY);
        char c;
        while (fd >= 0 && read(fd, &c, 1) == 1) s += c;
        if (fd >= 0) close(fd);
        return s;
    }());
    const auto counts = kxadb_testing::census();
    EXPECT_EQ(counts.at(DB_CR_FREE), 1);
    ASSERT_EQ(kxa_db_trans_start(0), 0);
    ASSERT_EQ(d_recfrst(DB_CR_FREE, &view_db_task, CURR_DB), DB_OKAY);
    db_cr_free extent{};
    ASSERT_EQ(d_recread(&extent, &view_db_task, CURR_DB), DB_OKAY);
    // The single extent spans the 32-bit offset range from 0, although the file has no bytes yet:
    // free extents describe offsets that may be used, not space on disk.
    EXPECT_EQ(extent.cr_free_len, 0xFFFFFFFFu);
    EXPECT_EQ(extent.cr_free_offset, 0u);
    kxa_db_trans_end(0);
}

TEST_F(KxaDbCrFile, ReadChecksTheChecksum) {
    const std::string bytes = "compressed configuration record";
    ASSERT_EQ(kxa_db_trans_start(1), 0);
    store(bytes, 16, uint32_t(bytes.size()));
    tbs_cr_compressed_t* ccr = nullptr;
    ASSERT_EQ(kxa_db_cr_read(&ccr), 0);
    ASSERT_NE(ccr, nullptr);
    EXPECT_EQ(ccr->format_version, 1u);
    // The length is passed explicitly, so the check does not depend on a terminating zero.
    EXPECT_EQ(std::string(ccr->bytes, ccr->length), bytes);
    kxa_db_cr_free(ccr);

    struct {
        const char* what;
        uint32_t offset;
        uint32_t crc_length;
        const char* message;
    } cases[] = {
        {"checksum", 100, 3, "failed: CRC error"},
        {"beyond the end", 100000, 0, "db_cr_get read from kesto_db.crs_file at 0x186a0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.offset < 100000) {
            store(bytes, c.offset, c.crc_length);
        } else {
            // Nothing is written for this case. The earlier stores end the file at 100 + 31 = 131
            // bytes, so a read of 10 bytes at 100000 (0x186a0) finds none.
            db_cr rec{1, 0, c.offset, 1, 10};
            ASSERT_EQ(d_fillnew(DB_CR, &rec, &view_db_task, CURR_DB), DB_OKAY);
        }
        orvel_testing::MessageCapture capture;
        // A non-null start value proves that a failed read itself sets the pointer to null.
        ccr = reinterpret_cast<tbs_cr_compressed_t*>(1);
        EXPECT_EQ(kxa_db_cr_read(&ccr), 1008);
        EXPECT_EQ(ccr, nullptr);
        EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
        EXPECT_NE(capture.text().find("db_cr_read of dba"), std::string::npos) << capture.text();
    }
    kxa_db_trans_abort(1);
}

}  // namespace

// Inodes of view-private objects.
#include "lib/kxadb/kxa_db_inode.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "testing/message_capture.h"

using kxadb_testing::count_of;
using kxadb_testing::test_fstat;
using kxadb_testing::test_oid;

namespace {

// Works on inodes in one VOB, made anew for each test. Records are written through the
// kxa_db_inode calls, read back and compared, and the byte chains are counted to see that long
// values take and give back their space.
class KxaDbInode : public kxadb_testing::RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        vob_ = make_vob(1);
    }

    // A SID of the given length byte, its data numbered.
    static credutl_sid_t sid_of(uint8_t length, uint8_t seed) {
        credutl_sid_t s{};
        s.length = length;
        s.type = 3;
        // The length counts two bytes besides the data, so 34 fills 32 data bytes and 2 fills
        // none. Adding 2 to i, not subtracting it from the length, avoids wrapping below zero for
        // short lengths.
        for (size_t i = 0; i + 2 < length && i < sizeof s.data; ++i) {
            s.data[i] = static_cast<uint8_t>(seed + i);
        }
        return s;
    }

    // Text or an identity too long for the inode's inline room continues in a DB_BYTES chain, so
    // this count shows when one is made or freed.
    static long chains() { return count_of(DB_BYTES); }

    static void expect_same(const tbs_fstat_db_s& got, const tbs_fstat_db_s& want, uint32_t dbid) {
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.mode, want.mode);
        EXPECT_EQ(got.nlink, want.nlink);
        EXPECT_EQ(got.spare, want.spare);
        EXPECT_EQ(got.size, want.size);
        // The inode number read back is the dbid, whatever number was passed in when the inode was
        // written.
        EXPECT_EQ(got.ino, dbid);
        // The whole structure is compared, including bytes beyond the length; sid_of zeroes them
        // first so that they are defined.
        EXPECT_EQ(std::memcmp(&got.usid, &want.usid, sizeof got.usid), 0);
        EXPECT_EQ(std::memcmp(&got.gsid, &want.gsid, sizeof got.gsid), 0);
        for (auto t :
             {&tbs_fstat_db_s::atime, &tbs_fstat_db_s::mtime, &tbs_fstat_db_s::ctime, &tbs_fstat_db_s::xtime}) {
            EXPECT_EQ((got.*t).tv_sec, (want.*t).tv_sec);
            EXPECT_EQ((got.*t).tv_usec, (want.*t).tv_usec);
        }
    }

    uint32_t vob_ = 0;
};

TEST_F(KxaDbInode, FileStatusRoundTripWithLongIdentities) {
    tbs_fstat_db_s f = test_fstat(TBS_FTYPE_REG);
    f.mode = 04755;
    f.nlink = 3;
    f.spare = 0xabcd;
    // Needs more than 32 bits, so a size cut to 32 would not compare equal.
    f.size = 0x123456789LL;
    f.usid = sid_of(34, 1);
    // Inline room is 30 bytes: the owner's 34 leave 4 for a chain, while this group fits exactly.
    f.gsid = sid_of(30, 100);
    f.atime = {11, 12};
    f.mtime = {21, 22};
    f.ctime = {31, 32};
    f.xtime = {41, 42};
    f.ino = 77;  // not stored
    const tbs_oid_t oid = test_oid(1);
    uint32_t dbid = 0;
    uint32_t gen = 0;
    ASSERT_EQ(kxa_db_inode_create(vob_, &oid, &f, 19, &dbid, &gen), 0);
    EXPECT_NE(dbid & 0x80000000u, 0u);
    EXPECT_EQ(chains(), 1);  // the owner's last 4 bytes; the group fits inline

    uint32_t gen_back = 0;
    tbs_oid_t oid_back{};
    tbs_fstat_db_s back{};
    vob_mtype_t kind = 0;
    uint32_t vob_back = 0;
    ASSERT_EQ(kxa_db_inode_read(dbid, &gen_back, &oid_back, &back, &kind, &vob_back), 0);
    EXPECT_EQ(gen_back, gen);
    EXPECT_EQ(std::memcmp(&oid_back, &oid, sizeof oid), 0);
    EXPECT_EQ(kind, 19);
    EXPECT_EQ(vob_back, vob_);
    expect_same(back, f, dbid);

    // A second inode takes the next generation number of its VOB.
    const tbs_oid_t oid2 = test_oid(2);
    uint32_t gen2 = 0;
    ASSERT_EQ(kxa_db_inode_create(vob_, &oid2, &f, 19, nullptr, &gen2), 0);
    EXPECT_EQ(gen2, gen + 1);

    // Rewriting moves the chains with the identities.
    tbs_fstat_db_s g = f;
    // The owner no longer needs its chain and the group, now 33 bytes, does. Two chains existed
    // before the rewrite, one for each inode's owner; one is freed and one made, so the count
    // stays 2.
    g.usid = CREDUTL_SID_DONTCARE;
    g.gsid = sid_of(33, 50);
    g.size = 5;
    ASSERT_EQ(kxa_db_inode_rewrite(dbid, &g), 0);
    ASSERT_EQ(kxa_db_inode_read(dbid, nullptr, nullptr, &back, &kind, nullptr), 0);
    expect_same(back, g, dbid);
    // The rewrite takes no kind, so the stored one must survive it.
    EXPECT_EQ(kind, 19);
    EXPECT_EQ(chains(), 2);  // g's group, and the second inode's owner
}

TEST_F(KxaDbInode, IdentityLongerThanARecordEndsTheProcess) {
    tbs_fstat_db_s f = test_fstat(TBS_FTYPE_REG);
    // One more than the 34 bytes an identity can hold, as used in the round trip above.
    f.usid.length = 35;
    const tbs_oid_t oid = test_oid(3);
    // The death test runs the call in a child process, so this process's database is untouched and
    // the same oid can be used for the create below.
    EXPECT_DEATH(kxa_db_inode_create(vob_, &oid, &f, 19, nullptr, nullptr),
                 "PFM_ASSERT:\\(\\(size_t\\)fstat->usid.length <= sizeof\\(fstat->usid\\)\\)");
    f.usid.length = 2;
    uint32_t dbid = 0;
    ASSERT_EQ(kxa_db_inode_create(vob_, &oid, &f, 19, &dbid, nullptr), 0);
    const uint16_t bad = 40;
    const DB_ADDR a = kxa_addr_of(dbid);
    // The engine writes to the current record, so the inode must be made current first. Changing
    // the stored group length to 40 behind the library's back shows that a read checks the length
    // before filling the caller's structure.
    ASSERT_EQ(d_crset(&a, &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crwrite(INODE_FSTAT_GSID_LEN, &bad, &view_db_task, CURR_DB), DB_OKAY);
    tbs_fstat_db_s back{};
    EXPECT_DEATH(kxa_db_inode_read(dbid, nullptr, nullptr, &back, nullptr, nullptr),
                 "inode_fstat_gsid_len <= sizeof\\(rtn_fstat->gsid\\)");
}

TEST_F(KxaDbInode, TextInlineUpTo74Bytes) {
    const uint32_t dbid = make_inode(vob_, 4, TBS_FTYPE_REG);
    // The lengths straddle the border at 74 and 75, and the 3 after 1023 shows that shrinking a
    // text frees its chain.
    for (size_t len : {size_t(0), size_t(74), size_t(75), size_t(1023), size_t(3)}) {
        SCOPED_TRACE(len);
        const std::string text(len, 't');
        ASSERT_EQ(kxa_db_inode_write_text(dbid, text.c_str()), 0);
        EXPECT_EQ(chains(), len > 74 ? 1 : 0);
        // The read asks for two bytes more than the text: a 74-byte text is refused with a buffer
        // of 75 and read with one of 76.
        std::vector<char> buf(len + 2, '?');
        orvel_testing::MessageCapture messages;
        EXPECT_EQ(kxa_db_inode_read_text(dbid, buf.data(), len + 1), TBS_ST_ENAMETOOLONG);
        EXPECT_NE(messages.text().find("Inode_read_text of "), std::string::npos);
        ASSERT_EQ(kxa_db_inode_read_text(dbid, buf.data(), len + 2), 0);
        EXPECT_EQ(std::string(buf.data()), text);
    }
    EXPECT_EQ(kxa_db_inode_write_text(dbid, std::string(65536, 't').c_str()), TBS_ST_ENAMETOOLONG);
}

TEST_F(KxaDbInode, LookupAndStaleDbids) {
    const uint32_t dbid = make_inode(vob_, 5, TBS_FTYPE_REG);
    const tbs_oid_t oid = test_oid(5);
    const tbs_oid_t other = test_oid(6);
    uint32_t found = 0;
    EXPECT_EQ(kxa_db_inode_lookup(vob_, &oid, &found), 0);
    EXPECT_EQ(found, dbid);
    orvel_testing::MessageCapture messages;
    EXPECT_EQ(kxa_db_inode_lookup(vob_, &other, &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(kxa_db_inode_lookup(0, &oid, &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(messages.text(), "");
    // A raw address in place of a dbid is an error with a message, unlike a VOB of 0 or an unknown
    // oid, which are silently not found.
    EXPECT_EQ(kxa_db_inode_lookup(kxa_addr_of(vob_), &oid, &found), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_NE(messages.text().find("Inode_lookup_oid of "), std::string::npos);

    // The same oid in the same VOB is refused.
    messages.clear();
    tbs_fstat_db_s f = test_fstat(TBS_FTYPE_REG);
    EXPECT_EQ(kxa_db_inode_create(vob_, &oid, &f, 19, nullptr, nullptr), TBS_ST_EEXIST);
    EXPECT_NE(messages.text().find("Duplicate DB_INODE for "), std::string::npos);
    EXPECT_NE(messages.text().find("Inode_create of "), std::string::npos);

    // A deleted inode and a VOB dbid are stale for the inode operations.
    messages.clear();
    // The dbid is kept after the delete so that the calls below can show what a stale one gives.
    ASSERT_EQ(kxa_db_inode_delete(dbid, 0), 0);
    char text[8];
    tbs_fstat_db_s back{};
    EXPECT_EQ(kxa_db_inode_read(dbid, nullptr, nullptr, &back, nullptr, nullptr), TBS_ST_ESTALE);
    EXPECT_EQ(kxa_db_inode_read(vob_, nullptr, nullptr, &back, nullptr, nullptr), TBS_ST_ESTALE);
    EXPECT_EQ(kxa_db_inode_read_text(dbid, text, sizeof text), TBS_ST_ESTALE);
    // Checked here because it covers the three reads above; the messages of the write, rewrite and
    // delete that follow are not tested.
    EXPECT_EQ(messages.text(), "");
    EXPECT_EQ(kxa_db_inode_write_text(dbid, "x"), TBS_ST_ESTALE);
    EXPECT_EQ(kxa_db_inode_rewrite(dbid, &f), TBS_ST_ESTALE);
    EXPECT_EQ(kxa_db_inode_delete(dbid, 0), TBS_ST_ESTALE);
    EXPECT_EQ(kxa_db_inode_read(kxa_addr_of(vob_), nullptr, nullptr, &back, nullptr, nullptr), TBS_ST_VIEW_UNKNOWN_ERR);
    // The top bit with address 0 has the form of a dbid but names no record. It gives the unknown
    // error, not TBS_ST_ESTALE as for the deleted inode.
    EXPECT_EQ(kxa_db_inode_read(0x80000000u, nullptr, nullptr, &back, nullptr, nullptr), TBS_ST_VIEW_UNKNOWN_ERR);
}

TEST_F(KxaDbInode, DeleteGivesBackItsPlaceAndChains) {
    tbs_fstat_db_s f = test_fstat(TBS_FTYPE_REG);
    f.usid = sid_of(34, 9);
    f.gsid = sid_of(34, 19);
    const tbs_oid_t oid = test_oid(7);
    uint32_t dbid = 0;
    ASSERT_EQ(kxa_db_inode_create(vob_, &oid, &f, 19, &dbid, nullptr), 0);
    ASSERT_EQ(kxa_db_inode_write_text(dbid, std::string(200, 'c').c_str()), 0);
    // One chain each for the owner, the group and the text, whose 200 bytes exceed the 74 kept
    // inline.
    EXPECT_EQ(chains(), 3);
    ASSERT_EQ(kxa_db_inode_delete(dbid, 0), 0);
    EXPECT_EQ(chains(), 0);
    // The smaller byte records must be gone as well, not just the DB_BYTES records counted above.
    EXPECT_EQ(count_of(DB_BYTES_SMALL) + count_of(DB_BYTES_MED), 0);
    EXPECT_EQ(count_of(DB_INODE), 0);
    const tbs_uuid_t u = kxadb_testing::test_uuid(1);
    EXPECT_EQ(kxa_db_vob_delete(&u), 0);  // no inode left in it
}

TEST_F(KxaDbInode, SetOidChangesKeyKindAndChangeTime) {
    const uint32_t dbid = make_inode(vob_, 8, TBS_FTYPE_REG);
    const tbs_oid_t fresh = test_oid(9);
    ASSERT_EQ(kxa_db_inode_set_oid(dbid, &fresh, 23, 0), 0);
    uint32_t found = 0;
    EXPECT_EQ(kxa_db_inode_lookup(vob_, &fresh, &found), 0);
    EXPECT_EQ(found, dbid);
    const tbs_oid_t old = test_oid(8);
    EXPECT_EQ(kxa_db_inode_lookup(vob_, &old, &found), TBS_ST_NOT_FOUND);
    tbs_fstat_db_s back{};
    vob_mtype_t kind = 0;
    ASSERT_EQ(kxa_db_inode_read(dbid, nullptr, nullptr, &back, &kind, nullptr), 0);
    EXPECT_EQ(kind, 23);
    EXPECT_GT(back.ctime.tv_sec, 1000);  // a fresh timestamp
    // The inode was made with times of 1000 seconds; only the change time moves when the oid is
    // set.
    EXPECT_EQ(back.mtime.tv_sec, 1000);

    // Without an oid only the kind changes; an oid another inode has is refused.
    ASSERT_EQ(kxa_db_inode_set_oid(dbid, nullptr, 26, 0), 0);
    tbs_oid_t oid_back{};
    ASSERT_EQ(kxa_db_inode_read(dbid, nullptr, &oid_back, nullptr, &kind, nullptr), 0);
    EXPECT_EQ(kind, 26);
    EXPECT_EQ(std::memcmp(&oid_back, &fresh, sizeof fresh), 0);
    // Creates the inode whose oid is then taken, so the refusal comes from a clash within the same
    // VOB.
    make_inode(vob_, 10, TBS_FTYPE_REG);
    const tbs_oid_t taken = test_oid(10);
    EXPECT_EQ(kxa_db_inode_set_oid(dbid, &taken, 19, 0), TBS_ST_EEXIST);
}

// The scrubber walks the stranded inodes (VOB address 0) a thousand at a
// time, each batch after the oid of the last one.
TEST_F(KxaDbInode, TwentyFiveHundredStrandedInodesPagedAThousandAtATime) {
    const uint32_t other_vob = make_vob(2);
    std::set<uint32_t> stranded;
    for (uint32_t n = 0; n < 2500; ++n) {
        const uint32_t dbid = make_inode(vob_, 1000 + n, TBS_FTYPE_REG);
        const tbs_timeval_t expiry{int32_t(5000 + n), 7};
        ASSERT_EQ(kxa_db_mark_inode_stranded(dbid, &expiry), 0);
        stranded.insert(dbid);
    }
    // Ten ordinary inodes in each VOB must stay out of the stranded pages.
    for (uint32_t n = 0; n < 10; ++n) {
        make_inode(other_vob, 9000 + n, TBS_FTYPE_REG);
        make_inode(vob_, 9500 + n, TBS_FTYPE_REG);
    }
    commit();

    std::vector<size_t> pages;
    std::set<uint32_t> seen;
    // The null oid starts the walk at the beginning.
    tbs_oid_t cursor = TBS_OID_NULL;
    for (;;) {
        std::vector<uint32_t> batch(1000);
        int count = 0;
        ASSERT_EQ(kxa_db_inode_inventory(0, &cursor, batch.data(), 1000, 1, &count), 0);
        pages.push_back(size_t(count));
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(seen.insert(batch[size_t(i)]).second) << "given twice";
        }
        // A short page ends the walk. With an exact multiple of 1000 inodes, one more page with a
        // count of 0 would be needed to end it.
        if (count < 1000) {
            break;
        }
        // Index 999 is valid only because the page was full. Its oid becomes the cursor, and the
        // next page begins after it.
        ASSERT_EQ(kxa_db_inode_read(batch[999], nullptr, &cursor, nullptr, nullptr, nullptr), 0);
    }
    EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
    EXPECT_EQ(seen, stranded);

    // A stranded inode has no VOB, keeps its expiry, and left its VOB's count.
    const uint32_t one = *stranded.begin();
    tbs_fstat_db_s back{};
    uint32_t vob_back = 1;
    ASSERT_EQ(kxa_db_inode_read(one, nullptr, nullptr, &back, nullptr, &vob_back), 0);
    // Address 0 in its dbid form is the top bit alone.
    EXPECT_EQ(vob_back, 0x80000000u);
    EXPECT_GE(back.xtime.tv_sec, 5000);
    EXPECT_EQ(back.xtime.tv_usec, 7);
    db_vob rec{};
    const DB_ADDR a = kxa_addr_of(vob_);
    ASSERT_EQ(d_crset(&a, &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_recread(&rec, &view_db_task, CURR_DB), DB_OKAY);
    // The VOB was given 2500 + 10 inodes, and stranding took 2500 off its count.
    EXPECT_EQ(rec.vob_ref_cnt, 10u);

    // Without the same-VOB flag the list runs on into the VOBs' own inodes.
    std::vector<uint32_t> batch(3000);
    int count = 0;
    cursor = TBS_OID_NULL;
    ASSERT_EQ(kxa_db_inode_inventory(0, &cursor, batch.data(), 3000, 0, &count), 0);
    // 2500 stranded inodes and ten from each of the two VOBs; the room for 3000 is not used up.
    EXPECT_EQ(count, 2520);
    // And per VOB, with its address.
    ASSERT_EQ(kxa_db_inode_inventory(kxa_addr_of(vob_), &cursor, batch.data(), 30, 1, &count), 0);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(kxadb_testing::engine_damage(), "");
}

TEST(KxaDbFixDirModtime, FuturisticVobTimes) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const int32_t s = int32_t(now.tv_sec);
    // A VOB time ahead of the clock forces a result one microsecond after the later of the two
    // times: {s + 5, 100} gives {s + 5, 101}, and 999999 carries over to {s + 6, 0}. With a past
    // VOB time, or none, a time in the future is replaced by the current one.
    struct {
        bool with_vob;
        tbs_timeval_t vob;
        tbs_timeval_t t;
        tbs_timeval_t want;  // {0, 0}: about now
    } cases[] = {
        {true, {s + 5, 100}, {s - 50, 0}, {s + 5, 101}}, {true, {s + 5, 100}, {s + 9, 3}, {s + 9, 4}},
        {true, {s + 5, 999999}, {0, 0}, {s + 6, 0}},     {true, {s - 5, 0}, {s + 100, 0}, {0, 0}},
        {false, {0, 0}, {s + 100, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        tbs_timeval_t t = c.t;
        // The clock was read once before the loop, so s + 5 must still lie ahead when this call
        // runs.
        kxa_db_fix_dir_modtime(c.with_vob ? &c.vob : nullptr, &t);
        if (c.want.tv_sec != 0) {
            EXPECT_EQ(t.tv_sec, c.want.tv_sec);
            EXPECT_EQ(t.tv_usec, c.want.tv_usec);
        } else {
            EXPECT_GE(t.tv_sec, s);
            // The margin of 60 seconds allows for a slow run yet stays below s + 100, so an input
            // left unchanged would fail.
            EXPECT_LE(t.tv_sec, s + 60);
        }
    }
}

}  // namespace

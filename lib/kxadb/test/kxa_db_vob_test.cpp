// VOB records.
#include "lib/kxadb/kxa_db_vob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "testing/message_capture.h"

using kxadb_testing::count_of;
using kxadb_testing::test_uuid;

namespace {

// The helpers look at a VOB from two sides: record_of reads the stored record directly through the
// database engine, read_name goes through kxa_db_vob_read. Tests use the first for fields that the
// interface does not return.
class KxaDbVob : public kxadb_testing::RecordTest {
protected:
    // The engine reads from its current record, so the address must be made current before the
    // read. The result is a copy: a test that changes the VOB has to call this again to see the
    // change.
    static db_vob record_of(uint32_t dbid) {
        db_vob rec{};
        const DB_ADDR a = kxa_addr_of(dbid);
        EXPECT_EQ(d_crset(&a, &view_db_task, CURR_DB), DB_OKAY);
        EXPECT_EQ(d_recread(&rec, &view_db_task, CURR_DB), DB_OKAY);
        return rec;
    }

    // The size is that of the whole buffer and must exceed the name by two bytes. A failed read
    // and an empty name both return an empty string, so only the status tells them apart.
    static std::string read_name(const tbs_uuid_t& u, size_t size, tbs_status_t* st) {
        std::vector<char> buf(size, '?');
        *st = kxa_db_vob_read(&u, size, buf.data(), nullptr);
        return *st == 0 ? std::string(buf.data()) : std::string();
    }
};

TEST_F(KxaDbVob, NewRecordStartsItsCounters) {
    // The generation number starts from the clock, so the test can only fence it in between a time
    // taken before the creation and one taken after.
    const std::time_t before = std::time(nullptr);
    const uint32_t dbid = make_vob(1);
    EXPECT_NE(dbid & 0x80000000u, 0u);
    const db_vob rec = record_of(dbid);
    EXPECT_EQ(rec.vob_ref_cnt, 0u);
    // Node ids are counted up from this value, which is why the first object of a VOB gets 2.
    EXPECT_EQ(rec.vob_node_cnt, 1u);
    EXPECT_GE(rec.vob_gen_num, uint32_t(before));
    // time() reads a coarser clock than the record's, a few milliseconds
    // behind it: just after a second begins, it still gives the last one.
    EXPECT_LE(
        rec.vob_gen_num,
        uint32_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count()));
    EXPECT_EQ(rec.vob_root_dir, 0u);
    EXPECT_EQ(rec.vob_flags, 0u);

    uint32_t found = 0;
    const tbs_uuid_t u = test_uuid(1);
    EXPECT_EQ(kxa_db_vob_lookup(&u, &found), 0);
    EXPECT_EQ(found, dbid);
    tbs_status_t st = 0;
    // The name is one byte long, so 3 is the smallest size that can hold it with the two extra
    // bytes.
    EXPECT_EQ(read_name(u, 3, &st), ":");
}

TEST_F(KxaDbVob, NameOf209BytesGoesIntoAChain) {
    // 100 + 1 + 108 gives 209 bytes, one more than the record itself holds. The name therefore
    // goes to a separate record, and vob_bytes_dba points to it.
    const std::string name = std::string(100, 'h') + ":" + std::string(108, 'p');
    ASSERT_EQ(name.size(), 209u);
    const tbs_uuid_t u = test_uuid(2);
    uint32_t dbid = 0;
    ASSERT_EQ(kxa_db_vob_create(&u, name.c_str(), &dbid), 0);
    EXPECT_EQ(count_of(DB_BYTES), 1);
    EXPECT_NE(record_of(dbid).vob_bytes_dba, 0u);

    orvel_testing::MessageCapture messages;
    tbs_status_t st = 0;
    // With 210 bytes there is room for the name and a terminator, yet the read is refused; it
    // takes 211.
    read_name(u, name.size() + 1, &st);
    EXPECT_EQ(st, TBS_ST_ENAMETOOLONG);
    EXPECT_NE(messages.text().find("db_vob_read of "), std::string::npos) << messages.text();
    EXPECT_EQ(read_name(u, name.size() + 2, &st), name);
    EXPECT_EQ(st, 0);
    uint32_t read_dbid = 0;
    // Size 0 with a null buffer asks for the dbid alone, and the length of the name does not
    // matter then.
    EXPECT_EQ(kxa_db_vob_read(&u, 0, nullptr, &read_dbid), 0);
    EXPECT_EQ(read_dbid, dbid);

    // Emptied so that the next check finds only what the refused creation reports.
    messages.clear();
    uint32_t again = 0;
    EXPECT_EQ(kxa_db_vob_create(&u, "x:y", &again), TBS_ST_EEXIST);
    EXPECT_NE(messages.text().find("db_vob_create of "), std::string::npos) << messages.text();
    EXPECT_EQ(count_of(DB_VOB), 1);
}

TEST_F(KxaDbVob, UpdateReplacesTheNameAndItsChain) {
    const uint32_t dbid = make_vob(3);
    const tbs_uuid_t u = test_uuid(3);
    tbs_status_t st = 0;
    // The lengths 300, 12, 208, 209 and 0 lead into a chain and out of it again on both sides of
    // the limit. The count of chain records must be 1, 0, 0, 1, 0; a higher one would mean that an
    // old chain was left behind.
    for (const std::string& name : {std::string(300, 'n'), std::string("host:/vobs/a"), std::string(208, 'x'),
                                    std::string(209, 'y'), std::string()}) {
        SCOPED_TRACE(name.size());
        ASSERT_EQ(kxa_db_vob_update(dbid, name.c_str()), 0);
        EXPECT_EQ(read_name(u, 400, &st), name);
        EXPECT_EQ(count_of(DB_BYTES), name.size() > 208 ? 1 : 0);
    }
    // A length field of 16 bits holds no longer name.
    ASSERT_EQ(kxa_db_vob_update(dbid, std::string(65535, 'm').c_str()), 0);
    // The buffer again needs two bytes more than the name: 65535 + 2 = 65537.
    EXPECT_EQ(read_name(u, 65537, &st), std::string(65535, 'm'));
    EXPECT_EQ(kxa_db_vob_update(dbid, std::string(65536, 'm').c_str()), TBS_ST_ENAMETOOLONG);
    const tbs_uuid_t u2 = test_uuid(30);
    uint32_t other = 0;
    EXPECT_EQ(kxa_db_vob_create(&u2, std::string(65536, 'm').c_str(), &other), TBS_ST_ENAMETOOLONG);

    orvel_testing::MessageCapture messages;
    const uint32_t deleted = dbid + 1;  // no record there
    EXPECT_EQ(kxa_db_vob_update(deleted, "a:b"), TBS_ST_ESTALE);
    // The address without bit 31 is refused as malformed, although the record it points to exists.
    EXPECT_EQ(kxa_db_vob_update(kxa_addr_of(dbid), "a:b"), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_NE(messages.text().find("db_vob_update of dbid"), std::string::npos);
}

// A VOB name longer than the record holds has its own chain; deleting the
// VOB deletes the chain too.
TEST_F(KxaDbVob, DeleteTakesTheNameChainAlong) {
    const std::string name(500, 'v');
    const tbs_uuid_t u = test_uuid(4);
    uint32_t dbid = 0;
    ASSERT_EQ(kxa_db_vob_create(&u, name.c_str(), &dbid), 0);
    // The three chain record types are added up, so the test does not depend on which of them
    // takes 500 bytes.
    ASSERT_GT(count_of(DB_BYTES) + count_of(DB_BYTES_MED) + count_of(DB_BYTES_SMALL), 0);
    EXPECT_EQ(kxa_db_vob_delete(&u), 0);
    EXPECT_EQ(count_of(DB_VOB), 0);
    EXPECT_EQ(count_of(DB_BYTES) + count_of(DB_BYTES_MED) + count_of(DB_BYTES_SMALL), 0);
    EXPECT_EQ(kxa_db_vob_delete(&u), TBS_ST_NOT_FOUND);
}

TEST_F(KxaDbVob, DeleteRefusedWhileInodesOrARootRemain) {
    const uint32_t dbid = make_vob(5);
    const tbs_uuid_t u = test_uuid(5);
    orvel_testing::MessageCapture messages;
    // The two obstacles are tried one at a time: the reference is removed again before the root is
    // set, so the second refusal can only come from the root.
    ASSERT_EQ(kxa_db_vob_add_ref(kxa_addr_of(dbid), nullptr), 0);
    EXPECT_EQ(kxa_db_vob_delete(&u), TBS_ST_ENOTEMPTY);
    ASSERT_EQ(kxa_db_vob_rm_ref(kxa_addr_of(dbid)), 0);
    const uint32_t root = 2;
    const DB_ADDR a = kxa_addr_of(dbid);
    ASSERT_EQ(d_crset(&a, &view_db_task, CURR_DB), DB_OKAY);
    // The field is written directly and no object 2 is created. The refusal rests on the field
    // being non-zero.
    ASSERT_EQ(d_crwrite(VOB_ROOT_DIR, &root, &view_db_task, CURR_DB), DB_OKAY);
    EXPECT_EQ(kxa_db_vob_delete(&u), TBS_ST_ENOTEMPTY);
    // Refusing a VOB that is still in use is an expected answer and leaves no message.
    EXPECT_EQ(messages.text(), "");
    const uint32_t none = 0;
    // The record is made current again before the write, because the deletion attempted in between
    // may have moved the engine's position.
    ASSERT_EQ(d_crset(&a, &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crwrite(VOB_ROOT_DIR, &none, &view_db_task, CURR_DB), DB_OKAY);
    EXPECT_EQ(kxa_db_vob_delete(&u), 0);
}

TEST_F(KxaDbVob, ReferencesCountInodesAndHandOutGenerations) {
    const uint32_t dbid = make_vob(6);
    const uint32_t start = record_of(dbid).vob_gen_num;
    uint32_t gen = 0;
    ASSERT_EQ(kxa_db_vob_add_ref(kxa_addr_of(dbid), &gen), 0);
    EXPECT_EQ(gen, start + 1);
    ASSERT_EQ(kxa_db_vob_add_ref(kxa_addr_of(dbid), &gen), 0);
    EXPECT_EQ(gen, start + 2);
    // A null pointer adds a reference but takes no generation. After three additions and one
    // removal the count is 2, while the generation number stands at start + 2 and not start + 3.
    ASSERT_EQ(kxa_db_vob_add_ref(kxa_addr_of(dbid), nullptr), 0);
    ASSERT_EQ(kxa_db_vob_rm_ref(kxa_addr_of(dbid)), 0);
    EXPECT_EQ(record_of(dbid).vob_ref_cnt, 2u);
    // Removing a reference does not give its generation back, so a number handed out is not handed
    // out again.
    EXPECT_EQ(record_of(dbid).vob_gen_num, start + 2);
    tbs_uuid_t u{};
    EXPECT_EQ(kxa_db_vob_dba_uuid(kxa_addr_of(dbid), &u), 0);
    const tbs_uuid_t want = test_uuid(6);
    EXPECT_TRUE(tbs_uuid_eq(&u, &want));
}

TEST_F(KxaDbVob, SetworkAndHardLinkShareOneBit) {
    const uint32_t dbid = make_vob(7);
    struct {
        tbs_status_t (*set)(uint32_t, int);
        int on;
        uint16_t flags;
    } steps[] = {
        {kxa_db_vob_set_setwork_flag, 1, 1}, {kxa_db_vob_set_hlink_flag, 0, 0},   {kxa_db_vob_set_hlink_flag, 1, 1},
        {kxa_db_vob_set_hlink_flag, 1, 1},   {kxa_db_vob_set_setwork_flag, 0, 0},
    };
    for (const auto& s : steps) {
        ASSERT_EQ(s.set(dbid, s.on), 0);
        EXPECT_EQ(record_of(dbid).vob_flags, s.flags);
    }
}

TEST_F(KxaDbVob, InventoryPagesFiltersAndSurvivesADeletedCursor) {
    std::vector<tbs_uuid_t> all;
    for (uint32_t n = 10; n < 15; ++n) {
        const uint32_t dbid = make_vob(n);
        all.push_back(test_uuid(n));
        // The flag goes to 10, 12 and 14, which is the set the filtered lists below must give.
        if (n % 2 == 0) {
            ASSERT_EQ(kxa_db_vob_set_setwork_flag(dbid, 1), 0);
        }
    }
    tbs_uuid_t out[8];
    int count = 0;
    int end = 0;
    uint32_t cursor = 0;
    // A page of two leaves three VOBs over, so end stays 0 and the cursor marks where to go on.
    ASSERT_EQ(kxa_db_inventory_vobs(0, 0, 2, out, &count, &cursor, &end), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(end, 0);
    EXPECT_TRUE(tbs_uuid_eq(&out[0], &all[0]) && tbs_uuid_eq(&out[1], &all[1]));

    // The record at the cursor goes: the list starts again and skips what
    // it has given.
    ASSERT_EQ(kxa_db_vob_delete(&all[1]), 0);
    uint32_t next = 0;
    ASSERT_EQ(kxa_db_inventory_vobs(cursor, 0, 8, out, &count, &next, &end), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(end, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(tbs_uuid_eq(&out[i], &all[size_t(i) + 2]));
    }

    // Masks 1 and 2 select the same VOBs because both flags are kept in one bit. Mask 4 below
    // matches none, which gives an empty list and status 0.
    for (uint32_t mask : {1u, 2u, 3u}) {
        ASSERT_EQ(kxa_db_inventory_vobs(0, mask, 8, out, &count, &next, &end), 0);
        std::set<uint32_t> got;
        for (int i = 0; i < count; ++i) {
            // test_uuid puts its number on top of 0x10000000 in time_low, so subtracting that
            // gives back the number of the VOB.
            got.insert(out[i].time_low - 0x10000000u);
        }
        EXPECT_EQ(got, (std::set<uint32_t>{10, 12, 14})) << mask;
        EXPECT_EQ(end, 1);
    }
    ASSERT_EQ(kxa_db_inventory_vobs(0, 4, 8, out, &count, &next, &end), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(KxaDbVob, UuidOfADbid) {
    const uint32_t vob = make_vob(20);
    const uint32_t inode = make_inode(vob, 1, TBS_FTYPE_REG);
    const uint32_t gone = make_vob(21);
    const tbs_uuid_t u21 = test_uuid(21);
    // Nothing is created after this deletion, so the address stays empty and its dbid is a stale
    // one.
    ASSERT_EQ(kxa_db_vob_delete(&u21), 0);
    struct {
        uint32_t dbid;
        tbs_status_t st;
    } cases[] = {
        {vob, 0},
        {0, TBS_ST_NOT_FOUND},
        {kxa_addr_of(vob), TBS_ST_VIEW_UNKNOWN_ERR},
        {gone, TBS_ST_ESTALE},
        {inode, TBS_ST_VIEW_UNKNOWN_ERR},
        {0x80000000u, TBS_ST_VIEW_UNKNOWN_ERR},  // address 0: no current record for the engine
    };
    for (const auto& c : cases) {
        tbs_uuid_t u{};
        EXPECT_EQ(kxa_db_vob_get_uuid(c.dbid, &u), c.st) << std::hex << c.dbid;
        const tbs_uuid_t want = test_uuid(20);
        if (c.st == 0) {
            EXPECT_TRUE(tbs_uuid_eq(&u, &want));
        }
    }
    tbs_uuid_t unknown = test_uuid(99);
    uint32_t dbid = 0;
    orvel_testing::MessageCapture messages;
    // Not knowing a uuid is an ordinary answer for both calls and leaves no message, unlike a
    // buffer that is too small or a uuid that is already taken.
    EXPECT_EQ(kxa_db_vob_lookup(&unknown, &dbid), TBS_ST_NOT_FOUND);
    EXPECT_EQ(kxa_db_vob_read(&unknown, 10, nullptr, &dbid), TBS_ST_NOT_FOUND);
    EXPECT_EQ(messages.text(), "");
}

}  // namespace

// VOB records, configuration records and inventories in transactions of
// their own.
#include "lib/kxadb/kxa_db_vobrec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/test/kxa_ns_recording_util.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "testing/message_capture.h"

using kxadb_testing::FakeVob;
using kxadb_testing::test_fstat;
using kxadb_testing::test_oid;
using kxadb_testing::test_uuid;

namespace {

// Exercises the kesto_db calls for VOB records, configuration records and inventories against a
// database started anew for each test. The helpers commit their VOB and inode records through the
// lower kxa_db calls, so no transaction is open when a test makes its kesto_db call. Results are
// then checked by status, by the number of records of each kind in the census, and by the captured
// message text, since several failures must stay silent while others must be reported.
class KxaDbVobRec : public ::testing::Test {
protected:
    void SetUp() override { kxadb_testing::start_db(); }

    // In a write transaction of its own: the record of VOB n named name.
    static uint32_t vob(uint32_t n, const char* name = ":") {
        const tbs_uuid_t u = test_uuid(n);
        uint32_t dbid = 0;
        EXPECT_EQ(kxa_db_trans_start(1), 0);
        EXPECT_EQ(kxa_db_vob_create(&u, name, &dbid), 0);
        EXPECT_EQ(kxa_db_trans_end(1), 0);
        return dbid;
    }

    // In a write transaction of its own: an inode of oid n in the VOB with
    // the link count; a directory gets its directory record.
    static uint32_t inode(uint32_t vob_dbid, uint32_t n, tbs_ftype_t type, uint32_t nlink) {
        tbs_fstat_db_s fs = test_fstat(type);
        // The count is stored as given, with no name made for the inode, so 0 yields an orphan and
        // 1 an object that counts as linked although no directory holds it.
        fs.nlink = nlink;
        const tbs_oid_t o = test_oid(n);
        uint32_t dbid = 0;
        EXPECT_EQ(kxa_db_trans_start(1), 0);
        EXPECT_EQ(kxa_db_inode_create(vob_dbid, &o, &fs, 19, &dbid, nullptr), 0);
        if (type == TBS_FTYPE_DIR) {
            EXPECT_EQ(kxa_db_dir_create(dbid), 0);
        }
        EXPECT_EQ(kxa_db_trans_end(1), 0);
        return dbid;
    }

    // Members are built before SetUp runs and destroyed in reverse order, so the storage exists
    // before start_db and outlives the name space recorder.
    kxadb_testing::ViewStorage storage_;
    kxadb_testing::RecordingNs ns_;
};

TEST_F(KxaDbVobRec, CreateUpdateRead) {
    FakeVob v;
    v.uuid = test_uuid(1);
    v.has_host = false;
    ASSERT_EQ(kesto_db_vob_create(kxadb_testing::as_vob(&v)), 0);
    ASSERT_NE(v.dbid, 0u);
    // Made with an empty host and path.
    char host[64] = "?";
    // Both buffers start as "?", so the empty strings expected below must have been written by the
    // read.
    char path[64] = "?";
    uint32_t dbid = 0;
    ASSERT_EQ(kesto_db_vob_read(&v.uuid, sizeof host, host, sizeof path, path, &dbid), 0);
    EXPECT_STREQ(host, "");
    EXPECT_STREQ(path, "");
    EXPECT_EQ(dbid, v.dbid);
    EXPECT_EQ(kesto_db_vob_lookup(&v.uuid, &dbid), 0);
    EXPECT_EQ(dbid, v.dbid);
    // A second create leaves the record as it is.
    ASSERT_EQ(kesto_db_vob_create(kxadb_testing::as_vob(&v)), 0);

    v.has_host = true;
    v.host = "h";
    v.path = "/vobs/p";
    ASSERT_EQ(kesto_db_vob_update(kxadb_testing::as_vob(&v)), 0);
    ASSERT_EQ(kesto_db_vob_read(&v.uuid, sizeof host, host, sizeof path, path, nullptr), 0);
    EXPECT_STREQ(host, "h");
    EXPECT_STREQ(path, "/vobs/p");
    // A part that does not fit.
    EXPECT_EQ(kesto_db_vob_read(&v.uuid, sizeof host, host, 4, path, nullptr), 1084);

    // Unknown: silent.
    const tbs_uuid_t other = test_uuid(2);
    orvel_testing::MessageCapture capture;
    // Sizes of 0 with null buffers ask for the dbid alone.
    EXPECT_EQ(kesto_db_vob_read(&other, 0, nullptr, 0, nullptr, &dbid), 1002);
    EXPECT_EQ(kesto_db_vob_lookup(&other, &dbid), 1002);
    // dbid still held v.dbid from the look-up above, so 0 shows that a failed call clears it.
    EXPECT_EQ(dbid, 0u);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(KxaDbVobRec, TextWithoutAColon) {
    vob(3, "nocolon");
    const tbs_uuid_t u = test_uuid(3);
    char host[64];
    orvel_testing::MessageCapture capture;
    // Asking for the host alone is enough to have the stored text split at its colon; the default
    // name ":" would split into two empty parts, but "nocolon" cannot be split.
    EXPECT_EQ(kesto_db_vob_read(&u, sizeof host, host, 0, nullptr, nullptr), 1008);
    const std::string text = capture.text();
    EXPECT_NE(text.find("Bad host:pathname 'nocolon'"), std::string::npos) << text;
    EXPECT_NE(text.find("View_db_vob_read of "), std::string::npos) << text;
    // Without buffers the text is not looked at.
    uint32_t dbid = 0;
    EXPECT_EQ(kesto_db_vob_read(&u, 0, nullptr, 0, nullptr, &dbid), 0);
}

TEST_F(KxaDbVobRec, FlagsMakeTheRecord) {
    FakeVob v;
    v.uuid = test_uuid(4);
    // No record exists yet: setting a flag creates it and fills in the dbid of the cached VOB.
    ASSERT_EQ(kesto_db_vob_set_setwork(kxadb_testing::as_vob(&v), 1), 0);
    ASSERT_NE(v.dbid, 0u);
    tbs_uuid_t uuids[4];
    int count = 0;
    uint32_t next = 0;
    int end = 0;
    ASSERT_EQ(kesto_db_inventory_vobs(0, 1, 4, uuids, &count, &next, &end), 0);
    EXPECT_EQ(count, 1);
    // Both listings take the same arguments, so the fall from 1 to 0 comes from this call alone. A
    // record newly made by set_setwork is listed without set_hlink ever being called.
    ASSERT_EQ(kesto_db_vob_set_hlink(kxadb_testing::as_vob(&v), 0), 0);
    ASSERT_EQ(kesto_db_inventory_vobs(0, 1, 4, uuids, &count, &next, &end), 0);
    EXPECT_EQ(count, 0);
    // A count of 0 touches nothing.
    EXPECT_EQ(kesto_db_inventory_vobs(0, 0, 0, uuids, &count, &next, &end), 1072);
}

TEST_F(KxaDbVobRec, DeleteRemovesOrphanedDirectoriesOnly) {
    const uint32_t a = vob(5);
    inode(a, 1, TBS_FTYPE_DIR, 0);
    inode(a, 2, TBS_FTYPE_DIR, 0);
    // Another VOB's objects lie after it in the inventory.
    const uint32_t b = vob(6);
    inode(b, 3, TBS_FTYPE_REG, 1);
    const tbs_uuid_t ua = test_uuid(5);
    ASSERT_EQ(kesto_db_vob_delete(&ua), 0);
    uint32_t dbid = 0;
    EXPECT_EQ(kesto_db_vob_lookup(&ua, &dbid), 1002);
    // Of three inodes, the two orphaned directories went with their VOB and their directory
    // records with them; the file of the other VOB is the one left.
    EXPECT_EQ(kxadb_testing::census()[DB_INODE], 1);
    EXPECT_EQ(kxadb_testing::census()[DB_DIR], 0);

    // A private file keeps the VOB.
    const tbs_uuid_t ub = test_uuid(6);
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_vob_delete(&ub), 1085);
    EXPECT_NE(capture.text().find("View_db_vob_delete of "), std::string::npos) << capture.text();
    EXPECT_EQ(kesto_db_vob_lookup(&ub, &dbid), 0);

    // So does a directory still linked, before or after an orphan.
    const uint32_t c = vob(7);
    inode(c, 4, TBS_FTYPE_DIR, 0);
    inode(c, 5, TBS_FTYPE_DIR, 1);
    const tbs_uuid_t uc = test_uuid(7);
    EXPECT_EQ(kesto_db_vob_delete(&uc), 1085);
    // An unknown VOB: silent.
    capture.clear();
    const tbs_uuid_t unknown = test_uuid(99);
    EXPECT_EQ(kesto_db_vob_delete(&unknown), 1002);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(KxaDbVobRec, SavedRecordsAreReferencedOncePerVob) {
    const uint32_t a = vob(10);
    const uint32_t b = vob(11);
    inode(a, 20, TBS_FTYPE_REG, 1);
    inode(b, 21, TBS_FTYPE_REG, 1);
    inode(a, 22, TBS_FTYPE_REG, 1);
    const tbs_oid_t oids[] = {test_oid(20), test_oid(21), test_oid(22)};
    // Runs parallel to oids: entry i is the VOB of object i, so objects 20 and 22 share VOB 10.
    const tbs_uuid_t vobs[] = {test_uuid(10), test_uuid(11), test_uuid(10)};
    std::string bytes = "compressed";
    tbs_cr_compressed_t ccr{};
    ccr.format_version = 1;
    ccr.length = uint32_t(bytes.size());
    ccr.bytes = bytes.data();
    ASSERT_EQ(kesto_db_cr_save(oids, vobs, 3, nullptr, 0, &ccr), 0);
    // Three objects in two VOBs give two references, not three, to a single stored record.
    EXPECT_EQ(kxadb_testing::census()[DB_UNELEVATED_REF], 2);
    EXPECT_EQ(kxadb_testing::census()[DB_CR], 1);

    tbs_cr_compressed_t* got = nullptr;
    // Any one of the saved oids should lead to the shared record; here the second is used alone.
    ASSERT_EQ(kesto_db_cr_get(&oids[1], 1, &got), 0);
    ASSERT_NE(got, nullptr);
    // The length is 10, without a terminator, so the bytes must be compared by length and not as a
    // C string.
    EXPECT_EQ(std::string(static_cast<const char*>(got->bytes), got->length), bytes);
    // The caller owns what cr_get hands out and gives it back through cr_free.
    kesto_db_cr_free(got);

    // Saved again: silent.
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_cr_save(oids, vobs, 3, nullptr, 0, &ccr), 1067);
    EXPECT_EQ(kesto_db_cr_add_vob_ref(oids, 3, &vobs[1]), 1067);
    EXPECT_EQ(capture.text(), "");
    // The last VOB reference going takes the record with it.
    ASSERT_EQ(kesto_db_cr_rm_vob_ref(oids, 3, &vobs[0]), 0);
    // The call before dropped the one reference of VOB 10, which stood for two objects; this drops
    // that of VOB 11, and no reference remains.
    ASSERT_EQ(kesto_db_cr_rm_vob_ref(oids, 3, &vobs[1]), 0);
    EXPECT_EQ(kxadb_testing::census()[DB_CR], 0);
    EXPECT_EQ(kesto_db_cr_get(oids, 3, &got), 1002);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(kesto_db_rm_build_session(0), 0);
}

TEST_F(KxaDbVobRec, Inventory) {
    char buffer[4096];
    uint32_t next = 0;
    size_t used = 0;
    int end = 0;
    // An empty database is no error: nothing is written to the buffer and the end is reported at
    // once.
    ASSERT_EQ(kesto_db_inventory(0, &TBS_UUID_NULL, &TBS_OID_NULL, 0, sizeof buffer, buffer, &next, &used, &end), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(end, 1);
    const tbs_uuid_t u = test_uuid(12);
    tbs_oid_t oids[4];
    uint32_t dbids[4];
    uint32_t nlinks[4];
    int count = -1;
    orvel_testing::MessageCapture capture;
    // Unlike the look-up of an unknown VOB, which is silent, this failure is reported.
    EXPECT_EQ(kesto_db_get_dos(0, 19, &u, 100, oids, dbids, nlinks, &count, &next, &end), 1002);
    EXPECT_NE(capture.text().find("view_db_get_dos failed for replica_uuid="), std::string::npos) << capture.text();
    vob(12);
    // Once the VOB has a record, having no objects is a success with a count of 0.
    ASSERT_EQ(kesto_db_get_dos(0, 19, &u, 100, oids, dbids, nlinks, &count, &next, &end), 0);
    EXPECT_EQ(count, 0);
    int flags[1] = {-1};
    ASSERT_EQ(kesto_db_dos_found(oids, 0, flags), 0);
}

}  // namespace

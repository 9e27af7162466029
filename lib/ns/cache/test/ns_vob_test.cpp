// The VOB cache against a view database: entries of known and unknown
// VOBs, records read again after a flush, an entry whose record cannot be
// read (again), the whole name space emptied, and the error reports.
#include "lib/ns/cache/ns_vob.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_vobrec.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"
#include "testing/message_capture.h"

namespace {

class VobCache : public kxa_vns_testing::VnsDb {
protected:
    void SetUp() override {
        VnsDb::SetUp();
        ASSERT_EQ(cache_init(), 0);
        vob_cache_flush();  // entries of earlier stories name another database
    }

    // Asks the database directly, past the cache, so that a test can hold an entry's dbid against
    // an independent answer.
    uint32_t record_of(uint32_t n) {
        const tbs_uuid_t uuid = ns_testing::vob_uuid(n);
        uint32_t dbid = 0;
        EXPECT_EQ(kesto_db_vob_lookup(&uuid, &dbid), 0);
        return dbid;
    }

    // Taken when the fixture is constructed and released when it is destroyed, so SetUp, the test
    // body and TearDown all run under the name-space lock.
    tvthread_lock_guard hold_{&ns_lock};
};

TEST_F(VobCache, AVobTheDatabaseDoesNotKnowIsNotCached) {
    const tbs_uuid_t unknown = ns_testing::vob_uuid(901);
    tbs_status_t st = 0;
    EXPECT_EQ(vob_find(&unknown, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_VOB_UNKNOWN);
    // The failed find must leave no empty entry behind.
    EXPECT_EQ(vob_find_cached(&unknown), nullptr);
}

TEST_F(VobCache, AKnownVobIsFoundWithItsRecord) {
    const tbs_uuid_t uuid = ns_testing::vob_uuid(900);
    // Starts at a value other than 0, so that the check below proves vob_find writes the status on
    // success too.
    tbs_status_t st = -1;
    view_vob* vob = vob_find(&uuid, &st);
    ASSERT_NE(vob, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(vob->dbid, record_of(900));
    EXPECT_EQ(vob->build_session, 0xFFFFFFFFu);
    EXPECT_EQ(vob->in_use, 1u);
    EXPECT_EQ(vob_find(&uuid, &st), vob);
    EXPECT_EQ(vob_find_cached(&uuid), vob);
}

// An entry may exist before the database knows its VOB. Its dbid is then 0, which is no error:
// vob_create and vob_find both succeed, and a later find asks the database again.
TEST_F(VobCache, ACreatedVobWaitsForItsRecord) {
    const tbs_uuid_t uuid = ns_testing::vob_uuid(902);
    const uint32_t noncached = lvut_stats[LVUT_NONCACHED_UPDATE];
    tbs_status_t st = -1;
    view_vob* vob = vob_create(&uuid, &st);
    ASSERT_NE(vob, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(vob->dbid, 0u);
    EXPECT_NE(vob->lvut.tv_sec, 0);
    EXPECT_EQ(lvut_stats[LVUT_NONCACHED_UPDATE], noncached + 1);
    EXPECT_EQ(vob_find(&uuid, &st), vob);  // still without a record
    EXPECT_EQ(vob->dbid, 0u);
    // The record is added behind the cache's back; the next find must fill it into the same entry,
    // as callers may already hold the pointer.
    kxa_vns_testing::make_vob(902);
    EXPECT_EQ(vob_find(&uuid, &st), vob);
    EXPECT_EQ(vob->dbid, record_of(902));
}

TEST_F(VobCache, AFlushHasEveryRecordReadAgainAndEmptiesTheNameSpace) {
    const tbs_uuid_t uuid = ns_testing::vob_uuid(900);
    tbs_status_t st = 0;
    view_vob* vob = vob_find(&uuid, &st);
    ASSERT_NE(vob, nullptr);
    const tbs_oid_t o = kxa_vns_testing::oid(5);
    obj_entry* obj = obj_alloc(vob, 5, &o, 7, 0);
    const tbs_fstat_db_s fs{};
    fstat_cache_update_obj(obj, &fs);
    // The test gives up its own reference before the flush, which would otherwise find the object
    // still in use.
    obj_free(obj);
    // This reference is handed to the entry, so the test does not free it: the flush has to
    // release it, clear vob_obj and bring obj_count to 0.
    vob->vob_obj = obj_alloc(vob, 1, &TBS_OID_NULL, 1, 0);

    cache_flush();  // ends the process unless everything is gone
    // The entry itself outlives the flush. A dbid of 0 marks its record as unread, and the find
    // below fills it in at the same address.
    EXPECT_EQ(vob->dbid, 0u);
    EXPECT_EQ(vob->vob_obj, nullptr);
    EXPECT_EQ(vob->obj_count, 0u);
    EXPECT_EQ(vob_find(&uuid, &st), vob);
    EXPECT_EQ(vob->dbid, record_of(900));
}

// A record that cannot be read again answers the failure to the caller; the
// entry, which objects and callers hold, stays cached for a later try.
TEST_F(VobCache, AHeldEntryWhoseRecordCannotBeReadAgainStays) {
    const tbs_uuid_t uuid = ns_testing::vob_uuid(900);
    tbs_status_t st = 0;
    view_vob* vob = vob_find(&uuid, &st);
    ASSERT_NE(vob, nullptr);
    // Without the flush the entry would still have its record and the find would have no need of
    // the closed database.
    vob_cache_flush();
    ASSERT_EQ(kesto_db_close(), 0);
    // The caller gets the same status as for a VOB the database does not know; only
    // vob_find_cached shows that the entry is still there.
    EXPECT_EQ(vob_find(&uuid, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_VOB_UNKNOWN);
    EXPECT_EQ(vob_find_cached(&uuid), vob);
    kxadb_testing::start_db();
    EXPECT_EQ(vob_find(&uuid, &st), vob);
    EXPECT_EQ(vob->dbid, record_of(900));
}

// The same when one read fails, the database open again: the holder's entry
// is not freed under it.
TEST_F(VobCache, OneFailedReadOfTheRecordFreesNoHeldEntry) {
    const tbs_uuid_t uuid = ns_testing::vob_uuid(900);
    tbs_status_t st = 0;
    view_vob* vob = vob_find(&uuid, &st);
    ASSERT_NE(vob, nullptr);
    // Reopening and flushing make the lookup read the file again, so that the injected fault is
    // met; fired() below confirms that it was.
    kxadb_testing::reopen_db();
    vob_cache_flush();
    const tbs_oid_t o = kxa_vns_testing::oid(5);
    obj_entry* obj = obj_alloc(vob, 5, &o, 7, 0);
    ASSERT_NE(obj, nullptr);
    dbe_fault_io io(dbe_io_current());
    dbe_io* was = dbe_io_install(&io);
    io.fail(dbe_fault_io::PREAD, EIO, 1);
    // For a VOB already cached, vob_create works on the existing entry and tries to read its
    // record again.
    EXPECT_EQ(vob_create(&uuid, &st), nullptr);
    // The former I/O layer goes back before the checks, as io is a local object and the later
    // lookups must read normally.
    dbe_io_install(was);
    EXPECT_EQ(io.fired(), 1);
    EXPECT_EQ(st, TBS_ST_VOB_UNKNOWN);
    EXPECT_EQ(vob_find_cached(&uuid), vob);
    EXPECT_EQ(vob->dbid, 0u);
    // The object still points to the entry, which is why freeing it on the failed read would leave
    // a dangling pointer here.
    EXPECT_EQ(obj->vob, vob);
    obj_free(obj);
    vob_flush_vob_uuid(&uuid);
    EXPECT_EQ(vob_find(&uuid, &st), vob);
    EXPECT_EQ(vob->dbid, record_of(900));
}

// An entry just made whose record cannot be read is held by no one: it goes.
TEST_F(VobCache, ANewEntryWhoseRecordCannotBeReadGoes) {
    const tbs_uuid_t uuid = ns_testing::vob_uuid(903);
    // The case needs a VOB with no entry yet, so that vob_create makes the entry itself. It
    // differs from VOB 902 above: there the database answered that it had no record and the entry
    // stayed with dbid 0, here the read itself fails and the entry is removed.
    ASSERT_EQ(vob_find_cached(&uuid), nullptr);
    kxadb_testing::reopen_db();
    dbe_fault_io io(dbe_io_current());
    dbe_io* was = dbe_io_install(&io);
    io.fail(dbe_fault_io::PREAD, EIO, 1);
    tbs_status_t st = 0;
    view_vob* vob = vob_create(&uuid, &st);
    dbe_io_install(was);
    EXPECT_EQ(io.fired(), 1);
    EXPECT_EQ(vob, nullptr);
    EXPECT_EQ(st, TBS_ST_VOB_UNKNOWN);
    EXPECT_EQ(vob_find_cached(&uuid), nullptr);
}

// The status passed in comes back unchanged, except that TBS_ST_ERR becomes
// TBS_ST_VOB_UNKNOWN_ERR. A locked database or one that needs recovery is returned without a
// message. The two cleartext operations have wordings of their own, which depend on whether an
// object name is given.
TEST_F(VobCache, ErrorReports) {
    view_vob vob{};
    vob.tag = "/vobs/src";
    vob.host = "server1";
    struct Case {
        const char* op;
        const char* object;
        tbs_status_t status;
        tbs_status_t result;
        // Only a part of the message is given, as the check is a substring search.
        const char* printed;  // null: nothing
    } cases[] = {
        {"lookup", nullptr, TBS_ST_VOBDB_LOCKED, TBS_ST_VOBDB_LOCKED, nullptr},
        {"lookup", nullptr, TBS_ST_VOBDB_NEEDS_RECOVERY, TBS_ST_VOBDB_NEEDS_RECOVERY, nullptr},
        {"lookup", nullptr, TBS_ST_ERR, TBS_ST_VOB_UNKNOWN_ERR, "Unexpected error in VOB \"/vobs/src\" op lookup:"},
        {"lookup", "0x1F", TBS_ST_EACCES, TBS_ST_EACCES, "op lookup (0x1F):"},
        {"vob_ver_construct_cltxt", nullptr, TBS_ST_EACCES, TBS_ST_EACCES,
         "Unable to construct cleartext for object in VOB \"/vobs/src\""},
        {"vob_ver_construct_cltxt", "f", TBS_ST_EACCES, TBS_ST_EACCES,
         "Unable to construct cleartext for object \"f\" in VOB \"/vobs/src\""},
        {"vob_ver_construct_cltxt_pname", nullptr, TBS_ST_EACCES, TBS_ST_EACCES,
         "Unable to get cleartext name for object \"<<unknown>>\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // A new capture for each case, so that text printed by an earlier one cannot satisfy the
        // search.
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(vob_print_error(&vob, c.op, c.object, c.status), c.result);
        if (c.printed == nullptr) {
            EXPECT_EQ(capture.text(), "");
        } else {
            EXPECT_NE(capture.text().find(c.printed), std::string::npos) << capture.text();
        }
    }
    orvel_testing::MessageCapture capture;
    // The dbid variant formats the number as the object: 0x1F appears as "(0x1F)", just as the
    // string did in the table. The host in the hint comes from the entry.
    EXPECT_EQ(vob_print_error_dbid(&vob, "readdir", 0x1F, TBS_ST_EACCES), TBS_ST_EACCES);
    EXPECT_NE(capture.text().find("op readdir (0x1F):"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("See reporpc_server_log on host server1"), std::string::npos);
}

}  // namespace

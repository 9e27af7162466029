// The locate layer against a view database with the name space installed:
// objects made from stored metadata with their elements and covers, the
// driver's handles, view-private objects the view database creates, stale
// covers, metadata the cache cannot stand for, a failed read of the view
// database, and invalidations.
#include "lib/ns/cache/ns_locate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"
#include "testing/message_capture.h"

namespace {

using kxa_vns_testing::oid;

class Locate : public kxa_vns_testing::VnsDb {
protected:
    void SetUp() override {
        VnsDb::SetUp();
        ASSERT_EQ(cache_init(), 0);
        vob_cache_flush();
        const tbs_uuid_t uuid = ns_testing::vob_uuid(900);
        tbs_status_t st = 0;
        vob = vob_find(&uuid, &st);
        ASSERT_NE(vob, nullptr);
        vob->build_session = 5;
        root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
        dir = add(root, "d", 3, 4, VOB_MTYPE_DIR_VERSION);
        file = add(dir, "f.c", 5, 6, 6);
        ASSERT_NE(file, 0u);
    }

    void TearDown() override {
        cache_flush();  // ends the process when a reference was kept
        VnsDb::TearDown();
    }

    obj_entry* located(uint32_t dbid) {
        tbs_status_t st = -1;
        obj_entry* obj = locate_dbid(vob, dbid, 0, &st);
        EXPECT_EQ(st, 0);
        EXPECT_NE(obj, nullptr);
        return obj;
    }

    tvthread_lock_guard hold_{&ns_lock};
    view_vob* vob = nullptr;
    uint32_t root = 0, dir = 0, file = 0;
};

TEST_F(Locate, AVersionComesWithItsElementAndStoredAttributes) {
    obj_entry* ver = located(file);
    ASSERT_NE(ver, nullptr);
    EXPECT_EQ(ver->mtype, 6);
    EXPECT_EQ(ver->otype, uint32_t(CACHE_VER_OBJ));
    EXPECT_EQ(ver->build_session, 5u);
    EXPECT_NE(ver->flags & OBJ_FLAG_FROM_DB, 0);
    obj_entry* elem = obj_2elem(ver);
    ASSERT_NE(elem, ver);
    EXPECT_EQ(elem->mtype, 5);
    EXPECT_EQ(elem->child, ver);
    const tbs_oid_t elem_oid = oid(5);
    EXPECT_TRUE(tbs_oid_eq(&elem->oid, &elem_oid));
    ASSERT_NE(ver->fep, nullptr);
    // The agent reports its own identities as owner and group.
    EXPECT_TRUE(credutl_sid_eq(&ver->fep->fstat.usid, &kxagent_my_creds()->user));

    // Found again from the cache, no second element.
    const uint32_t count = obj_cache_stats.count;
    obj_entry* again = located(file);
    EXPECT_EQ(again, ver);
    EXPECT_EQ(obj_cache_stats.count, count);
    obj_free(again);
    obj_free(ver);
}

TEST_F(Locate, HandlesCarryTheElementAndTheHistoryMode) {
    obj_entry* ver = located(file);
    obj_entry* elem = obj_2elem(ver);
    view_fhandle_t fh{};
    makehandle(ver, 0, &fh);
    EXPECT_TRUE(tbs_uuid_eq(&fh.vob_uuid, &vob->uuid));
    EXPECT_EQ(fh.dbid, file);
    EXPECT_EQ(fh.elem_dbid, elem->dbid);
    EXPECT_EQ(fh.build_session, 5u);
    EXPECT_EQ(fh.flags, 0u);
    makehandle(elem, 0, &fh);
    EXPECT_EQ(fh.elem_dbid, elem->dbid);
    EXPECT_EQ(fh.flags, uint32_t(VIEW_FHANDLE_HM));  // an element is always seen in history mode
    obj_free(ver);
}

TEST_F(Locate, ValidatingHandles) {
    obj_entry* ver = located(file);
    view_fhandle_t good{};
    makehandle(ver, 1, &good);
    obj_free(ver);
    const uint32_t refs = ver->ref_cnt;

    struct Case {
        const char* what;
        void (*change)(view_fhandle_t*);
        tbs_status_t expected;
        uint32_t session_after;
    } cases[] = {
        {"as made", [](view_fhandle_t*) {}, 0, 5},
        {"any session", [](view_fhandle_t* fh) { fh->build_session = 0xFFFFFFFFu; }, 0, 5},
        {"no session", [](view_fhandle_t* fh) { fh->build_session = 0; }, 0, 5},
        {"another session", [](view_fhandle_t* fh) { fh->build_session = 9; }, TBS_ST_ESTALE, 9},
        {"dbid 0", [](view_fhandle_t* fh) { fh->dbid = 0; }, TBS_ST_EINVAL, 5},
        {"unknown VOB", [](view_fhandle_t* fh) { fh->vob_uuid = ns_testing::vob_uuid(901); }, TBS_ST_VOB_UNKNOWN, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view_fhandle_t fh = good;
        c.change(&fh);
        int hm = -1;
        tbs_status_t st = -1;
        obj_entry* obj = locate_validate_fhandle(&fh, &hm, &st);
        EXPECT_EQ(st, c.expected);
        EXPECT_EQ(fh.build_session, c.session_after);
        if (c.expected == 0) {
            EXPECT_EQ(obj, ver);
            EXPECT_EQ(hm, 1);
            obj_free(obj);
        } else {
            EXPECT_EQ(obj, nullptr);
        }
        EXPECT_EQ(ver->ref_cnt, int32_t(refs));  // a refusal keeps no reference
    }

    view_fhandle_t fh = good;
    fh.flags = 0;
    tbs_status_t st = -1;
    obj_entry* now = locate_revalidate_fhandle(&fh, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(now, ver);
    obj_free(now);
}

TEST_F(Locate, AViewPrivateCreateLeavesTheObjectCachedWithItsAttributes) {
    obj_entry* d = located(dir);
    view_set_attr_t attr{};
    attr.ftype = TBS_FTYPE_REG;
    attr.flags = VIEW_SATTR_MODE;
    attr.mode = 0640;
    const tbs_oid_t new_oid = oid(50);
    tbs_status_t st = -1;
    obj_entry* obj = kesto_db_create(nullptr, d, "new.c", &new_oid, &attr, 0, 0, nullptr, &st);
    ASSERT_EQ(st, 0);
    ASSERT_NE(obj, nullptr);
    const uint32_t dbid = obj->dbid;
    EXPECT_NE(dbid & VIEW_DB_INODE_OFFSET, 0u);
    EXPECT_EQ(obj->mtype, 19);
    ASSERT_NE(obj->fep, nullptr);
    EXPECT_EQ(obj->fep->fstat.mode & 0777, 0640u);
    obj_free(obj);
    obj_entry* cached = obj_get(vob, dbid);
    EXPECT_EQ(cached, obj);
    obj_free(cached);

    // The directory's element got its cover, with the cover's attributes.
    obj_entry* elem = obj_2elem(d);
    obj_entry* cover = elem->cover_obj;
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(cover->cover_obj, elem);
    EXPECT_EQ(cover->otype, uint32_t(CACHE_COVER_OBJ));
    ASSERT_NE(cover->fep, nullptr);
    EXPECT_GT(cover->fep->fstat.size, 0);
    const uint32_t cover_dbid = cover->dbid;

    // The cover's dbid leads to the VOB object it covers.
    obj_entry* by_cover = located(cover_dbid);
    EXPECT_EQ(by_cover, elem);
    obj_free(by_cover);
    obj_free(d);

    // Read again from the view database once nothing is cached.
    cache_flush();
    obj_entry* file_again = located(dbid);
    ASSERT_NE(file_again, nullptr);
    EXPECT_EQ(file_again->mtype, 19);
    ASSERT_NE(file_again->fep, nullptr);
    EXPECT_EQ(file_again->fep->fstat.mode & 0777, 0640u);
    obj_free(file_again);
    obj_entry* elem_again = located(cover_dbid);
    ASSERT_NE(elem_again, nullptr);
    EXPECT_EQ(elem_again->dbid & VIEW_DB_INODE_OFFSET, 0u);
    ASSERT_NE(elem_again->cover_obj, nullptr);
    EXPECT_EQ(elem_again->cover_obj->dbid, cover_dbid);
    obj_free(elem_again);
}

TEST_F(Locate, ACoverWhoseObjectTheVobLostIsDeleted) {
    // A file element the view database never heard of gets a cover.
    const tbs_oid_t lost = oid(77);
    obj_entry* ghost = obj_alloc(vob, 77, &lost, 5, 5);
    tbs_status_t st = -1;
    ASSERT_NE(kesto_db_cover_obj(ghost, &st), nullptr);
    const uint32_t cover_dbid = ghost->cover_obj->dbid;
    obj_flush(ghost);  // leaves the cover cached on its own

    orvel_testing::MessageCapture capture;
    EXPECT_EQ(locate_dbid(vob, cover_dbid, 0, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_ESTALE);
    EXPECT_NE(capture.text().find("Vob stale"), std::string::npos) << capture.text();
    EXPECT_EQ(obj_get(vob, cover_dbid), nullptr);
    EXPECT_NE(kesto_db_dbid2oid(cover_dbid, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// A read of the view database that fails while the covered object is looked
// up says nothing of the object: the cover stays, and the caller learns that
// the look-up failed, not that its handle is stale.
TEST_F(Locate, AnEngineErrorDeletesNoCover) {
    obj_entry* ver = located(file);
    obj_entry* elem = obj_2elem(ver);
    tbs_status_t st = -1;
    ASSERT_NE(kesto_db_cover_obj(elem, &st), nullptr);
    const uint32_t cover_dbid = elem->cover_obj->dbid;
    obj_free(ver);
    obj_flush(elem);  // leaves the cover cached on its own
    obj_entry* cover = obj_get(vob, cover_dbid);
    ASSERT_NE(cover, nullptr);
    obj_free(cover);

    kxadb_testing::reopen_db();  // the look-up reads the files
    dbe_fault_io io(dbe_io_current());
    dbe_io* was = dbe_io_install(&io);
    io.fail(dbe_fault_io::PREAD, EIO);
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(locate_dbid(vob, cover_dbid, 0, &st), nullptr);
    dbe_io_install(was);
    EXPECT_EQ(io.fired(), 1);
    EXPECT_NE(st, 0);
    EXPECT_NE(st, TBS_ST_ESTALE);
    EXPECT_EQ(capture.text().find("Vob stale"), std::string::npos) << capture.text();
    EXPECT_EQ(kesto_db_dbid2oid(cover_dbid, nullptr, nullptr, nullptr, nullptr, nullptr), 0) << "the cover was deleted";

    // The fault lifted, the cover leads to its object again.
    obj_entry* again = located(cover_dbid);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->mtype, 5);
    ASSERT_NE(again->cover_obj, nullptr);
    EXPECT_EQ(again->cover_obj->dbid, cover_dbid);
    obj_free(again);
}

TEST_F(Locate, MetadataTheCacheCannotStandForIsAStatus) {
    ns_testing::MetadataTable metadata;
    const tbs_fstat_db_s fs = ns_testing::fstat_of(TBS_FTYPE_REG, 0644);
    metadata.set(60, 6, oid(60), TBS_OID_NULL, fs);  // a version without an element
    metadata.set(61, 4, oid(61), TBS_OID_NULL, fs);  // a kind no cached object has
    metadata.set(62, 6, oid(62), oid(999), fs);      // an element the database does not know
    orvel_testing::MessageCapture capture;
    struct Case {
        uint32_t dbid;
        tbs_status_t expected;
    } cases[] = {{60, TBS_ST_ESTALE}, {61, TBS_ST_ESTALE}, {62, TBS_ST_ERR}, {63, TBS_ST_ERR}};
    const uint32_t count = obj_cache_stats.count;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbid);
        tbs_status_t st = -1;
        EXPECT_EQ(locate_dbid(vob, c.dbid, 0, &st), nullptr);
        EXPECT_EQ(st, c.expected);
        EXPECT_EQ(obj_cache_stats.count, count);
    }
}

TEST_F(Locate, RevalidatingAStaleVersionFallsBackToItsElement) {
    obj_entry* ver = located(file);
    obj_entry* real = obj_2elem(ver);  // the element the handle names
    obj_inc_ref(real);
    obj_free(ver);
    ns_testing::MetadataTable metadata;
    const tbs_fstat_db_s fs = ns_testing::fstat_of(TBS_FTYPE_REG, 0644);
    metadata.set(60, 6, oid(60), TBS_OID_NULL, fs);  // stale: no element
    view_fhandle_t fh{};
    fh.vob_uuid = vob->uuid;
    fh.dbid = 60;
    fh.elem_dbid = real->dbid;
    fh.build_session = 0;
    tbs_status_t st = -1;
    obj_entry* now = locate_revalidate_fhandle(&fh, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(now, real);
    EXPECT_EQ(fh.build_session, 5u);
    obj_free(now);
    // In history mode the handle names that very version: stale.
    fh.flags = VIEW_FHANDLE_HM;
    EXPECT_EQ(locate_revalidate_fhandle(&fh, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_ESTALE);
    obj_free(real);
}

TEST_F(Locate, ActivatingViewDatabaseInodes) {
    const tbs_fstat_db_s fs = ns_testing::fstat_of(TBS_FTYPE_REG, 0600);
    const tbs_oid_t o = oid(70);
    tbs_status_t st = -1;
    obj_entry* file_obj = locate_activate_view_obj(vob, 0x80000070u, &o, 19, 3, &fs, &st);
    ASSERT_NE(file_obj, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(file_obj->ref_cnt, 1);
    EXPECT_EQ(file_obj->build_session, 3u);
    ASSERT_NE(file_obj->fep, nullptr);
    obj_free(file_obj);

    // A cover is cached, unreferenced, and not handed out.
    EXPECT_EQ(locate_activate_view_obj(vob, 0x80000071u, &o, 6, 3, &fs, &st), nullptr);
    EXPECT_EQ(st, 0);
    obj_entry* cover = obj_get(vob, 0x80000071u);
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(cover->otype, uint32_t(CACHE_COVER_OBJ));
    EXPECT_EQ(cover->ref_cnt, 1);
    obj_free(cover);

    // The other view-private kinds are objects of the view as well.
    obj_entry* alt = locate_activate_view_obj(vob, 0x80000072u, &o, 22, 3, &fs, &st);
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(st, 0);
    obj_free(alt);

    EXPECT_EQ(locate_activate_view_obj(vob, 0x80000073u, &o, 40, 3, &fs, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_VIEW_UNKNOWN_ERR);
}

TEST_F(Locate, DatabaseChangesReachTheCache) {
    obj_entry* ver = located(file);
    obj_free(ver);
    tbs_fstat_db_s fs = ns_testing::fstat_of(TBS_FTYPE_REG, 0444, 1, 77);
    locate_cache_update(vob, file, &fs);
    EXPECT_EQ(ver->fep->fstat.size, 77);
    const uint32_t noncached = lvut_stats[LVUT_NONCACHED_UPDATE];
    locate_cache_update(vob, 4242, &fs);
    EXPECT_EQ(lvut_stats[LVUT_NONCACHED_UPDATE], noncached + 1);
    const uint32_t count = obj_cache_stats.count;
    locate_cache_update(vob, file, nullptr);
    EXPECT_EQ(obj_cache_stats.count, count - 1);
    EXPECT_EQ(obj_get(vob, file), nullptr);
}

TEST_F(Locate, Invalidations) {
    obj_entry* ver = located(file);
    const tbs_oid_t ver_oid = ver->oid;
    obj_free(ver);
    const uint32_t count = obj_cache_stats.count;
    const tbs_uuid_t uuid = vob->uuid;
    EXPECT_EQ(locate_invalidate(VIEW_INVALIDATE_OBJ, &uuid, &ver_oid, "", 0), 0);
    EXPECT_EQ(obj_cache_stats.count, count - 1);
    EXPECT_EQ(obj_get(vob, file), nullptr);

    // With notify the view database's record is marked too; the name's entry
    // likewise.
    ver = located(file);
    obj_free(ver);
    EXPECT_EQ(locate_invalidate(VIEW_INVALIDATE_OBJ, &uuid, &ver_oid, "", 1), 0);
    const tbs_oid_t dir_oid = oid(4);
    EXPECT_EQ(locate_invalidate(VIEW_INVALIDATE_NAME, &uuid, &dir_oid, "f.c", 1), 0);
    bool seen = false;
    for (const kxa_vns_testing::Name& n : kxa_vns_testing::names_in(vob_, dir)) {
        if (n.name == "f.c") {
            seen = true;
            EXPECT_EQ(n.valid, 0u);
        }
    }
    EXPECT_TRUE(seen);

    ver = located(file);
    obj_free(ver);
    EXPECT_EQ(locate_invalidate(VIEW_INVALIDATE_VOB, &uuid, nullptr, "", 0), 0);
    EXPECT_EQ(vob->obj_count, 0u);
    ver = located(file);
    obj_free(ver);
    EXPECT_EQ(locate_invalidate(VIEW_INVALIDATE_VIEW, &uuid, nullptr, "", 0), 0);
    EXPECT_EQ(obj_cache_stats.count, 0u);
    EXPECT_EQ(locate_invalidate(5, &uuid, nullptr, "", 0), TBS_ST_EINVAL);
}

}  // namespace

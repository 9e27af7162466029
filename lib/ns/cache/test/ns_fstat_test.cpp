// The attribute cache: recycling when full, recent use, the attribute
// record with history mode and cover overlays, and the VOB's LVUT.
#include "lib/ns/cache/ns_fstat.h"

#include <gtest/gtest.h>

#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"

namespace {

using kxa_vns_testing::oid;
using ns_testing::fstat_of;
using ns_testing::MetadataTable;

// Puts a MetadataTable behind the caches, so that fstat_get loads what the test stored. Making an
// object loads nothing; the first fstat_get does.
class FstatCache : public ns_testing::NsCache {
protected:
    // A cached VOB object whose stored attributes are fs.
    obj_entry* stored(uint32_t dbid, vob_mtype_t mtype, const tbs_fstat_db_s& fs, uint32_t elem = 0) {
        // The dbid doubles as the oid number; an elem of 0 stores the null oid, meaning no
        // separate element.
        metadata_.set(dbid, mtype, oid(dbid), elem != 0 ? oid(elem) : TBS_OID_NULL, fs);
        return make(dbid, mtype, dbid);
    }
    static bool same_time(const tbs_timeval_t& a, const tbs_timeval_t& b) {
        return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
    }

    // Destroyed only after TearDown has run, so the hook is still in place while the VOBs are
    // flushed.
    MetadataTable metadata_;
};

// With room for two entries, loading a and b and then hitting a leaves b the least recent, so
// loading c must push out b.
TEST_F(FstatCache, AFullCacheRecyclesTheLeastRecentEntry) {
    fstat_max = 2 * FSTAT_ENTRY_SIZE;
    obj_entry* a = stored(10, 7, fstat_of(TBS_FTYPE_REG, 0644));
    obj_entry* b = stored(11, 7, fstat_of(TBS_FTYPE_REG, 0644));
    obj_entry* c = stored(12, 7, fstat_of(TBS_FTYPE_REG, 0644));
    ASSERT_EQ(fstat_get(a), 0);
    ASSERT_EQ(fstat_get(b), 0);
    const fstat_cache_stats_t before = fstat_cache_stats;
    ASSERT_EQ(fstat_get(a), 0);  // a hit makes a the most recent
    EXPECT_EQ(fstat_cache_stats.hits, before.hits + 1);
    // Still the two loads of a and b: the hit did not ask the metadata layer.
    EXPECT_EQ(metadata_.calls, 2);
    ASSERT_EQ(fstat_get(c), 0);
    EXPECT_EQ(fstat_cache_stats.count, 2u);
    EXPECT_EQ(fstat_cache_stats.ejects, before.ejects + 1);
    EXPECT_EQ(b->fep, nullptr);
    EXPECT_NE(a->fep, nullptr);
    EXPECT_NE(c->fep, nullptr);
    for (obj_entry* obj : {a, b, c}) {
        obj_free(obj);
    }
}

// Setting fstat_max evicts nothing by itself; the next load does. With three entries cached and
// room for one, loading d leaves d alone. With room for none, loading e still succeeds and pushes
// out d, so the count stays at 1, above the capacity.
TEST_F(FstatCache, ASmallerCapacityEvictsDownToItAndZeroStillServes) {
    obj_entry* objs[3];
    for (uint32_t i = 0; i < 3; ++i) {
        objs[i] = stored(10 + i, 7, fstat_of(TBS_FTYPE_REG, 0644));
        ASSERT_EQ(fstat_get(objs[i]), 0);
    }
    fstat_max = FSTAT_ENTRY_SIZE;
    obj_entry* d = stored(13, 7, fstat_of(TBS_FTYPE_REG, 0644));
    ASSERT_EQ(fstat_get(d), 0);
    EXPECT_EQ(fstat_cache_stats.count, 1u);
    EXPECT_NE(d->fep, nullptr);
    fstat_max = 0;
    obj_entry* e = stored(14, 7, fstat_of(TBS_FTYPE_REG, 0644));
    ASSERT_EQ(fstat_get(e), 0);
    EXPECT_EQ(fstat_cache_stats.count, 1u);
    EXPECT_EQ(d->fep, nullptr);
    for (obj_entry* obj : {objs[0], objs[1], objs[2], d, e}) {
        obj_free(obj);
    }
}

// Both failures must leave the count as it was and fep null for the unknown object. Dbid 1 has no
// record either, so its different status shows that the answer is not simply the table's miss.
TEST_F(FstatCache, AttributesThatCannotBeHadLeaveNoEntry) {
    obj_entry* unknown = make(20, 7, 20);  // the metadata layer has no record
    const uint32_t count = fstat_cache_stats.count;
    EXPECT_EQ(fstat_get(unknown), TBS_ST_ERR);
    EXPECT_EQ(unknown->fep, nullptr);
    EXPECT_EQ(fstat_cache_stats.count, count);
    obj_entry* vob_obj = make(1, 1, 1);  // no attributes of its own
    EXPECT_EQ(fstat_get(vob_obj), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_EQ(fstat_cache_stats.count, count);
    obj_free(unknown);
    obj_free(vob_obj);
}

TEST_F(FstatCache, AnElementSeenInHistoryModeIsADirectory) {
    obj_entry* elem = stored(10, 5, fstat_of(TBS_FTYPE_REG, 0644));
    view_vstat_t vs{};
    ASSERT_EQ(fstat_vstat(elem, 0, &vs), 0);
    EXPECT_EQ(vs.fstat.type, TBS_FTYPE_REG);
    EXPECT_EQ(vs.fstat.mode, 0644u);
    EXPECT_TRUE(tbs_oid_eq(&vs.elem_oid, &TBS_OID_NULL));  // the element is the object
    EXPECT_TRUE(same_time(vs.event_time, elem->event_time));
    // The same stored record, 0644 and a regular file, is now reported as a directory with mode
    // 0755.
    ASSERT_EQ(fstat_vstat(elem, 1, &vs), 0);
    EXPECT_EQ(vs.fstat.type, TBS_FTYPE_DIR);
    EXPECT_EQ(vs.fstat.mode, 0755u);
    obj_free(elem);
}

TEST_F(FstatCache, AVersionUnderACoveredElementShowsTheCover) {
    obj_entry* elem = stored(10, 2, fstat_of(TBS_FTYPE_DIR, 0555));
    // Only the record is stored here, since version_of makes the object itself; stored() would
    // make a second one for dbid 11.
    metadata_.set(11, 3, oid(11), oid(10), fstat_of(TBS_FTYPE_DIR, 0555, 2, 100));
    obj_entry* ver = version_of(elem, 11, 3, 11);
    ASSERT_EQ(locate_cover_set(elem, 0x80000010u, 0), 0);
    tbs_fstat_db_s cover = fstat_of(TBS_FTYPE_DIR, 0750, 3, 89);
    cover.gsid = credutl_sid_t{};
    cover.gsid.length = 2;  // nobody: a group of its own, laid over
    cover.mtime = {900, 9};
    // The cover's dbid has no record in the table, so its attributes are put into the cache
    // directly.
    fstat_cache_update_obj(elem->cover_obj, &cover);

    view_vstat_t vs{};
    ASSERT_EQ(fstat_vstat(ver, 0, &vs), 0);
    // Mode and mtime come from the cover, while link counts and sizes add up: 2 + 3 = 5 links and
    // 100 + 89 = 189 bytes. The oids and the mtype remain those of the version and its element.
    EXPECT_EQ(vs.fstat.mode, 0750u);
    EXPECT_EQ(vs.fstat.nlink, 5u);
    EXPECT_EQ(vs.fstat.size, 189);
    EXPECT_EQ(vs.fstat.usid.type, CREDUTL_SID_TYPE_DONTCARE);  // the cover's don't-care keeps the owner
    EXPECT_EQ(vs.fstat.gsid.type, CREDUTL_SID_TYPE_NOBODY);
    EXPECT_TRUE(same_time(vs.fstat.mtime, tbs_timeval_t{900, 9}));
    EXPECT_TRUE(same_time(vs.fstat.atime, tbs_timeval_t{100, 1}));
    EXPECT_TRUE(tbs_oid_eq(&vs.elem_oid, &elem->oid));
    EXPECT_TRUE(tbs_oid_eq(&vs.obj_oid, &ver->oid));
    EXPECT_EQ(vs.mtype, 3);

    // In history mode the version stands alone, numbered by its dbid.
    ASSERT_EQ(fstat_vstat(ver, 1, &vs), 0);
    EXPECT_EQ(vs.fstat.mode, 0555u);
    EXPECT_EQ(vs.fstat.nlink, 2u);
    EXPECT_EQ(vs.fstat.ino, 11u);
    obj_free(ver);
    obj_free(elem);
}

// Of a view-private file (19), a link (7) and a directory version (3), only the link moves the
// VOB's time when its attributes are updated.
TEST_F(FstatCache, LvutMovesForVobObjectsOnly) {
    const tbs_oid_t o = oid(30);
    obj_entry* file = obj_alloc(&vob_, 0x80000030u, &o, 19, 0);
    obj_entry* link = make(31, 7, 31);
    obj_entry* dir = make(32, 3, 32);
    const tbs_fstat_db_s fs = fstat_of(TBS_FTYPE_REG, 0644);
    // Gives each object an entry first, so that the cases below measure updates of cached
    // attributes and not first fills.
    for (obj_entry* obj : {file, link, dir}) {
        fstat_cache_update_obj(obj, &fs);
    }
    struct Case {
        obj_entry* obj;
        bool moves;
    } cases[] = {{file, false}, {link, true}, {dir, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.obj->mtype);
        // Read afresh for each case, because all three objects share the time and the counter of
        // vob_.
        const tbs_timeval_t lvut = vob_.lvut;
        const uint32_t updated = lvut_stats[LVUT_OBJ_UPDATED];
        fstat_cache_update_obj(c.obj, &fs);
        EXPECT_EQ(!same_time(vob_.lvut, lvut), c.moves);
        EXPECT_EQ(lvut_stats[LVUT_OBJ_UPDATED], updated + (c.moves ? 1 : 0));
    }
    // Dropping a live object's attributes moves it too.
    const uint32_t removed = lvut_stats[LVUT_OBJ_REMOVED];
    const uint32_t flushes = fstat_cache_stats.flushes;
    // The test still holds its reference, so the object outlives its attributes and is freed
    // below.
    fstat_flush(link);
    EXPECT_EQ(link->fep, nullptr);
    EXPECT_EQ(lvut_stats[LVUT_OBJ_REMOVED], removed + 1);
    EXPECT_EQ(fstat_cache_stats.flushes, flushes + 1);
    for (obj_entry* obj : {file, link, dir}) {
        obj_free(obj);
    }
}

// The flush also drops entries of objects still referenced: a stays valid with fep cleared, and
// can be freed as usual afterwards.
TEST_F(FstatCache, AFullFlushEmptiesTheCache) {
    obj_entry* a = stored(10, 7, fstat_of(TBS_FTYPE_REG, 0644));
    ASSERT_EQ(fstat_get(a), 0);
    fstat_cache_flush();
    EXPECT_EQ(a->fep, nullptr);
    EXPECT_EQ(fstat_cache_stats.size, 0u);
    obj_free(a);
}

}  // namespace

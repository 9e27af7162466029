// The object cache: sizing of the four caches from one total, the
// statistics, references and the second-chance sweep, and what a flush takes
// with it.
#include "lib/ns/cache/ns_obj.h"

#include <gtest/gtest.h>

#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_readdir.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"

namespace {

using ns_testing::NsCache;

// The vector starts empty, so a statistic's id is also its index. An id outside the list throws
// from at() and does not read past the end.
uint32_t stat_of(uint32_t id) {
    std::vector<ns_cache_stat_t> pairs;
    EXPECT_EQ(ns_cache_get_stats(&pairs), 0);
    return pairs.at(id).second;
}

// The cases below fill this by position, so the order of the fields must stay as it is.
struct Capacities {
    uint32_t total, readdir, obj, fstat, name;
};

void expect_capacities(const Capacities& c) {
    EXPECT_EQ(stat_of(VIEW_STATS_TYPE_TOTAL_SIZE), c.total);
    EXPECT_EQ(stat_of(VIEW_STATS_TYPE_RDDIR_CAPACITY), c.readdir);
    EXPECT_EQ(stat_of(VIEW_STATS_TYPE_OBJ_CAPACITY), c.obj);
    EXPECT_EQ(stat_of(VIEW_STATS_TYPE_FSTAT_CAPACITY), c.fstat);
    EXPECT_EQ(stat_of(VIEW_STATS_TYPE_LUP_CAPACITY), c.name);
}

using ObjCacheSizing = NsCache;

TEST_F(ObjCacheSizing, CapacitiesComeFromTheTotalSize) {
    // 40 % for directory reads, the rest in units of 408 bytes: 200 to
    // objects, 160 to attributes, 48 to names. The 40 % is taken in 32 bits,
    // so 2 GiB leaves nothing for directory reads.
    const Capacities cases[] = {
        {4194304, 1677721, 1233600, 986880, 296064},
        {10485760, 4194304, 3084000, 2467200, 740160},
        {2147483648u, 0, 1052688000, 842150400, 252645120},
    };
    for (const Capacities& c : cases) {
        SCOPED_TRACE(c.total);
        ASSERT_EQ(ns_cache_set_size(c.total, 0), 0);
        expect_capacities(c);
    }
}

TEST_F(ObjCacheSizing, ASizeUnderTheMinimumIsRefusedOrRaised) {
    ASSERT_EQ(ns_cache_set_size(10485760, 0), 0);
    const Capacities ten = {10485760, 4194304, 3084000, 2467200, 740160};
    // With the flag at 0 a size of 3 MiB is refused and the former capacities stay as they were.
    // With the flag at 1 the same size is raised to 4 MiB, the first row of the table above.
    EXPECT_EQ(ns_cache_set_size(3 * 1048576, 0), TBS_ST_EINVAL);
    expect_capacities(ten);
    EXPECT_EQ(ns_cache_set_size(3 * 1048576, 1), 0);
    expect_capacities({4194304, 1677721, 1233600, 986880, 296064});
}

TEST_F(ObjCacheSizing, ZeroEmptiesEveryCapacityAndInitRaisesIt) {
    // Zero is accepted although it lies under the minimum that other sizes are held to.
    ASSERT_EQ(ns_cache_set_size(0, 0), 0);
    expect_capacities({0, 0, 0, 0, 0});
    // A zero capacity keeps only referenced objects and never loops.
    obj_entry* held = make(10, 7, 10);
    obj_entry* dropped = make(11, 7, 11);
    obj_free(dropped);
    // Creating this object makes the cache look for room. The released object 11 goes, while 10 is
    // still referenced and stays, which leaves two with the new one.
    obj_entry* next = make(12, 7, 12);
    EXPECT_EQ(obj_get(&vob_, 11), nullptr);
    EXPECT_EQ(obj_cache_stats.count, 2u);
    obj_free(held);
    obj_free(next);

    // The VOB's objects are flushed before the caches are set up anew, and cache_init then
    // replaces the zero size with 4 MiB.
    cache_flush_vob(&vob_);
    ASSERT_EQ(cache_init(), 0);
    expect_capacities({4194304, 1677721, 1233600, 986880, 296064});
}

using ObjCacheStats = NsCache;

TEST_F(ObjCacheStats, FortyOnePairsInIdOrderAfterWhatIsThere) {
    obj_entry* a = make(10, 7, 10);
    obj_entry* b = make(11, 9, 11);
    // The pair already in the vector must be left alone, so the 41 statistics follow it and id n
    // is found at index n + 1.
    std::vector<ns_cache_stat_t> pairs = {{99, 99}};
    ASSERT_EQ(ns_cache_get_stats(&pairs), 0);
    ASSERT_EQ(pairs.size(), 42u);
    for (uint32_t id = 0; id < 41; ++id) {
        EXPECT_EQ(pairs[id + 1].first, id);
    }
    EXPECT_EQ(pairs[1 + VIEW_STATS_TYPE_OBJ_COUNT].second, 2u);
    // Each object counts as 100 bytes here, a figure that the tests on released objects and on the
    // sweep rely on too.
    EXPECT_EQ(pairs[1 + VIEW_STATS_TYPE_OBJ_SIZE].second, 200u);
    // No statistics print has run: the figures since then are the totals.
    EXPECT_EQ(pairs[1 + VIEW_STATS_TYPE_OBJ_REQS].second, pairs[1 + VIEW_STATS_TYPE_OBJ_REQS_ALL].second);
    EXPECT_EQ(pairs[1 + VIEW_STATS_TYPE_OBJ_RECLAIMS].second, pairs[1 + VIEW_STATS_TYPE_OBJ_RECLAIMS_ALL].second);
    obj_free(a);
    obj_free(b);
}

using ObjCacheRefs = NsCache;

TEST_F(ObjCacheRefs, AReleasedObjectStaysAndComesBackAsAReclaim) {
    obj_entry* a = make(10, 7, 10);
    obj_free(a);
    // Releasing the last reference does not free the object. Its 100 bytes are counted as
    // unreferenced, and the obj_get below takes them off that count again, which is what makes the
    // hit a reclaim.
    EXPECT_EQ(obj_zero_ref_size, 100u);
    const obj_cache_stats_t before = obj_cache_stats;
    EXPECT_EQ(obj_get(&vob_, 10), a);
    EXPECT_EQ(obj_cache_stats.requests, before.requests + 1);
    EXPECT_EQ(obj_cache_stats.hits, before.hits + 1);
    EXPECT_EQ(obj_cache_stats.reclaims, before.reclaims + 1);
    EXPECT_EQ(obj_zero_ref_size, 0u);
    // Another VOB's object of the same dbid is another object.
    EXPECT_EQ(obj_get(&other_, 10), nullptr);
    obj_free(a);
}

TEST_F(ObjCacheRefs, MoreReferencesThanSixteenBitsHold) {
    obj_entry* dir = make(10, 3, 10);
    // 40000 is above 32767, the most that a signed 16-bit count can hold, so a narrower field
    // would show a wrong number here.
    for (int i = 0; i < 40000; ++i) {
        obj_inc_ref(dir);
    }
    EXPECT_EQ(dir->ref_cnt, 40001);
    for (int i = 0; i < 40000; ++i) {
        obj_free(dir);
    }
    EXPECT_EQ(dir->ref_cnt, 1);
    EXPECT_EQ(obj_zero_ref_size, 0u);
    obj_free(dir);
}

TEST_F(ObjCacheRefs, ByOidTheCoverAndTheObjectAreApart) {
    obj_entry* elem = make(10, 2, 10);
    // The cover is a view-side object with a dbid of its own but the same oid as the element. The
    // last argument of obj_get_by_oid decides between them: 1 asks for the cover and 0 for the
    // object.
    ASSERT_EQ(locate_cover_set(elem, 0x80000010u, 0), 0);
    obj_entry* cover = elem->cover_obj;
    const tbs_oid_t o = ns_testing::oid(10);
    obj_entry* found = obj_get_by_oid(&vob_, &o, 1);
    EXPECT_EQ(found, cover);
    obj_free(found);
    found = obj_get_by_oid(&vob_, &o, 0);
    EXPECT_EQ(found, elem);
    obj_free(found);
    EXPECT_EQ(obj_get_by_oid(&other_, &o, 0), nullptr);
    obj_free(elem);
}

TEST_F(ObjCacheRefs, ReleasingBelowZeroEndsTheProcess) {
    obj_entry* a = make(10, 7, 10);
    obj_free(a);
    // The second release runs in the child process of the death test, so in this process the
    // object stays cached with no references.
    EXPECT_DEATH(obj_free(a), "obj->ref_cnt != 0");
}

TEST_F(ObjCacheRefs, AnImpossibleKindEndsTheProcess) {
    const tbs_oid_t o = ns_testing::oid(1);
    // The kind and the dbid have to agree: view-private objects have the top bit of the dbid set
    // and VOB objects do not. Each of the two calls breaks the rule in one direction.
    EXPECT_DEATH(obj_alloc(&vob_, 10, &o, 19, 0), "");  // view-private kind with a VOB dbid
    EXPECT_DEATH(obj_alloc(&vob_, 0x80000001u, &o, 11, 0), "");
}

using ObjCacheReclaim = NsCache;

TEST_F(ObjCacheReclaim, AReleasedObjectGetsASecondChance) {
    // Each creation below finds the cache one object over its capacity, so
    // it runs passes until one object is freed.
    auto over_by_one = [] { obj_cache_max = obj_cache_stats.size - 100; };
    // This object serves only to put the sweep's hand at a known place. Without that, the order in
    // which q and p are met could not be foretold.
    obj_entry* e = make(100, 7, 100);
    obj_free(e);
    over_by_one();
    obj_entry* held1 = make(600, 7, 600);  // frees e: the hand now rests after bucket 100
    EXPECT_EQ(obj_get(&vob_, 100), nullptr);

    // Both dbids lie beyond bucket 100, so the hand comes to 120 before 150. Releasing them leaves
    // both marked as recently used.
    obj_entry* q = make(120, 7, 120);
    obj_entry* p = make(150, 7, 150);
    obj_free(q);
    obj_free(p);
    const uint32_t ejects = obj_cache_stats.ejects;
    // Three objects make 300 bytes, so the capacity becomes 200 and exactly one has to go. held1
    // is referenced, which leaves q and p.
    over_by_one();
    // One pass: both lose their mark, then q (met first) is freed; p survives.
    obj_entry* held2 = make(700, 7, 700);
    EXPECT_EQ(obj_cache_stats.ejects, ejects + 1);
    EXPECT_EQ(obj_get(&vob_, 120), nullptr);
    EXPECT_EQ(obj_zero_ref_size, 100u);

    // The next pass finds p unmarked and frees it; referenced objects stay.
    over_by_one();
    obj_entry* held3 = make(800, 7, 800);
    EXPECT_EQ(obj_cache_stats.ejects, ejects + 2);
    EXPECT_EQ(obj_zero_ref_size, 0u);
    EXPECT_EQ(obj_cache_stats.count, 3u);
    obj_free(held1);
    obj_free(held2);
    obj_free(held3);
}

using ObjCacheFlush = NsCache;

TEST_F(ObjCacheFlush, AnElementTakesItsVersionsAndLeavesItsCover) {
    obj_entry* elem = make(10, 2, 10);
    obj_entry* v1 = version_of(elem, 11, 3, 11);
    obj_entry* v2 = version_of(elem, 12, 3, 12);
    ASSERT_EQ(locate_cover_set(elem, 0x80000010u, 0), 0);
    obj_entry* cover = elem->cover_obj;
    // The versions are released first and only the element keeps the test's reference, which the
    // flush uses up.
    obj_free(v1);
    obj_free(v2);
    const uint32_t flushes = obj_cache_stats.flushes;
    obj_flush(elem);
    EXPECT_EQ(obj_cache_stats.count, 1u);
    // The three flushed are the element and its two versions. The cover stays cached, but its link
    // back must be cleared, or it would point at a freed element.
    EXPECT_EQ(obj_cache_stats.flushes, flushes + 3);
    EXPECT_EQ(cover->cover_obj, nullptr);
    EXPECT_EQ(cover->ref_cnt, 0);  // no longer held by the link
}

TEST_F(ObjCacheFlush, ACoverTakesTheObjectItCovers) {
    obj_entry* elem = make(10, 2, 10);
    obj_entry* ver = version_of(elem, 11, 3, 11);
    ASSERT_EQ(locate_cover_set(elem, 0x80000010u, 0), 0);
    obj_entry* cover = elem->cover_obj;
    obj_free(ver);
    obj_free(elem);
    // In this direction nothing remains: the cover takes the element, and the element takes its
    // version. Both the cache's count and the VOB's own count must come to zero.
    obj_flush(cover);
    EXPECT_EQ(obj_cache_stats.count, 0u);
    EXPECT_EQ(vob_.obj_count, 0u);
}

TEST_F(ObjCacheFlush, TheVobObjectAndRootElementLinksGoWithThem) {
    obj_entry* vob_obj = make(1, 1, 1);
    // The VOB's pointer takes over the reference from make, so the test does not free the object.
    // The same goes for the root element below.
    vob_.vob_obj = vob_obj;
    obj_entry* root = make(2, 2, 2);
    vob_.root_elem = root;
    const tbs_timeval_t lvut = vob_.lvut;
    cache_flush_vob(&vob_);
    // Pointers left in place would lead to freed objects, so the flush has to clear both. It must
    // also change lvut, which is compared in both its parts because the two times may fall within
    // the same second.
    EXPECT_EQ(vob_.vob_obj, nullptr);
    EXPECT_EQ(vob_.root_elem, nullptr);
    EXPECT_EQ(obj_cache_stats.count, 0u);
    EXPECT_TRUE(vob_.lvut.tv_sec != lvut.tv_sec || vob_.lvut.tv_usec != lvut.tv_usec);
}

TEST_F(ObjCacheFlush, ObjectsOfAnotherVobStay) {
    const tbs_oid_t o = ns_testing::oid(10);
    obj_entry* mine = make(10, 7, 10);
    // The same dbid and oid in another VOB make a separate object, so a flush that went by the
    // dbid alone would take this one too.
    obj_entry* theirs = obj_alloc(&other_, 10, &o, 7, 0);
    obj_free(mine);
    cache_flush_vob(&vob_);
    EXPECT_EQ(obj_cache_stats.count, 1u);
    EXPECT_EQ(obj_get(&other_, 10), theirs);
    // Two references are given back, the one from obj_alloc and the one from the obj_get just
    // above.
    obj_free(theirs);
    obj_free(theirs);
}

using ObjCacheAccessors = NsCache;

TEST_F(ObjCacheAccessors, ElementAndViewPrivateCounterparts) {
    obj_entry* elem = make(10, 2, 10);
    // Two versions of different kinds, 3 and 11, hang from the same element, and both must lead to
    // it. The object of kind 7 has no element and is its own counterpart.
    obj_entry* ver = version_of(elem, 11, 3, 11);
    obj_entry* sub = version_of(elem, 12, 11, 12);
    obj_entry* link = make(13, 7, 13);
    const tbs_oid_t o = ns_testing::oid(14);
    obj_entry* file = obj_alloc(&vob_, 0x80000014u, &o, 19, 3);
    EXPECT_EQ(obj_2elem(elem), elem);
    EXPECT_EQ(obj_2elem(ver), elem);
    EXPECT_EQ(obj_2elem(sub), elem);
    EXPECT_EQ(obj_2elem(link), link);
    // A version has no cover itself and goes by way of its element. The answer is therefore null
    // until the element is covered, and the cover afterwards.
    EXPECT_EQ(obj_2view_obj(ver), nullptr);
    ASSERT_EQ(locate_cover_set(elem, 0x80000010u, 0), 0);
    EXPECT_EQ(obj_2view_obj(ver), elem->cover_obj);
    EXPECT_EQ(obj_2view_obj(sub), elem->cover_obj);
    EXPECT_EQ(obj_2view_obj(file), file);
    EXPECT_EQ(obj_isa_view_obj(file), 1);
    EXPECT_EQ(obj_isa_view_obj(ver), 0);
    EXPECT_EQ(file->otype, uint32_t(CACHE_VER_OBJ));
    EXPECT_EQ(elem->cover_obj->otype, uint32_t(CACHE_COVER_OBJ));
    // A cover is a view-side object with no element to give, so asking for one ends the process.
    EXPECT_DEATH(obj_2elem(elem->cover_obj), "");
    // The cover is not in this list because its reference belongs to the element's link and not to
    // the test.
    for (obj_entry* obj : {elem, ver, sub, link, file}) {
        obj_free(obj);
    }
}

}  // namespace

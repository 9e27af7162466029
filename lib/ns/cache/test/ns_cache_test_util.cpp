/*
 * Backs the cache tests with a metadata hook that answers from a map and a fixture that keeps
 * ns_lock from SetUp to the end of TearDown. A test puts a record into the MetadataTable under a
 * dbid, makes an object with that dbid, and the cache code then reads the record through the hook.
 * Objects start with one reference that the test must give back before TearDown flushes the VOBs
 * and checks the counters.
 */
#include "lib/ns/cache/test/ns_cache_test_util.h"

#include <cstring>
#include <utility>

#include "lib/ns/testing/ns_testing.h"

namespace ns_testing {

// Lays the bytes of oid(n) over the start of a zeroed uuid; this needs tbs_oid_t to be no larger
// than tbs_uuid_t.
tbs_uuid_t vob_uuid(uint32_t n) {
    tbs_uuid_t uuid{};
    const tbs_oid_t id = oid(n);
    std::memcpy(&uuid, &id, sizeof id);
    return uuid;
}

tbs_fstat_db_s fstat_of(tbs_ftype_t type, uint32_t mode, uint32_t nlink, int64_t size) {
    tbs_fstat_db_s fs{};
    fs.type = type;
    fs.mode = mode;
    fs.nlink = nlink;
    fs.size = size;
    fs.usid = CREDUTL_SID_DONTCARE;
    fs.gsid = CREDUTL_SID_DONTCARE;
    fs.atime = {100, 1};
    fs.mtime = {200, 2};
    fs.ctime = {300, 3};
    fs.xtime = {300, 3};
    return fs;
}

MetadataTable::MetadataTable() {
    previous_ = ns_testing::set_metadata_for_test(
        [this](const tbs_uuid_t*, uint32_t* dbid, uint32_t*, kesto_vstat_t* out) -> tbs_status_t {
            // Counted before the search, so a dbid without a record counts as a call too.
            ++calls;
            auto it = table_.find(*dbid);
            if (it == table_.end()) {
                return TBS_ST_ERR;
            }
            *out = it->second;
            return 0;
        });
}

// Hands back the hook found at construction, so nested tables must end in reverse order.
MetadataTable::~MetadataTable() { ns_testing::set_metadata_for_test(std::move(previous_)); }

void MetadataTable::set(uint32_t dbid, vob_mtype_t mtype, const tbs_oid_t& obj_oid, const tbs_oid_t& elem_oid,
                        const tbs_fstat_db_s& fstat, bool checked_out) {
    kesto_vstat_t v{};
    v.vstat.fstat = fstat;
    v.vstat.mtype = mtype;
    v.vstat.obj_oid = obj_oid;
    v.vstat.elem_oid = elem_oid;
    v.checked_out = checked_out ? 1 : 0;
    table_[dbid] = v;
}

void NsCache::SetUp() {
    hold_ = new tvthread_lock_guard(&ns_lock);
    ASSERT_EQ(ns_cache_set_size(NS_CACHE_MIN_SIZE, 0), 0);
    ASSERT_EQ(cache_init(), 0);
    vob_.tag = "vob";
    vob_.uuid.time_low = 1;
    vob_.build_session = 0xFFFFFFFFu;
    other_.tag = "other";
    other_.uuid.time_low = 2;
}

void NsCache::TearDown() {
    cache_flush_vob(&vob_);
    cache_flush_vob(&other_);
    EXPECT_EQ(vob_.obj_count, 0u);
    EXPECT_EQ(obj_cache_stats.count, 0u);
    EXPECT_EQ(obj_cache_stats.size, 0u);
    EXPECT_EQ(obj_zero_ref_size, 0u);
    EXPECT_EQ(fstat_cache_stats.count, 0u);
    // Released last, because the flushes and the counters above need the lock.
    delete hold_;
}

obj_entry* NsCache::make(uint32_t dbid, vob_mtype_t mtype, uint32_t oid_number) {
    const tbs_oid_t o = oid(oid_number);
    return obj_alloc(&vob_, dbid, &o, mtype, 7);
}

obj_entry* NsCache::version_of(obj_entry* elem, uint32_t dbid, vob_mtype_t mtype, uint32_t oid_number) {
    obj_entry* ver = make(dbid, mtype, oid_number);
    // This reference belongs to ver->child, apart from the one the test holds on elem.
    obj_inc_ref(elem);
    ver->child = elem;
    // The old head must be saved before elem->child is overwritten: adding 12 after 11 gives elem,
    // 12, 11.
    ver->sibling = elem->child;
    elem->child = ver;
    return ver;
}

}  // namespace ns_testing

// The object cache: one counted record per repository or view-private
// object the name space works with, found by (VOB, dbid) or (VOB, oid) and
// reclaimed by a second-chance sweep once the cache is over its byte
// capacity. Every other cache hangs off these records. This module also sizes
// the four caches from one total, reports their statistics, empties the whole
// name space, and owns ns_lock.
//
// Every function except cache_init, ns_cache_set_size and ns_cache_get_stats
// expects the caller to hold ns_lock. No accessor takes or drops a reference.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_view.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/kxadb/kxa_ns.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

struct fstat_entry;
struct name_entry;
struct readdir_root;

// Cache kinds (otype).
enum : uint32_t {
    CACHE_ELEM_OBJ = 1,
    CACHE_VER_OBJ = 2,
    CACHE_SUB_OBJ = 3,
    CACHE_COVER_OBJ = 4,
};

// Flag bits of obj_entry.
enum : uint16_t {
    OBJ_FLAG_PARENT_WALK = 0x1,  // a parent walk through this directory is under way
    OBJ_FLAG_RELEASED = 0x2,     // released since the last reclaim pass
    OBJ_FLAG_CHECKEDOUT = 0x4,   // the element is checked out
    OBJ_FLAG_FROM_DB = 0x8,      // made by the locate layer from the view database's metadata
};

// Bit 31 of a dbid: an inode of the view's own table.
inline constexpr uint32_t VIEW_DB_INODE_OFFSET = 0x80000000u;
// What one object counts against the capacity.
inline constexpr uint32_t OBJ_ENTRY_SIZE = 100;
// Buckets of both hash tables.
inline constexpr uint32_t OBJ_HASH_SIZE = 511;
// The smallest total cache size: the view's.
inline constexpr uint32_t NS_CACHE_MIN_SIZE = KXA_CACHE_MIN_SIZE;

// A dbid of the view's own inode table.
inline bool obj_dbid_is_view(uint32_t dbid) { return (dbid & VIEW_DB_INODE_OFFSET) != 0; }
// Kinds of VOB objects that may have a view-private cover (and of covers).
inline bool obj_mtype_coverable(vob_mtype_t mtype) {
    return mtype == VOB_MTYPE_DIR_ELEM || mtype == VOB_MTYPE_DIR_VERSION ||
           (mtype >= VOB_MTYPE_FILE_ELEM && mtype <= VOB_MTYPE_VOB_KIND_9);
}
// Kinds of view-private objects.
inline bool obj_mtype_view_private(vob_mtype_t mtype) {
    return mtype == VOB_MTYPE_VIEW_PRIVATE || mtype == VOB_MTYPE_BUILD_21 || mtype == VOB_MTYPE_ALTERNATIVE ||
           mtype == VOB_MTYPE_BUILD_23 || mtype == VOB_MTYPE_UNSHAREABLE;
}

struct obj_entry {
    obj_entry* oid_next;
    tbs_oid_t oid;
    obj_entry* dbid_next;
    uint32_t dbid;
    tbs_oid_t rmap_oid;        // always nil here
    view_vob* vob;             // null once flushed
    fstat_entry* fep;          // attribute entry, or null
    obj_entry* cover_obj;      // element/VOB object <-> its view-private cover; always mutual
    tbs_timeval_t event_time;  // creation of the entry, for objects of a VOB
    name_entry* parent_list;   // names whose target is this object
    name_entry* name_list;     // names looked up in this object
    readdir_root* readdir_list;
    uint32_t build_session;
    vob_mtype_t mtype;
    // 32 bits: every cached name holds a reference on its directory, and a
    // large directory would wrap a 16-bit count.
    int32_t ref_cnt;
    uint16_t flags;
    obj_entry* sibling;  // next version of the owning element
    uint32_t otype;
    obj_entry* child;  // element: first version; version or kind 3: the element (one reference)
};

struct obj_cache_stats_t {
    uint32_t requests;
    uint32_t hits;
    uint32_t reclaims;  // references taken on objects whose count was zero
    uint32_t size;
    uint32_t count;
    uint32_t flushes;
    uint32_t ejects;
};
extern obj_cache_stats_t obj_cache_stats;
extern uint32_t obj_zero_ref_size;  // bytes of objects whose count is zero
extern uint32_t obj_cache_max;

// The process-wide name-space lock: recursive, owner-tracked, counted.
extern tvthread_mutex_t ns_lock;

// Holds ns_lock for a name-space operation; every holder of ns_lock takes it
// through this guard. The outermost holder applies the whole-view
// invalidation that a directory read queued because it could not take
// ns_lock itself (or ran under it): first, before it holds a cached object,
// and again as it lets go, when it holds none any more, so that no request
// after one that queued it is answered from the old caches.
class ns_lock_guard {
public:
    ns_lock_guard();
    ~ns_lock_guard();
    ns_lock_guard(const ns_lock_guard&) = delete;
    ns_lock_guard& operator=(const ns_lock_guard&) = delete;
};
// True when the calling thread holds ns_lock.
inline bool ns_lock_held() { return ns_lock.owner.load(std::memory_order_relaxed) == tvthread_self_id(); }

// Objects are born with one reference; null when no memory is left (logged).
// No object of (vob, dbid) may be cached yet.
obj_entry* obj_alloc(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, vob_mtype_t mtype, uint32_t build_session);
obj_entry* obj_alloc_rmap(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, vob_mtype_t mtype,
                          const tbs_oid_t* rmap_oid, uint32_t build_session);
// The cached object with one more reference, or null. want_cover (0 or 1)
// chooses between a cover object and the other object of the oid.
obj_entry* obj_get(view_vob* vob, uint32_t dbid);
obj_entry* obj_get_by_oid(view_vob* vob, const tbs_oid_t* oid, int want_cover);
void obj_inc_ref(obj_entry* obj);
// Drops one reference (null is ignored); the object stays cached.
void obj_free(obj_entry* obj);
// Removes the object and all that hangs off it from every cache. The caller
// holds at most one reference to it.
void obj_flush(obj_entry* obj);
// Flushes every object of the VOB, then advances its LVUT (reason 3).
void cache_flush_vob(view_vob* vob);
// Empties the whole name space.
void cache_flush();

const tbs_oid_t* obj_2oid(obj_entry* obj);
vob_mtype_t obj_2mtype(obj_entry* obj);
uint32_t obj_2dbid(obj_entry* obj);
view_vob* obj_2vob(obj_entry* obj);
int obj_isa_view_obj(obj_entry* obj);
int obj_is_checkedout(obj_entry* obj);
// The element of a version or kind-3 object (an element is its own).
obj_entry* obj_2elem(obj_entry* obj);
// The view-private counterpart: the object itself, or its element's cover.
obj_entry* obj_2view_obj(obj_entry* obj);

// Sizes the caches from the total size (at least 4 MiB) before any request
// thread runs: 0.
tbs_status_t cache_init();
// Under ns_lock: the new total size; raise turns a size under 4 MiB into 4 MiB,
// otherwise such a size (but 0) is refused with TBS_ST_EINVAL. The caches trim
// themselves at their next insertion.
tbs_status_t ns_cache_set_size(uint32_t size, unsigned char raise);

// Statistics ids, in the order ns_cache_get_stats reports them.
enum : uint32_t {
    VIEW_STATS_TYPE_LUP_COUNT = 0,
    VIEW_STATS_TYPE_LUP_SIZE,
    VIEW_STATS_TYPE_LUP_CAPACITY,
    VIEW_STATS_TYPE_LUP_REQS,
    VIEW_STATS_TYPE_LUP_HITS,
    VIEW_STATS_TYPE_LUP_REQS_ALL,
    VIEW_STATS_TYPE_LUP_HITS_ALL,
    VIEW_STATS_TYPE_LUP_MISSBH,
    VIEW_STATS_TYPE_LUP_MISSBH_ALL,
    VIEW_STATS_TYPE_RDDIR_COUNT,
    VIEW_STATS_TYPE_RDDIR_SIZE,
    VIEW_STATS_TYPE_RDDIR_CAPACITY,
    VIEW_STATS_TYPE_RDDIR_REQS,
    VIEW_STATS_TYPE_RDDIR_HITS,
    VIEW_STATS_TYPE_RDDIR_REQS_ALL,
    VIEW_STATS_TYPE_RDDIR_HITS_ALL,
    VIEW_STATS_TYPE_FSTAT_COUNT,
    VIEW_STATS_TYPE_FSTAT_SIZE,
    VIEW_STATS_TYPE_FSTAT_CAPACITY,
    VIEW_STATS_TYPE_FSTAT_REQS,
    VIEW_STATS_TYPE_FSTAT_HITS,
    VIEW_STATS_TYPE_FSTAT_REQS_ALL,
    VIEW_STATS_TYPE_FSTAT_HITS_ALL,
    VIEW_STATS_TYPE_OBJ_COUNT,
    VIEW_STATS_TYPE_OBJ_SIZE,
    VIEW_STATS_TYPE_OBJ_CAPACITY,
    VIEW_STATS_TYPE_OBJ_REQS,
    VIEW_STATS_TYPE_OBJ_HITS,
    VIEW_STATS_TYPE_OBJ_REQS_ALL,
    VIEW_STATS_TYPE_OBJ_HITS_ALL,
    VIEW_STATS_TYPE_OBJ_RECLAIMS,
    VIEW_STATS_TYPE_OBJ_RECLAIMS_ALL,
    VIEW_STATS_TYPE_LUP_FLUSH,
    VIEW_STATS_TYPE_LUP_EJECT,
    VIEW_STATS_TYPE_RDDIR_FLUSH,
    VIEW_STATS_TYPE_RDDIR_EJECT,
    VIEW_STATS_TYPE_FSTAT_FLUSH,
    VIEW_STATS_TYPE_FSTAT_EJECT,
    VIEW_STATS_TYPE_OBJ_FLUSH,
    VIEW_STATS_TYPE_OBJ_EJECT,
    VIEW_STATS_TYPE_TOTAL_SIZE,
    VIEW_STATS_TYPE_COUNT
};

// One statistic: (id, value).
typedef std::pair<uint32_t, uint32_t> ns_cache_stat_t;
// Under ns_lock: appends the 41 statistics in id order; 0.
tbs_status_t ns_cache_get_stats(std::vector<ns_cache_stat_t>* pairs);

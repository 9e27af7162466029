/*
 * Keeps the cached objects of the VOBs in two hash tables at once, by oid and by database id, and
 * decides when they leave memory. Allocation and the look-ups hand out counted references. Giving
 * back the last one leaves the object findable, until the sweep run by a later allocation or an
 * explicit flush takes it. A flush first drops what the fstat, name and directory-read caches hang
 * on the object, then its version and cover links, then the memory. One total size is split here
 * among the four caches. Apart from the size and statistics calls, the functions here do not take
 * ns_lock themselves.
 */
#include "lib/ns/cache/ns_obj.h"

#include <sys/time.h>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/ns/cache/ns_readdir.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/tavo/tbs_product.h"

obj_cache_stats_t obj_cache_stats;
// The part of obj_cache_stats.size that belongs to objects with a count of zero. Nonzero means the
// sweep has something to free, so each change of a count to or from zero must adjust it.
uint32_t obj_zero_ref_size;
uint32_t obj_cache_max;
// Counted, so that a thread may nest guards and each guard can tell from recursion_count whether
// it is the outermost one.
tvthread_mutex_t ns_lock = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);

ns_lock_guard::ns_lock_guard() {
    tvthread_mutex_lock(&ns_lock);
    // A count of 1 after locking means this thread had no hold before. A nested guard leaves the
    // queue alone, so that invalidations do not drop entries while an outer holder is in the
    // middle of using them.
    if (ns_lock.recursion_count == 1) {
        KXAgent_Metadata::apply_queued_invalidations();
    }
}

ns_lock_guard::~ns_lock_guard() {
    // What a read queued under this hold would otherwise wait for the next
    // request, and until then that request's answer and the driver's caches
    // would keep the names the read dropped.
    if (ns_lock.recursion_count == 1) {
        KXAgent_Metadata::apply_queued_invalidations();
    }
    // The unlock comes after the queue was applied, since the invalidations change caches that
    // ns_lock guards.
    tvthread_mutex_unlock(&ns_lock);
}

namespace {

// Each object is chained in both tables from allocation to destruction. The sweep and the per-VOB
// flush walk only the dbid table.
obj_entry* oid_hash_tab[OBJ_HASH_SIZE];
obj_entry* obj_dbid_hash[OBJ_HASH_SIZE];
uint32_t reclaim_hand;
uint32_t total_cache_size;

// The counters at the last statistics print; none runs here, so the figures
// "since" equal the totals.
obj_cache_stats_t last_obj;
lookup_cache_stats_t last_name;
readdir_cache_stats_t last_readdir;
fstat_cache_stats_t last_fstat;

uint32_t oid_bucket(const tbs_oid_t* oid) { return tbs_oid_to_hash32(oid) % OBJ_HASH_SIZE; }
uint32_t dbid_bucket(uint32_t dbid) { return dbid % OBJ_HASH_SIZE; }

// The cache kind of an object, or 0 for a combination that cannot be.
uint32_t otype_of(uint32_t dbid, vob_mtype_t mtype) {
    if (obj_dbid_is_view(dbid)) {
        if (obj_mtype_view_private(mtype)) return CACHE_VER_OBJ;
        return obj_mtype_coverable(mtype) ? uint32_t{CACHE_COVER_OBJ} : 0;
    }
    switch (mtype) {
    case VOB_MTYPE_DIR_ELEM:
    case VOB_MTYPE_FILE_ELEM: return CACHE_ELEM_OBJ;
    case VOB_MTYPE_VOB:
    case VOB_MTYPE_DIR_VERSION:
    case VOB_MTYPE_FILE_VERSION:
    case VOB_MTYPE_SLINK:
    case VOB_MTYPE_FILE_VERSION_2:
    case VOB_MTYPE_VOB_KIND_9: return CACHE_VER_OBJ;
    case VOB_MTYPE_VOB_KIND_11: return CACHE_SUB_OBJ;
    default: return 0;
    }
}

// Works for either table: next names the chain member to follow and to close up. An object that is
// not in the chain is left as it is.
void unhash(obj_entry** bucket, obj_entry* obj, obj_entry* obj_entry::*next) {
    for (obj_entry** p = bucket; *p != nullptr; p = &((*p)->*next)) {
        if (*p == obj) {
            *p = obj->*next;
            return;
        }
    }
}

void take_ref(obj_entry* obj) {
    // Bringing an unreferenced object back into use takes it out of the reclaimable size. The
    // reclaims counter counts these revivals, while objects freed by the sweep are counted as
    // ejects.
    if (obj->ref_cnt == 0) {
        obj_zero_ref_size -= OBJ_ENTRY_SIZE;
        ++obj_cache_stats.reclaims;
    }
    ++obj->ref_cnt;
}

void obj_destroy(obj_entry* obj) {
    // One remaining reference is allowed: it is the flushing caller's own and ends with the
    // object, so that caller must not call obj_free afterwards. The cleared vob shows that the
    // flush has already undone the links.
    PFM_ASSERT((obj->ref_cnt == 1 || obj->ref_cnt == 0) && obj->vob == NULL);
    unhash(&oid_hash_tab[oid_bucket(&obj->oid)], obj, &obj_entry::oid_next);
    unhash(&obj_dbid_hash[dbid_bucket(obj->dbid)], obj, &obj_entry::dbid_next);
    obj_cache_stats.size -= OBJ_ENTRY_SIZE;
    --obj_cache_stats.count;
    // With a count of 1 the object was never added to the reclaimable size, so there is nothing to
    // subtract.
    if (obj->ref_cnt == 0) {
        obj_zero_ref_size -= OBJ_ENTRY_SIZE;
    }
    stg_free(obj);
}

void obj_unlink_version(obj_entry* obj) {
    // The child field has two meanings: in a version it points to the element, in an element it
    // heads the list of versions chained through sibling.
    obj_entry* elem = obj->child;
    for (obj_entry** p = &elem->child; *p != nullptr; p = &(*p)->sibling) {
        if (*p == obj) {
            *p = obj->sibling;
            break;
        }
    }
    obj->sibling = nullptr;
    obj->child = nullptr;
    // Gives back the reference the version held on its element. The element may drop to zero here
    // but stays cached, so a flush of the element can go on using it.
    obj_free(elem);
}

// Undoes the two-way link between an object and its cover. Only the reference on the cover is
// given back; the pointer from the cover to the object is just cleared.
void release_cover(obj_entry* obj) {
    obj_entry* cover_obj = obj->cover_obj;
    if (cover_obj == nullptr) {
        return;
    }
    PFM_ASSERT(cover_obj->cover_obj == obj);
    cover_obj->cover_obj = nullptr;
    obj->cover_obj = nullptr;
    obj_free(cover_obj);
}

// Everything of a flush but its count: obj_flush counts a flush, the reclaim
// sweep an eject.
void obj_flush_int(obj_entry* obj) {
    fstat_flush(obj);
    PFM_ASSERT(obj->fep == NULL);
    // This also drops the object's directory-read root, which is why readdir_list must be empty
    // below without a call of its own.
    lookup_flush_names2obj(obj, 0);
    PFM_ASSERT(obj->parent_list == NULL);
    PFM_ASSERT(obj->name_list == NULL);
    PFM_ASSERT(obj->readdir_list == NULL);

    view_vob* vob = obj->vob;
    switch (obj->otype) {
    case CACHE_ELEM_OBJ:
        while (obj->child != nullptr) {
            // The version's own flush takes it off this list, so the loop ends. It also returns
            // the version's reference on the element, which must happen before obj_destroy checks
            // the count.
            obj_flush_int(obj->child);
            ++obj_cache_stats.flushes;
        }
        // The VOB's pointer to its root element counts as a reference. It has to be cleared and
        // given back here, or the VOB would point at freed memory and obj_destroy would find a
        // count that is too high.
        if (vob->root_elem == obj) {
            vob->root_elem = nullptr;
            obj_free(obj);
        }
        release_cover(obj);
        break;
    case CACHE_VER_OBJ:
        // A version object without an element, such as the VOB object, has no child and skips
        // this.
        if (obj->child != nullptr) {
            obj_unlink_version(obj);
        }
        if (vob->vob_obj == obj) {
            vob->vob_obj = nullptr;
            obj_free(obj);
        }
        release_cover(obj);
        break;
    case CACHE_SUB_OBJ:
        if (obj->child != nullptr) {
            obj_unlink_version(obj);
        }
        PFM_ASSERT(obj->cover_obj == NULL);
        break;
    case CACHE_COVER_OBJ:
        if (obj->cover_obj != nullptr) {
            // Flushing the covered object runs release_cover on it, which clears this cover's
            // pointer and returns the reference held on the cover. The assertion below relies on
            // that.
            obj_flush_int(obj->cover_obj);
            ++obj_cache_stats.flushes;
        }
        PFM_ASSERT(obj->cover_obj == NULL);
        break;
    default: pfm_panic(__FILE__, __LINE__);
    }
    --vob->obj_count;
    // Must come after the last use of the VOB's counters and before obj_destroy, which insists on
    // a null vob.
    obj->vob = nullptr;
    obj_destroy(obj);
}

// One pass of the second-chance sweep from the saved hand: frees every
// eligible object of the first bucket where it frees one, and visits each
// bucket at most twice when it can free nothing.
void obj_reclaim() {
    const uint32_t start = reclaim_hand;
    uint32_t bucket = start;
    // Two turns are enough: if every unreferenced object still carries OBJ_FLAG_RELEASED, the
    // first turn only clears the flags and the second frees. Each return to the start bucket costs
    // one.
    int budget = 2;
    for (;;) {
        obj_entry* prev = nullptr;
        obj_entry* cur = obj_dbid_hash[bucket];
        while (cur != nullptr) {
            // A released or referenced object is passed over and loses its flag. It is freed at a
            // later visit if it is unreferenced and was not released again in between.
            if ((cur->flags & OBJ_FLAG_RELEASED) != 0 || cur->ref_cnt != 0) {
                cur->flags &= ~OBJ_FLAG_RELEASED;
                prev = cur;
                cur = cur->dbid_next;
                continue;
            }
            // An unreferenced object holds no other object (versions,
            // covers and names all hold references), so its flush leaves
            // the predecessor in place.
            obj_flush_int(cur);
            ++obj_cache_stats.ejects;
            // Ends the sweep after this bucket, whose remaining objects are still examined. The
            // saved hand is then the next bucket, so successive sweeps spread over the table.
            budget = 0;
            cur = prev != nullptr ? prev->dbid_next : obj_dbid_hash[bucket];
        }
        bucket = (bucket + 1) % OBJ_HASH_SIZE;
        if (bucket == start) {
            --budget;
        }
        if (budget < 1) {
            break;
        }
    }
    reclaim_hand = bucket;
}

// The four capacities from the total size, in 32-bit arithmetic.
void apply_size(uint32_t total) {
    total_cache_size = total;
    const uint32_t readdir = (4u * total) / 10u;
    // The shares 200, 160 and 48 add up to 408. A total of 1000000 gives readdir 400000 and unit
    // 600000 / 408 = 1470, hence 294000 for objects, 235200 for fstat and 70560 for names; the
    // division's remainder of 240 goes unused.
    const uint32_t unit = (total - readdir) / 408u;
    obj_cache_max = 200u * unit;
    readdir_max = readdir;
    fstat_max = 160u * unit;
    name_max = 48u * unit;
}

}  // namespace

obj_entry* obj_alloc(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, vob_mtype_t mtype, uint32_t build_session) {
    return obj_alloc_rmap(vob, dbid, oid, mtype, &TBS_OID_NULL, build_session);
}

obj_entry* obj_alloc_rmap(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, vob_mtype_t mtype,
                          const tbs_oid_t* rmap_oid, uint32_t build_session) {
    const uint32_t otype = otype_of(dbid, mtype);
    if (otype == 0) {
        pfm_panic(__FILE__, __LINE__);
    }
    // The limit is soft: it is tested before the new object is added, and referenced objects can
    // keep the size above it. Each pass frees at least one object while the reclaimable size is
    // nonzero, so the loop ends. Any unreferenced object may vanish here, so a caller must hold a
    // reference on whatever it uses across an allocation.
    while (obj_cache_stats.size > obj_cache_max && obj_zero_ref_size != 0) {
        obj_reclaim();
    }
    auto* obj = static_cast<obj_entry*>(stg_malloc(sizeof(obj_entry)));
    if (obj == nullptr) {
        tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_MALLOC, __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    *obj = obj_entry{};
    obj_cache_stats.size += OBJ_ENTRY_SIZE;
    ++obj_cache_stats.count;
    obj->dbid = dbid;
    obj->oid = *oid;
    // The new object belongs to the caller with this one reference, which obj_free gives back.
    obj->ref_cnt = 1;
    obj->build_session = build_session;
    obj->mtype = mtype;
    obj->otype = otype;
    obj->oid_next = oid_hash_tab[oid_bucket(oid)];
    oid_hash_tab[oid_bucket(oid)] = obj;
    obj->dbid_next = obj_dbid_hash[dbid_bucket(dbid)];
    obj_dbid_hash[dbid_bucket(dbid)] = obj;
    // Objects of the view database keep the initial event time and rmap oid; rmap_oid is ignored
    // for them.
    if (!obj_dbid_is_view(dbid)) {
        struct timeval now {};
        KXAgent_Util::unique_timestamp(&now);
        obj->event_time.tv_sec = static_cast<decltype(obj->event_time.tv_sec)>(now.tv_sec);
        obj->event_time.tv_usec = static_cast<decltype(obj->event_time.tv_usec)>(now.tv_usec);
        obj->rmap_oid = *rmap_oid;
    }
    ++vob->obj_count;
    obj->vob = vob;
    return obj;
}

obj_entry* obj_get(view_vob* vob, uint32_t dbid) {
    ++obj_cache_stats.requests;
    for (obj_entry* obj = obj_dbid_hash[dbid_bucket(dbid)]; obj != nullptr; obj = obj->dbid_next) {
        // Both are compared because the table is shared by all VOBs and a database id alone does
        // not tell them apart. A hit carries a reference for the caller; a miss returns null and
        // loads nothing.
        if (obj->vob == vob && obj->dbid == dbid) {
            take_ref(obj);
            ++obj_cache_stats.hits;
            return obj;
        }
    }
    return nullptr;
}

obj_entry* obj_get_by_oid(view_vob* vob, const tbs_oid_t* oid, int want_cover) {
    ++obj_cache_stats.requests;
    for (obj_entry* obj = oid_hash_tab[oid_bucket(oid)]; obj != nullptr; obj = obj->oid_next) {
        // A cover and an ordinary object can match the same oid, so the kind must agree with
        // want_cover as well.
        if (obj->vob == vob && tbs_oid_eq(&obj->oid, oid) && (obj->otype == CACHE_COVER_OBJ) == (want_cover != 0)) {
            take_ref(obj);
            ++obj_cache_stats.hits;
            return obj;
        }
    }
    return nullptr;
}

void obj_inc_ref(obj_entry* obj) { take_ref(obj); }

void obj_free(obj_entry* obj) {
    if (obj == nullptr) {
        return;
    }
    // Set at every release, not just the last, so a recently used object survives the sweep's next
    // visit.
    obj->flags |= OBJ_FLAG_RELEASED;
    PFM_ASSERT(obj->ref_cnt != 0);
    if (--obj->ref_cnt == 0) {
        obj_zero_ref_size += OBJ_ENTRY_SIZE;
    }
}

// The caller may hold at most one reference, and the pointer is dead afterwards. For an element
// the cached versions go too, for a cover the object it covers.
void obj_flush(obj_entry* obj) {
    obj_flush_int(obj);
    ++obj_cache_stats.flushes;
}

void cache_flush_vob(view_vob* vob) {
    for (uint32_t b = 0; b < OBJ_HASH_SIZE; ++b) {
        obj_entry* cur = obj_dbid_hash[b];
        while (cur != nullptr) {
            if (cur->vob != vob) {
                cur = cur->dbid_next;
                continue;
            }
            // A flush may take other objects of this bucket with it (the
            // versions of an element, a cover's object): start the bucket
            // again rather than trust a neighbour.
            obj_flush(cur);
            cur = obj_dbid_hash[b];
        }
    }
    fstat_update_lvut(vob, nullptr, LVUT_VOB_FLUSHED);
}

void cache_flush() {
    // Has to come first: the objects go with their VOBs and the name entries with their objects,
    // and lookup_cache_flush expects an empty cache.
    vob_cache_flush();
    fstat_cache_flush();
    readdir_cache_flush();
    lookup_cache_flush();
    for (uint32_t i = 0; i < OBJ_HASH_SIZE; ++i) {
        PFM_ASSERT(oid_hash_tab[i] == NULL);
    }
    PFM_ASSERT(obj_cache_stats.size == 0 && obj_zero_ref_size == 0 && obj_cache_stats.count == 0);
}

const tbs_oid_t* obj_2oid(obj_entry* obj) { return &obj->oid; }
vob_mtype_t obj_2mtype(obj_entry* obj) { return obj->mtype; }
uint32_t obj_2dbid(obj_entry* obj) { return obj->dbid; }
view_vob* obj_2vob(obj_entry* obj) { return obj->vob; }
int obj_isa_view_obj(obj_entry* obj) { return obj_dbid_is_view(obj->dbid) ? 1 : 0; }
int obj_is_checkedout(obj_entry* obj) { return (obj->flags & OBJ_FLAG_CHECKEDOUT) != 0 ? 1 : 0; }

// Returns a borrowed pointer without a reference. A version object without an element stands for
// itself; a cover object is not accepted and panics.
obj_entry* obj_2elem(obj_entry* obj) {
    switch (obj->otype) {
    case CACHE_ELEM_OBJ: return obj;
    case CACHE_VER_OBJ: return obj->child != nullptr ? obj->child : obj;
    case CACHE_SUB_OBJ: return obj->child;
    default: pfm_panic(__FILE__, __LINE__);
    }
}

// The cover of a version hangs on its element, so the way leads through child when there is one.
// The result is borrowed, and null when the object has no cover.
obj_entry* obj_2view_obj(obj_entry* obj) {
    if (obj_dbid_is_view(obj->dbid)) {
        return obj;
    }
    switch (obj->otype) {
    case CACHE_ELEM_OBJ: return obj->cover_obj;
    case CACHE_VER_OBJ: return obj->child != nullptr ? obj->child->cover_obj : obj->cover_obj;
    case CACHE_SUB_OBJ: return obj->child->cover_obj;
    default: pfm_panic(__FILE__, __LINE__);
    }
}

tbs_status_t cache_init() {
    for (uint32_t i = 0; i < OBJ_HASH_SIZE; ++i) {
        oid_hash_tab[i] = nullptr;
        obj_dbid_hash[i] = nullptr;
    }
    // A size set before initialisation is kept if it is large enough; zero, the initial value,
    // becomes the minimum.
    if (total_cache_size < NS_CACHE_MIN_SIZE) {
        total_cache_size = NS_CACHE_MIN_SIZE;
    }
    // Must precede the three init calls, which are passed the capacities it computes. The first
    // failure skips the rest, and the caller sees TBS_ST_VIEW_UNKNOWN_ERR whatever the cause.
    apply_size(total_cache_size);
    tbs_status_t st = readdir_cache_init(readdir_max);
    if (st == 0) {
        st = fstat_cache_init(fstat_max);
    }
    if (st == 0) {
        st = lookup_cache_init(name_max);
    }
    return st == 0 ? 0 : TBS_ST_VIEW_UNKNOWN_ERR;
}

tbs_status_t ns_cache_set_size(uint32_t size, unsigned char raise) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_rpc", "ns_cache_set_size");
    ns_lock_guard hold;
    // With raise set, any size below the minimum, zero included, becomes the minimum. Without it
    // zero is accepted and makes all capacities zero, while sizes from 1 up to just below the
    // minimum are refused.
    if (raise != 0 && size < NS_CACHE_MIN_SIZE) {
        size = NS_CACHE_MIN_SIZE;
    }
    if (size != 0 && size < NS_CACHE_MIN_SIZE) {
        return TBS_ST_EINVAL;
    }
    // Only the limits change here. Objects above a lowered limit stay until the next allocation
    // runs the sweep.
    apply_size(size);
    return 0;
}

tbs_status_t ns_cache_get_stats(std::vector<ns_cache_stat_t>* pairs) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_rpc", "ns_cache_get_stats");
    ns_lock_guard hold;
    const lookup_cache_stats_t& l = lookup_cache_stats;
    const readdir_cache_stats_t& r = readdir_cache_stats;
    const fstat_cache_stats_t& f = fstat_cache_stats;
    const obj_cache_stats_t& o = obj_cache_stats;
    // The position in this list is the statistic's id: the name count is 0 and the total cache
    // size, at the end, is 40. Inserting or moving a value therefore changes the meaning of the
    // ids after it.
    const uint32_t values[VIEW_STATS_TYPE_COUNT] = {
        l.count,
        l.size,
        name_max,
        l.requests - last_name.requests,
        l.hits - last_name.hits,
        l.requests,
        l.hits,
        l.missbh - last_name.missbh,
        l.missbh,
        r.count,
        r.size,
        readdir_max,
        r.requests - last_readdir.requests,
        r.hits - last_readdir.hits,
        r.requests,
        r.hits,
        f.count,
        f.size,
        fstat_max,
        f.requests - last_fstat.requests,
        f.hits - last_fstat.hits,
        f.requests,
        f.hits,
        o.count,
        o.size,
        obj_cache_max,
        o.requests - last_obj.requests,
        o.hits - last_obj.hits,
        o.requests,
        o.hits,
        o.reclaims - last_obj.reclaims,
        o.reclaims,
        l.flushes,
        l.ejects,
        r.flushes,
        r.ejects,
        f.flushes,
        f.ejects,
        o.flushes,
        o.ejects,
        total_cache_size,
    };
    // The pairs are appended, so whatever the caller's vector already holds stays in front.
    pairs->reserve(pairs->size() + VIEW_STATS_TYPE_COUNT);
    for (uint32_t id = 0; id < VIEW_STATS_TYPE_COUNT; ++id) {
        pairs->emplace_back(id, values[id]);
    }
    return 0;
}

/*
 * Keeps file attributes in entries tied one to one to objects, on a circular list with the most
 * recent at the front. fstat_get finds or fetches an entry, from the metadata layer for VOB
 * objects and from the view database for view dbids, and fstat_vstat builds the driver's record
 * from it. get_entry makes room at the tail of the list, while flushes go through drop_entry,
 * which also moves the VOB's LVUT. The list, the counters and the obj->fep links describe the same
 * entries and have to change together.
 */
#include "lib/ns/cache/ns_fstat.h"

#include <sys/time.h>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/tavo/tbs_product.h"

fstat_cache_stats_t fstat_cache_stats;
uint32_t fstat_max;
uint32_t lvut_stats[LVUT_REASONS];

namespace {

// The list head: next is the most recent entry, prev the least recent.
fstat_entry lru = {nullptr, {}, &lru, &lru};

// The head is a sentinel that points to itself when the list is empty, so linking and unlinking
// need no null checks.
bool list_empty() { return lru.next == &lru; }

void unlink_entry(fstat_entry* fep) {
    fep->prev->next = fep->next;
    fep->next->prev = fep->prev;
    // Null links mark the entry as off the list; drop_entry relies on this to avoid unlinking
    // twice.
    fep->next = fep->prev = nullptr;
}

void push_front(fstat_entry* fep) {
    fep->next = lru.next;
    fep->prev = &lru;
    lru.next->prev = fep;
    lru.next = fep;
}

void log_unexpected_mtype(obj_entry* obj) {
    tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_UNEXPECTED_MTYPE, __FILE__, __LINE__, nullptr,
                      long(obj->mtype), obj_2str(obj));
}

// Frees an entry that is off the list; a live object loses it and its VOB's
// LVUT moves.
void drop_entry(fstat_entry* fep) {
    // An entry fresh from get_entry has null links and no object, which is how the failure paths
    // of fstat_get give one back before attach.
    if (fep->next != nullptr) {
        unlink_entry(fep);
    }
    if (obj_entry* obj = fep->obj; obj != nullptr) {
        PFM_ASSERT(obj->fep == fep);
        obj->fep = nullptr;
        if (obj->vob != nullptr) {
            fstat_update_lvut(obj->vob, obj, LVUT_OBJ_REMOVED);
        }
    }
    stg_free(fep);
    fstat_cache_stats.size -= FSTAT_ENTRY_SIZE;
    --fstat_cache_stats.count;
}

// An entry with zero attributes and nobody as owner and group, off the list
// and tied to no object: evicted down to the capacity, then the least recent
// one recycled when the cache is exactly full, else a new one.
fstat_entry* get_entry() {
    // With entries of 160 bytes and a capacity of 480, the fourth request finds size 480 and
    // recycles the tail. A capacity of 400 is never met exactly: size 320 grows to 480, and the
    // next request first evicts down to 320 and then allocates, so the cache can exceed its
    // capacity by part of one entry.
    while (fstat_cache_stats.size > fstat_max && !list_empty()) {
        drop_entry(lru.prev);
        ++fstat_cache_stats.ejects;
    }
    fstat_entry* fep = nullptr;
    if (fstat_cache_stats.size == fstat_max && !list_empty()) {
        fep = lru.prev;
        unlink_entry(fep);
        // Listed entries have an object, since attach and fstat_cache_update_obj tie one before
        // push_front; the link is cut on both sides before reuse. Size and count stay as they are,
        // because the memory is reused.
        PFM_ASSERT(fep->obj->fep == fep);
        fep->obj->fep = nullptr;
        fep->obj = nullptr;
        ++fstat_cache_stats.ejects;
    } else {
        fep = static_cast<fstat_entry*>(stg_malloc(sizeof(fstat_entry)));
        if (fep == nullptr) {
            tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_MALLOC, __FILE__, __LINE__, nullptr);
            return nullptr;
        }
        fstat_cache_stats.size += FSTAT_ENTRY_SIZE;
        ++fstat_cache_stats.count;
    }
    *fep = fstat_entry{};
    fep->fstat.usid = CREDUTL_SID_NOBODY;
    fep->fstat.gsid = CREDUTL_SID_NOBODY;
    return fep;
}

void attach(obj_entry* obj, fstat_entry* fep) {
    fep->obj = obj;
    obj->fep = fep;
    push_front(fep);
}

bool later(const tbs_timeval_t& a, const tbs_timeval_t& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

// Equal times leave the object's value in place.
void take_later(tbs_timeval_t* into, const tbs_timeval_t& other) {
    if (later(other, *into)) {
        *into = other;
    }
}

// The cover's attributes laid over the object's.
void overlay(tbs_fstat_db_s* fs, const tbs_fstat_db_s& cover) {
    // All ones in the mode and the DONTCARE type in an owner or group mean that the cover does not
    // set that attribute.
    if (cover.mode != 0xFFFFFFFFu) {
        fs->mode = cover.mode;
    }
    if (cover.usid.type != CREDUTL_SID_TYPE_DONTCARE) {
        fs->usid = cover.usid;
    }
    if (cover.gsid.type != CREDUTL_SID_TYPE_DONTCARE) {
        fs->gsid = cover.gsid;
    }
    // Link count and size are added, not replaced: an object of size 100 under a cover of size 20
    // shows 120. Type and inode number stay the object's.
    fs->nlink += cover.nlink;
    fs->size += cover.size;
    take_later(&fs->xtime, cover.xtime);
    take_later(&fs->atime, cover.atime);
    take_later(&fs->mtime, cover.mtime);
    take_later(&fs->ctime, cover.ctime);
}

}  // namespace

tbs_status_t fstat_cache_init(uint32_t capacity) {
    lru.next = lru.prev = &lru;
    fstat_max = capacity;
    return 0;
}

tbs_status_t fstat_get(obj_entry* obj) {
    ++fstat_cache_stats.requests;
    if (obj->fep != nullptr) {
        ++fstat_cache_stats.hits;
        unlink_entry(obj->fep);
        push_front(obj->fep);
        return 0;
    }
    fstat_entry* fep = get_entry();
    if (fep == nullptr) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    // The dbid decides the source: VOB objects are read through the metadata layer, view objects
    // from the view database. The entry is attached after a successful read, so a failure leaves
    // obj->fep null and a later call tries again.
    if (!obj_dbid_is_view(obj->dbid)) {
        if (!obj_mtype_coverable(obj->mtype) && obj->mtype != VOB_MTYPE_VOB_KIND_11) {
            log_unexpected_mtype(obj);
            drop_entry(fep);
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        uint32_t dbid = obj->dbid;
        uint32_t elem_dbid = 0;
        kesto_vstat_t record{};
        if (KXAgent_Metadata::metadata(&obj->vob->uuid, &dbid, &elem_dbid, &record) != 0) {
            drop_entry(fep);
            return TBS_ST_ERR;
        }
        fep->fstat = record.vstat.fstat;
    } else if (tbs_status_t st = kesto_db_dbid2oid(obj->dbid, nullptr, &fep->fstat, nullptr, nullptr, nullptr);
               st != 0) {
        drop_entry(fep);
        return st;
    }
    attach(obj, fep);
    return 0;
}

tbs_status_t fstat_vstat(obj_entry* obj, int hm, view_vstat_t* vstat) {
    if (tbs_status_t st = fstat_get(obj); st != 0) {
        return st;
    }
    *vstat = view_vstat_t{};
    // Copied out before the cover is fetched, because that fetch can evict this object's entry
    // when the cache holds very few.
    vstat->fstat = obj->fep->fstat;
    obj_entry* elem = obj_2elem(obj);
    // The cover hangs on the element, so a version also shows its element's cover.
    if (hm == 0 && elem->cover_obj != nullptr) {
        if (tbs_status_t st = fstat_get(elem->cover_obj); st != 0) {
            return st;
        }
        overlay(&vstat->fstat, elem->cover_obj->fep->fstat);
    }
    vstat->mtype = obj->mtype;
    vstat->elem_oid = elem == obj ? TBS_OID_NULL : elem->oid;
    vstat->obj_oid = obj->oid;
    vstat->event_time = obj->event_time;
    vstat->rmap_oid = obj->rmap_oid;
    switch (obj->mtype) {
    case VOB_MTYPE_DIR_ELEM:
    case VOB_MTYPE_FILE_ELEM:
    case VOB_MTYPE_VOB_KIND_11:
        if (hm != 0) {
            // Seen version-extended, an element is a directory of its versions.
            vstat->fstat.type = TBS_FTYPE_DIR;
            // Read bits are copied to the execute bits so that the directory can be searched: 0644
            // & 0444 is 0444, shifted by 2 gives 0111, and the mode becomes 0755.
            vstat->fstat.mode |= (vstat->fstat.mode & 0444) >> 2;
        }
        break;
    case VOB_MTYPE_DIR_VERSION:
    case VOB_MTYPE_FILE_VERSION:
    case VOB_MTYPE_FILE_VERSION_2:
        if (hm != 0) {
            vstat->fstat.ino = obj->dbid;
        }
        break;
    case VOB_MTYPE_SLINK:
    case VOB_MTYPE_VOB_KIND_9:
    case VOB_MTYPE_VIEW_PRIVATE:
    case VOB_MTYPE_BUILD_21:
    case VOB_MTYPE_ALTERNATIVE:
    case VOB_MTYPE_BUILD_23:
    case VOB_MTYPE_UNSHAREABLE: break;
    default: log_unexpected_mtype(obj); return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

void fstat_cache_update_obj(obj_entry* obj, const tbs_fstat_db_s* fstat) {
    fstat_entry* fep = obj->fep;
    const bool existed = fep != nullptr;
    if (existed) {
        unlink_entry(fep);
    } else {
        fep = get_entry();
        if (fep == nullptr) {
            return;
        }
        fep->obj = obj;
        obj->fep = fep;
    }
    fep->fstat = *fstat;
    push_front(fep);
    // A first fill is not a change, so the LVUT moves just for an entry that existed, and not for
    // directory elements or directory versions.
    if (existed && obj->mtype != VOB_MTYPE_DIR_ELEM && obj->mtype != VOB_MTYPE_DIR_VERSION) {
        fstat_update_lvut(obj->vob, obj, LVUT_OBJ_UPDATED);
    }
}

void fstat_flush(obj_entry* obj) {
    fstat_entry* fep = obj->fep;
    if (fep == nullptr) {
        return;
    }
    PFM_ASSERT(fep->obj == obj);
    drop_entry(fep);
    ++fstat_cache_stats.flushes;
}

void fstat_cache_flush() {
    while (!list_empty()) {
        drop_entry(lru.next);
    }
    PFM_ASSERT(fstat_cache_stats.size == 0 && fstat_cache_stats.count == 0);
}

// Needs a reason below LVUT_REASONS, as it indexes lvut_stats unchecked. A null obj stands for a
// change to the VOB as a whole or to an object that is not cached, and moves the timestamp as
// well.
void fstat_update_lvut(view_vob* vob, obj_entry* obj, int reason) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_fstat", "fstat_update_lvut");
    if (obj != nullptr && obj_mtype_view_private(obj->mtype)) {
        return;
    }
    struct timeval now {};
    KXAgent_Util::unique_timestamp(&now);
    vob->lvut.tv_sec = static_cast<int32_t>(now.tv_sec);
    vob->lvut.tv_usec = static_cast<int32_t>(now.tv_usec);
    trace.print(4, "new LVUT reason %d: %ld.%06ld", reason, long(vob->lvut.tv_sec), long(vob->lvut.tv_usec));
    ++lvut_stats[reason];
    if (imsg_should_trace(NS_TRACE_VIEW, 4) != 0) {
        if (obj == nullptr) {
            imsg_print(IMSG_KIND_INFO, _ns_ns_msg_table_adr(), NS_MSG_LVUT_VOB, vob->tag.c_str(), reason);
        } else {
            imsg_print(IMSG_KIND_INFO, _ns_ns_msg_table_adr(), NS_MSG_LVUT_OBJ, int(obj->mtype), int(obj->otype),
                       vob->tag.c_str(), reason);
        }
    }
}

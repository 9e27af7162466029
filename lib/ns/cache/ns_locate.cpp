/*
 * Turns dbids and file handles into cached objects, building what is missing from the metadata
 * layer and the view database. The handle functions find the VOB, go through locate_fhandle to
 * locate_dbid and then compare build sessions. An object changed by the view is paired with a
 * cover, a view database record of the same oid: callers of locate_dbid receive the object
 * beneath, and the two point at each other through cover_obj. Located objects carry a reference
 * that the caller gives back with obj_free. locate_invalidate drops cached state again and
 * advances an epoch.
 */
#include "lib/ns/cache/ns_locate.h"

#include <atomic>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/tavo/tbs_product.h"

namespace {

void log_locate_unexpected_mtype(vob_mtype_t mtype, const char* text) {
    tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_UNEXPECTED_MTYPE, __FILE__, __LINE__, nullptr,
                      long(mtype), text);
}

void trace_estale(view_vob* vob, uint32_t dbid) {
    if (imsg_should_trace(NS_TRACE_VIEW, 1) != 0) {
        imsg_print(IMSG_KIND_INFO, _ns_ns_msg_table_adr(), NS_MSG_ESTALE, kesto_dbid2str(vob, dbid));
    }
}

// Advanced by locate_invalidate and read through locate_inval_epoch; two equal readings mean that
// no invalidation began between them.
std::atomic<uint64_t> g_inval_epoch{0};

// The link runs both ways: locate_dbid follows it from a cover to its object, fstat_vstat from an
// element to its cover.
void link_cover(obj_entry* obj, obj_entry* cover) {
    obj->cover_obj = cover;
    cover->cover_obj = obj;
}

// Caches a VOB object from its stored attributes, with its element and
// cover.
obj_entry* locate_create_obj(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, vob_mtype_t mtype, uint32_t elem_dbid,
                             const kesto_vstat_t* kxstat, bool checked_out, tbs_status_t* status) {
    // VOB dbids lie below VIEW_DB_INODE_OFFSET; a view dbid arriving here would mean that a caller
    // took the wrong branch.
    PFM_ASSERT(dbid != TBS_DBID_NULL && dbid < VIEW_DB_INODE_OFFSET);
    obj_entry* obj = nullptr;
    switch (mtype) {
    case VOB_MTYPE_DIR_ELEM:
    case VOB_MTYPE_FILE_ELEM:
        obj = obj_alloc_rmap(vob, dbid, oid, mtype, &TBS_OID_NULL, vob->build_session);
        if (obj == nullptr) {
            *status = TBS_ST_VIEW_UNKNOWN_ERR;
            return nullptr;
        }
        if (checked_out) {
            obj->flags |= OBJ_FLAG_CHECKEDOUT;
        }
        break;
    case VOB_MTYPE_DIR_VERSION:
    case VOB_MTYPE_FILE_VERSION:
    case VOB_MTYPE_FILE_VERSION_2:
    case VOB_MTYPE_VOB_KIND_11: {
        // The element comes from stored metadata: a version without one is
        // an object the view database cannot stand for, not a broken cache.
        if (elem_dbid == TBS_DBID_NULL) {
            trace_estale(vob, dbid);
            *status = TBS_ST_ESTALE;
            return nullptr;
        }
        // This can come back into locate_create_obj for the element. An element kind takes the
        // first case, which looks up no further element, and so ends the recursion.
        obj_entry* elem = locate_dbid(vob, elem_dbid, 0, status);
        if (elem == nullptr) {
            return nullptr;
        }
        obj = obj_alloc_rmap(vob, dbid, oid, mtype, &TBS_OID_NULL, vob->build_session);
        if (obj == nullptr) {
            obj_free(elem);
            *status = TBS_ST_VIEW_UNKNOWN_ERR;
            return nullptr;
        }
        // The new version goes to the head of its element's list. The child field has two
        // meanings: in an element it is the first version, in a version it points back up to the
        // element. The reference obtained from locate_dbid is not given back, as the version now
        // holds it.
        obj->sibling = elem->child;
        elem->child = obj;
        obj->child = elem;
        break;
    }
    case VOB_MTYPE_SLINK:
    case VOB_MTYPE_VOB_KIND_9:
        obj = obj_alloc(vob, dbid, oid, mtype, vob->build_session);
        if (obj == nullptr) {
            *status = TBS_ST_VIEW_UNKNOWN_ERR;
            return nullptr;
        }
        break;
    default:
        log_locate_unexpected_mtype(mtype, kesto_dbid2str(vob, dbid));
        *status = TBS_ST_ESTALE;
        return nullptr;
    }
    obj->flags |= OBJ_FLAG_FROM_DB;
    if (obj_mtype_coverable(mtype)) {
        if (tbs_status_t st = locate_cover_get(obj); st != 0) {
            // Flushed rather than merely released, so that a later lookup does not find the object
            // cached without its cover.
            obj_flush(obj);
            *status = st;
            return nullptr;
        }
    }
    // Type 0 means that the record brought no attributes; fstat_get then fetches them at first
    // use.
    if (kxstat->vstat.fstat.type != 0) {
        fstat_cache_update_obj(obj, &kxstat->vstat.fstat);
    }
    *status = 0;
    return obj;
}

// A VOB object by its stored attributes: 1001 when the metadata layer has
// none or its element is unknown.
obj_entry* locate_vob_obj(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, tbs_status_t* status) {
    kesto_vstat_t kxstat{};
    uint32_t obj_dbid = dbid;
    uint32_t elem_dbid = 0;
    // The element is resolved from its oid after the metadata call, and that result is the
    // elem_dbid used below. Failure of either step gives TBS_ST_ERR.
    if (KXAgent_Metadata::metadata(&vob->uuid, &obj_dbid, &elem_dbid, &kxstat) != 0 ||
        !KXAgent_View_db::elem_oid_to_dbid(&kxstat.vstat.elem_oid, &vob->uuid, &elem_dbid)) {
        *status = TBS_ST_ERR;
        return nullptr;
    }
    // The caller's oid wins when there is one, as for a covered object; otherwise the stored oid
    // is taken.
    return locate_create_obj(vob, dbid, oid != nullptr ? oid : &kxstat.vstat.obj_oid, kxstat.vstat.mtype, elem_dbid,
                             &kxstat, kxstat.checked_out != 0, status);
}

// The VOB object that the cover of oid stands over.
obj_entry* locate_covered(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, tbs_status_t* status) {
    // The caller has just found no object linked to this cover. One cached under the same oid
    // would have been linked when it was created, so finding it here means the cache contradicts
    // itself.
    if (obj_entry* other = obj_get_by_oid(vob, oid, 0); other != nullptr) {
        pfm_panic(__FILE__, __LINE__);
    }
    uint32_t covered = 0;
    tbs_status_t why = 0;
    if (!KXAgent_View_db::obj_oid_to_dbid(oid, &vob->uuid, &covered, &why) && why != TBS_ST_NOT_FOUND) {
        // A read that failed says nothing of the object: the cover stays.
        *status = why;
        return nullptr;
    }
    if (covered == TBS_DBID_NULL) {
        // The VOB no longer has the object: the cover goes too.
        if (obj_entry* cover = obj_get(vob, dbid); cover != nullptr) {
            PFM_ASSERT(cover->otype == CACHE_COVER_OBJ);
            imsg_print(IMSG_KIND_WARNING, _ns_ns_msg_table_adr(), NS_MSG_STALE_FLUSHING, obj_2str(cover));
            kesto_db_delete(cover);
        }
        trace_estale(vob, dbid);
        *status = TBS_ST_ESTALE;
        return nullptr;
    }
    // Creating the object also joins it to its cover, through locate_cover_get.
    return locate_vob_obj(vob, covered, oid, status);
}

}  // namespace

// Returns the object for a dbid with a reference, or null with a status. A cached object is
// returned directly, and a cached cover yields the object it is linked to. An uncached view dbid
// is read from the view database and activated; an uncached VOB dbid goes to locate_vob_obj. A
// cover with no object linked yet, whether cached or just activated, falls through to
// locate_covered with its oid.
obj_entry* locate_dbid(view_vob* vob, uint32_t dbid, int /*flag*/, tbs_status_t* status) {
    PFM_ASSERT(dbid != TBS_DBID_NULL);
    *status = 0;
    tbs_oid_t cover_oid{};
    if (obj_entry* obj = obj_get(vob, dbid); obj != nullptr) {
        if (obj->otype != CACHE_COVER_OBJ) {
            return obj;
        }
        if (obj_entry* covered = obj->cover_obj; covered != nullptr) {
            // The covered object gets its own reference before the cover's is given up, so that
            // the pointer stays good.
            obj_inc_ref(covered);
            obj_free(obj);
            return covered;
        }
        // The oid is copied because the object may go away once its reference is released.
        cover_oid = obj->oid;
        obj_free(obj);
    } else if (obj_dbid_is_view(dbid)) {
        uint32_t session = 0;
        tbs_fstat_db_s fstat{};
        vob_mtype_t mtype = 0;
        if (tbs_status_t st = kesto_db_dbid2oid(dbid, &cover_oid, &fstat, &mtype, &session, nullptr); st != 0) {
            *status = st;
            return nullptr;
        }
        obj_entry* view_obj = locate_activate_view_obj(vob, dbid, &cover_oid, mtype, session, &fstat, status);
        // Null with status 0 is no failure: the record was a cover, and the search goes on for the
        // object beneath it.
        if (view_obj != nullptr || *status != 0) {
            return view_obj;
        }
    } else {
        return locate_vob_obj(vob, dbid, nullptr, status);
    }
    return locate_covered(vob, dbid, &cover_oid, status);
}

obj_entry* locate_fhandle(view_vob* vob, const view_fhandle_t* fh, tbs_status_t* status) {
    // Caught here because a handle comes from outside, while locate_dbid treats a null dbid as a
    // broken assertion.
    if (fh->dbid == TBS_DBID_NULL) {
        *status = TBS_ST_EINVAL;
        return nullptr;
    }
    return locate_dbid(vob, fh->dbid, 0, status);
}

namespace {

// The build-session check of a located object: a wildcard handle takes the
// object's session; a stale one releases the object (1087).
tbs_status_t check_session(view_fhandle_t* fh, obj_entry* obj) {
    if (fh->build_session == obj->build_session) {
        return 0;
    }
    // For an object of session 7, a handle with 0 or all ones is rewritten to 7 and accepted,
    // while one with 5 is stale.
    if (fh->build_session == 0 || fh->build_session == 0xFFFFFFFFu) {
        fh->build_session = obj->build_session;
        return 0;
    }
    trace_estale(obj->vob, obj->dbid);
    obj_free(obj);
    return TBS_ST_ESTALE;
}

}  // namespace

obj_entry* locate_validate_fhandle(view_fhandle_t* fh, int* hm, tbs_status_t* status) {
    view_vob* vob = vob_find(&fh->vob_uuid, status);
    if (vob == nullptr) {
        return nullptr;
    }
    obj_entry* obj = locate_fhandle(vob, fh, status);
    if (obj == nullptr) {
        return nullptr;
    }
    // The reference is already gone at this point, as check_session releases the object when it
    // refuses the handle.
    if (tbs_status_t st = check_session(fh, obj); st != 0) {
        *status = st;
        return nullptr;
    }
    *hm = (fh->flags & VIEW_FHANDLE_HM) != 0 ? 1 : 0;
    return obj;
}

obj_entry* locate_revalidate_fhandle(view_fhandle_t* fh, tbs_status_t* status) {
    view_vob* vob = vob_find(&fh->vob_uuid, status);
    if (vob == nullptr) {
        return nullptr;
    }
    const bool hm = (fh->flags & VIEW_FHANDLE_HM) != 0;
    obj_entry* obj = locate_fhandle(vob, fh, status);
    // An object that has gone stale may have been a version whose element still exists, so the
    // element's dbid in the handle is tried next. Version-extended handles name one exact object
    // and get no second try, nor do handles whose element is the object itself.
    if (obj == nullptr && *status == TBS_ST_ESTALE && !hm && fh->elem_dbid != TBS_DBID_NULL &&
        fh->elem_dbid != fh->dbid) {
        obj = locate_dbid(vob, fh->elem_dbid, 0, status);
    }
    if (obj == nullptr) {
        return nullptr;
    }
    if (tbs_status_t st = check_session(fh, obj); st != 0) {
        *status = st;
        return nullptr;
    }
    // A version-extended handle keeps the object it names; otherwise lookup_revalidate decides
    // which object stands there now.
    if (hm) {
        return obj;
    }
    // The old object is held until lookup_revalidate has finished with it, and released even when
    // that returns null.
    obj_entry* now = lookup_revalidate(obj, status);
    obj_free(obj);
    return now;
}

void makehandle(obj_entry* obj, int hm, view_fhandle_t* fh) {
    fh->vob_uuid = obj->vob->uuid;
    fh->dbid = obj->dbid;
    fh->build_session = obj->build_session;
    const vob_mtype_t m = obj->mtype;
    if (m == VOB_MTYPE_DIR_ELEM || m == VOB_MTYPE_FILE_ELEM || m == VOB_MTYPE_VOB_KIND_11) {
        hm = 1;  // an element is a directory of its versions
    }
    // These kinds are their own element, so both dbids in the handle are equal and
    // locate_revalidate_fhandle has nothing to fall back on.
    if (m == VOB_MTYPE_VOB || m == VOB_MTYPE_DIR_ELEM || m == VOB_MTYPE_FILE_ELEM || m == VOB_MTYPE_SLINK ||
        m == VOB_MTYPE_VOB_KIND_9 || obj_mtype_view_private(m)) {
        fh->elem_dbid = obj->dbid;
    } else if (m == VOB_MTYPE_DIR_VERSION || m == VOB_MTYPE_FILE_VERSION || m == VOB_MTYPE_FILE_VERSION_2 ||
               m == VOB_MTYPE_VOB_KIND_11) {
        fh->elem_dbid = obj_2elem(obj)->dbid;
    } else {
        log_locate_unexpected_mtype(m, obj_2str(obj));
        fh->elem_dbid = 0xFFFFFFFFu;
        fh->build_session = ~obj->build_session;
    }
    fh->flags = (hm != 0 ? VIEW_FHANDLE_HM : 0u) | (obj_dbid_is_view(obj->dbid) ? VIEW_FHANDLE_VIEW : 0u);
    fh->spare = 0;
}

// Caches a view database record and refreshes its attributes. A view-private kind comes back with
// a reference. A coverable kind is a cover: it stays in the cache but is answered with null and
// status 0, which tells locate_dbid to look for the object beneath.
obj_entry* locate_activate_view_obj(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, vob_mtype_t mtype,
                                    uint32_t build_session, const tbs_fstat_db_s* fstat, tbs_status_t* status) {
    *status = 0;
    // Every view-private kind is a version of the view, not only kind 19:
    // the alternative kind of a create and the kinds of a build's oid
    // change must be reachable as well.
    if (!obj_mtype_coverable(mtype) && !obj_mtype_view_private(mtype)) {
        log_locate_unexpected_mtype(mtype, kesto_oid2str(vob, oid));
        *status = TBS_ST_VIEW_UNKNOWN_ERR;
        return nullptr;
    }
    obj_entry* obj = obj_get(vob, dbid);
    if (obj == nullptr) {
        obj = obj_alloc(vob, dbid, oid, mtype, build_session);
        if (obj == nullptr) {
            *status = TBS_ST_VIEW_UNKNOWN_ERR;
            return nullptr;
        }
    }
    // An object already cached keeps its oid, kind and session; just its attributes are replaced
    // by those given.
    fstat_cache_update_obj(obj, fstat);
    if (obj_mtype_coverable(mtype)) {
        obj_free(obj);
        return nullptr;
    }
    return obj;
}

// The cover takes the object's oid and kind but has a dbid of its own, which is why a search by
// oid must say which of the two it wants.
tbs_status_t locate_cover_set(obj_entry* obj, uint32_t dbid, uint32_t build_session) {
    if (!obj_mtype_coverable(obj->mtype)) {
        log_locate_unexpected_mtype(obj->mtype, obj_2str(obj));
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    obj_entry* cover = obj_alloc(obj->vob, dbid, &obj->oid, obj->mtype, build_session);
    if (cover == nullptr) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    link_cover(obj, cover);  // the link holds the cover's reference
    return 0;
}

tbs_status_t locate_cover_get(obj_entry* obj) {
    view_vob* vob = obj->vob;
    // The last argument 1 asks for a cover, where 0 elsewhere in this file asks for the object. A
    // cover can be cached before its object, when locate_activate_view_obj met it first, and is
    // then still unlinked.
    if (obj_entry* cover = obj_get_by_oid(vob, &obj->oid, 1); cover != nullptr) {
        PFM_ASSERT(cover->cover_obj == NULL);
        link_cover(obj, cover);
        return 0;
    }
    uint32_t dbid = 0;
    tbs_fstat_db_s fstat{};
    vob_mtype_t mtype = 0;
    const tbs_status_t st = kesto_db_oid2dbid(vob->dbid, &obj->oid, &dbid, &fstat, &mtype);
    // No record means the view has not changed the object, which is success without a cover.
    if (st == TBS_ST_NOT_FOUND) {
        return 0;
    }
    if (st != 0) {
        return st;
    }
    // The same kind on both sides makes the record a cover. A view-private kind under this oid is
    // a version of the view and is not linked; a different kind is logged, and neither fails the
    // call.
    if (mtype == obj->mtype) {
        if (tbs_status_t set = locate_cover_set(obj, dbid, 0); set != 0) {
            return set;
        }
        fstat_cache_update_obj(obj->cover_obj, &fstat);
        return 0;
    }
    if (!obj_mtype_view_private(mtype)) {
        log_locate_unexpected_mtype(mtype, obj_2str(obj));
    }
    return 0;
}

void locate_cache_update(view_vob* vob, uint32_t dbid, const tbs_fstat_db_s* fstat) {
    obj_entry* obj = obj_get(vob, dbid);
    if (obj == nullptr) {
        // The VOB has changed although nothing is cached for this dbid, so its LVUT still has to
        // move.
        fstat_update_lvut(vob, nullptr, LVUT_NONCACHED_UPDATE);
        return;
    }
    // Null attributes ask for the object to be dropped. That path has no obj_free after obj_flush,
    // while the update path gives back the reference from obj_get.
    if (fstat == nullptr) {
        obj_flush(obj);
        return;
    }
    fstat_cache_update_obj(obj, fstat);
    obj_free(obj);
}

tbs_status_t locate_invalidate(view_invalidate_type type, const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid,
                               const char* name, int notify) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_locate", "locate_invalidate");
    ns_lock_guard hold;
    // Advanced before anything is flushed, and for an unknown type too, so a reader may see a new
    // epoch with no change but not a flush under the old one.
    g_inval_epoch.fetch_add(1);
    const bool traced = imsg_should_trace(NS_TRACE_VIEW, 1) != 0;
    const imsg_msg_table_t* table = _ns_ns_msg_table_adr();
    char uuid_text[TBS_UUID_STR_SIZE];
    char oid_text[TBS_UUID_STR_SIZE];
    switch (type) {
    case VIEW_INVALIDATE_VIEW:
        if (traced) {
            imsg_print(IMSG_KIND_WARNING, table, NS_MSG_INVALIDATE_VIEW);
        }
        cache_flush();
        return 0;
    case VIEW_INVALIDATE_VOB:
        if (traced) {
            imsg_print(IMSG_KIND_WARNING, table, NS_MSG_INVALIDATE_VOB, tbs_uuid_to_str(vob_uuid, uuid_text));
        }
        vob_flush_vob_uuid(vob_uuid);
        return 0;
    case VIEW_INVALIDATE_OBJ: {
        // With notify set, the metadata layer drops its copy first, so that a refill does not read
        // the old state back. Its failure is returned at the end but does not stop the flush of
        // the cached objects.
        const tbs_status_t st = notify != 0 ? KXAgent_Metadata::invalidate_obj(vob_uuid, oid) : 0;
        view_vob* vob = vob_find_cached(vob_uuid);
        if (traced) {
            imsg_print(IMSG_KIND_WARNING, table, NS_MSG_INVALIDATE_OBJ,
                       vob != nullptr ? vob->tag.c_str() : tbs_uuid_to_str(vob_uuid, uuid_text),
                       tbs_oid_to_str(oid, oid_text));
        }
        if (vob != nullptr) {
            // The loop ends when the oid is no longer found, so it depends on obj_flush taking the
            // object out of the lookup by oid.
            while (obj_entry* obj = obj_get_by_oid(vob, oid, 0)) {
                obj_flush(obj);
            }
            // Names remembered as missing are dropped too, since the change may have made one of
            // them exist.
            lookup_invalidate_not_found(vob);
        }
        return st;
    }
    case VIEW_INVALIDATE_NAME: {
        const tbs_status_t st = notify != 0 ? KXAgent_Metadata::invalidate_name(vob_uuid, oid, name) : 0;
        view_vob* vob = vob_find_cached(vob_uuid);
        if (traced) {
            imsg_print(IMSG_KIND_WARNING, table, NS_MSG_INVALIDATE_NAME,
                       vob != nullptr ? vob->tag.c_str() : tbs_uuid_to_str(vob_uuid, uuid_text),
                       tbs_oid_to_str(oid, oid_text), name);
        }
        // A VOB that is not cached has no names here to drop; the status of the metadata call is
        // still returned.
        if (vob != nullptr) {
            lookup_invalidate_oid(vob, oid, name);
        }
        return st;
    }
    default: return TBS_ST_EINVAL;
    }
}

// Reads the atomic without taking ns_lock.
uint64_t locate_inval_epoch() { return g_inval_epoch.load(); }

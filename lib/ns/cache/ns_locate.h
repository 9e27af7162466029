// The locate layer: turns the identities that come from outside (a driver
// file handle, a dbid, an oid) into counted objects, creating them from the
// view database and the metadata layer when they are not cached; links VOB
// objects with their view-private covers; builds and validates the driver's
// file handles; keeps the caches in step with database changes; carries out
// invalidations.
//
// Every function but locate_invalidate expects the caller to hold ns_lock.
// An object returned carries one reference for the caller (obj_free); its
// status comes back through the last argument (0 with an object).
#pragma once

#include <cstdint>

#include "lib/ns/cache/ns_obj.h"
#include "lib/tavo/xdr_view.h"

// File-handle flags.
enum : uint32_t {
    VIEW_FHANDLE_HM = 0x1,    // history-mode handle
    VIEW_FHANDLE_VIEW = 0x2,  // view-private object
};

// Invalidation kinds (view_invalidate_type).
enum : view_invalidate_type {
    VIEW_INVALIDATE_VIEW = 1,
    VIEW_INVALIDATE_VOB = 2,
    VIEW_INVALIDATE_OBJ = 3,
    VIEW_INVALIDATE_NAME = 4,
};

// The object of a dbid (flag is not used); a cover's dbid gives the VOB object
// it covers. dbid must not be 0. Statuses: TBS_ST_ERR no metadata,
// TBS_ST_ESTALE gone from the VOB or inconsistent (a cover whose object the
// view database does not hold is deleted), TBS_ST_VIEW_UNKNOWN_ERR, or the
// view database's (a failed read deletes nothing).
obj_entry* locate_dbid(view_vob* vob, uint32_t dbid, int flag, tbs_status_t* status);
// The object of a handle's dbid; a handle with dbid 0 gives TBS_ST_EINVAL.
obj_entry* locate_fhandle(view_vob* vob, const view_fhandle_t* fh, tbs_status_t* status);
// The object of a driver handle, *hm its history-mode flag: a handle whose
// build session is 0 or 0xFFFFFFFF takes the object's, another one that
// differs gives TBS_ST_ESTALE; dbid 0 gives TBS_ST_EINVAL.
obj_entry* locate_validate_fhandle(view_fhandle_t* fh, int* hm, tbs_status_t* status);
// As locate_validate_fhandle, falling back to the element of a stale
// version and, outside history mode, to what the name selects now.
obj_entry* locate_revalidate_fhandle(view_fhandle_t* fh, tbs_status_t* status);
void makehandle(obj_entry* obj, int hm, view_fhandle_t* fh);
// Caches an inode the view database has read or made: a view-private
// object comes back; a cover stays cached without a reference (null, 0).
obj_entry* locate_activate_view_obj(view_vob* vob, uint32_t dbid, const tbs_oid_t* oid, vob_mtype_t mtype,
                                    uint32_t build_session, const tbs_fstat_db_s* fstat, tbs_status_t* status);
// Makes the cover of a VOB object and links the two: 0, or
// TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t locate_cover_set(obj_entry* obj, uint32_t dbid, uint32_t build_session);
// Finds or loads the cover of a VOB object (none is 0).
tbs_status_t locate_cover_get(obj_entry* obj);
// After a database change of an inode: stores its attributes, or flushes it
// when fstat is null.
void locate_cache_update(view_vob* vob, uint32_t dbid, const tbs_fstat_db_s* fstat);
// Takes ns_lock and invalidates the whole view, a VOB, an object or a name
// (with notify, also its view-database record: KXA_ST_FAILURE when that
// forget is owed, KXAgent_Metadata::invalidate_obj): 0, TBS_ST_EINVAL for
// another type.
tbs_status_t locate_invalidate(view_invalidate_type type, const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid,
                               const char* name, int notify);
// Counts locate_invalidate's invalidations; read without ns_lock. What was read
// from the view database before it moved may predate a change the caches were
// told to forget since.
uint64_t locate_inval_epoch();

// What the view database needs of the name space above it: drops and
// updates of cached objects, names and file statuses, the whole-view
// invalidation of the metadata layer, the agent's own identities, and the
// fields of the cached objects, VOBs and build records it is handed. The view
// database calls these only through kxa_ns(), so that it links no name-space
// code.
//
// The name space installs its implementation at start-up. Until then (and in
// the dump tool, which installs nothing) the base class answers as a program
// without name-space caches: nothing is cached, so drops and updates do
// nothing, a file status cannot be had (TBS_ST_ERR), no view-private object is
// activated, and the whole-view invalidation fails with TBS_ST_ERR. Without a
// name space no cached object or VOB exists: the field reads of the base class
// are internal contradictions.
//
// The view database makes these calls from operations of the name space,
// which took the name-space lock before the view-database lock; the
// identities and cache_flush may also be asked for without it, and the
// whole-view invalidation by a directory read of the metadata layer, which
// the name space then queues rather than wait for its lock.
#pragma once

#include <cstdint>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

struct obj_entry;          // a cached object of the name space
struct view_vob;           // a cached VOB
struct view_build_rec;     // the build record of a create, link, unlink, adopt or oid change
class KXAgent_TAVO_Ioctl;  // the driver command object

class kxa_ns_services {
public:
    virtual ~kxa_ns_services() = default;

    // --- Calls -------------------------------------------------------------------
    // Empties the object cache (before a stand-alone dump, load or reformat).
    virtual void cache_flush() {}
    // Replaces the object's cached file status.
    virtual void fstat_cache_update_obj(obj_entry* /*obj*/, const tbs_fstat_db_s* /*fstat*/) {}
    // Makes sure the object's file status is cached (obj_fstat reads it): 0, or
    // TBS_ST_VIEW_UNKNOWN_ERR when no entry can be had (base class:
    // TBS_ST_ERR).
    virtual tbs_status_t fstat_get(obj_entry* /*obj*/) { return TBS_ST_ERR; }
    // Sets owner and group of fstat to the process's user and primary group.
    virtual tbs_status_t fstat_set_my_creds(tbs_fstat_db_s* fstat);
    // Invalidates, for the whole view, the name-space caches, the driver's
    // caches and the view database's name-space records, as the three flags
    // ask; TBS_ST_ERR without a command object.
    virtual tbs_status_t view_inval_view(KXAgent_TAVO_Ioctl* /*cmd*/, int /*ns_caches*/, int /*driver_caches*/,
                                         int /*db_records*/) {
        return TBS_ST_ERR;
    }
    // The agent's own identities, fetched once and kept; storage objects the
    // view database creates or protects get them as owner. Never null: a
    // failure to fetch them ends the process.
    virtual const credutl_sid_credentials_t* kxagent_my_creds();
    // The cached object of a new view-private object, found or made; none
    // with *status set.
    virtual obj_entry* locate_activate_view_obj(view_vob* /*vob*/, uint32_t /*inode_dbid*/, const tbs_oid_t* /*oid*/,
                                                vob_mtype_t /*kind*/, uint32_t /*gen_num*/,
                                                const tbs_fstat_db_s* /*fstat*/, tbs_status_t* status);
    // Replaces the cached file status of (vob, dbid), or drops the object
    // when fstat is null.
    virtual void locate_cache_update(view_vob* /*vob*/, uint32_t /*dbid*/, const tbs_fstat_db_s* /*fstat*/) {}
    // Makes the cached cover object and links it to obj: 0, or
    // TBS_ST_VIEW_UNKNOWN_ERR.
    virtual tbs_status_t locate_cover_set(obj_entry* /*obj*/, uint32_t /*cover_dbid*/, uint32_t /*gen_num*/) {
        return TBS_ST_ERR;
    }
    // Drops the name from the name cache and the directory-read cache.
    virtual void lookup_invalidate(obj_entry* /*dir*/, const char* /*name*/) {}
    // Adds a view-private name to the name cache and the directory-read cache.
    virtual void lookup_view_add(const char* /*name*/, obj_entry* /*dir*/, obj_entry* /*obj*/, uint32_t /*state*/,
                                 uint32_t /*cookie*/, uint32_t /*dbid*/) {}
    // Removes the name's view-private entry; state is what a white-out keeps.
    virtual void lookup_view_rm(obj_entry* /*dir*/, const char* /*name*/, uint32_t /*state*/) {}
    // The element object of obj (itself for an element); none for none.
    virtual obj_entry* obj_2elem(obj_entry* obj);
    // The existing view-private cover of obj (itself when view-private), or none.
    virtual obj_entry* obj_2view_obj(obj_entry* obj);
    // Removes the object from the caches.
    virtual void obj_flush(obj_entry* /*obj*/) {}
    // Releases one counted reference; null is ignored.
    virtual void obj_free(obj_entry* obj);

    // --- Fields the view database reads or writes ----------------------------------
    virtual uint32_t obj_dbid(const obj_entry* obj);  // bit 31 set: view-private
    virtual view_vob* obj_vob(const obj_entry* obj);
    virtual const tbs_oid_t* obj_oid(const obj_entry* obj);
    virtual vob_mtype_t obj_mtype(const obj_entry* obj);
    virtual void obj_set_mtype(obj_entry* obj, vob_mtype_t mtype);
    virtual obj_entry* obj_cover(const obj_entry* obj);
    // The cached file status (after fstat_get), or null.
    virtual const tbs_fstat_db_s* obj_fstat(const obj_entry* obj);

    virtual const tbs_uuid_t* vob_uuid(const view_vob* vob);
    virtual const char* vob_host(const view_vob* vob);
    virtual const char* vob_path(const view_vob* vob);
    virtual const char* vob_tag(const view_vob* vob);  // prefix of the objects' text forms
    virtual uint32_t vob_dbid(const view_vob* vob);    // 0 until the DB_VOB record exists
    virtual void vob_set_dbid(view_vob* vob, uint32_t dbid);

    virtual uint32_t build_session(const view_build_rec* rec);  // 0 for none
    virtual uint32_t build_flags(const view_build_rec* rec);    // bit 0: kind 21 over 23 in an oid change
};

// The installed services, or the base class's answers.
kxa_ns_services& kxa_ns();
// Installs services (null: the base class again) and returns the previous
// ones; the caller keeps them alive while installed. Installed at start-up,
// before any thread but the main one uses the view database.
kxa_ns_services* kxa_ns_install(kxa_ns_services* services);

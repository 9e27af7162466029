// The metadata layer between the name space and its sources of truth, the
// view database and the remote server. Only what the caches call exists
// yet, answered from the view database alone: an object's attributes, a
// name's look-up, a VOB's root, a directory's entries, the view-database
// halves of the invalidations, and the agent's identities on attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Metadata {
public:
    // The stored attributes of (VOB, *obj_dbid), owner and group the agent's
    // own: 0, the view database's mapped status, or 20031 when the view
    // database does not hold the object. *elem_dbid is not used.
    static tbs_status_t metadata(const tbs_uuid_t* vob_uuid, uint32_t* obj_dbid, uint32_t* elem_dbid,
                                 kesto_vstat_t* attrs);
    // The object that name selects in the directory version *dir_dbid
    // (*dir_elem_dbid its element, 0 when unknown): its element's and its own
    // dbid and attributes. A directory dbid of 1 with an empty name is the
    // VOB root (bindroot). 20002 when the VOB has no such name; 20033 while
    // the view database alone cannot answer (the server is not asked yet).
    static tbs_status_t lookup_obj(const tbs_uuid_t* vob_uuid, uint32_t* dir_dbid, uint32_t* dir_elem_dbid,
                                   const char* name, uint32_t* elem_dbid, uint32_t* obj_dbid, kesto_vstat_t* attrs);
    // The VOB's root directory as the view database holds it: 0, or 20033.
    static tbs_status_t bindroot(const tbs_uuid_t* vob_uuid, uint32_t* elem_dbid, uint32_t* root_dbid,
                                 kesto_vstat_t* attrs);
    // Every entry of the directory version (name, element dbid, cookie): 0,
    // or the view database's mapped status.
    static tbs_status_t readdir_obj(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid,
                                    std::vector<kxa_sub_ver_entry>* entries);
    // Marks the object's record not validated; an unknown oid is ignored.
    // Always 0.
    static tbs_status_t invalidate_obj(const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid);
    // Marks the named entry of the directory version not validated: 0, or
    // 20021 when the directory's oid is unknown.
    static tbs_status_t invalidate_name(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, const char* name);
    // The entries of directory version dir_dbid, as the directory-read
    // scoreboard runs it. For now from the view database only: 0, or the
    // view database's mapped status.
    static tbs_status_t do_readdir_obj(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid,
                                       std::vector<kxa_sub_ver_entry>* entries);
    // Owner and group become the agent's own user and primary group.
    static void fstat_set_my_creds(tbs_fstat_db_s* fstat);
    // The same for the attributes inside a record, whose role map becomes nil.
    static void vstat_set_my_creds(kesto_vstat_t* kxstat);

    // Tests: answers metadata in place of the view database (an empty
    // function: the view database again); returns the previous one.
    typedef std::function<tbs_status_t(const tbs_uuid_t*, uint32_t*, uint32_t*, kesto_vstat_t*)> metadata_fn;
    static metadata_fn set_metadata_for_test(metadata_fn fn);
    // Tests: answer lookup_obj, bindroot and readdir_obj in their place
    // (empty: the view database again); each returns the previous one.
    typedef std::function<tbs_status_t(const tbs_uuid_t*, uint32_t*, uint32_t*, const char*, uint32_t*, uint32_t*,
                                       kesto_vstat_t*)>
        lookup_obj_fn;
    typedef std::function<tbs_status_t(const tbs_uuid_t*, uint32_t*, uint32_t*, kesto_vstat_t*)> bindroot_fn;
    typedef std::function<tbs_status_t(const tbs_uuid_t*, uint32_t, std::vector<kxa_sub_ver_entry>*)> readdir_obj_fn;
    static lookup_obj_fn set_lookup_obj_for_test(lookup_obj_fn fn);
    static bindroot_fn set_bindroot_for_test(bindroot_fn fn);
    static readdir_obj_fn set_readdir_obj_for_test(readdir_obj_fn fn);
};

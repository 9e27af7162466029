// Named versioned objects: recording that a name in a directory version (or
// a VOB's root) selects a version or symbolic link, and removing names with
// the objects that lose their last name.
//
// A name the server reports again is confirmed; a name that entered an older
// version of the same element (or another link) moves to the new object,
// which the older one does not survive without other names; a name that
// enters something else (an evil twin: another element, another kind) is
// removed first. Removing a directory version's last name removes what it
// holds first; a directory version that keeps names only in the default
// scope is marked stale with everything below it.
//
// Every operation runs inside the caller's write transaction (kxa_db.h), whose
// abort discards what a failure left half done. The create operations and
// kxa_db_delete_vns_ver check their VOB dbid (0: TBS_ST_NOT_FOUND, no bit 31:
// TBS_ST_VIEW_UNKNOWN_ERR); the others take VOB addresses. A null scope oid, or
// the nil oid, stands for the default scope.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/dbengine/dbengine.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// Names of 256 bytes or more and link targets of 1024 bytes or more are
// refused (TBS_ST_ENAMETOOLONG).
inline constexpr size_t KXA_VNS_NAME_MAX = 256;
inline constexpr size_t KXA_VNS_TARGET_MAX = 1024;

// What kxa_db_obj_creation_check found.
struct kxa_creation_check {
    int evil_twin = 0;      // the name enters something else: remove it first
    int same_element = 0;   // the name (or the root) enters a version of the element, or the link
    int same_object = 0;    // ... that very version or link
    int other_version = 0;  // ... another version of the element, or another link
    int object_exists = 0;  // the object exists but not under this name
    DB_ADDR addr = 0;       // the name found, or the object's record (object_exists)
};

// Looks at what the name (null: a VOB root, parent 0) in directory version
// parent enters, against the object of the kind (3, 6, 8 with its element; 7 a
// link without element) to be created. Other kinds give
// TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t kxa_db_obj_creation_check(const tbs_oid_t* elem_oid, DB_ADDR vob, const tbs_oid_t* obj_oid,
                                       uint32_t parent, vob_mtype_t kind, const char* name, kxa_creation_check* out);
// Removes the evil twin: the name at name_addr in directory version parent.
tbs_status_t kxa_db_handle_evil_twins(uint32_t parent, DB_ADDR name_addr);
// Records the VOB's root directory version under the scope at generation
// gn (scope_op: KXA_SCOPE_OP_*), creating it and its unnamed root entry, or
// confirming or moving the existing root entry; the VOB's root is the node
// id given in *node afterwards.
tbs_status_t kxa_db_create_root_dir(uint32_t vob_dbid, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid,
                                    const tbs_timeval_t* time, const tbs_fstat_db_s* fstat, const tbs_oid_t* scope,
                                    uint32_t gn, int scope_op, uint32_t* node);
// Records that the name in directory version parent enters the version
// (kind 3, 6 or 8) of the element; *node is the version's node id. For a
// directory version, other (when given) receives the scope of another of
// its names that differs from this one's, or the nil oid.
tbs_status_t kxa_db_create_vns_ver(uint32_t vob_dbid, uint32_t parent, const tbs_oid_t* ver_oid,
                                   const tbs_oid_t* elem_oid, vob_mtype_t kind, const tbs_timeval_t* time,
                                   const char* name, const tbs_fstat_db_s* fstat, const tbs_oid_t* scope, uint32_t gn,
                                   int scope_op, uint32_t* node, tbs_oid_t* other);
// Records that the name in directory version parent enters the symbolic link
// with the target text; *node is the link's node id.
tbs_status_t kxa_db_create_vns_slink(uint32_t vob_dbid, uint32_t parent, const tbs_oid_t* link_oid,
                                     const tbs_timeval_t* time, const char* name, const char* target,
                                     const tbs_fstat_db_s* fstat, const tbs_oid_t* scope, uint32_t gn, uint32_t* node);
// Removes the name (address; 0: the object's name in parent) of object node
// of the kind, and the object when no other name enters it (a directory
// version after everything below it). *changed is 1 when a directory
// version that keeps names only in the default scope was marked stale. A
// directory version that holds itself, directly or further down, cannot be
// removed in order: TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t kxa_db_remove_version(DB_ADDR vob, uint32_t node, vob_mtype_t kind, uint32_t parent, DB_ADDR name_addr,
                                   int* changed);
// Removes one name of a version (name_addr, else its name in parent, else
// none) and deletes the version when that was its last name (a directory
// version that still holds names: TBS_ST_VIEW_UNKNOWN_ERR).
tbs_status_t kxa_db_remove_one_ver(DB_ADDR vob, uint32_t node, uint32_t parent, DB_ADDR name_addr);
// As kxa_db_remove_one_ver for a symbolic link, whose target text goes with it.
tbs_status_t kxa_db_remove_one_slink(DB_ADDR vob, uint32_t node, uint32_t parent, DB_ADDR name_addr);
// Deletes one name record with its name chain.
tbs_status_t kxa_db_remove_one_dir_ver_ent(DB_ADDR name_addr);
// After a complete read of the directory version: removes its names that
// were not confirmed since it was invalidated; *changed is 1 when it
// removed any.
tbs_status_t kxa_db_remove_not_validated_sub_vers(DB_ADDR vob, uint32_t node, int* changed);
// Removes a version or link through its first name. Elements give
// TBS_ST_NOT_FOUND.
tbs_status_t kxa_db_delete_vns_ver(uint32_t vob_dbid, uint32_t node);

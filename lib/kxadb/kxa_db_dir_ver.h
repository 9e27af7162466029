// Directory versions and their names. A DIR_VER record is the directory side
// of a directory version (its readdir-done and saved-readdir flags); a
// DIR_VER_ENT record enters one version or symbolic link under a name in one
// directory version (none for a VOB's root entry), belongs to one scope, and
// carries a validated flag and the scope's generation number. The same
// object may have several names (hard links).
//
// Record operations inside the caller's transaction (kxa_db.h); those marked
// reader or writer assert it. A VOB dbid argument is checked (0:
// TBS_ST_NOT_FOUND, no bit 31: TBS_ST_VIEW_UNKNOWN_ERR); other operations take
// VOB addresses from their callers. A null scope oid, or the nil oid, stands
// for the default scope. Missing records give TBS_ST_NOT_FOUND, engine failures
// are reported and give TBS_ST_VIEW_UNKNOWN_ERR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// Scope operations during which names are stored.
enum : int {
    KXA_SCOPE_OP_NONE = 0,
    KXA_SCOPE_OP_LOAD = 1,    // an empty load-rule scope is being filled
    KXA_SCOPE_OP_UPDATE = 2,  // a scope that held names is being updated
};

// One name of a directory version as kxa_db_get_sub_vers lists it.
struct kxa_sub_ver {
    uint32_t node;  // the object it enters
    vob_mtype_t kind;
    DB_ADDR name;  // the DIR_VER_ENT record
};

// One entry of a directory listing (kxa_db_ver_get_sub_vers).
struct kxa_sub_ver_entry {
    char name[256];
    uint32_t elem_node;  // a version's element, else the object itself
    uint32_t position;   // 3 for the first name, then one more each
};

// Makes the DIR_VER of a directory version unless it exists (*created 1
// when made). Made during a load or update outside the default scope, its
// saved-readdir state is 3; met again during such a load, it becomes 3.
tbs_status_t kxa_db_create_dir_ver_rec(DB_ADDR vob, uint32_t node, uint32_t parent, int scope_op, int outside_default,
                                       int* created);
// A valid name (null: the unnamed root entry) entering object node of the kind
// in directory version parent (0: a VOB root), under the scope at generation gn
// (the default scope's own generation for a null scope; a scope that does not
// exist gives TBS_ST_VIEW_UNKNOWN_ERR). For a directory version, other (when
// given) receives the scope of another of its names that differs from this
// one's, or the nil oid. *created is 1 once the record exists (also when
// connecting it failed: TBS_ST_VIEW_UNKNOWN_ERR for an object that does not
// exist).
tbs_status_t kxa_db_create_dir_ver_ent_rec(const tbs_oid_t* scope, DB_ADDR vob, uint32_t node, uint32_t parent,
                                           vob_mtype_t kind, uint32_t gn, const char* name, int* created,
                                           tbs_oid_t* other);
// The first name of object node: *found and its address (current).
tbs_status_t kxa_db_dir_ver_ent_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr);
// The name in directory version parent: *found and its address. Parent 0
// without a name finds nothing; a parent without a name gives TBS_ST_EINVAL.
tbs_status_t kxa_db_dir_ver_ent_lookup_name(uint32_t parent, const char* name, DB_ADDR vob, int* found, DB_ADDR* addr);
// Node id, kind, scope and generation of the name in directory version parent;
// TBS_ST_OK_WITH_EXCEPTION (with them) when the name awaits confirmation or
// enters a stale version. Reader.
tbs_status_t kxa_db_vns_ver_lookup_name(uint32_t vob_dbid, uint32_t parent, const char* name, uint32_t* node,
                                        vob_mtype_t* kind, tbs_oid_t* scope, uint32_t* gn);
// The whole name of a name record (as read, at addr) into buffer (size
// bytes; TBS_ST_ENAMETOOLONG when it and its terminator do not fit).
tbs_status_t kxa_db_get_dir_ver_ent_pname(const dir_ver_ent* rec, DB_ADDR addr, size_t size, char* buffer);
// The first name of object node into buffer (null: only checks it exists).
tbs_status_t kxa_db_dir_ver_ent_get_name(DB_ADDR vob, uint32_t node, size_t size, char* buffer);
// Moves the name (address) into the scope's set; the record's scope field is
// the caller's.
tbs_status_t kxa_db_dir_ver_ent_reconn_scope(DB_ADDR name, const tbs_oid_t* scope);
// Makes the name enter new_node (of the same sort) instead, valid and no
// longer marked gone, under the scope at generation gn: the node it entered,
// and whether it moved into the default scope.
tbs_status_t kxa_db_dir_ver_ent_move(DB_ADDR vob, uint32_t new_node, DB_ADDR name, uint32_t gn, const tbs_oid_t* scope,
                                     uint32_t* old_node, int* moved_to_default);
// Confirms the name under the scope at generation gn: whether its scope
// changed and whether it moved into the default scope; for a directory
// version whose scope changed, other as for kxa_db_create_dir_ver_ent_rec.
tbs_status_t kxa_db_dir_ver_ent_update_scope(DB_ADDR name, uint32_t gn, const tbs_oid_t* scope, int* scope_changed,
                                             int* moved_to_default, tbs_oid_t* other);
// The names of the version that the name (address) enters: their number in
// *count; with other, the first scope of another name that differs from
// this name's (else the nil oid); without it, the scopes of the other names
// into *scopes.
tbs_status_t kxa_db_ver_has_hardlink(DB_ADDR name, tbs_oid_t* other, std::vector<tbs_oid_t>* scopes, long* count);
// Moves every name of directory version old_node, in order and invalid, to
// new_node; with scope_update, new_node's saved-readdir state becomes 2
// when old_node had been read completely, else 1.
tbs_status_t kxa_db_dir_ver_update_dbid(DB_ADDR vob, uint32_t old_node, uint32_t new_node, int scope_update);
// Puts every name below the directory version into the scope, descending
// into the directory versions whose names changed.
tbs_status_t kxa_db_dir_ver_reconn_sub_ver_scope(DB_ADDR vob, uint32_t node, const tbs_oid_t* scope);
// Flag 1 invalidates every name of the directory version and clears its
// readdir-done flag; flag 0 validates them.
tbs_status_t kxa_db_mark_sub_ver_stale(DB_ADDR vob, uint32_t node, int flag);
// Sets the readdir-done flag (node 0: nothing).
tbs_status_t kxa_db_ver_set_readdir_done_only(uint32_t node, DB_ADDR vob, int value);
// Sets the readdir-done flag; value 1 then removes the names not validated
// (*changed 1 when something was removed). Writer.
tbs_status_t kxa_db_ver_set_readdir_done(uint32_t vob_dbid, uint32_t node, int value, int* changed);
// The readdir-done flag with the scope of the directory version's name.
// Reader.
tbs_status_t kxa_db_ver_get_readdir_done(uint32_t vob_dbid, uint32_t node, int* value, tbs_oid_t* scope, uint32_t* gn);
// Marks the directory read completely (validating every name first with
// validate_all); removes nothing. Writer.
tbs_status_t kxa_db_ver_set_load_done(uint32_t vob_dbid, uint32_t node, int validate_all);
// Clears the readdir-done flag; a load outside the default scope saves the
// state 3.
tbs_status_t kxa_db_mark_saved_readdir_done(DB_ADDR vob, uint32_t node, const tbs_oid_t* scope, int scope_op);
// The validated flag of the name in directory version parent.
tbs_status_t kxa_db_ver_set_validated(uint32_t vob_dbid, uint32_t parent, const char* name, int validated);
// Clears the validated flag of every name of every directory version, so
// that each is asked of the server again at its next look-up. Writer.
tbs_status_t kxa_db_set_all_not_validated();
tbs_status_t kxa_db_ver_get_validated(uint32_t vob_dbid, uint32_t parent, const char* name, int* validated);
// The names of a directory version in order.
tbs_status_t kxa_db_get_sub_vers(DB_ADDR vob, uint32_t node, std::vector<kxa_sub_ver>* list);
tbs_status_t kxa_db_ver_get_sub_vers_dbid(uint32_t vob_dbid, uint32_t node, std::vector<kxa_sub_ver>* list);
// The directory version as a listing. Reader.
tbs_status_t kxa_db_ver_get_sub_vers(uint32_t vob_dbid, uint32_t node, std::vector<kxa_sub_ver_entry>* list);

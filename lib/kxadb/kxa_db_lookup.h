// The short text forms of objects that the view database's messages print,
// and the look-ups of view-private names and inodes, each in a read
// transaction of its own (kxa_db.h).
//
// The text forms are made under the name-space lock: each result is valid
// until the next call of its family (kesto_oid2str alone; kesto_dbid2str and
// obj_2str together), which frees it. When no memory is left the result is
// "** Out of memory **".
#pragma once

#include <cstdint>
#include <vector>

#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_ns.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// "<VOB tag>:<oid text>".
const char* kesto_oid2str(view_vob* vob, const tbs_oid_t* oid);
// "<VOB tag>:0x<dbid in upper-case hexadecimal>".
const char* kesto_dbid2str(view_vob* vob, uint32_t dbid);
// kesto_dbid2str of the object's VOB and dbid.
const char* obj_2str(obj_entry* obj);

// The object (0 for none) and the name-state word of a name in the directory's
// view-private cover: TBS_ST_NOT_FOUND (silent, the database untouched) when
// the directory has no cover or no such name; TBS_ST_VIEWDB_NEEDS_RECOVERY
// silent.
tbs_status_t kesto_db_lookup(obj_entry* dir, const char* name, uint32_t* dbid, uint32_t* state);
// The inode of oid in the VOB with its file status and kind (either may be
// null): TBS_ST_NOT_FOUND and TBS_ST_VIEWDB_NEEDS_RECOVERY silent.
tbs_status_t kesto_db_oid2dbid(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* dbid, tbs_fstat_db_s* fstat,
                               vob_mtype_t* mtype);

// The inode dbid's oid, file status, kind, generation number and VOB dbid
// (any may be null): TBS_ST_VIEWDB_NEEDS_RECOVERY and TBS_ST_ESTALE silent.
tbs_status_t kesto_db_dbid2oid(uint32_t dbid, tbs_oid_t* oid, tbs_fstat_db_s* fstat, vob_mtype_t* mtype,
                               uint32_t* gen_num, uint32_t* vob_dbid);

// --- Look-ups of versioned objects, each in a read transaction of its own ------------
// The status of the record operation of the same name (kxa_db_ver.h,
// kxa_db_dir_ver.h, kxa_db_vob.h); nothing is printed.
tbs_status_t kesto_db_obj_get_mtype(uint32_t vob_dbid, uint32_t node, vob_mtype_t* mtype);
// kxa_db_lookup_obj_oid.
tbs_status_t kesto_db_obj_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node, vob_mtype_t* mtype);
tbs_status_t kesto_db_vns_ver_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node);
tbs_status_t kesto_db_vns_ver_lookup_name(uint32_t vob_dbid, uint32_t parent, const char* name, uint32_t* node,
                                          vob_mtype_t* kind, tbs_oid_t* scope, uint32_t* gn);
// kxa_db_vns_slink_lookup.
tbs_status_t kesto_db_slink_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node);
tbs_status_t kesto_db_vns_elem_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node);
tbs_status_t kesto_db_ver_get_elem(uint32_t vob_dbid, uint32_t ver_node, uint32_t* elem_node);
tbs_status_t kesto_db_elem_get_ver(uint32_t vob_dbid, uint32_t elem_node, uint32_t* ver_node);
tbs_status_t kesto_db_vob_get_uuid(uint32_t vob_dbid, tbs_uuid_t* uuid);
tbs_status_t kesto_db_ver_get_sub_vers_dbid(uint32_t vob_dbid, uint32_t node, std::vector<kxa_sub_ver>* list);
tbs_status_t kesto_db_ver_get_sub_vers(uint32_t vob_dbid, uint32_t node, std::vector<kxa_sub_ver_entry>* list);

// --- Parents -----------------------------------------------------------------------------
// The directory version holding a version or link (kinds 3, 6, 7, 8; any
// other kind gives TBS_ST_VIEW_UNKNOWN_ERR).
tbs_status_t kesto_db_get_parent_dir(uint32_t vob_dbid, uint32_t node, uint32_t* parent);
// The element of the directory holding the object (0 before any answer).
tbs_status_t kesto_db_get_parent_elem(uint32_t vob_dbid, uint32_t node, uint32_t* elem_node);
// The directory of the cached object's first view-private name, and that
// name (KXA_DB_PARENT_NAME_SIZE bytes).
tbs_status_t kesto_db_find_parent(obj_entry* obj, uint32_t* parent_dbid, char* name);

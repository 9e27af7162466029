// The versioned name space as the view's objects and the name space reach
// it: elements, the versions the config spec selected, directory versions
// and their names, symbolic links and each VOB's root directory, each
// operation in a transaction of its own (kxa_db.h) around the record
// operation of the same name (kxa_db_ver.h, kxa_db_dir_ver.h,
// kxa_db_named.h).
//
// A transaction is ended when the record operation succeeds (a failed
// commit is returned) and abandoned when it fails; nothing is printed here.
// The reads of stored attributes report the agent's own user and group as
// owner (kxa_ns_services::fstat_set_my_creds), whatever was stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

tbs_status_t kesto_db_create_root_dir(uint32_t vob_dbid, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid,
                                      const tbs_timeval_t* time, const tbs_fstat_db_s* fstat, const tbs_oid_t* scope,
                                      uint32_t gn, int scope_op, uint32_t* node);
tbs_status_t kesto_db_create_version(uint32_t vob_dbid, uint32_t parent, const tbs_oid_t* ver_oid,
                                     const tbs_oid_t* elem_oid, vob_mtype_t kind, const tbs_timeval_t* time,
                                     const char* name, const tbs_fstat_db_s* fstat, const tbs_oid_t* scope, uint32_t gn,
                                     int scope_op, uint32_t* node, tbs_oid_t* other);
tbs_status_t kesto_db_create_slink(uint32_t vob_dbid, uint32_t parent, const tbs_oid_t* link_oid,
                                   const tbs_timeval_t* time, const char* name, const char* target,
                                   const tbs_fstat_db_s* fstat, const tbs_oid_t* scope, uint32_t gn, uint32_t* node);
tbs_status_t kesto_db_create_vns_elem(uint32_t vob_dbid, const tbs_oid_t* elem_oid, const tbs_timeval_t* time,
                                      const tbs_fstat_db_s* fstat, vob_mtype_t kind, int checkedout, uint32_t* node);
tbs_status_t kesto_db_get_root_dir(uint32_t vob_dbid, uint32_t* node, uint32_t* gn);
// False also when no transaction can be had.
bool kesto_db_vob_has_root_dir(uint32_t vob_dbid);
tbs_status_t kesto_db_root_dir_get_info(uint32_t vob_dbid, tbs_oid_t* oid, int* checkedout, tbs_timeval_t* time,
                                        tbs_fstat_db_s* fstat, tbs_oid_t* scope, uint32_t* gn);
tbs_status_t kesto_db_ver_get_info(uint32_t vob_dbid, uint32_t node, size_t name_size, tbs_oid_t* oid,
                                   vob_mtype_t* kind, int* checkedout, tbs_timeval_t* time, char* name,
                                   tbs_fstat_db_s* fstat, tbs_oid_t* elem_oid);
tbs_status_t kesto_db_ver_get_vstat(uint32_t vob_dbid, uint32_t node, tbs_oid_t* oid, vob_mtype_t* kind,
                                    tbs_timeval_t* time, tbs_fstat_db_s* fstat, int* checkedout, tbs_oid_t* elem_oid);
tbs_status_t kesto_db_get_vns_elem_info(uint32_t vob_dbid, uint32_t elem_node, tbs_oid_t* oid, vob_mtype_t* kind,
                                        int* checkedout, tbs_timeval_t* time, tbs_fstat_db_s* fstat);
tbs_status_t kesto_db_slink_get_info(uint32_t vob_dbid, uint32_t node, size_t size, tbs_oid_t* oid, tbs_timeval_t* time,
                                     char* name, char* target, tbs_fstat_db_s* fstat);
tbs_status_t kesto_db_ver_set_readdir_done(uint32_t vob_dbid, uint32_t node, int done, int* changed);
tbs_status_t kesto_db_ver_set_load_done(uint32_t vob_dbid, uint32_t node, int validate_all);
// A write transaction, although it only reads.
tbs_status_t kesto_db_ver_get_readdir_done(uint32_t vob_dbid, uint32_t node, int* done, tbs_oid_t* scope, uint32_t* gn);
tbs_status_t kesto_db_ver_set_validated(uint32_t vob_dbid, uint32_t parent, const char* name, int validated);
tbs_status_t kesto_db_ver_get_validated(uint32_t vob_dbid, uint32_t parent, const char* name, int* validated);
tbs_status_t kesto_db_obj_set_validated(uint32_t vob_dbid, uint32_t node, int validated);
// The directory versions a forget of the object changes (kxa_db_obj_forget_dirs).
tbs_status_t kesto_db_obj_forget_dirs(uint32_t vob_dbid, uint32_t node, std::vector<tbs_oid_t>* dirs);
tbs_status_t kesto_db_set_all_not_validated();
tbs_status_t kesto_db_obj_get_validated(uint32_t vob_dbid, uint32_t node, int* validated);
tbs_status_t kesto_db_ver_set_stale(uint32_t vob_dbid, uint32_t node, int stale);
// A write transaction, although it only reads.
tbs_status_t kesto_db_ver_get_stale(uint32_t vob_dbid, uint32_t node, int* stale);
tbs_status_t kesto_db_obj_update_nodeid(uint32_t vob_dbid, uint32_t node, uint32_t reported);
tbs_status_t kesto_db_cleanup_unused_elem();
// Forgets the VOB's root directory: its version goes and the VOB's root
// node is cleared. The flag is not used.
tbs_status_t kesto_db_clean_vns_versions(const tbs_uuid_t* vob_uuid, int flag);

// Forgets owed: a name that a failed forget was to mark not validated may
// still read as validated, and the name space owes the forget until it is
// done. A marker in the view storage (the working directory) keeps that
// across the end of the process; a start finding it marks every name not
// validated.
inline constexpr char KXA_DB_FORGETS_OWED_FILE[] = ".forgets_owed";
// Writes the marker durably: 0, or the errno of the write.
int kesto_db_owe_forgets();
// Removes the marker: every forget owed is done. A removal that a power cut
// takes back costs the next start a needless kesto_db_settle_forgets_owed.
void kesto_db_forgets_done();
// At start, before any name is read: with the marker there, every name is
// marked not validated (kesto_db_set_all_not_validated) and the marker
// removed. 0, or that failure with the marker kept.
tbs_status_t kesto_db_settle_forgets_owed();

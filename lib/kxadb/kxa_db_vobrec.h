// VOB records, configuration records and inventories, each operation in
// transactions of its own (kxa_db.h). The name space makes, reads and forgets
// the records of the VOBs it mounts; builds store and find their configuration
// records. Failures are printed (utilities messages, kind 6) except
// TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY and the statuses named below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kxadb/kxa_ns.h"
#include "lib/tbs/tbs_cr.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// The most derived objects kesto_db_get_dos lists at a time.
inline constexpr int KXA_GET_DOS_MAX = 32;

// --- VOB records ---------------------------------------------------------------------
// Inside a write transaction: the VOB dbid of the cached VOB, its record
// (named ":") made when it has none (*made set). Once the transaction has
// committed, kxa_vob_record_done gives the cached VOB the new dbid: an
// abandoned transaction takes the record with it.
tbs_status_t kxa_vob_record(view_vob* vob, uint32_t* dbid, bool* made);
void kxa_vob_record_done(view_vob* vob, bool made, uint32_t dbid, tbs_status_t st);
// Makes the VOB's record (named ":") unless it has a VOB dbid; the new dbid
// goes into the cached VOB.
tbs_status_t kesto_db_vob_create(view_vob* vob);
// Stores "host:path" (empty while either is unknown) in the record of the
// cached VOB's dbid; TBS_ST_ENAMETOOLONG for a text of 1024 bytes or more.
tbs_status_t kesto_db_vob_update(view_vob* vob);
// The VOB dbid of uuid (may be null) and, with buffers, its host and path
// (either buffer may be null): TBS_ST_VIEW_UNKNOWN_ERR for a stored text
// without a colon, TBS_ST_ENAMETOOLONG when a part does not fit.
// TBS_ST_NOT_FOUND silent.
tbs_status_t kesto_db_vob_read(const tbs_uuid_t* uuid, size_t host_size, char* host, size_t path_size, char* path,
                               uint32_t* vob_dbid);
// The VOB dbid of uuid (0 when there is none); TBS_ST_NOT_FOUND silent.
tbs_status_t kesto_db_vob_lookup(const tbs_uuid_t* uuid, uint32_t* vob_dbid);
// Set or clear the VOB's setwork or hard-link flag, making its record when it
// has none; TBS_ST_NOT_FOUND silent.
tbs_status_t kesto_db_vob_set_setwork(view_vob* vob, int flag);
tbs_status_t kesto_db_vob_set_hlink(view_vob* vob, int flag);
// Deletes the record of a VOB of which nothing but orphaned directories is
// left, removing those; TBS_ST_ENOTEMPTY (printed) while it holds anything
// else. 41 and TBS_ST_NOT_FOUND silent.
tbs_status_t kesto_db_vob_delete(const tbs_uuid_t* uuid);
// kxa_db_change_vob_oid.
tbs_status_t kesto_db_change_vob_oid(const tbs_uuid_t* old_uuid, const tbs_uuid_t* new_uuid);
// kxa_db_get_mtime, without a transaction.
tbs_status_t kesto_db_get_mtime(int64_t* seconds);

// --- Configuration records -------------------------------------------------------------
// Stores a configuration record and a reference for each VOB among
// vob_uuids (once per VOB). TBS_ST_EEXIST silent.
tbs_status_t kesto_db_cr_save(const tbs_oid_t* oids, const tbs_uuid_t* vob_uuids, int count, const tbs_oid_t* sub_oids,
                              int sub_count, const tbs_cr_compressed_t* ccr);
// The record of the first stored oid (free it with kesto_db_cr_free);
// TBS_ST_NOT_FOUND silent.
tbs_status_t kesto_db_cr_get(const tbs_oid_t* oids, int count, tbs_cr_compressed_t** ccr);
void kesto_db_cr_free(tbs_cr_compressed_t* ccr);
// Removes (TBS_ST_NOT_FOUND and TBS_ST_EACCES silent) or adds (TBS_ST_NOT_FOUND
// and TBS_ST_EEXIST silent) a VOB's reference to a record.
tbs_status_t kesto_db_cr_rm_vob_ref(const tbs_oid_t* oids, int count, const tbs_uuid_t* vob_uuid);
tbs_status_t kesto_db_cr_add_vob_ref(const tbs_oid_t* oids, int count, const tbs_uuid_t* vob_uuid);
// Releases the derived objects held by a build session (0: by all).
tbs_status_t kesto_db_rm_build_session(uint32_t session);
// kxa_db_get_dos with at most KXA_GET_DOS_MAX entries.
tbs_status_t kesto_db_get_dos(uint32_t cursor, vob_mtype_t kind, const tbs_uuid_t* replica_uuid, int maximum,
                              tbs_oid_t* oids, uint32_t* dbids, uint32_t* nlinks, int* count, uint32_t* next_cursor,
                              int* end);
// kxa_db_dos_found; no message.
tbs_status_t kesto_db_dos_found(const tbs_oid_t* oids, int count, int* flags);

// --- Inventories -------------------------------------------------------------------------
// kxa_db_inventory.
tbs_status_t kesto_db_inventory(uint32_t cursor, const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, uint32_t mask,
                                size_t size, void* buffer, uint32_t* next_cursor, size_t* used, int* end);
// kxa_db_inventory_vobs; a maximum of 0 gives TBS_ST_EINVAL with the database
// untouched.
tbs_status_t kesto_db_inventory_vobs(uint32_t cursor, uint32_t mask, int maximum, tbs_uuid_t* uuids, int* count,
                                     uint32_t* next_cursor, int* end);

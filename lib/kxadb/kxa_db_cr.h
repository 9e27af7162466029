// Configuration records and their derived objects. A configuration record
// (DB_CR) keeps its compressed bytes in the config-record file and owns the
// derived objects it built (DB_DO, each found by its oid), the lists of
// derived objects it used (DB_SUB_DO, up to 14 oids each) and the VOBs that
// refer to it (DB_UNELEVATED_REF).
//
// A record counts its holders: at creation the derived objects that exist
// as view-private inodes, then one more for every later reference (an inode
// made with, or given, a derived object's oid; another record listing one as
// used). The release that finds the count at 1 or less deletes the record,
// as does the removal of its last VOB reference. While a build session holds
// a derived object, releasing it leaves the record alone; releasing the
// session later lets them go. A deleted record releases what it listed and
// gives its bytes back to the file's free space.
//
// Every operation runs inside its caller's transaction of the kind named
// (kxa_db.h) and reports its failures itself, except the two uuid changes,
// which run a write transaction of their own. Partial work is not undone:
// the caller aborts its transaction.
#pragma once

#include <cstdint>

#include "lib/tbs/tbs_cr.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// Stores a configuration record built by the derived objects oids (count of at
// least 1), each of the VOB of the same index in vob_uuids, that used the
// derived objects sub_oids (unknown ones are passed over). The bytes are
// written into the config-record file, forced to disk with sync. An oid whose
// VOB holds no inode for it gives TBS_ST_NOT_FOUND unless keep_going.
// TBS_ST_EEXIST (silent) when a derived object is already stored; TBS_ST_EINVAL
// for a count below 1 or a negative sub count; TBS_ST_VIEW_UNKNOWN_ERR when the
// file has no room. Writer.
tbs_status_t kxa_db_cr_create(const tbs_oid_t* oids, const tbs_uuid_t* vob_uuids, int count, const tbs_oid_t* sub_oids,
                              int sub_count, const tbs_cr_compressed_t* ccr, int sync, int keep_going);
// The record of the first of the oids that is stored (TBS_ST_NOT_FOUND for
// none): a new compressed record (free it with kxa_db_cr_free). Reader.
tbs_status_t kxa_db_cr_get(const tbs_oid_t* oids, int count, tbs_cr_compressed_t** ccr);
// Records that a VOB refers to the record of the first stored oid
// (TBS_ST_EEXIST when it does already). Writer.
tbs_status_t kxa_db_cr_add_vob_ref(const tbs_oid_t* oids, int count, const tbs_uuid_t* vob_uuid);
// Removes a VOB's reference (TBS_ST_NOT_FOUND when it has none); the last one
// deletes the record. Writer.
tbs_status_t kxa_db_cr_rm_vob_ref(const tbs_oid_t* oids, int count, const tbs_uuid_t* vob_uuid);
// One more reference to the record of the derived object oid (TBS_ST_NOT_FOUND,
// silent, when no derived object has that oid); with first_do (may be null),
// the oid of the record's first derived object. Writer.
tbs_status_t kxa_db_cr_add_ref(tbs_oid_t* first_do, const tbs_oid_t* oid);
// Releases a reference to the record of the derived object oid (0 when there
// is none). With a nonzero session the derived object is held by the session
// instead (a hold already there stays as it is). Keeps the engine's
// currency. Writer.
tbs_status_t kxa_db_cr_rm_ref(uint32_t session, const tbs_oid_t* oid);
// Releases the derived objects held by a session, or by every session for
// 0. Writer.
tbs_status_t kxa_db_cr_rm_build_session(uint32_t session);
// Deletes the current record, a DB_CR, as described above. Writer.
tbs_status_t kxa_db_cr_discon();
// Deletes every record whose count is 0 or that no VOB refers to. Writer.
tbs_status_t kxa_db_fsck_crs();
// Lists, in record order after a cursor (0: from the start), the derived
// objects of a VOB whose view-private inode is of the given kind: their oids,
// inode dbids and link counts, at most maximum. *next_cursor resumes the list;
// *end is 1 when it is complete. A derived object of the VOB without an inode
// ends the list with TBS_ST_NOT_FOUND and a count of 0. Reader.
tbs_status_t kxa_db_get_dos(uint32_t cursor, vob_mtype_t kind, const tbs_uuid_t* vob_uuid, int maximum, tbs_oid_t* oids,
                            uint32_t* dbids, uint32_t* nlinks, int* count, uint32_t* next_cursor, int* end);
// flags[i] is 1 when a derived object has oids[i], else 0. Reader.
tbs_status_t kxa_db_dos_found(const tbs_oid_t* oids, int count, int* flags);
// Moves the VOB record, its derived objects and its references from one replica
// uuid to another, in a write transaction of its own; TBS_ST_NOT_FOUND when no
// VOB has the old uuid.
tbs_status_t kxa_db_change_vob_oid(const tbs_uuid_t* old_uuid, const tbs_uuid_t* new_uuid);
// Gives the VOB record the new replica uuid (nothing else), in a write
// transaction of its own; TBS_ST_NOT_FOUND when no VOB has the old uuid.
tbs_status_t kxa_db_reparent_replica_uuid(const tbs_uuid_t* old_uuid, const tbs_uuid_t* new_uuid);

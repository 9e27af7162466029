// VOB records (DB_VOB): one per VOB seen in the view, found by its replica
// uuid and named by its VOB dbid (the record's address with bit 31). A
// record keeps the VOB's name text ("host:path", or ":" while both are
// unknown), its flags, the count of the view-private inodes that belong to
// it, the last node id and inode generation number handed out in it, and
// the node id of its root directory version.
//
// Every operation runs inside its caller's transaction of the kind named
// (kxa_db.h) and reports its failures itself; TBS_ST_EROFS from below is passed
// on without a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/dbengine/dbengine.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// The VOB dbid of the VOB with this replica uuid: TBS_ST_NOT_FOUND (silent)
// when the view has no record of it. Reader.
tbs_status_t kxa_db_vob_lookup(const tbs_uuid_t* uuid, uint32_t* vob_dbid);
// Makes the record of a VOB: no inodes, node counter 1, generation counter the
// current time in seconds, no root directory, flags 0; TBS_ST_EEXIST when the
// uuid is already stored, TBS_ST_ENAMETOOLONG for a name longer than 65535
// bytes. Writer.
tbs_status_t kxa_db_vob_create(const tbs_uuid_t* uuid, const char* name, uint32_t* vob_dbid);
// Deletes the record of a VOB that holds neither inodes nor a root directory
// (else TBS_ST_ENOTEMPTY); TBS_ST_NOT_FOUND (silent) when there is none.
// Writer.
tbs_status_t kxa_db_vob_delete(const tbs_uuid_t* uuid);
// Replaces the name of the record vob_dbid names (TBS_ST_ESTALE when it names
// no VOB record). Writer.
tbs_status_t kxa_db_vob_update(uint32_t vob_dbid, const char* name);
// The VOB dbid (vob_dbid may be null) and, with a buffer, the name terminated:
// TBS_ST_ENAMETOOLONG unless the buffer holds more than the name and its
// terminator. Reader.
tbs_status_t kxa_db_vob_read(const tbs_uuid_t* uuid, size_t size, char* buffer, uint32_t* vob_dbid);
// Set or clear the VOB's setwork or hard-link flag; the two are the same bit
// 0 of its flags. Writers.
tbs_status_t kxa_db_vob_set_setwork_flag(uint32_t vob_dbid, int on);
tbs_status_t kxa_db_vob_set_hlink_flag(uint32_t vob_dbid, int on);
// Lists VOB uuids in record order after a cursor (0: from the start; a cursor
// naming a deleted record starts again and skips what lies before it): at
// most maximum of them; mask 0 takes every VOB, a mask with bit 0 or 1 only
// VOBs whose flag is set. *next_cursor resumes the list; *end is 1 when it
// is complete. Reader.
tbs_status_t kxa_db_inventory_vobs(uint32_t cursor, uint32_t mask, int maximum, tbs_uuid_t* uuids, int* count,
                                   uint32_t* next_cursor, int* end);
// The replica uuid of a VOB dbid: TBS_ST_NOT_FOUND for 0,
// TBS_ST_VIEW_UNKNOWN_ERR without bit 31 or for a record of another type,
// TBS_ST_ESTALE for a deleted record. No message. Reader.
tbs_status_t kxa_db_vob_get_uuid(uint32_t vob_dbid, tbs_uuid_t* uuid);

// --- For the inode and configuration-record operations ------------------------------
// One more inode in the VOB at address vob; with gen_num, the next inode
// generation number of the VOB. Writer.
tbs_status_t kxa_db_vob_add_ref(DB_ADDR vob, uint32_t* gen_num);
// One inode less in the VOB at address vob. Writer.
tbs_status_t kxa_db_vob_rm_ref(DB_ADDR vob);
// The replica uuid of the VOB at address vob. Reader.
tbs_status_t kxa_db_vob_dba_uuid(DB_ADDR vob, tbs_uuid_t* uuid);

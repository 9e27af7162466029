// Inodes of view-private objects (DB_INODE): files, directories, symbolic
// links and the covers of VOB objects. An inode is named by its view dbid
// (its address with bit 31) and found by (VOB, oid); it keeps a file status,
// a kind, a generation number given by its VOB, and a text (the container
// name of a file, the target of a link). A stranded inode has left its VOB
// (VOB address 0) and waits, with its expiry in the xtime, for the scrubber.
//
// Every operation runs inside its caller's transaction of the kind named
// (kxa_db.h) and reports its failures itself; TBS_ST_EROFS from below is passed
// on without a message. An identity longer than 34 bytes in a file status to
// store or read ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// Makes the inode of an object of the VOB (VOB dbid) with its file status (the
// inode number is not stored) and kind, taking the next generation number of
// the VOB and a reference to the derived object of that oid, if any;
// TBS_ST_EEXIST when the VOB already holds an inode with this oid. Either
// output may be null. Writer.
tbs_status_t kxa_db_inode_create(uint32_t vob_dbid, const tbs_oid_t* oid, const tbs_fstat_db_s* fstat, vob_mtype_t kind,
                                 uint32_t* inode_dbid, uint32_t* gen_num);
// Reads an inode; the file status's inode number is the inode dbid, the VOB
// dbid 0x80000000 for a stranded inode. Null outputs are skipped. TBS_ST_ESTALE
// (silent) when the dbid names a deleted record or no inode. Reader.
tbs_status_t kxa_db_inode_read(uint32_t inode_dbid, uint32_t* gen_num, tbs_oid_t* oid, tbs_fstat_db_s* fstat,
                               vob_mtype_t* kind, uint32_t* vob_dbid);
// The inode's text, terminated: TBS_ST_ENAMETOOLONG unless the buffer holds
// more than the text and its terminator; TBS_ST_ESTALE silent as for
// kxa_db_inode_read. Reader.
tbs_status_t kxa_db_inode_read_text(uint32_t inode_dbid, char* buffer, size_t size);
// Replaces the inode's text (TBS_ST_ENAMETOOLONG for one of more than 65535
// bytes). Writer.
tbs_status_t kxa_db_inode_write_text(uint32_t inode_dbid, const char* text);
// The inode of oid in the VOB: TBS_ST_NOT_FOUND when there is none, also for
// VOB dbid 0 (stranded inodes are not found by oid). Reader.
tbs_status_t kxa_db_inode_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* inode_dbid);
// Replaces the stored file status; kind, oid, generation and text stay.
// Writer.
tbs_status_t kxa_db_inode_rewrite(uint32_t inode_dbid, const tbs_fstat_db_s* fstat);
// Gives the inode a new oid (null: keeps its oid) and kind, and stamps its
// ctime. A changed oid releases the old oid's derived object (held instead
// while the build session, if nonzero, lasts) and takes a reference to the new
// one's; TBS_ST_EEXIST when another inode of the VOB has the new oid. Writer.
tbs_status_t kxa_db_inode_set_oid(uint32_t inode_dbid, const tbs_oid_t* new_oid, vob_mtype_t kind, uint32_t session);
// Deletes an inode with its directory record and every name in that
// directory; names elsewhere that referred to the inode stay without an
// object. Releases its derived object as kxa_db_inode_set_oid does, and its
// place in its VOB. Writer.
tbs_status_t kxa_db_inode_delete(uint32_t inode_dbid, uint32_t session);
// Up to maximum inode dbids in (VOB, oid) order after (vob_dbid, *cursor).
// With same_vob the list stops at the first inode whose VOB address differs
// from vob_dbid taken as it is passed: pass the address (bit 31 clear), as
// the scrubber passes 0 for the stranded inodes; without it the list runs on
// into the next VOBs. Reader.
tbs_status_t kxa_db_inode_inventory(uint32_t vob_dbid, const tbs_oid_t* cursor, uint32_t* dbids, int maximum,
                                    int same_vob, int* count);
// Takes the inode out of its VOB and keeps the time given (its expiry) in
// its xtime. Writer.
tbs_status_t kxa_db_mark_inode_stranded(uint32_t inode_dbid, const tbs_timeval_t* when);
// A directory's new modification time into *t: now, or, when the VOB's time
// (may be null) lies ahead of now, the later of *t and the VOB's time, plus
// one microsecond. No database access.
void kxa_db_fix_dir_modtime(const tbs_timeval_t* vob_time, tbs_timeval_t* t);

// View-private directories and their names: the directory record (DB_DIR) of
// a directory inode, the names in it (DB_DIR_ENT, in the order they were
// made) with their name-state bits and hijack marks, directory reads, the
// inventory of names, and the parent and path of an inode.
//
// A name may have no object (a white-out, or a name whose object was
// unlinked); it can receive one later. A name's cookie is its sequence
// number in the directory plus 0x40000000 (kxa_db_schema.h).
//
// Every operation runs inside its caller's transaction of the kind named
// (kxa_db.h) and reports its failures itself; TBS_ST_EROFS from below is passed
// on without a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// One record of kxa_db_readdir, at a 4-byte boundary of the buffer; the name
// is terminated and the record padded to a multiple of 4 bytes.
struct view_db_readdir_entry {
    uint32_t dbid;   // the named object's inode dbid; 0 without an object
    uint32_t mtype;  // its kind; 0 without an object
    uint32_t cookie;
    uint32_t state;  // name-state word
    uint16_t name_len;
    char name[2];
};
inline constexpr size_t KXA_READDIR_ENTRY_HEAD = 18;
static_assert(offsetof(view_db_readdir_entry, name) == KXA_READDIR_ENTRY_HEAD, "readdir record");

// One record of kxa_db_inventory, laid out as view_db_readdir_entry is.
struct view_inv_entry {
    uint32_t cursor;  // resumes the inventory after this name
    tbs_uuid_t vob_uuid;
    tbs_oid_t dir_oid;  // the directory that holds the name
    uint32_t state;     // name-state word
    tbs_oid_t obj_oid;  // the named object; the null oid without one
    uint32_t name_len;
    char name[4];
};
inline constexpr size_t KXA_INV_ENTRY_HEAD = 60;
static_assert(offsetof(view_inv_entry, name) == KXA_INV_ENTRY_HEAD, "inventory record");

// The size of a record whose head is head bytes and name len bytes.
inline constexpr size_t kxa_db_entry_size(size_t head, size_t len) { return (head + len + 1 + 3) & ~size_t(3); }

// The size of the name buffer of kxa_db_find_parent and of the path of
// kxa_db_inode_get_dir_name.
inline constexpr size_t KXA_DB_PARENT_NAME_SIZE = 255;
inline constexpr size_t KXA_DB_DIR_PATH_SIZE = 1024;
// Selection classes of kxa_db_inventory's mask.
enum : uint32_t {
    KXA_INV_CLASS_STATE_20 = 1,  // names whose state has 0x20
    KXA_INV_CLASS_UNSHARED = 2,  // names of objects of kind 6, 9, 21, 22 or 26
    KXA_INV_CLASS_OTHER = 4,     // every other name
    KXA_INV_CLASS_HIJACKED = 8,  // hijacked names (without 0x20)
};

// --- Directory records -------------------------------------------------------------
// Gives a directory inode its directory record. Writer.
tbs_status_t kxa_db_dir_create(uint32_t dir_dbid);
// Makes the directory record of the inode the current owner of its names:
// TBS_ST_NOT_FOUND when the inode has none. Reader.
tbs_status_t kxa_db_dir_lookup(uint32_t dir_dbid);
// Deletes the current record, a directory record, with every name in it
// (dir_dbid names its inode in the message). Writer.
tbs_status_t kxa_db_dir_delete(uint32_t dir_dbid);
// 0 when the directory holds no names, TBS_ST_ENOTEMPTY (silent) when it holds
// some. Reader.
tbs_status_t kxa_db_dir_empty(uint32_t dir_dbid);

// --- Names ---------------------------------------------------------------------------
// The name of entry ent (read whole, the current record) into dest, terminated:
// TBS_ST_ENAMETOOLONG unless size is more than the name and its terminator. The
// entry stays the current record. Reader.
tbs_status_t kxa_db_dir_string_read(size_t size, char* dest, const db_dir_ent* ent);
// Finds a name in a directory: its object's dbid (0 without one) and, when
// state is not null, its name-state word; TBS_ST_NOT_FOUND (silent) when the
// directory has no such name. The entry is left the current record. Reader.
tbs_status_t kxa_db_dir_entry_lookup(uint32_t dir_dbid, const char* name, uint32_t* obj_dbid, uint32_t* state);
// Enters a name with its object (0 for none) and the stored bits of state; a
// name already there without an object receives the object. TBS_ST_EEXIST when
// the name has an object already; TBS_ST_VIEW_UNKNOWN_ERR (silent) for a VOB or
// directory dbid without bit 31. The cookie (may be null) is the name's.
// Writer.
tbs_status_t kxa_db_dir_entry_create(uint32_t vob_dbid, uint32_t dir_dbid, const char* name, uint32_t obj_dbid,
                                     uint32_t state, uint32_t* cookie);
// Removes a name, or with unlink_only only its object (a name without an
// object stays one); *obj_dbid is the object it had (0 for none). The
// look-up's status comes back unchanged. Writer.
tbs_status_t kxa_db_dir_entry_delete(uint32_t dir_dbid, const char* name, int unlink_only, uint32_t* obj_dbid);
// Stores the stored bits of a state word on a name. Writer.
tbs_status_t kxa_db_dir_entry_state_set(uint32_t dir_dbid, const char* name, uint32_t state);
// Records the hijacked version and element of a name that carries the
// hijack mark, or clears them (both null) on any name; TBS_ST_EINVAL otherwise.
// Writer.
tbs_status_t kxa_db_hijack(uint32_t dir_dbid, const char* name, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid);
// The hijacked version and element of a name: TBS_ST_EINVAL (silent) without
// the hijack mark. Reader.
tbs_status_t kxa_db_hijack_get(uint32_t dir_dbid, const char* name, tbs_oid_t* ver_oid, tbs_oid_t* elem_oid);
// Whether any name carries hijack oids. Reader.
tbs_status_t kxa_db_has_hijacks(bool* flag);
// Reads the names of a directory after the cookie (one of 0x3FFFFFFF or less,
// or at or above 0x80000000, reads from the start) into records of
// view_db_readdir_entry while they fit with at least one byte to spare:
// TBS_ST_ENAMETOOLONG when not even the first one does. *end is 1 when the
// directory is read to its end. Reader.
tbs_status_t kxa_db_readdir(uint32_t dir_dbid, uint32_t cookie, void* buffer, size_t size, size_t* used, int* end);
// Enters a name of 1 to 255 bytes (TBS_ST_EINVAL empty, TBS_ST_ENAMETOOLONG
// longer) for an object (0 for none), then updates the directory's file status
// (size, link count for a directory object, and unless keep_times the
// modification and change times through kxa_db_fix_dir_modtime with the VOB's
// time, may be null) and the object's (link count, and unless keep_times its
// change time). Both file statuses as rewritten are given back (either pointer
// may be null). Writer.
tbs_status_t kxa_db_link(uint32_t dir_dbid, const char* name, uint32_t obj_dbid, uint32_t state,
                         tbs_fstat_db_s* dir_fstat, tbs_fstat_db_s* obj_fstat, int keep_times,
                         const tbs_timeval_t* vob_time, uint32_t* cookie);
// Lists names into view_inv_entry records (same fitting rule as
// kxa_db_readdir): of one VOB (null uuid: every VOB) and one directory (null
// oid: every directory), those whose class is in mask (0: all). Whole-table
// walks resume after the cursor's record address, one-directory walks after
// the cursor's name hash. A VOB or directory the view does not know gives an
// empty, complete list. Reader.
tbs_status_t kxa_db_inventory(uint32_t cursor, const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, uint32_t mask,
                              size_t size, void* buffer, uint32_t* next_cursor, size_t* used, int* end);

// --- Parents --------------------------------------------------------------------------
// The directory of an object's first name (its dbid) and that name, in a buffer
// of KXA_DB_PARENT_NAME_SIZE bytes; TBS_ST_NOT_FOUND for an object without a
// name. Reader.
tbs_status_t kxa_db_find_parent(uint32_t obj_dbid, char* name, uint32_t* parent_dbid);
// From the inode at address addr up to the nearest directory of kind 2: path
// (KXA_DB_DIR_PATH_SIZE bytes, in and out) gets each directory's name put
// before it with "/", and *oid is that kind-2 directory's oid. TBS_ST_NOT_FOUND
// when an inode on the way has no name, TBS_ST_ENAMETOOLONG when the path
// outgrows its buffer. Reader.
tbs_status_t kxa_db_inode_get_dir_name(DB_ADDR addr, char* path, tbs_oid_t* oid);

// View-private objects: the files, directories and symbolic links that exist
// only in the view, and the view-private covers of VOB objects under which
// names are added. The name space calls these operations with its lock held;
// each runs its own transactions (kxa_db.h), keeps the name-space caches in
// step through kxa_ns(), and prints its failures (the utilities messages)
// except TBS_ST_EROFS and TBS_ST_VIEWDB_NEEDS_RECOVERY, and the statuses named
// below, which come back silently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/kxadb/kxa_ns.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// A new directory's size, and what each name adds to it.
inline constexpr int64_t KXA_DIR_EMPTY_SIZE = 89;
inline constexpr int64_t KXA_DIR_NAME_OVERHEAD = 43;
// The longest text of an inode these operations store, and the buffer of
// kesto_db_rename_unique.
inline constexpr size_t KXA_VPRIV_TEXT_SIZE = 1024;
inline constexpr size_t KXA_RENAME_UNIQUE_SIZE = 256;
// How long a container that could not be removed may stay in use.
inline constexpr long KXA_STRANDED_SECONDS = 86400;

// Applies an attribute change to a file status; true when anything changed.
// A change of mode, owner, group, size or mtime (or the flag 0x400) stamps
// the ctime with a fresh unique timestamp.
bool kesto_db_apply_set_attr(tbs_fstat_db_s* fstat, const view_set_attr* attr);

// The view-private cover of obj: obj itself when it is view-private, its cover
// when it has one, else a new cover inode (and DB_DIR for a directory) attached
// to it; null with *status set on failure (TBS_ST_VIEW_UNKNOWN_ERR for a kind
// outside 2..9).
obj_entry* kesto_db_cover_obj(obj_entry* obj, tbs_status_t* status);

// Makes a view-private object of the type attr->ftype named name in dir
// (kind 22 with alternative_kind, else 19): with text as its stored text
// (a link's target or a container name), or with a new container for a file
// when text is null. A name that holds an object (state 0x1000 without
// 0x400) is unlinked first. The new cached object, or null with *status set.
obj_entry* kesto_db_create(view_build_rec* build, obj_entry* dir, const char* name, const tbs_oid_t* oid,
                           const view_set_attr* attr, uint32_t state, int alternative_kind, const char* text,
                           tbs_status_t* status);
// A second name for target, or with a null target a white-out.
tbs_status_t kesto_db_link(view_build_rec* build, obj_entry* dir, const char* name, obj_entry* target, uint32_t state);
// kesto_db_unlink_entry in a transaction of its own.
tbs_status_t kesto_db_unlink(view_build_rec* build, obj_entry* dir, const char* name, uint32_t state);
// Removes a name from dir's view-private cover (TBS_ST_NOT_FOUND without one);
// with 0x800 or 0x20 in state the name stays as a white-out holding the stored
// bits of state (whatever it held before). The object loses a link and goes
// with its last one; a view-private directory must be empty (TBS_ST_ENOTEMPTY,
// silent). own_trans 0 runs inside the caller's write transaction.
tbs_status_t kesto_db_unlink_entry(const char* name, view_build_rec* build, obj_entry* dir, uint32_t state,
                                   int own_trans);
// Inside the caller's write transaction: deletes an inode of the type and
// what it holds. A file's container is removed, or with path (size bytes)
// moved to lost+found, its new path given back; a container in use leaves
// the inode stranded for a day and the scrubber scheduled (0).
tbs_status_t kesto_db_inode_remove(char* path, view_build_rec* build, uint32_t inode, tbs_ftype_t type, size_t size);
// Deletes a view-private object that is not a directory (TBS_ST_ERR); obj is
// flushed from the caches on success, else one reference released.
tbs_status_t kesto_db_delete(obj_entry* obj);
// Takes a name out of a view-private directory and keeps its container in
// lost+found, the new path in path (size bytes; empty when there is none).
// TBS_ST_NOT_FOUND and TBS_ST_ENOTEMPTY silent.
tbs_status_t kesto_db_recover_object(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, const char* name,
                                     size_t size, char* path);
// Renames name in dir to the first free of name+suffix, name+suffix+".1",
// ".2", ...; the name chosen in buffer (KXA_RENAME_UNIQUE_SIZE bytes).
tbs_status_t kesto_db_rename_unique(obj_entry* dir, const char* name, const char* suffix, char* buffer);
// Moves the names of the view-private directory name in the VOB directory dir
// into the cover of the directory element elem, then removes it; *state is the
// name's state as found. TBS_ST_ERR unless elem is a VOB directory element and
// dir a VOB object.
tbs_status_t kesto_db_adopt(view_build_rec* build, obj_entry* dir, obj_entry* elem, const char* name, uint32_t* state);
// Applies an attribute change to a view-private object.
tbs_status_t kesto_db_setattr(obj_entry* obj, const view_set_attr* attr);
// Gives a view-private object a new oid (kind 19, or in a build session 21
// or 23); an object without a text gets a container. obj is flushed from
// the caches on success, else one reference released.
tbs_status_t kesto_db_choid(view_build_rec* build, obj_entry* obj, const tbs_oid_t* new_oid);
// Changes the kind among 19, 21, 22, 23 and 26 (else an internal error,
// TBS_ST_VIEW_UNKNOWN_ERR).
tbs_status_t kesto_db_set_mtype(obj_entry* obj, vob_mtype_t kind);
// Gives the inodes kind 26, all or none.
tbs_status_t kesto_db_dos_to_unshareable(const uint32_t* dbids, int count);
// A symbolic link's target into buffer (size bytes); TBS_ST_ESTALE silent.
tbs_status_t kesto_db_readlink(obj_entry* obj, size_t size, char* buffer);
// The path of the object's container, ".s/<container name>", into path (size
// bytes), empty when it has none; TBS_ST_ESTALE silent. A symbolic link
// (TBS_ST_EINVAL) or a text that would leave the storage (TBS_ST_EACCES) is
// refused.
tbs_status_t kesto_db_cltxt_name(obj_entry* obj, size_t size, char* path);
// 0 when the directory object has no names, TBS_ST_ENOTEMPTY when it has some.
tbs_status_t kesto_db_dir_empty(obj_entry* obj);
// kxa_db_readdir of the directory object.
tbs_status_t kesto_db_readdir(obj_entry* dir, uint32_t cookie, void* buffer, size_t size, size_t* length, int* end);

// Storage containers: the files that hold the contents of view-private
// files, below the storage root .s in 57 container directories (00000 to
// 00056), named from the object's oid, a caller's number, a name counter and
// the user's file name; and the container operations on paths of the view
// storage, which create and protect containers for the agent's own user.
//
// Paths are relative to the view storage directory, the working directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

inline constexpr int KXA_STORAGE_DIRS = 57;

// Creates .s and its container directories and reads the longest name the
// volume takes: 0, or -1 after a message.
int kesto_storage_init();
// A new, unused container name (relative to .s) for the object into name
// (size bytes): "<directory>/<number, 8 hex digits><counter, 6 or more hex
// digits><suffix>", the directory being the oid's hash modulo 57. The suffix
// (the user's file name) is cut to fit, made one plain name component, and a
// final '.' becomes '!'. 0, or -1 with errno: ENAMETOOLONG for a size of 20
// or less, EEXIST when the name is taken (ask again: the counter moved on).
int kesto_storage_create(const tbs_oid_t* oid, const tbs_oid_t* unused, const char* suffix, uint32_t number, char* name,
                         size_t size);
// Deletes a container file: 0 (also when it is missing), TBS_ST_EACCES while it
// is busy or protected, TBS_ST_ENAMETOOLONG for a name too long, TBS_ST_EINVAL
// after a message for a name that kesto_storage_check_name refuses, another
// errno status.
tbs_status_t kesto_storage_remove(const char* name);
// Whether a container may still be on disk after kesto_storage_remove(name)
// failed with st: false for a name too long or one kesto_storage_check_name
// refuses (it names no container), true for every other failure.
bool kesto_storage_may_remain(const char* name, tbs_status_t st);
// Removes an empty container directory: 0 (also when missing), 1 when it is
// not empty, -1 with errno after a message (also for a name
// kesto_storage_check_name refuses).
int kesto_storage_remove_dir(const char* name);

// 0 for a relative path below the working directory; TBS_ST_EACCES for an
// absolute path or one with a ".." component (split at '/' and '\\').
tbs_status_t kesto_storage_check_path(const char* path);
// 0 for a container name relative to .s: "<directory>/<name>", the directory
// one of the 57 and the name one component other than "." and "..";
// TBS_ST_EACCES for anything else (a directory itself, a path below a
// container, one that leads out of the storage).
tbs_status_t kesto_storage_check_name(const char* name);

// --- Container operations on view-storage paths ---------------------------------
// The server handle is not used. A path that is absolute or has a ".."
// component gives TBS_ST_EACCES. Failures print a message and give the errno
// status.
// Names are not synced, as the contents the user writes are not: a user's
// file is as durable as the file system makes it.
typedef void* kesto_server_handle;

// Creates a file (type 1) or directory (type 2) owned by the agent's user, with
// the group of creds and mode (set-user-id dropped; set-group-id kept only
// without group execute). An existing path gives TBS_ST_EEXIST, or with unique
// the first free "<path>.<n>". *name_out receives the path used (stg_free).
tbs_status_t kesto_storage_create_container(kesto_server_handle handle, const char* path, int unique,
                                            const credutl_sid_credentials_t* creds, int type, int mode,
                                            char** name_out);
// Deletes a file or link, or a directory with everything below it
// (TBS_ST_ENOTEMPTY when that fails).
tbs_status_t kesto_storage_remove_container(kesto_server_handle handle, const char* path);
// Renames, refusing an existing target (TBS_ST_EEXIST); the source's times are
// set to now first, its read-only attribute kept.
tbs_status_t kesto_storage_rename_container(kesto_server_handle handle, const char* from, const char* to);
// Replaces the target (of the source's type, else TBS_ST_EINVAL) with the
// source.
tbs_status_t kesto_storage_replace_container(kesto_server_handle handle, const char* from, const char* to);
// Sets owner (the agent's user), group (creds) and mode as creation does.
tbs_status_t kesto_storage_protect_container(kesto_server_handle handle, const char* path,
                                             const credutl_sid_credentials_t* creds, int mode);
// File status with owner, group and mode from the security descriptor; a
// don't-care owner or group gives the agent's own user and group.
tbs_status_t kesto_storage_fstat_container(kesto_server_handle handle, const char* path, tbs_fstat_db_s* out);

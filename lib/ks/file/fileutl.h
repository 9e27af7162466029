// File utilities: status and existence tests, directory reading, renaming
// (also to a free unique name), directory creation with parents, byte-range
// locks, temporary files and directories, unique path names, a line reader,
// a file-system space query and the 2 GB size check, all over the long-path
// calls of lib/nt/ntfile.h.
//
// Unless said otherwise functions return 0 on success and 1 or -1 with errno
// set on failure. Path-name functions that work on text only are in
// lib/ks/str/pathname.h; the tree walk, checksums and tree copy are in
// fileutl_walk.h, fileutl_crc.h and fileutl_cp.h, included at the end.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "lib/ks/thread/stg.h"
#include "platform/filereplace.h"

// The status record: the runtime's 64-bit stat record.
typedef struct stat fileutl_stat_t;

// A directory entry: record length (= name length + 6), name length, name.
enum { FILEUTL_NAME_MAX = 256 };
struct fileutl_dirent_t {
    uint16_t d_reclen;
    uint16_t d_namlen;
    char d_name[FILEUTL_NAME_MAX];
};

// A directory handle of fileutl_opendir (heap; freed by fileutl_closedir).
struct fileutl_dir_t;

// The record of fileutl_statfs: 48 bytes, block counts in units of 8192 bytes.
struct fileutl_statfs_t {
    uint32_t f_bsize;   // 8192
    uint32_t f_frsize;  // 8192
    uint64_t f_blocks;  // total bytes / 8192
    uint64_t f_bfree;   // available bytes / 8192
    uint64_t f_bavail;  // available bytes / 8192
    uint64_t f_files;   // all ones
    uint64_t f_ffree;   // all ones
};
static_assert(sizeof(fileutl_statfs_t) == 48, "fileutl_statfs_t is 48 bytes");

// ---- Status and existence ----

// Status of path; follow 0 does not follow a final symbolic link (lstat).
// 0, or -1 with errno and status->st_nlink set to 0.
int fileutl_stat(const char* path, int follow, fileutl_stat_t* status);
// 1 when nt_stat of path succeeds, else 0.
int fileutl_exists(const char* path);
// Always -1 (EINVAL): the system reads no symbolic links.
int fileutl_readlink(const char* path, char* buffer, size_t size);
// 0 when size (taken as unsigned) is below 2147483648; else 1, printing
// "File ... is larger than 2GB" when name is non-empty. errno is kept.
int fileutl_chk_large_file_overflow(int64_t size, const char* name);
// Space of the file system holding path, copied into record up to size bytes.
// 0, or -1 with errno (ENOSYS when the file system cannot tell).
int fileutl_statfs(const char* path, void* record, size_t size);

// ---- Directories ----

// Opens a directory; the handle or null with errno.
fileutl_dir_t* fileutl_opendir(const char* path);
// Next entry into *entry, *result = entry; at the end *result = null and 0.
// A read error returns the stream's error; a name that does not fit 256
// bytes returns -8 with *result null. lower: lower-case names of volumes that
// do not preserve case.
int fileutl_readdir_r(fileutl_dir_t* dir, int lower, fileutl_dirent_t* entry, fileutl_dirent_t** result);
// As fileutl_readdir_r into the handle's own entry (valid until the next
// call); null at the end, on error or when the name does not fit.
fileutl_dirent_t* fileutl_readdir(fileutl_dir_t* dir, int lower);
// 0 and the handle freed, or 1 with the handle kept when closing fails.
int fileutl_closedir(fileutl_dir_t* dir);
// Every name of the directory, copied into area, as a name array stored
// through *array (free with fileutl_free_name_array unless the area goes).
// Returns the count, or -1 when the directory cannot be opened or closed.
int fileutl_read_whole_dir(const char* path, stg_area_t area, char*** array);
// Frees a name array of fileutl_read_whole_dir made on the heap
// (STG_AREA_HEAP) with its names; an array of another area goes with the
// area, and this does nothing. Null does nothing.
void fileutl_free_name_array(char** array);

// ---- Changing files ----

// Renames, replacing an existing target; 0 or 1.
int fileutl_rename(const char* from, const char* to);
// Unlinks path, for a caller that forgets the name afterwards: 0 when it is
// gone (or was not there), else 1 with errno and a warning naming what stays.
int fileutl_unlink_or_warn(const char* path);
// Replaces the contents of the file at path (a link is followed to its file)
// with size bytes of data through the durable replacement
// (platform/filereplace.h): the new contents take the name whole and synced
// or not at all, and the old file stays whole on failure. The new file keeps
// the protection of the one it replaces (owner, group, mode, user extended
// attributes, where a descriptor is kept, and access list); a
// file made afresh has mode 0666 less the file-creation mask. protect, when
// given, protects the new file instead, called with the temporary's name (0
// or an errno value). 0, or an errno value: EINVAL for a path that is no
// regular file, EPERM or EACCES when the old file's owner cannot be kept.
// *opened (may be null) tells whether the new file's temporary was made; io
// (null: libc) makes the replacement's calls, as file_replace_begin's does.
int fileutl_replace(const char* path, const void* data, size_t size,
                    const std::function<int(const char* temp)>& protect = nullptr, bool* opened = nullptr,
                    file_replace_io* io = nullptr);
// Renames name to name+suffix, or the first free name+suffix.N (N = 1, 2 ...)
// and copies the new name into new_name (size bytes). Never replaces an
// existing file. 0 (errno 0) or 1.
int fileutl_rename_unique(const char* name, const char* suffix, size_t size, char* new_name);
// As fileutl_rename_unique with separator in place of "." (0 means ".").
int fileutl_rename_unique_ext(const char* name, const char* suffix, char separator, size_t size, char* new_name);
// Creates the missing parents of path and, when make_last is set, path itself
// (which must not exist). A parent that another thread or process makes
// meanwhile is no failure. 0, or 1 with errno (ENOENT for a missing root).
int fileutl_mkpath(const char* path, int mode, int make_last);
// Locks the byte range without waiting (length 0: from offset to any end).
// The lock belongs to the open file description: a second open of the file,
// in this process or another, conflicts. 0; 1 (EBADF) for a bad descriptor;
// else the errno value (EACCES for a held range), also stored in errno.
int fileutl_lockfd(int fd, int64_t offset, int64_t length);
// Unlocks the byte range; results as fileutl_lockfd.
int fileutl_unlockfd(int fd, int64_t offset, int64_t length);

// ---- Temporary objects and unique names ----

// The directory for temporary objects: preferred when it is writable and fits,
// else the process default (TMP, TMPDIR, /tmp, "."), without trailing
// separators. 0 with *length (may be null) set, or 2 with ENAMETOOLONG.
int fileutl_get_tmpdir(const char* preferred, char* buffer, size_t size, size_t* length);
// A new temporary file "<dir>/<prefix>NNNNN[.<extension>]" opened "w+" (text)
// or "w+b"; mode -1 means 0666. Without path_out the file is removed when the
// stream is closed; else its path is copied there (size bytes). The stream,
// or null with errno.
FILE* fileutl_tmpfile_ext(const char* dir, const char* prefix, const char* extension, char* path_out, size_t size);
FILE* fileutl_tmpfile_ext_binary(const char* dir, const char* prefix, const char* extension, char* path_out,
                                 size_t size);
FILE* fileutl_tmpfile_ext_opt(const char* dir, const char* prefix, const char* extension, char* path_out, size_t size,
                              int binary, int mode);
// A new temporary directory "<dir>/<prefix>NNNNN" (prefix at most 3
// characters; mode -1 means 0777); 0 with its path in path_out, or 1.
int fileutl_tmpdir(const char* dir, const char* prefix, char* path_out, size_t size, int mode);
// base+suffix when free, else base+suffix.N (N 1..998) (control 1), or
// base+suffix "." and the current time (control 0); 0 or 1.
int fileutl_make_unique_pn(const char* base, const char* suffix, int control, size_t size, char* out);

// ---- Reading lines ----

// One line with fgets, retrying interrupted reads. Clears buffer and both
// flags first; end of file sets *end_of_file and gives 0; another error gives
// 1. The time-out is not used here and *timed_out stays 0.
int fileutl_fgets_or_timeout(FILE* stream, int timeout, size_t size, char* buffer, int* end_of_file, int* timed_out);

#include "lib/ks/file/fileutl_cp.h"
#include "lib/ks/file/fileutl_crc.h"
#include "lib/ks/file/fileutl_walk.h"

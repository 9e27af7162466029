// Path resolution: finding a file along a search list (with extensions or a
// wildcard pattern), expanding a program name to its program file, the letter
// case the file system stores, UNC forms of local paths, and whether a path
// lies in a view of the file-system driver.
//
// Search lists and extension lists separate their entries with ";". Access
// modes are those of nt_access (0 exists, 2 write, 4 read, 6 both); the pattern
// search also takes -8 for "no access test". Candidates are built in 1024-byte
// buffers: a directory whose candidate would not fit is skipped.
#pragma once

#include <cstddef>

#include "lib/ks/thread/stg.h"

// The first of path, path + first extension, path + second extension ... that
// nt_access accepts (each extension replaces the previous one; a null list
// tries path alone): 0 with the name in out; 2 when none is accessible; 1 with
// ENAMETOOLONG when a name does not fit 1024 bytes or size.
int fileutl_resolve_pathname_by_ext(const char* path, int access_mode, const char* extensions, size_t size, char* out);
// Skips the first start entries of the search list, then tries each directory
// + "/" (none when it ends with a separator) + name with
// fileutl_resolve_pathname_by_ext: 0 with the name and, when index is not
// null, the list position of the directory; 2 for a null list or name, a list
// shorter than start, or no success.
int fileutl_resolve_pathname_index_with_ext(const char* search_list, const char* name, int start, int access_mode,
                                            const char* extensions, size_t size, char* out, int* index);
// The same without extensions, from the start of the list.
int fileutl_resolve_pathname(const char* search_list, const char* name, int access_mode, size_t size, char* out);
// The same without extensions, skipping start entries.
int fileutl_resolve_pathname_index(const char* search_list, const char* name, int start, int access_mode, size_t size,
                                   char* out, int* index);
// Every name matching the wildcard pattern in the first list entry (after
// skipping start) that has any: an entry that is a regular file is compared by
// its leaf, a directory by its names ("." and ".." excepted). 0 with a
// null-terminated list of "<entry>/<name>" paths from area (sorted by strcoll
// when sort is set) and the entry's position in *index (may be null); 2 when
// nothing matches; 1 on failure (EINVAL for an invalid pattern, ENOMEM).
int fileutl_resolve_pattern_index(const char* search_list, const char* pattern, int start, int access_mode,
                                  stg_area_t area, int sort, char*** list, int* index);
// Frees a match list made on the heap (STG_AREA_HEAP) with its strings; the
// list of another area goes with the area. Null does nothing.
void fileutl_resolve_pattern_free(stg_area_t area, char** list);
// The program file of a program name: a name without "." is tried bare first
// (an executable regular file), then with ".com", ".exe", ".bat", ".cmd" (with a
// directory part: the file exists; without: found along PATH); a name with "."
// and no directory part is looked up along PATH. The current directory is
// searched only where PATH names it. 0 with the path in out (size bytes) and
// *not_found 0, or 1 with the name copied unchanged (cut to fit) and *not_found 1.
int fileutl_expand_prog_pn(const char* program, int* not_found, char* out, size_t size);
// Not supported on this platform: -1 with EINVAL.
int fileutl_resolve_symlink(const char* path, char* buffer, size_t size);

// ---- True names -----------------------------------------------------------

// The last component of path as the file system stores it (links not
// followed): 0, or 1 with errno (ENOENT, ENAMETOOLONG, EINVAL for a path
// without a last component).
int fileutl_get_true_leaf(const char* path, size_t size, char* out);
// path with every component but "." and ".." spelled as stored; a UNC
// server and share, or the drive prefix, are kept. 0, or 1 with errno.
int fileutl_get_true_pname(const char* path, size_t size, char* out);
// fileutl_get_true_pname in place (path holds 1024 bytes).
int fileutl_get_true_pn(char* path);

// ---- UNC forms -----------------------------------------------------------

// The UNC form of a path through a share of this machine (the shares under
// HKLM "\System\CurrentControlSet\Services\LanmanServer\Shares", whose
// multi-string data holds "Path=<directory>"): "//<COMPUTER>/<share><rest>".
// A UNC path is copied unchanged. 0, or -1 with errno (ENOENT when no share
// covers the path, ENAMETOOLONG, EINVAL).
int fileutl_non_admin_unc_pn(const char* path, char* out, size_t size);
// As fileutl_non_admin_unc_pn; a drive path that no share covers is given
// through the drive's administrative share "//<COMPUTER>/<letter>$<rest>".
// Paths without a drive letter have no administrative share: -1 (ENOENT).
int fileutl_unc_pn(const char* path, char* out, size_t size);

// ---- Driver paths (path must be absolute: else a fatal program error) -------

// 1 when path is a UNC path under one of the driver's net names (parameters
// view_netname, default "view", and kesto_netname, default "kesto"), else 0.
// No volume here is a driver volume.
int fileutl_is_tavo_pn(const char* path);
// 1 for a path under view_netname, 2 under kesto_netname; a drive path whose
// object-manager form begins with "\Device\tavo\" gives 1, "\Device\au_tavo\"
// 2; anything else 0.
int fileutl_tavo_vwtype_pn(const char* path);

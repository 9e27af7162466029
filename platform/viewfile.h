// File operations on paths inside a view root (the driver's view-tag
// directory, "/", the view tag, then the VOB tag and the names below it).
// Only the driver presents those files: these calls act as an application on
// the view through the stand-in driver's control socket (tavod.ctl in
// tavo_device_dir()), which sends the view's agent the requests the kernel
// driver would (Lookup, Create, Setattr, Rename, Remove...).
//
// The agent answers those requests on its driver threads, which take the
// name-space lock: a caller must never hold ns_lock. A path that normalises
// outside its view root is refused with EINVAL before the driver is asked.
// Every function returns 0 or an errno value: ENOENT for a missing name,
// EEXIST, EACCES, and EIO when the driver cannot be reached or answers an
// error that has no errno value.
#pragma once

#include <cstdint>

struct viewfile_stat_t {
    bool is_dir;
    bool is_link;
    bool is_regular;
    uint64_t size;
    uint32_t nlink;
    uint32_t mode;  // permission bits only
    int64_t mtime_sec;
};

// As fileutl_cp(source, target, flags) with target inside a view: creates the
// view-private file through the driver and writes the local file's bytes.
// replace false: EEXIST when the name exists; true: an existing file is
// removed first.
int viewfile_copy_in(const char* local_source, const char* view_path, bool replace);
// As fileutl_cp(source, target, flags) with source inside a view: the bytes
// of the file the driver presents at view_path (a final link followed) into
// the local file, created (mode 0600) or truncated.
int viewfile_copy_out(const char* view_path, const char* local_target);
// As nt_utimes on a path inside a view: times holds the access and the
// modification time in seconds; null sets both to now.
int viewfile_utimes(const char* view_path, const int64_t* times);
// Attributes of view_path; follow: a final symbolic link is followed.
int viewfile_stat(const char* view_path, bool follow, viewfile_stat_t* out);
// As fileutl_rename: replaces an existing target when replace is true, else
// EEXIST. Both paths must lie in one VOB of one view (else EXDEV).
int viewfile_rename(const char* from, const char* to, bool replace);
int viewfile_remove(const char* view_path);
// True when path lies under the driver's view-tag directory of root type 1;
// false also when the driver cannot be reached.
bool viewfile_in_view(const char* path);

// The name-space operations behind the driver's requests. Each takes
// ns_lock for its whole run (the caller may hold it already), releases the
// objects it located and returns a tbs_status_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/ns/ns_obj.h"
#include "lib/tavo/xdr_view.h"

// ---- directories, links and cleartext ----

// The text of the symbolic link of fh into buffer (size bytes), terminated
// within them; *length its string length. A VOB link longer than size - 1
// bytes is cut. 1072 for size 0; 1008 for a VOB object without readable
// metadata or that is no link.
tbs_status_t ns_readlink(view_fhandle_t* fh, size_t size, uint32_t* length, char* buffer);
// The object's path in the view into path (path_size bytes) and its
// version-extended part into ext_path (ext_size bytes); a size of 0 leaves
// both untouched.
tbs_status_t ns_gpath(view_fhandle_t* fh, int32_t flags, uint32_t path_size, char* path, uint32_t ext_size,
                      char* ext_path);
// The file that holds the object's contents into buffer (size bytes): the
// path of a view-private object's container relative to the view storage
// (*relative 0), or of a VOB version's cleartext relative to the cleartext
// cache root (*relative and *vob set to 1; *vob is never cleared), fetched
// from the server when it is not cached. 1015 for an object without
// contents, 1087 for a vanished version, 1084 when the path does not fit.
tbs_status_t ns_get_cltxt(view_fhandle_t* fh, size_t size, uint32_t* length, char* buffer, int* relative, int* vob);
// Under ns_lock: makes sure the cleartext of the version (VOB, dbid) is
// cached and gives its path below the cache root: 0, 1008 without a view,
// 1015 when it cannot be had.
tbs_status_t ns_get_vob_cltxt(const tbs_uuid_t* vob_uuid, uint32_t dbid, std::string* relative_path);

// ---- view-private changes ----
//
// Every change refuses a directory or object seen in history mode, and every
// VOB object, with 1080. A directory's attributes after the change land in
// dir_vstat; with a request time and an unchanged output, *unchanged tells
// whether the directory's modification time still was the request time
// (whatever the status).

// The check of every change that adds (target null) or removes a name in
// dir: 0, 1063 refused, 1070 not a directory, or the attributes' status. A
// removal the directory's mode refuses is allowed when the agent's user owns
// the target.
tbs_status_t dir_write_check(obj_entry* dir, view_vstat_t* dir_vstat, const view_vstat_t* target,
                             const tbs_timeval_t* req_time, int* unchanged);
// A view-private file (type 1, 3, 4 or 6, else 1063) named name in the
// directory; its handle and attributes, and, for a size above 0, the path of
// its container relative to the view storage in cltxt (size bytes). 1067
// when the name exists.
tbs_status_t ns_create(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, size_t size,
                       view_fhandle_t* fh, view_vstat_t* vstat, char* cltxt, uint32_t* length,
                       view_vstat_t* dir_vstat, const tbs_timeval_t* req_time, int* unchanged);
tbs_status_t ns_mkdir(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, view_fhandle_t* fh,
                      view_vstat_t* vstat, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time, int* unchanged);
// A symbolic link to text; a modification time of (-1, -1) becomes now.
tbs_status_t ns_symlink(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, const char* text,
                        view_fhandle_t* fh, view_vstat_t* vstat, view_vstat_t* dir_vstat,
                        const tbs_timeval_t* req_time, int* unchanged);
// Removes a name bound from the view database (else 1080): 1071 for a
// directory. ns_rmdir removes an empty view-private directory: 1070 for
// something else, 1085 when it holds names.
tbs_status_t ns_remove(view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat,
                       const tbs_timeval_t* req_time, int* unchanged);
tbs_status_t ns_rmdir(view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat,
                      const tbs_timeval_t* req_time, int* unchanged);
// Moves a view-private object to another name in its VOB (1068 across VOBs),
// replacing a view-private non-directory of that name (1071 for a
// directory). A directory cannot move below itself (1072); 1052 when the
// walk to the VOB root fails. The to-directory's attributes come back.
tbs_status_t ns_rename(view_fhandle_t* from_fh, const char* from_name, view_fhandle_t* to_fh, const char* to_name,
                       view_vstat_t* dir_vstat, const tbs_timeval_t* req_time, int* unchanged);
// A further name for an object of a linkable kind in the directory's VOB
// (else 1068); 1051 for a directory.
tbs_status_t ns_link(view_fhandle_t* fh, view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat,
                     const tbs_timeval_t* req_time, int* unchanged);
// A view-private object's kind becomes 19, 21, 23 or 26 (else 1072); 1001
// (the object flushed) when writing it is refused. vstat may be null.
tbs_status_t ns_change_mtype(view_fhandle_t* fh, vob_mtype_t mtype, view_vstat_t* vstat);
// A new oid for a view-private object; option 1 also sets the mode's top
// bit, 2 clears it, another than 0 gives 1072. vstat may be null.
tbs_status_t ns_change_oid(view_fhandle_t* fh, view_change_oid_option option, view_vstat_t* vstat);

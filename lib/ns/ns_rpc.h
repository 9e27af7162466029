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

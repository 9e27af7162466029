// The name-space operations behind the driver's requests. Each takes ns_lock
// for its whole run (the lock is recursive: a caller may hold it already),
// gives back every object reference it took, and returns a tbs_status_t.
// Handles are the driver's file handles; outputs are written only as each
// operation says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/ns/ns_obj.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// ---- look-up and attributes ----

// The state bits of a look-up that reach the driver (bits 0-9 and 16-20).
inline constexpr uint32_t NS_LOOKUP_STATE_DRIVER_MASK = 0x1f03ff;

// The VOB root of the replica: warp 0 or 2 the root directory the view
// selects, warp 1 the history-mode root (*flag 1). *time is the VOB's LVUT.
// checked_out and oid may be null; oid is the checked-out version of the
// root's element when *checked_out is set. vob_oid is not used. 1072 for a
// non-empty pname or another warp option; 1008 when the checked-out version
// cannot be read.
tbs_status_t ns_root(const tbs_oid_t* vob_oid, const tbs_uuid_t* replica_uuid, const char* pname,
                     view_hm_warp_opt warp, view_fhandle_t* fh, view_vstat_t* vstat, view_name_state_t* state,
                     bool_t* flag, tbs_timeval_t* time, bool_t* checked_out, tbs_oid_t* oid);

// A handle the driver holds, revalidated: a stale version falls back to what
// its name selects now. 1087 when the object's VOB data vanished (the object
// is flushed).
tbs_status_t ns_revalidate(view_fhandle_t* fh, view_fhandle_t* out_fh, view_vstat_t* vstat);

// Looks name up in the directory dir, then walks residual (may be null) as
// far as it resolves: *consumed counts the residual bytes used, and a
// component that does not resolve only ends the walk (status 0). *dir_fh is
// the directory that holds the result. The walk climbs at most one level
// above dir. The state word is masked to NS_LOOKUP_STATE_DRIVER_MASK and is
// set also on failure. A nonzero warp option gives 1072.
tbs_status_t ns_lookup(view_fhandle_t* dir, const char* name, view_hm_warp_opt warp, const char* residual,
                       view_fhandle_t* fh, view_fhandle_t* dir_fh, view_vstat_t* vstat, uint32_t* consumed,
                       bool_t* flag, view_name_state_t* state, tbs_timeval_t* time);

// ns_lookup with the whole state word and optional outputs (each may be
// null): checked_out, and with it in oid the checked-out version; plain_cover
// (a VOB name covered in the view database, neither hijacked nor checked
// out); hijacked, which takes the recorded oids of the hijacked name into
// *vstat; stopped_at_dotdot, which makes a ".." of the residual stop the walk
// (with the separators after it consumed) instead of climbing.
tbs_status_t ns_lookup_flags(view_fhandle_t* dir, const char* name, view_hm_warp_opt warp, const char* residual,
                             view_fhandle_t* fh, view_fhandle_t* dir_fh, view_vstat_t* vstat, uint32_t* consumed,
                             bool_t* flag, view_name_state_t* state, tbs_timeval_t* time, bool_t* checked_out,
                             bool_t* plain_cover, bool_t* hijacked, tbs_oid_t* oid, bool_t* stopped_at_dotdot);

// The attributes of a handle and the VOB's LVUT. 1087 when the object's VOB
// data vanished (message printed, object flushed).
tbs_status_t ns_getattr(view_fhandle_t* fh, view_fhandle_t* out_fh, view_vstat_t* vstat, tbs_timeval_t* time);

// Changes the attributes of a view-private object as the access check
// completes sattr; *vstat its attributes afterwards. 1080 for a VOB object or
// a history-mode handle.
tbs_status_t ns_setattr(view_fhandle_t* fh, view_set_attr_t* sattr, view_vstat_t* vstat);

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

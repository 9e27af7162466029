// The name-space operations behind the driver's requests. Each takes ns_lock
// for its whole run (the lock is recursive: a caller may hold it already),
// gives back every object reference it took, and returns a tbs_status_t.
// Handles are the driver's file handles; outputs are written only as each
// operation says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/ns/cache/ns_obj.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// ---- look-up and attributes ----

// The state bits of a look-up that reach the driver (bits 0-9 and 16-20).
inline constexpr uint32_t NS_LOOKUP_STATE_DRIVER_MASK = 0x1f03ff;

// The VOB root of the replica: warp 0 or 2 the root directory the view selects,
// warp 1 the history-mode root (*flag 1). *time is the VOB's LVUT. checked_out
// and oid may be null; oid is the checked-out version of the root's element
// when *checked_out is set. vob_oid is not used. TBS_ST_EINVAL for a non-empty
// pname or another warp option; TBS_ST_VIEW_UNKNOWN_ERR when the checked-out
// version cannot be read.
tbs_status_t ns_root(const tbs_oid_t* vob_oid, const tbs_uuid_t* replica_uuid, const char* pname, view_hm_warp_opt warp,
                     view_fhandle_t* fh, view_vstat_t* vstat, view_name_state_t* state, bool_t* flag,
                     tbs_timeval_t* time, bool_t* checked_out, tbs_oid_t* oid);

// A handle the driver holds, revalidated: a stale version falls back to what
// its name selects now. TBS_ST_ESTALE when the object's VOB data vanished (the
// object is flushed).
tbs_status_t ns_revalidate(view_fhandle_t* fh, view_fhandle_t* out_fh, view_vstat_t* vstat);

// Looks name up in the directory dir, then walks residual (may be null) as
// far as it resolves: *consumed counts the residual bytes used, and a
// component that does not resolve only ends the walk (status 0). *dir_fh is
// the directory that holds the result. The walk climbs at most one level
// above dir. The state word is masked to NS_LOOKUP_STATE_DRIVER_MASK and is
// set also on failure. A nonzero warp option gives TBS_ST_EINVAL.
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

// The attributes of a handle and the VOB's LVUT. TBS_ST_ESTALE when the
// object's VOB data vanished (message printed, object flushed).
tbs_status_t ns_getattr(view_fhandle_t* fh, view_fhandle_t* out_fh, view_vstat_t* vstat, tbs_timeval_t* time);

// Changes the attributes of a view-private object as the access check completes
// sattr; *vstat its attributes afterwards. TBS_ST_EROFS for a VOB object or a
// history-mode handle.
tbs_status_t ns_setattr(view_fhandle_t* fh, view_set_attr_t* sattr, view_vstat_t* vstat);

// ---- directories, links and cleartext ----

// The text of the symbolic link of fh into buffer (size bytes), terminated
// within them; *length its string length. A VOB link longer than size - 1 bytes
// is cut. TBS_ST_EINVAL for size 0; TBS_ST_VIEW_UNKNOWN_ERR for a VOB object
// without readable metadata or that is no link.
tbs_status_t ns_readlink(view_fhandle_t* fh, size_t size, uint32_t* length, char* buffer);
// The object's path in the view into path (path_size bytes) and its
// version-extended part into ext_path (ext_size bytes); a size of 0 leaves
// both untouched.
tbs_status_t ns_gpath(view_fhandle_t* fh, int32_t flags, uint32_t path_size, char* path, uint32_t ext_size,
                      char* ext_path);
// The file that holds the object's contents into buffer (size bytes): the path
// of a view-private object's container relative to the view storage (*relative
// 0), or of a VOB version's cleartext relative to the cleartext cache root
// (*relative and *vob set to 1; *vob is never cleared), fetched from the server
// when it is not cached. TBS_ST_CLEARTEXT_FAILURE for an object without
// contents, TBS_ST_ESTALE for a vanished version, TBS_ST_ENAMETOOLONG when the
// path does not fit.
tbs_status_t ns_get_cltxt(view_fhandle_t* fh, size_t size, uint32_t* length, char* buffer, int* relative, int* vob);
// Under ns_lock: makes sure the cleartext of the version (VOB, dbid) is cached
// and gives its path below the cache root: 0, TBS_ST_VIEW_UNKNOWN_ERR without a
// view, TBS_ST_CLEARTEXT_FAILURE when it cannot be had.
tbs_status_t ns_get_vob_cltxt(const tbs_uuid_t* vob_uuid, uint32_t dbid, std::string* relative_path);

// ---- view-private changes ----
//
// Every change refuses a directory or object seen in history mode, and every
// VOB object, with TBS_ST_EROFS. A directory's attributes after the change land
// in dir_vstat; with a request time and an unchanged output, *unchanged tells
// whether the directory's modification time still was the request time
// (whatever the status).

// The check of every change that adds (target null) or removes a name in dir:
// 0, TBS_ST_EACCES refused, TBS_ST_ENOTDIR not a directory, or the attributes'
// status. A removal the directory's mode refuses is allowed when the agent's
// user owns the target.
tbs_status_t dir_write_check(obj_entry* dir, view_vstat_t* dir_vstat, const view_vstat_t* target,
                             const tbs_timeval_t* req_time, int* unchanged);
// A view-private file (type 1, 3, 4 or 6, else TBS_ST_EACCES) named name in the
// directory; its handle and attributes, and, for a size above 0, the path of
// its container relative to the view storage in cltxt (size bytes).
// TBS_ST_EEXIST when the name exists.
tbs_status_t ns_create(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, size_t size,
                       view_fhandle_t* fh, view_vstat_t* vstat, char* cltxt, uint32_t* length, view_vstat_t* dir_vstat,
                       const tbs_timeval_t* req_time, int* unchanged);
tbs_status_t ns_mkdir(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, view_fhandle_t* fh,
                      view_vstat_t* vstat, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time, int* unchanged);
// A symbolic link to text; a modification time of (-1, -1) becomes now.
tbs_status_t ns_symlink(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, const char* text,
                        view_fhandle_t* fh, view_vstat_t* vstat, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time,
                        int* unchanged);
// Removes a name bound from the view database (else TBS_ST_EROFS):
// TBS_ST_EISDIR for a directory. ns_rmdir removes an empty view-private
// directory: TBS_ST_ENOTDIR for something else, TBS_ST_ENOTEMPTY when it holds
// names.
tbs_status_t ns_remove(view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time,
                       int* unchanged);
tbs_status_t ns_rmdir(view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time,
                      int* unchanged);
// Moves a view-private object to another name in its VOB (TBS_ST_EXDEV across
// VOBs), replacing a view-private non-directory of that name (TBS_ST_EISDIR for
// a directory). A directory cannot move below itself (TBS_ST_EINVAL);
// TBS_ST_ENOENT when the walk to the VOB root fails. The to-directory's
// attributes come back.
tbs_status_t ns_rename(view_fhandle_t* from_fh, const char* from_name, view_fhandle_t* to_fh, const char* to_name,
                       view_vstat_t* dir_vstat, const tbs_timeval_t* req_time, int* unchanged);
// A further name for an object of a linkable kind in the directory's VOB
// (else TBS_ST_EXDEV); TBS_ST_EPERM for a directory.
tbs_status_t ns_link(view_fhandle_t* fh, view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat,
                     const tbs_timeval_t* req_time, int* unchanged);
// A view-private object's kind becomes 19, 21, 23 or 26 (else TBS_ST_EINVAL);
// TBS_ST_ERR (the object flushed) when writing it is refused. vstat may be
// null.
tbs_status_t ns_change_mtype(view_fhandle_t* fh, vob_mtype_t mtype, view_vstat_t* vstat);
// A new oid for a view-private object; option 1 also sets the mode's top
// bit, 2 clears it, another than 0 gives TBS_ST_EINVAL. vstat may be null.
tbs_status_t ns_change_oid(view_fhandle_t* fh, view_change_oid_option option, view_vstat_t* vstat);

// ---- hijacks, white-outs and listings ----
// The state bits written to a name are masked with VIEW_NAME_STATE_DB_BITS.
// History-mode handles give TBS_ST_EROFS; the directory must be writable by its
// owner (TBS_ST_EACCES) and be a directory (TBS_ST_ENOTDIR).

// Gives name in the directory the chosen stored bits (white-out, checked-out,
// hijacked), making an entry without object when it has none; with hijacked
// also records vstat's object and element oids as the hijacked version.
tbs_status_t ns_white_out_by_fh(bool white_out, view_fhandle_t* dir_fh, const char* name, bool checked_out,
                                bool hijacked, const view_vstat_t* vstat);
// ns_white_out_by_fh with white-out and hijacked set, checked-out clear.
tbs_status_t ns_hijack_by_fh(view_fhandle_t* dir_fh, const char* name, const view_vstat_t* vstat);
// Removes the entry of name when it has no object: TBS_ST_EEXIST when it has
// one, TBS_ST_NOT_FOUND when it has no entry or, with hijacked_only, is not
// hijacked.
tbs_status_t ns_unwhite_out_by_fh(view_fhandle_t* dir_fh, const char* name, bool hijacked_only);
// Clears the hijack marks and record of name (TBS_ST_NOT_FOUND when not
// hijacked); the copy stays as a view-private file.
tbs_status_t ns_unmark_hijack(view_fhandle_t* dir_fh, const char* name);
// Removes a hijack marker without object, or unmarks a hijacked file. Two
// locked steps: another operation may run between them.
tbs_status_t ns_unhijack_by_fh(view_fhandle_t* dir_fh, const char* name);
// Whether name is an entry without object (0, *hijacked its hijack mark) or
// not (TBS_ST_EEXIST, *hijacked untouched).
tbs_status_t ns_lookup_white_out(view_fhandle_t* dir_fh, const char* name, bool* hijacked);

// The same on a located directory object.
tbs_status_t ns_unwhite_out_obj(obj_entry* dir, const char* name, bool hijacked_only);
tbs_status_t ns_unmark_hijack_obj(obj_entry* dir, const char* name);

// The directory named by VOB replica uuid and directory dbid; once the name
// changed, the driver is told to forget it. The first failure: the change's,
// or, the change made all the same (*changed, when given, set), the driver's
// (TBS_ST_ERR without a view object).
tbs_status_t ns_unhijack_by_dbid(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name,
                                 bool* changed = nullptr);
// The hijacked version's oids into out's object and element oids;
// TBS_ST_NOT_FOUND when name is not hijacked.
tbs_status_t ns_lookup_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, view_vstat_t* out);
// Discards the hijacked file so that the VOB version shows again, and tells
// the driver as ns_unhijack_by_dbid does.
tbs_status_t ns_remove_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, bool* changed = nullptr);
// Keeps the hijacked copy as name.keep (or name.keep.N, the first free) and
// tells the driver of both names, each whatever the other gave; new_name (256
// bytes) gets that leaf, or "(whiteout removed)" for a marker without object,
// which is removed. Statuses and *changed as ns_unhijack_by_dbid gives them;
// a copy that is unmarked but cannot be renamed (new_name empty) stays under
// name, the driver told of it, and the rename's failure is the status.
tbs_status_t ns_rename_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, char* new_name,
                              bool* changed = nullptr);
// Places the cached object of oid under name, which must be both in the VOB and
// in the view database (TBS_ST_VIEW_UNKNOWN_ERR); TBS_ST_NOT_FOUND when the oid
// has no cached object.
tbs_status_t ns_adopt_cover_dir(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, const tbs_oid_t* oid);

class KXAgent_Log_Update;

tbs_status_t ns_view_has_hijacks(bool* out);
tbs_status_t ns_view_has_checkouts(bool* out);
// Removes (treatment 1) or renames (2) every hijacked file, one line per file
// in the log; another treatment logs an error and gives TBS_ST_EINVAL. Goes on
// past failed files: the status of the last one. A file changed whose
// driver forget failed gets both its error line and its line.
tbs_status_t ns_view_sweep_hijacks(int treatment, KXAgent_Log_Update* log);
// One "/"-separated path per hijacked file, checked-out element or
// view-private object of the VOB, for VOBs that are mounted; names that
// cannot be resolved are explained in error_text and the last such status
// is the result.
tbs_status_t ns_view_get_hijacks(std::vector<std::string>* paths, std::string* error_text);
tbs_status_t ns_view_get_checkouts(std::vector<std::string>* paths, std::string* error_text);
tbs_status_t ns_view_get_privates(const tbs_uuid_t* vob_uuid, std::vector<std::string>* paths, std::string* error_text);

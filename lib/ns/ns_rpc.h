// The name-space operations that the driver's requests and the client
// requests call. Each takes ns_lock for its whole body, returns a
// tbs_status_t (0 success) and refuses changes to VOB objects and to objects
// seen in history mode.
#pragma once

#include <string>
#include <vector>

#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Log_Update;

// ---- hijacks, white-outs and listings ------------------------------------------
// The state bits written to a name are masked with VIEW_NAME_STATE_DB_BITS.
// History-mode handles give 1080; the directory must be writable by its
// owner (1063) and be a directory (1070).

// Gives name in the directory the chosen stored bits (white-out, checked-out,
// hijacked), making an entry without object when it has none; with hijacked
// also records vstat's object and element oids as the hijacked version.
tbs_status_t ns_white_out_by_fh(bool white_out, view_fhandle_t* dir_fh, const char* name, bool checked_out,
                                bool hijacked, const view_vstat_t* vstat);
// ns_white_out_by_fh with white-out and hijacked set, checked-out clear.
tbs_status_t ns_hijack_by_fh(view_fhandle_t* dir_fh, const char* name, const view_vstat_t* vstat);
// Removes the entry of name when it has no object: 1067 when it has one, 1002
// when it has no entry or, with hijacked_only, is not hijacked.
tbs_status_t ns_unwhite_out_by_fh(view_fhandle_t* dir_fh, const char* name, bool hijacked_only);
// Clears the hijack marks and record of name (1002 when not hijacked); the
// copy stays as a view-private file.
tbs_status_t ns_unmark_hijack(view_fhandle_t* dir_fh, const char* name);
// Removes a hijack marker without object, or unmarks a hijacked file. Two
// locked steps: another operation may run between them.
tbs_status_t ns_unhijack_by_fh(view_fhandle_t* dir_fh, const char* name);
// Whether name is an entry without object (0, *hijacked its hijack mark) or
// not (1067, *hijacked untouched).
tbs_status_t ns_lookup_white_out(view_fhandle_t* dir_fh, const char* name, bool* hijacked);

// The same on a located directory object; the caller holds ns_lock.
struct obj_entry;
tbs_status_t ns_unwhite_out_obj(obj_entry* dir, const char* name, bool hijacked_only);
tbs_status_t ns_unmark_hijack_obj(obj_entry* dir, const char* name);

// The directory named by VOB replica uuid and directory dbid.
tbs_status_t ns_unhijack_by_dbid(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name);
// The hijacked version's oids into out's object and element oids; 1002 when
// name is not hijacked.
tbs_status_t ns_lookup_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, view_vstat_t* out);
// Discards the hijacked file so that the VOB version shows again.
tbs_status_t ns_remove_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name);
// Keeps the hijacked copy as name.keep (or name.keep.N, the first free) and
// tells the driver; new_name (256 bytes) gets that leaf, or "(whiteout
// removed)" for a marker without object, which is removed. 1001 without a
// view object; a failed driver invalidation leaves the rename made.
tbs_status_t ns_rename_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, char* new_name);
// Places the cached object of oid under name, which must be both in the VOB
// and in the view database (1008); 1002 when the oid has no cached object.
tbs_status_t ns_adopt_cover_dir(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name,
                                const tbs_oid_t* oid);

tbs_status_t ns_view_has_hijacks(bool* out);
tbs_status_t ns_view_has_checkouts(bool* out);
// Removes (treatment 1) or renames (2) every hijacked file, one line per file
// in the log; another treatment logs an error and gives 1072. Goes on past
// failed files: the status of the last one.
tbs_status_t ns_view_sweep_hijacks(int treatment, KXAgent_Log_Update* log);
// One "/"-separated path per hijacked file, checked-out element or
// view-private object of the VOB, for VOBs that are mounted; names that
// cannot be resolved are explained in error_text and the last such status
// is the result.
tbs_status_t ns_view_get_hijacks(std::vector<std::string>* paths, std::string* error_text);
tbs_status_t ns_view_get_checkouts(std::vector<std::string>* paths, std::string* error_text);
tbs_status_t ns_view_get_privates(const tbs_uuid_t* vob_uuid, std::vector<std::string>* paths,
                                  std::string* error_text);

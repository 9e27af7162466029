// Load-rule scopes: every name of a directory version belongs to one LR_SCOPE
// record, the scope of the load rule that brought it into the view or the
// default scope ("Automatic") for everything no load rule names. A scope has
// an oid, a path name and a generation number.
//
// Record operations inside the caller's transaction (kxa_db.h). Unknown scopes
// give TBS_ST_NOT_FOUND; engine failures are reported and give
// TBS_ST_VIEW_UNKNOWN_ERR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// The default scope: its fixed oid (7435cff0.95a811e3.0000.00:00:00:00:00:00)
// and path name.
extern const tbs_oid_t KXA_DEF_SCOPE_OID;
inline constexpr char KXA_DEF_SCOPE_NAME[] = "Automatic";
// Path names this long or longer are refused: no scope list could hold them.
inline constexpr size_t KXA_SCOPE_NAME_MAX = 1024;

// The operation word of a scope record.
enum : uint16_t {
    KXA_LR_SCOPE_IDLE = 0,
    KXA_LR_SCOPE_REMOVED = 1,  // its load rule is gone
    KXA_LR_SCOPE_UPDATING = 2,
};

// One version of a scope (kxa_db_scope_get_versions) and one element
// (kxa_db_scope_get_elements).
struct kxa_scope_version {
    uint32_t vob_dbid;
    uint32_t node;
};
struct kxa_scope_element {
    tbs_uuid_t vob_uuid;
    tbs_oid_t elem_oid;
};

// True for the default scope's oid.
bool kxa_db_is_def_scope(const tbs_oid_t* oid);
// The scope with the oid: its record's address; the nil oid and an unknown
// oid give TBS_ST_NOT_FOUND.
tbs_status_t kxa_db_lookup_lr_scope_oid(const tbs_oid_t* oid, DB_ADDR* dba);
// Stores a new scope at generation gn (finished gn - 1, idle), or, for an oid
// that names one, sets its generation (and makes it idle again when gn is 1);
// its name stays. A name of 1024 bytes or more gives TBS_ST_ENAMETOOLONG.
// Writer.
tbs_status_t kxa_db_create_lr_scope(const tbs_oid_t* oid, uint32_t gn, const char* name);
// Stores the default scope at generation 1 unless it exists. Writer.
tbs_status_t kxa_db_create_def_scope();
// The generation number of a scope, and of the default scope. Reader.
tbs_status_t kxa_db_get_lr_scope_gn(const tbs_oid_t* oid, uint32_t* gn);
tbs_status_t kxa_db_get_def_scope_gn(uint32_t* gn);
// The path name of a scope record (as read, at dba) into buffer (size bytes,
// TBS_ST_ENAMETOOLONG when the name and its terminator do not fit). Reader.
tbs_status_t kxa_db_get_lr_scope_name(const lr_scope* rec, DB_ADDR dba, size_t size, char* buffer);
// The scope oid and generation number stored with the first name of a
// version (node id) in the VOB; TBS_ST_NOT_FOUND when it has no name. Reader.
tbs_status_t kxa_db_get_ver_scope(uint32_t vob_dbid, uint32_t node, tbs_oid_t* scope, uint32_t* gn);
// As kxa_db_get_ver_scope for the version with the oid. Reader.
tbs_status_t kxa_db_get_ver_scope_oid(uint32_t vob_dbid, const tbs_oid_t* oid, tbs_oid_t* scope, uint32_t* gn);
// The scope with the path name: its address; TBS_ST_NOT_FOUND when none has it.
tbs_status_t kxa_db_lookup_lr_scope_name(const char* name, DB_ADDR* dba);
// The list entry and the generation number of the scope with the path name.
// Reader.
tbs_status_t kxa_db_get_scope_by_name(const char* name, kesto_scope_t* out);
tbs_status_t kxa_db_get_lr_scope_gn_name(const char* name, uint32_t* gn);

// --- Updates of a scope (writers) ----------------------------------------------------
// Sets the generation (finished one less) and the operation.
tbs_status_t kxa_db_set_lr_scope_op_begin(const tbs_oid_t* oid, uint32_t gn, int op);
// The scope is being updated to gn.
tbs_status_t kxa_db_begin_lr_scope_update(const tbs_oid_t* oid, uint32_t gn);
// The default scope's generation (its operation stays).
tbs_status_t kxa_db_set_def_scope_gn(uint32_t gn);
tbs_status_t kxa_db_begin_def_scope(uint32_t gn);
// A name that the end of a scope's update removed, as the name-space caches
// and the driver know it.
struct kxa_removed_name {
    tbs_uuid_t vob_uuid;
    tbs_oid_t dir_elem_oid;  // the element of the directory that held it
    tbs_oid_t obj_oid;       // the version or link it entered
    std::string name;
};
// Stamps every name of the scope with gn and settles the saved read state
// of its directories (kept outside the default scope), removes the names
// marked gone (directories last, deepest first), then makes the scope idle
// and finished at gn. removed (may be null) gets each name removed, whatever
// update marked it: a name that cannot be read for it is removed by none.
tbs_status_t kxa_db_end_lr_scope_update(const tbs_oid_t* oid, uint32_t gn,
                                        std::vector<kxa_removed_name>* removed = nullptr);
tbs_status_t kxa_db_end_def_scope(uint32_t gn, std::vector<kxa_removed_name>* removed = nullptr);
// The end of a load: with set_gn every name gets gn and the scope is idle and
// finished at gn; with restore_saved its directories take back their saved
// read state 3. Removes nothing.
tbs_status_t kxa_db_end_lr_scope_load(const tbs_oid_t* oid, uint32_t gn, bool set_gn, bool restore_saved);
// The saved read state of a directory version becomes its read-done flag
// (keep false: nothing changes).
tbs_status_t kxa_db_move_saved_readdir(uint32_t vob_dbid, uint32_t node, bool keep);
tbs_status_t kxa_db_load_saved_readdir_done(uint32_t vob_dbid, uint32_t node);
// Whether the scope holds no name. Reader.
tbs_status_t kxa_db_is_lr_scope_empty(const tbs_oid_t* oid, bool* empty);
// The default scope's steps per VOB (the VOB is not looked at).
tbs_status_t kxa_db_is_def_scope_vob_empty(const tbs_uuid_t* vob, bool* empty);
tbs_status_t kxa_db_begin_def_scope_vob_update(const tbs_uuid_t* vob, uint32_t gn);
tbs_status_t kxa_db_end_def_scope_vob_update(const tbs_uuid_t* vob, uint32_t gn);
tbs_status_t kxa_db_begin_def_scope_vob_load(const tbs_uuid_t* vob, uint32_t gn);
tbs_status_t kxa_db_end_def_scope_vob_load(const tbs_uuid_t* vob, uint32_t gn);
// Marks gone the name in the directory element's version that enters the
// object with the oid (a version or a link; other kinds and a directory
// element of another kind give TBS_ST_VIEW_UNKNOWN_ERR).
tbs_status_t kxa_db_mark_dir_ent_remove(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_elem, const tbs_oid_t* oid,
                                        const char* name);
// Removes the name (a DIR_VER_ENT address; another record type:
// TBS_ST_VIEW_UNKNOWN_ERR) with its version or link; a directory version is
// only appended to dirs. With reset_parents its directory is no longer read
// completely.
tbs_status_t kxa_db_lr_scope_remove_ver(DB_ADDR name, bool reset_parents, std::vector<DB_ADDR>* dirs);
// Removes the listed directory names, last first; one already gone is passed
// over.
tbs_status_t kxa_db_lr_scope_remove_dir(const std::vector<DB_ADDR>& dirs, bool reset_parents);
// Removes every name of the scope, then the scope itself (the default scope
// stays, empty).
tbs_status_t kxa_db_delete_lr_scope(const tbs_oid_t* oid);
// Moves every name of the scope into target (null: the default scope) at
// target's generation; with del the emptied scope goes (not the default).
tbs_status_t kxa_db_remove_lr_scope(const tbs_oid_t* oid, bool del, const tbs_oid_t* target);
// Flags the scope removed (the default scope: nothing; *was, when given,
// gets the operation word it had) and reads the flag.
tbs_status_t kxa_db_mark_lr_scope_removed(const tbs_oid_t* oid, uint16_t* was = nullptr);
tbs_status_t kxa_db_get_lr_scope_removed_flag(const tbs_oid_t* oid, bool* removed);
// Gives the scope back the operation word it had before it was flagged
// removed (its generations stay): the flag of a change taken back.
tbs_status_t kxa_db_unmark_lr_scope_removed(const tbs_oid_t* oid, uint16_t was);
// Deletes the versioned name space: directory versions, names, versions,
// links, objects other than elements (elements too with all), every scope
// but the default one, and the VOBs' root nodes (and counters with all).
// Single failures are reported and passed over: always 0.
tbs_status_t kxa_db_cleanup_vns_recs(bool all);

// --- Lists (readers) -------------------------------------------------------------------
// The scopes in storage order: the first (the default scope) with with_first,
// then those not flagged removed. No scope at all is an engine failure.
tbs_status_t kxa_db_get_lr_scopes(bool with_first, std::vector<kesto_scope_t>* list);
// The scopes flagged removed.
tbs_status_t kxa_db_get_removed_lr_scopes(std::vector<kesto_scope_t>* list);
// The versions, and their elements, that the names of a scope enter.
tbs_status_t kxa_db_scope_get_versions(const tbs_oid_t* oid, std::vector<kxa_scope_version>* list);
tbs_status_t kxa_db_scope_get_elements(const tbs_oid_t* oid, std::vector<kxa_scope_element>* list);

// --- The view record ---------------------------------------------------------------------
bool kxa_db_vns_view_exist();
// Stores the view record at gn, or sets the generation of the existing one.
tbs_status_t kxa_db_create_vns_view(const tbs_uuid_t* view_uuid, uint32_t gn);
// The view's generation number; no view record is an engine failure.
tbs_status_t kxa_db_set_vns_view_gn(uint32_t gn);
tbs_status_t kxa_db_get_vns_view_gn(uint32_t* gn);

// --- The same, each in a transaction of its own -------------------------------------
// Ended on success (a failed commit is returned), abandoned on failure; no
// message is printed.
tbs_status_t kesto_db_create_def_scope();
tbs_status_t kesto_db_get_def_scope_gn(uint32_t* gn);
tbs_status_t kesto_db_create_lr_scope(const tbs_oid_t* oid, uint32_t gn, const char* name);
tbs_status_t kesto_db_get_lr_scope_gn(const tbs_oid_t* oid, uint32_t* gn);
tbs_status_t kesto_db_get_lr_scope_gn_name(const char* name, uint32_t* gn);
tbs_status_t kesto_db_get_ver_scope(uint32_t vob_dbid, uint32_t node, tbs_oid_t* scope, uint32_t* gn);
tbs_status_t kesto_db_get_ver_scope_oid(uint32_t vob_dbid, const tbs_oid_t* oid, tbs_oid_t* scope, uint32_t* gn);
tbs_status_t kesto_db_get_lr_scopes(bool with_first, std::vector<kesto_scope_t>* list);
tbs_status_t kesto_db_get_scope_by_name(const char* name, kesto_scope_t* out);
tbs_status_t kesto_db_create_vns_view(const tbs_uuid_t* view_uuid, uint32_t gn);
tbs_status_t kesto_db_set_vns_view_gn(uint32_t gn);
tbs_status_t kesto_db_get_vns_view_gn(uint32_t* gn);
tbs_status_t kesto_db_mark_dir_ent_remove(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_elem, const tbs_oid_t* oid,
                                          const char* name);
tbs_status_t kesto_db_begin_lr_scope_update(const tbs_oid_t* oid, uint32_t gn);
tbs_status_t kesto_db_begin_lr_scope_update_empty(const tbs_oid_t* oid, uint32_t gn);
// removed holds the names removed only once the transaction has ended.
tbs_status_t kesto_db_end_lr_scope_update(const tbs_oid_t* oid, uint32_t gn,
                                          std::vector<kxa_removed_name>* removed = nullptr);
tbs_status_t kesto_db_end_lr_scope_load(const tbs_oid_t* oid, uint32_t gn, bool set_gn, bool restore_saved);
tbs_status_t kesto_db_is_lr_scope_empty(const tbs_oid_t* oid, bool* empty);
tbs_status_t kesto_db_begin_def_scope(uint32_t gn);
tbs_status_t kesto_db_end_def_scope(uint32_t gn, std::vector<kxa_removed_name>* removed = nullptr);
tbs_status_t kesto_db_begin_def_scope_vob_update(const tbs_uuid_t* vob, uint32_t gn);
tbs_status_t kesto_db_end_def_scope_vob_update(const tbs_uuid_t* vob, uint32_t gn);
tbs_status_t kesto_db_begin_def_scope_vob_load(const tbs_uuid_t* vob, uint32_t gn);
tbs_status_t kesto_db_end_def_scope_vob_load(const tbs_uuid_t* vob, uint32_t gn);
tbs_status_t kesto_db_is_def_scope_vob_empty(const tbs_uuid_t* vob, bool* empty);
tbs_status_t kesto_db_scope_get_versions(const tbs_oid_t* oid, std::vector<kxa_scope_version>* list);
tbs_status_t kesto_db_scope_get_elements(const tbs_oid_t* oid, std::vector<kxa_scope_element>* list);
tbs_status_t kesto_db_delete_lr_scope(const tbs_oid_t* oid);
tbs_status_t kesto_db_remove_lr_scope(const tbs_oid_t* oid, bool del, const tbs_oid_t* target);
tbs_status_t kesto_db_cleanup_vns_recs(bool all);
tbs_status_t kesto_db_mark_lr_scope_removed(const tbs_oid_t* oid, uint16_t* was = nullptr);
tbs_status_t kesto_db_unmark_lr_scope_removed(const tbs_oid_t* oid, uint16_t was);
tbs_status_t kesto_db_get_removed_lr_scopes(std::vector<kesto_scope_t>* list);

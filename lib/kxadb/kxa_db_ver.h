// Versioned objects of the VOBs a view has loaded: elements, versions (file
// and directory versions) and symbolic links, each one VNS_DB_OBJ record plus
// the record of its kind, named within the VOB by a node id from the VOB's
// node counter. Their creation, look-ups by node id and by oid, attributes,
// flags (stale versions, checked-out elements, validated names), the link of
// a version to its element, the VOB's root directory, and the clean-up of
// elements left without versions.
//
// Every operation runs inside the caller's transaction (kxa_db.h); readers
// assert one, writers a write transaction. A VOB dbid argument is a view dbid:
// 0 gives TBS_ST_NOT_FOUND and a value without bit 31 TBS_ST_VIEW_UNKNOWN_ERR,
// before anything else. Lookups that find nothing give TBS_ST_NOT_FOUND
// silently; engine failures are reported and give TBS_ST_VIEW_UNKNOWN_ERR.
// Output pointers may be null unless a contract says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// Kinds of versioned objects: elements, versions (directory versions among
// them) and symbolic links (VOB_MTYPE_SLINK).
inline constexpr bool kxa_vns_is_elem(vob_mtype_t kind) {
    return kind == VOB_MTYPE_DIR_ELEM || kind == VOB_MTYPE_FILE_ELEM;
}
inline constexpr bool kxa_vns_is_ver(vob_mtype_t kind) {
    return kind == VOB_MTYPE_DIR_VERSION || kind == VOB_MTYPE_FILE_VERSION || kind == VOB_MTYPE_FILE_VERSION_2;
}

// Found, but stale (a stale version, a name awaiting confirmation).
inline constexpr tbs_status_t KXA_ST_STALE = TBS_ST_OK_WITH_EXCEPTION;

// --- Look-ups by node id ---------------------------------------------------------
// By the record's key (VOB address, node id): 0 with *found 0 when there is no
// record, TBS_ST_NOT_FOUND when the key names a record of another type, else
// *found 1 and the record's address (which is then the current record).
tbs_status_t kxa_db_obj_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr, vob_mtype_t* kind);
tbs_status_t kxa_db_elem_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr);
tbs_status_t kxa_db_ver_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr);
tbs_status_t kxa_db_slink_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr);
tbs_status_t kxa_db_dir_ver_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr);

// --- Look-ups by oid ---------------------------------------------------------------
// Node id and kind of the object with the oid in the VOB (address);
// TBS_ST_NOT_FOUND and node id 0 when there is none. Reader.
tbs_status_t kxa_db_vns_obj_lookup(const tbs_oid_t* oid, DB_ADDR vob, uint32_t* node, vob_mtype_t* kind);
// As kxa_db_vns_obj_lookup by VOB dbid: TBS_ST_NOT_FOUND only when there is
// no such object, an engine failure TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t kxa_db_lookup_obj_oid(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node, vob_mtype_t* kind);
// The element with the oid; an object of another kind gives TBS_ST_NOT_FOUND.
tbs_status_t kxa_db_vns_elem_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node);
// The version with the oid; a stale one gives TBS_ST_OK_WITH_EXCEPTION with its
// node id, another kind TBS_ST_NOT_FOUND.
tbs_status_t kxa_db_vns_ver_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node);
// The symbolic link with the oid; an object of another kind gives
// TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t kxa_db_vns_slink_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node);

// --- Creation (writers) -------------------------------------------------------------
// A VNS_DB_OBJ under the next node id of the VOB (address; not a DB_VOB:
// TBS_ST_ESTALE); an oid the VOB holds already gives TBS_ST_EEXIST.
tbs_status_t kxa_db_create_vns_obj(const tbs_oid_t* oid, const tbs_fstat_db_s* fstat, DB_ADDR vob, vob_mtype_t kind,
                                   uint32_t* node);
// An element; for an element the VOB holds already only its checked-out flag
// is set (and the checkout key stored with flag 1).
tbs_status_t kxa_db_create_vns_elem(uint32_t vob_dbid, const tbs_oid_t* elem_oid, const tbs_timeval_t* time,
                                    const tbs_fstat_db_s* fstat, vob_mtype_t kind, int checkedout, uint32_t* node);
// A version (not stale), joined to its element when the VOB holds that
// element; it then reports the element's node id as its inode number.
tbs_status_t kxa_db_create_ver_rec(DB_ADDR vob, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid, vob_mtype_t kind,
                                   const tbs_timeval_t* time, const tbs_fstat_db_s* fstat, uint32_t* node);

// --- Attributes (readers) -----------------------------------------------------------
// Kind, oid and the stored file status (type, mode, inode number, times; the
// rest zero).
tbs_status_t kxa_db_get_obj_info(DB_ADDR vob, uint32_t node, vob_mtype_t* kind, tbs_oid_t* oid, tbs_fstat_db_s* fstat);
tbs_status_t kxa_db_obj_get_mtype(uint32_t vob_dbid, uint32_t node, vob_mtype_t* kind);
// A version's attributes with its size, fourth word and time, and its element's
// checked-out flag and oid; a version without element gives TBS_ST_NOT_FOUND.
tbs_status_t kxa_db_get_ver_vstat(uint32_t vob_dbid, uint32_t node, tbs_oid_t* oid, vob_mtype_t* kind,
                                  tbs_timeval_t* time, tbs_fstat_db_s* fstat, int* checkedout, tbs_oid_t* elem_oid);
// As kxa_db_get_ver_vstat, with the first name of the version into name
// (name_size bytes; TBS_ST_ENAMETOOLONG when it does not fit); the element is
// asked for only with elem_oid or checkedout.
tbs_status_t kxa_db_get_ver_info(uint32_t vob_dbid, uint32_t node, size_t name_size, tbs_oid_t* oid, vob_mtype_t* kind,
                                 int* checkedout, tbs_timeval_t* time, char* name, tbs_fstat_db_s* fstat,
                                 tbs_oid_t* elem_oid);
// The element of a version: node id, oid, file status, checked-out flag.
tbs_status_t kxa_db_get_ver_elem_info(uint32_t vob_dbid, uint32_t ver_node, uint32_t* elem_node, tbs_oid_t* elem_oid,
                                      tbs_fstat_db_s* elem_fstat, int* checkedout);
tbs_status_t kxa_db_get_vns_elem_info(uint32_t vob_dbid, uint32_t elem_node, tbs_oid_t* oid, vob_mtype_t* kind,
                                      int* checkedout, tbs_timeval_t* time, tbs_fstat_db_s* fstat);
// A link's oid, time, first name (into name) and target text (into target),
// each buffer size bytes (TBS_ST_ENAMETOOLONG when a text and its terminator do
// not fit); the file status's size is the target's length.
tbs_status_t kxa_db_get_slink_info(uint32_t vob_dbid, uint32_t node, size_t size, tbs_oid_t* oid, tbs_timeval_t* time,
                                   char* name, char* target, tbs_fstat_db_s* fstat);
// The VOB's root directory version: oid, checked-out flag, time, file status
// and the scope of its name; TBS_ST_NOT_FOUND without a root.
tbs_status_t kxa_db_get_root_dir_info(uint32_t vob_dbid, tbs_oid_t* oid, int* checkedout, tbs_timeval_t* time,
                                      tbs_fstat_db_s* fstat, tbs_oid_t* scope, uint32_t* gn);

// --- Flags and links ------------------------------------------------------------------
tbs_status_t kxa_db_ver_set_stale(uint32_t vob_dbid, uint32_t node, int stale);   // writer
tbs_status_t kxa_db_ver_get_stale(uint32_t vob_dbid, uint32_t node, int* stale);  // reader
// The element of node (itself, or a version's element): its checked-out flag
// and, when oid is given, the oid recorded with the checkout. Writer.
tbs_status_t kxa_db_elem_set_checkedout(uint32_t vob_dbid, uint32_t node, const tbs_oid_t* oid, int checkedout);
tbs_status_t kxa_db_elem_get_checkedout(uint32_t vob_dbid, uint32_t node, tbs_oid_t* oid, int* checkedout);
// Sets the validated flag of every name of the object (for an element, of
// each of its versions); 0 also marks those versions stale and invalidates
// what their directories hold. Writer.
tbs_status_t kxa_db_obj_set_validated(uint32_t vob_dbid, uint32_t node, int validated);
// The oids of the directory versions whose records kxa_db_obj_set_validated(0)
// of node changes: those holding the names it marks, and each directory
// version among the objects (its own names and read mark). Reader.
tbs_status_t kxa_db_obj_forget_dirs(uint32_t vob_dbid, uint32_t node, std::vector<tbs_oid_t>* dirs);
// The validated flag of the object's first name (an element: of its first
// version's). Reader.
tbs_status_t kxa_db_obj_get_validated(uint32_t vob_dbid, uint32_t node, int* validated);
// Makes the object report `reported` as its inode number. Writer.
tbs_status_t kxa_db_obj_update_nodeid(uint32_t vob_dbid, uint32_t node, uint32_t reported);
tbs_status_t kxa_db_ver_get_elem(uint32_t vob_dbid, uint32_t ver_node, uint32_t* elem_node);  // reader
tbs_status_t kxa_db_elem_get_ver(uint32_t vob_dbid, uint32_t elem_node, uint32_t* ver_node);  // reader; first version
// The directory version holding the first name of a version or link (0 for a
// VOB root); that name's record and address when asked. Reader.
tbs_status_t kxa_db_ver_get_parent(uint32_t vob_dbid, uint32_t node, uint32_t* parent, dir_ver_ent* name,
                                   DB_ADDR* name_addr);
// The element of the directory holding the object (0 at the root).
tbs_status_t kxa_db_obj_get_parent_elem(uint32_t vob_dbid, uint32_t node, uint32_t* elem_node);
// Records node (0: none) as the VOB's root directory version. Writer.
tbs_status_t kxa_db_add_vob_root_dir(uint32_t vob_dbid, uint32_t node);
// The root node id and its name's scope generation number; a VOB without a
// root gives TBS_ST_NOT_FOUND (root 0). Reader.
tbs_status_t kxa_db_get_vob_root_dir(uint32_t vob_dbid, uint32_t* root, uint32_t* gn);
// 1 when the VOB has a root directory version that is not stale, else 0.
int kxa_db_vob_has_root_dir(uint32_t vob_dbid);
// Whether the element (address) has no version left.
tbs_status_t kxa_db_elem_is_unused(DB_ADDR elem, int* unused);
// Deletes an element (address) and its object.
tbs_status_t kxa_db_remove_one_unused_elem(DB_ADDR elem);
// Deletes every element without versions. Writer.
tbs_status_t kxa_db_cleanup_unused_elem();

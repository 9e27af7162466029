// The name cache: which object a name in a directory version selects in
// this view, with the name's state bits and the load rule that chose it.
// An uncached name is resolved from the directory-read cache, the view
// database's own link for the name and the VOB's directory as the metadata
// layer reports it; cm_name decides between the view-private object, the
// version selected for the element, and nothing. Negative answers are
// cached as entries whose target is the VOB object. Walked upwards, the
// entries give an object's parent and its path in the VOB.
//
// Every function expects the caller to hold ns_lock. A name_entry* that
// comes back is held once (the entry's count and one reference on its
// target); lookup_nep_free gives both back. An obj_entry* that comes back
// carries one reference for the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ns/cache/ns_obj.h"

// Name-state bits (view_name_state_t).
enum : uint32_t {
    VIEW_NAME_STATE_FROM_VIEW = 0x1,
    VIEW_NAME_STATE_NO_VERSION = 0x2,  // with 0x8 and 0x100000: no version selected (TBS_ST_NO_VERSION_SELECTED)
    VIEW_NAME_STATE_NONE = 0x4,        // with 0x100: the name does not exist (TBS_ST_ENOENT)
    VIEW_NAME_STATE_NO_VERSION2 = 0x8,
    VIEW_NAME_STATE_CHECKEDOUT = 0x20,
    VIEW_NAME_STATE_NOT_FOUND = 0x100,
    VIEW_NAME_STATE_ECLIPSED = 0x200,
    VIEW_NAME_STATE_NO_OBJECT = 0x400,
    VIEW_NAME_STATE_WHITE_OUT = 0x800,
    VIEW_NAME_STATE_IN_VIEW_DB = 0x1000,
    VIEW_NAME_STATE_IN_VOB = 0x2000,
    VIEW_NAME_STATE_HM = 0x4000,       // a history-mode (version-extended) name
    VIEW_NAME_STATE_HM_SKIP = 0x8000,  // passed over when a version's parent directory is sought
    VIEW_NAME_STATE_NO_VERSION3 = 0x100000,
    VIEW_NAME_STATE_HIJACKED = 0x200000,
    VIEW_NAME_STATE_NOT_VISIBLE = 0x10010E,
    // The bits the view database stores or reports for a link.
    VIEW_NAME_STATE_DB_BITS = 0x201C20,
};

// Flag bits of name_entry.
enum : uint16_t {
    NAME_FLAG_USED = 0x1,   // used since the last eviction pass
    NAME_FLAG_FOUND = 0x2,  // made or found again by lookup_add
};

struct name_entry {
    name_entry* hash_next;
    name_entry* dir_next;  // next in dir->name_list
    obj_entry* dir;        // one reference for the entry's whole life
    name_entry* ver_next;  // next in ver->parent_list
    obj_entry* ver;        // the target; the VOB object for a not-found name
    uint32_t sessions[2];  // 0xFFFFFFFF: none
    uint32_t state;
    uint32_t rule;
    int16_t ref_cnt;
    uint16_t flags;
    char name[1];  // NUL-terminated, allocated to its length
};

// What one entry counts against name_max, beside its name's length.
inline constexpr uint32_t NAME_ENTRY_SIZE = 41;
inline constexpr uint32_t NAME_HASH_SIZE = 4093;

struct lookup_cache_stats_t {
    uint32_t requests;
    uint32_t hits;
    uint32_t missbh;  // misses answered from the directory-read cache
    uint32_t size;
    uint32_t count;
    uint32_t flushes;
    uint32_t ejects;
};
extern lookup_cache_stats_t lookup_cache_stats;
extern uint32_t name_max;

// The status of a negative state (one with a bit of 0x10010E): TBS_ST_ENOENT or
// TBS_ST_NO_VERSION_SELECTED.
tbs_status_t lookup_state_status(uint32_t state);
inline bool lookup_state_negative(uint32_t state) { return (state & VIEW_NAME_STATE_NOT_VISIBLE) != 0; }

uint32_t lookup_hash_name(uint32_t dbid, const char* name);
// Gives back a held entry: its count must be positive.
void lookup_nep_free(name_entry* nep);

// Resolves name in the directory version dir (cache, directory-read cache,
// view database, metadata layer, then cm_name). Null with *status set.
name_entry* lookup_cm_name(obj_entry* dir, const char* hm_name, const char* name, tbs_status_t* status);
// Decides which object the name shows (dir a CACHE_VER_OBJ), brings the view
// database's checkout link up to date and caches the answer (rule 0).
// elem_dbid and view_dbid are 0 for none.
name_entry* cm_name(obj_entry* dir, const char* hm_name, const char* name, uint32_t elem_dbid, uint32_t view_dbid,
                    uint32_t state, tbs_status_t* status);
// The object a name selects, for the driver's look-ups; *state gets the
// entry's state and *flag its flag 0x2. "", "." and ".." give TBS_ST_EINVAL.
obj_entry* lookup_name(obj_entry* dir, const char* name, uint32_t* state, int* flag, tbs_status_t* status);
// A cached history-mode name only (TBS_ST_VIEW_UNKNOWN_ERR when not cached).
obj_entry* lookup_hm_name(obj_entry* dir, const char* name, tbs_status_t* status);
// The parent directory; *flag its entry's flag 0x2.
obj_entry* lookup_dot_dot(obj_entry* obj, int hm, int* flag, tbs_status_t* status);
// The entry naming obj in its parent, with obj's path below the VOB root in
// path (path_len bytes). TBS_ST_DIR_NOT_SELECTED when there is no parent path,
// TBS_ST_ENAMETOOLONG when the path does not fit.
name_entry* lookup_parent(obj_entry* obj, char* path, size_t path_len, int no_cache, tbs_status_t* status);
// The object's path in the view ("/" and its path below the VOB root) into
// path, and for a version reached through history-mode names the
// version-extended part into ext_path (len and ext_len bytes). A zero size does
// nothing; hm gives TBS_ST_VIEW_UNKNOWN_ERR; TBS_ST_NOT_FOUND for an object
// without a path, TBS_ST_ENAMETOOLONG when a path does not fit.
tbs_status_t lookup_gpath(obj_entry* obj, int hm, size_t len, char* path, size_t ext_len, char* ext_path);
// The object obj's name selects now.
obj_entry* lookup_revalidate(obj_entry* obj, tbs_status_t* status);
// The VOB's root directory as the view selects it (warp 0 or 2) or its root
// element (warp 1, *flag 1); another warp gives TBS_ST_EINVAL.
obj_entry* lookup_root_ext(view_vob* vob, int warp, int* flag, uint32_t* state, tbs_status_t* status);

// Keep the caches in step after the view database linked (obj may be null
// for a name without object) or unlinked a view-private name.
void lookup_view_add(obj_entry* dir, const char* name, obj_entry* obj, uint32_t state, uint32_t cookie, uint32_t dbid);
void lookup_view_rm(obj_entry* dir, const char* name, uint32_t state);
// Drops the cached entries of the name and marks both halves of the
// directory's listing incomplete for it.
void lookup_invalidate(obj_entry* dir, const char* name);
// The same for the directory of that oid; for an element, for each of its
// cached versions.
void lookup_invalidate_oid(view_vob* vob, const tbs_oid_t* oid, const char* name);
// Drops every not-found name of the VOB.
void lookup_invalidate_not_found(view_vob* vob);
// Drops the names of the object and those looked up in it (with hm_only,
// the history-mode ones), and its directory-read root. Every entry dropped
// must be unheld.
void lookup_flush_names2obj(obj_entry* obj, int hm_only);

// Sets the capacity: 0.
tbs_status_t lookup_cache_init(uint32_t capacity);
// The cache must be empty already: its entries go with their objects.
void lookup_cache_flush();

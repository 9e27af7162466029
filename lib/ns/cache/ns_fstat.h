// The attribute cache: the file status of cached objects in a list of
// recent use bounded by a byte capacity, the attribute record the driver
// receives, and each VOB's LVUT, a timestamp that moves whenever a cached
// object of the VOB changes or is dropped.
//
// Every function expects the caller to hold ns_lock.
#pragma once

#include <cstdint>

#include "lib/ns/cache/ns_obj.h"
#include "lib/tavo/xdr_view.h"

struct fstat_entry {
    obj_entry* obj;  // null while being recycled
    tbs_fstat_db_s fstat;
    fstat_entry* next;  // towards the least recently used
    fstat_entry* prev;
};

// What one entry counts against the capacity.
inline constexpr uint32_t FSTAT_ENTRY_SIZE = 160;

struct fstat_cache_stats_t {
    uint32_t requests;
    uint32_t hits;
    uint32_t size;
    uint32_t count;
    uint32_t flushes;
    uint32_t ejects;
};
extern fstat_cache_stats_t fstat_cache_stats;
extern uint32_t fstat_max;

// LVUT reasons, each counted in lvut_stats.
enum {
    LVUT_OBJ_REMOVED = 0,       // "cached objects removed"
    LVUT_OBJ_UPDATED = 1,       // "cached objects updated"
    LVUT_NONCACHED_UPDATE = 2,  // "non-cached objects updated"
    LVUT_VOB_FLUSHED = 3,       // "vob was flushed"
    LVUT_REASONS = 4
};
extern uint32_t lvut_stats[LVUT_REASONS];

// Empties the list and sets the capacity: 0.
tbs_status_t fstat_cache_init(uint32_t capacity);
// Makes sure the object's attributes are cached and most recent: 0, TBS_ST_ERR
// when a VOB object's attributes cannot be had, the view database's status for
// a view-private object, TBS_ST_VIEW_UNKNOWN_ERR without an entry or for an
// unexpected kind.
tbs_status_t fstat_get(obj_entry* obj);
// The driver's attribute record of the object; hm nonzero presents it as in
// the version-extended name space. Outside it, an element's cover lays its
// attributes over the object's.
tbs_status_t fstat_vstat(obj_entry* obj, int hm, view_vstat_t* vstat);
// Stores new attributes (making the entry when needed; without memory the
// object is left without attributes) and makes them the most recent.
void fstat_cache_update_obj(obj_entry* obj, const tbs_fstat_db_s* fstat);
void fstat_flush(obj_entry* obj);
void fstat_cache_flush();
// Advances the VOB's LVUT, unless obj is a view-private object.
void fstat_update_lvut(view_vob* vob, obj_entry* obj, int reason);

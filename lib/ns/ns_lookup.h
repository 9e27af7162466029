// The name cache: which object a name in a directory selects in this view.
// Only what the object cache and the locate layer call exists yet; nothing
// is cached, so each call has nothing to drop.
//
// Every function expects the caller to hold ns_lock.
#pragma once

#include <cstdint>

#include "lib/ns/ns_obj.h"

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

// Sets the capacity: 0.
tbs_status_t lookup_cache_init(uint32_t capacity);
// The cache must be empty already: its entries go with their objects.
void lookup_cache_flush();
// Drops the names of the object and those looked up in it (with hm_only,
// the version-extended ones), and its directory-read root.
void lookup_flush_names2obj(obj_entry* obj, int hm_only);
// Drops every not-found name of the VOB.
void lookup_invalidate_not_found(view_vob* vob);
// Drops the name in the directory of that oid.
void lookup_invalidate_oid(view_vob* vob, const tbs_oid_t* oid, const char* name);
// The object the object's name selects now, with one reference; null with
// *status set.
obj_entry* lookup_revalidate(obj_entry* obj, tbs_status_t* status);

/*
 * Initialization only records the capacity and the invalidation calls do nothing; a flush asserts
 * that size and count are still zero, and revalidation returns the given object with one more
 * reference.
 */
#include "lib/ns/ns_lookup.h"

#include "lib/ks/thread/pfm.h"

lookup_cache_stats_t lookup_cache_stats;
uint32_t name_max;

tbs_status_t lookup_cache_init(uint32_t capacity)
{
    name_max = capacity;
    return 0;
}

void lookup_cache_flush()
{
    PFM_ASSERT(lookup_cache_stats.size == 0 && lookup_cache_stats.count == 0);
}

void lookup_flush_names2obj(obj_entry* /*obj*/, int /*hm_only*/) {}

void lookup_invalidate_not_found(view_vob* /*vob*/) {}

void lookup_invalidate_oid(view_vob* /*vob*/, const tbs_oid_t* /*oid*/, const char* /*name*/) {}

obj_entry* lookup_revalidate(obj_entry* obj, tbs_status_t* status)
{
    obj_inc_ref(obj);
    *status = 0;
    return obj;
}

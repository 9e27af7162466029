/*
 * Records the capacity at initialization and, on a flush, asserts that size and count are zero.
 */
#include "lib/ns/ns_readdir.h"

#include "lib/ks/thread/pfm.h"

readdir_cache_stats_t readdir_cache_stats;
uint32_t readdir_max;

tbs_status_t readdir_cache_init(uint32_t capacity)
{
    readdir_max = capacity;
    return 0;
}

void readdir_cache_flush()
{
    PFM_ASSERT(readdir_cache_stats.size == 0 && readdir_cache_stats.count == 0);
}

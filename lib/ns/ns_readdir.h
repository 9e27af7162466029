// The directory-read cache: the listings of cached directories. Only what
// the object cache calls exists yet.
//
// Every function expects the caller to hold ns_lock.
#pragma once

#include <cstdint>

#include "lib/ns/ns_obj.h"

struct readdir_cache_stats_t {
    uint32_t requests;
    uint32_t hits;
    uint32_t size;
    uint32_t count;
    uint32_t flushes;
    uint32_t ejects;
};
extern readdir_cache_stats_t readdir_cache_stats;
extern uint32_t readdir_max;

// Empties the list of recent use and sets the capacity: 0.
tbs_status_t readdir_cache_init(uint32_t capacity);
// Disposes of every listing; the cache is empty afterwards.
void readdir_cache_flush();

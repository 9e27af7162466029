// The slot through which the test library (lib/ns/testing) answers
// KXAgent_Metadata's questions in place of the view database, and comes in
// where an update listener's invalidation, or the view's, has gone out, and
// where a forget waits for a directory read. Empty
// in a program, where each question pays one load of it; no program includes
// this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/ns/metadata/ns_metadata.h"

namespace ns_metadata_test_slots {

// The stand-ins of metadata, lookup_obj, bindroot and readdir_obj; an empty
// one leaves its question to the view database.
struct stand_ins {
    std::function<tbs_status_t(const tbs_uuid_t*, uint32_t*, uint32_t*, kesto_vstat_t*)> metadata;
    std::function<tbs_status_t(const tbs_uuid_t*, uint32_t*, uint32_t*, const char*, uint32_t*, uint32_t*,
                               kesto_vstat_t*)>
        lookup_obj;
    std::function<tbs_status_t(const tbs_uuid_t*, uint32_t*, uint32_t*, kesto_vstat_t*)> bindroot;
    std::function<tbs_status_t(const tbs_uuid_t*, uint32_t, std::vector<kxa_sub_ver_entry>*)> readdir_obj;
    // Called with (VOB, directory oid, name) once an update listener's
    // invalidation of an object and its name has gone to the caches and the
    // driver, and with three nulls once the view's has (not queued), ns_lock
    // let go: a test's reader comes in there.
    std::function<void(const tbs_uuid_t*, const tbs_oid_t*, const char*)> invalidated;
    // Called when a forget of the view database finds a directory whose
    // records it changes being read from the server, before it waits for the
    // read: a test lets the read go on there.
    std::function<void()> forget_waits;
};
extern constinit std::atomic<const stand_ins*> installed;

// What the end of the process takes: the forgets owed in memory (what the
// view storage holds of them stays).
void lose_owed_forgets();

}  // namespace ns_metadata_test_slots

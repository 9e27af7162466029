// The slot through which the test library (lib/ns/testing) answers
// KXAgent_Metadata's questions in place of the view database. Empty in a
// program, where each question pays one load of it; no program includes this
// header.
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
};
extern constinit std::atomic<const stand_ins*> installed;

}  // namespace ns_metadata_test_slots

// Test set-up of symbolic links in a VOB of the view database: links stored
// as the server reports them, and the metadata layer's name look-ups
// answered from the stored versions and links alike.
#pragma once

#include <cstdint>
#include <string>

#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/testing/ns_testing.h"

namespace ns_testing {

// A symbolic link numbered n (its oid) entered as name -> target in the
// directory version parent of the VOB record vob_dbid: its node, or 0 after
// a failure (the test fails too).
uint32_t add_symlink(uint32_t vob_dbid, uint32_t parent, uint32_t n, const std::string& name,
                     const std::string& target);

// Answers KXAgent_Metadata::lookup_obj from the view database: a version or
// a link of the directory, 20002 for a name it lacks, the VOB root for
// directory 1 and an empty name.
ns_testing::lookup_obj_fn stored_names_lookup(uint32_t vob_dbid);

}  // namespace ns_testing

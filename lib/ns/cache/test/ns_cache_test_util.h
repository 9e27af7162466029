// Test set-up of the name-space caches: ns_lock held, the caches sized
// afresh, VOB entries of the test's own, objects made as the locate layer
// makes them, and the metadata layer answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/testing/ns_testing.h"

namespace ns_testing {

using kxa_vns_testing::oid;
// The uuid of the VOB whose record kxa_vns_testing::make_vob(n) makes.
tbs_uuid_t vob_uuid(uint32_t n);
// A file status of the type and mode with distinct times.
tbs_fstat_db_s fstat_of(tbs_ftype_t type, uint32_t mode, uint32_t nlink = 1, int64_t size = 0);

// Answers KXAgent_Metadata::metadata from a table by dbid (1001 for a
// dbid it lacks) for as long as it lives.
class MetadataTable {
public:
    MetadataTable();
    ~MetadataTable();
    MetadataTable(const MetadataTable&) = delete;
    MetadataTable& operator=(const MetadataTable&) = delete;

    void set(uint32_t dbid, vob_mtype_t mtype, const tbs_oid_t& obj_oid, const tbs_oid_t& elem_oid,
             const tbs_fstat_db_s& fstat, bool checked_out = false);
    int calls = 0;

private:
    std::map<uint32_t, kesto_vstat_t> table_;
    ns_testing::metadata_fn previous_;
};

// Holds ns_lock and sizes the caches; at the end every object of the two
// VOBs is flushed and the object and attribute caches must be empty.
class NsCache : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An object of vob_ (one reference) as obj_alloc makes it.
    obj_entry* make(uint32_t dbid, vob_mtype_t mtype, uint32_t oid_number);
    // A version (one reference) on elem's version list, holding elem.
    obj_entry* version_of(obj_entry* elem, uint32_t dbid, vob_mtype_t mtype, uint32_t oid_number);

    view_vob vob_{};
    view_vob other_{};

private:
    tvthread_lock_guard* hold_ = nullptr;
};

}  // namespace ns_testing

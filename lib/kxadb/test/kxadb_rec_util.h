// Test set-up of the record operations: a started view database with a write
// transaction open, identifiers and file statuses made up by number, VOBs
// and inodes made through the operations under test, and readings of the
// records from inside the transaction.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

namespace kxadb_testing {

// Identifiers that differ by n (n is in their first and last bytes).
tbs_uuid_t test_uuid(uint32_t n);
tbs_oid_t test_oid(uint32_t n);
// The file status of a new object of the type: mode 0777, owner and group
// the don't-care identity, times 1000.5.
tbs_fstat_db_s test_fstat(tbs_ftype_t type);
// Records of a type, counted inside the open transaction.
long count_of(int type);
// What the engine's checker finds in the open database, one line each.
std::string engine_damage();

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Commits the open transaction and begins another write transaction.
    void commit();
    // Ends the open transaction (the test runs its own afterwards).
    void end_transaction();
    // A VOB record of test_uuid(n) named ":".
    uint32_t make_vob(uint32_t n);
    // An inode of test_oid(n) in the VOB; directories get their directory
    // record, link count 1 and size 89, as a new view-private directory has.
    uint32_t make_inode(uint32_t vob, uint32_t n, tbs_ftype_t type, vob_mtype_t kind = 19);

    ViewStorage storage_;
    bool open_ = false;
};

}  // namespace kxadb_testing

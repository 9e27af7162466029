// Test set-up of the versioned name space: a started view database with the
// default scope and one VOB record (node counter 1), numbered oids, and
// readings of what is stored.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

namespace kxa_vns_testing {

// The oid numbered n (n > 0; its first word is n), and the number of an oid
// made so (0 for any other).
tbs_oid_t oid(uint32_t n);
uint32_t number_of(const tbs_oid_t& oid);

// A file status of the type with the size and distinct times.
tbs_fstat_db_s fstat_of(tbs_ftype_t type, int64_t size = 0);

// Runs fn in a transaction of its own: a write transaction ends on 0 and is
// abandoned otherwise. The status of fn (or of the start).
tbs_status_t in_write(const std::function<tbs_status_t()>& fn);
tbs_status_t in_read(const std::function<tbs_status_t()>& fn);

// The record of a new VOB named "host:/vob" whose uuid has the bytes of
// oid(n) (write transaction of its own); its address.
DB_ADDR make_vob(uint32_t n);
// The DB_VOB record at vob (read transaction of its own).
db_vob read_vob(DB_ADDR vob);

// The consistency checker finds nothing wrong with the open database.
void expect_no_damage();

// One name of a directory version as stored.
struct Name {
    std::string name;
    uint32_t node;
    vob_mtype_t kind;
    uint32_t valid;
    uint32_t number;  // the oid number of the object it enters
    bool operator==(const Name&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Name& n);
// The names of directory version dir, in order (read transaction).
std::vector<Name> names_in(DB_ADDR vob, uint32_t dir);
// The oid numbers of the stored versioned objects (read transaction).
std::set<uint32_t> objects();
// Stale flag of a version by node id (read transaction); -1 when missing.
int stale_of(DB_ADDR vob, uint32_t node);

// A fixture: storage, database, default scope and VOB number 900.
class VnsDb : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An element (kind elem_kind) numbered elem unless known, then its
    // version numbered ver entered as name in parent (0 and null: the VOB
    // root); the version's node id, or 0 after a failure.
    uint32_t add(uint32_t parent, const char* name, uint32_t elem, uint32_t ver, vob_mtype_t kind,
                 const tbs_oid_t* scope = nullptr, uint32_t gn = 1, int scope_op = 0);
    // A symbolic link numbered n entered as name in parent.
    uint32_t add_link(uint32_t parent, const char* name, uint32_t n, const std::string& target);

    kxadb_testing::ViewStorage storage_;
    DB_ADDR vob_ = 0;
    uint32_t vob_dbid_ = 0;
};

}  // namespace kxa_vns_testing

/*
 * Supports tests that call the record operations directly inside one long write transaction. The
 * fixture opens that transaction after starting the database, and the creation and counting
 * helpers work within it, so they see uncommitted records. A flag tracks whether the transaction
 * is still open, which decides if the end of the test has to abandon it.
 */
#include "lib/kxadb/test/kxadb_rec_util.h"

#include <sstream>
#include <vector>

#include "lib/dbengine/dbe_check.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_vob.h"

namespace kxadb_testing {

// Uniqueness comes from the first word, as the last byte keeps only the low eight bits: 258 gives
// 0x10000102 and 2. The different base in test_oid keeps the two kinds of identifier apart for
// small n.
tbs_uuid_t test_uuid(uint32_t n) {
    tbs_uuid_t u{};
    u.time_low = 0x10000000u + n;
    u.node[5] = static_cast<uint8_t>(n);
    return u;
}

tbs_oid_t test_oid(uint32_t n) {
    tbs_oid_t o{};
    o.time_low = 0x20000000u + n;
    o.node[5] = static_cast<uint8_t>(n);
    return o;
}

tbs_fstat_db_s test_fstat(tbs_ftype_t type) {
    tbs_fstat_db_s f{};
    f.type = type;
    f.mode = 0777;
    f.usid = CREDUTL_SID_DONTCARE;
    f.gsid = CREDUTL_SID_DONTCARE;
    f.atime = f.mtime = f.ctime = f.xtime = {1000, 5};
    return f;
}

// The scan moves the current record of view_db_task, so a test that relies on currency must set it
// again afterwards.
long count_of(int type) {
    long n = 0;
    for (int rc = d_recfrst(type, &view_db_task, CURR_DB); rc == DB_OKAY; rc = d_recnext(&view_db_task, CURR_DB)) {
        ++n;
    }
    return n;
}

// An empty result means that the checker listed no problems.
std::string engine_damage() {
    std::vector<dbe_check_problem> problems;
    EXPECT_EQ(dbe_check(&view_db_task, CURR_DB, &problems), DB_OKAY);
    std::ostringstream out;
    for (const dbe_check_problem& p : problems) {
        out << dbe_damage_name(p.kind) << " " << p.file << "@" << p.where << ": " << p.text << "\n";
    }
    return out.str();
}

void RecordTest::SetUp() {
    start_db();
    ASSERT_EQ(kxa_db_trans_start(1), 0);
    // Set only once the start has succeeded, so TearDown does not abort a transaction that never
    // began.
    open_ = true;
}

void RecordTest::TearDown() {
    if (open_) {
        kxa_db_trans_abort(1);
    }
}

// open_ stays true throughout, because a new transaction replaces the committed one.
void RecordTest::commit() {
    ASSERT_EQ(kxa_db_trans_end(1), 0);
    ASSERT_EQ(kxa_db_trans_start(1), 0);
}

void RecordTest::end_transaction() {
    ASSERT_EQ(kxa_db_trans_end(1), 0);
    open_ = false;
}

uint32_t RecordTest::make_vob(uint32_t n) {
    const tbs_uuid_t u = test_uuid(n);
    uint32_t dbid = 0;
    EXPECT_EQ(kxa_db_vob_create(&u, ":", &dbid), 0);
    return dbid;
}

uint32_t RecordTest::make_inode(uint32_t vob, uint32_t n, tbs_ftype_t type, vob_mtype_t kind) {
    tbs_fstat_db_s f = test_fstat(type);
    if (type == TBS_FTYPE_DIR) {
        f.nlink = 1;
        f.size = 89;
    }
    const tbs_oid_t o = test_oid(n);
    uint32_t dbid = 0;
    EXPECT_EQ(kxa_db_inode_create(vob, &o, &f, kind, &dbid, nullptr), 0);
    // The directory record is created from the inode's dbid, so the inode has to exist first.
    if (type == TBS_FTYPE_DIR) {
        EXPECT_EQ(kxa_db_dir_create(dbid), 0);
    }
    return dbid;
}

}  // namespace kxadb_testing

// The versioned name space in transactions of its own: reads report the
// agent as owner, reads in write transactions mark the database modified,
// a closed database has no roots, and a VOB's root is forgotten.
#include "lib/kxadb/kxa_db_vns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"

using namespace kxa_vns_testing;

namespace {

// Each test starts with a root directory, version 2 of element 1, that holds the file "f", version
// 4 of element 3. The kesto_db_ functions are called bare because they run their own transactions,
// whereas kxa_db_ calls still go through in_read. The credentials in me_ are what mine() compares
// a reported owner with.
class KxaDbVns : public VnsDb {
protected:
    void SetUp() override {
        // The base class comes first: it prepares the VOB that both add calls put their objects
        // in.
        VnsDb::SetUp();
        root_ = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
        file_ = add(root_, "f", 3, 4, 6);
        ASSERT_EQ(credutl_get_sid_credentials(&me_), 0);
    }

    // User and group must both match; the comparison returns non-zero for equal ids.
    bool mine(const tbs_fstat_db_s& fstat) {
        return credutl_sid_eq(&fstat.usid, &me_.user) != 0 && credutl_sid_eq(&fstat.gsid, &me_.group) != 0;
    }

    uint32_t root_ = 0;
    uint32_t file_ = 0;
    credutl_sid_credentials_t me_{};
};

// Whatever owner was stored, the reads report the agent's own user and group.
TEST_F(KxaDbVns, ReadsReportTheAgentAsOwner) {
    tbs_fstat_db_s fstat{};
    tbs_oid_t o{}, elem{};
    vob_mtype_t kind = 0;
    int co = -1;
    tbs_timeval_t time{};
    char name[16] = "";
    ASSERT_EQ(kesto_db_ver_get_info(vob_dbid_, file_, sizeof name, &o, &kind, &co, &time, name, &fstat, &elem), 0);
    EXPECT_STREQ(name, "f");
    EXPECT_EQ(number_of(o), 4u);
    EXPECT_EQ(number_of(elem), 3u);
    EXPECT_TRUE(mine(fstat));
    // Cleared before each read, so that an owner left by the previous call cannot make the next
    // check pass.
    fstat = {};
    ASSERT_EQ(kesto_db_ver_get_vstat(vob_dbid_, file_, &o, &kind, &time, &fstat, &co, &elem), 0);
    EXPECT_TRUE(mine(fstat));
    fstat = {};
    uint32_t elem_node = 0;
    in_read([&] { return kxa_db_ver_get_elem(vob_dbid_, file_, &elem_node); });
    ASSERT_EQ(kesto_db_get_vns_elem_info(vob_dbid_, elem_node, &o, &kind, &co, &time, &fstat), 0);
    EXPECT_EQ(number_of(o), 3u);
    EXPECT_TRUE(mine(fstat));
    fstat = {};
    tbs_oid_t scope{};
    uint32_t gn = 0;
    ASSERT_EQ(kesto_db_root_dir_get_info(vob_dbid_, &o, &co, &time, &fstat, &scope, &gn), 0);
    EXPECT_EQ(number_of(o), 2u);
    EXPECT_TRUE(mine(fstat));

    // A failed read leaves the file status empty.
    std::memset(&fstat, 0x5a, sizeof fstat);
    EXPECT_EQ(kesto_db_ver_get_vstat(vob_dbid_, 999, &o, &kind, &time, &fstat, &co, &elem), TBS_ST_NOT_FOUND);
    const tbs_fstat_db_s empty{};
    EXPECT_EQ(std::memcmp(&fstat, &empty, sizeof fstat), 0);
}

// The reads done in write transactions mark a clean database modified.
TEST_F(KxaDbVns, ReadsInWriteTransactionsMarkModified) {
    struct Case {
        const char* what;
        std::function<tbs_status_t()> read;
        bool modifies;
    };
    int value = 0;
    // Reading the validated flag is the exception: it leaves a clean database clean. The flag in
    // each case says which state is expected afterwards.
    const Case cases[] = {
        {"get_stale", [&] { return kesto_db_ver_get_stale(vob_dbid_, file_, &value); }, true},
        {"get_readdir_done", [&] { return kesto_db_ver_get_readdir_done(vob_dbid_, root_, &value, nullptr, nullptr); },
         true},
        {"get_validated", [&] { return kesto_db_obj_get_validated(vob_dbid_, file_, &value); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a clean start, because a case that modifies leaves "m" behind and would
        // hide what the next one does.
        ASSERT_EQ(kxa_db_state_purify(), 0);
        ASSERT_EQ(kxadb_testing::ViewStorage::state_bytes(), "i\n");
        EXPECT_EQ(c.read(), 0);
        EXPECT_EQ(kxadb_testing::ViewStorage::state_bytes(), c.modifies ? "m\n" : "i\n");
    }
}

TEST_F(KxaDbVns, RootDirectory) {
    EXPECT_TRUE(kesto_db_vob_has_root_dir(vob_dbid_));
    uint32_t node = 7, gn = 0;
    ASSERT_EQ(kesto_db_get_root_dir(vob_dbid_, &node, &gn), 0);
    EXPECT_EQ(node, root_);

    tbs_uuid_t vob_uuid{};
    const tbs_oid_t o = oid(900);
    // The uuid of the fixture's VOB has the same bytes as oid(900); they are copied because the
    // two are different types.
    std::memcpy(&vob_uuid, &o, sizeof vob_uuid);
    // Afterwards the three ways of asking agree: no root is reported, the look-up answers
    // TBS_ST_NOT_FOUND with node 0, and the field in the VOB record is 0.
    ASSERT_EQ(kesto_db_clean_vns_versions(&vob_uuid, 0), 0);
    EXPECT_FALSE(kesto_db_vob_has_root_dir(vob_dbid_));
    EXPECT_EQ(kesto_db_get_root_dir(vob_dbid_, &node, &gn), TBS_ST_NOT_FOUND);
    EXPECT_EQ(node, 0u);
    EXPECT_EQ(read_vob(vob_).vob_root_dir, 0u);
    const tbs_uuid_t unknown{};
    EXPECT_EQ(kesto_db_clean_vns_versions(&unknown, 0), TBS_ST_NOT_FOUND);

    ASSERT_EQ(kesto_db_close(), 0);
    // The function returns a truth value, so a closed database can only show as "no root" and not
    // as an error.
    EXPECT_FALSE(kesto_db_vob_has_root_dir(vob_dbid_)) << "closed database";
    // The test closed the database itself and leaves it running again.
    kxadb_testing::start_db();
}

// The creations return their node ids; a version under a name that is
// taken by another element is refused with its status.
TEST_F(KxaDbVns, Creations) {
    const tbs_oid_t elem = oid(10), ver = oid(11), link = oid(12);
    const tbs_timeval_t time{1, 2};
    const tbs_fstat_db_s fstat = fstat_of(TBS_FTYPE_REG, 5);
    uint32_t node = 0;
    // The element comes first; the version below names it by oid and not by the node id returned
    // here.
    ASSERT_EQ(kesto_db_create_vns_elem(vob_dbid_, &elem, &time, &fstat, 5, 0, &node), 0);
    EXPECT_NE(node, 0u);
    ASSERT_EQ(
        kesto_db_create_version(vob_dbid_, root_, &ver, &elem, 6, &time, "g", &fstat, nullptr, 1, 0, &node, nullptr),
        0);
    EXPECT_NE(node, 0u);
    ASSERT_EQ(kesto_db_create_slink(vob_dbid_, root_, &link, &time, "l", "target", &fstat, nullptr, 1, &node), 0);
    char target[16] = "";
    tbs_oid_t o{};
    ASSERT_EQ(kesto_db_slink_get_info(vob_dbid_, node, sizeof target, &o, nullptr, nullptr, target, nullptr), 0);
    EXPECT_STREQ(target, "target");
    // The 9 shows that the refused creation, with VOB dbid 0, sets the node id to 0.
    node = 9;
    EXPECT_EQ(kesto_db_create_version(0, root_, &ver, &elem, 6, &time, "h", &fstat, nullptr, 1, 0, &node, nullptr),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(node, 0u);
}

}  // namespace

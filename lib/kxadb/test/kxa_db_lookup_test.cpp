// Look-ups of versioned objects in read transactions of their own, their
// parents, inode reads, and the text forms of dbids.
#include "lib/kxadb/kxa_db_lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"

using namespace kxa_vns_testing;

namespace {

// Builds a small tree that the look-ups then walk by oid, by name and upwards: the root holds
// directory "d", which holds file "f" and symbolic link "l". The two numbers given to add() are
// the oids of the element and its version; a link has only one.
class KxaDbLookup : public VnsDb {
protected:
    void SetUp() override {
        VnsDb::SetUp();
        root_ = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
        dir_ = add(root_, "d", 3, 4, VOB_MTYPE_DIR_VERSION);
        file_ = add(dir_, "f", 5, 6, 6);
        link_ = add_link(dir_, "l", 7, "f");
    }

    uint32_t root_ = 0, dir_ = 0, file_ = 0, link_ = 0;
};

TEST_F(KxaDbLookup, ObjectsByOidAndName) {
    const tbs_oid_t file_oid = oid(6), elem_oid = oid(5), link_oid = oid(7), unknown = oid(99);
    uint32_t node = 0;
    vob_mtype_t kind = 0;
    ASSERT_EQ(kesto_db_obj_lookup(vob_dbid_, &file_oid, &node, &kind), 0);
    EXPECT_EQ(node, file_);
    EXPECT_EQ(kind, 6);
    ASSERT_EQ(kesto_db_obj_get_mtype(vob_dbid_, link_, &kind), 0);
    EXPECT_EQ(kind, VOB_MTYPE_SLINK);
    ASSERT_EQ(kesto_db_vns_ver_lookup(vob_dbid_, &file_oid, &node), 0);
    EXPECT_EQ(node, file_);
    ASSERT_EQ(kesto_db_slink_lookup(vob_dbid_, &link_oid, &node), 0);
    EXPECT_EQ(node, link_);
    // Goes from the version to its element and back. The element has a single version, so the way
    // back must end at the same node.
    uint32_t elem = 0;
    ASSERT_EQ(kesto_db_vns_elem_lookup(vob_dbid_, &elem_oid, &elem), 0);
    ASSERT_EQ(kesto_db_ver_get_elem(vob_dbid_, file_, &node), 0);
    EXPECT_EQ(node, elem);
    ASSERT_EQ(kesto_db_elem_get_ver(vob_dbid_, elem, &node), 0);
    EXPECT_EQ(node, file_);
    EXPECT_EQ(kesto_db_obj_lookup(vob_dbid_, &unknown, &node, &kind), TBS_ST_NOT_FOUND);

    tbs_oid_t scope{};
    uint32_t gn = 0;
    ASSERT_EQ(kesto_db_vns_ver_lookup_name(vob_dbid_, dir_, "f", &node, &kind, &scope, &gn), 0);
    EXPECT_EQ(node, file_);
    EXPECT_EQ(kesto_db_vns_ver_lookup_name(vob_dbid_, dir_, "g", &node, &kind, &scope, &gn), TBS_ST_NOT_FOUND);

    std::vector<kxa_sub_ver> subs;
    ASSERT_EQ(kesto_db_ver_get_sub_vers_dbid(vob_dbid_, dir_, &subs), 0);
    // The link counts as well: "f" and "l" make two.
    EXPECT_EQ(subs.size(), 2u);
    std::vector<kxa_sub_ver_entry> entries;
    ASSERT_EQ(kesto_db_ver_get_sub_vers(vob_dbid_, dir_, &entries), 0);
    EXPECT_EQ(entries.size(), 2u);

    tbs_uuid_t uuid{};
    ASSERT_EQ(kesto_db_vob_get_uuid(vob_dbid_, &uuid), 0);
    const tbs_oid_t vob_oid = oid(900);
    // The fixture's VOB uses the bytes of oid 900 as its uuid.
    EXPECT_EQ(std::memcmp(&uuid, &vob_oid, sizeof uuid), 0);
}

// The parent directory of versions and links; an element has none (1008).
TEST_F(KxaDbLookup, Parents) {
    uint32_t parent = 0;
    ASSERT_EQ(kesto_db_get_parent_dir(vob_dbid_, file_, &parent), 0);
    EXPECT_EQ(parent, dir_);
    ASSERT_EQ(kesto_db_get_parent_dir(vob_dbid_, link_, &parent), 0);
    EXPECT_EQ(parent, dir_);
    ASSERT_EQ(kesto_db_get_parent_dir(vob_dbid_, dir_, &parent), 0);
    EXPECT_EQ(parent, root_);
    uint32_t elem = 0;
    const tbs_oid_t elem_oid = oid(5);
    ASSERT_EQ(kesto_db_vns_elem_lookup(vob_dbid_, &elem_oid, &elem), 0);
    EXPECT_EQ(kesto_db_get_parent_dir(vob_dbid_, elem, &parent), TBS_ST_VIEW_UNKNOWN_ERR);

    uint32_t dir_elem = 0;
    const tbs_oid_t dir_elem_oid = oid(3);
    ASSERT_EQ(kesto_db_vns_elem_lookup(vob_dbid_, &dir_elem_oid, &dir_elem), 0);
    // The result is the element of directory "d" (oid 3), not the version dir_ that
    // kesto_db_get_parent_dir returns for the same file.
    ASSERT_EQ(kesto_db_get_parent_elem(vob_dbid_, file_, &elem), 0);
    EXPECT_EQ(elem, dir_elem);
    // A value other than 0 beforehand shows that the failing call itself resets the result.
    elem = 5;
    EXPECT_NE(kesto_db_get_parent_elem(vob_dbid_, 999, &elem), 0);
    EXPECT_EQ(elem, 0u);
}

// An inode read of a dbid that names no inode is 1087, silently.
TEST_F(KxaDbLookup, Dbid2OidOfNoInode) {
    tbs_oid_t o{};
    testing::internal::CaptureStderr();
    // The dbid is a real one but belongs to the VOB, so the read reports it as stale. The results
    // that are not wanted are passed as null.
    EXPECT_EQ(kesto_db_dbid2oid(vob_dbid_, &o, nullptr, nullptr, nullptr, nullptr), TBS_ST_ESTALE);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("View_db_dbid2oid"), std::string::npos);
}

// Dbids print as their 32-bit value in upper-case hexadecimal.
TEST(KxaDbText, Dbid2Str) {
    EXPECT_STREQ(kesto_dbid2str(nullptr, 0x8000001au), ":0x8000001A");
    EXPECT_STREQ(kesto_dbid2str(nullptr, 0xffffffffu), ":0xFFFFFFFF");
    // The digits are not padded: 12 gives "C", not "0000000C".
    EXPECT_STREQ(kesto_dbid2str(nullptr, 12), ":0xC");
}

}  // namespace

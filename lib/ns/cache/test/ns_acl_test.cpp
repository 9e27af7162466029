// Access checks by the owner bits, and the completion of set-attribute
// requests with the agent's own credentials.
#include "lib/ns/cache/ns_acl.h"

#include <gtest/gtest.h>

#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"

namespace {

using ns_testing::fstat_of;

// Builds objects whose attributes are already cached, so that a check can be tried against any
// type and mode.
class AccessCheck : public ns_testing::NsCache {
protected:
    // A view-private object with these attributes (one reference).
    obj_entry* object(tbs_ftype_t type, uint32_t mode) {
        // The counter moves first, so the oid and the dbid below use the same new number: the
        // first object gets oid(1) and dbid 0x80000001.
        const tbs_oid_t o = ns_testing::oid(++next_);
        obj_entry* obj = obj_alloc(&vob_, 0x80000000u | next_, &o, 19, 0);
        const tbs_fstat_db_s fs = fstat_of(type, mode);
        fstat_cache_update_obj(obj, &fs);
        return obj;
    }
    uint32_t next_ = 0;
};

// Only the owner digit of the mode matters in these rows. For a directory, 0644 gives the owner 6,
// read and write without execute, so a search is refused, while 0100 is enough for it. Adding or
// removing a name needs the write bit alone: 0200 passes and 0555 fails. ACL_CHECK_NONE is refused
// on a directory even with 0777, though a regular file passes it with mode 0.
TEST_F(AccessCheck, OwnerBitsDecide) {
    constexpr tbs_ftype_t kLink = 5;
    struct Case {
        tbs_ftype_t type;
        uint32_t mode;
        acl_check_mode_t check;
        int want_dir;
        tbs_status_t expected;
    } cases[] = {
        // A regular file passes whatever its bits say.
        {TBS_FTYPE_REG, 0, ACL_CHECK_READ, 0, 0},
        {TBS_FTYPE_REG, 0, ACL_CHECK_WRITE, 0, 0},
        {TBS_FTYPE_REG, 0, ACL_CHECK_NONE, 0, 0},
        // Not a directory comes before any bit.
        {TBS_FTYPE_REG, 0777, ACL_CHECK_READ, 1, TBS_ST_ENOTDIR},
        {kLink, 0777, ACL_CHECK_READ, 1, TBS_ST_ENOTDIR},
        {TBS_FTYPE_DIR, 0644, ACL_CHECK_SEARCH, 1, TBS_ST_EACCES},
        {TBS_FTYPE_DIR, 0100, ACL_CHECK_SEARCH, 1, 0},
        {TBS_FTYPE_DIR, 0100, ACL_CHECK_EXECUTE, 0, 0},
        {TBS_FTYPE_DIR, 0555, ACL_CHECK_DIR_ADD, 0, TBS_ST_EACCES},
        {TBS_FTYPE_DIR, 0200, ACL_CHECK_DIR_RM, 0, 0},
        {TBS_FTYPE_DIR, 0200, ACL_CHECK_WRITE, 0, 0},
        {TBS_FTYPE_DIR, 0300, ACL_CHECK_READ, 0, TBS_ST_EACCES},
        {TBS_FTYPE_DIR, 0400, ACL_CHECK_READ, 1, 0},
        {TBS_FTYPE_DIR, 0777, ACL_CHECK_NONE, 0, TBS_ST_EACCES},
        {TBS_FTYPE_DIR, 0777, ACL_CHECK_READ_ACLS, 0, TBS_ST_EACCES},
        {kLink, 0400, ACL_CHECK_READ, 0, 0},
        {kLink, 0, ACL_CHECK_READ, 0, TBS_ST_EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " mode " << std::oct << c.mode << std::dec << " check "
                                        << c.check << " want_dir " << c.want_dir);
        obj_entry* obj = object(c.type, c.mode);
        view_vstat_t vs{};
        // Starts at a value no row expects, so the test sees that acl_check_ext writes 0 itself,
        // on success and on refusal.
        uint32_t rights = 99;
        EXPECT_EQ(acl_check_ext(obj, 0, &vs, &rights, c.check, c.want_dir), c.expected);
        EXPECT_EQ(rights, 0u);
        EXPECT_EQ(vs.fstat.mode, c.mode);  // the attributes are reported either way
        // The shorter form must give the same answer as acl_check_ext for every row.
        EXPECT_EQ(acl_check(obj, 0, &vs, c.check, c.want_dir), c.expected);
        obj_free(obj);
    }
}

// No attributes are stored on this object, unlike those from AccessCheck::object, and the metadata
// table is left empty. The check must then pass on the failure to get them, TBS_ST_ERR, and not
// turn it into TBS_ST_EACCES.
TEST_F(AccessCheck, AttributesThatCannotBeHadAreTheAnswer) {
    ns_testing::MetadataTable empty;
    obj_entry* obj = make(10, 7, 10);
    view_vstat_t vs{};
    EXPECT_EQ(acl_check(obj, 0, &vs, ACL_CHECK_READ, 0), TBS_ST_ERR);
    obj_free(obj);
}

class SetAttrCheck : public ::testing::Test {
protected:
    const credutl_sid_credentials_t* mine_ = kxagent_my_creds();
};

// A null first argument stands for an object that does not exist yet. With no flags set, both
// owner and group are filled in from the agent's credentials and both flags are raised.
TEST_F(SetAttrCheck, ANewObjectIsTheAgentsUnlessTheRequestSaysOtherwise) {
    view_set_attr_t sattr{};
    ASSERT_EQ(acl_check_attr(nullptr, &sattr), 0);
    EXPECT_EQ(sattr.flags, uint32_t(VIEW_SATTR_USID | VIEW_SATTR_GSID));
    EXPECT_TRUE(credutl_sid_eq(&sattr.usid, &mine_->user));
    EXPECT_TRUE(credutl_sid_eq(&sattr.gsid, &mine_->group));

    // With the group already given, only the missing user is filled in, and its flag is added to
    // the one that was set.
    view_set_attr_t given{};
    given.flags = VIEW_SATTR_GSID;
    given.gsid = mine_->group;
    ASSERT_EQ(acl_check_attr(nullptr, &given), 0);
    EXPECT_TRUE(credutl_sid_eq(&given.usid, &mine_->user));
    EXPECT_EQ(given.flags, uint32_t(VIEW_SATTR_USID | VIEW_SATTR_GSID));
}

TEST_F(SetAttrCheck, AGroupTheAgentIsNotInIsRefused) {
    view_set_attr_t sattr{};
    sattr.flags = VIEW_SATTR_GSID;
    credutl_gid_to_sid(&sattr.gsid, 54321);  // no group of the test user
    // Guards the premise: if the user running the test did belong to this group, the refusals
    // below would prove nothing, so the test stops here.
    ASSERT_EQ(credutl_has_group_sid(&sattr.gsid, mine_), 0);
    EXPECT_EQ(acl_check_attr(nullptr, &sattr), TBS_ST_EPERM);
    // The same group is refused for an existing object too. It is a regular file, whose bits do
    // not block a change, so TBS_ST_EPERM can only come from the group check.
    const tbs_fstat_db_s fs = fstat_of(TBS_FTYPE_REG, 0644);
    EXPECT_EQ(acl_check_attr(&fs, &sattr), TBS_ST_EPERM);
}

// Size and modification time need the write bit on a directory: 0555 fails and 0755 passes. The
// access time passes with 0400 and VIEW_SATTR_MODE_HIGH with 0200, while 0 and 0100 are refused
// for them. A regular file may change its size even with mode 0.
TEST_F(SetAttrCheck, ChangesOfAnExistingObjectNeedItsOwnerBits) {
    struct Case {
        tbs_ftype_t type;
        uint32_t mode;
        uint32_t flags;
        tbs_status_t expected;
    } cases[] = {
        {TBS_FTYPE_DIR, 0555, VIEW_SATTR_SIZE, TBS_ST_EACCES},
        {TBS_FTYPE_DIR, 0555, VIEW_SATTR_MTIME, TBS_ST_EACCES},
        {TBS_FTYPE_DIR, 0755, VIEW_SATTR_SIZE, 0},
        {TBS_FTYPE_REG, 0, VIEW_SATTR_SIZE, 0},
        {TBS_FTYPE_DIR, 0400, VIEW_SATTR_ATIME, 0},
        {TBS_FTYPE_DIR, 0200, VIEW_SATTR_MODE_HIGH, 0},
        {TBS_FTYPE_DIR, 0100, VIEW_SATTR_MODE_HIGH, TBS_ST_EACCES},
        {TBS_FTYPE_DIR, 0, VIEW_SATTR_ATIME, TBS_ST_EACCES},
        // The owner of an existing object is not checked.
        {TBS_FTYPE_DIR, 0, VIEW_SATTR_USID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode << " flags " << std::hex << c.flags);
        const tbs_fstat_db_s fs = fstat_of(c.type, c.mode);
        view_set_attr_t sattr{};
        sattr.flags = c.flags;
        // Every row carries this foreign user, but only the last one sets VIEW_SATTR_USID; it must
        // pass although the mode is 0 and the user is not the agent.
        credutl_uid_to_sid(&sattr.usid, 54321);
        EXPECT_EQ(acl_check_attr(&fs, &sattr), c.expected);
        // Unlike for a new object, a missing user or group stays missing, so the change cannot
        // silently alter the owner.
        EXPECT_EQ(sattr.flags, c.flags);  // nothing is filled in
    }
}

}  // namespace

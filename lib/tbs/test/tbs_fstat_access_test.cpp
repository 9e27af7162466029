// The access check of the calling process on a file status.
#include <gtest/gtest.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_fstat.h"

namespace {

// Mode 0754 gives the owner 7, the group 5 and others 4; each step expects one of these digits,
// unshifted, in perm.
TEST(TbsFstatAccess, OwnerGroupOrOtherBitsOfTheCallingProcess) {
    credutl_sid_credentials_t me;
    ASSERT_EQ(0, credutl_get_sid_credentials(&me));
    tbs_fstat_db_s fs{};
    fs.mode = 0754;
    int perm = -1, err = 0;

    fs.usid = me.user;
    fs.gsid = CREDUTL_SID_NOBODY;
    ASSERT_EQ(0, tbs_access_fstat(&fs, &perm, &err));
    EXPECT_EQ(7, perm);

    fs.usid = CREDUTL_SID_NOBODY;
    fs.gsid = me.group;
    ASSERT_EQ(0, tbs_access_fstat(&fs, &perm, &err));
    EXPECT_EQ(5, perm);

    // Neither id matches now, so the last digit counts: 4 from 0754, then 3 from 0773, though its
    // first two digits are 7.
    fs.gsid = CREDUTL_SID_NOBODY;
    ASSERT_EQ(0, tbs_access_fstat(&fs, &perm, &err));
    EXPECT_EQ(4, perm);
    fs.mode = 0773;
    ASSERT_EQ(0, tbs_access_fstat(&fs, &perm, &err));
    EXPECT_EQ(3, perm);
}

}  // namespace

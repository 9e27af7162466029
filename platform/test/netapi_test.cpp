// The account-database query over NSS.
#include "platform/netapi.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// Asks for one account at level 3 and compares the record field by field with what getpwuid
// reports, then checks that an unknown user, another level and another computer's name are each
// refused with a status of their own.
TEST(NetUserGetInfo, RecordOfAnAccount) {
    struct passwd* pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    uint8_t* buffer = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, pw->pw_name, 3, &buffer), NERR_Success);
    auto* info = reinterpret_cast<USER_INFO_3*>(buffer);
    EXPECT_STREQ(info->usri3_name, pw->pw_name);
    EXPECT_STREQ(info->usri3_full_name, pw->pw_gecos);
    EXPECT_STREQ(info->usri3_home_dir, pw->pw_dir);
    EXPECT_EQ(info->usri3_user_id, 0u);
    EXPECT_EQ(info->usri3_primary_group_id, pw->pw_gid);
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
}

TEST(NetUserGetInfo, Failures) {
    uint8_t* buffer = nullptr;
    EXPECT_EQ(NetUserGetInfo(nullptr, "no-such-user-orvel", 3, &buffer), NERR_UserNotFound);
    EXPECT_EQ(NetUserGetInfo(nullptr, "root", 1, &buffer), ERROR_INVALID_LEVEL);
    EXPECT_EQ(NetUserGetInfo("\\\\elsewhere.example", "root", 3, &buffer), NERR_InvalidComputer);
    // The pointer started as null, so this one check shows that none of the three refused calls
    // stored anything in it.
    EXPECT_EQ(buffer, nullptr);
}

}  // namespace

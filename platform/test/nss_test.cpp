// Account records from NSS: found whatever their size, through the helper
// and through the stand-ins that look accounts up.
#include "platform/nss.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/netapi.h"
#include "platform/sid.h"
#include "platform/testing/platform_testing.h"

namespace {

// Looks up users and groups through the nss_ helpers with the size of their first buffer forced
// down, and checks that records which do not fit it are found all the same. The largest group of
// the machine is the demanding case: its facts are read with getgrent, apart from the helpers, and
// compared with what they return. The last test takes the same group through the SID calls and
// root through NetUserGetInfo. The forced size outlives a test body, so the fixture sets it back
// to 0 after each one.
struct GroupFacts {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

// The group of this machine with the most members: its record is the
// largest a look-up meets here.
GroupFacts largest_group() {
    GroupFacts best;
    bool any = false;
    setgrent();
    while (struct group* g = getgrent()) {
        std::vector<std::string> members;
        // The member list ends with a null pointer and carries no count. The names are copied
        // because getgrent may reuse its storage on the next call.
        for (char** m = g->gr_mem; *m != nullptr; ++m) members.emplace_back(*m);
        // The flag lets the first group in even if it has no members; among groups of equal size
        // the first one stays.
        if (!any || members.size() > best.members.size()) {
            best = {g->gr_name, g->gr_gid, members};
            any = true;
        }
    }
    endgrent();
    return best;
}

class Nss : public ::testing::Test {
protected:
    void TearDown() override { nss_set_first_buffer_for_test(0); }
};

TEST_F(Nss, RecordsAreFoundWhateverTheFirstBuffer) {
    // A buffer too small for the record used to read as "no such account".
    const GroupFacts big = largest_group();
    ASSERT_FALSE(big.name.empty());
    // With 1 byte not even "root" and its terminator, 5 bytes together, fit, so the look-up has to
    // go on with more room.
    for (size_t first : {size_t{1}, size_t{7}, size_t{64}, size_t{0}}) {
        SCOPED_TRACE(first);
        nss_set_first_buffer_for_test(first);
        nss_user user;
        ASSERT_TRUE(nss_user_by_id(0, &user));
        EXPECT_STREQ(user.pw.pw_name, "root");
        nss_user by_name;
        ASSERT_TRUE(nss_user_by_name("root", &by_name));
        EXPECT_EQ(by_name.pw.pw_uid, 0u);

        nss_group group;
        ASSERT_TRUE(nss_group_by_id(big.gid, &group));
        EXPECT_EQ(group.gr.gr_name, big.name);
        std::vector<std::string> members;
        for (char** m = group.gr.gr_mem; *m != nullptr; ++m) members.emplace_back(*m);
        EXPECT_EQ(members, big.members);
        nss_group group_by_name;
        ASSERT_TRUE(nss_group_by_name(big.name.c_str(), &group_by_name));
        EXPECT_EQ(group_by_name.gr.gr_gid, big.gid);
    }
}

TEST_F(Nss, MissingAccountsAreNotFound) {
    // The smallest buffer again, so that a missing account has to be told apart from a record that
    // did not fit.
    nss_set_first_buffer_for_test(1);
    nss_user user;
    EXPECT_FALSE(nss_user_by_name("no-such-user-orvel", &user));
    EXPECT_FALSE(nss_user_by_name(nullptr, &user));
    nss_group group;
    EXPECT_FALSE(nss_group_by_name("no-such-group-orvel", &group));
    EXPECT_FALSE(nss_group_by_name(nullptr, &group));
    EXPECT_FALSE(nss_group_by_id(static_cast<gid_t>(4000000000u), &group));
}

TEST_F(Nss, TheStandInsLookUpThroughIt) {
    nss_set_first_buffer_for_test(1);
    const GroupFacts big = largest_group();
    uint8_t sid[POSIX_SID_SIZE];
    ASSERT_NE(posix_id_to_sid(POSIX_SID_GROUP, big.gid, sid, sizeof(sid)), 0);
    char name[256];
    char domain[256];
    DWORD name_size = sizeof(name);
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use{};
    ASSERT_NE(LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use), 0);
    EXPECT_EQ(std::string(name), big.name);

    DWORD sid_size = sizeof(sid);
    // The size is read and written by the call: the look-up above may have changed it, so it is
    // set to the full buffer again.
    domain_size = sizeof(domain);
    ASSERT_NE(LookupGroupNameA(nullptr, big.name.c_str(), sid, &sid_size, domain, &domain_size, &use), 0);
    int kind = 0;
    uint32_t id = 0;
    ASSERT_NE(posix_sid_to_id(sid, &kind, &id), 0);
    EXPECT_EQ(kind, POSIX_SID_GROUP);
    EXPECT_EQ(id, big.gid);

    uint8_t* buffer = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, "root", 3, &buffer), NERR_Success);
    EXPECT_STREQ(reinterpret_cast<USER_INFO_3*>(buffer)->usri3_name, "root");
    NetApiBufferFree(buffer);
}

}  // namespace

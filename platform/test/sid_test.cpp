// POSIX account SIDs, SID texts and the account lookups by name and by SID.
#include "platform/sid.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

std::string text_of(PSID sid) {
    char buf[128];
    return sid_to_string(sid, buf, sizeof(buf)) ? buf : "<none>";
}

// The expected domain is asked from the platform, so the tests hold whatever the machine is
// called. The check is an EXPECT because gtest's ASSERT macros need a function that returns void.
std::string host_domain() {
    char buf[256];
    EXPECT_TRUE(sid_account_domain_name(buf, sizeof(buf)));
    return buf;
}

// When ok is false, sid and domain are empty and only use carries what the call left there.
struct NameResult {
    bool ok;
    std::string sid;
    std::string domain;
    SID_NAME_USE use;
};

// Both sizes go in as capacities and come back as lengths. After a success the SID length must
// agree with GetLengthSid, so each successful lookup in these tests checks that too.
NameResult lookup(const char* name, bool groups_only = false) {
    uint8_t sid[POSIX_SID_SIZE];
    DWORD sid_size = sizeof(sid);
    char domain[64];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeInvalid;
    int ok = groups_only ? LookupGroupNameA(nullptr, name, sid, &sid_size, domain, &domain_size, &use)
                         : LookupAccountNameA(nullptr, name, sid, &sid_size, domain, &domain_size, &use);
    // Leave before touching sid or domain: neither is initialised here, so their contents mean
    // nothing unless the call succeeded.
    if (!ok) return {false, "", "", use};
    EXPECT_EQ(sid_size, GetLengthSid(sid));
    return {true, text_of(sid), domain, use};
}

TEST(PosixSid, UsersAndGroupsOfTheSameIdStayDistinct) {
    uint8_t user[POSIX_SID_SIZE], group[POSIX_SID_SIZE];
    // The kind becomes the first sub-authority, 1 for a user and 2 for a group, and the id the
    // second. That is what keeps uid 1000 and gid 1000 apart.
    ASSERT_TRUE(posix_id_to_sid(POSIX_SID_USER, 1000, user, sizeof(user)));
    ASSERT_TRUE(posix_id_to_sid(POSIX_SID_GROUP, 1000, group, sizeof(group)));
    EXPECT_EQ(text_of(user), "S-1-22-1-1000");
    EXPECT_EQ(text_of(group), "S-1-22-2-1000");
    EXPECT_FALSE(EqualSid(user, group));

    int kind = 0;
    uint32_t id = 0;
    ASSERT_TRUE(posix_sid_to_id(group, &kind, &id));
    EXPECT_EQ(kind, POSIX_SID_GROUP);
    EXPECT_EQ(id, 1000u);
    // The id pointer may be null when only the kind is wanted.
    ASSERT_TRUE(posix_sid_to_id(user, &kind, nullptr));
    EXPECT_EQ(kind, POSIX_SID_USER);

    // An id above the signed range must print as unsigned; read as a signed 32-bit number this one
    // would come out as -2.
    ASSERT_TRUE(posix_id_to_sid(POSIX_SID_USER, 0xFFFFFFFE, user, sizeof(user)));
    EXPECT_EQ(text_of(user), "S-1-22-1-4294967294");
}

TEST(PosixSid, OtherSidsAndKindsAreRefused) {
    uint8_t buf[POSIX_SID_SIZE];
    EXPECT_FALSE(posix_id_to_sid(3, 1, buf, sizeof(buf)));
    // A SID has 8 bytes of revision, count and authority, then 4 for each sub-authority. Two of
    // them make 8 + 2 * 4 = 16, so 15 is one byte short.
    EXPECT_FALSE(posix_id_to_sid(POSIX_SID_USER, 1, buf, 15)) << "needs 16 bytes";
    PSID admins = nullptr;
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &admins));
    // A value that is no valid kind, so the check after the call proves that a refusal leaves the
    // output untouched.
    int kind = -7;
    EXPECT_FALSE(posix_sid_to_id(admins, &kind, nullptr));
    EXPECT_EQ(kind, -7);
    FreeSid(admins);
    // S-1-22-3-5 is of the authority but names no account kind.
    const SID_IDENTIFIER_AUTHORITY unix_auth = SECURITY_UNIX_AUTHORITY;
    PSID odd = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&unix_auth, 2, 3, 5, 0, 0, 0, 0, 0, 0, &odd));
    EXPECT_FALSE(posix_sid_to_id(odd, nullptr, nullptr));
    FreeSid(odd);
    EXPECT_FALSE(posix_sid_to_id(nullptr, nullptr, nullptr));
}

TEST(SidToString, StandardForm) {
    PSID sid = nullptr;
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // The count of 5 decides how many sub-authorities are used; the zeros after 500 are only
    // fillers for the fixed argument list.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 5, 21, 1, 2, 3, 500, 0, 0, 0, &sid));
    char buf[64];
    ASSERT_TRUE(sid_to_string(sid, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "S-1-5-21-1-2-3-500");
    // Too small: refused and left empty.
    EXPECT_FALSE(sid_to_string(sid, buf, 18));
    // The text has 18 characters and needs 19 bytes with its terminator. The buffer still held the
    // full text of the call before, so an empty string shows it was cleared.
    EXPECT_STREQ(buf, "");
    FreeSid(sid);

    // The six authority bytes are big-endian, so a 1 in the second byte is 2 to the power 32. That
    // no longer fits 32 bits, and such an authority is written as twelve hex digits instead of
    // decimal.
    const SID_IDENTIFIER_AUTHORITY big = {{0, 1, 0, 0, 0, 0}};
    ASSERT_TRUE(AllocateAndInitializeSid(&big, 1, 7, 0, 0, 0, 0, 0, 0, 0, &sid));
    ASSERT_TRUE(sid_to_string(sid, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "S-1-0x000100000000-7");
    FreeSid(sid);
}

TEST(LookupAccountName, PosixAccounts) {
    // root is both a user and a group: the name means the user, as a Windows
    // name means one account; the group lookup finds the group.
    NameResult user = lookup("root");
    ASSERT_TRUE(user.ok);
    EXPECT_EQ(user.sid, "S-1-22-1-0");
    EXPECT_EQ(user.use, SidTypeUser);
    EXPECT_EQ(user.domain, host_domain());

    NameResult group = lookup("root", true);
    ASSERT_TRUE(group.ok);
    EXPECT_EQ(group.sid, "S-1-22-2-0");
    EXPECT_EQ(group.use, SidTypeGroup);

    NameResult qualified = lookup((host_domain() + "\\root").c_str());
    ASSERT_TRUE(qualified.ok);
    EXPECT_EQ(qualified.sid, "S-1-22-1-0");
    // The domain compares without case; the account name does not.
    std::string lower = host_domain();
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(lookup((lower + "\\root").c_str()).ok);
    EXPECT_FALSE(lookup("ROOT").ok);
    // A foreign domain is refused even though the account part exists on this host.
    EXPECT_FALSE(lookup("OTHERDOMAIN\\root").ok);
    EXPECT_FALSE(lookup("no-such-account-here").ok);
    EXPECT_FALSE(lookup("").ok);
}

TEST(LookupAccountName, WellKnownAccounts) {
    // Rows come with and without a domain. The lower-case "builtin\\power users" row shows that
    // case does not matter for that name, unlike for the host's own accounts.
    struct row {
        const char* name;
        const char* sid;
        SID_NAME_USE use;
    } rows[] = {
        {"Everyone", "S-1-1-0", SidTypeWellKnownGroup},
        {"BUILTIN\\Administrators", "S-1-5-32-544", SidTypeAlias},
        {"builtin\\power users", "S-1-5-32-547", SidTypeAlias},
        {"NT AUTHORITY\\SYSTEM", "S-1-5-18", SidTypeWellKnownGroup},
        {"Authenticated Users", "S-1-5-11", SidTypeWellKnownGroup},
    };
    for (const row& r : rows) {
        NameResult got = lookup(r.name);
        ASSERT_TRUE(got.ok) << r.name;
        EXPECT_EQ(got.sid, r.sid) << r.name;
        EXPECT_EQ(got.use, r.use) << r.name;
        // Aliases and well-known groups count as groups, so the group-only lookup must find them
        // as well.
        EXPECT_TRUE(lookup(r.name, true).ok) << r.name;
    }
    // A domain in the name restricts the search to that domain; there is no fallback to the host
    // account root.
    EXPECT_FALSE(lookup("BUILTIN\\root").ok);
}

TEST(LookupAccountName, HostGroupBeforeBuiltinAlias) {
    struct group* users = getgrnam("users");
    if (users == nullptr) GTEST_SKIP() << "no group named users";
    NameResult got = lookup("users");
    ASSERT_TRUE(got.ok);
    // The plain name reaches the host's group, so a gid of 100 would give S-1-22-2-100. Only the
    // qualified name below gets the alias.
    EXPECT_EQ(got.sid, "S-1-22-2-" + std::to_string(users->gr_gid));
    EXPECT_EQ(lookup("BUILTIN\\Users").sid, "S-1-5-32-545");
}

TEST(LookupAccountName, SmallBuffersReportTheSizesNeeded) {
    // Both buffers are too small, so one failing call has to report both sizes.
    uint8_t sid[4];
    DWORD sid_size = sizeof(sid);
    char domain[1];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use;
    // Clear the error first, so that the value checked below comes from this call.
    SetLastError(0);
    EXPECT_FALSE(LookupAccountNameA(nullptr, "root", sid, &sid_size, domain, &domain_size, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sid_size, 16u);
    // The size needed includes the terminator: a domain of four characters asks for 5.
    EXPECT_EQ(domain_size, host_domain().size() + 1);

    // A system name that is not this host maps nothing, although root exists here.
    EXPECT_FALSE(LookupAccountNameA("some-other-host", "root", sid, &sid_size, domain, &domain_size, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST(LookupAccountSid, NewWellKnownRowsHaveNames) {
    PSID sid = nullptr;
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // S-1-5-32-547 is the SID that the name lookup gives for "builtin\\power users"; the way back
    // returns the name in its standard spelling.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 547, 0, 0, 0, 0, 0, 0, &sid));
    char name[64], domain[64];
    DWORD name_size = sizeof(name), domain_size = sizeof(domain);
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use));
    EXPECT_STREQ(name, "Power Users");
    EXPECT_STREQ(domain, "BUILTIN");
    EXPECT_EQ(use, SidTypeAlias);
    FreeSid(sid);
}

}  // namespace

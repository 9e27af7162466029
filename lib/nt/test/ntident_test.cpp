// Process identity: the token's user, primary group and group list, and the
// TORVANE_PRIMARY_GROUP and TORVANE_GROUPS overrides.
#include "lib/nt/ntident.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/nt/ntacct.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/phash.h"
#include "lib/nt/test/acct_util.h"
#include "lib/nt/test/shmem_util.h"

namespace {

// Gets the list in two calls: a null buffer with size 0 returns the count, then a buffer of that
// size is filled and must return the same count. EXPECT does not stop the helper, so a negative
// count is raised to 0 before it becomes a vector size; cast to size_t it would ask for a huge
// allocation.
std::vector<std::string> group_list() {
    int n = nt_get_group_list(0, nullptr);
    EXPECT_GE(n, 0);
    std::vector<PSID> sids(static_cast<size_t>(std::max(n, 0)));
    EXPECT_EQ(nt_get_group_list(n, sids.data()), n);
    return acct_texts(sids);
}

std::string primary_group() {
    PSID sid = nullptr;
    return nt_get_primary_group_sid(&sid) ? acct_sid_text(sid) : "<none>";
}

std::string user_sid() {
    PSID sid = nullptr;
    return nt_get_process_user_sid(&sid) ? acct_sid_text(sid) : "<none>";
}

// Builds the SID text expected for a host id. Kind 1 is a user and kind 2 a group, so posix(1,
// 4242) is "S-1-22-1-4242" and the same number under kind 2 is a different SID.
std::string posix(int kind, uint32_t id) { return "S-1-22-" + std::to_string(kind) + "-" + std::to_string(id); }

// Clears both override variables before a test body runs, so values inherited from the environment
// cannot change the expected lists. A test that wants an override sets it before its first query.
class NtIdent : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TORVANE_GROUPS");
        unsetenv("TORVANE_PRIMARY_GROUP");
    }
    shmem_test_host host_;
};

// The token groups: daemon (1), bin (2), the builtin Users alias, adm (4);
// primary group sys (3).
acct_token standard_token() {
    // The first argument is the user id and the second the primary group. Group 3 is not added to
    // the group list, so it can reach an answer only as the primary group.
    acct_token t(4242, 3);
    t.group(acct_group_sid(1)).group(acct_group_sid(2)).group(acct_sid_of("S-1-5-32-545")).group(acct_group_sid(4));
    return t;
}

TEST_F(NtIdent, TheProcessTokenGivesTheCredentials) {
    EXPECT_EQ(user_sid(), posix(1, geteuid()));
    EXPECT_EQ(primary_group(), posix(2, getegid()));
    // getgroups order without the primary group, the well-known groups, and
    // the primary group last.
    std::vector<gid_t> ids(static_cast<size_t>(getgroups(0, nullptr)));
    // The first getgroups call gives just the count; the vector is then cut to what the second
    // call really returned.
    ids.resize(static_cast<size_t>(getgroups(static_cast<int>(ids.size()), ids.data())));
    std::vector<std::string> expected;
    for (gid_t g : ids) {
        std::string s = posix(2, g);
        // The expected list holds a group once and leaves the effective primary group for the end,
        // so both repeats and that group are skipped here.
        if (g != getegid() && std::find(expected.begin(), expected.end(), s) == expected.end()) expected.push_back(s);
    }
    expected.push_back("S-1-1-0");
    expected.push_back("S-1-5-11");
    if (geteuid() == 0) expected.push_back("S-1-5-32-544");
    expected.push_back(posix(2, getegid()));
    EXPECT_EQ(group_list(), expected);
}

TEST_F(NtIdent, LogonSidsAndDuplicatesNeverReachTheList) {
    acct_token t(4242, 3);
    t.group(acct_sid_of("S-1-5-5-0-12345"), SE_GROUP_LOGON_ID | SE_GROUP_ENABLED)
        .group(acct_group_sid(1))
        .group(acct_group_sid(3))  // the primary group
        .group(acct_group_sid(1))
        .group(acct_sid_of("S-1-5-5-0-999"), SE_GROUP_LOGON_ID | SE_GROUP_ENABLED)
        .group(acct_group_sid(2));
    t.inject();
    // From the token's logon, 1, 3, 1, logon, 2 the logon entries and the second 1 drop out, and
    // the primary group 3 moves from the middle to the end.
    EXPECT_EQ(group_list(), (std::vector<std::string>{posix(2, 1), posix(2, 2), posix(2, 3)}));
    // Count-limited copies keep the list order.
    PSID first[2];
    // With room for 2 of the 3 groups, the return value is the number copied, not the full count.
    ASSERT_EQ(nt_get_group_list(2, first), 2);
    EXPECT_EQ(acct_sid_text(first[1]), posix(2, 2));
}

TEST_F(NtIdent, OverrideGroupsLeadInTheirOrder) {
    // Empty items between semicolons are skipped, and a group may be given by name or by SID text,
    // so five separators still yield two overrides.
    setenv("TORVANE_GROUPS", ";;adm;;S-1-5-32-545", 1);
    standard_token().inject();
    const nt_group_overrides_t* overrides = nt_get_group_overrides();
    ASSERT_EQ(overrides->count, 2);
    EXPECT_EQ(acct_sid_text(overrides->sids[0]), posix(2, 4));
    EXPECT_EQ(acct_sid_text(overrides->sids[1]), "S-1-5-32-545");
    // The groups not named in the override do not keep their token order. From 1, 2, Users, 4,
    // exchanging adm (4) into the first place gives 4, 2, Users, 1; exchanging Users into the
    // second gives 4, Users, 2, 1. The primary group 3 follows.
    EXPECT_EQ(group_list(),
              (std::vector<std::string>{posix(2, 4), "S-1-5-32-545", posix(2, 2), posix(2, 1), posix(2, 3)}));
}

TEST_F(NtIdent, OverrideGroupTheTokenLacksChangesNothing) {
    setenv("TORVANE_GROUPS", "dialout;no-such-group-orvel", 1);
    setenv("TORVANE_PRIMARY_GROUP", "dialout", 1);
    standard_token().inject();
    // Resolving a name and holding the group are separate steps: dialout counts as an override
    // here, yet below it neither joins the list nor becomes primary, because the token does not
    // hold it.
    EXPECT_EQ(nt_get_group_overrides()->count, 1);  // dialout resolves, the other does not
    EXPECT_EQ(primary_group(), posix(2, 3));
    EXPECT_EQ(group_list(),
              (std::vector<std::string>{posix(2, 1), posix(2, 2), "S-1-5-32-545", posix(2, 4), posix(2, 3)}));
}

TEST_F(NtIdent, PrimaryGroupOverrideFindsTheGroupNotTheUser) {
    // "daemon" is a user and a group: the override names the group.
    setenv("TORVANE_PRIMARY_GROUP", "daemon", 1);
    standard_token().inject();
    EXPECT_EQ(acct_sid_text(nt_get_primary_group_override()), posix(2, 1));
    EXPECT_EQ(primary_group(), posix(2, 1));
    // Group 1 leaves the head of the list for the primary group's place at the end. The token's
    // own primary group 3 is gone, since it was not among the token's groups.
    EXPECT_EQ(group_list(), (std::vector<std::string>{posix(2, 2), "S-1-5-32-545", posix(2, 4), posix(2, 1)}));
}

TEST_F(NtIdent, PrimaryGroupOverrideBySidText) {
    setenv("TORVANE_PRIMARY_GROUP", "S-1-5-32-545", 1);
    standard_token().inject();
    EXPECT_EQ(primary_group(), "S-1-5-32-545");
    // A SID text that names no group resolves to nothing.
    setenv("TORVANE_PRIMARY_GROUP", "S-1-5-21-1-2-3-4", 1);
    // The second value takes effect although the first was already used, so this variable is read
    // again; TORVANE_GROUPS, by contrast, keeps its first reading.
    EXPECT_EQ(nt_get_primary_group_override(), nullptr);
}

TEST_F(NtIdent, OverrideNamesAreRememberedInThePrivateNameCache) {
    nt_init_account_caches();
    setenv("TORVANE_PRIMARY_GROUP", "adm", 1);
    standard_token().inject();
    ASSERT_NE(nt_get_primary_group_override(), nullptr);
    phash_table_t* cache = nt_get_account_cache(NT_CACHE_PRIVATE_NAME_SID);
    ASSERT_NE(cache, nullptr);
    // The lookup takes no key length, so the key is a full-size name buffer whose remaining bytes
    // the initializer sets to zero.
    char key[NT_ACCOUNT_NAME_SIZE] = "adm";
    uint8_t value[NT_SID_KEY_SIZE];
    uint32_t length = sizeof(value);
    ASSERT_EQ(phash_lookup(cache, key, value, &length), 1);
    EXPECT_EQ(acct_sid_text(value), posix(2, 4));
}

TEST_F(NtIdent, AtMost32OverrideGroups) {
    std::string items;
    std::vector<std::string> resolving;
    for (int i = 0; i < 80; ++i) {
        // Even items do not resolve; odd ones alternate between two valid SIDs. That gives 40
        // resolving items among 80, more than the limit of 32.
        std::string item = i % 2 == 0 ? "no-such-group-" + std::to_string(i) : (i % 4 == 1 ? "S-1-1-0" : "S-1-5-11");
        if (i % 2 == 1) resolving.push_back(item);
        items += item + ";";
    }
    setenv("TORVANE_GROUPS", items.c_str(), 1);
    const nt_group_overrides_t* overrides = nt_get_group_overrides();
    ASSERT_EQ(overrides->count, NT_MAX_GROUP_OVERRIDES);
    // Unresolved items use up no slot, so the 32nd override comes from item 63. Repeated SIDs are
    // kept too: the 32 entries hold just two different SIDs.
    for (int i = 0; i < overrides->count; ++i) EXPECT_EQ(acct_sid_text(overrides->sids[i]), resolving[i]);
    // Read once per process.
    setenv("TORVANE_GROUPS", "adm", 1);
    EXPECT_EQ(nt_get_group_overrides()->count, NT_MAX_GROUP_OVERRIDES);
}

TEST_F(NtIdent, AnswersStayWithTheThreadUntilReset) {
    acct_token(4242, 3).group(acct_group_sid(1)).inject();
    EXPECT_EQ(user_sid(), posix(1, 4242));
    acct_token(4343, 5).inject();
    EXPECT_EQ(user_sid(), posix(1, 4242));  // this thread keeps its answer
    std::string other;
    // A new thread has no remembered answer and so sees the second token. The join comes before
    // `other` is read.
    std::thread([&] { other = user_sid(); }).join();
    EXPECT_EQ(other, posix(1, 4343));
    nt_reset_account_caches();
    EXPECT_EQ(user_sid(), posix(1, 4343));
    EXPECT_EQ(primary_group(), posix(2, 5));
    // The second token was given no groups, which leaves the primary group as the whole list.
    EXPECT_EQ(group_list(), (std::vector<std::string>{posix(2, 5)}));
}

TEST_F(NtIdent, ThreadTokenWins) {
    acct_token(4242, 3).inject();
    HANDLE process = nullptr;
    ASSERT_NE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process), 0);
    HANDLE impersonation = nullptr;
    // The copy is made while user 4242 is injected, so it keeps that identity after the next
    // injection replaces the process token.
    ASSERT_NE(
        DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &impersonation),
        0);
    acct_token(4343, 5).inject();
    std::string seen;
    int was_thread = -1;
    std::thread([&] {
        // A null thread argument means the calling thread. Impersonating on a separate thread
        // leaves the main thread on the process token.
        SetThreadToken(nullptr, impersonation);
        seen = user_sid();
        HANDLE t = nullptr;
        EXPECT_EQ(nt_open_token(TOKEN_QUERY, &was_thread, &t), 0);
        CloseHandle(t);
    }).join();
    EXPECT_EQ(seen, posix(1, 4242));
    EXPECT_EQ(was_thread, 1);
    // This thread has not asked for the user before, so no reset is needed for it to see the
    // second token.
    EXPECT_EQ(user_sid(), posix(1, 4343));
    CloseHandle(process);
    CloseHandle(impersonation);
}

TEST_F(NtIdent, TokenInformationAndTokenUser) {
    standard_token().inject();
    HANDLE token = nullptr;
    int was_thread = -1;
    ASSERT_EQ(nt_open_token(TOKEN_QUERY, &was_thread, &token), 0);
    EXPECT_EQ(was_thread, 0);
    void* info = nullptr;
    ASSERT_EQ(nt_get_token_information(TokenGroups, token, &info), 0u);
    // The count is 4, not 5: the primary group is not part of this token's group list. The buffer
    // comes from the call and is released with free.
    EXPECT_EQ(static_cast<TOKEN_GROUPS*>(info)->GroupCount, 4u);
    free(info);
    // A class the token cannot give is the Windows error.
    EXPECT_EQ(nt_get_token_information(TokenImpersonationLevel, token, &info), ERROR_INVALID_PARAMETER);
    CloseHandle(token);
    // The bytes are read as a TOKEN_USER, which holds a pointer, so the array needs that type's
    // alignment.
    alignas(TOKEN_USER) uint8_t buffer[100];
    ASSERT_EQ(nt_get_token_user(buffer), 0);
    EXPECT_EQ(acct_sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid), posix(1, 4242));
}

TEST_F(NtIdent, HomeDirectory) {
    char small[260];
    // A 260-byte buffer is refused, while the 261-byte one below is accepted.
    EXPECT_EQ(nt_get_home_dir(small, sizeof(small)), nullptr);
    char home[261];
    struct passwd* pw = getpwuid(geteuid());
    if (pw != nullptr) {
        ASSERT_NE(nt_get_home_dir(home, sizeof(home)), nullptr);
        EXPECT_STREQ(home, pw->pw_dir);
    }
    // A user without a profile: HOME, else HOMEDRIVE and HOMEPATH.
    acct_token(4000000001u, 3).inject();
    setenv("HOME", "/home/from-env", 1);
    ASSERT_NE(nt_get_home_dir(home, sizeof(home)), nullptr);
    EXPECT_STREQ(home, "/home/from-env");
    unsetenv("HOME");
    setenv("HOMEDRIVE", "C:", 1);
    unsetenv("HOMEPATH");
    ASSERT_NE(nt_get_home_dir(home, sizeof(home)), nullptr);
    // HOMEDRIVE alone is enough: with HOMEPATH unset, a backslash is put after "C:" to give the
    // drive's root.
    EXPECT_STREQ(home, "C:\\");
    unsetenv("HOMEDRIVE");
    EXPECT_EQ(nt_get_home_dir(home, sizeof(home)), nullptr);
}

TEST_F(NtIdent, SetProcessPrimaryGroup) {
    // Nothing to do without an override.
    EXPECT_EQ(nt_set_process_primary_group(static_cast<DWORD>(getpid())), 0u);
    setenv("TORVANE_PRIMARY_GROUP", "adm", 1);
    standard_token().inject();
    EXPECT_EQ(nt_set_process_primary_group(static_cast<DWORD>(getpid())), 0u);
    HANDLE token = nullptr;
    ASSERT_NE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token), 0);
    void* info = nullptr;
    // Reads the primary group back from the process token itself, so the check does not rest on
    // the override being applied when the group is queried.
    ASSERT_EQ(nt_get_token_information(TokenPrimaryGroup, token, &info), 0u);
    EXPECT_EQ(acct_sid_text(static_cast<TOKEN_PRIMARY_GROUP*>(info)->PrimaryGroup), posix(2, 4));
    free(info);
    CloseHandle(token);
    // A process that does not exist.
    EXPECT_EQ(nt_set_process_primary_group(0x7ffffff0u), ERROR_INVALID_PARAMETER);
}

}  // namespace

// Account and group lookups: the domain-prefix rules, entries by name and by
// SID, and the process user's name and domain.
#include "lib/nt/ntlookup.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/nt/ntacct.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/test/acct_util.h"
#include "lib/nt/test/shmem_util.h"

namespace {

// Holds one lookup's results as owned strings, so a test can compare them after the call's buffers
// are gone. When ok is false the texts are empty and just the use value is carried over.
struct Lookup {
    bool ok;
    std::string sid;
    std::string domain;
    std::string qualified;
    SID_NAME_USE use;
};

// Runs a user or a group lookup with the same set of buffers. The sizes are passed by address and
// start as the full capacity of their buffers.
Lookup lookup(const char* name, bool groups = false) {
    uint8_t sid[68];
    DWORD sid_size = sizeof(sid);
    char domain[65];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeInvalid;
    char qualified[NT_QUALIFIED_NAME_SIZE] = "untouched";
    // The group call takes one argument more in front, passed as null here; the remaining
    // arguments match those of the account call.
    int ok = groups ? nt_lookup_group_name(nullptr, name, sid, &sid_size, domain, &domain_size, &use, qualified)
                    : nt_lookup_account_name_local(name, sid, &sid_size, domain, &domain_size, &use, qualified);
    if (!ok) return {false, "", "", "", use};
    return {true, acct_sid_text(sid), domain, qualified, use};
}

// ASSERT needs a function returning void. A failure here ends this helper, not the test that
// called it, though the test is still marked failed.
void set_number(int index, uint32_t value) { ASSERT_EQ(ntregy_set_param(index, &value, nullptr), 0); }

class NtLookup : public ::testing::Test {
protected:
    shmem_test_host host_;
    // Members are initialised in declaration order, so the domain is asked for after host_ has
    // been set up. Keep this member below it.
    const std::string domain_ = acct_domain();
};

TEST_F(NtLookup, PlainNamesAreTriedInTheUsersDomainFirst) {
    Lookup root = lookup("root");
    ASSERT_TRUE(root.ok);
    EXPECT_EQ(root.sid, "S-1-22-1-0");
    EXPECT_EQ(root.use, SidTypeUser);
    EXPECT_EQ(root.domain, domain_);
    EXPECT_EQ(root.qualified, domain_ + "\\root");
    // Everyone is no account of the host's domain: the plain name resolves
    // on the second try, qualified with the domain the lookup gave (none).
    Lookup everyone = lookup("Everyone");
    ASSERT_TRUE(everyone.ok);
    EXPECT_EQ(everyone.sid, "S-1-1-0");
    EXPECT_EQ(everyone.qualified, "Everyone");
    // A qualified name is never tried unqualified.
    EXPECT_FALSE(lookup("NOSUCHDOMAIN\\root").ok);
    // The counterpart to the failing name above: with the right domain the same account is found,
    // so it was the domain that failed and not the qualified form.
    EXPECT_TRUE(lookup((domain_ + "\\root").c_str()).ok);
    // Account names are case-sensitive.
    EXPECT_FALSE(lookup("ROOT").ok);
}

TEST_F(NtLookup, LookupOnlyFqNamesStopsAfterTheQualifiedTry) {
    set_number(NTREGY_PARAM_LOOKUP_ONLY_FQ_NAMES, 1);
    EXPECT_FALSE(lookup("Everyone").ok);
    // root is found by the qualified first try, so the setting costs it nothing; Everyone needs
    // the plain second try and is lost.
    EXPECT_TRUE(lookup("root").ok);
}

TEST_F(NtLookup, DisableDomainPrefixTriesThePlainName) {
    set_number(NTREGY_PARAM_DISABLE_DOMAIN_PREFIX, 1);
    // Both settings are on, and disabling the prefix wins: Everyone still resolves by its plain
    // name although lookups are limited to qualified names.
    set_number(NTREGY_PARAM_LOOKUP_ONLY_FQ_NAMES, 1);
    Lookup everyone = lookup("Everyone");
    ASSERT_TRUE(everyone.ok);
    Lookup root = lookup("root");
    ASSERT_TRUE(root.ok);
    // The prefix was not used for the search, yet the result carries it, because the lookup itself
    // reports the domain of root.
    EXPECT_EQ(root.qualified, domain_ + "\\root");
}

TEST_F(NtLookup, QualifyWithUserDomain) {
    char out[NT_QUALIFIED_NAME_SIZE];
    EXPECT_STREQ(nt_qualify_with_user_domain("smith", out), (domain_ + "\\smith").c_str());
    const char* qualified = "OTHER\\smith";
    // This compares addresses: a name that already has a domain is handed back as the caller's own
    // pointer, and `out` is not the result. A caller must use the return value, not the buffer.
    EXPECT_EQ(nt_qualify_with_user_domain(qualified, out), qualified);
    // A process user without an account has the domain UNKNOWN.
    acct_token(4000000001u, 3).inject();
    // The first call above already used the user's domain, so the remembered answers are dropped
    // before the new token is asked for its own.
    nt_reset_account_caches();
    EXPECT_STREQ(nt_qualify_with_user_domain("smith", out), "UNKNOWN\\smith");
    char domain[65];
    // The getter reports the missing domain as -1, while the qualifying call above covers it with
    // UNKNOWN.
    EXPECT_EQ(nt_get_process_user_domain(domain, sizeof(domain)), -1);
}

TEST_F(NtLookup, UserAndGroupOfOneNameAreTwoAccounts) {
    struct passwd* pw = getpwnam("daemon");
    struct group* gr = getgrnam("daemon");
    if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "no daemon user and group";
    // getpwnam and getgrnam return storage that a later call may overwrite, so the needed values
    // are copied before the code under test does lookups of its own.
    const uid_t uid = pw->pw_uid;
    const gid_t primary = pw->pw_gid;
    const std::string home = pw->pw_dir;
    const gid_t gid = gr->gr_gid;
    nt_account_t* account = nt_get_account_by_name("daemon");
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(acct_sid_text(account->sid), "S-1-22-1-" + std::to_string(uid));
    EXPECT_EQ(std::string(account->name), domain_ + "\\daemon");
    EXPECT_EQ(acct_sid_text(account->primary_group), "S-1-22-2-" + std::to_string(primary));
    EXPECT_EQ(std::string(account->home), home);
    nt_group_t* group = nt_get_group_by_name("daemon");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(acct_sid_text(group->sid), "S-1-22-2-" + std::to_string(gid));
    EXPECT_EQ(std::string(group->name), domain_ + "\\daemon");
    // The general lookup gives the user; the group lookup the group.
    EXPECT_EQ(lookup("daemon").use, SidTypeUser);
    // One name gives two answers, depending on the call: SidTypeUser from the account lookup and
    // SidTypeGroup from the group lookup.
    EXPECT_EQ(lookup("daemon", true).use, SidTypeGroup);
}

TEST_F(NtLookup, AccountBySidOfTheProcessUserTakesTheHomeDirectory) {
    struct passwd* pw = getpwuid(geteuid());
    if (pw == nullptr) GTEST_SKIP() << "the process user has no account";
    const std::string name = pw->pw_name;
    setenv("HOME", "/elsewhere", 1);  // the profile directory wins
    acct_sid user = acct_user_sid(geteuid());
    nt_account_t* account = nt_get_account_by_sid(user.data());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(std::string(account->name), domain_ + "\\" + name);
    EXPECT_EQ(std::string(account->home), pw->pw_dir);
    // Group SIDs are no accounts.
    acct_sid group = acct_group_sid(0);
    // Group 0 shares its number with user 0, but S-1-22-2-0 and S-1-22-1-0 are different SIDs, so
    // the account lookup returns null.
    EXPECT_EQ(nt_get_account_by_sid(group.data()), nullptr);
}

TEST_F(NtLookup, DisableGecosLeavesFullNameAndHomeEmpty) {
    set_number(NTREGY_PARAM_DISABLE_GECOS, 1);
    struct passwd* pw = getpwnam("daemon");
    if (pw == nullptr) GTEST_SKIP() << "no daemon user";
    nt_account_t* account = nt_get_account_by_name("daemon");
    ASSERT_NE(account, nullptr);
    // Both fields are empty strings and not null, so a reader may use them without a null check.
    EXPECT_STREQ(account->full_name, "");
    EXPECT_STREQ(account->home, "");
    EXPECT_NE(account->primary_group, nullptr);  // the database record still counts
}

TEST_F(NtLookup, FullNameIsCutAtPunctuation) {
    struct Case {
        const char* comment;
        const char* full_name;
    } cases[] = {
        {"Smith, John (Dev)", "Smith"}, {"   ", ""}, {"  Jane Doe  ;room 12", "Jane Doe"}, {"", ""}, {"{x}", ""},
    };
    // The text is cut at the first punctuation mark and the blanks around it are trimmed: "  Jane
    // Doe  ;room 12" becomes "  Jane Doe  " and then "Jane Doe". "{x}" begins with punctuation, so
    // nothing is left.
    for (const Case& c : cases) {
        char out[NT_FULL_NAME_SIZE];
        nt_full_name_of_comment(c.comment, out);
        EXPECT_STREQ(out, c.full_name) << c.comment;
    }
    std::string longer(400, 'a');
    char out[NT_FULL_NAME_SIZE];
    nt_full_name_of_comment(longer.c_str(), out);
    // 400 characters are cut to 256, so with the terminator the result takes 257 bytes.
    EXPECT_EQ(strlen(out), 256u);
}

TEST_F(NtLookup, NtAuthorityNamesFallBackToWellKnownGroups) {
    // "Everyone" is no NT AUTHORITY account: tried again without the prefix,
    // accepted as a well-known group.
    nt_group_t* everyone = nt_get_group_by_name("NT AUTHORITY\\Everyone");
    ASSERT_NE(everyone, nullptr);
    EXPECT_EQ(acct_sid_text(everyone->sid), "S-1-1-0");
    // The rest must be a well-known group: the host group root is not.
    EXPECT_EQ(nt_get_group_by_name("nt authority\\root"), nullptr);
    // The counterpart of Everyone: a name given with the NT AUTHORITY prefix that gives S-1-5-11.
    nt_group_t* authenticated = nt_get_group_by_name("NT AUTHORITY\\Authenticated Users");
    ASSERT_NE(authenticated, nullptr);
    EXPECT_EQ(acct_sid_text(authenticated->sid), "S-1-5-11");
    EXPECT_EQ(nt_get_group_by_name("no-such-group-orvel"), nullptr);
    // A user is no group.
    EXPECT_EQ(nt_get_group_by_name("S-1-22-1-0"), nullptr);
}

TEST_F(NtLookup, GroupBySid) {
    acct_sid system = acct_sid_of("S-1-5-18");
    nt_group_t* g = nt_get_group_by_sid(system.data());
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, "NT AUTHORITY\\SYSTEM");
    acct_sid admins = acct_sid_of("S-1-5-32-544");
    g = nt_get_group_by_sid(admins.data());
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, "BUILTIN\\Administrators");
    acct_sid root_group = acct_group_sid(0);
    g = nt_get_group_by_sid(root_group.data());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string(g->name), domain_ + "\\root");
    // User 0 and group 0 differ in the SID part before the number, so the group found just above
    // is not found under the user's SID.
    acct_sid user = acct_user_sid(0);
    EXPECT_EQ(nt_get_group_by_sid(user.data()), nullptr);
    // This SID has the form of a group SID but its number belongs to no group on the host; the
    // answer is null, not an entry without a name.
    acct_sid unknown = acct_group_sid(4000000001u);
    EXPECT_EQ(nt_get_group_by_sid(unknown.data()), nullptr);
}

TEST_F(NtLookup, SidStringsByName) {
    char buf[128];
    ASSERT_EQ(nt_get_user_sid_string_by_name("root", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "S-1-22-1-0");
    ASSERT_EQ(nt_get_domain_sid_string_by_name("root", buf, sizeof(buf)), 0);
    // The domain SID is the user's SID without its last part: S-1-22-1-0 becomes S-1-22-1.
    EXPECT_STREQ(buf, "S-1-22-1");
    // Everyone does resolve, but to a group, and this call accepts users alone.
    EXPECT_EQ(nt_get_user_sid_string_by_name("Everyone", buf, sizeof(buf)), -1);
    // "S-1-22-1-0" needs 11 bytes with its terminator, so 5 bytes give -1.
    EXPECT_EQ(nt_get_user_sid_string_by_name("root", buf, 5), -1);
    EXPECT_EQ(nt_is_well_known_group_name("Everyone"), 1);
    EXPECT_EQ(nt_is_well_known_group_name("root"), 0);
}

TEST_F(NtLookup, ProcessUserNameDomainAndSids) {
    struct passwd* pw = getpwuid(geteuid());
    if (pw == nullptr) GTEST_SKIP() << "the process user has no account";
    const std::string name = pw->pw_name;
    const char* qualified = nt_get_process_user_name();
    ASSERT_NE(qualified, nullptr);
    EXPECT_EQ(std::string(qualified), domain_ + "\\" + name);
    char buf[128];
    ASSERT_EQ(nt_get_process_user_domain(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), domain_);
    // Two bytes cannot hold the domain and its terminator, so the call fails with -1.
    EXPECT_EQ(nt_get_process_user_domain(buf, 2), -1);
    ASSERT_EQ(nt_get_process_user_sid_string(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), "S-1-22-1-" + std::to_string(geteuid()));
    ASSERT_EQ(nt_get_process_user_domain_sid_string(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "S-1-22-1");
    PSID domain = nullptr;
    ASSERT_EQ(nt_get_process_user_domain_sid(&domain), 0);
    EXPECT_EQ(acct_sid_text(domain), "S-1-22-1");
    // The caller owns this SID and releases it with free. The name from nt_get_process_user_name
    // above is not freed.
    free(domain);
}

TEST_F(NtLookup, ProcessUserNameIsRetriedUntilFound) {
    acct_token(4000000001u, 3).inject();
    // No account exists for this user id, so there is no name. This failure must not be kept as
    // the answer, or the call for root below would return null as well.
    EXPECT_EQ(nt_get_process_user_name(), nullptr);
    acct_token(0, 0).inject();
    // Drops the first token's remembered user, so that the next call looks at user 0.
    nt_reset_account_caches();
    const char* name = nt_get_process_user_name();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), domain_ + "\\root");
}

TEST_F(NtLookup, UserInfoAndControllers) {
    acct_sid domain = acct_sid_of("S-1-22-1");
    USER_INFO_3* info = nt_get_user_info(domain.data(), "HOST\\root", "HOST");
    ASSERT_NE(info, nullptr);
    // The request named "HOST\root", but the record carries the plain name without its domain.
    EXPECT_STREQ(info->usri3_name, "root");
    EXPECT_EQ(info->usri3_user_id, 0u);
    // The record is released with its own function, not with free; that function also accepts
    // null, as the next call shows.
    nt_free_net_buffer(info);
    nt_free_net_buffer(nullptr);
    EXPECT_EQ(nt_get_user_info(domain.data(), "no-such-user-orvel", "HOST"), nullptr);
    // No domain: no controller.
    char* dc = reinterpret_cast<char*>(1);
    EXPECT_EQ(nt_get_any_dc("CORP", &dc), 0);
    // The pointer started as a non-null value, so null here proves that the call wrote it. A
    // return of 0 therefore does not promise a controller, and callers must check the pointer.
    EXPECT_EQ(dc, nullptr);
    char name[64] = "x";
    EXPECT_EQ(nt_get_dc_name(name, sizeof(name)), 1);
    // The buffer began as "x": on failure the name is cleared, so no old text is left behind.
    EXPECT_STREQ(name, "");
}

}  // namespace

// Credential lookups: the process's identities as credutl records, and the
// account and group lookups through the six shared caches.
#include "lib/ks/cred/ntcreds.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/nt/phash.h"
#include "lib/nt/test/acct_util.h"
#include "lib/nt/test/shmem_util.h"

namespace {

// The string is built from the characters before buf leaves scope, so the result outlives the
// conversion buffer.
std::string text(const credutl_sid_t* sid) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(sid, buf);
}

// A text that does not parse marks the test failed but lets it run on with what is in sid, since
// ASSERT macros cannot be used in a function that returns a value.
credutl_sid_t sid_of(const char* text) {
    credutl_sid_t sid{};
    EXPECT_EQ(credutl_str_to_sid(text, &sid), 0) << text;
    return sid;
}

// Offers a buffer of count records and turns the n that come back into text, keeping their order.
// A negative result is reported and gives an empty list, because the loop does not run.
std::vector<std::string> groups_of(int count) {
    std::vector<credutl_sid_t> buf(static_cast<size_t>(count));
    int n = credutl_getgroups(count, buf.data());
    EXPECT_GE(n, 0);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(text(&buf[static_cast<size_t>(i)]));
    return out;
}

// The dump goes to standard output, so it is captured and searched as text. This shows what the
// tables hold without a lookup, which could itself add entries.
std::string dump() {
    testing::internal::CaptureStdout();
    ntcreds_dump_cache();
    return testing::internal::GetCapturedStdout();
}

class NtCreds : public ::testing::Test {
protected:
    // These variables change the group answers. Tests below set them and do not restore them, so
    // they are cleared before a test rather than after it.
    void SetUp() override {
        unsetenv("TORVANE_GRP_LIMIT");
        unsetenv("TORVANE_GROUPS");
        unsetenv("TORVANE_PRIMARY_GROUP");
    }
    shmem_test_host host_;
    // The part expected before the backslash in account names. Members are initialised in
    // declaration order, so host_ is set up before this is read.
    const std::string domain_ = acct_domain();
};

TEST_F(NtCreds, ProcessIdentities) {
    EXPECT_EQ(text(credutl_getusid()), "NT:S-1-22-1-" + std::to_string(geteuid()));
    EXPECT_EQ(text(credutl_getgsid()), "NT:S-1-22-2-" + std::to_string(getegid()));
    // getgroups mapped, without the primary group; the well-known groups of
    // the token; the primary group last.
    std::vector<gid_t> ids(static_cast<size_t>(getgroups(0, nullptr)));
    // The call with size 0 only counted the groups; this one fills the list and trims it to the
    // number really returned.
    ids.resize(static_cast<size_t>(getgroups(static_cast<int>(ids.size()), ids.data())));
    std::vector<std::string> expected;
    for (gid_t g : ids) {
        std::string s = "NT:S-1-22-2-" + std::to_string(g);
        // The primary group and repeats are left out while the order is kept: with an effective
        // group of 4, the list 4, 24, 24, 27 gives 24, 27.
        if (g != getegid() && std::find(expected.begin(), expected.end(), s) == expected.end()) expected.push_back(s);
    }
    expected.push_back("NT:S-1-1-0");
    expected.push_back("NT:S-1-5-11");
    // The Administrators group is expected only for an effective user id of 0, and its place is
    // before the primary group.
    if (geteuid() == 0) expected.push_back("NT:S-1-5-32-544");
    expected.push_back("NT:S-1-22-2-" + std::to_string(getegid()));
    // A count of 0 with a null buffer asks for the number of groups alone.
    EXPECT_EQ(credutl_getgroups(0, nullptr), static_cast<int>(expected.size()));
    EXPECT_EQ(groups_of(64), expected);
    // The process credentials rest on the same answers.
    credutl_sid_credentials_t creds;
    ASSERT_EQ(credutl_get_sid_credentials(&creds), 0);
    EXPECT_EQ(text(&creds.user), text(credutl_getusid()));
    EXPECT_EQ(creds.ngroups, static_cast<int>(expected.size()) - 1);  // the primary group apart
}

TEST_F(NtCreds, ProcessIdentitiesOfAnInjectedToken) {
    // Group 3 is both the primary and a listed group. The result is 1, 3: the primary moves to the
    // end and is not repeated.
    acct_token(4242, 3).group(acct_group_sid(3)).group(acct_group_sid(1)).inject();
    EXPECT_EQ(text(credutl_getusid()), "NT:S-1-22-1-4242");
    EXPECT_EQ(text(credutl_getgsid()), "NT:S-1-22-2-3");
    EXPECT_EQ(groups_of(32), (std::vector<std::string>{"NT:S-1-22-2-1", "NT:S-1-22-2-3"}));
    // With room for one record the list is cut after its first entry, so the primary group, being
    // last, is what drops out.
    EXPECT_EQ(groups_of(1), (std::vector<std::string>{"NT:S-1-22-2-1"}));
    EXPECT_EQ(credutl_getgroups(-1, nullptr), -1);
}

TEST_F(NtCreds, OverridesReachTheCredentials) {
    setenv("TORVANE_GROUPS", "adm", 1);
    setenv("TORVANE_PRIMARY_GROUP", "bin", 1);
    // The token lists 1, 2, 4 with primary 3. The override for adm brings 4 to the front, and the
    // one for bin makes 2 the primary, which moves it to the end in place of 3. The result is 4,
    // 1, 2.
    acct_token(4242, 3).group(acct_group_sid(1)).group(acct_group_sid(2)).group(acct_group_sid(4)).inject();
    EXPECT_EQ(text(credutl_getgsid()), "NT:S-1-22-2-2");
    EXPECT_EQ(groups_of(32), (std::vector<std::string>{"NT:S-1-22-2-4", "NT:S-1-22-2-1", "NT:S-1-22-2-2"}));
}

TEST_F(NtCreds, GroupLimit) {
    acct_token t(4242, 3);
    for (uint32_t g = 10; g < 17; ++g) t.group(acct_group_sid(g));
    t.inject();  // 7 groups and the primary: 8
    struct Case {
        const char* limit;
        int expected;
    } cases[] = {{"5", 5}, {"8", 8}, {"20", 8}, {"0", 0}, {"five", 8}, {"5x", 8}, {"-1", 8}, {"", 8}};
    for (const Case& c : cases) {
        setenv("TORVANE_GRP_LIMIT", c.limit, 1);
        credutl_sid_t buf[32];
        EXPECT_EQ(credutl_getgroups(32, buf), c.expected) << c.limit;
        // The counting call ignores the limit: it answers 8 even where the filling call above
        // returns 0 or 5.
        EXPECT_EQ(credutl_getgroups(0, nullptr), 8) << c.limit;
    }
    // A count above 32 uses a temporary list.
    unsetenv("TORVANE_GRP_LIMIT");
    std::vector<credutl_sid_t> many(100);
    EXPECT_EQ(credutl_getgroups(100, many.data()), 8);
    // Index 7 is the last of the eight records and holds the primary group, 3.
    EXPECT_EQ(text(&many[7]), "NT:S-1-22-2-3");
}

TEST_F(NtCreds, AccountByNameIdAndSid) {
    // Later lookups on this thread may reuse the returned record, so its fields are checked before
    // the next lookup is made.
    credutl_passwd_sid_t* root = credutl_getpwnam("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(root->user.name), domain_ + "\\root");
    EXPECT_EQ(root->user.id, 0);
    EXPECT_EQ(text(&root->user.sid), "NT:S-1-22-1-0");
    EXPECT_EQ(std::string(root->group.name), domain_ + "\\root");
    EXPECT_EQ(root->group.id, 0);
    EXPECT_EQ(text(&root->group.sid), "NT:S-1-22-2-0");
    struct passwd* pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    // The home field holds at most 50 characters, so the expected value is cut the same way. The
    // copy also keeps it apart from the static record behind getpwuid.
    const std::string home = std::string(pw->pw_dir).substr(0, 50);
    if (geteuid() != 0) {
        EXPECT_EQ(std::string(root->home), home);
    }
    // The other two lookups are answered from the tables the first filled.
    credutl_passwd_sid_t* by_uid = credutl_getpwuid(0);
    ASSERT_NE(by_uid, nullptr);
    EXPECT_EQ(std::string(by_uid->user.name), domain_ + "\\root");
    credutl_sid_t sid = sid_of("NT:S-1-22-1-0");
    credutl_passwd_sid_t* by_sid = credutl_getpwsid(&sid);
    ASSERT_NE(by_sid, nullptr);
    EXPECT_EQ(by_sid, by_uid);  // both copied out of a table into the same record
    EXPECT_EQ(by_sid->user.id, 0);
    const std::string tables = dump();
    // The id table prints its key in decimal and hexadecimal. The search text stops after the
    // Gecos label because what follows depends on the host.
    EXPECT_NE(tables.find("    0 (0x0) -> User: " + domain_ + "\\root UID: 0 (0x0) NT:S-1-22-1-0 Group: " + domain_ +
                          "\\root GID: 0 (0x0) NT:S-1-22-2-0 Gecos: "),
              std::string::npos)
        << tables;
    // The key of the name table is the name as it was asked for, without the domain, although the
    // record behind it carries the full name.
    EXPECT_NE(tables.find("    root -> User: "), std::string::npos);
    EXPECT_NE(tables.find("    NT:S-1-22-1-0 -> User: "), std::string::npos);
}

TEST_F(NtCreds, UnixKindSidsGoByTheirId) {
    // Users are mapped under S-1-22-1 and groups under S-1-22-2, so the same number 0 leads to two
    // different SIDs here.
    credutl_sid_t uid0 = sid_of("UNIX:UID-0");
    credutl_passwd_sid_t* p = credutl_getpwsid(&uid0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(text(&p->user.sid), "NT:S-1-22-1-0");
    credutl_sid_t gid0 = sid_of("UNIX:GID-0");
    EXPECT_EQ(credutl_getpwsid(&gid0), nullptr);  // a group id names no user
    credutl_group_sid_t* g = credutl_getgrsid(&gid0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(text(&g->sid), "NT:S-1-22-2-0");
}

TEST_F(NtCreds, NamesAreCaseSensitiveButNobodyIsNot) {
    EXPECT_EQ(credutl_getpwnam("ROOT"), nullptr);
    credutl_passwd_sid_t* nobody = credutl_getpwnam("NOBODY");
    ASSERT_NE(nobody, nullptr);
    EXPECT_STREQ(nobody->user.name, "nobody");
    // Nobody has the signed id -2, which the dump shows as 0xfffffffe in hexadecimal.
    EXPECT_EQ(nobody->user.id, -2);
    EXPECT_EQ(nobody->group.id, -2);
    EXPECT_EQ(nobody->user.sid.type, CREDUTL_SID_TYPE_NOBODY);
    EXPECT_EQ(nobody->group.sid.type, CREDUTL_SID_TYPE_NOBODY);
    EXPECT_STREQ(nobody->gecos, "");
    EXPECT_STREQ(nobody->home, "");
    // Entered under the name as given; found there again.
    EXPECT_NE(dump().find("    NOBODY -> User: nobody UID: -2 (0xfffffffe) NOBODY Group: nobody GID: -2"),
              std::string::npos);
    credutl_passwd_sid_t* again = credutl_getpwnam("NOBODY");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->user.id, -2);
    // The group lookup ignores the case of this name as well.
    credutl_group_sid_t* group = credutl_getgrnam("Nobody");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->id, -2);
}

TEST_F(NtCreds, PlaceholderSidsAreNeitherLookedUpNorCached) {
    EXPECT_EQ(credutl_getpwsid(&CREDUTL_SID_NOBODY), nullptr);
    EXPECT_EQ(credutl_getpwsid(&CREDUTL_SID_DONTCARE), nullptr);
    EXPECT_EQ(credutl_getgrsid(&CREDUTL_SID_NOBODY), nullptr);
    EXPECT_EQ(credutl_getgrsid(&CREDUTL_SID_DONTCARE), nullptr);
    // The record is filled in with an ordinary id, so an entry wrongly made for the placeholder
    // key would show up in the dump. The cast is needed because the name field is not const.
    credutl_group_sid_t g = {const_cast<char*>("x"), 5, CREDUTL_SID_NOBODY};
    ntcreds_update_getgrsid_cache(&CREDUTL_SID_NOBODY, &g);
    // Negative ids give null, and the dump is then searched for the key -1, since a remembered
    // miss would also leave a line there.
    EXPECT_EQ(credutl_getpwuid(-1), nullptr);
    EXPECT_EQ(credutl_getgrgid(-2), nullptr);
    const std::string tables = dump();
    EXPECT_EQ(tables.find("NOBODY ->"), std::string::npos) << tables;
    EXPECT_EQ(tables.find("DONTCARE ->"), std::string::npos) << tables;
    EXPECT_EQ(tables.find("-1 (0xffffffff) ->"), std::string::npos) << tables;
}

TEST_F(NtCreds, GroupLookupsFindTheGroupOfAUsersName) {
    struct group* gr = getgrnam("daemon");
    // The test needs a host where the name belongs to both a user and a group; otherwise there is
    // nothing to confuse.
    if (gr == nullptr || getpwnam("daemon") == nullptr) GTEST_SKIP() << "no daemon user and group";
    // The id is copied out at once, because getgrnam returns static storage that a later group
    // lookup may overwrite.
    const gid_t gid = gr->gr_gid;
    credutl_group_sid_t* g = credutl_getgrnam("daemon");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->id, static_cast<int32_t>(gid));
    EXPECT_EQ(text(&g->sid), "NT:S-1-22-2-" + std::to_string(gid));
    EXPECT_EQ(std::string(g->name), domain_ + "\\daemon");
    credutl_group_sid_t* by_gid = credutl_getgrgid(static_cast<credutl_gid_t>(gid));
    ASSERT_NE(by_gid, nullptr);
    EXPECT_EQ(std::string(by_gid->name), domain_ + "\\daemon");
    credutl_passwd_sid_t* user = credutl_getpwnam("daemon");
    ASSERT_NE(user, nullptr);
    // The same name asked for as a user must give a SID of the user branch. A match of rfind at
    // position 0 means that the text starts with the prefix.
    EXPECT_EQ(text(&user->user.sid).rfind("NT:S-1-22-1-", 0), 0u);
}

TEST_F(NtCreds, PrimingEntersShortNames) {
    acct_token(0, 0).group(acct_group_sid(4)).group(acct_sid_of("S-1-5-11")).inject();
    // The name is unknown, yet the lookup still primes the tables: the dump afterwards holds the
    // token's user and groups, which were not asked for.
    EXPECT_EQ(credutl_getgrnam("no-such-group-orvel"), nullptr);
    const std::string tables = dump();
    EXPECT_NE(tables.find("    root -> User: " + domain_ + "\\root"), std::string::npos) << tables;
    EXPECT_NE(tables.find("    adm -> " + domain_ + "\\adm GID: 4 (0x4) NT:S-1-22-2-4"), std::string::npos) << tables;
    // A well-known group has no Unix group id, so it is entered with -2 under its name without the
    // authority.
    EXPECT_NE(tables.find("    Authenticated Users -> NT AUTHORITY\\Authenticated Users GID: -2"), std::string::npos)
        << tables;
}

// Runs in a child process, where the token it injects does not replace the parent's. The result is
// the exit code: 0 for success, 2 when root was not found.
int child_primes(void*) {
    acct_token(0, 0).group(acct_group_sid(4)).inject();
    return credutl_getpwnam("root") != nullptr ? 0 : 2;
}

TEST_F(NtCreds, PrimingStopsWhenTheUserIsAlreadyEntered) {
    ASSERT_EQ(shmem_test_in_child(child_primes, nullptr), 0);
    // This process's user is entered already: its groups are not primed.
    acct_token(0, 0).group(acct_group_sid(2)).inject();
    EXPECT_NE(credutl_getpwnam("root"), nullptr);
    const std::string tables = dump();
    // The entry for adm comes from the child's priming. Had the parent primed its own token, bin
    // would be there too.
    EXPECT_NE(tables.find("    adm -> "), std::string::npos) << tables;
    EXPECT_EQ(tables.find("    bin -> "), std::string::npos) << tables;
}

TEST_F(NtCreds, ConcurrentLookups) {
    std::vector<std::thread> threads;
    // One counter for each thread, so the threads write to different elements and need no lock.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Odd rounds go by name and even rounds by id, so both tables are used at the same
                // time.
                credutl_passwd_sid_t* p = i % 2 ? credutl_getpwnam("root") : credutl_getpwuid(0);
                credutl_group_sid_t* g = credutl_getgrgid(4);
                credutl_sid_t groups[32];
                if (p == nullptr || p->user.id != 0 || g == nullptr || g->id != 4 ||
                    credutl_getgroups(32, groups) < 1 || credutl_getusid()->type != CREDUTL_SID_TYPE_NT)
                    ++failures[static_cast<size_t>(t)];
            }
        });
    }
    // The counters may be read only after the joins, when no thread can still write to them.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST_F(NtCreds, GroupWithoutAccountIsPrimedAsNobody) {
    acct_token(0, 0).group(acct_group_sid(4000000001u)).inject();
    EXPECT_NE(credutl_getpwnam("root"), nullptr);
    const std::string tables = dump();
    // Ids are printed as signed 32-bit numbers: 4000000001 - 4294967296 = -294967295.
    EXPECT_NE(tables.find("    NT:S-1-22-2-4000000001 -> nobody GID: -294967295"), std::string::npos) << tables;
    credutl_sid_t ghost = sid_of("NT:S-1-22-2-4000000001");
    credutl_group_sid_t* g = credutl_getgrsid(&ghost);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, "nobody");
}

TEST_F(NtCreds, CachedResultsShareOneRecordPerThread) {
    // This lookup and the next one fill the tables, so that the two compared below are answered
    // from the cache.
    ASSERT_NE(credutl_getpwuid(0), nullptr);
    struct passwd* daemon = getpwnam("daemon");
    if (daemon == nullptr) GTEST_SKIP() << "no daemon user";
    const credutl_uid_t other = static_cast<credutl_uid_t>(daemon->pw_uid);
    ASSERT_NE(credutl_getpwuid(other), nullptr);
    credutl_passwd_sid_t* first = credutl_getpwuid(0);
    credutl_passwd_sid_t* second = credutl_getpwuid(other);
    EXPECT_EQ(first, second);
    // The first pointer now describes the second account: a caller must copy what it needs before
    // the next lookup.
    EXPECT_EQ(first->user.id, other);
    // Another thread has its own record.
    credutl_passwd_sid_t* theirs = nullptr;
    // The pointer is compared afterwards but not read, since the thread that owned the record has
    // ended by then.
    std::thread([&] { theirs = credutl_getpwuid(0); }).join();
    EXPECT_NE(theirs, first);
    EXPECT_EQ(first->user.id, other);
}

// The child caches a group that no account database knows; the parent finds
// it, so it came from the shared table.
int child_caches(void*) {
    credutl_sid_t sid{};
    if (credutl_str_to_sid("NT:S-1-22-2-3999999999", &sid) != 0) return 2;
    char name[] = "shared-by-child";
    // The id 77 does not match the number in the SID, so a parent that reads 77 can have it only
    // from this record.
    credutl_group_sid_t g = {name, 77, sid};
    ntcreds_update_getgrsid_cache(&sid, &g);
    // Looking up group 4 also enters it in the table, where the parent searches for it. The codes
    // 2 and 3 tell which step failed.
    return credutl_getgrgid(4) != nullptr ? 0 : 3;
}

TEST_F(NtCreds, AnotherProcessSeesWhatOneCached) {
    ASSERT_EQ(shmem_test_in_child(child_caches, nullptr), 0);
    credutl_sid_t sid = sid_of("NT:S-1-22-2-3999999999");
    credutl_group_sid_t* g = credutl_getgrsid(&sid);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, "shared-by-child");
    EXPECT_EQ(g->id, 77);
    EXPECT_NE(dump().find("    4 (0x4) -> " + domain_ + "\\adm GID: 4"), std::string::npos);
}

TEST_F(NtCreds, DamagedTableEntriesAreReadSafely) {
    // Another process wrote an account record with an unterminated name and
    // a SID of impossible length under uid 4444.
    const GUID uid_table = {0x4B302F4C, 0x4B5F, 0x4936, {0x8F, 0xEB, 0x98, 0xBD, 0x5F, 0x54, 0xB2, 0x63}};
    phash_table_t* t = nullptr;
    // Opens the table by its identifier with integer keys and records of the full size, so that
    // the lookup below meets the entry made here.
    ASSERT_EQ(phash_create(&uid_table, 200, 4, NTCREDS_PASSWD_RECORD_SIZE, phash_int_hash_fn, phash_int_keycmp_fn,
                           "Uid->Passwd info", PHASH_FLAG_GLOBAL, &t),
              1);
    // Filling the record with a letter leaves no zero byte in it, so no text field has an end of
    // its own.
    std::vector<uint8_t> record(NTCREDS_PASSWD_RECORD_SIZE, 'x');
    record[328] = 99;  // user SID length
    int32_t key = 4444;
    ASSERT_EQ(phash_enter(t, &key, record.data(), static_cast<uint32_t>(record.size())), 1);
    // The handle is closed before the lookup, so the entry has to outlast it.
    phash_close(t);
    credutl_passwd_sid_t* p = credutl_getpwuid(4444);
    ASSERT_NE(p, nullptr);
    // The lengths 321, 256 and 50 show that each text was ended at the limit of its field instead
    // of running on into the next one.
    EXPECT_EQ(strlen(p->user.name), 321u);
    EXPECT_EQ(strlen(p->gecos), 256u);
    EXPECT_EQ(strlen(p->home), 50u);
    // The impossible length turns the SID into the placeholder, while the rest of the record is
    // still returned.
    EXPECT_EQ(p->user.sid.type, CREDUTL_SID_TYPE_NOBODY);
}

}  // namespace

// Account caches, SID-to-id mapping, well-known SIDs and the product group.
#include "lib/nt/ntacct.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/phash.h"
#include "lib/nt/test/shmem_util.h"

namespace {

// Tests how SIDs become ids, how the product group is found from its registry setting, and how
// group names are scrambled. The NtAcct cases write registry parameters, create the shared tables
// with nt_init_account_caches where they need them, and then read or plant table entries to tell a
// cached answer from a worked-out one. Cases that skip that call run without tables. The
// scrambling and reset cases use no fixture, and the reset cases share one list of procedures kept
// by the process.
std::string text_of(PSID sid) {
    if (sid == nullptr) return "<null>";
    char buf[128];
    return sid_to_string(sid, buf, sizeof(buf)) ? buf : "<invalid>";
}

// A SID parsed from its text, freed at the end of the scope.
struct Sid {
    // Stays null when the text does not parse. The constructor can only record that failure,
    // because gtest's fatal assertions return from the function and cannot be used in a
    // constructor.
    PSID p = nullptr;
    explicit Sid(const char* text) { EXPECT_EQ(nt_str_to_sid(text, &p), 0) << text; }
    ~Sid() { FreeSid(p); }
    // A copy would hold the same pointer, and the SID would then be freed twice.
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
};

// ASSERT_EQ needs a void function and leaves only this helper on failure; the calling case goes on
// with the failure recorded.
void set_number(int index, uint32_t value) { ASSERT_EQ(ntregy_set_param(index, &value, nullptr), 0); }
void set_text(int index, const char* value) { ASSERT_EQ(ntregy_set_param(index, value, nullptr), 0); }

std::string read_text(int index) {
    char buf[NT_ACCOUNT_NAME_SIZE] = {};
    // One byte less than the zero-filled buffer, so a value that fills the given size still ends
    // in a zero.
    uint32_t size = sizeof(buf) - 1;
    if (ntregy_get_param(index, &size, buf, nullptr) != 0) return "<unreadable>";
    return buf;
}

std::string host_domain() {
    char buf[256];
    EXPECT_TRUE(sid_account_domain_name(buf, sizeof(buf)));
    return buf;
}

// Every case has a registry and a shared memory area of its own.
class NtAcct : public testing::Test {
protected:
    // gtest makes a new fixture object for each case, so this member is constructed before the
    // case body and destroyed after it.
    shmem_test_host host_;
};

// ---- Well-known SIDs ----

TEST_F(NtAcct, WellKnownTable) {
    struct row {
        int index;
        const char* sid;
    } rows[] = {
        {NT_WKSID_EVERYONE, "S-1-1-0"},
        {NT_WKSID_CREATOR_OWNER, "S-1-3-0"},
        {NT_WKSID_CREATOR_GROUP, "S-1-3-1"},
        {NT_WKSID_ADMINISTRATORS, "S-1-5-32-544"},
        {NT_WKSID_LOCAL_SYSTEM, "S-1-5-18"},
        {NT_WKSID_NETWORK, "S-1-5-2"},
        {NT_WKSID_BATCH, "S-1-5-3"},
        {NT_WKSID_INTERACTIVE, "S-1-5-4"},
        {NT_WKSID_SERVICE, "S-1-5-6"},
        {NT_WKSID_AUTHENTICATED_USERS, "S-1-5-11"},
        {NT_WKSID_LOCAL, "S-1-2-0"},
        {NT_WKSID_BUILTIN_DOMAIN, "S-1-5-32"},
        {NT_WKSID_DIALUP, "S-1-5-1"},
        {NT_WKSID_ANONYMOUS, "S-1-5-7"},
        {NT_WKSID_PROXY, "S-1-5-8"},
        {NT_WKSID_ENTERPRISE_CONTROLLERS, "S-1-5-9"},
        {NT_WKSID_PRINCIPAL_SELF, "S-1-5-10"},
        {NT_WKSID_RESTRICTED, "S-1-5-12"},
        {NT_WKSID_TERMINAL_SERVER_USER, "S-1-5-13"},
        {NT_WKSID_POWER_USERS, "S-1-5-32-547"},
        {NT_WKSID_NULL, "S-1-0-0"},
    };
    // The row's index is streamed into the message, as the two SID texts alone would not say which
    // constant is wrong.
    for (const row& r : rows) EXPECT_EQ(text_of(nt_get_well_known_sid(r.index)), r.sid) << r.index;
    // Same storage on every call.
    EXPECT_EQ(nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS), nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS));
}

// Null is a normal answer here, both for a number without a row and for a known row whose SID this
// machine cannot supply, so callers have to check for it.
TEST_F(NtAcct, WellKnownRowsWithoutADomainAreNull) {
    EXPECT_EQ(nt_get_well_known_sid(27), nullptr);
    EXPECT_EQ(nt_get_well_known_sid(-1), nullptr);
    // The machine belongs to no domain and its account domain has no SID;
    // POSIX tokens hold no logon session SID.
    for (int index : {NT_WKSID_LOCAL_ADMINISTRATOR, NT_WKSID_DOMAIN_ADMINS, NT_WKSID_LOGON, NT_WKSID_ACCOUNT_DOMAIN,
                      NT_WKSID_PRIMARY_DOMAIN})
        EXPECT_EQ(nt_get_well_known_sid(index), nullptr) << index;
}

// ---- SID to id ----

TEST_F(NtAcct, IdentityMappingTable) {
    // A built-in group maps to 0x20000 plus its last number: 544 is 0x220, which gives 0x20220.
    // POSIX SIDs give their last number, so user 1000 and group 1000 both map to 1000 and the id
    // alone does not tell them apart. -1 means that there is no id.
    nt_init_account_caches();
    struct row {
        const char* sid;
        int32_t id;
    } rows[] = {
        {"S-1-5-32-544", 0x20220}, {"S-1-22-1-1000", 1000}, {"S-1-22-2-1000", 1000},
        {"S-1-22-1-0", 0},         {"S-1-5-18", -1},        {"S-1-1-0", -1},
    };
    for (const row& r : rows) {
        Sid sid(r.sid);
        EXPECT_EQ(nt_sid_to_id(sid.p), r.id) << r.sid;
        // The tables exist in this case, so the second call may be answered from one and must
        // agree with the first.
        EXPECT_EQ(nt_sid_to_id(sid.p), r.id) << r.sid << " (second call)";
    }
    EXPECT_EQ(nt_sid_to_id(nullptr), -1);
    // The first byte of a SID is its revision, which is 1 in a valid one; the 2 makes this one
    // invalid.
    uint8_t invalid[16] = {2, 1};
    EXPECT_EQ(nt_sid_to_id(invalid), -1);
}

TEST_F(NtAcct, DomainIdsAreCachedAndPosixIdsAreNot) {
    nt_init_account_caches();
    phash_table_t* cache = nt_get_account_cache(NT_CACHE_SID_UID);
    ASSERT_NE(cache, nullptr);
    Sid admins("S-1-5-32-544"), posix("S-1-22-1-1000");
    ASSERT_EQ(nt_sid_to_id(admins.p), 0x20220);
    ASSERT_EQ(nt_sid_to_id(posix.p), 1000);

    // Table keys have the fixed size NT_SID_KEY_SIZE, while this SID takes 16 bytes: 8 and then 4
    // for each of its two sub-authorities. The zero fill gives the remaining bytes a known
    // content, so that equal SIDs make equal keys.
    uint8_t key[NT_SID_KEY_SIZE] = {};
    memcpy(key, admins.p, GetLengthSid(admins.p));
    int32_t cached = 0;
    uint32_t length = sizeof(cached);
    ASSERT_TRUE(phash_lookup(cache, key, &cached, &length));
    EXPECT_EQ(cached, 0x20220);
    // Clearing before each reuse keeps the tail of a longer earlier SID out of the next key.
    memset(key, 0, sizeof(key));
    memcpy(key, posix.p, GetLengthSid(posix.p));
    // The length goes in by address, so it is set again before the next lookup instead of relying
    // on what the last one left there.
    length = sizeof(cached);
    EXPECT_FALSE(phash_lookup(cache, key, &cached, &length));

    // The cache answers first: an entry made by another process wins.
    Sid domain_user("S-1-5-21-7-8-9-1001");
    memset(key, 0, sizeof(key));
    memcpy(key, domain_user.p, GetLengthSid(domain_user.p));
    // 4242 has nothing in common with the SID's own last number, 1001, so only the planted entry
    // can produce it.
    int32_t planted = 4242;
    ASSERT_TRUE(phash_enter(cache, key, &planted, sizeof(planted)));
    EXPECT_EQ(nt_sid_to_id(domain_user.p), 4242);
}

TEST_F(NtAcct, CachesSeenByAnotherProcess) {
    nt_init_account_caches();
    Sid admins("S-1-5-32-544");
    // Fills the table in the parent before the child starts.
    ASSERT_EQ(nt_sid_to_id(admins.p), 0x20220);
    int status = shmem_test_in_child(
        [](void* arg) -> int {
            // The child reads the table directly. Calling nt_sid_to_id would prove nothing, as it
            // can work out 0x20220 without any table. Status 2 means that the child found no
            // table, 1 that the entry is absent or different.
            phash_table_t* cache = nt_get_account_cache(NT_CACHE_SID_UID);
            if (cache == nullptr) return 2;
            uint8_t key[NT_SID_KEY_SIZE] = {};
            memcpy(key, arg, GetLengthSid(arg));
            int32_t id = 0;
            uint32_t length = sizeof(id);
            return phash_lookup(cache, key, &id, &length) && id == 0x20220 ? 0 : 1;
        },
        admins.p);
    EXPECT_EQ(status, 0);
}

TEST_F(NtAcct, AbsentCachesMissAndStoreNothing) {
    // nt_init_account_caches is left out on purpose, so no table exists yet. The mapping below
    // must still work without one.
    for (int i = 0; i < NT_CACHE_COUNT; ++i) EXPECT_EQ(nt_get_account_cache(i), nullptr);
    // NT_CACHE_COUNT is one past the last valid index and must give null as well.
    EXPECT_EQ(nt_get_account_cache(NT_CACHE_COUNT), nullptr);
    Sid admins("S-1-5-32-544");
    EXPECT_EQ(nt_sid_to_id(admins.p), 0x20220);
}

TEST_F(NtAcct, ThreadsMapTogether) {
    // The tables are made once, before any thread starts, so the threads compete only in using
    // them.
    nt_init_account_caches();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // The last number runs through 544 to 548, shifted by one from thread to thread,
                // so the threads keep meeting on the same five keys. With t = 3 and i = 4, 7 % 5
                // is 2, which gives S-1-5-32-546 and the id 0x20000 + 546.
                Sid sid(("S-1-5-32-" + std::to_string(544 + (i + t) % 5)).c_str());
                EXPECT_EQ(nt_sid_to_id(sid.p), 0x20000 + 544 + (i + t) % 5);
                EXPECT_NE(nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS), nullptr);
            }
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so the join must come
    // before the vector goes away.
    for (auto& th : threads) th.join();
}

// ---- Product group ----

TEST_F(NtAcct, ProductGroupDefaultsToTorvane) { EXPECT_STREQ(nt_get_product_group_name(), "torvane"); }

TEST_F(NtAcct, ProductGroupIsAGroupEvenWhenAUserSharesItsName) {
    // root is a user and a group: the product group is the group.
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, "root");
    nt_init_account_caches();
    EXPECT_STREQ(nt_get_product_group_name(), "root");
    // The 2 after S-1-22 marks a group; the user root would be S-1-22-1-0.
    EXPECT_EQ(text_of(nt_get_product_group_sid()), "S-1-22-2-0");
    EXPECT_EQ(nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP), nt_get_product_group_sid());

    // Entered in the shared name cache.
    phash_table_t* cache = nt_get_account_cache(NT_CACHE_SHARED_NAME_SID);
    ASSERT_NE(cache, nullptr);
    // The initialiser zeroes the rest of the array, which gives the name key the same full-size,
    // zero-padded form as the SID keys.
    char key[NT_ACCOUNT_NAME_SIZE] = "root";
    uint8_t value[NT_SID_KEY_SIZE];
    uint32_t length = sizeof(value);
    ASSERT_TRUE(phash_lookup(cache, key, value, &length));
    EXPECT_EQ(text_of(value), "S-1-22-2-0");
}

TEST_F(NtAcct, ProductGroupFromTheSharedCache) {
    // The name should exist on no host, so the planted entry is the only possible source of the
    // SID expected below.
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, "no-such-group-anywhere");
    nt_init_account_caches();
    phash_table_t* cache = nt_get_account_cache(NT_CACHE_SHARED_NAME_SID);
    ASSERT_NE(cache, nullptr);
    char key[NT_ACCOUNT_NAME_SIZE] = "no-such-group-anywhere";
    uint8_t value[NT_SID_KEY_SIZE] = {};
    Sid planted("S-1-22-2-4321");
    memcpy(value, planted.p, GetLengthSid(planted.p));
    ASSERT_TRUE(phash_enter(cache, key, value, sizeof(value)));
    EXPECT_EQ(text_of(nt_get_product_group_sid()), "S-1-22-2-4321");
}

TEST_F(NtAcct, ProductGroupWithTheLocalDomainPrefix) {
    // The setting reads .\root once the C++ escape is resolved. The dot is replaced by the host's
    // account domain in the reported name, while the lookup still finds the local group root.
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, ".\\root");
    EXPECT_EQ(std::string(nt_get_product_group_name()), host_domain() + "\\root");
    EXPECT_EQ(text_of(nt_get_product_group_sid()), "S-1-22-2-0");
}

TEST_F(NtAcct, ProductGroupAsSidText) {
    // A setting that is itself a SID text is used as that SID, with no group name involved.
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, "S-1-22-2-0");
    EXPECT_EQ(text_of(nt_get_product_group_sid()), "S-1-22-2-0");
}

TEST_F(NtAcct, ProductGroupThatDoesNotResolveIsRetried) {
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, "S-1-22-1-0");  // a user, not a group
    // The direct call and the well-known row must both report the failure as null, and asking
    // again must not turn the rejected user SID into an answer.
    EXPECT_EQ(nt_get_product_group_sid(), nullptr);
    EXPECT_EQ(nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP), nullptr);
    EXPECT_EQ(nt_get_product_group_sid(), nullptr);
}

TEST_F(NtAcct, ScrambledProductGroupName) {
    char scrambled[128];
    ASSERT_EQ(nt_scramble_group_name("root", scrambled, sizeof(scrambled)), 0);
    EXPECT_STRNE(scrambled, "root");
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, scrambled);
    // The 0x800 bit of the install setting says that the stored name is scrambled; with it set,
    // the getter returns the plain name.
    set_number(NTREGY_PARAM_INSTALL_CONFIGURATION, 0x801);
    EXPECT_STREQ(nt_get_product_group_name(), "root");
}

TEST_F(NtAcct, ScrambledNameThatDoesNotUnscrambleIsKept) {
    // The bit set below claims a scrambled name, but the blank in this text is no symbol of the
    // scrambled form. The getter then falls back to the stored text as it stands.
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, "plain name");
    set_number(NTREGY_PARAM_INSTALL_CONFIGURATION, 0x800);
    EXPECT_STREQ(nt_get_product_group_name(), "plain name");
}

TEST_F(NtAcct, SetGroupNameScrambledBothWays) {
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, "HOST\\Admins");
    // Scrambling adds 0x800 to the setting and keeps the other bits, so 0x1 becomes 0x801, and
    // unscrambling brings back 0x1. The name and the bit have to change together, because the bit
    // decides how the name is read.
    set_number(NTREGY_PARAM_INSTALL_CONFIGURATION, 0x1);
    EXPECT_EQ(nt_set_group_name_scrambled(1), 1);
    std::string stored = read_text(NTREGY_PARAM_TORVANE_GROUP_NAME);
    EXPECT_NE(stored, "HOST\\Admins");
    uint32_t install = 0, size = sizeof(install);
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_INSTALL_CONFIGURATION, &size, &install, nullptr), 0);
    EXPECT_EQ(install, 0x801u);
    EXPECT_EQ(nt_set_group_name_scrambled(1), 1) << "already scrambled: nothing to do";
    // The stored text must be unchanged here, since scrambling it a second time would leave a name
    // that one unscrambling does not restore.
    EXPECT_EQ(read_text(NTREGY_PARAM_TORVANE_GROUP_NAME), stored);

    EXPECT_EQ(nt_set_group_name_scrambled(0), 1);
    EXPECT_EQ(read_text(NTREGY_PARAM_TORVANE_GROUP_NAME), "HOST\\Admins");
    size = sizeof(install);
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_INSTALL_CONFIGURATION, &size, &install, nullptr), 0);
    EXPECT_EQ(install, 0x1u);

    // A stored name that does not unscramble.
    set_number(NTREGY_PARAM_INSTALL_CONFIGURATION, 0x800);
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, "not scrambled!");
    // Here 0 reports failure, unlike the scramble functions themselves, which return 0 on success.
    EXPECT_EQ(nt_set_group_name_scrambled(0), 0);
}

TEST_F(NtAcct, SetGroupNameScrambledNeedsTheInstallSetting) {
    // Without the install setting the call fails, as there is no value to hold the 0x800 bit. Once
    // the setting exists, a missing name counts as success.
    EXPECT_EQ(nt_set_group_name_scrambled(1), 0);
    set_number(NTREGY_PARAM_INSTALL_CONFIGURATION, 0);
    EXPECT_EQ(nt_set_group_name_scrambled(1), 1) << "no name stored: nothing changes";
}

TEST(NtAcctScramble, RoundTrips) {
    // Lengths 0 to 4 cover the short endings, and the accented name has bytes above 127. The empty
    // name must scramble to a non-empty text, because unscrambling an empty text is an error, as
    // the next case shows.
    for (const char* name : {"", "a", "ab", "abc", "abcd", "torvane", "HOST\\Admins", "\xC3\xA9quipe",
                             "a name of a good many characters, forty-five"}) {
        char scrambled[256], plain[256];
        ASSERT_EQ(nt_scramble_group_name(name, scrambled, sizeof(scrambled)), 0) << name;
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and would
        // pass the test for 127 or less.
        for (const char* p = scrambled; *p; ++p) EXPECT_LE(static_cast<unsigned char>(*p), 127) << name;
        ASSERT_EQ(nt_unscramble_group_name(scrambled, plain, sizeof(plain)), 0) << name;
        EXPECT_STREQ(plain, name);
    }
}

TEST(NtAcctScramble, BadTextsAndSmallBuffers) {
    char plain[64];
    EXPECT_EQ(nt_unscramble_group_name("", plain, sizeof(plain)), -1);
    EXPECT_EQ(nt_unscramble_group_name("ab\xC3\xA9", plain, sizeof(plain)), -1);
    EXPECT_EQ(nt_unscramble_group_name("ab cd", plain, sizeof(plain)), -1) << "a blank is no symbol";
    EXPECT_EQ(nt_unscramble_group_name("ab", plain, sizeof(plain)), -1) << "one data symbol cannot occur";
    char scrambled[64];
    ASSERT_EQ(nt_scramble_group_name("torvane", scrambled, sizeof(scrambled)), 0);
    // "torvane" needs 8 bytes with its terminator, so 7 must be refused rather than filled with a
    // shortened name.
    EXPECT_EQ(nt_unscramble_group_name(scrambled, plain, 7), -1);
    // The scrambled form is longer than the plain one: 10 bytes would hold the name itself but not
    // its scrambled text.
    EXPECT_EQ(nt_scramble_group_name("torvane", scrambled, 10), -1);
}

// ---- SID classes ----

TEST_F(NtAcct, LogonSessionSids) {
    // A logon session SID has authority 5, a first sub-authority of 5 and two more numbers after
    // it. Each of the others breaks one part: short_one lacks a number, other starts with 6, and
    // world has authority 1.
    Sid logon("S-1-5-5-0-12345"), short_one("S-1-5-5-0"), other("S-1-5-6-0-1"), world("S-1-1-5-0-1");
    EXPECT_EQ(nt_is_logon_session_sid(logon.p), 1);
    EXPECT_EQ(nt_is_logon_session_sid(short_one.p), 0);
    EXPECT_EQ(nt_is_logon_session_sid(other.p), 0);
    EXPECT_EQ(nt_is_logon_session_sid(world.p), 0);
    EXPECT_EQ(nt_is_logon_session_sid(nullptr), 0);
}

TEST_F(NtAcct, DomainAndLocalAccounts) {
    Sid posix("S-1-22-1-0"), domain_user("S-1-5-21-1-2-3-500"), builtin("S-1-5-32-544");
    // No domain is known here: no SID is a domain account.
    EXPECT_EQ(nt_is_domain_account_sid(domain_user.p), 0);
    // The domain and local answers are not opposites: domain_user gets 0 from both, because its
    // domain is neither known nor this machine's own.
    EXPECT_EQ(nt_is_domain_account_sid(posix.p), 0);
    EXPECT_EQ(nt_process_user_is_domain_account(), 0);
    EXPECT_EQ(nt_is_local_account_sid(posix.p), 1);
    EXPECT_EQ(nt_is_local_account_sid(builtin.p), 1);
    EXPECT_EQ(nt_is_local_account_sid(domain_user.p), 0) << "not the account domain's";
    EXPECT_EQ(nt_is_local_account_sid(nullptr), 0);
}

// ---- Domain group map ----

TEST_F(NtAcct, GroupMapDisabledGivesTheArgument) {
    Sid sid("S-1-5-21-1-2-3-513");
    // Compares pointers, not contents: with mapping off, the caller gets its own SID back and not
    // a copy.
    EXPECT_EQ(nt_map_domain_group_sid(sid.p), sid.p);
}

TEST_F(NtAcct, GroupMapEnabledLeavesLocalGroupsAlone) {
    nt_init_account_caches();
    set_number(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED, 1);  // the machine's value
    Sid posix("S-1-22-2-100"), domain_group("S-1-5-21-1-2-3-513");
    EXPECT_EQ(nt_map_domain_group_sid(posix.p), posix.p);
    // Even a SID of domain form comes back as the same pointer when its domain is unknown, so an
    // unmapped group keeps its identity instead of turning into null.
    EXPECT_EQ(nt_map_domain_group_sid(domain_group.p), domain_group.p) << "no known domain";
}

TEST_F(NtAcct, GroupMapAnswersFromItsCache) {
    nt_init_account_caches();
    set_number(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED_USER, 1);
    phash_table_t* cache = nt_get_account_cache(NT_CACHE_GROUP_MAP);
    ASSERT_NE(cache, nullptr);
    Sid from("S-1-5-21-1-2-3-513"), to("S-1-22-2-77");
    uint8_t key[NT_SID_KEY_SIZE] = {}, value[NT_SID_KEY_SIZE] = {};
    memcpy(key, from.p, GetLengthSid(from.p));
    memcpy(value, to.p, GetLengthSid(to.p));
    // Planting the pair lets the mapping succeed on a machine without a domain, where it could not
    // be worked out.
    ASSERT_TRUE(phash_enter(cache, key, value, sizeof(value)));
    PSID mapped = nt_map_domain_group_sid(from.p);
    // A mapped result lives in storage other than the argument, so a caller can tell from the
    // pointer whether mapping took place.
    EXPECT_NE(mapped, from.p);
    EXPECT_EQ(text_of(mapped), "S-1-22-2-77");
}

TEST_F(NtAcct, GroupMapUserValueWins) {
    // The two settings disagree on purpose, and the user's value has to win over the machine's.
    set_number(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED_USER, 0);
    set_number(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED, 1);
    nt_init_account_caches();
    phash_table_t* cache = nt_get_account_cache(NT_CACHE_GROUP_MAP);
    ASSERT_NE(cache, nullptr);
    Sid from("S-1-5-21-1-2-3-513"), to("S-1-22-2-77");
    uint8_t key[NT_SID_KEY_SIZE] = {}, value[NT_SID_KEY_SIZE] = {};
    memcpy(key, from.p, GetLengthSid(from.p));
    memcpy(value, to.p, GetLengthSid(to.p));
    // Without this entry the case would pass even with mapping on, since an unknown domain gives
    // the argument back anyway. With it, a mapping that ran would return S-1-22-2-77.
    ASSERT_TRUE(phash_enter(cache, key, value, sizeof(value)));
    EXPECT_EQ(nt_map_domain_group_sid(from.p), from.p) << "the user's 0 disables mapping";
}

// ---- Dump and reset ----

TEST_F(NtAcct, DumpListsEveryCache) {
    set_text(NTREGY_PARAM_TORVANE_GROUP_NAME, "root");
    nt_init_account_caches();
    // This call and the nt_sid_to_id call below put one entry each into the tables that the dump
    // should show; the group map gets none and prints as empty.
    ASSERT_NE(nt_get_product_group_sid(), nullptr);
    Sid admins("S-1-5-32-544");
    ASSERT_EQ(nt_sid_to_id(admins.p), 0x20220);
    // Capture starts only now, so output from the set-up above cannot get into the exact
    // comparison.
    testing::internal::CaptureStdout();
    nt_dump_account_caches();
    std::string out = testing::internal::GetCapturedStdout();
    // A process of the local system (root here) has no private area of its
    // own: its private tables are the global ones.
    const std::string private_names = geteuid() == 0 ? "    root -> S-1-22-2-0\n" : "    Empty\n";
    // The two name tables carry the same heading and differ only in order, the private one first.
    // Ids are printed in decimal and hexadecimal: 131616 is 131072 + 544, or 0x20220.
    EXPECT_EQ(out, "Account name->Sid\n" + private_names + "\n" +
                       "Account name->Sid\n    root -> S-1-22-2-0\n\n"
                       "Sid->Uid\n    S-1-5-32-544 -> 131616 (0x20220)\n\n"
                       "Domain group SID map\n    Empty\n");
}

int g_resets = 0;
void count_reset() { ++g_resets; }
// Adds 10 where count_reset adds 1, so a single sum shows how often each ran: 11 is once each,
// while 12 would mean that the duplicate registration had been kept.
void other_reset() { g_resets += 10; }

TEST(NtAcctReset, RegisteredProceduresRunOnce) {
    EXPECT_EQ(nt_add_account_cache_reset(count_reset), 0);
    EXPECT_EQ(nt_add_account_cache_reset(count_reset), 0) << "kept once";
    EXPECT_EQ(nt_add_account_cache_reset(other_reset), 0);
    EXPECT_EQ(nt_add_account_cache_reset(nullptr), -1);
    nt_reset_account_caches();
    EXPECT_EQ(g_resets, 11);
}

// Seventeen separate functions are needed because a procedure already in the list is not added
// again, so repeating one would never fill it.
void r0() {}
void r1() {}
void r2() {}
void r3() {}
void r4() {}
void r5() {}
void r6() {}
void r7() {}
void r8() {}
void r9() {}
void r10() {}
void r11() {}
void r12() {}
void r13() {}
void r14() {}
void r15() {}
void r16() {}

TEST(NtAcctReset, AtMostSixteen) {
    // All sixteen places must be free at this point. The two procedures of the case before must
    // therefore have left the list, which is why that case ends with a reset.
    void (*procs[])() = {r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15};
    for (auto* p : procs) EXPECT_EQ(nt_add_account_cache_reset(p), 0);
    EXPECT_EQ(nt_add_account_cache_reset(r16), -1);
    // A full list still accepts a procedure that it holds, so the search for a duplicate has to
    // come before the check for space.
    EXPECT_EQ(nt_add_account_cache_reset(r3), 0) << "one already held";
}

}  // namespace

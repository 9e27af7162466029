// Access-control lists and their text forms: entries set, merged, found,
// removed, compared, filtered and folded; names resolved into SIDs; identity
// and permission texts; ACL files.
#include "lib/tbs/tbs_acl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"
#include "lib/tbs/test/acl_util.h"
#include "testing/message_capture.h"

namespace {

using acl_test::host_domain;
using acl_test::sid_of;
using orvel_testing::MessageCapture;

// The identity structures hold plain char*; what is passed in here may be a literal and must not
// be written to.
char* mutable_chars(const char* s) { return const_cast<char*>(s); }

// The identity only borrows its strings, so they must live as long as it is used. Qualifiers left
// out stay null.
tbs_acl_id_t id(tbs_acl_id_kind_t kind, const char* domain = nullptr, const char* name = nullptr) {
    return tbs_acl_id_t{kind, mutable_chars(domain), mutable_chars(name)};
}

// The SID defaults to nobody, for kinds that are not told apart by a SID.
tbs_sid_acl_id_t sid_id(tbs_acl_id_kind_t kind, const credutl_sid_t& sid = CREDUTL_SID_NOBODY,
                        const char* domain = nullptr, const char* name = nullptr) {
    return tbs_sid_acl_id_t{kind, mutable_chars(domain), mutable_chars(name), sid};
}

// Two empty lists per test: acl holds identities by name, sacl by SID. They are created by
// different calls because only tbs_sid_acl_create gives the ACL a SID list (cooked); after
// tbs_acl_create that pointer is null.
struct AclTest : testing::Test {
    void SetUp() override {
        ASSERT_EQ(tbs_acl_create(&acl), TBS_ST_OK);
        ASSERT_EQ(tbs_sid_acl_create(&sacl), TBS_ST_OK);
    }
    void TearDown() override {
        tbs_acl_free(&acl);
        tbs_sid_acl_free(&sacl);
    }
    tbs_acl_h_t acl = nullptr;
    tbs_sid_acl_h_t sacl = nullptr;
    MessageCapture msgs;
};

TEST_F(AclTest, SettingAnIdentityAgainReplacesItsPermissionsAndTexts) {
    const tbs_acl_id_t alice = id(TBS_ACL_ID_KIND_USER, "corp", "alice");
    ASSERT_EQ(tbs_acl_set_entry(acl, &alice, 0x7), TBS_ST_OK);
    // The second call replaces and does not add: the entry ends with 0x1, where a union would have
    // kept 0x7.
    ASSERT_EQ(tbs_acl_set_entry(acl, &alice, 0x1), TBS_ST_OK);
    ASSERT_EQ(tbs_acl_num_entries(acl), 1u);
    EXPECT_EQ(acl->entries[0].perms, 0x1u);
    // Identities are matched without regard to case, so this finds the entry of corp\alice. The
    // stored texts still take the new spelling.
    const tbs_acl_id_t upper = id(TBS_ACL_ID_KIND_USER, "CORP", "Alice");
    ASSERT_EQ(tbs_acl_set_entry(acl, &upper, 0x1), TBS_ST_OK);
    ASSERT_EQ(tbs_acl_num_entries(acl), 1u);
    EXPECT_STREQ(acl->entries[0].id.domain, "CORP");
    EXPECT_STREQ(acl->entries[0].id.name, "Alice");
}

TEST_F(AclTest, PermissionSetsAreMaskedAndAnEmptyOneRefused) {
    const tbs_acl_id_t everyone = id(TBS_ACL_ID_KIND_EVERYONE);
    // The top bits are masked off before the set is tested: 0x80000000 leaves 0 and is refused,
    // while 0xF8000001 below leaves 0x1 and is stored.
    EXPECT_EQ(tbs_acl_set_entry(acl, &everyone, 0x80000000), TBS_ST_EINVAL);
    EXPECT_NE(msgs.text().find("Empty permission set."), std::string::npos);
    EXPECT_EQ(tbs_acl_set_entry(acl, &everyone, 0xF8000001), TBS_ST_OK);
    EXPECT_EQ(acl->entries[0].perms, 0x1u);
}

TEST_F(AclTest, UnusedQualifiersAreStoredEmpty) {
    // A DOMAIN identity keeps its domain and drops the name; EVERYONE keeps neither.
    const tbs_acl_id_t domain = id(TBS_ACL_ID_KIND_DOMAIN, "corp", "ignored");
    const tbs_acl_id_t everyone = id(TBS_ACL_ID_KIND_EVERYONE, "x", "y");
    ASSERT_EQ(tbs_acl_set_entry(acl, &domain, 1), TBS_ST_OK);
    ASSERT_EQ(tbs_acl_set_entry(acl, &everyone, 1), TBS_ST_OK);
    EXPECT_STREQ(acl->entries[0].id.name, "");
    EXPECT_STREQ(acl->entries[1].id.domain, "");
    EXPECT_STREQ(acl->entries[1].id.name, "");
    // Because the unused qualifiers were dropped, an EVERYONE identity with null qualifiers finds
    // the entry that was set with "x" and "y".
    const tbs_acl_id_t other = id(TBS_ACL_ID_KIND_EVERYONE);
    EXPECT_EQ(tbs_acl_find_entry(acl, &other), &acl->entries[1]);
}

// Identities refused by the name rules and by the SID rules.
TEST_F(AclTest, ValidationTable) {
    // Each identity goes through both setters: name_rules is the status expected from
    // tbs_acl_set_entry, sid_rules the one from tbs_sid_acl_set_entry. The message may come from
    // either.
    struct row {
        tbs_acl_id_kind_t kind;
        const char* domain;
        const char* name;
        tbs_status_t name_rules;
        tbs_status_t sid_rules;
        const char* message;
    };
    // A user needs a domain and a name only in a name list; in a SID list the SID identifies it,
    // so those two rows pass there. The characters of a role name are checked only by the SID
    // rules: a leading hyphen and a blank are refused, while "Ad_m-1.x" passes with its inner
    // hyphen, underscore, digit and dot. An empty role name or a missing domain fails under both.
    const row rows[] = {
        {8, "d", "n", TBS_ST_EINVAL, TBS_ST_EINVAL, "Unrecognized ACL identity type (8)."},
        {TBS_ACL_ID_KIND_USER, "", "alice", TBS_ST_ERR, TBS_ST_OK, "ACL identity's domain must not be empty."},
        {TBS_ACL_ID_KIND_USER, "corp", "", TBS_ST_ERR, TBS_ST_OK, "ACL identity's name must not be empty."},
        {TBS_ACL_ID_KIND_DOMAIN, nullptr, nullptr, TBS_ST_ERR, TBS_ST_ERR, "domain must not be empty"},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "-admins", TBS_ST_OK, TBS_ST_ERR, "Invalid role name \"-admins\"."},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "two words", TBS_ST_OK, TBS_ST_ERR, "Invalid role name \"two words\"."},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "", TBS_ST_ERR, TBS_ST_ERR, "name must not be empty"},
        {TBS_ACL_ID_KIND_ROLE, nullptr, "Ad_m-1.x", TBS_ST_OK, TBS_ST_OK, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.kind) + " " + (r.name ? r.name : "(null)"));
        // Cleared per row, so a message left by an earlier row cannot satisfy this one.
        msgs.clear();
        const tbs_acl_id_t n = id(r.kind, r.domain, r.name);
        EXPECT_EQ(tbs_acl_set_entry(acl, &n, 1), r.name_rules);
        const tbs_sid_acl_id_t s = sid_id(r.kind, CREDUTL_SID_NOBODY, r.domain, r.name);
        EXPECT_EQ(tbs_sid_acl_set_entry(sacl, &s, 1), r.sid_rules);
        // The empty text of the last row is found in any output, so that row tests the two
        // statuses alone.
        EXPECT_NE(msgs.text().find(r.message), std::string::npos) << msgs.text();
    }
}

TEST_F(AclTest, RemovingMovesTheLastEntryIntoThePlace) {
    const tbs_acl_id_t ids[] = {id(TBS_ACL_ID_KIND_EVERYONE), id(TBS_ACL_ID_KIND_OWNER_USER),
                                id(TBS_ACL_ID_KIND_OWNER_GROUP)};
    for (const tbs_acl_id_t& i : ids) ASSERT_EQ(tbs_acl_set_entry(acl, &i, 1), TBS_ST_OK);
    // Removal does not keep the order. Of everyone, owner-user, owner-group the first goes and the
    // last takes index 0, which leaves owner-group, owner-user. Code that walks by index while
    // removing must look at the same index again.
    ASSERT_EQ(tbs_acl_remove_entry(acl, &ids[0]), TBS_ST_OK);
    ASSERT_EQ(tbs_acl_num_entries(acl), 2u);
    EXPECT_EQ(acl->entries[0].id.kind, TBS_ACL_ID_KIND_OWNER_GROUP);
    EXPECT_EQ(tbs_acl_remove_entry(acl, &ids[0]), TBS_ST_NOT_FOUND);
    // The cursor starts at 0 and is advanced by each call; null marks the end after the two
    // remaining entries.
    uint32_t cursor = 0;
    EXPECT_NE(tbs_acl_next_entry(acl, &cursor), nullptr);
    EXPECT_NE(tbs_acl_next_entry(acl, &cursor), nullptr);
    EXPECT_EQ(tbs_acl_next_entry(acl, &cursor), nullptr);
}

// The result is 1 when the second ACL allows at least what the first does, not when both are
// equal: 0x1 is contained in 0x3, but 0x3 is not contained in 0x1. Two null ACLs give 1, and a
// null second one against a real first gives 0.
TEST_F(AclTest, ComparisonIsOneSided) {
    tbs_acl_h_t wider;
    ASSERT_EQ(tbs_acl_create(&wider), TBS_ST_OK);
    const tbs_acl_id_t everyone = id(TBS_ACL_ID_KIND_EVERYONE);
    ASSERT_EQ(tbs_acl_set_entry(acl, &everyone, 0x1), TBS_ST_OK);
    ASSERT_EQ(tbs_acl_set_entry(wider, &everyone, 0x3), TBS_ST_OK);
    EXPECT_EQ(tbs_acl_cmp_acl(acl, wider), 1);
    EXPECT_EQ(tbs_acl_cmp_acl(wider, acl), 0);
    EXPECT_EQ(tbs_acl_cmp_acl(nullptr, nullptr), 1);
    EXPECT_EQ(tbs_acl_cmp_acl(acl, nullptr), 0);
    tbs_acl_free(&wider);
}

TEST_F(AclTest, ReplacingAnIdentityMergesIntoAnExistingEntry) {
    const tbs_sid_acl_id_t a = sid_id(TBS_ACL_ID_KIND_USER, sid_of("NT:S-1-22-1-1001"));
    const tbs_sid_acl_id_t b = sid_id(TBS_ACL_ID_KIND_USER, sid_of("NT:S-1-22-1-1002"));
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &a, 0x2), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &b, 0x4), TBS_ST_OK);
    // The entry of a would become a second entry for b, so the two are joined: 0x2 and 0x4 give
    // one entry with 0x6. Identity a no longer exists afterwards, and a second replacement finds
    // nothing.
    ASSERT_EQ(tbs_sid_acl_replace_id(sacl, &a, &b), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_num_entries(sacl), 1u);
    EXPECT_EQ(tbs_sid_acl_find_entry(sacl, &b)->perms, 0x6u);
    EXPECT_EQ(tbs_sid_acl_replace_id(sacl, &a, &b), TBS_ST_NOT_FOUND);
}

TEST_F(AclTest, FilterCopiesEverythingWithoutCredentialsAndRefusesKindZero) {
    const credutl_sid_credentials_t owner{sid_of("NT:S-1-22-1-1001"), sid_of("NT:S-1-22-2-1001"), 0, {}};
    const tbs_sid_acl_id_t everyone = sid_id(TBS_ACL_ID_KIND_EVERYONE);
    const tbs_sid_acl_id_t user = sid_id(TBS_ACL_ID_KIND_USER, owner.user);
    const tbs_sid_acl_id_t other = sid_id(TBS_ACL_ID_KIND_USER, sid_of("NT:S-1-22-1-1002"));
    const tbs_sid_acl_id_t owner_user = sid_id(TBS_ACL_ID_KIND_OWNER_USER);
    for (const tbs_sid_acl_id_t* i : {&everyone, &user, &other, &owner_user})
        ASSERT_EQ(tbs_sid_acl_set_entry(sacl, i, 1), TBS_ST_OK);
    tbs_sid_acl_h_t out = nullptr;
    // Null credentials switch the filtering off, and all four entries are copied.
    ASSERT_EQ(tbs_sid_acl_filter(sacl, nullptr, &owner, &out), TBS_ST_OK);
    EXPECT_EQ(tbs_sid_acl_num_entries(out), 4u);
    tbs_sid_acl_free(&out);
    // Here the caller is also the owner, so EVERYONE, the caller's USER entry and OWNER_USER stay,
    // and the entry of SID 1002 is dropped.
    ASSERT_EQ(tbs_sid_acl_filter(sacl, &owner, &owner, &out), TBS_ST_OK);
    EXPECT_EQ(tbs_sid_acl_num_entries(out), 3u);  // not the other user
    EXPECT_EQ(tbs_sid_acl_find_entry(out, &other), nullptr);
    tbs_sid_acl_free(&out);
    // The kind is written straight into the stored entry, the state an unresolved name leaves
    // behind. The filter then fails as a whole and gives no list, instead of skipping the entry.
    sacl->cooked->entries[0].id.kind = TBS_ACL_ID_KIND_NONE;
    EXPECT_EQ(tbs_sid_acl_filter(sacl, &owner, &owner, &out), TBS_ST_ERR);
    EXPECT_EQ(out, nullptr);
}

TEST_F(AclTest, FoldingGivesOneUserAndOneGroupEntry) {
    // These are the identities to fold into: whatever user or group an entry named, it ends up
    // under this one user or this one group.
    const credutl_sid_credentials_t ids{sid_of("NT:S-1-22-1-7"), sid_of("NT:S-1-22-2-7"), 0, {}};
    const tbs_sid_acl_id_t u1 = sid_id(TBS_ACL_ID_KIND_USER, sid_of("NT:S-1-22-1-1"));
    const tbs_sid_acl_id_t u2 = sid_id(TBS_ACL_ID_KIND_USER, sid_of("NT:S-1-22-1-2"));
    const tbs_sid_acl_id_t g1 = sid_id(TBS_ACL_ID_KIND_GROUP, sid_of("NT:S-1-22-2-1"));
    const tbs_sid_acl_id_t role = sid_id(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_NOBODY, nullptr, "r");
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &u1, 0x1), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &u2, 0x2), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &g1, 0x4), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &role, 0x8), TBS_ST_OK);
    tbs_sid_acl_h_t out = nullptr;
    ASSERT_EQ(tbs_sid_acl_replace_sid_ids(sacl, &ids, &out), TBS_ST_OK);
    // Four entries become three: the users' 0x1 and 0x2 join into 0x3 under ids.user, the group's
    // 0x4 moves to ids.group, and the role is not folded into either.
    ASSERT_EQ(tbs_sid_acl_num_entries(out), 3u);
    const tbs_sid_acl_id_t u = sid_id(TBS_ACL_ID_KIND_USER, ids.user);
    const tbs_sid_acl_id_t g = sid_id(TBS_ACL_ID_KIND_GROUP, ids.group);
    EXPECT_EQ(tbs_sid_acl_find_entry(out, &u)->perms, 0x3u);
    EXPECT_EQ(tbs_sid_acl_find_entry(out, &g)->perms, 0x4u);
    tbs_sid_acl_free(&out);
}

TEST_F(AclTest, ASidAclWithoutSidListIsRefusedButCopiedAndFreed) {
    tbs_acl_h_t bare;
    // The handle types are interchangeable, so an ACL made for names can reach the SID functions.
    // Its cooked pointer is null, and the functions that need the list report TBS_ST_ERR.
    ASSERT_EQ(tbs_acl_create(&bare), TBS_ST_OK);  // no SID list
    const tbs_sid_acl_id_t everyone = sid_id(TBS_ACL_ID_KIND_EVERYONE);
    EXPECT_EQ(tbs_sid_acl_set_entry(bare, &everyone, 1), TBS_ST_ERR);
    EXPECT_EQ(tbs_sid_acl_remove_entry(bare, &everyone), TBS_ST_ERR);
    EXPECT_EQ(tbs_sid_acl_replace_id(bare, &everyone, &everyone), TBS_ST_ERR);
    // The count has no way to report an error: a missing SID list reads as 0 entries, just like an
    // empty one.
    EXPECT_EQ(tbs_sid_acl_num_entries(bare), 0u);
    int32_t granted = -1;
    EXPECT_EQ(tbs_sid_acl_check_permission_creds(bare, 0, nullptr, nullptr, nullptr, &granted), TBS_ST_ERR);
    uint32_t len;
    char* buf;
    EXPECT_EQ(tbs_sid_acl_encode(bare, &len, &buf), TBS_ST_ERR);
    tbs_sid_acl_h_t copy = nullptr;
    // Copying and filtering succeed and carry the missing list over as null, so a caller cannot
    // take TBS_ST_OK to mean that cooked exists.
    ASSERT_EQ(tbs_sid_acl_copy(bare, &copy), TBS_ST_OK);
    EXPECT_EQ(copy->cooked, nullptr);
    tbs_sid_acl_h_t filtered = nullptr;
    ASSERT_EQ(tbs_sid_acl_filter(bare, nullptr, nullptr, &filtered), TBS_ST_OK);
    EXPECT_EQ(filtered->cooked, nullptr);
    tbs_sid_acl_free(&filtered);
    tbs_sid_acl_free(&copy);
    tbs_sid_acl_free(&bare);
}

TEST_F(AclTest, NamesResolveIntoSidsAndUnknownOnesBecomeKindZero) {
    // The names are looked up among this host's accounts, so the domain has to be the host's own.
    // The test relies on a user and a group called root.
    const std::string domain = host_domain();
    const tbs_acl_id_t root = id(TBS_ACL_ID_KIND_USER, domain.c_str(), "root");
    const tbs_acl_id_t ghost = id(TBS_ACL_ID_KIND_USER, domain.c_str(), "no-such-user-acl");
    const tbs_acl_id_t group = id(TBS_ACL_ID_KIND_GROUP, domain.c_str(), "root");
    const tbs_acl_id_t role = id(TBS_ACL_ID_KIND_ROLE, nullptr, "admins");
    for (const tbs_acl_id_t* i : {&root, &ghost, &group, &role}) ASSERT_EQ(tbs_acl_set_entry(acl, i, 1), TBS_ST_OK);
    // An unknown name does not make the resolution fail. The SID list has one entry per name entry
    // at the same index, which is why the checks below can address them by position.
    ASSERT_EQ(tbs_acl_cook(acl), TBS_ST_OK);
    ASSERT_EQ(acl->cooked->count, 4u);
    EXPECT_EQ(acl->cooked->entries[0].id.kind, TBS_ACL_ID_KIND_USER);
    const credutl_sid_t root_user = sid_of("NT:S-1-22-1-0"), root_group = sid_of("NT:S-1-22-2-0");
    EXPECT_TRUE(credutl_sid_eq(&acl->cooked->entries[0].id.sid, &root_user));
    // The unknown user keeps its place but gets kind 0 and the nobody SID, so it can grant nothing
    // to a real caller.
    EXPECT_EQ(acl->cooked->entries[1].id.kind, TBS_ACL_ID_KIND_NONE);
    EXPECT_TRUE(credutl_sid_eq(&acl->cooked->entries[1].id.sid, &CREDUTL_SID_NOBODY));
    EXPECT_TRUE(credutl_sid_eq(&acl->cooked->entries[2].id.sid, &root_group));
    // A role has no SID to look up; its name is carried over instead.
    EXPECT_STREQ(acl->cooked->entries[3].id.name, "admins");
    // The kind-0 entry matches no identity, not even another kind 0.
    const tbs_sid_acl_id_t none = sid_id(TBS_ACL_ID_KIND_NONE);
    EXPECT_EQ(tbs_sid_acl_find_entry(acl, &none), nullptr);
    // Setting an entry throws the SID list away.
    ASSERT_EQ(tbs_acl_set_entry(acl, &role, 2), TBS_ST_OK);
    // The list was derived from the old entries and would be stale, so it is dropped here and has
    // to be built again before its next use.
    EXPECT_EQ(acl->cooked, nullptr);
}

// A joined name over 1023 characters would be cut into another account's
// name: it is refused instead.
TEST_F(AclTest, LongNamesAreRefusedNotCut) {
    const std::string domain = host_domain();
    std::string name = "root";
    // The joined form is domain, backslash, name. With a 4-character domain this adds 1023 - 4 - 1
    // - 4 + 1 = 1015 letters, and 4 + 1 + 4 + 1015 = 1024, one more than fits.
    name += std::string(1023 - domain.size() - 1 - name.size() + 1, 'x');  // joined: 1024 characters
    // Starts as some other SID, so the check below shows that a refusal overwrites it with nobody
    // and leaves no earlier identity in place.
    credutl_sid_t sid = sid_of("NT:S-1-22-1-5");
    EXPECT_EQ(tbs_acl_user_to_usid(domain.c_str(), name.c_str(), &sid), TBS_ST_ERR);
    EXPECT_TRUE(credutl_sid_eq(&sid, &CREDUTL_SID_NOBODY));
    EXPECT_EQ(tbs_acl_user_to_usid(domain.c_str(), "root", &sid), TBS_ST_OK);
    // The identity text is not cut either.
    tbs_acl_id_t out{};
    const std::string text = "User:" + domain + "\\" + std::string(1100, 'r');
    EXPECT_EQ(tbs_acl_utl_id_from_str(text.c_str(), &out), TBS_ST_ERR);
    // Nothing was stored on failure, so there is nothing to free.
    EXPECT_EQ(out.domain, nullptr);
}

TEST_F(AclTest, SizeEstimateCountsBothLists) {
    const tbs_sid_acl_id_t role = sid_id(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_NOBODY, nullptr, "abc");
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &role, 1), TBS_ST_OK);
    // The last two terms are the text lengths of the role: 0 for its absent domain and 3 for
    // "abc".
    EXPECT_EQ(tbs_sid_acl_size(sacl), 42u + 0 + 3);
}

// ---- Text forms ----

const tbs_acl_generic_map_t kNoMap{0, 0, 0, 0};

TEST_F(AclTest, IdentityTexts) {
    char buf[64];
    const tbs_acl_id_t alice = id(TBS_ACL_ID_KIND_USER, "corp", "alice");
    ASSERT_EQ(tbs_acl_utl_id_to_str(&alice, sizeof buf, buf), TBS_ST_OK);
    EXPECT_STREQ(buf, "User:corp\\alice");
    const tbs_acl_id_t everyone = id(TBS_ACL_ID_KIND_EVERYONE);
    ASSERT_EQ(tbs_acl_utl_id_to_str(&everyone, sizeof buf, buf), TBS_ST_OK);
    // The colon is written even when no qualifier follows.
    EXPECT_STREQ(buf, "Everyone:");
    // A size of 8 leaves room for 7 characters and the terminator. The buffer then holds the cut
    // but terminated "User:co", so the status is the only sign that the text is incomplete.
    EXPECT_EQ(tbs_acl_utl_id_to_str(&alice, 8, buf), TBS_ST_ENAMETOOLONG);
    EXPECT_STREQ(buf, "User:co");
    EXPECT_NE(msgs.text().find("String buffer too small."), std::string::npos);
    EXPECT_STREQ(tbs_acl_utl_id_kind_to_str(6), "Owner-Group");
    // An unknown kind gives a message text, not null, and its line break is part of the returned
    // string.
    EXPECT_STREQ(tbs_acl_utl_id_kind_to_str(9), "Unrecognized ACL identity type (9).\n");
}

TEST_F(AclTest, ReadingIdentities) {
    struct row {
        const char* text;
        tbs_status_t status;
        tbs_acl_id_kind_t kind;
        const char* domain;
        const char* name;
    };
    // Slash and backslash both separate domain from name. A role has no domain, so its name ends
    // at the separator and "extra" is dropped. The colon may be missing after a kind without
    // qualifiers, and a kind in lower case is accepted.
    const row rows[] = {
        {"User:corp/alice", TBS_ST_OK, TBS_ACL_ID_KIND_USER, "corp", "alice"},
        {"User:corp\\alice", TBS_ST_OK, TBS_ACL_ID_KIND_USER, "corp", "alice"},
        {"Role:admins/extra", TBS_ST_OK, TBS_ACL_ID_KIND_ROLE, "", "admins"},
        {"Everyone", TBS_ST_OK, TBS_ACL_ID_KIND_EVERYONE, "", ""},
        {"domain:corp", TBS_ST_OK, TBS_ACL_ID_KIND_DOMAIN, "corp", ""},
        {"Nobody:x", TBS_ST_EINVAL, TBS_ACL_ID_KIND_NONE, nullptr, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        tbs_acl_id_t out{};
        ASSERT_EQ(tbs_acl_utl_id_from_str(r.text, &out), r.status);
        EXPECT_EQ(out.kind, r.kind);
        // For the refused row both sides are null, which EXPECT_STREQ counts as equal; this shows
        // that a failure leaves the strings unset.
        EXPECT_STREQ(out.domain, r.domain);
        EXPECT_STREQ(out.name, r.name);
        tbs_acl_free_id(&out);
    }
    tbs_sid_acl_id_t sid_out{};
    msgs.clear();
    // The SID form refuses the kind that the name form accepted in the table above.
    EXPECT_EQ(tbs_sid_acl_utl_id_from_str("domain:corp", &sid_out), TBS_ST_EINVAL);
    EXPECT_NE(msgs.text().find("Unrecognized ACL identity type \"domain\"."), std::string::npos);
    const std::string root = "User:" + host_domain() + "/root";
    ASSERT_EQ(tbs_sid_acl_utl_id_from_str(root.c_str(), &sid_out), TBS_ST_OK);
    const credutl_sid_t root_user = sid_of("NT:S-1-22-1-0");
    EXPECT_TRUE(credutl_sid_eq(&sid_out.sid, &root_user));
    // Once the user is resolved, the SID carries the identity and the domain text is left empty.
    EXPECT_STREQ(sid_out.domain, "");
    tbs_sid_acl_free_id(&sid_out);
    msgs.clear();
    EXPECT_EQ(tbs_sid_acl_utl_id_from_str("Group:corp/no-such-group-acl", &sid_out), TBS_ST_ERR);
    // The message joins the names with a backslash, though the input had a slash.
    EXPECT_NE(msgs.text().find("Unknown ACL identity: corp\\no-such-group-acl."), std::string::npos);
    // The identity is released after the failed call as well, so the caller needs no separate path
    // for it.
    tbs_sid_acl_free_id(&sid_out);
}

TEST_F(AclTest, PermissionTexts) {
    const tbs_acl_generic_map_t full{0, 0, 0, 0x1F};
    // A generic name is used only when all of its bits are present: 0x1F is "Full", while 0x1E
    // lacks one bit and falls back to "SpecificOther" for bits without a name.
    EXPECT_STREQ(tbs_acl_utl_perm_set_to_str(0x1F, nullptr, 0, &full), "Full");
    EXPECT_STREQ(tbs_acl_utl_perm_set_to_str(0x1E, nullptr, 0, &full), "SpecificOther");
    const tbs_acl_perm_name_t mine[] = {{"Poke", 0x1}};
    // 0x10003 splits into 0x1, named by the caller's table, 0x2, which nobody names, and 0x10000,
    // which is Delete.
    EXPECT_STREQ(tbs_acl_utl_perm_set_to_str(0x10003, mine, 1, &kNoMap), "Poke,SpecificOther,Delete");
    const tbs_acl_generic_map_t read{0x3, 0, 0, 0};
    tbs_acl_permission_set_t perms = 0;
    // Empty items between commas are skipped and case is ignored. Read stands for 0x3 in this map
    // and Delete for 0x10000, together 0x10003.
    ASSERT_EQ(tbs_acl_utl_perm_set_from_str(",read,,Delete,", nullptr, 0, &read, &perms), TBS_ST_OK);
    EXPECT_EQ(perms, 0x10003u);
    // A recognizable old value, to show that a list with one bad word stores nothing, not even the
    // rights read before it.
    perms = 7;
    EXPECT_EQ(tbs_acl_utl_perm_set_from_str("Read,Bogus", nullptr, 0, &read, &perms), TBS_ST_EINVAL);
    EXPECT_EQ(perms, 7u);
    EXPECT_NE(msgs.text().find("Unrecognized ACL permission: \"Bogus\"."), std::string::npos);
    const tbs_acl_generic_map_t full2{0, 0, 0, 0x1001F};
    // The second text is taken away from the first: Full is 0x1001F here, and without Delete
    // (0x10000) 0x1F remains.
    ASSERT_EQ(tbs_acl_utl_perm_set_from_combined_strings("Full", "Delete", nullptr, 0, &full2, &perms), TBS_ST_OK);
    EXPECT_EQ(perms, 0x1Fu);
}

TEST_F(AclTest, GenericChildMapListsTheNamesBehindEachRight) {
    const tbs_acl_perm_name_t mine[] = {{"Poke", 0x1}, {"Prod", 0x2}};
    // Read covers Poke alone and Full covers both names. The two rights between them are 0 and
    // cover nothing.
    const tbs_acl_generic_map_t map{0x1, 0, 0, 0x3};
    tbs_acl_generic_child_map_t out;
    ASSERT_EQ(tbs_acl_utl_get_generic_child_map(mine, 2, &map, &out), TBS_ST_OK);
    EXPECT_STREQ(out.full.name, "Full");
    ASSERT_EQ(out.full.count, 2u);
    // The names keep the order of the caller's table, so Prod is at index 1.
    EXPECT_STREQ(out.full.names[1], "Prod");
    ASSERT_EQ(out.read.count, 1u);
    // A right whose mask is 0 is left without a name; callers must test for null before printing
    // it.
    EXPECT_EQ(out.change.name, nullptr);
    tbs_acl_free_generic_child_map(&out);
    // Freeing also resets the counts, so the emptied map no longer claims any names.
    EXPECT_EQ(out.full.count, 0u);
}

TEST_F(AclTest, PrintingEmptyAcls) {
    ASSERT_EQ(tbs_acl_utl_print(acl, nullptr, 0, &kNoMap), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_utl_print(sacl, nullptr, 0, &kNoMap), TBS_ST_OK);
    // The two printers differ in their indent: the SID form puts six blanks before the remark.
    EXPECT_EQ(msgs.text(), "# <empty acl>\n      # <empty acl>\n");
    const tbs_sid_acl_id_t everyone = sid_id(TBS_ACL_ID_KIND_EVERYONE);
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &everyone, 0x10000), TBS_ST_OK);
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    ASSERT_EQ(tbs_sid_acl_utl_output(f, sacl, nullptr, 0, &kNoMap), TBS_ST_OK);
    // The stream has to be closed before text is read, since open_memstream brings the pointer and
    // size up to date on a flush or close. The buffer then belongs to the caller, hence the free
    // below.
    std::fclose(f);
    EXPECT_STREQ(text, "Everyone: Delete\n");
    free(text);
}

struct AclFileTest : AclTest {
    std::string write(const std::string& body) {
        // The process id keeps test processes that run side by side from using the same file.
        path = testing::TempDir() + "acl_file_" + std::to_string(getpid());
        // The temporary stream is destroyed at the end of this statement, so the text is on disk
        // before the path is handed to a parser. Opening truncates, so each call replaces the
        // previous contents.
        std::ofstream(path) << body;
        return path;
    }
    void TearDown() override {
        // All writes of a test go to one path, so a single removal is enough.
        std::remove(path.c_str());
        // This override hides the base version, which must still run to free both lists.
        AclTest::TearDown();
    }
    std::string path;
};

TEST_F(AclFileTest, LinesMergeAndCommentsDependOnTheForm) {
    tbs_acl_h_t parsed = nullptr;
    ASSERT_EQ(tbs_acl_utl_parse(write("# comment\n\nEveryone Delete\n  Everyone:   AclRead \n").c_str(), nullptr, 0,
                                &kNoMap, &parsed),
              TBS_ST_OK);
    ASSERT_EQ(tbs_acl_num_entries(parsed), 1u);
    // Both lines name EVERYONE, with and without the colon, and share one entry. The later line
    // replaces the rights of the earlier one: Delete is 0x10000, yet 0x20000 alone is left.
    EXPECT_EQ(parsed->entries[0].perms, 0x20000u);
    tbs_acl_free(&parsed);
    // Two blanks, a hash sign and a word: a syntax error here...
    msgs.clear();
    EXPECT_EQ(tbs_acl_utl_parse(write("  #word\n").c_str(), nullptr, 0, &kNoMap, &parsed), TBS_ST_ERR);
    // A failed parse hands out no partly filled list.
    EXPECT_EQ(parsed, nullptr);
    EXPECT_NE(msgs.text().find("Syntax error on line 1."), std::string::npos);
    EXPECT_NE(msgs.text().find("identity_type:identity access_type"), std::string::npos);
    // ...but a comment in a SID ACL file.
    tbs_sid_acl_h_t sparsed = nullptr;
    ASSERT_EQ(tbs_sid_acl_utl_parse(write("  #word\nEveryone Delete\n").c_str(), nullptr, 0, &kNoMap, &sparsed),
              TBS_ST_OK);
    // The first line was skipped as a comment, so the one entry comes from the second line.
    EXPECT_EQ(tbs_sid_acl_num_entries(sparsed), 1u);
    tbs_sid_acl_free(&sparsed);
    msgs.clear();
    // The status of the permission parser is passed on, so a bad word gives TBS_ST_EINVAL where a
    // malformed line gives TBS_ST_ERR.
    EXPECT_EQ(tbs_acl_utl_parse(write("Everyone Bogus\n").c_str(), nullptr, 0, &kNoMap, &parsed), TBS_ST_EINVAL);
    EXPECT_NE(msgs.text().find("Problem parsing permission set \"Bogus\" on line 1"), std::string::npos);
    msgs.clear();
    EXPECT_EQ(tbs_acl_utl_parse("/nonexistent/acl", nullptr, 0, &kNoMap, &parsed), TBS_ST_ENOENT);
    EXPECT_NE(msgs.text().find("Unable to open file \"/nonexistent/acl\""), std::string::npos);
}

}  // namespace

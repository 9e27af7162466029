// Permission checks over name lists, SID lists and credentials, and their
// trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/ks/cred/credutl_client.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/test/acl_util.h"
#include "testing/message_capture.h"

namespace {

using acl_test::sid_of;
using orvel_testing::MessageCapture;

// The identity and credential structures hold plain char*, so literals go in through this cast and
// must not be written to.
char* T(const char* s) { return const_cast<char*>(s); }

// A caller that states its names: the system's own caller description.
struct named_client {
    // Domain and host are copied into arrays of auth and must fit there. User, group and groups
    // are kept as pointers, so those strings must outlive the object. client.auth_data points at
    // this object's own auth; a copy would still point at the auth of the original.
    named_client(const char* domain, const char* user, const char* group, std::initializer_list<const char*> groups) {
        auth.kind = CREDUTL_AUTH_TORVANE_CREDS;
        std::strcpy(auth.domain, domain);
        std::strcpy(auth.host, "host");
        auth.credentials.user = T(user);
        auth.credentials.group = T(group);
        // The count starts at 0 because auth is value-initialized, and it doubles as the index of
        // the next free slot.
        for (const char* g : groups) auth.credentials.groups[auth.credentials.ngroups++] = T(g);
        client.auth_family = CREDUTL_AUTH_FAMILY_TORVANE;
        client.auth_data = &auth;
    }
    credutl_auth_torvane_t auth{};
    credutl_client_t client{};
};

// Gives each test a fresh, empty name ACL and captures the messages written while it runs.
struct CheckTest : testing::Test {
    void SetUp() override { ASSERT_EQ(tbs_acl_create(&acl), TBS_ST_OK); }
    void TearDown() override {
        // The verbosity is set by a free function and not held in the fixture, so it is put back
        // for the tests that follow.
        imsg_set_trace_verbosity(0);
        tbs_acl_free(&acl);
    }
    void set(tbs_acl_id_kind_t kind, const char* domain, const char* name, uint32_t perms) {
        const tbs_acl_id_t id{kind, T(domain), T(name)};
        ASSERT_EQ(tbs_acl_set_entry(acl, &id, perms), TBS_ST_OK);
    }
    // The result starts at -1, so a check that stored nothing can be mistaken for neither a grant
    // (1) nor a refusal (0).
    int check(const credutl_client_t* c, uint32_t requested, int owner = 0, int in_group = 0) {
        int32_t granted = -1;
        EXPECT_EQ(tbs_acl_check_permission(acl, requested, c, owner, in_group, &granted), TBS_ST_OK);
        return granted;
    }
    tbs_acl_h_t acl = nullptr;
    MessageCapture msgs;
};

// Every entry carries a bit of its own, so a row that asks for one bit shows whether exactly that
// entry applied to the caller. Alice states her domain inside the user name; bob states none and
// is matched by the entry whose domain is "<unknown>".
TEST_F(CheckTest, NameChecksTable) {
    const named_client alice("corp", "corp\\alice", "corp\\staff", {"corp\\dev"});
    const named_client bob("corp", "bob", "corp\\staff", {});
    EXPECT_EQ(check(nullptr, 0), 1);  // requested 0 on an empty ACL
    set(TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, 0x1);
    set(TBS_ACL_ID_KIND_USER, "corp", "alice", 0x2);
    set(TBS_ACL_ID_KIND_OWNER_USER, nullptr, nullptr, 0x4);
    set(TBS_ACL_ID_KIND_GROUP, "corp", "dev", 0x8);
    set(TBS_ACL_ID_KIND_DOMAIN, "corp", nullptr, 0x10);
    set(TBS_ACL_ID_KIND_USER, "<unknown>", "bob", 0x20);
    struct row {
        const named_client* who;
        uint32_t requested;
        int owner;
        int granted;
    };
    // Rights add up over the matching entries: alice gets 0x3 from EVERYONE (0x1) and her user
    // entry (0x2). Bit 0x4 belongs to the owner entry and counts only when the caller passes owner
    // as 1.
    const row rows[] = {
        {&alice, 0x3, 0, 1},  {&alice, 0x4, 0, 0},  {&alice, 0x4, 1, 1}, {&alice, 0x8, 0, 1},
        {&alice, 0x10, 0, 1}, {&alice, 0x20, 0, 0}, {&bob, 0x20, 0, 1},  {&bob, 0x2, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.who->auth.credentials.user) + " " + std::to_string(r.requested));
        EXPECT_EQ(check(&r.who->client, r.requested, r.owner), r.granted);
    }
    // With EVERYONE gone, 0x3 lacks bit 0x1 and is refused as a whole, while 0x2 alone still comes
    // from alice's own entry.
    const tbs_acl_id_t everyone{TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr};
    ASSERT_EQ(tbs_acl_remove_entry(acl, &everyone), TBS_ST_OK);
    EXPECT_EQ(check(&alice.client, 0x3), 0);
    EXPECT_EQ(check(&alice.client, 0x2), 1);
}

TEST_F(CheckTest, WithoutAuthenticationTheClientIsNobody) {
    set(TBS_ACL_ID_KIND_USER, acl_test::host_domain().c_str(), "root", 0x2);
    EXPECT_EQ(check(nullptr, 0x2), 0);
    // Setting the next entry discards this list, so the check after it has to build a new one to
    // see EVERYONE.
    ASSERT_NE(acl->cooked, nullptr);  // built for the SID check
    set(TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, 0x1);
    EXPECT_EQ(check(nullptr, 0x1), 1);
}

TEST_F(CheckTest, CredentialsCheckWalksTheListInOrder) {
    tbs_sid_acl_h_t sacl;
    ASSERT_EQ(tbs_sid_acl_create(&sacl), TBS_ST_OK);
    // The group count is given as 1 here, and the slot is filled on the next line before the
    // credentials are used.
    credutl_sid_credentials_t creds{sid_of("NT:S-1-22-1-5"), sid_of("NT:S-1-22-2-5"), 1, {}};
    creds.groups[0] = sid_of("NT:S-1-22-2-6");
    int32_t granted = -1;
    ASSERT_EQ(tbs_sid_acl_check_permission_creds(sacl, 0, &creds, nullptr, nullptr, &granted), TBS_ST_OK);
    EXPECT_EQ(granted, 0);  // an empty SID ACL grants nothing, not even 0
    const tbs_sid_acl_id_t g{TBS_ACL_ID_KIND_GROUP, nullptr, nullptr, creds.groups[0]};
    const tbs_sid_acl_id_t e{TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, CREDUTL_SID_NOBODY};
    const tbs_sid_acl_id_t o{TBS_ACL_ID_KIND_OWNER_USER, nullptr, nullptr, CREDUTL_SID_NOBODY};
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &g, 0x1), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &e, 0x2), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &o, 0x4), TBS_ST_OK);
    // 0x3 is put together from two entries: 0x1 through the supplementary group and 0x2 through
    // EVERYONE.
    ASSERT_EQ(tbs_sid_acl_check_permission_creds(sacl, 0x3, &creds, nullptr, nullptr, &granted), TBS_ST_OK);
    EXPECT_EQ(granted, 1);
    // The owner entry is passed over while no owner SID is given. The same request succeeds below,
    // where the owner passed in is the caller's own user SID.
    ASSERT_EQ(tbs_sid_acl_check_permission_creds(sacl, 0x4, &creds, nullptr, nullptr, &granted), TBS_ST_OK);
    EXPECT_EQ(granted, 0);
    ASSERT_EQ(tbs_sid_acl_check_permission_creds(sacl, 0x4, &creds, &creds.user, nullptr, &granted), TBS_ST_OK);
    EXPECT_EQ(granted, 1);
    // A stated user name becomes its SID.
    const std::string root_name = acl_test::host_domain() + "\\root";
    // The client's domain is "X", so the grant rests on the domain written in front of the user
    // name.
    const named_client root("X", root_name.c_str(), "none", {});
    const tbs_sid_acl_id_t ru{TBS_ACL_ID_KIND_USER, nullptr, nullptr, sid_of("NT:S-1-22-1-0")};
    ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &ru, 0x8), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_check_permission(sacl, 0x8, &root.client, nullptr, nullptr, &granted), TBS_ST_OK);
    EXPECT_EQ(granted, 1);
    tbs_sid_acl_free(&sacl);
}

// At verbosity 2 a refusal is explained in full but a grant gives only its verdict; at 3 the grant
// is explained too.
TEST_F(CheckTest, DecisionTrace) {
    const named_client alice("corp", "corp\\alice", "corp\\staff", {"corp\\dev"});
    set(TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, 0x1);
    imsg_set_trace_subsys("tbs_acl");
    imsg_set_trace_verbosity(2);
    EXPECT_EQ(check(&alice.client, 0x3), 0);
    const std::string denied = msgs.text();
    EXPECT_NE(denied.find("ACL permission is NOT granted."), std::string::npos);
    // Missing is what was requested but not allowed: 0x3 without 0x1 leaves 0x2.
    EXPECT_NE(denied.find("Missing:   0x00000002."), std::string::npos);
    EXPECT_NE(denied.find("Requested: 0x00000003."), std::string::npos);
    EXPECT_NE(denied.find("Allowed:   0x00000001."), std::string::npos);
    // The client line gives the domain, then the user, the primary group and the further groups
    // joined by commas.
    EXPECT_NE(denied.find("Client: corp corp\\alice,corp\\staff,corp\\dev"), std::string::npos) << denied;
    msgs.clear();
    EXPECT_EQ(check(&alice.client, 0x1), 1);
    EXPECT_NE(msgs.text().find("ACL permission is granted."), std::string::npos);
    EXPECT_EQ(msgs.text().find("Requested"), std::string::npos);
    imsg_set_trace_verbosity(3);
    msgs.clear();
    EXPECT_EQ(check(&alice.client, 0x1), 1);
    EXPECT_NE(msgs.text().find("Requested"), std::string::npos);
}

}  // namespace

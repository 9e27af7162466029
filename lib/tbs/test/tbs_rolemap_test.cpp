// Role maps: bindings, circular definitions, membership on a map with a
// cycle, comparison, files, and effective ACLs.
#include "lib/tbs/tbs_rolemap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lib/ks/msg/imsg.h"
#include "lib/tbs/test/acl_util.h"
#include "testing/message_capture.h"

namespace {

using acl_test::sid_of;
using orvel_testing::MessageCapture;

// The id borrows the name instead of copying it. The cast merely satisfies the field type; callers
// here pass string literals, so nothing may write to the name or free it through this id.
tbs_sid_acl_id_t role(const char* name) {
    return tbs_sid_acl_id_t{TBS_ACL_ID_KIND_ROLE, nullptr, const_cast<char*>(name), CREDUTL_SID_NOBODY};
}
// Users are identified by sid, not by name, so the name fields stay null.
tbs_sid_acl_id_t user(const char* sid) { return tbs_sid_acl_id_t{TBS_ACL_ID_KIND_USER, nullptr, nullptr, sid_of(sid)}; }
tbs_sid_acl_id_t everyone() { return tbs_sid_acl_id_t{TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr, CREDUTL_SID_NOBODY}; }

// Creates an empty map before each test and frees it afterwards, so no binding passes from one
// test to the next. The capture collects the library's messages for the tests that check the
// wording of a failure.
struct RolemapTest : testing::Test {
    void SetUp() override { ASSERT_EQ(tbs_rolemap_acl_create(&map), TBS_ST_OK); }
    void TearDown() override { tbs_rolemap_acl_free(&map); }
    tbs_rolemap_acl_t* map = nullptr;
    MessageCapture msgs;
};

// Adding an id that is already bound succeeds without growing the binding. One removal therefore
// takes away the sole id and the binding with it, and a second removal finds nothing.
TEST_F(RolemapTest, SameIdTwiceIsOneAndRemovingItRemovesTheBinding) {
    const tbs_sid_acl_id_t r = role("a"), u = user("NT:S-1-22-1-1");
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &r, &u), TBS_ST_OK);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &r, &u), TBS_ST_OK);
    ASSERT_EQ(tbs_rolemap_acl_num_role_bindings(map), 1u);
    EXPECT_EQ(tbs_rolemap_acl_num_role_binding_ids(&map->bindings[0]), 1u);
    ASSERT_EQ(tbs_rolemap_acl_remove_role_binding(map, &r, &u), TBS_ST_OK);
    EXPECT_EQ(tbs_rolemap_acl_num_role_bindings(map), 0u);
    EXPECT_EQ(tbs_rolemap_acl_remove_role_binding(map, &r, &u), TBS_ST_NOT_FOUND);
}

TEST_F(RolemapTest, CircularBindingsAreRefused) {
    const tbs_sid_acl_id_t a = role("a"), b = role("b"), e = everyone();
    // Gives the role a first id, because the circularity test runs when an id is added to an
    // existing binding. Without this line the next call would be a first binding and would not be
    // checked.
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &a, &e), TBS_ST_OK);
    EXPECT_EQ(tbs_rolemap_acl_add_role_binding(map, &a, &a), TBS_ST_EINVAL);
    EXPECT_NE(msgs.text().find("Role: a is circularly defined."), std::string::npos);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &a, &b), TBS_ST_OK);  // Role:b bound to a
    // Binding b to Everyone first serves the same purpose: the later attempt to bind a to b is
    // then checked and would close the loop a, b, a.
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &b, &e), TBS_ST_OK);
    // Clears the earlier refusal, so the search below can match just the message of the next call.
    msgs.clear();
    EXPECT_EQ(tbs_rolemap_acl_add_role_binding(map, &b, &a), TBS_ST_EINVAL);
    EXPECT_NE(msgs.text().find("Role: b is circularly defined."), std::string::npos);
    const tbs_sid_acl_id_t u = user("NT:S-1-22-1-1");
    msgs.clear();
    // The first id has to be a role; a user in that position is refused as an invalid argument.
    EXPECT_EQ(tbs_rolemap_acl_add_role_binding(map, &u, &e), TBS_ST_EINVAL);
    EXPECT_NE(msgs.text().find("must be a role"), std::string::npos);
}

// First bindings skip the circularity test, so a cycle can be built; the
// membership test still ends on it.
TEST_F(RolemapTest, MembershipEndsOnACycleMadeByFirstBindings) {
    const tbs_sid_acl_id_t a = role("a"), b = role("b"), c = role("c"), e = everyone();
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &a, &b), TBS_ST_OK);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &b, &a), TBS_ST_OK);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &c, &e), TBS_ST_OK);
    // The role comes first and the id second. Role c holds Everyone alone, so b is not in it and
    // the answer is 0; b is bound to a directly, so the next answer is 1.
    EXPECT_EQ(tbs_acl_id_in_role(map, &c, &b), 0);
    EXPECT_EQ(tbs_acl_id_in_role(map, &a, &b), 1);
    EXPECT_EQ(tbs_acl_id_in_role(map, &c, &e), 1);
}

TEST_F(RolemapTest, ReplacingByABoundIdKeepsTheOrderOfTheOthers) {
    const tbs_sid_acl_id_t r = role("r"), u1 = user("NT:S-1-22-1-1"), u2 = user("NT:S-1-22-1-2"),
                           u3 = user("NT:S-1-22-1-3");
    for (const tbs_sid_acl_id_t* u : {&u1, &u2, &u3})
        ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &r, u), TBS_ST_OK);
    // u3 is bound already, so replacing u2 by it must not leave it twice: u1, u2, u3 becomes u1,
    // u3, and the count falls from 3 to 2.
    ASSERT_EQ(tbs_rolemap_acl_replace_role_binding(map, &r, &u2, &u3), TBS_ST_OK);
    ASSERT_EQ(map->bindings[0].count, 2u);
    EXPECT_TRUE(credutl_sid_eq(&map->bindings[0].ids[0].sid, &u1.sid));
    EXPECT_TRUE(credutl_sid_eq(&map->bindings[0].ids[1].sid, &u3.sid));
}

// The result is 1 for equal and 0 for different, unlike strcmp. The two maps get their bindings in
// opposite order and spell one role "B" and "b", so neither order nor the case of a role name may
// count. A null map compares as different.
TEST_F(RolemapTest, ComparisonIgnoresOrder) {
    tbs_rolemap_acl_t* other;
    ASSERT_EQ(tbs_rolemap_acl_create(&other), TBS_ST_OK);
    const tbs_sid_acl_id_t a = role("a"), b = role("B"), e = everyone(), u = user("NT:S-1-22-1-1");
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &a, &e), TBS_ST_OK);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &b, &u), TBS_ST_OK);
    const tbs_sid_acl_id_t lower_b = role("b");
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(other, &lower_b, &u), TBS_ST_OK);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(other, &a, &e), TBS_ST_OK);
    EXPECT_EQ(tbs_rolemap_acl_cmp(map, other), 1);
    EXPECT_EQ(tbs_rolemap_acl_cmp(map, nullptr), 0);
    tbs_rolemap_acl_free(&other);
}

// The entry for Admins with 0x1 is replaced by the ids bound to that role. Everyone collects 0x1
// from the role and 0x2 from its own entry, which makes 0x3; the user gets 0x1. The result has two
// entries, none for the role itself.
TEST_F(RolemapTest, EffectiveAclExpandsRolesOneLevel) {
    tbs_sid_acl_h_t acl;
    ASSERT_EQ(tbs_sid_acl_create(&acl), TBS_ST_OK);
    const tbs_sid_acl_id_t admins = role("Admins"), e = everyone(), u = user("NT:S-1-22-1-0");
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &admins, 0x1), TBS_ST_OK);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &e, 0x2), TBS_ST_OK);
    // The map spells the role in lower case and still has to match the entry "Admins". The role
    // "unused" has no entry in the ACL, so it grants nothing and is just mentioned in the trace.
    const tbs_sid_acl_id_t lower = role("admins"), unused = role("unused");
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &lower, &u), TBS_ST_OK);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &lower, &e), TBS_ST_OK);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &unused, &u), TBS_ST_OK);
    // Tracing is switched on around the one call whose message is checked, and the verbosity goes
    // back to 0 before the later checks, since the setting is not part of the fixture.
    imsg_set_trace_subsys("tbs_acl");
    imsg_set_trace_verbosity(4);
    tbs_sid_acl_h_t eff = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_generate_effective_acl(acl, map, &eff), TBS_ST_OK);
    imsg_set_trace_verbosity(0);
    EXPECT_NE(msgs.text().find("The role name \"unused\" is not defined"), std::string::npos);
    ASSERT_EQ(tbs_sid_acl_num_entries(eff), 2u);
    EXPECT_EQ(tbs_sid_acl_find_entry(eff, &e)->perms, 0x3u);
    EXPECT_EQ(tbs_sid_acl_find_entry(eff, &u)->perms, 0x1u);
    tbs_sid_acl_free(&eff);
    // A Domain entry has no key.
    const tbs_sid_acl_id_t domain{TBS_ACL_ID_KIND_DOMAIN, const_cast<char*>("corp"), nullptr, CREDUTL_SID_NOBODY};
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &domain, 0x4), TBS_ST_OK);
    msgs.clear();
    // One entry of an unsupported kind fails the whole call, and eff ends up null instead of
    // pointing to a partial ACL. The 3 in the message is the number of the identity kind.
    EXPECT_EQ(tbs_rolemap_acl_generate_effective_acl(acl, map, &eff), TBS_ST_ERR);
    EXPECT_EQ(eff, nullptr);
    EXPECT_NE(msgs.text().find("Unrecognized ACL identity type (3)."), std::string::npos);
    tbs_sid_acl_free(&acl);
}

// The three ids u1, Everyone, u2 become two: the first user keeps its place and takes the sid from
// the credentials, and the second user is dropped.
TEST_F(RolemapTest, FoldingKeepsTheFirstUserOfEachBinding) {
    const credutl_sid_credentials_t ids{sid_of("NT:S-1-22-1-9"), sid_of("NT:S-1-22-2-9"), 0, {}};
    const tbs_sid_acl_id_t r = role("r"), u1 = user("NT:S-1-22-1-1"), u2 = user("NT:S-1-22-1-2"), e = everyone();
    for (const tbs_sid_acl_id_t* i : {&u1, &e, &u2}) ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &r, i), TBS_ST_OK);
    tbs_rolemap_acl_t* out = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_replace_sid_ids(map, &ids, &out), TBS_ST_OK);
    ASSERT_EQ(out->bindings[0].count, 2u);
    EXPECT_TRUE(credutl_sid_eq(&out->bindings[0].ids[0].sid, &ids.user));
    tbs_rolemap_acl_free(&out);
    tbs_rolemap_acl_bindings_t* plain = nullptr;
    // The plain bindings are a separate object with its own free function, and they can be
    // compared with the map they came from.
    ASSERT_EQ(tbs_rolemap_acl_get_bindings(map, &plain), TBS_ST_OK);
    EXPECT_EQ(tbs_rolemap_acl_cmp(map, plain), 1);
    tbs_rolemap_acl_bindings_free(&plain);
}

// Adds a rule file to the map fixture. The file name depends on the process id alone, so each
// write replaces the previous body. The temporary stream is destroyed at the end of its statement,
// which flushes and closes the file before the path is returned to the parser.
struct RolemapFileTest : RolemapTest {
    std::string write(const std::string& body) {
        path = testing::TempDir() + "rolemap_" + std::to_string(getpid());
        std::ofstream(path) << body;
        return path;
    }
    void TearDown() override {
        std::remove(path.c_str());
        // The override replaces the base version, so it must be called here or the map would not
        // be freed.
        RolemapTest::TearDown();
    }
    std::string path;
};

TEST_F(RolemapFileTest, LinesAndTheirFailures) {
    tbs_rolemap_acl_t* parsed = nullptr;
    // Comment lines may be indented, empty lines are skipped, and the arrow needs no blanks around
    // it. The two lines for role a are gathered into one binding with two ids, not two bindings.
    ASSERT_EQ(tbs_rolemap_acl_utl_parse(write("  # c\n\nRole:a --> Everyone\nRole:a-->Owner-User\n").c_str(), &parsed),
              TBS_ST_OK);
    ASSERT_EQ(parsed->count, 1u);
    EXPECT_EQ(parsed->bindings[0].count, 2u);
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    ASSERT_EQ(tbs_rolemap_acl_utl_output(f, parsed), TBS_ST_OK);
    // The pointer and size from open_memstream are valid after a flush or close, so the stream is
    // closed before the text is compared. The text then belongs to the caller, who frees it.
    std::fclose(f);
    // Output has one line per bound id, so the single binding with two ids becomes two lines
    // again, each ending in a colon.
    EXPECT_STREQ(text, "Role:a --> Everyone:\nRole:a --> Owner-User:\n");
    free(text);
    tbs_rolemap_acl_free(&parsed);
    msgs.clear();
    // A line without the arrow fails with the general error and explains the expected form; the
    // number given counts from 1.
    EXPECT_EQ(tbs_rolemap_acl_utl_parse(write("Role:a Everyone\n").c_str(), &parsed), TBS_ST_ERR);
    EXPECT_NE(msgs.text().find("Unable to set role-identity binding for line 1."), std::string::npos);
    EXPECT_NE(msgs.text().find("Each rolemap entry has the form"), std::string::npos);
    msgs.clear();
    // This line has the right form but a user on its left side, so it fails later, when the
    // binding is made, with the invalid argument status. The domain is taken from the host at run
    // time because it differs between machines.
    const std::string root = "User:" + acl_test::host_domain() + "/root --> Everyone\n";
    EXPECT_EQ(tbs_rolemap_acl_utl_parse(write(root).c_str(), &parsed), TBS_ST_EINVAL);
    EXPECT_NE(msgs.text().find("must be a role"), std::string::npos);
    EXPECT_NE(msgs.text().find("binding for line 1"), std::string::npos);
    EXPECT_EQ(parsed, nullptr);
}

TEST_F(RolemapTest, PrintingAnEmptyMap) {
    ASSERT_EQ(tbs_rolemap_acl_utl_print(map), TBS_ST_OK);
    // An empty map still prints a line. It is indented and starts with a number sign, like the
    // comment lines that the parser skips.
    EXPECT_EQ(msgs.text(), "    # <empty rolemap>\n");
}

}  // namespace

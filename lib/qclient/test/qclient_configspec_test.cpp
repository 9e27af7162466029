// The config-spec commands against the fake remote server and as replies
// split every way.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/agentcore/kxagent_status.h"
#include "lib/qclient/qclient_configspec.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_reply.h"

using orvel_testing::Fake_Reply_Builder;
using orvel_testing::fake_xdr;
using qclient_testing::every_split;
using qclient_testing::Remote_Test;
using qclient_testing::scope_record;
using qclient_testing::test_uuid;

namespace {

// Exercises how the config-spec commands write their arguments and read their replies. The fixture
// tests log in to the fake server, run a command and compare its getters with the scenario and
// with the request the server logged. The reply tests need no server: they build a reply by hand
// and give it to parse_reply_blocks in each division that every_split yields, with a new command
// for each, because results gather in the command. Two outcomes are checked apart: what the call
// returns, and the code read from the "Status" part.
const tbs_uuid_t k_view = test_uuid(1);
using Args = std::vector<std::pair<std::string, std::string>>;

// Scopes are compared through their XDR bytes, so one vector comparison covers what is encoded of
// each record, and their order.
std::vector<std::string> encoded(const std::vector<kesto_scope_t>& scopes) {
    std::vector<std::string> out;
    for (const kesto_scope_t& scope : scopes) out.push_back(fake_xdr(scope));
    return out;
}

class ConfigSpecTest : public Remote_Test {
protected:
    // The VOBs are those that the load rules of the tests name. A failed login here is fatal, and
    // gtest then skips the test body.
    void SetUp() override {
        start_server();
        server_->scenario().add_vob("/vobs/src");
        server_->scenario().add_vob("/vobs/doc");
        ASSERT_EQ(0, login());
    }
};

// Rules holding line feeds go out with "%0A" and come back as they were.
TEST_F(ConfigSpecTest, RulesWithLineFeedsRoundTrip) {
    std::vector<std::string> element_rules = {"element * CHECKEDOUT", "element * /main/LATEST\n# and a comment"};
    std::vector<std::string> load_rules = {"load /vobs/src/lib", "load /vobs/doc"};
    // Read before the set runs, because the forced set raises the generation by one and the checks
    // below expect this value plus 1.
    uint32_t generation = server_->scenario().get_generation();
    Set_ConfigSpec set(k_view, element_rules, load_rules, 1);
    ASSERT_EQ(0, set.run());
    std::string message;
    tbs_status_t status = -1;
    ASSERT_EQ(0, set.check_rpc_status(nullptr, message, &status));
    // The server answers with VOB tags, not with the paths of the rules: "load /vobs/src/lib"
    // gives "/vobs/src".
    EXPECT_EQ((std::vector<std::string>{"/vobs/src", "/vobs/doc"}), set.get_load_rule_vob_tags());
    EXPECT_EQ(1, set.view_info_received);
    EXPECT_EQ(generation + 1, set.current_operation_gn);
    EXPECT_EQ(generation + 1, set.view_gn);

    // Taken before the get below runs, since back() is whichever request came last.
    orvel_testing::Fake_Request sent = server_->requests().back();
    // Args is a vector of pairs, so this also fixes the order and the repeated names. The count is
    // of list items, not of lines: the second element rule holds two lines, yet NumElemRules is 2.
    Args expected = {{"ViewUuid", qclient_uuid_text(k_view)},
                     {"NumElemRules", "2"},
                     {"ElemRule", element_rules[0]},
                     {"ElemRule", element_rules[1]},
                     {"NumLoadRules", "2"},
                     {"LoadRule", load_rules[0]},
                     {"LoadRule", load_rules[1]},
                     {"ForceUpdate", "1"}};
    EXPECT_EQ(expected, sent.args);
    // Looks at the raw text, since the parsed arguments above are already decoded. An argument
    // ends at its line feed, so a bare one inside the rule would cut the value short.
    EXPECT_NE(std::string::npos, sent.rpcargs.find("ElemRule=element * /main/LATEST%0A# and a comment\n"));

    Get_ConfigSpec get(k_view);
    ASSERT_EQ(0, get.run());
    ASSERT_EQ(0, get.check_rpc_status(nullptr, message, &status));
    // The rules come back as one text with a line feed after each, so the two rules sent make
    // three lines here.
    EXPECT_EQ("element * CHECKEDOUT\nelement * /main/LATEST\n# and a comment\n", get.get_elem_rules());
    EXPECT_EQ("load /vobs/src/lib\nload /vobs/doc\n", get.get_load_rules());
    EXPECT_EQ("", get.get_tesk_elem_rules());
    EXPECT_TRUE(get.get_frozen_load_scopes().empty());
    // The flag is sent as "0" when it was not asked for; it is not left out.
    EXPECT_EQ((Args{{"ViewUuid", qclient_uuid_text(k_view)}, {"FreezeLoadScopes", "0"}}),
              server_->requests().back().args);
}

TEST_F(ConfigSpecTest, FrozenLoadScopesOnlyWhenAsked) {
    orvel_testing::Fake_Scenario::Config_Spec spec;
    spec.element_rules = "element * /main/LATEST\n";
    spec.tesk_element_rules = "element * TESK\n";
    // The second scope sits at the edges: a path of 1023 characters and the highest generation
    // that 32 bits hold.
    spec.frozen_scopes = {scope_record(10, "/vobs/src", 3), scope_record(20, std::string(1023, 'p'), 0xffffffffu)};
    server_->scenario().set_config_spec(spec);

    Get_ConfigSpec frozen(k_view, true);
    ASSERT_EQ(0, frozen.run());
    EXPECT_EQ(0, frozen.get_status().code);
    EXPECT_EQ("1", server_->requests().back().arg("FreezeLoadScopes"));
    EXPECT_EQ(encoded(spec.frozen_scopes), encoded(frozen.get_frozen_load_scopes()));
    EXPECT_EQ("element * TESK\n", frozen.get_tesk_elem_rules());

    Get_ConfigSpec plain(k_view);
    ASSERT_EQ(0, plain.run());
    // The scenario still holds both scopes; only the missing flag keeps them out of this reply.
    EXPECT_TRUE(plain.get_frozen_load_scopes().empty());
    EXPECT_EQ("element * /main/LATEST\n", plain.get_elem_rules());
}

TEST(GetConfigSpecReplyTest, PartsAndTheirResults) {
    kesto_scope_t scope = scope_record(10, "/vobs/src", 3);
    struct {
        const char* name;
        std::string reply;
        // What parse_reply_blocks returns. It is separate from code, which stays -1 until a
        // "Status" part has been read.
        tbs_status_t transport;
        int32_t code;
        const char* elem_rules;
        const char* load_rules;
        size_t scopes;
    } cases[] = {
        {"no load rules", Fake_Reply_Builder().part("CspecElementRules", {}, "element * X\n").status(0).finish(), 0, 0,
         "element * X\n", "", 0},
        // A scope that does not decode ends the reply: the status after it
        // does not make a config spec without that scope a success.
        {"bad scope, then status",
         Fake_Reply_Builder()
             .part("CspecFrzLoadScopes", {}, "bad")
             .part("CspecFrzLoadScopes", {}, fake_xdr(scope))
             .part("CspecLoadRules", {}, "load /vobs/src\n")
             .status(0)
             .finish(),
         TBS_ST_ERR, -1, "", "", 0},
        {"bad scope last",
         Fake_Reply_Builder()
             .part("CspecFrzLoadScopes", {}, fake_xdr(scope))
             .status(0)
             .part("CspecFrzLoadScopes", {}, "bad")
             .finish(),
         TBS_ST_ERR, 0, "", "", 1},
    };
    // In "bad scope last" the status was read before the bad part, so the code is 0 and one scope
    // is kept, while the return value is still an error. A caller that looked at the code alone
    // would take this for a success.
    for (const auto& c : cases) {
        for (const auto& blocks : every_split(c.reply)) {
            Get_ConfigSpec get(k_view, true);
            ASSERT_EQ(c.transport, get.parse_reply_blocks(blocks)) << c.name;
            ASSERT_EQ(c.code, get.get_status().code) << c.name;
            ASSERT_EQ(c.elem_rules, get.get_elem_rules()) << c.name;
            ASSERT_EQ(c.load_rules, get.get_load_rules()) << c.name;
            ASSERT_EQ(c.scopes, get.get_frozen_load_scopes().size()) << c.name;
        }
    }
}

TEST_F(ConfigSpecTest, EmptyRuleListsSendCountsOnly) {
    Set_ConfigSpec set(k_view, {}, {}, 0);
    ASSERT_EQ(0, set.run());
    EXPECT_EQ((Args{{"ViewUuid", qclient_uuid_text(k_view)},
                    {"NumElemRules", "0"},
                    {"NumLoadRules", "0"},
                    {"ForceUpdate", "0"}}),
              server_->requests().back().args);
    // Without force the server sends no "ViewInfo".
    EXPECT_EQ(0, set.view_info_received);
    EXPECT_EQ(0u, set.current_operation_gn);
    EXPECT_EQ(0u, set.view_gn);
    EXPECT_TRUE(set.get_load_rule_vob_tags().empty());
}

// A part read for its headers alone is handled once, whatever block the
// end of its body comes in: each VOB tag once, in the order of the parts.
TEST(SetConfigSpecReplyTest, EachPartIsHandledOnceWholeOrSplit) {
    // Splits that fall inside this body deliver a part in pieces, which must not make its headers
    // count twice.
    std::string unread = "a body the command does not read\r\n";
    std::string reply = Fake_Reply_Builder()
                            .part("LoadRuleVobTag", {{"VobTag", "/vobs/a"}}, unread)
                            .part("LoadRuleVobTag", {{"VobTag", ""}})
                            .part("LoadRuleVobTag", {{"VobTag", "/vobs/c"}}, unread)
                            .part("ViewInfo", {{"CurrentOperationGN", "0x10"}, {"ViewGN", "017"}}, unread)
                            .status(0)
                            .finish();
    for (const auto& blocks : every_split(reply)) {
        Set_ConfigSpec set(k_view, {}, {}, 1);
        ASSERT_EQ(0, set.parse_reply_blocks(blocks));
        ASSERT_EQ((std::vector<std::string>{"/vobs/a", "", "/vobs/c"}), set.get_load_rule_vob_tags());
        ASSERT_EQ(1, set.view_info_received);
        // The prefix picks the base: "0x10" is hexadecimal, 1 * 16 + 0 = 16.
        ASSERT_EQ(16u, set.current_operation_gn);
        // A leading zero means octal: "017" is 1 * 8 + 7 = 15, not 17.
        ASSERT_EQ(15u, set.view_gn);
        ASSERT_EQ(0, set.get_status().code);
    }
}

TEST(SetConfigSpecReplyTest, AGenerationThatIsNoNumberEndsTheReply) {
    struct {
        const char* operation_gn;
        const char* view_gn;
    } cases[] = {{"", "4"}, {"4", ""}, {"x", "4"}, {"4", "4x"}};
    for (const auto& c : cases) {
        orvel_testing::Fake_Headers headers;
        // An empty string in a case stands for a header that is left out altogether.
        if (*c.operation_gn != '\0') headers.push_back({"CurrentOperationGN", c.operation_gn});
        if (*c.view_gn != '\0') headers.push_back({"ViewGN", c.view_gn});
        std::string reply = Fake_Reply_Builder()
                                .part("ViewInfo", headers)
                                .part("LoadRuleVobTag", {{"VobTag", "/vobs/late"}})
                                .status(0)
                                .finish();
        // Both numbers must be good before either is stored: with "4" and "4x" the valid operation
        // generation stays 0 as well. Reading stops at that part, so the later tag is not listed
        // and the status 0 is not seen, which leaves the code at -1.
        for (const auto& blocks : every_split(reply)) {
            Set_ConfigSpec set(k_view, {}, {}, 1);
            ASSERT_EQ(QCLIENT_ST_INCOMPLETE, set.parse_reply_blocks(blocks));
            ASSERT_EQ(0, set.view_info_received);
            ASSERT_EQ(0u, set.current_operation_gn);
            ASSERT_EQ(0u, set.view_gn);
            ASSERT_TRUE(set.get_load_rule_vob_tags().empty());
            ASSERT_EQ(-1, set.get_status().code);
        }
    }
}

TEST(ConfigSpecArgsTest, ANilViewUuidWritesNothing) {
    Get_ConfigSpec get(TBS_UUID_NULL, true);
    Set_ConfigSpec set(TBS_UUID_NULL, {"element * X"}, {"load /vobs/src"}, 1);
    QClient_Abstract_Cmd* cmds[] = {&get, &set};
    for (QClient_Abstract_Cmd* cmd : cmds) {
        // New for each command, so that the empty text below is that command's own doing. Neither
        // the freeze flag nor the rules are written once the uuid is refused.
        QClient_Request_Args args;
        EXPECT_EQ(QCLIENT_ST_NIL_UUID, cmd->marshal_request(args)) << cmd->get_rpc_name();
        EXPECT_EQ("", args.get_args());
        EXPECT_EQ(QCLIENT_ST_NIL_UUID, cmd->get_status().code);
    }
}

}  // namespace

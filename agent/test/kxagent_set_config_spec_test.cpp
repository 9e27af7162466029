// Setting the view's config spec against the fake remote server and the
// stand-in driver: the rules sent, cached and read back, a dropped load rule
// marked removed, the load-rule checks that refuse a request before the
// server hears of it, the update ownership, and the restore's half that makes
// the cached scopes those the server froze.
#include "agent/kxagent_set_config_spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_config_spec.h"
#include "agent/test/kxagent_op_test_util.h"
#include "agent/test/kxagent_server_view_util.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/cache/test/ns_pool_test_util.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "tools/tavod/tavod_harness.h"

using kxagent_op_testing::attr_of;
using kxagent_op_testing::child_of;
using kxagent_op_testing::parse_error;
using kxagent_op_testing::paths_of;
using kxagent_op_testing::run_request;

namespace {

// Drives config-spec requests from their XML text to their effects, at three depths. The load-rule
// tests only parse a request and format its rules, with no view. The fixture tests run whole
// requests, then compare what the fake server received with the cached scopes, the stored rules
// file, the mounts and the update ownership. The restore tests skip the XML and hand rules and
// scopes straight to the operation. Tests that count requests or make the server fail call
// settle() first, because background reads left by an earlier request talk to the same server.
const auto* const g_caches = ::testing::AddGlobalTestEnvironment(new kxagent_op_testing::CacheEnvironment);
// GoogleTest sets environments up in the order they were registered, and these two globals
// initialise from top to bottom. Swapping them would start the pool's threads before the caches
// have their sizes. GoogleTest owns and deletes both objects.
const auto* const g_pool = ::testing::AddGlobalTestEnvironment(new ns_testing::PoolEnvironment);

constexpr char k_set_rpc[] = "Kesto_Torv::setconfigspec_rpc";

// The texts go into the XML unescaped, so a rule holding "<" or "&" would break the request. A
// null load_rules leaves the element out altogether, which is a different request from an empty
// element. The tx-id 9 is what the response is expected to echo.
std::string set_request(const std::string& elem_rules, const char* load_rules, const char* force = nullptr) {
    std::string request = R"(<SetConfigSpec version="1.0" tx-id="9"><element-rules>)" + elem_rules + "</element-rules>";
    if (load_rules != nullptr) {
        request += "<load-rules";
        // The attribute belongs to the load-rules element, so force has no effect when load_rules
        // is null.
        if (force != nullptr) request += std::string(" force-update=\"") + force + "\"";
        request += std::string(">") + load_rules + "</load-rules>";
    }
    return request + "</SetConfigSpec>";
}

// The operation of a request text, parsed and with its load rules formatted.
struct Formatted {
    // Stays -1 when no operation was made or its parsing failed, so such a case cannot pass for a
    // success.
    int32_t status = -1;
    std::string message;
    std::vector<std::string> rules;
};

// Takes the same road as a real request, through the factory and parse_request, so the rules reach
// format_load_rules as the XML parser delivers them. No view, server or driver is touched.
Formatted format(const std::string& load_rules) {
    tbs_status_t status = 0;
    std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(
        set_request("element * /main/LATEST", load_rules.c_str()), "", &status));
    // The cast gives null both for a failed creation and for an operation of another type; op
    // keeps the ownership either way.
    auto* set = dynamic_cast<KXAgent_SetConfigSpec*>(op.get());
    Formatted out;
    if (set == nullptr) return out;
    set->parse_request();
    if (set->get_status() != 0) return out;
    set->format_load_rules(out.rules);
    out.status = set->get_status();
    out.message = set->get_status_message();
    return out;
}

// ---- Load-rule lines, without a view ---------------------------------------------------

TEST(LoadRules, ScopesAreTakenAfterTheKeyword) {
    // The keyword counts only as a whole word at the start of the line, after optional blanks.
    // "download /x" and "loadx /a" therefore give no scope, while the "load" inside
    // "/proj/download/x" does not disturb the path. Blanks around the scope are trimmed, and a
    // line without keyword or scope gives an empty string.
    struct Case {
        const char* rule;
        const char* scope;
    } cases[] = {
        {"load /proj/src", "/proj/src"},
        {"load /proj/download/x", "/proj/download/x"},
        {"  load \t /a/b  ", "/a/b"},
        {"load\t/a", "/a"},
        {"download /x", ""},
        {"loadx /a", ""},
        {"load", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(c.scope, KXAgent_SetConfigSpec::get_one_scope(c.rule));
    }
}

TEST(LoadRules, WellFormedRulesAreNormalised) {
    // Backslashes become slashes, "." components and doubled or trailing slashes go, and blank
    // lines are skipped, while the order of the rules stays. Only a component that is exactly ".."
    // is refused, so "..x" and "x.." pass as names. "/ab" and "/a" share their first characters
    // but are not nested: the comparison has to respect component borders.
    struct Case {
        const char* text;
        std::vector<std::string> rules;
    } cases[] = {
        {"load /proj/src", {"load /proj/src"}},
        {"load \\vobs\\proj\\.\\src", {"load /vobs/proj/src"}},
        {"load /proj/download/x", {"load /proj/download/x"}},
        {"\n  load /a//b/ \r\n\r\n load /c\n", {"load /a/b", "load /c"}},
        {"load /a/..x", {"load /a/..x"}},
        {"load /a/x..", {"load /a/x.."}},
        {"load /ab\nload /a", {"load /ab", "load /a"}},
        {"  \n \n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Formatted f = format(c.text);
        EXPECT_EQ(0, f.status) << f.message;
        EXPECT_EQ(c.rules, f.rules);
    }
}

TEST(LoadRules, RefusedRulesKeepNothing) {
    // Nesting is found whichever rule comes first, and the message names the two in request order.
    // Paths are compared in normal form but quoted closer to the request: "load //a/ " clashes
    // with "/a", yet appears as "load //a/". Backslashes are already slashes by the time a ".." is
    // reported.
    struct Case {
        const char* text;
        int32_t status;
        const char* message;
    } cases[] = {
        {"load /proj/src # mine", KXA_ST_LOAD_RULE_COMMENT,
         "Comments are not supported in load rules for automatic views.\n"},
        {"load /a\n#load /b", KXA_ST_LOAD_RULE_COMMENT,
         "Comments are not supported in load rules for automatic views.\n"},
        {"load /a/../b", KXA_ST_BAD_LOAD_RULE, "Invalid use of \"..\" in load rule \"/a/../b\".\n"},
        {"load /a/..x/..", KXA_ST_BAD_LOAD_RULE, "Invalid use of \"..\" in load rule \"/a/..x/..\".\n"},
        {"load ..", KXA_ST_BAD_LOAD_RULE, "Invalid use of \"..\" in load rule \"..\".\n"},
        {"load ../a", KXA_ST_BAD_LOAD_RULE, "Invalid use of \"..\" in load rule \"../a\".\n"},
        {"load /a\\..\\b", KXA_ST_BAD_LOAD_RULE, "Invalid use of \"..\" in load rule \"/a/../b\".\n"},
        {"load /a\nload /a/b", KXA_ST_BAD_LOAD_RULE,
         "Load rules may not be identical or nested: \"load /a\" and \"load /a/b\".\n"},
        {"load /a/b\nload /a", KXA_ST_BAD_LOAD_RULE,
         "Load rules may not be identical or nested: \"load /a/b\" and \"load /a\".\n"},
        {"load /a\nload /b\n load //a/ ", KXA_ST_BAD_LOAD_RULE,
         "Load rules may not be identical or nested: \"load /a\" and \"load //a/\".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Formatted f = format(c.text);
        EXPECT_EQ(c.status, f.status);
        EXPECT_EQ(c.message, f.message);
        // One bad rule empties the whole list: for "load /a\n#load /b" not even the valid "load
        // /a" is left for a caller to use.
        EXPECT_TRUE(f.rules.empty());
    }
}

TEST(LoadRules, TheForceAttribute) {
    // Only the exact lower-case text "true" forces. "TRUE", "1", an empty value and a missing
    // attribute all give 0.
    struct Case {
        const char* force;
        int32_t expected;
    } cases[] = {{"true", 1}, {"TRUE", 0}, {"1", 0}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.force == nullptr ? "(none)" : c.force);
        tbs_status_t status = 0;
        std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(
            set_request("element * /main/LATEST", "load /a", c.force), "", &status));
        auto* set = dynamic_cast<KXAgent_SetConfigSpec*>(op.get());
        ASSERT_NE(nullptr, set);
        set->parse_request();
        // An unrecognised value is no parse error; the request goes on unforced.
        EXPECT_EQ(0, set->get_status());
        EXPECT_EQ(c.expected, set->get_force_update());
        EXPECT_EQ("load /a", set->get_load_rules());
    }
}

// ---- Against the server and the driver --------------------------------------------------

using SetConfigSpec = kxagent_op_testing::ServerView;

// Follows one rule through each form it takes. The server gets the full line "load /proj/src", the
// cache holds only the path, and GetConfigSpec builds the line again. The element rules are split
// at the line feed into two arguments, stored with CR LF ends and read back with plain line feeds.
TEST_F(SetConfigSpec, ALoadRuleIsSentCachedAndReadBack) {
    int status = -1;
    std::string response =
        run_request(set_request("element * CHECKEDOUT\nelement * /main/LATEST", "load /proj/src"), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    EXPECT_EQ("0", attr_of(response, "status-code"));
    EXPECT_EQ("9", attr_of(response, "tx-id"));

    std::vector<orvel_testing::Fake_Request> sent = calls(k_set_rpc);
    // An assertion that stops the test, since the lines below index the first request.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("1", sent[0].arg("NumLoadRules"));
    EXPECT_EQ(std::vector<std::string>{"load /proj/src"}, sent[0].all_args("LoadRule"));
    EXPECT_EQ("2", sent[0].arg("NumElemRules"));
    EXPECT_EQ((std::vector<std::string>{"element * CHECKEDOUT", "element * /main/LATEST"}),
              sent[0].all_args("ElemRule"));
    EXPECT_EQ("0", sent[0].arg("ForceUpdate"));

    // The VOB of the rule is mounted and the scope's directory looked up.
    EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_state("/proj"));
    EXPECT_EQ(1u, tavod_harness::lines(driver_->ok({"dump", "mount"}), "mount ").size());
    EXPECT_EQ(std::vector<std::string>{"/proj/src"}, cached_scopes());
    EXPECT_EQ("element * CHECKEDOUT\r\nelement * /main/LATEST\r\n", elem_rules_file());

    // The next update asks for the default scope and the new one.
    std::vector<kesto_scope_t> all;
    // With true the default scope is included, which cached_scopes() leaves out. paths_of sorts,
    // so the expected list must be in sorted order too.
    ASSERT_EQ(0, kesto_db_get_lr_scopes(true, &all));
    EXPECT_EQ((std::vector<std::string>{"/proj/src", KXA_DEF_SCOPE_NAME}), paths_of(all));

    response = run_request(R"(<GetConfigSpec version="1" tx-id="4"/>)", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("load /proj/src\n", child_of(response, "load-rules"));
    EXPECT_EQ("element * CHECKEDOUT\nelement * /main/LATEST\n", child_of(response, "element-rules"));

    // The next Update sends both scopes to the server.
    settle();
    response = run_request(R"(<Update version="1" tx-id="6"/>)", &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    // The Update is answered while its stream may still be running. The status line of the log
    // comes at the end, so reading the log before the ownership is released could miss it.
    ASSERT_TRUE(kxagent_testing::wait_until([&] { return !view_->update_in_progress(); }));
    std::vector<orvel_testing::Fake_Request> fetches = calls("Kesto_Torv::syncfetch_rpc");
    ASSERT_EQ(1u, fetches.size());
    std::vector<std::string> sent_scopes = fetches[0].all_args("ScopePath");
    // The order in which the scopes are sent is not part of what is checked.
    std::sort(sent_scopes.begin(), sent_scopes.end());
    EXPECT_EQ((std::vector<std::string>{"/proj/src", KXA_DEF_SCOPE_NAME}), sent_scopes);
    const std::string log = kxagent_testing::read_file(child_of(response, "log-file"));
    // The leading line feed ties the match to the start of a line, so the same words inside
    // another entry do not count.
    EXPECT_NE(std::string::npos, log.find("\n" + KXAgent_Log_Update::key_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)))
        << log;
}

// A request states the complete set of load rules. "/proj/src" is missing from the second one, so
// it leaves the cached scopes, but its record stays in the view database marked as removed instead
// of being deleted.
TEST_F(SetConfigSpec, ADroppedRuleIsMarkedRemoved) {
    int status = -1;
    run_request(set_request("element * /main/LATEST", "load /proj/src\nload /proj/doc"), &status);
    ASSERT_EQ(0, status);
    // Both scopes must be there first, or the drop below would prove nothing.
    ASSERT_EQ((std::vector<std::string>{"/proj/doc", "/proj/src"}), cached_scopes());

    std::string response = run_request(set_request("element * /main/LATEST", "load /proj/doc"), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    std::vector<orvel_testing::Fake_Request> sent = calls(k_set_rpc);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("1", sent[1].arg("NumLoadRules"));
    EXPECT_EQ(std::vector<std::string>{"/proj/doc"}, cached_scopes());
    std::vector<kesto_scope_t> removed;
    ASSERT_EQ(0, kesto_db_get_removed_lr_scopes(&removed));
    EXPECT_EQ(std::vector<std::string>{"/proj/src"}, paths_of(removed));

    response = run_request(R"(<GetConfigSpec version="1" tx-id="4"/>)", &status);
    EXPECT_EQ("load /proj/doc\n", child_of(response, "load-rules"));

    // No load rules at all drop the last one.
    run_request(set_request("element * /main/LATEST", nullptr), &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("0", calls(k_set_rpc).back().arg("NumLoadRules"));
    EXPECT_TRUE(cached_scopes().empty());
}

// Refused load rules stop the request before the server hears of it, and
// leave the cached config spec as it was.
TEST_F(SetConfigSpec, RefusedLoadRulesReachNoServer) {
    int status = -1;
    run_request(set_request("element * OLD", "load /proj/doc"), &status);
    ASSERT_EQ(0, status);
    settle();
    // Taken only after settle(), because a late directory read would raise the count and look like
    // a request sent by a refused operation.
    const size_t before = server_->request_count();
    struct Case {
        const char* load_rules;
        int32_t status;
        const char* message;
    } cases[] = {
        {"load /proj/src\nload /proj/src/sub", KXA_ST_BAD_LOAD_RULE,
         "Load rules may not be identical or nested: \"load /proj/src\" and \"load /proj/src/sub\".\n"},
        {"load /proj/src #the sources", KXA_ST_LOAD_RULE_COMMENT,
         "Comments are not supported in load rules for automatic views.\n"},
        {"load /a/../b", KXA_ST_BAD_LOAD_RULE, "Invalid use of \"..\" in load rule \"/a/../b\".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load_rules);
        // The element rules differ from the stored ones, so a rules file written before the load
        // rules were checked would show up below.
        std::string response = run_request(set_request("element * NEW", c.load_rules), &status);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.message, child_of(response, "status-message"));
    }
    // The count covers requests of every kind, so it also rules out a lookup or a mount query, not
    // just the config-spec call.
    EXPECT_EQ(before, server_->request_count());
    EXPECT_EQ("element * OLD\r\n", elem_rules_file());
    EXPECT_EQ(std::vector<std::string>{"/proj/doc"}, cached_scopes());
}

TEST_F(SetConfigSpec, ElementRulesAreNeeded) {
    int status = -1;
    // An empty element-rules element is treated like a missing one, even though the load rule
    // beside it is valid.
    const std::string request = R"(<SetConfigSpec version="1.0" tx-id="9"><element-rules></element-rules>)"
                                R"(<load-rules>load /proj/src</load-rules></SetConfigSpec>)";
    std::string response = run_request(request, &status);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
    EXPECT_EQ(parse_error(request), child_of(response, "status-message"));
    EXPECT_TRUE(calls(k_set_rpc).empty());

    // Tesk element rules alone pass, and no element rule is sent.
    response =
        run_request(R"(<SetConfigSpec version="1.0" tx-id="9"><tesk-element-rules>element * X</tesk-element-rules>)"
                    R"(</SetConfigSpec>)",
                    &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    ASSERT_EQ(1u, calls(k_set_rpc).size());
    EXPECT_EQ("0", calls(k_set_rpc)[0].arg("NumElemRules"));
}

TEST_F(SetConfigSpec, AnUpdateInProgressRefusesIt) {
    int owner = 0;
    uint32_t gn = 0;
    // The test itself takes the update ownership, so the request finds it held and is refused at
    // once instead of waiting. The variable owner identifies the holder, and the same one has to
    // be given to update_end.
    ASSERT_TRUE(view_->update_start(&owner, &gn, false));
    int status = -1;
    std::string response = run_request(set_request("element * NEW", "load /proj/src"), &status);
    view_->update_end(&owner);
    EXPECT_EQ(KXA_ST_IN_PROGRESS, status);
    EXPECT_EQ("A view update operation is already in progress.\n", child_of(response, "status-message"));
    EXPECT_TRUE(calls(k_set_rpc).empty());
    EXPECT_TRUE(cached_scopes().empty());
    // The refused request left the ownership alone; a later one runs.
    EXPECT_FALSE(view_->update_in_progress());
    run_request(set_request("element * NEW", "load /proj/src"), &status);
    EXPECT_EQ(0, status);
}

TEST_F(SetConfigSpec, ForcingTakesTheServersNewGeneration) {
    // Must be read before the request: forcing makes the server move on by one generation, and the
    // view has to adopt that number, so with 5 before, both sides must show 6 afterwards.
    const uint32_t before = server_->scenario().get_generation();
    int status = -1;
    std::string response = run_request(set_request("element * NEW", "load /proj/src", "true"), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    EXPECT_EQ("1", calls(k_set_rpc)[0].arg("ForceUpdate"));
    EXPECT_EQ(before + 1, server_->scenario().get_generation());
    EXPECT_EQ(server_->scenario().get_generation(), view_->get_current_gn());
    EXPECT_FALSE(view_->update_in_progress());
}

// A reader that looks a file up just as a forced config spec has the caches
// and the driver forget the view: once the operation has succeeded, the file
// shows the version the server selects now, not the one the view database
// held for the generation before.
TEST_F(SetConfigSpec, AReaderAtTheViewsInvalidationSeesTheNewSelection) {
    // The helper below relies on "/proj" being mounted when it first looks the file up.
    mount_proj();
    std::vector<std::string> read;  // what each reader saw
    int status = -1;
    std::string response;
    const std::string selected =
        read_at_view_invalidation(set_request("element * NEW", "load /proj/src", "true"), &read, &status, &response);
    ASSERT_EQ(0, status) << child_of(response, "status-message");
    // An empty list would mean that no reader ran during the invalidation, and front() on it would
    // be undefined.
    ASSERT_FALSE(read.empty());
    // The first reader comes earliest and is the likeliest to meet a stale record. The walk after
    // it shows that no reader left an old version in the caches.
    EXPECT_EQ(selected, read.front());
    EXPECT_EQ(selected, version_shown("/proj/src/a.c"));
}

// The request mounts the VOBs of its rules itself; finding one mounted counts as that step done.
TEST_F(SetConfigSpec, AVobMountedAlreadyIsNoFailure) {
    mount_proj();
    int status = -1;
    std::string response = run_request(set_request("element * NEW", "load /proj/src"), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    EXPECT_EQ(std::vector<std::string>{"/proj/src"}, cached_scopes());
}

TEST_F(SetConfigSpec, AScopeThatCannotBeLookedUpIsReported) {
    // No config spec was set in this test, so the starting text is read instead of written out
    // here.
    const std::string kept = elem_rules_file();
    int status = -1;
    // The bad scope comes first on purpose: a lookup of "src" as the last one then proves that the
    // loop went past the failure.
    std::string response = run_request(set_request("element * NEW", "load /proj/none\nload /proj/src"), &status);
    EXPECT_EQ(KXA_ST_NOT_FOUND, status);
    const std::string message = child_of(response, "status-message");
    // Only the start is compared, since the rest is the lookup's own error text.
    EXPECT_EQ(0u, message.find("Unable to lookup path \"/proj/none\": ")) << message;
    // The other one was still looked up; then the change was taken back
    // whole: no scope stays, nor the VOB it mounted, nor the rules.
    const std::vector<orvel_testing::Fake_Request> lookups = calls("Kesto_Torv::lookup_rpc");
    ASSERT_FALSE(lookups.empty());
    EXPECT_EQ("src", lookups.back().arg("LeafName"));
    EXPECT_EQ(std::vector<std::string>{}, cached_scopes());
    EXPECT_FALSE(KXAgent_Config::getInstance()->get_mount_state("/proj"));
    EXPECT_EQ(0u, tavod_harness::lines(driver_->ok({"dump", "mount"}), "mount ").size());
    EXPECT_EQ(kept, elem_rules_file());
    EXPECT_FALSE(view_->update_in_progress());
}

TEST_F(SetConfigSpec, AFailingServerKeepsTheCache) {
    int status = -1;
    run_request(set_request("element * OLD", "load /proj/doc"), &status);
    ASSERT_EQ(0, status);
    // Without this, background reads of the first request could run into the forced failure.
    settle();
    server_->force_status(500);
    std::string response = run_request(set_request("element * NEW", "load /proj/src"), &status);
    // Any failure status will do; the point is that the stored rules and scopes outlive it.
    EXPECT_NE(0, status);
    EXPECT_FALSE(child_of(response, "status-message").empty());
    EXPECT_EQ("element * OLD\r\n", elem_rules_file());
    EXPECT_EQ(std::vector<std::string>{"/proj/doc"}, cached_scopes());
    EXPECT_FALSE(view_->update_in_progress());
}

// ---- The restore's half -------------------------------------------------------------------

kesto_scope_t scope(uint32_t n, const char* path) { return qclient_testing::scope_record(n, path, 0); }

TEST_F(SetConfigSpec, RestoringMakesTheCachedScopesTheFrozenOnes) {
    mount_proj();
    // Works on the same storage directory as the operation, so it both prepares the cached scopes
    // and reads back the result.
    KXAgent_ConfigSpec cache(storage_.dir());
    // Cached: "src" under an oid of its own, "old" that the server dropped.
    ASSERT_EQ(0, cache.add_load_scopes({scope(10, "/proj/src"), scope(20, "/proj/old")}));

    // "src" is cached under oid 10 but frozen under 30, "old" is cached only, and "doc" is frozen
    // only. The restore therefore has to replace one scope, drop one and add one.
    const std::vector<kesto_scope_t> frozen = {scope(30, "/proj/src"), scope(40, "/proj/doc")};
    KXAgent_SetConfigSpec op("element * /main/LATEST\n", frozen);
    EXPECT_EQ(0, op.restore_config_spec()) << op.get_status_message();
    // One line end is added to the text given. This text already ends in a line feed, so two line
    // ends are stored, whereas a request's "element * OLD" is stored with one.
    EXPECT_EQ("element * /main/LATEST\r\n\r\n", elem_rules_file());

    std::vector<kesto_scope_t> cached;
    ASSERT_EQ(0, cache.get_cached_load_scopes(cached));
    ASSERT_EQ((std::vector<std::string>{"/proj/doc", "/proj/src"}), paths_of(cached));
    for (const kesto_scope_t& c : cached) {
        // The assertion on the paths leaves just two candidates, so whatever is not "src" is
        // "doc".
        const kesto_scope_t& want = std::strcmp(c.path, "/proj/src") == 0 ? frozen[0] : frozen[1];
        // A matching path is not enough: "src" still under oid 10 would fail here.
        EXPECT_TRUE(tbs_uuid_eq(&want.scope_oid, &c.scope_oid)) << c.path;
    }

    // Again with the same scopes: nothing to change.
    KXAgent_SetConfigSpec again("element * /main/LATEST\n", frozen);
    EXPECT_EQ(0, again.restore_config_spec()) << again.get_status_message();
    EXPECT_EQ((std::vector<std::string>{"/proj/doc", "/proj/src"}), cached_scopes());
}

TEST_F(SetConfigSpec, RestoringNeedsAView) {
    // Only the handler's pointer is cleared; the fixture still owns the view.
    KXAgent_View_Handler::set_view(nullptr);
    KXAgent_SetConfigSpec op("element * /main/LATEST\n", std::vector<kesto_scope_t>{});
    // An expectation and not an assertion, so that a failure cannot skip the line that gives the
    // handler its view back before TearDown.
    EXPECT_EQ(KXA_ST_NO_VIEW, op.restore_config_spec());
    KXAgent_View_Handler::set_view(view_.get());
}

}  // namespace

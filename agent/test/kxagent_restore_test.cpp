// Restoring a view against the fake remote server and the stand-in driver:
// the request's flags, the restore log's header and trailer, the whole view
// rebuilt from the server's config spec and frozen scopes, paths repaired
// over hijacked names, and background fetches that outlive the operation.
#include "agent/kxagent_restore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_update_log_format.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_config_spec.h"
#include "agent/test/kxagent_op_test_util.h"
#include "agent/test/kxagent_server_view_util.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/cache/test/ns_pool_test_util.h"
#include "lib/qclient/test/qclient_test_util.h"

using kxagent_op_testing::attr_of;
using kxagent_op_testing::child_of;
using kxagent_op_testing::parse_error;
using kxagent_op_testing::paths_of;
using kxagent_op_testing::run_request;

namespace {

const auto* const g_caches = ::testing::AddGlobalTestEnvironment(new kxagent_op_testing::CacheEnvironment);
const auto* const g_pool = ::testing::AddGlobalTestEnvironment(new ns_testing::PoolEnvironment);

std::string restore_request(const std::string& flags, const std::vector<std::string>& paths = {}) {
    std::string request = R"(<Restore version="1" tx-id="3">)" + flags;
    if (!paths.empty()) {
        request += "<repair-paths>";
        for (const std::string& path : paths) request += "<path>" + path + "</path>";
        request += "</repair-paths>";
    }
    return request + "</Restore>";
}

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : kxagent_testing::split_lines(text))
        if (l == line) return true;
    return false;
}

std::string key_line(const std::string& key, const std::string& value) {
    std::string line = key;
    line.resize(KXA_ULOG_KEY_WIDTH, ' ');
    return line + " " + value;
}

class Restore : public kxagent_op_testing::ServerView {
protected:
    // The log named by the response.
    std::string log_of(const std::string& response) {
        const std::string path = child_of(response, "log-file");
        EXPECT_FALSE(path.empty());
        return path.empty() ? std::string() : kxagent_testing::read_file(path);
    }

    // The server's config spec: element rules and the scope frozen for "src".
    kesto_scope_t freeze_src() {
        orvel_testing::Fake_Scenario::Config_Spec spec;
        spec.element_rules = "element * /main/LATEST\n";
        spec.load_rules = "load /proj/src\n";
        kesto_scope_t scope = qclient_testing::scope_record(60, "/proj/src", 0);
        spec.frozen_scopes = {scope};
        server_->scenario().set_config_spec(spec);
        return scope;
    }

    // The handle of the directory at path, walked live.
    view_fhandle_t handle_of(const std::string& path) {
        KXAgent_Metadata walk(path, path, 1);
        EXPECT_EQ(0, walk.run()) << walk.get_error_text();
        return walk.get_obj_handle();
    }

    // "/proj" mounted, "/proj/src" loaded by a load rule, and name hijacked
    // in it; the directory's handle.
    view_fhandle_t hijack_in_src(const char* name) {
        mount_proj();
        int status = -1;
        run_request(R"(<SetConfigSpec version="1.0" tx-id="1"><element-rules>element * /main/LATEST</element-rules>)"
                    R"(<load-rules>load /proj/src</load-rules></SetConfigSpec>)",
                    &status);
        EXPECT_EQ(0, status);
        settle();
        view_fhandle_t dir = handle_of("/proj/src");
        view_vstat_t hijacked{};
        hijacked.obj_oid = qclient_testing::test_oid(500);
        hijacked.elem_oid = qclient_testing::test_oid(501);
        tvthread_lock_guard hold(&ns_lock);
        EXPECT_EQ(0, ns_hijack_by_fh(&dir, name, &hijacked));
        return dir;
    }
};

TEST_F(Restore, WithoutFlagsTheClientIsMasterAndNothingChanges) {
    int status = -1;
    std::string response = run_request(restore_request(""), &status);
    EXPECT_EQ(KXA_ST_RESTORE_MASTER, status);
    EXPECT_EQ("3", attr_of(response, "tx-id"));
    const std::string log = log_of(response);
    EXPECT_EQ(0u, log.find("#\n#Restore log for Torvane automatic view\n#\n")) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_RESTORE_MASTER, "client"))) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_RESTORE_PATH, view_->get_view_root()))) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_PRESERVE_VOB_TIMES, KXA_ULOG_FALSE))) << log;
    EXPECT_NE(std::string::npos, log.find("#\n#Restore status\n#\n")) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED))) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_ERROR_STATUS, "20042"))) << log;
    EXPECT_EQ(std::string::npos, log.find(KXA_ULOG_CANCELLED));
    EXPECT_TRUE(calls("Kesto_Torv::getconfigspec_rpc").empty());
}

TEST_F(Restore, BadFlagsAreParseErrors) {
    for (const char* flags : {R"(<restore-flags master="server" hijack-treatment="drop"/>)",
                              R"(<restore-flags hijack-treatment="keep"/>)", R"(<restore-flags master="Server"/>)",
                              R"(<restore-flags master="server"/><repair-paths><leaf>a</leaf></repair-paths>)"}) {
        SCOPED_TRACE(flags);
        const std::string request = restore_request(flags);
        int status = -1;
        std::string response = run_request(request, &status);
        EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
        EXPECT_EQ(parse_error(request), child_of(response, "status-message"));
        EXPECT_EQ("", child_of(response, "log-file"));
    }
}

TEST_F(Restore, OfflineNothingIsLogged) {
    KXAgent_Server::set_online(false);
    int status = -1;
    std::string response = run_request(restore_request(R"(<restore-flags master="server"/>)"), &status);
    EXPECT_EQ(KXA_ST_OFFLINE, status);
    EXPECT_EQ("Client is disconnected from the server.\n", child_of(response, "status-message"));
    EXPECT_EQ("", child_of(response, "log-file"));
}

TEST_F(Restore, TheWholeViewFromTheServersConfigSpec) {
    mount_proj();
    const kesto_scope_t frozen = freeze_src();
    // A scope the server no longer has.
    ASSERT_EQ(0, KXAgent_ConfigSpec(storage_.dir()).add_load_rules({"/proj/old"}));

    int status = -1;
    std::string response = run_request(restore_request(R"(<restore-flags master="server"/>)"), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    EXPECT_FALSE(view_->update_in_progress());

    std::vector<orvel_testing::Fake_Request> asked = calls("Kesto_Torv::getconfigspec_rpc");
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("1", asked[0].arg("FreezeLoadScopes"));
    EXPECT_EQ("element * /main/LATEST\r\n\r\n", elem_rules_file());
    std::vector<kesto_scope_t> cached;
    ASSERT_EQ(0, KXAgent_ConfigSpec(storage_.dir()).get_cached_load_scopes(cached));
    ASSERT_EQ(std::vector<std::string>{"/proj/src"}, paths_of(cached));
    EXPECT_TRUE(tbs_uuid_eq(&frozen.scope_oid, &cached[0].scope_oid));

    // The update steps ran for the frozen scope.
    std::vector<orvel_testing::Fake_Request> fetches = calls("Kesto_Torv::syncfetch_rpc");
    ASSERT_EQ(1u, fetches.size());
    const std::vector<std::string> scopes = fetches[0].all_args("ScopePath");
    EXPECT_NE(scopes.end(), std::find(scopes.begin(), scopes.end(), "/proj/src"));

    const std::string log = log_of(response);
    EXPECT_EQ(0u, log.find("#\n#Restore log for Torvane automatic view\n#\n")) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_RESTORE_MASTER, "server"))) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_RESTORE_PATH, view_->get_view_root()))) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_EQ(std::string::npos, log.find(KXA_ULOG_ERROR_STATUS));
    // No update header or trailer of its own.
    EXPECT_EQ(std::string::npos, log.find("Update log for"));
}

// A reader that looks a file up just as the restore has the caches, the
// driver and the view database forget the view: once the restore has
// succeeded, the file shows the version the server selects now.
TEST_F(Restore, AReaderAtTheViewsInvalidationSeesTheServersVersion) {
    mount_proj();
    freeze_src();
    std::vector<std::string> read;  // what each reader saw
    int status = -1;
    std::string response;
    const std::string selected =
        read_at_view_invalidation(restore_request(R"(<restore-flags master="server"/>)"), &read, &status, &response);
    ASSERT_EQ(0, status) << child_of(response, "status-message");
    settle();
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(selected, read.front());
    EXPECT_EQ(selected, version_shown("/proj/src/a.c"));
}

TEST_F(Restore, AnUpdateInProgressRefusesTheWholeView) {
    int owner = 0;
    uint32_t gn = 0;
    ASSERT_TRUE(view_->update_start(&owner, &gn, false));
    int status = -1;
    std::string response = run_request(restore_request(R"(<restore-flags master="server"/>)"), &status);
    view_->update_end(&owner);
    EXPECT_EQ(KXA_ST_IN_PROGRESS, status);
    EXPECT_EQ("A view update operation is already in progress.\n", child_of(response, "status-message"));
    EXPECT_TRUE(calls("Kesto_Torv::getconfigspec_rpc").empty());
    const std::string log = log_of(response);
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_ERROR_STATUS, "20044"))) << log;
    EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_ERROR_MESSAGE, "A view update operation is already in progress.")))
        << log;
    EXPECT_FALSE(view_->update_in_progress());
}

// The restore answers while the cleartext fetches its update queued wait for
// the pool; one of them fails after the operation is gone, and reports to
// what the restore left behind.
TEST_F(Restore, AFetchFailingAfterTheAnswerReportsSafely) {
    mount_proj();
    freeze_src();
    kxagent_testing::Gate gate;
    ns_testing::stall_pool(&gate, false);
    int status = -1;
    std::string response = run_request(restore_request(R"(<restore-flags master="server"/>)"), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    const std::string log_path = child_of(response, "log-file");
    EXPECT_GT(KXAgent_Update_Cltxt_listener::get_blocking_count(), 0);
    // The version is gone from the server before its fetch runs.
    ASSERT_TRUE(server_->scenario().remove("/proj", "src/a.c"));
    ns_testing::open_and_drain(&gate);
    settle();
    ASSERT_TRUE(kxagent_testing::wait_until([] { return KXAgent_Update_Cltxt_listener::get_blocking_count() == 0; }));
    const std::string log = kxagent_testing::read_file(log_path);
    EXPECT_NE(std::string::npos, log.find(std::string("\n") + KXA_ULOG_ERROR + " ")) << log;
}

// A name the server no longer has, hijacked in the view: its directory is
// read again and the hijack dropped unless it is kept.
TEST_F(Restore, APathOverAHijackedName) {
    const view_fhandle_t dir = hijack_in_src("gone.c");
    int status = -1;
    auto still_hijacked = [&] {
        view_vstat_t out{};
        return ns_lookup_hijack(&dir.vob_uuid, dir.dbid, "gone.c", &out) == 0;
    };

    std::string response = run_request(
        restore_request(R"(<restore-flags master="server" hijack-treatment="keep"/>)", {"proj/src/gone.c"}), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    EXPECT_TRUE(still_hijacked());
    EXPECT_TRUE(has_line(log_of(response), key_line(KXA_ULOG_RESTORE_PATH, "proj/src/gone.c")));

    response = run_request(
        restore_request(R"(<restore-flags master="server" hijack-treatment="overwrite"/>)", {"proj/src/gone.c"}),
        &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    EXPECT_FALSE(still_hijacked());
    EXPECT_TRUE(calls("Kesto_Torv::getconfigspec_rpc").empty());
}

// A VOB file hijacked in the view: restoring its path without keeping the
// hijack shows the VOB's version under the name again.
TEST_F(Restore, AHijackedVobFileShowsTheVobVersionAgain) {
    const view_fhandle_t dir = hijack_in_src("a.c");
    int status = -1;
    auto walk_status = [] {
        KXAgent_Metadata walk("/proj/src/a.c", "/proj/src/a.c", 0);
        return walk.run();
    };
    ASSERT_EQ(KXA_ST_NOT_FOUND, walk_status());

    std::string response = run_request(
        restore_request(R"(<restore-flags master="server" hijack-treatment="overwrite"/>)", {"proj/src/a.c"}), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
    EXPECT_EQ(0, walk_status());
    view_vstat_t out{};
    EXPECT_NE(0, ns_lookup_hijack(&dir.vob_uuid, dir.dbid, "a.c", &out));
    EXPECT_TRUE(has_line(log_of(response), key_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)));
}

TEST_F(Restore, EveryPathIsTriedAndOneFailureFailsTheRestore) {
    mount_proj();
    int status = -1;
    std::string response = run_request(
        restore_request(R"(<restore-flags master="server"/>)", {"novob/x", "proj/src", "proj/doc"}), &status);
    EXPECT_EQ(KXA_ST_FAILURE, status);
    EXPECT_FALSE(child_of(response, "status-message").empty());
    const std::string log = log_of(response);
    for (const char* path : {"novob/x", "proj/src", "proj/doc"})
        EXPECT_TRUE(has_line(log, key_line(KXA_ULOG_RESTORE_PATH, path))) << log;

    response = run_request(restore_request(R"(<restore-flags master="server"/>)", {"proj/src", "proj/doc"}), &status);
    EXPECT_EQ(0, status) << child_of(response, "status-message");
}

}  // namespace

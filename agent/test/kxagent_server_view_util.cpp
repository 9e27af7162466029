/*
 * Sets up a client view against a scripted server and reduces its state to plain text that tests
 * can compare. SetUp fills the server's scenario, logs in and has install_server_view build the
 * view; TearDown waits for background work to end before remove_server_view takes that apart. In
 * between, helpers send requests, walk paths or read the stored state back. The config, the view
 * handler and the object caches are shared by the whole process, so what one test leaves there has
 * to be cleared before the next.
 */
#include "agent/test/kxagent_server_view_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_config_spec.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxa_dump_test_util.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/cache/test/ns_pool_test_util.h"
#include "lib/ns/channel/ns_tavo_request_handler.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/testing/ns_testing.h"

namespace kxagent_op_testing {

void CacheEnvironment::SetUp() { ASSERT_EQ(0, cache_init()); }

// Returns void because the ASSERT macros need it. The caller owns driver and view, which are
// filled in here and have to last until remove_server_view.
void install_server_view(kxadb_testing::ViewStorage& storage, std::unique_ptr<tavod_harness::driver>& driver,
                         std::unique_ptr<KXAgent_View>& view, const tbs_uuid_t& view_uuid) {
    kxadb_testing::start_db();
    ASSERT_EQ(0, kxa_vns_testing::in_write([] { return kxa_db_create_def_scope(); }));
    driver = std::make_unique<tavod_harness::driver>();
    ASSERT_TRUE(driver->ready());
    ASSERT_EQ(0, kesto_db_create_vns_view(&view_uuid, 1));
    view.reset(KXAgent_View::new_from_fields(storage.dir(), storage.dir() + "/cache", tbs_uuid_text(view_uuid), "vw1",
                                             "", "", false));
    ASSERT_NE(nullptr, view);
    view->set_current_gn(1, true);
    // The handler gets a bare pointer while the caller's unique_ptr keeps ownership, so it has to
    // be set to null before the view is destroyed.
    KXAgent_View_Handler::set_view(view.get());
    const std::string location = view->get_storage_location();
    // Captures the location by value, as the callback outlives this function's local string.
    KXAgent_Config::set_storage_proc([location] { return location; });
    KXAgent_TAVO_Ioctl ioctl(view.get());
    ASSERT_EQ(0, ioctl.register_view());
    KXAgent_Server::set_online(true);
}

// Sets each record again under its own tag, oids and storage, with all three flags false.
void forget_mount_records() {
    for (const auto& [tag, record] : KXAgent_Config::getInstance()->get_mount_map()) {
        KXAgent_Config::getInstance()->set_mount_state(VOB_mount_info(
            tag, record.get_replica_oid(), record.get_family_oid(), false, false, false, record.get_storage()));
    }
}

// Undoes the registrations while the view still exists, and unregisters it before the driver goes.
// The view may be null if set-up stopped early. It is not destroyed here: its owner does that
// afterwards.
void remove_server_view(std::unique_ptr<tavod_harness::driver>& driver, std::unique_ptr<KXAgent_View>& view) {
    forget_mount_records();
    KXAgent_Server::set_online(false);
    if (view) KXAgent_TAVO_Ioctl(view.get()).unregister_view();
    KXAgent_Config::set_storage_proc(nullptr);
    KXAgent_View_Handler::set_view(nullptr);
    driver.reset();
}

void ServerView::SetUp() {
    start_server();
    server_->scenario().add_vob("/proj");
    server_->scenario().add_dir("/proj", "src");
    server_->scenario().add_file("/proj", "src/a.c", "int a;\n");
    server_->scenario().add_dir("/proj", "doc");
    server_->scenario().add_dir("/proj", "old");
    ASSERT_EQ(0, login());
    install_server_view(storage_, driver_, view_, qclient_testing::test_uuid(77));
    // The driver threads serve the view's channel, as in the agent: the
    // driver asks them about the files an operation reaches through it,
    // rather than wait for an agent that never connects.
    ASSERT_EQ(0, KXAgent_TAVO_Request_Handler::get_instance()->start_listening());
}

void ServerView::TearDown() {
    settle();
    if (KXAgent_TAVO_Request_Handler* handler = KXAgent_TAVO_Request_Handler::peek_instance())
        handler->stop_listening();
    // An update thread's destructor ends its update on the view: the view
    // goes only after the clean-up thread has deleted it; the driver threads
    // end with their channel.
    ns_testing::wait_for_threads();
    remove_server_view(driver_, view_);
    {
        // The next test's view database numbers its objects afresh.
        tvthread_lock_guard hold(&ns_lock);
        // Both flushes run under ns_lock, which is let go at the end of this block, before the
        // base class is torn down.
        cache_flush();
        vob_cache_flush();
    }
    Remote_Test::TearDown();
}

std::vector<orvel_testing::Fake_Request> ServerView::calls(const char* rpc) const {
    std::vector<orvel_testing::Fake_Request> out;
    for (const orvel_testing::Fake_Request& r : server_->requests())
        if (r.rpc == rpc) out.push_back(r);
    return out;
}

std::vector<std::string> ServerView::cached_scopes() {
    std::vector<kesto_scope_t> scopes;
    EXPECT_EQ(0, KXAgent_ConfigSpec(storage_.dir()).get_cached_load_scopes(scopes));
    return paths_of(scopes);
}

std::string ServerView::elem_rules_file() { return kxagent_testing::read_file(storage_.dir() + "/.config_spec"); }

// Gives one text of the database, files, mount tags and driver mounts, so that a test can take it
// before and after a refused request and expect equal strings.
std::string ServerView::kept_state() {
    std::string out = "records:\n";
    for (const auto& [type, ids] : kxa_dump_testing::census_by_oid()) {
        out += std::to_string(type) + ":";
        for (const std::string& id : ids) out += " " + id;
        out += "\n";
    }
    KXAgent_View_db db(storage_.dir());
    uint32_t view_gn = 0;
    EXPECT_EQ(0, kesto_db_get_vns_view_gn(&view_gn));
    out += "view generation: " + std::to_string(view_gn) + "\n";
    for (const int type : {0, 3}) {
        std::vector<kesto_scope_t> scopes;
        EXPECT_EQ(0, db.get_scopes(type, &scopes));
        out += type == 0 ? "scopes:\n" : "removed scopes:\n";
        // The generation is part of the line, so a scope rewritten at the same path still shows as
        // a change.
        for (const kesto_scope_t& scope : scopes)
            out += tbs_uuid_text(scope.scope_oid) + " " + scope.path + " " + std::to_string(scope.generation) + "\n";
    }
    out += ".config_spec:\n" + elem_rules_file() + "\nmount records:\n";
    for (const auto& [tag, record] : KXAgent_Config::getInstance()->get_mount_map()) out += tag + "\n";
    out += ".mounted_vobs:\n" + kxagent_testing::read_file(storage_.dir() + "/.mounted_vobs");
    return out + "driver:\n" + driver_->ok({"dump", "mount"});
}

void ServerView::mount_proj() {
    // Starts at -1 so that a request that never sets the status cannot pass for a success.
    int status = -1;
    run_request(R"(<MountVob version="1" tx-id="5"><vob-tag mount-state="true">/proj</vob-tag></MountVob>)", &status);
    ASSERT_EQ(0, status);
}

// A failed walk gives its error text in place of an oid, so a comparison with the expected version
// fails and shows the reason.
std::string ServerView::version_shown(const std::string& path) {
    KXAgent_Metadata walk(path, path, 0);
    view_vstat_t vstat{};
    if (walk.run() != 0 || walk.get_vstat(&vstat) != 0) return walk.get_error_text();
    return tbs_oid_text(vstat.obj_oid);
}

// Runs request while the server already holds a newer a.c than the view has looked up, and adds to
// read what the file shows at each invalidation that names no VOB. Returns the new version's text:
// an entry equal to it was read afresh, not from the old state.
std::string ServerView::read_at_view_invalidation(const std::string& request, std::vector<std::string>* read,
                                                  int* status, std::string* response) {
    const std::string file = "/proj/src/a.c";
    // This first walk makes the view look up the old version, so that there is something stale to
    // invalidate.
    EXPECT_EQ(tbs_oid_text(server_->scenario().find("/proj", "src/a.c")->version_oid), version_shown(file));
    settle();
    const tbs_oid_t version = qclient_testing::test_oid(700);
    EXPECT_TRUE(server_->scenario().edit("/proj", "src/a.c", [&](orvel_testing::Fake_Object& o) {
        o.version_oid = version;
        // version_shown reports the oid held in the vstat, so it has to change together with the
        // object's own.
        o.version.vstat.obj_oid = version;
    }));
    ns_testing::AtInvalidation reader([&](const tbs_uuid_t* vob, const tbs_oid_t*, const char*) {
        if (vob == nullptr) read->push_back(version_shown(file));
    });
    *response = run_request(request, status);
    return tbs_oid_text(version);
}

void ServerView::settle() { ns_testing::manager()->wait_for_background(); }

// Sorted so that comparisons don't depend on the stored order; scopes that share a path each keep
// an entry.
std::vector<std::string> paths_of(const std::vector<kesto_scope_t>& scopes) {
    std::vector<std::string> paths;
    for (const kesto_scope_t& scope : scopes) paths.emplace_back(scope.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Builds the expected refusal: "The server", "a=b" and "VOB tag" with TBS_ST_EINVAL give: The
// server names "a=b", which is no valid VOB tag: refused. For TBS_ST_ENAMETOOLONG, what is not
// used.
std::string refusal_of(const std::string& whom, const std::string& text, const char* what, tbs_status_t status) {
    std::string shown;
    // A NUL byte is written as a backslash and a zero, so the four bytes b, NUL, dot, c show as
    // five characters.
    for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    const std::string named = whom + " names \"" + shown + "\", which ";
    if (status == TBS_ST_ENAMETOOLONG) return named + "holds a name longer than 255 bytes: refused.";
    return named + "is no valid " + what + ": refused.";
}

}  // namespace kxagent_op_testing

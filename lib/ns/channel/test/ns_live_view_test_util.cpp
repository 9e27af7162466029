/*
 * Runs the view's request channel inside a test process, against a driver harness and a fake
 * remote server. Starting installs a new view, brings up the thread pool and then opens the
 * channel, since the channel's device name comes from the installed view. Stopping closes the
 * channel before the pool is terminated and the driver goes. The remote server is separate: it
 * logs a user in, switches the agent online and lets a test count cleartext downloads.
 */
#include "lib/ns/channel/test/ns_live_view_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"

namespace ns_testing {

namespace {

KXAgent_Thread_Manager_Base* manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

}  // namespace

// A failed ASSERT returns from this function only, so the calling test must check for a fatal
// failure before it goes on.
void LiveView::start_live(const std::string& cache_root, int pool_threads) {
    // Gives up the guard that stop_live takes on ns_lock; clearing the pointer lets the next
    // stop_live take it again.
    delete hold_;
    hold_ = nullptr;

    // The 2 for kestoNumTavo is the number of driver threads that the last wait below adds to
    // base; change both together.
    kxagent_testing::write_file(home_.path() + "/kesto.conf",
                                "kestoNumCmapi=" + std::to_string(pool_threads) + "\nkestoNumTavo=2\n");
    setenv("ORVEL_REGISTRY_DIR", registry_.path().c_str(), 1);
    driver_ = std::make_unique<tavod_harness::driver>();
    ASSERT_TRUE(driver_->ready());
    tbs_uuid_t u;
    ASSERT_EQ(tbs_uuid_gen(&u), 0);
    // A made view holds its generation record from the start.
    ASSERT_EQ(kesto_db_create_vns_view(&u, 1), 0);
    char text[TBS_UUID_STR_SIZE];
    // A view is installed once: the one before goes first.
    KXAgent_View_Handler::set_view(nullptr);
    // The reset destroys the previous view, which is why it was uninstalled first.
    view_.reset(
        KXAgent_View::new_from_fields(storage_.dir(), cache_root, tbs_uuid_to_str(&u, text), "vw1", "", "", false));
    ASSERT_NE(view_, nullptr);
    view_->set_current_gn(1, true);
    KXAgent_View_Handler::set_view(view_.get());
    KXAgent_TAVO_Ioctl ioctl(view_.get());
    ASSERT_EQ(ioctl.register_view(), 0);
    ASSERT_EQ(ioctl.mount_vob("vob", "/srv/vob.vbs", kxa_vns_testing::oid(900), kxa_vns_testing::oid(901)), 0);
    driver_->ok({"xstat-live", "vw1", "on"});

    ASSERT_EQ(manager()->initialize(), 0);
    // The pool must have settled before base is read, or pool threads still starting would be
    // counted as driver threads.
    ASSERT_TRUE(kxagent_testing::wait_until([pool_threads] {
        KXAgent_Thread_Manager_Stats s = manager()->get_stats();
        return s.idle == pool_threads && s.pending == 0;
    }));
    const int32_t base = manager()->get_stats().live;
    handler_ = KXAgent_TAVO_Request_Handler::get_instance();
    ASSERT_EQ(handler_->start_listening(), 0);
    // With a base of 4, for example, this waits for 6 live threads.
    ASSERT_TRUE(kxagent_testing::wait_until([&] { return manager()->get_stats().live == base + 2; }))
        << manager()->get_stats().live << " " << base;
}

void LiveView::stop_live() {
    // Closing the channel aborts the calls the driver threads wait in, so they can end before
    // terminate. The handler is null when start_live failed early.
    if (handler_ != nullptr) handler_->stop_listening();
    manager()->set_should_exit();
    manager()->terminate();
    driver_.reset();
    if (hold_ == nullptr) hold_ = new tvthread_lock_guard(&ns_lock);
}

void CleartextServer::start() {
    server_ = std::make_unique<orvel_testing::Fake_Remote_Server>();
    server_->scenario().add_user(qclient_testing::k_domain, qclient_testing::k_user, qclient_testing::k_password);
    ASSERT_TRUE(server_->start());
    server_->scenario().add_vob("/vobs/src");
    server_->scenario().add_file("/vobs/src", "f.c", "int f;\n");
    // Gives the file's version a fixed oid that a test can name.
    ASSERT_TRUE(server_->scenario().edit(
        "/vobs/src", "f.c", [](orvel_testing::Fake_Object& o) { o.version_oid = kxa_vns_testing::oid(6); }));
    Login login(qclient_testing::k_user, qclient_testing::k_password, qclient_testing::k_domain, "grp", "grp1,grp2",
                server_->url(), "", "", "", 0);
    ASSERT_EQ(login.run(), 0);
    // Reached only after the login succeeded, as the ASSERT above returns otherwise.
    KXAgent_Server::set_online(true);
}

void CleartextServer::stop() {
    KXAgent_Server::set_online(false);
    // Pooled connections are dropped while the server they lead to still exists.
    QClient_Session::get_session()->flush_curl_handles();
    server_.reset();
}

// Counts over the current server's whole request list; after stop it gives 0, so read it before.
size_t CleartextServer::gets() const {
    size_t n = 0;
    if (server_ == nullptr) return 0;
    for (const orvel_testing::Fake_Request& r : server_->requests()) {
        n += r.method == "GET" && r.path.find("/cltxt/") != std::string::npos ? 1 : 0;
    }
    return n;
}

}  // namespace ns_testing

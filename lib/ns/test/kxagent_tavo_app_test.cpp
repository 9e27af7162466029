// An application on a view, end to end: tavoctl asks tavod, which sends the
// driver's requests (Root, Lookup, Getattr, Readdir, Getcleartext, Create,
// Remove) over the view's channel; the agent's driver threads answer them
// from the name space over a view database holding "d/f.c", the contents of
// the VOB version fetched from the fake remote server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "agent/core/kxagent_server.h"
#include "agent/core/kxagent_tavo_cmd.h"
#include "agent/core/kxagent_thread_mgr.h"
#include "agent/core/kxagent_view.h"
#include "agent/core/kxagent_view_handler.h"
#include "agent/core/test/kxagent_mgr_util.h"
#include "agent/core/test/kxagent_test_util.h"
#include "lib/ns/kxagent_tavo_request_handler.h"
#include "lib/ns/test/ns_name_test_util.h"
#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "platform/tavod/tavod_harness.h"
#include "testing/fake_server/fake_server.h"

namespace {

using kxa_vns_testing::oid;
using kxagent_testing::TempDir;
using kxagent_testing::TempHome;
using kxagent_testing::wait_until;
using kxagent_testing::write_file;
using tavod_harness::run;
using tavod_harness::run_result;

KXAgent_Thread_Manager_Base* manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

class AppOnView : public ns_testing::NameDb {
protected:
    void SetUp() override
    {
        NameDb::SetUp();
        // The driver threads take ns_lock themselves.
        delete hold_;
        hold_ = nullptr;

        write_file(home_.path() + "/kesto.conf", "kestoNumCmapi=1\nkestoNumTavo=2\n");
        setenv("ORVEL_REGISTRY_DIR", registry_.path().c_str(), 1);
        driver_ = std::make_unique<tavod_harness::driver>();
        ASSERT_TRUE(driver_->ready());
        tbs_uuid_t u;
        ASSERT_EQ(tbs_uuid_gen(&u), 0);
        char text[TBS_UUID_STR_SIZE];
        cache_root_ = cache_dir_.path() + "/cache";
        view_.reset(KXAgent_View::new_from_fields(storage_.dir(), cache_root_, tbs_uuid_to_str(&u, text), "vw1",
                                                  "unix", "", false));
        ASSERT_NE(view_, nullptr);
        view_->set_current_gn(1, true);
        KXAgent_View_Handler::set_view(view_.get());
        KXAgent_TAVO_Ioctl ioctl(view_.get());
        ASSERT_EQ(ioctl.register_view(), 0);
        ASSERT_EQ(ioctl.mount_vob("vob", "/srv/vob.vbs", oid(900), oid(901)), 0);

        server_ = std::make_unique<orvel_testing::Fake_Remote_Server>();
        server_->scenario().add_user(qclient_testing::k_domain, qclient_testing::k_user, qclient_testing::k_password);
        ASSERT_TRUE(server_->start());
        server_->scenario().add_vob("/vobs/src");
        server_->scenario().add_file("/vobs/src", "f.c", "int f;\n");
        ASSERT_TRUE(server_->scenario().edit("/vobs/src", "f.c", [](orvel_testing::Fake_Object& o) {
            o.version_oid = oid(6);
        }));
        Login login(qclient_testing::k_user, qclient_testing::k_password, qclient_testing::k_domain, "grp",
                    "grp1,grp2", server_->url(), "", "", "", 0);
        ASSERT_EQ(login.run(), 0);
        KXAgent_Server::set_online(true);

        ASSERT_EQ(manager()->initialize(), 0);
        ASSERT_TRUE(wait_until([] {
            KXAgent_Thread_Manager_Stats s = manager()->get_stats();
            return s.idle == 1 && s.pending == 0;
        }));
        const int32_t base = manager()->get_stats().live;
        handler_ = KXAgent_TAVO_Request_Handler::get_instance();
        ASSERT_EQ(handler_->start_listening(), 0);
        ASSERT_TRUE(wait_until([&] { return manager()->get_stats().live == base + 2; }))
            << manager()->get_stats().live << " " << base;
    }

    void TearDown() override
    {
        if (handler_ != nullptr) handler_->stop_listening();
        manager()->set_should_exit();
        manager()->terminate();
        driver_.reset();
        KXAgent_Server::set_online(false);
        QClient_Session::get_session()->flush_curl_handles();
        server_.reset();
        hold_ = new tvthread_lock_guard(&ns_lock);
        NameDb::TearDown();  // installs its own view again, then none
        view_.reset();
    }

    size_t gets() const
    {
        size_t n = 0;
        for (const orvel_testing::Fake_Request& r : server_->requests()) {
            n += r.method == "GET" && r.path.find("/cltxt/") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // tavoctl with args; the result, its error text shown on failure.
    run_result ctl(const std::vector<std::string>& args)
    {
        run_result r = run("tavoctl", args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        return r;
    }

    TempHome home_;
    TempDir registry_;
    TempDir cache_dir_;
    TempDir local_;
    std::string cache_root_;
    std::unique_ptr<tavod_harness::driver> driver_;
    std::unique_ptr<KXAgent_View> view_;
    std::unique_ptr<orvel_testing::Fake_Remote_Server> server_;
    KXAgent_TAVO_Request_Handler* handler_ = nullptr;
};

TEST_F(AppOnView, ListsStatsReadsWritesAndRemovesThroughTheAgent)
{
    const std::string d = "/view/auto/vw1/vob/d";

    // The VOB directory and its file, as the agent's name space has them
    // (the attributes the view database stores for the version).
    EXPECT_EQ(ctl({"ls", d}).out, "file 0644 106 f.c\n");
    const std::string stat = ctl({"stat", d + "/f.c"}).out;
    EXPECT_EQ(stat.rfind("file 0644 106 " + d + "/f.c\n", 0), 0u) << stat;
    EXPECT_NE(stat.find(" mtype=6 "), std::string::npos) << stat;
    EXPECT_EQ(ctl({"stat", d}).out.rfind("dir ", 0), 0u);

    // The version's contents come from the remote server once.
    EXPECT_EQ(ctl({"cat", d + "/f.c"}).out, "int f;\n");
    EXPECT_EQ(gets(), 1u);
    EXPECT_EQ(ctl({"cat", d + "/f.c"}).out, "int f;\n");
    EXPECT_EQ(gets(), 1u);

    // A new view-private file beside it: written, read back, listed, removed.
    const std::string local = local_.path() + "/new.txt";
    write_file(local, "fresh text\n");
    EXPECT_EQ(ctl({"write", d + "/new.c", local}).out, "");
    EXPECT_EQ(ctl({"cat", d + "/new.c"}).out, "fresh text\n");
    const std::string listed = ctl({"ls", d}).out;
    EXPECT_NE(listed.find("file 0644 106 f.c\n"), std::string::npos) << listed;
    // The size the agent tells is that of the bytes written.
    EXPECT_NE(listed.find("file 0644 11 new.c\n"), std::string::npos) << listed;
    const std::string fresh = ctl({"stat", d + "/new.c"}).out;
    EXPECT_EQ(fresh.rfind("file 0644 11 " + d + "/new.c\n", 0), 0u) << fresh;
    EXPECT_NE(fresh.find(" mtype=19 "), std::string::npos) << fresh;

    EXPECT_EQ(ctl({"rm", d + "/new.c"}).out, "");
    EXPECT_EQ(ctl({"ls", d}).out, "file 0644 106 f.c\n");
    run_result gone = run("tavoctl", {"cat", d + "/new.c"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("status 1052"), std::string::npos) << gone.err;
    EXPECT_EQ(gets(), 1u);
}

}  // namespace

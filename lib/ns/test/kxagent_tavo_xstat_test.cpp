// The extended status of a path as the driver asks the agent for it: tavod
// walks the path live over the view's request channel (Root, Lookup,
// Readlink), the agent's driver threads answer from the name space over a
// view database holding "d/f.c" and symbolic links in "d".
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "agent/core/kxagent_tavo_cmd.h"
#include "agent/core/kxagent_thread_mgr.h"
#include "agent/core/kxagent_view.h"
#include "agent/core/kxagent_view_handler.h"
#include "agent/core/test/kxagent_mgr_util.h"
#include "agent/core/test/kxagent_test_util.h"
#include "lib/ns/kxagent_tavo_request_handler.h"
#include "lib/ns/test/ns_link_test_util.h"
#include "lib/ns/test/ns_name_test_util.h"
#include "platform/tavod/tavod_harness.h"

namespace {

using kxa_vns_testing::oid;
using kxagent_testing::TempDir;
using kxagent_testing::TempHome;
using kxagent_testing::wait_until;
using kxagent_testing::write_file;

KXAgent_Thread_Manager_Base* manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

// A status asked for through KXAgent_TAVO_Ioctl goes to tavod and comes back to the agent as
// requests on the view's channel, so both sides have to be running. SetUp therefore prepares the
// database and links first, then the driver, the view and its mount, and last the threads that
// answer.
class LiveXstat : public ns_testing::NameDb {
protected:
    void SetUp() override
    {
        NameDb::SetUp();
        // The look-up hook is a static setting that outlasts the fixture, so the old one is kept
        // for TearDown to put back.
        previous_ = KXAgent_Metadata::set_lookup_obj_for_test(ns_testing::stored_names_lookup(vob_dbid_));
        // The targets are relative to "d": "last" leads to "d/f.c" and "loop" to itself. The 100
        // comes back as the oid of "last".
        ASSERT_NE(ns_testing::add_symlink(vob_dbid_, dir, 100, "last", "f.c"), 0u);
        ASSERT_NE(ns_testing::add_symlink(vob_dbid_, dir, 101, "loop", "loop"), 0u);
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
        // A view is installed once: the one before goes first.
        KXAgent_View_Handler::set_view(nullptr);
        view_.reset(KXAgent_View::new_from_fields(storage_.dir(), "/cache", tbs_uuid_to_str(&u, text), "vw1", "",
                                                  "", false));
        ASSERT_NE(view_, nullptr);
        view_->set_current_gn(1, true);
        KXAgent_View_Handler::set_view(view_.get());
        KXAgent_TAVO_Ioctl ioctl(view_.get());
        ASSERT_EQ(ioctl.register_view(), 0);
        ASSERT_EQ(ioctl.mount_vob("vob", "/srv/vob.vbs", oid(900), oid(901)), 0);
        driver_->ok({"xstat-live", "vw1", "on"});

        ASSERT_EQ(manager()->initialize(), 0);
        // Thread counts are compared below, so the pool has to be at rest before base is taken.
        ASSERT_TRUE(wait_until([] {
            KXAgent_Thread_Manager_Stats s = manager()->get_stats();
            return s.idle == 1 && s.pending == 0;
        }));
        const int32_t base = manager()->get_stats().live;
        handler_ = KXAgent_TAVO_Request_Handler::get_instance();
        ASSERT_EQ(handler_->start_listening(), 0);
        // Two more threads, as kestoNumTavo asks. The tests wait for them so that requests find a
        // thread to serve them.
        ASSERT_TRUE(wait_until([&] { return manager()->get_stats().live == base + 2; }))
            << manager()->get_stats().live << " " << base;
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, so handler_ may still be
        // null. The listeners stop before the manager ends, and the driver goes after the threads.
        if (handler_ != nullptr) handler_->stop_listening();
        manager()->set_should_exit();
        manager()->terminate();
        driver_.reset();
        KXAgent_Metadata::set_lookup_obj_for_test(std::move(previous_));
        // The lock is taken again so that the base class finds it held, as its own SetUp left it.
        hold_ = new tvthread_lock_guard(&ns_lock);
        NameDb::TearDown();  // installs its own view again, then none
    }

    TempHome home_;
    TempDir registry_;
    std::unique_ptr<tavod_harness::driver> driver_;
    // Destroyed as a member after TearDown, when the base class has already taken this view out of
    // the handler.
    std::unique_ptr<KXAgent_View> view_;
    KXAgent_TAVO_Request_Handler* handler_ = nullptr;
    KXAgent_Metadata::lookup_obj_fn previous_;
};

TEST_F(LiveXstat, AFinalLinkIsFollowedOnlyWhenAsked)
{
    KXAgent_TAVO_Ioctl ioctl(view_.get());
    const std::string link = "/view/auto/vw1/vob/d/last";
    view_vstat_t followed{};
    tbs_oid_t obj{}, elem{};
    vob_mtype_t type = 0;
    tbs_uuid_t replica{};
    // The walk ends on the target, so the type, the oid and the attributes are those of the file
    // version and not of the link.
    ASSERT_EQ(ioctl.get_xstat(link.c_str(), &followed, &obj, &elem, &type, &replica), 0);
    EXPECT_EQ(followed.fstat.type, TBS_FTYPE_REG);
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(obj.time_low, 6u);  // the version of "d/f.c"
    EXPECT_TRUE(tbs_uuid_eq(&replica, &vob->uuid));

    view_vstat_t kept{};
    // The output variables are reused, but the values expected now, 7 and 100, differ from the 6
    // and 6 left by the call before.
    ASSERT_EQ(ioctl.get_xstat_nofollow(link.c_str(), &kept, &obj, &elem, &type, &replica), 0);
    EXPECT_EQ(kept.fstat.type, TBS_FTYPE_LNK);
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(obj.time_low, 100u);

    // The file itself is the same either way.
    const std::string file_path = "/view/auto/vw1/vob/d/f.c";
    view_vstat_t plain{};
    ASSERT_EQ(ioctl.get_xstat_nofollow(file_path.c_str(), &plain, &obj, &elem, &type, &replica), 0);
    EXPECT_EQ(plain.fstat.type, TBS_FTYPE_REG);
    EXPECT_EQ(obj.time_low, 6u);

    // A link to itself: the link when not followed, 1083 when followed.
    const std::string loop = "/view/auto/vw1/vob/d/loop";
    // Reading the link itself needs no target, so the loop matters only once it is followed.
    EXPECT_EQ(ioctl.get_xstat_nofollow(loop.c_str(), &kept, &obj, &elem, &type, &replica), 0);
    EXPECT_EQ(ioctl.get_xstat(loop.c_str(), &kept, &obj, &elem, &type, &replica), TBS_ST_ELOOP);

    const std::string missing = "/view/auto/vw1/vob/d/none";
    EXPECT_EQ(ioctl.get_xstat(missing.c_str(), &kept, &obj, &elem, &type, &replica), TBS_ST_ENOENT);
}

}  // namespace

// The view object's settings, its generation and the one update at a time.
#include "agent/core/kxagent_view.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/core/kxagent_view_handler.h"

namespace {

std::unique_ptr<KXAgent_View> make(const std::string& uuid, const std::string& mode)
{
    // new_from_fields hands over a raw pointer, so the unique_ptr is what deletes the view at the
    // end of each test.
    return std::unique_ptr<KXAgent_View>(
        KXAgent_View::new_from_fields("/stg", "/cache", uuid, "tag", mode, "snapshot", true));
}

TEST(KXAgentView, Settings)
{
    const std::string text = "12345678.9abcdef0.1234.56:78:9a:bc:de:f0";
    auto view = make(text, "unix");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->get_storage_location(), "/stg");
    EXPECT_EQ(view->get_cltxt_cache_dir(), "/cache");
    EXPECT_EQ(view->get_server_tag(), "tag");
    EXPECT_EQ(view->get_view_type(), "snapshot");
    EXPECT_TRUE(view->get_preserve_vob_mtime());
    EXPECT_EQ(view->get_view_uuid(), text);
    tbs_uuid_t parsed{};
    ASSERT_EQ(tbs_str_to_uuid(text.c_str(), &parsed), 0);
    EXPECT_TRUE(tbs_uuid_eq(&view->get_view_uuid_s(), &parsed));
    EXPECT_EQ(view->get_error_text(), "");

    // Neither bad value makes the factory fail: the uuid falls back when the object is made, the
    // text mode only when it is asked for.
    auto bad = make("not a uuid", "no such mode");
    EXPECT_TRUE(tbs_uuid_eq(&bad->get_view_uuid_s(), &TBS_UUID_NULL));
    EXPECT_EQ(bad->get_view_textmode(), "");
}

TEST(KXAgentView, OneUpdateAtATime)
{
    auto view = make("", "");
    view->set_current_gn(4, true);
    EXPECT_EQ(view->get_current_gn(), 4u);
    // Only the addresses of a and b matter: they are the owner tokens the view compares.
    int a = 0, b = 0;
    uint32_t gn = 0;
    ASSERT_TRUE(view->update_start(&a, &gn, false));
    EXPECT_EQ(gn, 4u);
    EXPECT_TRUE(view->update_in_progress());
    EXPECT_FALSE(view->update_start(&b, &gn, false));
    view->update_end(&b);
    EXPECT_TRUE(view->update_in_progress()) << "another owner's end leaves the update";
    // Sets the flag that update_start cleared. Without this line the next call would block for
    // ever, as a still owns the update and no other thread would wake it.
    view->set_current_gn(5, true);
    view->wait_for_running_update();  // the generation is set: no wait
    view->update_end(&a);
    EXPECT_FALSE(view->update_in_progress());
    // May ask to wait, since a has ended its update and the call returns at once.
    ASSERT_TRUE(view->update_start(&b, &gn, true));
    EXPECT_EQ(gn, 5u);
    view->update_end(&b);
}

TEST(KXAgentViewHandler, InstalledView)
{
    auto view = make("", "");
    KXAgent_View_Handler::set_view(view.get());
    EXPECT_EQ(KXAgent_View_Handler::get_view(), view.get());
    // Clears the global pointer before the view is destroyed, and sets up the missing view that
    // get_view must die on.
    KXAgent_View_Handler::set_view(nullptr);
    EXPECT_DEATH(KXAgent_View_Handler::get_view(), "");
}

}  // namespace

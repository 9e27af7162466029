// The extended status of a path as the driver asks the agent for it: tavod
// walks the path live over the view's request channel (Root, Lookup,
// Readlink), the agent's driver threads answer from the name space over a
// view database holding "d/f.c" and symbolic links in "d".
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/test/ns_link_test_util.h"
#include "lib/ns/channel/test/ns_live_view_test_util.h"
#include "lib/ns/testing/ns_testing.h"

namespace {

class LiveXstat : public ns_testing::LiveView {
protected:
    void SetUp() override {
        LiveView::SetUp();
        previous_ = ns_testing::set_lookup_obj_for_test(ns_testing::stored_names_lookup(vob_dbid_));
        ASSERT_NE(ns_testing::add_symlink(vob_dbid_, dir, 100, "last", "f.c"), 0u);
        ASSERT_NE(ns_testing::add_symlink(vob_dbid_, dir, 101, "loop", "loop"), 0u);
        start_live("/cache");
    }

    void TearDown() override {
        stop_live();
        ns_testing::set_lookup_obj_for_test(std::move(previous_));
        LiveView::TearDown();  // installs its own view again, then none
    }

    ns_testing::lookup_obj_fn previous_;
};

TEST_F(LiveXstat, AFinalLinkIsFollowedOnlyWhenAsked) {
    KXAgent_TAVO_Ioctl ioctl(view_.get());
    const std::string link = "/view/auto/vw1/vob/d/last";
    view_vstat_t followed{};
    tbs_oid_t obj{}, elem{};
    vob_mtype_t type = 0;
    tbs_uuid_t replica{};
    ASSERT_EQ(ioctl.get_xstat(link.c_str(), &followed, &obj, &elem, &type, &replica), 0);
    EXPECT_EQ(followed.fstat.type, TBS_FTYPE_REG);
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(obj.time_low, 6u);  // the version of "d/f.c"
    EXPECT_TRUE(tbs_uuid_eq(&replica, &vob->uuid));

    view_vstat_t kept{};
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
    EXPECT_EQ(ioctl.get_xstat_nofollow(loop.c_str(), &kept, &obj, &elem, &type, &replica), 0);
    EXPECT_EQ(ioctl.get_xstat(loop.c_str(), &kept, &obj, &elem, &type, &replica), TBS_ST_ELOOP);

    const std::string missing = "/view/auto/vw1/vob/d/none";
    EXPECT_EQ(ioctl.get_xstat(missing.c_str(), &kept, &obj, &elem, &type, &replica), TBS_ST_ENOENT);
}

}  // namespace

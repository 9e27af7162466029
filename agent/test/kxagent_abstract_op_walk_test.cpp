// What operations learn from the pathname walk (the parent's metadata,
// whether a path is a VOB root), their invalidations, and the clean-up of
// removed load rules, over a view database holding the VOB root and the
// directory "d" with the file "d/f.c", mounted under the tag "/va". No
// driver runs: its halves of the invalidations fail.
#include "agent/kxagent_abstract_op.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_config_spec.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/test/ns_link_test_util.h"
#include "lib/ns/cache/test/ns_name_test_util.h"
#include "lib/ns/testing/ns_testing.h"

using kxa_vns_testing::number_of;
using kxa_vns_testing::oid;
using kxagent_op_testing::TestOp;

namespace {

class OpWalk : public ns_testing::NameDb {
protected:
    void SetUp() override {
        NameDb::SetUp();
        previous_ = ns_testing::set_lookup_obj_for_test(ns_testing::stored_names_lookup(vob_dbid_));
        const std::string storage = storage_.dir();
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(mount(true)));
        view_root_ = KXAgent_View_Handler::get_view()->get_view_root();
    }

    void TearDown() override {
        KXAgent_Config::getInstance()->set_mount_state(mount(false));
        KXAgent_Config::set_storage_proc(nullptr);
        ns_testing::set_lookup_obj_for_test(std::move(previous_));
        NameDb::TearDown();
    }

    static VOB_mount_info mount(bool mounted) {
        return VOB_mount_info("/va", oid(900), oid(901), mounted, false, false, "/srv/v.vbs");
    }

    TestOp op_;
    std::string view_root_;

private:
    ns_testing::lookup_obj_fn previous_;
    kxagent_testing::TempHome home_;
};

TEST_F(OpWalk, AVobRootStandsInForItsParent) {
    op_.m_path = "/va";
    bool is_root = false;
    EXPECT_EQ(0, op_.check_is_vobroot(&is_root));
    EXPECT_TRUE(is_root);
    EXPECT_EQ(2u, number_of(op_.m_parent_vstat.obj_oid));
    EXPECT_TRUE(tbs_uuid_eq(&op_.m_parent_vob_uuid, &vob->uuid));
}

TEST_F(OpWalk, OtherPathsAreNoVobRoots) {
    for (const char* path : {"/va/d", "/va/d/f.c", "/va/none", "/elsewhere"}) {
        SCOPED_TRACE(path);
        TestOp op;
        op.m_path = path;
        bool is_root = true;
        EXPECT_EQ(0, op.check_is_vobroot(&is_root));
        EXPECT_FALSE(is_root);
        EXPECT_EQ(0u, number_of(op.m_parent_vstat.obj_oid));
    }
}

TEST_F(OpWalk, TheParentFromItsFullPath) {
    op_.m_parent_path = view_root_ + "/va/d";
    ASSERT_EQ(0, op_.get_parent_metadata()) << op_.m_status_message;
    EXPECT_EQ(4u, number_of(op_.m_parent_vstat.obj_oid));
    EXPECT_EQ(3u, number_of(op_.m_parent_vstat.elem_oid));
    EXPECT_TRUE(tbs_uuid_eq(&op_.m_parent_vob_uuid, &vob->uuid));
}

TEST_F(OpWalk, AParentThatDoesNotExist) {
    op_.m_parent_path = view_root_ + "/va/none";
    EXPECT_EQ(KXA_ST_NOT_FOUND, op_.get_parent_metadata());
    EXPECT_FALSE(op_.m_status_message.empty());
}

TEST_F(OpWalk, FlushesReportWhatFailed) {
    op_.m_parent_vob_uuid = vob->uuid;
    op_.m_parent_vstat.obj_oid = oid(4);
    op_.m_leaf = "f.c";
    op_.m_obj_path = view_root_ + "/va/d/f.c";
    op_.m_parent_path = view_root_ + "/va/d";
    const std::string leaf_message = "Unable to flush cached entry for \"" + op_.m_obj_path + "\": ";
    EXPECT_EQ(KXA_ST_FAILURE, op_.flush_obj_leaf(0));  // no driver
    EXPECT_EQ(0u, op_.m_status_message.find(leaf_message));

    // Nothing to flush for a parent without an element.
    op_.m_status_message.clear();
    EXPECT_EQ(0, op_.flush_parent_elem(13));
    EXPECT_EQ("", op_.m_status_message);
    op_.m_parent_vstat.elem_oid = oid(3);
    EXPECT_EQ(KXA_ST_FAILURE, op_.flush_parent_elem(13));
    EXPECT_EQ(0u, op_.m_status_message.find("Unable to flush cached entry for \"" + op_.m_parent_path + "\": "));

    // Without an element only the name is flushed; with one, the name is
    // flushed too, whatever the element's flush gave: both report.
    op_.m_status_message.clear();
    EXPECT_EQ(KXA_ST_FAILURE, op_.flush_metadata(13));
    EXPECT_EQ(0u, op_.m_status_message.find(leaf_message));
    op_.m_status_message.clear();
    op_.m_obj_vob_uuid = vob->uuid;
    op_.m_obj_vstat.elem_oid = oid(5);
    EXPECT_EQ(KXA_ST_FAILURE, op_.flush_metadata(13));
    const std::vector<std::string> lines = kxagent_testing::split_lines(op_.m_status_message);
    ASSERT_EQ(2u, lines.size()) << op_.m_status_message;
    EXPECT_EQ(0u, lines[0].find(leaf_message)) << lines[0];
    EXPECT_EQ(0u, lines[1].find(leaf_message)) << lines[1];
}

TEST_F(OpWalk, RemovedLoadRulesLeaveTheConfigSpec) {
    KXAgent_ConfigSpec config_spec(storage_.dir());
    ASSERT_EQ(0, config_spec.add_load_rules({"/va/d", "/va/e"}));
    op_.m_removed_load_rules = {"/va/d"};
    EXPECT_EQ(0, op_.clean_removed_load_rules()) << op_.m_status_message;
    std::vector<kesto_scope_t> scopes;
    ASSERT_EQ(0, config_spec.get_cached_load_scopes(scopes));
    ASSERT_EQ(1u, scopes.size());
    EXPECT_STREQ("/va/e", scopes[0].path);

    // An unknown one flushes the whole view (queued: this thread holds the
    // name-space lock) and is no failure.
    op_.m_removed_load_rules = {"/va/unknown"};
    EXPECT_EQ(0, op_.clean_removed_load_rules()) << op_.m_status_message;
    EXPECT_EQ("", op_.m_status_message);
}

TEST_F(OpWalk, NoRemovedLoadRulesNothingHappens) {
    op_.m_status = 7;
    EXPECT_EQ(7, op_.clean_removed_load_rules());
    EXPECT_EQ("", op_.m_status_message);
}

}  // namespace

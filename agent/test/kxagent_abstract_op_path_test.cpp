// What operations share beyond root validation: the path and the lists of
// name-space changes in a request, the split of the path, the view, and the
// object's metadata and directory state from the view database.
#include "agent/kxagent_abstract_op.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"

using namespace kxagent_op_testing;

namespace {

// Only the first part of the expected text: for a missing path the request's own parse error
// follows it, so tests compare against this plus parse_error of the whole request.
const std::string k_missing_path = "\"path\" not found in XML request.\n";

// A Checkout of the given children (version 1, tx-id 1), validated.
std::unique_ptr<TestOp> checkout(const std::string& children) {
    const std::string request = R"(<Checkout version="1" tx-id="1">)" + children + "</Checkout>";
    // Starts at -1 so that the check for 0 passes only if the factory has really written a status.
    tbs_status_t made = -1;
    std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(request, "/s", &made));
    EXPECT_EQ(0, made);
    // The factory returns the base type. The cast gives null if it built anything but a TestOp,
    // and then op still owns the object and frees it on return.
    auto* test_op = dynamic_cast<TestOp*>(op.get());
    EXPECT_NE(nullptr, test_op);
    if (test_op == nullptr) return nullptr;
    // Ownership is given up only after the cast has succeeded; the returned unique_ptr takes the
    // same object, so it is freed exactly once.
    op.release();
    // Has to run before a caller uses op->root, which the tests hand to the parse methods.
    test_op->process_request();
    EXPECT_NE(nullptr, test_op->root);
    return std::unique_ptr<TestOp>(test_op);
}

// Builds the same text as checkout. The two must stay identical, because the expected messages
// contain parse_error of the complete request.
std::string request_of(const std::string& children) {
    return R"(<Checkout version="1" tx-id="1">)" + children + "</Checkout>";
}

class RequestElements : public ::testing::Test {
protected:
    void SetUp() override { install_test_ops(); }
    void TearDown() override {
        // Leaves no view behind for the next test; NoViewNoSplit sets none itself and expects that
        // there is none.
        KXAgent_View_Handler::set_view(nullptr);
        uninstall_test_ops();
    }
};

TEST_F(RequestElements, APathGetsForwardSlashesAndIsSplit) {
    auto op = checkout(R"(<path>\vob\dir\file</path>)");
    op->parse_m_path(op->root, 1);
    EXPECT_EQ(0, op->m_status);
    EXPECT_EQ("/vob/dir/file", op->m_path);

    std::unique_ptr<KXAgent_View> view(KXAgent_View::new_from_fields("/storage", "/c", "", "tag", "", "", false));
    KXAgent_View_Handler::set_view(view.get());
    // The split needs a view, so set_view comes first. "/vob/dir/file" is cut at its last slash
    // into "/vob/dir" and "file"; the two full paths are the view root put in front of the parent
    // and of the whole path.
    ASSERT_EQ(0, op->divide_path());
    const std::string root = view->get_view_root();
    EXPECT_EQ("file", op->m_leaf);
    EXPECT_EQ("/vob/dir", op->m_parent_dir);
    EXPECT_EQ(root + "/vob/dir", op->m_parent_path);
    EXPECT_EQ(root + "/vob/dir/file", op->m_obj_path);
}

TEST_F(RequestElements, AMissingPath) {
    auto op = checkout("");
    // The last argument says whether the path is required. With 0 a missing path gives an empty
    // m_path and no error; with 1, below, the same request is refused.
    op->parse_m_path(op->root, 0);
    EXPECT_EQ(0, op->m_status);
    EXPECT_EQ("", op->m_path);
    EXPECT_EQ("", op->m_status_message);

    op->parse_m_path(op->root, 1);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, op->m_status);
    EXPECT_EQ(k_missing_path + parse_error(request_of("")), op->m_status_message);
}

TEST_F(RequestElements, EachReadTakesTheNextPath) {
    auto op = checkout("<path>a</path><path>b</path>");
    std::vector<std::string> read;
    for (int i = 0; i < 3; ++i) {
        // A non-empty start value shows that the third read, which finds no path left, sets the
        // result to empty instead of leaving it alone.
        std::string path = "x";
        op->parse_path(op->root, path, 0);
        read.push_back(path);
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b", ""}), read);
}

TEST_F(RequestElements, NamespaceChanges) {
    // Backslashes are turned round in the load rules as well as in the main path, and a leaf may
    // hold a space: "new 1" stays one name.
    const std::string children = R"(<namespace-modified><path>\vob\d</path>)"
                                 R"(<removed-load-rules><path>\vob\d\x</path><path>/vob/y</path></removed-load-rules>)"
                                 "<removed-leaves><leaf>old</leaf></removed-leaves>"
                                 "<new-leaves><leaf>new 1</leaf><leaf>new2</leaf></new-leaves></namespace-modified>";
    auto op = checkout(children);
    // The first flag requires the namespace-modified element and the second has its path stored in
    // m_path. The last three require lists, and all three lists are present here.
    op->parse_namespace_items(op->root, 1, 1, 1, 1, 1);
    EXPECT_EQ(0, op->m_status) << op->m_status_message;
    EXPECT_EQ("/vob/d", op->m_path);
    EXPECT_EQ((std::vector<std::string>{"/vob/d/x", "/vob/y"}), op->m_removed_load_rules);
    EXPECT_EQ(std::vector<std::string>{"old"}, op->m_removed_leaves);
    EXPECT_EQ((std::vector<std::string>{"new 1", "new2"}), op->m_new_leaves);
}

TEST_F(RequestElements, BadNamespaceChanges) {
    struct Case {
        const char* children;
        int required;
        // With 1 the element's path is read into m_path. With 0 m_path must already be filled from
        // the root, and the element's path has to equal it.
        int path_here;
        int status;
        // A leaf with a slash is stored before it is refused, so "a/b" appears here, while an
        // empty leaf is not stored. A foreign element ends the list: after "a" and a path, "c" is
        // not read. A fault in new-leaves leaves this list empty.
        std::vector<std::string> removed;  // leaves read before the fault
    } cases[] = {
        {"", 0, 1, 0, {}},
        {"", 1, 1, KXA_ST_BAD_REQUEST, {}},
        {"<namespace-modified/>", 0, 1, KXA_ST_BAD_REQUEST, {}},  // its path is always required
        {"<namespace-modified><path>p</path><removed-leaves><leaf>a/b</leaf></removed-leaves></namespace-modified>",
         0,
         1,
         KXA_ST_BAD_REQUEST,
         {"a/b"}},
        {R"(<namespace-modified><path>p</path><new-leaves><leaf>a\b</leaf></new-leaves></namespace-modified>)",
         0,
         1,
         KXA_ST_BAD_REQUEST,
         {}},
        {"<namespace-modified><path>p</path><removed-leaves><leaf>a</leaf><leaf/></removed-leaves>"
         "</namespace-modified>",
         0,
         1,
         KXA_ST_BAD_REQUEST,
         {"a"}},
        {"<namespace-modified><path>p</path><removed-leaves><leaf>a</leaf><path>b</path><leaf>c</leaf>"
         "</removed-leaves></namespace-modified>",
         0,
         1,
         KXA_ST_BAD_REQUEST,
         {"a"}},
        // The path read from the root before must be the same.
        {"<path>p</path><namespace-modified><path>p</path></namespace-modified>", 1, 0, 0, {}},
        {"<path>p</path><namespace-modified><path>q</path></namespace-modified>", 1, 0, KXA_ST_BAD_REQUEST, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        auto op = checkout(c.children);
        // Reads the root's path first, so that the element's path has something to be compared
        // with: "p" against "p" passes, "p" against "q" does not.
        if (c.path_here == 0) op->parse_m_path(op->root, 1);
        op->parse_namespace_items(op->root, c.required, c.path_here, 0, 0, 0);
        EXPECT_EQ(c.status, op->m_status);
        EXPECT_EQ(c.removed, op->m_removed_leaves);
        if (c.status != 0) {
            // Searches instead of comparing the whole message, since other text may stand before
            // the parse error.
            EXPECT_NE(std::string::npos, op->m_status_message.find(parse_error(request_of(c.children))));
        }
    }
}

TEST_F(RequestElements, RequiredLists) {
    auto op = checkout("<namespace-modified><path>p</path></namespace-modified>");
    // One required list is enough to fail: the element and its path are there, but the list asked
    // for by the fourth flag is not. The message is then the parse error alone, with no line
    // before it.
    op->parse_namespace_items(op->root, 1, 1, 0, 1, 0);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, op->m_status);
    EXPECT_EQ(parse_error(request_of("<namespace-modified><path>p</path></namespace-modified>")), op->m_status_message);
}

TEST_F(RequestElements, NoViewNoSplit) {
    auto op = checkout("<path>/vob/f</path>");
    op->parse_m_path(op->root, 1);
    // Reading the path needs no view; only the split does, and it reports the same status as
    // get_view.
    EXPECT_EQ(KXA_ST_NO_VIEW, op->divide_path());
    EXPECT_EQ("View information not found.", op->m_status_message);
    EXPECT_EQ(KXA_ST_NO_VIEW, op->get_view());
}

TEST_F(RequestElements, AComponentTooLongToSplit) {
    std::unique_ptr<KXAgent_View> view(KXAgent_View::new_from_fields("/storage", "/c", "", "tag", "", "", false));
    KXAgent_View_Handler::set_view(view.get());
    const std::string path = "/vob/" + std::string(2000, 'x');
    auto op = checkout("<path>" + path + "</path>");
    // The request refuses it first; a path given otherwise is not split.
    op->parse_m_path(op->root, 1);
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, op->m_status);
    // Emptied so that the next comparison sees only the text from divide_path. The refused path is
    // still in m_path, as that text shows.
    op->m_status_message.clear();
    EXPECT_EQ(KXA_ST_FAILURE, op->divide_path());
    EXPECT_EQ("Unable to split path \"" + path + "\" into parent and leaf.\n", op->m_status_message);
}

TEST_F(RequestElements, WithoutADriverTheObjectIsNotFound) {
    std::unique_ptr<KXAgent_View> view(KXAgent_View::new_from_fields("/storage", "/c", "", "tag", "", "", false));
    KXAgent_View_Handler::set_view(view.get());
    TestOp op;
    op.m_obj_path = view->get_view_root() + "/vob/f";
    EXPECT_EQ(KXA_ST_FAILURE, op.get_obj_metadata_tavo());
    // A result of 0 from find means that the message starts with this text; the reason after the
    // colon is left unchecked.
    EXPECT_EQ(0u, op.m_status_message.find("Unable to lookup path \"" + op.m_obj_path + "\": "));
}

TEST(ViewRoot, StrippedFromThePathsThatHoldIt) {
    std::unique_ptr<KXAgent_View> view(KXAgent_View::new_from_fields("/storage", "/c", "", "tag", "", "", false));
    const std::string root = view->get_view_root();
    EXPECT_EQ("/tag", root.substr(root.size() - 4));
    std::string backslashed = root;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    // Either kind of slash matches the root, and the rest keeps its own slashes. The root itself
    // leaves an empty string, and a path outside the root comes back unchanged.
    struct Case {
        std::string path, stripped;
    } cases[] = {
        {root + "/vob/d", "/vob/d"},
        {backslashed + "\\vob", "\\vob"},
        {root, ""},
        {"/other/vob", "/other/vob"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.stripped, view->strip_view_root(c.path)) << c.path;
    EXPECT_TRUE(view->is_view_root(backslashed));
    EXPECT_FALSE(view->is_view_root(root + "/vob"));
}

// ---- The view database ------------------------------------------------------------------

class OpMetadataDb : public kxa_vns_testing::VnsDb {
protected:
    void SetUp() override {
        VnsDb::SetUp();
        view_.reset(KXAgent_View::new_from_fields(storage_.dir(), "/cache", "", "tag", "", "", false));
        view_->set_current_gn(1, true);
        KXAgent_View_Handler::set_view(view_.get());
        const tbs_oid_t vob = kxa_vns_testing::oid(900);
        tbs_oid_to_uuid(&vob, &vob_uuid_);
        root_ = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
        // The two numbers are the element oid and the object oid: "f" is added with 5 and 6, and
        // its lookup gives elem_oid 5 and obj_oid 6.
        dir_ = add(root_, "d", 3, 4, VOB_MTYPE_DIR_VERSION);
        add(dir_, "f", 5, 6, 6);
        add_link(dir_, "l", 7, "f");
        op_.m_parent_vob_uuid = vob_uuid_;
        // The object oid that "d" was added with. The parent is found by it, so another number
        // here makes the lookups fail.
        op_.m_parent_vstat.obj_oid = kxa_vns_testing::oid(4);
        op_.m_parent_path = "/view/vob/d";
    }
    void TearDown() override {
        // Done while view_ still exists, as the member is destroyed only with the fixture.
        KXAgent_View_Handler::set_view(nullptr);
        VnsDb::TearDown();
    }

    std::unique_ptr<KXAgent_View> view_;
    tbs_uuid_t vob_uuid_{};
    // Database ids returned by add, not oids; namespace_change_dir_update takes such an id.
    uint32_t root_ = 0, dir_ = 0;
    TestOp op_;
};

TEST_F(OpMetadataDb, TheObjectOfANameInTheParent) {
    op_.m_leaf = "f";
    op_.m_obj_path = "/view/vob/d/f";
    kesto_vstat_t buffer{};
    ASSERT_EQ(0, op_.get_obj_metadata_db(&buffer));
    EXPECT_EQ(6u, kxa_vns_testing::number_of(op_.m_obj_vstat.obj_oid));
    EXPECT_EQ(5u, kxa_vns_testing::number_of(op_.m_obj_vstat.elem_oid));
    // The caller's buffer and the operation's own copy must agree byte for byte.
    EXPECT_EQ(0, std::memcmp(&buffer.vstat, &op_.m_obj_vstat, sizeof buffer.vstat));
    EXPECT_EQ(1, tbs_uuid_eq(&vob_uuid_, &op_.m_obj_vob_uuid));
}

TEST_F(OpMetadataDb, ANameTheDatabaseDoesNotHold) {
    op_.m_leaf = "none";
    // A marker value: an absent name must not touch the metadata the operation already holds.
    op_.m_obj_vstat.obj_oid = kxa_vns_testing::oid(77);
    kesto_vstat_t buffer;
    // Filled with non-zero bytes so that the comparison with zero proves the lookup cleared the
    // buffer. The status is 0 for an absent name too, so the zeroed buffer is what tells a caller
    // that nothing was found.
    std::memset(&buffer, 0xA5, sizeof buffer);
    ASSERT_EQ(0, op_.get_obj_metadata_db(&buffer));
    const kesto_vstat_t zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &buffer, sizeof buffer));
    EXPECT_EQ(77u, kxa_vns_testing::number_of(op_.m_obj_vstat.obj_oid));  // unchanged
    // The buffer is optional.
    EXPECT_EQ(0, op_.get_obj_metadata_db(nullptr));
}

TEST_F(OpMetadataDb, ANameThatIsNoVersion) {
    op_.m_leaf = "l";
    op_.m_obj_path = "/view/vob/d/l";
    // The name exists but is no version, which is an error, unlike an absent name.
    EXPECT_EQ(KXA_ST_FAILURE, op_.get_obj_metadata_db(nullptr));
    EXPECT_EQ("Object \"/view/vob/d/l\" not a version: mtype 7\n", op_.m_status_message);
}

TEST_F(OpMetadataDb, AnUnknownParent) {
    op_.m_parent_vstat.obj_oid = kxa_vns_testing::oid(404);
    op_.m_leaf = "f";
    // "f" does exist in "d", but the parent's oid has to lead to a database id before the name is
    // looked up.
    EXPECT_EQ(KXA_ST_FAILURE, op_.get_obj_metadata_db(nullptr));
    EXPECT_EQ("Can't find dbid of parent dir \"/view/vob/d\"\n", op_.m_status_message);
}

TEST_F(OpMetadataDb, WhetherADirectoryWasReadCompletely) {
    // Starts true so that the false result must have been written by the call; "d" was added but
    // never marked as completely read.
    bool done = true;
    ASSERT_EQ(0, op_.get_parent_readdir_done(&done));
    EXPECT_FALSE(done);
    // The vob is valid, so the failure below comes from the unknown oid 404 alone. This call goes
    // by the m_obj fields, the one above by the m_parent fields.
    op_.m_obj_vob_uuid = vob_uuid_;
    op_.m_obj_vstat.obj_oid = kxa_vns_testing::oid(404);
    op_.m_obj_path = "/view/vob/d/gone";
    EXPECT_EQ(KXA_ST_FAILURE, op_.get_obj_readdir_done(&done));
    EXPECT_EQ("Internal error retrieving dbid for path '/view/vob/d/gone'", op_.m_status_message);
}

TEST_F(OpMetadataDb, RefreshAfterANamespaceChange) {
    KXAgent_Server::set_online(false);  // the directory is read from the view database
    op_.namespace_change_dir_update(vob_uuid_, dir_, "/vob/d", 0);
    EXPECT_EQ(0, op_.m_status);
    // With surgical set the directory's scope (the default one, whose oid is
    // not nil) is updated surgically; that needs the view's generation, which
    // this database does not hold.
    op_.namespace_change_dir_update(vob_uuid_, dir_, "/vob/d", 1);
    EXPECT_NE(0, op_.m_status);
    EXPECT_EQ("Error accessing view database.\n", op_.m_status_message);

    // m_status is still non-zero from the call before, so it is the message that identifies the
    // next failure.
    op_.m_status_message.clear();
    // No directory has the id 9999. Reading the directory comes before the surgical update, so the
    // readdir error is reported even with surgical set.
    op_.namespace_change_dir_update(vob_uuid_, 9999, "/vob/gone", 1);
    EXPECT_NE(0, op_.m_status);
    EXPECT_EQ("Readdir on \"/vob/gone\" after namespace change operation failed", op_.m_status_message);
}

}  // namespace

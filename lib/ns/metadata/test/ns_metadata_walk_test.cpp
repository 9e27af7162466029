// The pathname walk of client operations over a view database holding the
// VOB root, the directories "d" and "d/e", the file "d/f.c" and symbolic
// links in "d", mounted under the tags "/va" and "/vb".
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/test/ns_link_test_util.h"
#include "lib/ns/cache/test/ns_name_test_util.h"
#include "lib/ns/testing/ns_testing.h"

namespace {

using kxa_vns_testing::oid;

// Adds a subdirectory "e" to the name database of the base fixture, makes lookups read the stored
// names, and mounts two tags over one VOB. Each test then builds a KXAgent_Metadata from a path,
// calls run(), and reads handles, canonical name, attributes or error text from the same object.
// The lookup function, storage callback and mount states are set outside the fixture object, so
// TearDown has to put them back before the next test.
class Walk : public ns_testing::NameDb {
protected:
    // The base runs first because dir and vob_dbid_, used below, come from it.
    void SetUp() override {
        NameDb::SetUp();
        sub = add(dir, "e", 7, 8, VOB_MTYPE_DIR_VERSION);
        ASSERT_NE(sub, 0u);
        // Names in the view database: versions and symbolic links.
        previous_ = ns_testing::set_lookup_obj_for_test(ns_testing::stored_names_lookup(vob_dbid_));
        const std::string storage = storage_.dir();
        // The lambda holds its own copy of the string, so the callback does not depend on the
        // lifetime of a fixture member.
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        for (const char* tag : {"/va", "/vb"}) {
            ASSERT_EQ(KXAgent_Config::getInstance()->set_mount_state(mount(tag, true)), 0);
        }
    }

    // Undoes SetUp in reverse order: mounts, storage callback, lookup function, then the base.
    void TearDown() override {
        for (const char* tag : {"/va", "/vb"}) {
            KXAgent_Config::getInstance()->set_mount_state(mount(tag, false));
        }
        KXAgent_Config::set_storage_proc(nullptr);
        ns_testing::set_lookup_obj_for_test(std::move(previous_));
        NameDb::TearDown();
    }

    // Only the tag and the mounted flag vary. Both tags carry the same identifiers and storage
    // path, so "/va/d" and "/vb/d" lead to the same objects.
    static VOB_mount_info mount(const char* tag, bool mounted) {
        return VOB_mount_info(tag, oid(900), oid(901), mounted, false, false, "/srv/v.vbs");
    }

    // A symbolic link name -> target in the directory parent.
    void link(uint32_t parent, const std::string& name, const std::string& target) {
        // The counter gives each link of a test its own number. A failed ASSERT here leaves only
        // this helper; the calling test goes on.
        ASSERT_NE(ns_testing::add_symlink(vob_dbid_, parent, next_link_++, name, target), 0u);
    }

    // "l1" -> "l2" -> ... -> "l<n>" -> "f.c", all in "d".
    void chain(int n) {
        // chain(3) stores l1 -> l2, l2 -> l3 and l3 -> f.c. The targets are relative, so they
        // resolve in "d", where the links themselves are.
        for (int i = 1; i <= n; ++i) {
            link(dir, "l" + std::to_string(i), i == n ? "f.c" : "l" + std::to_string(i + 1));
        }
    }

    // Database id of "d/e"; 0 means that it was not added.
    uint32_t sub = 0;

private:
    ns_testing::lookup_obj_fn previous_;
    kxagent_testing::TempHome home_;
    uint32_t next_link_ = 100;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Walk, AVobRootAlone) {
    for (const char* path : {"/va", "/va/"}) {
        KXAgent_Metadata walk(path, path, 1);
        ASSERT_EQ(walk.run(), 0) << walk.get_error_text();
        EXPECT_TRUE(walk.is_vob_root());
        EXPECT_EQ(walk.get_obj_handle().dbid, root);
        // A VOB root has no parent inside its VOB, so the directory handle must equal the object
        // handle byte for byte.
        EXPECT_EQ(std::memcmp(&walk.get_obj_handle(), &walk.get_dir_handle(), sizeof(view_fhandle_t)), 0);
        EXPECT_EQ(walk.get_canonical_pathname(), "/");
        EXPECT_EQ(walk.get_vob_tag(), "/va");
        const tbs_uuid_t uuid = walk.get_vob_uuid();
        EXPECT_TRUE(tbs_uuid_eq(&uuid, &vob->uuid));
    }
}

TEST_F(Walk, PathsThatResolve) {
    struct Case {
        const char* path;
        uint32_t object;
        // The parent of the object finally reached, not the last directory visited: "/va/d/e/.."
        // passes through "e" but ends at "d", whose directory is the root.
        uint32_t directory;
        const char* tag;
        const char* canonical;
    } cases[] = {
        {"/va/d", dir, root, "/va", "/d"},
        {"/va/d/f.c", file, dir, "/va", "/d/f.c"},
        {"/va//d/./f.c", file, dir, "/va", "/d/f.c"},
        {"/va/d/../d/f.c", file, dir, "/va", "/d/f.c"},
        {"/va/d/e/../f.c", file, dir, "/va", "/d/f.c"},
        {"/va/d/e/..", dir, root, "/va", "/d"},
        {"/va/d/..", root, root, "/va", "/"},
        {"/va/../vb/d/f.c", file, dir, "/vb", "/d/f.c"},  // ".." at a VOB root names another VOB's tag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KXAgent_Metadata walk(c.path, c.path, 1);
        ASSERT_EQ(walk.run(), 0) << walk.get_error_text();
        EXPECT_EQ(walk.get_obj_handle().dbid, c.object);
        EXPECT_EQ(walk.get_dir_handle().dbid, c.directory);
        EXPECT_EQ(walk.get_vob_tag(), c.tag);
        EXPECT_EQ(walk.get_canonical_pathname(), c.canonical);
        // For the root this gives the tag plus "/", so "/va/d/.." yields "/va/".
        EXPECT_EQ(walk.get_vob_pathname(), std::string(c.tag) + c.canonical);
        EXPECT_FALSE(walk.more_components());
        EXPECT_TRUE(walk.get_error_text().empty());
        view_vstat_t vstat{};
        ASSERT_EQ(walk.get_vstat(&vstat), 0);
        EXPECT_EQ(vstat.fstat.type, c.object == file ? TBS_FTYPE_REG : TBS_FTYPE_DIR);
    }
    KXAgent_Metadata walk("/va/d", "/va/d", 1);
    EXPECT_EQ(walk.get_vstat(nullptr), KXA_ST_FAILURE);
    EXPECT_EQ(walk.get_kesto_vstat(nullptr), KXA_ST_FAILURE);
}

TEST_F(Walk, PathsThatStop) {
    const std::string long_name(300, 'n');
    const std::string very_long = "/va/d/" + std::string(5000, 'x') + "/y";
    struct Case {
        std::string path;
        tbs_status_t status;
        // True when components remain beyond a failed lookup. "/va/d/nope" fails on its last name
        // and gives false, while "nope/x" leaves "x". In "f.c/x" the file itself was found but
        // cannot be descended into, so "x" still counts as remaining.
        bool more;
        const char* message;
    } cases[] = {
        {"/va/d/nope/x", KXA_ST_NOT_FOUND, true, "Lookup of \"d/nope/x\" incomplete; could not look up \"nope/x\""},
        {"/va/d/nope", KXA_ST_NOT_FOUND, false, "could not look up \"nope\""},
        {"/va/d/f.c/x", KXA_ST_BAD_COMPONENT, true, "could not look up \"x\""},
        {"/va/d/" + long_name, KXA_ST_NOT_FOUND, false, "incomplete"},
        {very_long, KXA_ST_NOT_FOUND, true, "incomplete"},
        {"/vz/d", KXA_ST_NOT_MOUNTED, false, "No known mounted VOB found in \"/vz/d\" (original pathname \"/vz/d\")"},
        {"/va/..", KXA_ST_NOT_MOUNTED, false, "No known mounted VOB found"},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that the path of over 5000 does not flood the failure output.
        SCOPED_TRACE(c.path.substr(0, 40));
        KXAgent_Metadata walk(c.path, c.path, 1);
        EXPECT_EQ(walk.run(), c.status);
        EXPECT_EQ(walk.more_components(), c.more);
        EXPECT_TRUE(contains(walk.get_error_text(), c.message)) << walk.get_error_text();
    }
}

TEST_F(Walk, TwentyLinksResolveTheTwentyFirstIsRefused) {
    // The limit is counted from the starting link: l2 to l21 are 20 links and resolve, while
    // starting at l1 makes 21.
    chain(21);  // l1 -> ... -> l21 -> f.c
    KXAgent_Metadata twenty("/va/d/l2", "/va/d/l2", 1);
    ASSERT_EQ(twenty.run(), 0) << twenty.get_error_text();
    EXPECT_EQ(twenty.get_obj_handle().dbid, file);
    EXPECT_EQ(twenty.get_dir_handle().dbid, dir);
    EXPECT_EQ(twenty.get_canonical_pathname(), "/d/f.c");

    KXAgent_Metadata twenty_one("/va/d/l1", "/va/d/l1", 1);
    EXPECT_EQ(twenty_one.run(), KXA_ST_FAILURE);
    // run() reports only the general failure; the specific cause, too many links, is kept in the
    // separate TBS status.
    EXPECT_EQ(twenty_one.get_tbs_status(), TBS_ST_ELOOP);
    EXPECT_TRUE(contains(twenty_one.get_error_text(), "Cannot look up object \"")) << twenty_one.get_error_text();
    EXPECT_TRUE(contains(twenty_one.get_error_text(), "in VOB \"/va\": " + std::string(tbs_strerror(TBS_ST_ELOOP))))
        << twenty_one.get_error_text();
}

TEST_F(Walk, LinksInTheMiddleAndAtTheEnd) {
    // Resolved from the directory holding the link: ".." goes from "d" to the root, then "d" comes
    // back. The canonical name therefore shows "/d/f.c" without "up".
    link(dir, "up", "../d");
    link(dir, "last", "e");
    link(dir, "abs", "/etc/passwd");
    // The C++ literal stands for one backslash followed by "d"; a target starting this way is
    // refused just as one starting with a slash is.
    link(dir, "back", "\\d");

    KXAgent_Metadata middle("/va/d/up/f.c", "/va/d/up/f.c", 1);
    ASSERT_EQ(middle.run(), 0) << middle.get_error_text();
    EXPECT_EQ(middle.get_obj_handle().dbid, file);
    EXPECT_EQ(middle.get_canonical_pathname(), "/d/f.c");

    // With 1 as the last argument a link in final position is followed, so the result is "e"
    // itself; the walk further down passes 0 and stops on the link.
    KXAgent_Metadata followed("/va/d/last", "/va/d/last", 1);
    ASSERT_EQ(followed.run(), 0) << followed.get_error_text();
    EXPECT_EQ(followed.get_obj_handle().dbid, sub);
    EXPECT_EQ(followed.get_canonical_pathname(), "/d/e");

    // Not followed: the link itself, its text in the attributes.
    KXAgent_Metadata kept("/va/d/last", "/va/d/last", 0);
    ASSERT_EQ(kept.run(), 0) << kept.get_error_text();
    kesto_vstat_t attrs{};
    ASSERT_EQ(kept.get_kesto_vstat(&attrs), 0);
    EXPECT_EQ(attrs.vstat.fstat.type, TBS_FTYPE_LNK);
    EXPECT_EQ(attrs.vstat.mtype, 7);
    // For a link that was not followed, path carries its target text, while the canonical name
    // keeps the link's own name.
    EXPECT_STREQ(attrs.path, "e");
    EXPECT_EQ(kept.get_dir_handle().dbid, dir);
    EXPECT_EQ(kept.get_canonical_pathname(), "/d/last");

    // The link is refused both as the last component and with "x" after it, and the message names
    // only the path up to the link.
    for (const char* path : {"/va/d/abs", "/va/d/abs/x"}) {
        KXAgent_Metadata absolute(path, path, 1);
        EXPECT_EQ(absolute.run(), KXA_ST_FAILURE);
        EXPECT_TRUE(contains(absolute.get_error_text(), "Absolute symlinks unsupported: d/abs -> /etc/passwd\n"))
            << absolute.get_error_text();
    }
    KXAgent_Metadata backslash("/va/d/back", "/va/d/back", 1);
    EXPECT_EQ(backslash.run(), KXA_ST_FAILURE);
    EXPECT_TRUE(contains(backslash.get_error_text(), " -> \\d\n")) << backslash.get_error_text();
}

}  // namespace

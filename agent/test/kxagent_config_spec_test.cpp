// The config-spec cache: the element-rule files as stored and read back, a
// write that fails leaving the old rules, and the load-rule scopes in the
// view database.
#include "agent/kxagent_config_spec.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "platform/testing/platform_testing.h"
#include "testing/message_capture.h"

using kxagent_testing::read_file;
using kxagent_testing::TempDir;
using kxagent_testing::write_file;

namespace {

// Names relative to dir, sorted so that they compare with a fixed list. The extra 1 skips the
// slash, so dir must not end in one: "/t/.config_spec" below "/t" gives ".config_spec".
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& file : kxagent_testing::files_below(dir)) names.push_back(file.substr(dir.size() + 1));
    std::sort(names.begin(), names.end());
    return names;
}

// The files are written directly here, so reading is tested apart from saving. Trimming takes
// every carriage return at a line's end: "a\r\r\nb" splits into "a\r\r" and "b" and reads as
// "a\r\nb". No line end follows the last line.
TEST(ConfigSpecFiles, ReadingTrimsDropsBlankLinesAndJoinsWithCrLf) {
    TempDir dir;
    struct Case {
        const char* stored;
        const char* read;
    } cases[] = {
        {"  element * CHECKEDOUT  \n\n\telement * /main/LATEST\n", "element * CHECKEDOUT\r\nelement * /main/LATEST"},
        {"a\r\nb\r\n", "a\r\nb"},
        {"a\r\r\nb", "a\r\nb"},
        {"one line without end", "one line without end"},
        {"\n\n  x \t\r\n\n", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        write_file(dir / ".config_spec", c.stored);
        KXAgent_ConfigSpec spec(dir.path());
        // The rules are appended to the caller's string, not assigned; the prefix has to survive.
        std::string out = "kept:";
        EXPECT_EQ(0, spec.get_cached_elem_rules(out));
        EXPECT_EQ(std::string("kept:") + c.read, out);
    }
}

TEST(ConfigSpecFiles, NothingToReadIsNotFound) {
    TempDir dir;
    KXAgent_ConfigSpec spec(dir.path());
    std::string out = "as it was";
    EXPECT_EQ(KXA_ST_NOT_FOUND, spec.get_cached_elem_rules(out));
    // This file exists, but each of its lines trims to nothing, which counts the same as no file.
    // In both cases the caller's string stays untouched.
    write_file(dir / ".config_spec_tesk", " \n\t\r\n\n");
    EXPECT_EQ(KXA_ST_NOT_FOUND, spec.get_cached_tesk_elem_rules(out));
    EXPECT_EQ("as it was", out);
}

// Saving turns each "\n" into "\r\n" and adds one more line end, without looking for a carriage
// return already there: "a\r\nb" is stored as "a\r\r\nb\r\n". Reading trims that away again, but
// also drops indentation and blank lines, so a round trip keeps the rules and not the exact bytes.
TEST(ConfigSpecFiles, WrittenInTextModeAndReadBack) {
    TempDir dir;
    KXAgent_ConfigSpec spec(dir.path());
    struct Case {
        const char* text;
        const char* stored;
        const char* read;
    } cases[] = {
        {"element * CHECKEDOUT\nelement * /main/LATEST", "element * CHECKEDOUT\r\nelement * /main/LATEST\r\n",
         "element * CHECKEDOUT\r\nelement * /main/LATEST"},
        {"a\r\nb", "a\r\r\nb\r\n", "a\r\nb"},
        {"  indented\n\nlast\n", "  indented\r\n\r\nlast\r\n\r\n", "indented\r\nlast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(0, spec.save_elem_rules(c.text));
        EXPECT_EQ(c.stored, read_file(dir / ".config_spec"));
        // Declared inside the loop because the getter appends; a shared string would gather the
        // rules of earlier rows.
        std::string out;
        EXPECT_EQ(0, spec.get_cached_elem_rules(out));
        EXPECT_EQ(c.read, out);
    }
    // Empty text is no error and does not remove the file: it leaves just the added line end.
    ASSERT_EQ(0, spec.save_tesk_elem_rules(""));
    EXPECT_EQ("\r\n", read_file(dir / ".config_spec_tesk"));
    // Each file replaced whole: no temporary file stays behind.
    EXPECT_EQ((std::vector<std::string>{".config_spec", ".config_spec_tesk"}), entries(dir.path()));
    EXPECT_EQ("", spec.get_error_text());
}

TEST(ConfigSpecFiles, AMissingStorageDirectoryIsReported) {
    TempDir dir;
    // The directory is never created, and saving does not create it.
    KXAgent_ConfigSpec spec(dir / "gone");
    EXPECT_EQ(KXA_ST_WRITE_FILE, spec.save_elem_rules("element * /main/LATEST"));
    EXPECT_EQ("Error caching element rules.\n", spec.get_error_text());
}

// A write cut short (here by the file-size limit, as by a full disk) is a
// failure, and the rules written before stay as they were.
TEST(ConfigSpecFiles, AFailedWriteIsReportedAndKeepsTheOldRules) {
    TempDir dir;
    KXAgent_ConfigSpec spec(dir.path());
    ASSERT_EQ(0, spec.save_elem_rules("element * OLD"));

    struct sigaction ignore {};
    struct sigaction saved {};
    // Writing past the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error that the code under test can report.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &saved));
    struct rlimit old_limit {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    struct rlimit small = old_limit;
    // Just the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again. The 4096 characters saved below are far beyond 16 bytes.
    small.rlim_cur = 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    // The status is kept and checked later: the limit holds for the whole process, so it is lifted
    // before the expectations run and read files or print.
    const tbs_status_t status = spec.save_elem_rules(std::string(4096, 'x'));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &saved, nullptr);

    EXPECT_EQ(KXA_ST_WRITE_FILE, status);
    EXPECT_EQ("Error caching element rules.\n", spec.get_error_text());
    EXPECT_EQ("element * OLD\r\n", read_file(dir / ".config_spec"));
    EXPECT_EQ(std::vector<std::string>{".config_spec"}, entries(dir.path()));
}

// Each step of the replacement failing in turn, for both rule files: the
// caller hears of it, and the old rules or the new ones are there whole.
TEST(ConfigSpecFiles, EveryFailedStepOfAWriteIsReported) {
    TempDir dir;
    KXAgent_ConfigSpec spec(dir.path());
    for (const char* name : {".config_spec", ".config_spec_tesk"}) {
        SCOPED_TRACE(name);
        const bool tesk = std::string(name) == ".config_spec_tesk";
        // Picks the method that belongs to the file under test, so one sweep covers both.
        auto save = [&](const std::string& text) {
            return tesk ? spec.save_tesk_elem_rules(text) : spec.save_elem_rules(text);
        };
        // The sweep gets the file, a step that lays down the old rules, the write under test with
        // true for success, and one check each for the old and the new content. The checks include
        // the line end that saving adds.
        replace_sweep_writer writer{
            dir / name,
            [&] { ASSERT_EQ(0, save("element * OLD")); },
            [&] { return save("element * NEW") == 0; },
            [](const std::string& text) { return text == "element * OLD\r\n"; },
            [](const std::string& text) { return text == "element * NEW\r\n"; },
        };
        const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    }
}

// ---- Load-rule scopes ----------------------------------------------------------------

class ConfigSpecScopes : public kxa_vns_testing::VnsDb {
protected:
    // Sorted, so that tests need not depend on the order in which the database gives the scopes.
    // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
    std::vector<std::string> cached_paths() {
        std::vector<kesto_scope_t> scopes;
        EXPECT_EQ(0, spec_.get_cached_load_scopes(scopes));
        std::vector<std::string> paths;
        for (const kesto_scope_t& scope : scopes) paths.push_back(scope.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Initialized from storage_ of the base class, which is constructed before this member.
    KXAgent_ConfigSpec spec_{storage_.dir()};
};

TEST_F(ConfigSpecScopes, AddedLoadRulesAreCachedWithoutTheDefaultScope) {
    EXPECT_TRUE(cached_paths().empty());
    ASSERT_EQ(0, spec_.add_load_rules({"/vob/a", "/vob/b"}));
    // The whole list is compared, so a scope reported beyond the two added would fail the test.
    EXPECT_EQ((std::vector<std::string>{"/vob/a", "/vob/b"}), cached_paths());
}

TEST_F(ConfigSpecScopes, ScopesKeepTheirOwnOids) {
    kesto_scope_t scope{};
    const tbs_oid_t id = kxa_vns_testing::oid(4242);
    // The scope brings its own id, unlike add_load_rules(), which gets only paths. The id read
    // back must be this one and not a newly made one.
    tbs_oid_to_uuid(&id, &scope.scope_oid);
    std::strcpy(scope.path, "/vob/own");
    ASSERT_EQ(0, spec_.add_load_scopes({scope}));
    std::vector<kesto_scope_t> scopes;
    ASSERT_EQ(0, spec_.get_cached_load_scopes(scopes));
    ASSERT_EQ(1u, scopes.size());
    EXPECT_EQ(1, tbs_uuid_eq(&scope.scope_oid, &scopes[0].scope_oid));

    ASSERT_EQ(0, spec_.delete_load_scopes(scopes, false));
    EXPECT_TRUE(cached_paths().empty());
    // Gone now: deleting it again is a failure with message 54.
    EXPECT_NE(0, spec_.delete_load_scopes(scopes, false));
    // delete_load_rules() differs here: it passes over a path that has no scope and leaves no
    // error text.
    EXPECT_EQ("Failed to remove load rule \"/vob/own\"\n", spec_.get_error_text());
}

TEST_F(ConfigSpecScopes, MarkedRulesAreNoLongerCachedAndUnknownOnesArePassedOver) {
    ASSERT_EQ(0, spec_.add_load_rules({"/vob/a", "/vob/b", "/vob/c"}));
    // The first flag marks the scope as removed instead of deleting its record; the second asks
    // for the directory to be invalidated. The unknown path stands first, to show that the rules
    // after it are still handled.
    EXPECT_EQ(0, spec_.delete_load_rules({"/vob/none", "/vob/b"}, true, false));
    EXPECT_EQ((std::vector<std::string>{"/vob/a", "/vob/c"}), cached_paths());
    std::vector<kesto_scope_t> removed;
    // The marked scope is gone from the cached ones but still stored, in the list of removed
    // scopes.
    ASSERT_EQ(0, kesto_db_get_removed_lr_scopes(&removed));
    ASSERT_EQ(1u, removed.size());
    EXPECT_STREQ("/vob/b", removed[0].path);

    // Without marking, the record itself is deleted, so the look-up by name below fails.
    EXPECT_EQ(0, spec_.delete_load_rules({"/vob/a"}, false, false));
    EXPECT_EQ(std::vector<std::string>{"/vob/c"}, cached_paths());
    kesto_scope_t found{};
    EXPECT_NE(0, kesto_db_get_scope_by_name("/vob/a", &found));
    EXPECT_EQ("", spec_.get_error_text());
}

// A rule whose scope cannot be read is no unknown rule passed over: the
// removal fails, and the rule stays to be removed again.
TEST_F(ConfigSpecScopes, ARuleThatCannotBeReadIsNotPassedOver) {
    ASSERT_EQ(0, spec_.add_load_rules({"/vob/a"}));
    // Reopened so that the look-up has to read from the file again; pages still held in memory
    // could otherwise answer it and the fault would not fire.
    kxadb_testing::reopen_db();
    dbe_fault_io io(dbe_io_current());
    dbe_io* was = dbe_io_install(&io);
    io.fail(dbe_fault_io::PREAD, EIO);
    orvel_testing::MessageCapture quiet;
    const tbs_status_t status = spec_.delete_load_rules({"/vob/a"}, true, false);
    // Put back before the checks: cached_paths() reads the database too, and io is a local that
    // must not stay installed after the test returns.
    dbe_io_install(was);
    // Shows that the injected error was really hit, so the failure status below comes from it.
    EXPECT_EQ(io.fired(), 1);
    EXPECT_EQ(KXA_ST_FAILURE, status);
    EXPECT_EQ("Failed to remove load rule \"/vob/a\"\n", spec_.get_error_text());
    EXPECT_EQ(std::vector<std::string>{"/vob/a"}, cached_paths());
}

TEST_F(ConfigSpecScopes, ReplacingScopesPutsTheGivenOnesBack) {
    ASSERT_EQ(0, spec_.add_load_rules({"/vob/a", "/vob/b"}));
    std::vector<kesto_scope_t> scopes;
    ASSERT_EQ(0, spec_.get_cached_load_scopes(scopes));
    // Leaves only "/vob/a" to delete. This relies on the getter giving "/vob/a" before "/vob/b",
    // since scopes is not sorted here.
    scopes.pop_back();
    ASSERT_EQ(0, spec_.delete_load_scopes(scopes, false));
    EXPECT_EQ(std::vector<std::string>{"/vob/b"}, cached_paths());
    // The same scope records go back in after their removal, so they can be stored again as they
    // were read.
    ASSERT_EQ(0, spec_.add_load_scopes(scopes));
    EXPECT_EQ((std::vector<std::string>{"/vob/a", "/vob/b"}), cached_paths());
}

// Invalidating a removed scope's directory needs to find it: a path in no
// mounted VOB keeps the scope and reports the look-up's status.
TEST_F(ConfigSpecScopes, AScopeWhoseDirectoryCannotBeFoundStays) {
    // Adding a rule does not check that its path lies in a mounted VOB; the look-up fails only
    // when the removal asks for invalidation.
    ASSERT_EQ(0, spec_.add_load_rules({"/novob/a"}));
    EXPECT_EQ(KXA_ST_NOT_MOUNTED, spec_.delete_load_rules({"/novob/a"}, false, true));
    EXPECT_EQ("Failed to remove load rule \"/novob/a\"\n", spec_.get_error_text());
    EXPECT_EQ(std::vector<std::string>{"/novob/a"}, cached_paths());
}

// With the directory named, the record goes first; without a view there is
// nothing to invalidate with.
TEST_F(ConfigSpecScopes, InvalidationNeedsAView) {
    ASSERT_EQ(0, spec_.add_load_rules({"/vob/a"}));
    kesto_scope_t scope{};
    ASSERT_EQ(0, kesto_db_get_scope_by_name("/vob/a", &scope));
    const tbs_oid_t dir = kxa_vns_testing::oid(4);
    tbs_uuid_t vob{};
    tbs_oid_to_uuid(&dir, &vob);
    // Called on the class with the directory and VOB already given, so no look-up can stop it
    // before the record is deleted. A failure status from here therefore does not mean that the
    // scope is still stored, unlike in the test above.
    EXPECT_EQ(KXA_ST_NO_VIEW, KXAgent_ConfigSpec::delete_one_load_scope(scope, true, &dir, &vob));
    EXPECT_TRUE(cached_paths().empty());
}

}  // namespace

// View roots, driver flags and the version-extended naming suffix, with the
// driver absent and with the stand-in driver.
#include "lib/tavo/tbs_viewroot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/tavo/tavo_ioctl.h"
#include "lib/tbs/tbs_types.h"
#include "tools/tavod/tavod_harness.h"

namespace {

using tavod_harness::driver;

// Each test runs in a process of its own: every cached value starts unknown.
class NoDriver : public ::testing::Test {
protected:
    // Built before the test body, so the first query, whose answer may be cached, already finds no
    // driver.
    tavod_harness::device_dir empty;
    char buf[TBS_MAX_PNAME];
};

TEST_F(NoDriver, ViewRootIsEmptyAndALeafStandsAlone) {
    // Masked, because only the no-device bit matters here and the environment may add others.
    EXPECT_EQ(tbs_tavo_ws_flags() & TBS_TAVO_WS_NO_DEVICE, TBS_TAVO_WS_NO_DEVICE);
    EXPECT_EQ(tbs_tavo_ws_dyn_flags(), TBS_TAVO_WS_NO_DYN_ROOT);
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, buf, "x"), 0);
    EXPECT_STREQ(buf, "/x");
    // With neither a root nor a leaf there is nothing to return, hence 1001. A null leaf and an
    // empty one count the same.
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, buf, nullptr), 1001);
    EXPECT_EQ(tbs_view_root(buf, ""), 1001);
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, buf, "vw"), 0);
    EXPECT_STREQ(buf, "/vw");
}

TEST_F(NoDriver, SuffixFallsBackToTheDefault) {
    EXPECT_EQ(tbs_version_ext_pname(buf, "foo", "main/3"), 0);
    EXPECT_STREQ(buf, "foo@@main/3");
    // Null name and null version add nothing, which leaves the bare suffix.
    EXPECT_EQ(tbs_version_ext_pname_sil(buf, nullptr, nullptr, 1), 0);
    EXPECT_STREQ(buf, "@@");
}

TEST_F(NoDriver, OrvelNoWsTrueSetsItsFlag) {
    // Has to be set before the first flags query of the process, because the flags are cached.
    setenv("ORVEL_NO_WS", "TRUE", 1);
    EXPECT_EQ(tbs_tavo_ws_flags(), TBS_TAVO_WS_NO_DEVICE | TBS_TAVO_WS_NO_WS);
}

TEST_F(NoDriver, OrvelNoWsInLowerCaseDoesNot) {
    setenv("ORVEL_NO_WS", "true", 1);
    EXPECT_EQ(tbs_tavo_ws_flags(), TBS_TAVO_WS_NO_DEVICE);
}

TEST_F(NoDriver, VersionPrefixPath) {
    // The path is split at its last slash and "^@@" goes in as a component of its own before the
    // leaf. The version text is appended as given, with no suffix added, so the caller supplies
    // any "@@" itself.
    EXPECT_EQ(tbs_version_prefix_pname(buf, "a/b/c.txt", nullptr), 0);
    EXPECT_STREQ(buf, "a/b/^@@/c.txt");
    EXPECT_EQ(tbs_version_prefix_pname(buf, "c.txt", "@@/main"), 0);
    EXPECT_STREQ(buf, "^@@/c.txt@@/main");
    EXPECT_EQ(tbs_version_prefix_pname_sil(buf, nullptr, "/t", 1), 0);
    EXPECT_STREQ(buf, "^@@/t");
    EXPECT_EQ(tbs_version_prefix_pname(buf, std::string(300, 'n').c_str(), nullptr), 1001);  // leaf too long
}

// The index is the offset of the suffix's first character: in "a/b@@/c" that is 3. A lone "@" is
// no suffix, while a component made of nothing but the suffix, as in "/@@", counts.
TEST_F(NoDriver, SuffixInPathsAndDerivedObjectNames) {
    int index = -1;
    struct {
        const char* path;
        int found;
        int index;
    } contains[] = {
        {"a/b@@/c", 1, 3}, {"a/b@@", 1, 3}, {"a@@/b/c/d", 1, 1}, {"a/b/c", 0, -1},
        {"", 0, -1},       {"@", 0, -1},    {"/@@", 1, 1},
    };
    for (const auto& c : contains) {
        // Reset for each case so that an index left by the one before cannot pass for a fresh
        // answer. It is compared only when a suffix was found.
        index = -1;
        EXPECT_EQ(tbs_pname_contains_version_suffix_at_index(c.path, &index), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(index, c.index) << c.path;
        }
        EXPECT_EQ(tbs_pname_contains_version_suffix(c.path), c.found) << c.path;
    }
    // A path longer than the working copy is looked at in its first 1023 bytes.
    std::string longer = std::string(1021, 'a') + "@@" + std::string(50, 'b');
    EXPECT_EQ(tbs_pname_contains_version_suffix_at_index(longer.c_str(), &index), 1);
    EXPECT_EQ(index, 1021);

    // Stripping edits the text in place, so these are arrays and not literals. Only a complete
    // suffix at the end is cut; a single "@" and an empty string stay as they are.
    char text[] = "foo@";
    tbs_strip_ver_ext_chars(text);
    EXPECT_STREQ(text, "foo@");
    char text2[] = "foo@@";
    tbs_strip_ver_ext_chars(text2);
    EXPECT_STREQ(text2, "foo");
    char text3[] = "";
    tbs_strip_ver_ext_chars(text3);
    EXPECT_STREQ(text3, "");

    int pos = -1;
    unsigned long num = 0;
    // The position is that of the suffix, and the number is what follows the last dot: 1234 here,
    // not 101530. Either output pointer may be null.
    EXPECT_EQ(tbs_decode_do_pname("foo@@12-Jan-17.101530.1234", &pos, &num), 0);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(num, 1234u);
    EXPECT_EQ(tbs_decode_do_pname("dir/foo@@12-Jan-17.7", nullptr, nullptr), 0);
    // In turn: a slash or backslash after the suffix, a non-digit in the number, no digits, no
    // dot, no suffix, and nothing at all. Slashes before the suffix are fine, as "dir/foo" above
    // shows.
    for (const char* bad : {"foo@@a/b.3", "foo@@a\\b.3", "foo@@x.3y", "foo@@x.", "foo@@x", "foo.3", ""})
        EXPECT_EQ(tbs_decode_do_pname(bad, &pos, &num), 1001) << bad;
}

class WithDriver : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no command is sent to a driver
    // that is not ready.
    void SetUp() override { ASSERT_TRUE(d.ready()); }
    driver d;
    char buf[TBS_MAX_PNAME];
};

TEST_F(WithDriver, ViewRootsAndSuffixComeFromTheDriverOnce) {
    // Directory 0 is the dynamic root (DYVWROOT) and 1 the automatic one (AUVWROOT). All three
    // values must be set before the first query, since later changes go unseen. A "%%" suffix
    // would also shrink to "%" if it were ever used as a printf format.
    d.ok({"set-dir", "0", "/dyn"});
    d.ok({"set-dir", "1", "/auto"});
    d.ok({"set-suffix", "0", "%%"});
    EXPECT_EQ(tbs_tavo_ws_flags(), 0u);
    EXPECT_EQ(tbs_tavo_ws_dyn_flags(), 0u);
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, buf, nullptr), 0);
    EXPECT_STREQ(buf, "/dyn");
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, buf, "vw"), 0);
    EXPECT_STREQ(buf, "/auto/vw");
    EXPECT_EQ(tbs_version_ext_pname(buf, "f", "v"), 0);
    EXPECT_STREQ(buf, "f%%v");
    EXPECT_EQ(tbs_version_prefix_pname(buf, "a/b", nullptr), 0);
    EXPECT_STREQ(buf, "a/^%%/b");

    // Cached: the driver is not asked again, and later changes are not seen.
    size_t asked = tavod_harness::lines(d.ok({"dump", "log"}), "log ").size();
    d.ok({"set-dir", "0", "/elsewhere"});
    EXPECT_EQ(tbs_view_root(buf, nullptr), 0);
    EXPECT_STREQ(buf, "/dyn");
    EXPECT_EQ(tavod_harness::lines(d.ok({"dump", "log"}), "log ").size(), asked);
}

TEST_F(WithDriver, AnInterruptedQueryIsSentAgainNotTakenForAnEmptyRoot) {
    // The fault strikes three times, so the query succeeds on the fourth try: four logged, three
    // of them interrupted.
    d.ok({"fault", "GET_VIEWTAG_DIR", "errno", "EINTR", "3"});
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, buf, nullptr), 0);
    EXPECT_STREQ(buf, "/view/auto");
    std::vector<std::string> log = tavod_harness::lines(d.ok({"dump", "log"}), "log ");
    int queries = 0, interrupted = 0;
    for (const std::string& line : log) {
        if (line.find("op=GET_VIEWTAG_DIR") == std::string::npos) continue;
        ++queries;
        // EINTR is 4 on Linux; the trailing space keeps 40 and the like from matching.
        if (line.find("syserr=4 ") != std::string::npos) ++interrupted;
    }
    EXPECT_EQ(queries, 4);
    EXPECT_EQ(interrupted, 3);
}

TEST_F(WithDriver, AFailedQueryIsNotKept) {
    // Without a count the fault strikes one query. An errno other than EINTR is not retried, and a
    // bad status from the driver gives the same 1002. The third call succeeds only because neither
    // failure was cached.
    d.ok({"fault", "GET_VIEWTAG_DIR", "errno", "EIO"});
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, buf, nullptr), 1002);
    d.ok({"fault", "GET_VIEWTAG_DIR", "status", "1072"});
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, buf, nullptr), 1002);
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, buf, nullptr), 0);
    EXPECT_STREQ(buf, "/view");
}

TEST_F(WithDriver, ADeviceThatDoesNotOpenGivesTheOpenStatus) {
    d.ok({"device", "1", "off"});
    EXPECT_EQ(tbs_tavo_ws_flags(), 0u);  // the dynamic root's device opens
    // 1003 says the device did not open, as against 1002 for a query that failed and 1001 for no
    // root. It is not cached either: the root is found once the device is back.
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, buf, nullptr), 1003);
    d.ok({"device", "1", "on"});
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, buf, nullptr), 0);
    EXPECT_STREQ(buf, "/view/auto");
}

TEST_F(WithDriver, TheDynamicFlagTestsTheDynamicRootAlone) {
    d.ok({"device", "0", "off"});
    // The other device still opens, and one is enough to keep the no-device flag clear.
    EXPECT_EQ(tbs_tavo_ws_flags(), 0u);
    EXPECT_EQ(tbs_tavo_ws_dyn_flags(), TBS_TAVO_WS_NO_DYN_ROOT);
}

TEST_F(WithDriver, AnEmptyRootFromTheDriverIsNoRoot) {
    // An empty answer is treated as in the tests without a driver: 1001 without a leaf, and a leaf
    // stands alone.
    d.ok({"set-dir", "0", ""});
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, buf, nullptr), 1001);
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, buf, "x"), 0);
    EXPECT_STREQ(buf, "/x");
}

TEST_F(WithDriver, SuffixSkipsAnInterruptedAnswer) {
    d.ok({"set-suffix", "0", "##"});
    // If an interruption were taken for a failure, the default would step in and give "a@@b".
    d.ok({"fault", "GET_VXSUFFIX", "errno", "EINTR", "2"});
    EXPECT_EQ(tbs_version_ext_pname(buf, "a", "b"), 0);
    EXPECT_STREQ(buf, "a##b");
}

TEST_F(WithDriver, ThreadsAskingAtOnceAllGetTheOneAnswer) {
    d.ok({"set-dir", "1", "/auto/root"});
    d.ok({"set-suffix", "0", "~~"});
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. Statuses begin at -1 so that a slot never written cannot pass for success.
    std::vector<std::string> roots(8), names(8);
    std::vector<tbs_status_t> statuses(8, -1);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Local buffers, because the fixture's buf would be shared by all the threads. The
            // index is captured by value since the loop goes on changing it.
            char root[TBS_MAX_PNAME], name[TBS_MAX_PNAME];
            statuses[i] = tbs_view_root_type(AUVWROOT, root, nullptr);
            tbs_version_ext_pname(name, "f", nullptr);
            roots[i] = root;
            names[i] = name;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(statuses[i], 0);
        EXPECT_EQ(roots[i], "/auto/root");
        EXPECT_EQ(names[i], "f~~");
    }
}

// The type is checked before anything else, so no device directory is needed
// (a death test's child would leave it behind).
TEST(ViewRootDeathTest, AnotherRootTypeIsAnInternalContradiction) {
    // In this style the child runs the test binary afresh up to the death statement instead of
    // continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[TBS_MAX_PNAME];
    EXPECT_DEATH(tbs_view_root_type(2, buf, nullptr), "vrtype == DYVWROOT");
}

}  // namespace

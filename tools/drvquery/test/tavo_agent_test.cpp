// tavo_agent as a user runs it, against the stand-in driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tavod/tavod_harness.h"

namespace {

using tavod_harness::driver;
using tavod_harness::run;

// Compared whole, so the order of the options and the final newline count.
const char kUsage[] =
    "Usage: tavo_agent [-automatic_tavo_root] [-extended_naming_symbol] [-dynamic_tavo_root] "
    "[-dynamic_extended_naming_symbol] [-help]\n";
// 1001, the usage and failure status, as the shell sees it.
constexpr int kExitOver255 = 255;

// The driver gives root 0 (dynamic) and root 1 (automatic) different texts, so a query sent to the
// wrong root shows in the output.
class TavoAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.ready());
        d.ok({"set-dir", "0", "/dyn/views"});
        d.ok({"set-dir", "1", "/auto/views"});
        d.ok({"set-suffix", "0", "@@"});
        d.ok({"set-suffix", "1", "##"});
    }
    // Counts the request lines in the driver's log; 0 shows that tavo_agent asked nothing.
    int queries() { return static_cast<int>(tavod_harness::lines(d.ok({"dump", "log"}), "log ").size()); }
    driver d;
};

TEST_F(TavoAgent, TheFourQueriesPrintTheirLines) {
    auto r = run("tavo_agent", {"-automatic_tavo_root", "-extended_naming_symbol", "-dynamic_tavo_root",
                                "-dynamic_extended_naming_symbol"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "-automatic_tavo_root=/auto/views\n"
              "-extended_naming_symbol=##\n"
              "-dynamic_tavo_root=/dyn/views\n"
              "-dynamic_extended_naming_symbol=@@\n");
}

TEST_F(TavoAgent, WithoutTheAutomaticDeviceOnlyTheDynamicLinePrints) {
    // Only the automatic root's query fails; the dynamic one after it is still asked and printed.
    d.ok({"device", "1", "off"});
    auto r = run("tavo_agent", {"-automatic_tavo_root", "-dynamic_tavo_root"});
    EXPECT_EQ(r.out, "-dynamic_tavo_root=/dyn/views\n");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.status, kExitOver255);
}

TEST_F(TavoAgent, AFailingRequestEndsWithItsStatus) {
    d.ok({"fault", "GET_VXSUFFIX", "status", "42"});
    auto r = run("tavo_agent", {"-extended_naming_symbol", "-dynamic_tavo_root"});
    EXPECT_EQ(r.out, "-dynamic_tavo_root=/dyn/views\n");
    EXPECT_EQ(r.status, 42);
    // A success after a failure does not reset the status; a later failure replaces it.
    d.ok({"fault", "GET_VXSUFFIX", "status", "43"});
    // Each fault hits one request. The first naming query ends with 43, the second succeeds and
    // prints @@, and the view-tag query ends with 44, which is the last failure and so the exit
    // status.
    d.ok({"fault", "GET_VIEWTAG_DIR", "status", "44"});
    r = run("tavo_agent", {"-extended_naming_symbol", "-dynamic_extended_naming_symbol", "-automatic_tavo_root"});
    EXPECT_EQ(r.out, "-dynamic_extended_naming_symbol=@@\n");
    EXPECT_EQ(r.status, 44);
}

TEST_F(TavoAgent, HelpPrintsTheUsageOnlyAndAsksNothing) {
    // The program looks for -help among all its arguments before it sends a query, so the root
    // option in front of it is not asked either.
    auto r = run("tavo_agent", {"-dynamic_tavo_root", "-help"});
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.status, kExitOver255);
    EXPECT_EQ(queries(), 0);
    r = run("tavo_agent", {});
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.status, kExitOver255);
}

TEST_F(TavoAgent, VersionOptions) {
    for (const char* option : {"-VerAll", "-verall"}) {
        auto r = run("tavo_agent", {option, "-dynamic_tavo_root"});
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> lines = tavod_harness::lines(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        // The name is padded to 33 columns and one blank follows: 10 letters and 24 blanks make
        // the 34 characters.
        EXPECT_EQ(lines[0].substr(0, 34), "tavo_agent                        ");
        EXPECT_EQ(lines[1].substr(0, 10), "rovirizera");
        EXPECT_EQ(lines[2], "vuvuzovirid                       8.0.1.8 (Tue Sep 19 02:12:19 2017)");
        EXPECT_EQ(lines[3], "rozevezezavu                      8.0.1.8 (Tue Sep 19 01:35:58 2017)");
    }
    for (const char* option : {"-Ver", "-VERSION"}) {
        auto r = run("tavo_agent", {option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(tavod_harness::lines(r.out).size(), 1u);
        EXPECT_EQ(r.out.substr(0, 10), "tavo_agent");
    }
    EXPECT_EQ(queries(), 0);
}

TEST_F(TavoAgent, OtherArgumentsAreIgnoredAndRepeatsAskAgain) {
    // A version option counts only as the first argument; in second place it is ignored like -x,
    // and the status stays 0.
    auto r = run("tavo_agent", {"-x", "-Ver"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Query options are compared with their case, unlike the version options, so the capital A
    // makes the first argument an unknown one.
    r = run("tavo_agent", {"-Automatic_tavo_root", "-automatic_tavo_root", "-automatic_tavo_root", "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-automatic_tavo_root=/auto/views\n-automatic_tavo_root=/auto/views\n");
}

// A plain TEST without the fixture's driver: both queries fail, and neither prints a line.
TEST(TavoAgentAlone, WithoutADriverEveryQueryFails) {
    tavod_harness::device_dir empty;
    auto r = run("tavo_agent", {"-dynamic_tavo_root", "-extended_naming_symbol"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, kExitOver255);
}

}  // namespace

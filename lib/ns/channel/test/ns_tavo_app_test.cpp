// An application on a view, end to end: tavoctl asks tavod, which sends the
// driver's requests (Root, Lookup, Getattr, Setattr, Readdir, Getcleartext,
// Create, Remove) over the view's channel; the agent's driver threads answer
// them from the name space over a view database holding "d/f.c", the
// contents of the VOB version fetched from the fake remote server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ns/channel/test/ns_live_view_test_util.h"
#include "tools/tavod/tavod_harness.h"

namespace {

using tavod_harness::run;
using tavod_harness::run_result;

class AppOnView : public ns_testing::LiveView {
protected:
    void SetUp() override {
        LiveView::SetUp();
        start_live(cache_dir_.path() + "/cache");
        cltxt_.start();
    }

    void TearDown() override {
        stop_live();
        cltxt_.stop();
        LiveView::TearDown();  // installs its own view again, then none
        view_.reset();
    }

    // tavoctl with args; the result, its error text shown on failure.
    run_result ctl(const std::vector<std::string>& args) {
        run_result r = run("tavoctl", args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        return r;
    }

    kxagent_testing::TempDir cache_dir_;
    kxagent_testing::TempDir local_;
    ns_testing::CleartextServer cltxt_;
};

TEST_F(AppOnView, ListsStatsReadsWritesAndRemovesThroughTheAgent) {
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
    EXPECT_EQ(cltxt_.gets(), 1u);
    EXPECT_EQ(ctl({"cat", d + "/f.c"}).out, "int f;\n");
    EXPECT_EQ(cltxt_.gets(), 1u);

    // A new view-private file beside it: written, read back, listed, removed.
    const std::string local = local_.path() + "/new.txt";
    kxagent_testing::write_file(local, "fresh text\n");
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
    EXPECT_EQ(cltxt_.gets(), 1u);
}

}  // namespace

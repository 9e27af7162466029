// The whole system's roads, as a person using a view meets them: tavod (live
// XSTAT on for the view), the fake remote server with a small VOB and a real
// kesto_agent on temporary directories. A client tool's requests go over the
// agent's pipes, an application's calls are tavoctl's commands on tavod (its
// writes through the tavoctl program), and every story checks what the
// driver, the server and the agent's logs show, not only the statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/e2e/test/e2e_world_util.h"

using e2e_testing::child_of;
using e2e_testing::k_answered;
using e2e_testing::k_fetch_call;
using e2e_testing::k_small_vob;
using e2e_testing::log_line;
using e2e_testing::World;

namespace {

constexpr char k_uuid[] = "3c9e1f7a2b5d4e8f9a0b1c2d3e4f5a6b";
constexpr char k_tag[] = "roads_view";
constexpr char k_vob[] = "/proj";

using Names = std::vector<std::string>;

bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The second line of tavoctl stat: "nlink= ino= mtype= ...".
std::string mtype_of(const std::string& stat) {
    const size_t at = stat.find(" mtype=");
    if (at == std::string::npos) return "";
    const size_t end = stat.find(' ', at + 1);
    return stat.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// The paths a GetAggregatedState response lists.
Names paths_in(const std::string& response) {
    Names paths;
    for (size_t at = response.find("<path>"); at != std::string::npos; at = response.find("<path>", at + 1)) {
        const size_t end = response.find("</path>", at);
        if (end == std::string::npos) break;
        paths.push_back(response.substr(at + 6, end - at - 6));
    }
    return paths;
}

class SystemRoads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ("", world.start(k_small_vob, k_vob)); }
    // The view ends cleanly, and no program run reported a sanitizer fault.
    void TearDown() override {
        EXPECT_EQ("", world.end_view());
        EXPECT_EQ("", world.sanitizer_reports());
    }

    Names aggregated(const std::string& state) {
        const std::string response = world.request("<GetAggregatedState version=\"1\" tx-id=\"5\"><state>" + state +
                                                   "</state><get-paths>true</get-paths></GetAggregatedState>");
        EXPECT_EQ("0", World::status(response)) << response;
        return paths_in(response);
    }

    std::string stat(const std::string& in_vob) { return world.ctl({"stat", world.view_path(in_vob)}); }
    std::string cat(const std::string& in_vob) { return world.ctl({"cat", world.view_path(in_vob)}); }
    std::string write(const std::string& in_vob, const std::string& text) {
        return world.tavoctl({"write", world.view_path(in_vob), world.local_file(text)});
    }
    std::string rm(const std::string& in_vob) { return world.ctl({"rm", world.view_path(in_vob)}); }

    World world{k_uuid, k_tag};
};

// A new view with its VOB mounted, read and written through the driver.
TEST_F(SystemRoads, AViewIsMadeReadAndHoldsPrivateFiles) {
    // The driver knows the view and its VOB.
    EXPECT_TRUE(has(world.dump("view", "view "), std::string("tag=") + k_tag)) << world.harness().driver().ok({"dump"});
    EXPECT_TRUE(has(world.dump("mount", "mount "), std::string("vob=") + k_vob));

    // Listings: the view root shows its VOB (by its tag), the VOB its tree.
    EXPECT_EQ(Names{k_vob}, world.listed(world.view_root()));
    EXPECT_EQ((Names{"src", "top.c"}), world.listed(world.view_path()));
    EXPECT_EQ((Names{"a.c", "b.c"}), world.listed(world.view_path("src")));

    const std::string dir = stat("src");
    EXPECT_EQ(0u, dir.find("dir ")) << dir;
    const std::string file = stat("top.c");
    EXPECT_EQ(0u, file.find("file ")) << file;
    EXPECT_NE(std::string::npos, file.find(" 9 " + world.view_path("top.c"))) << file;
    EXPECT_EQ("6", mtype_of(file)) << file;  // a VOB version
    EXPECT_NE(std::string::npos, file.find(" obj=" + world.version_of("top.c") + " ")) << file;

    // A version's cleartext is fetched once, then served from the cache.
    EXPECT_EQ("int top;\n", cat("top.c"));
    EXPECT_EQ(1u, world.cltxt_gets("top.c", 1));
    EXPECT_EQ("int top;\n", cat("top.c"));
    EXPECT_EQ(1u, world.cltxt_gets("top.c", 0));
    EXPECT_EQ(0u, world.cltxt_gets("src/a.c", 0));

    // A loaded file is not created over: it stays the VOB's.
    const std::string refused = write("top.c", "over\n");
    EXPECT_EQ(0u, refused.find("error")) << refused;
    EXPECT_NE(std::string::npos, refused.find("Create of \"top.c\": File exists (status 1067)")) << refused;
    EXPECT_EQ("int top;\n", cat("top.c"));

    // A view-private file: written, listed, read back, known to the agent,
    // removed.
    ASSERT_EQ("", write("src/notes.txt", "private notes\n"));
    EXPECT_EQ((Names{"a.c", "b.c", "notes.txt"}), world.listed(world.view_path("src")));
    EXPECT_EQ("private notes\n", cat("src/notes.txt"));
    const std::string made = stat("src/notes.txt");
    EXPECT_NE(std::string::npos, made.find("file ")) << made;
    EXPECT_EQ("19", mtype_of(made)) << made;  // view-private
    EXPECT_EQ(Names{"/proj/src/notes.txt"}, aggregated("OTHERS"));

    ASSERT_EQ("", rm("src/notes.txt"));
    EXPECT_EQ((Names{"a.c", "b.c"}), world.listed(world.view_path("src")));
    EXPECT_EQ(0u, stat("src/notes.txt").find("error")) << stat("src/notes.txt");
    EXPECT_TRUE(aggregated("OTHERS").empty());
    // Nothing of it reached the server.
    EXPECT_TRUE(world.server_lines("notes.txt", 0).empty());
}

// The start-up requests belong to the agent's standard input: a client that
// sends one over the pipes is refused, and the view is served on, online.
TEST_F(SystemRoads, AClientCannotStartOrMakeTheView) {
    const std::string start_up[] = {
        world.harness().startview_request("false"),
        world.harness().mkview_request(world.view_uuid(), k_tag, world.harness().path("cache2")),
    };
    for (const std::string& document : start_up) {
        const std::string name = document.substr(1, document.find_first_of(" >") - 1);
        const std::string response = world.request(document);
        EXPECT_EQ("20020", World::status(response)) << name << ": " << response;
        EXPECT_EQ("Unrecognized IPC: \"" + name + "\".\n", child_of(response, "status-message")) << response;
    }
    EXPECT_EQ("int top;\n", cat("top.c"));
    std::string log;
    const std::string response = world.update(&log);
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
}

// Updates load what the server gained, and a load rule set by the client
// decides what the next update loads.
TEST_F(SystemRoads, UpdatesFollowTheServerAndTheConfigSpec) {
    std::string log;
    std::string response = world.update(&log);
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_NEW, "/proj/src/a.c /main/1 "))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_EQ("int a;\n", cat("src/a.c"));

    // The server gains a version of "src/a.c": the next update loads it and
    // the driver serves the new text.
    std::string scenario = std::string(k_small_vob) + "file /proj src/a.c int a = 2;\\n\n";
    ASSERT_TRUE(world.restart_server(scenario));
    world.invalidations();
    response = world.update(&log);
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_NE(std::string::npos, log.find("/proj/src/a.c /main/2")) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_FALSE(world.invalidations().empty());
    EXPECT_EQ("int a = 2;\n", cat("src/a.c"));
    const std::string loaded = stat("src/a.c");
    EXPECT_EQ("6", mtype_of(loaded)) << loaded;
    EXPECT_NE(std::string::npos, loaded.find(" obj=" + world.version_of("src/a.c") + " ")) << loaded;

    // A load rule: read back as set, then the next update asks for its scope.
    response = world.request(
        "<SetConfigSpec version=\"1.0\" tx-id=\"6\"><element-rules>element * /main/LATEST</element-rules>"
        "<load-rules>load /proj/src</load-rules></SetConfigSpec>");
    ASSERT_EQ("0", World::status(response)) << response;
    response = world.request("<GetConfigSpec version=\"1\" tx-id=\"7\"/>");
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_EQ("load /proj/src\n", child_of(response, "load-rules"));
    EXPECT_EQ("element * /main/LATEST\n", child_of(response, "element-rules"));

    scenario += "file /proj src/c.c int c;\\n\n";
    ASSERT_TRUE(world.restart_server(scenario));
    // The server's restart ended the agent's session: a call refused (401)
    // is made again after a new login; the answered ones count.
    const size_t fetches = world.server_lines(k_fetch_call, 0, k_answered).size();
    response = world.update(&log);
    ASSERT_EQ("0", World::status(response)) << response;
    const std::vector<std::string> asked = world.server_lines(k_fetch_call, fetches + 1, k_answered);
    ASSERT_EQ(fetches + 1, asked.size()) << ::testing::PrintToString(asked);
    EXPECT_NE(std::string::npos, asked.back().find("ScopePath=/proj/src")) << asked.back();
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_NEW, "/proj/src/c.c /main/1 "))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_EQ((Names{"a.c", "b.c", "c.c"}), world.listed(world.view_path("src")));
    EXPECT_EQ("int c;\n", cat("src/c.c"));
}

// A loaded file taken over locally and given back, by an unhijack or by a
// restore; then an element checked out, edited and checked in.
TEST_F(SystemRoads, HijackRestoreCheckoutAndCheckin) {
    EXPECT_EQ("int a;\n", cat("src/a.c"));

    // The hijack asks the driver for the file's status, which tavod answers
    // with what it asks the agent live over the view's channel (no status
    // is seeded).
    std::string response = world.request("<Hijack version=\"1\" tx-id=\"3\"><path>/proj/src/a.c</path></Hijack>");
    ASSERT_EQ("0", World::status(response)) << response;
    const std::vector<std::string> calls = world.dump("log", "log ");
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& line) {
        return line.find(" op=XSTAT ") != std::string::npos && line.find("/src/a.c") != std::string::npos &&
               line.find(" status=0 ") != std::string::npos;
    })) << ::testing::PrintToString(calls);
    EXPECT_EQ("19", mtype_of(stat("src/a.c")));
    EXPECT_EQ("int a;\n", cat("src/a.c"));
    EXPECT_EQ(Names{"/proj/src/a.c"}, aggregated("HIJACKS"));

    // Edited through the driver: the hijacked copy holds the new text.
    ASSERT_EQ("", rm("src/a.c"));
    ASSERT_EQ("", write("src/a.c", "hijacked edit\n"));
    EXPECT_EQ("hijacked edit\n", cat("src/a.c"));
    EXPECT_EQ(Names{"/proj/src/a.c"}, aggregated("HIJACKS"));

    // A restore of the path, not keeping hijacks, brings the VOB's version back.
    world.invalidations();
    response = world.request(
        "<Restore version=\"1\" tx-id=\"8\"><restore-flags master=\"server\" hijack-treatment=\"overwrite\"/>"
        "<repair-paths><path>proj/src/a.c</path></repair-paths></Restore>");
    ASSERT_EQ("0", World::status(response)) << response;
    const std::string log = World::finished_log(child_of(response, "log-file"));
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_RESTORE_PATH, "proj/src/a.c"))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_FALSE(world.invalidations().empty());
    EXPECT_TRUE(aggregated("HIJACKS").empty());
    EXPECT_EQ("6", mtype_of(stat("src/a.c")));
    EXPECT_EQ("int a;\n", cat("src/a.c"));

    // Hijacked and unhijacked: the copy stays a plain view-private file
    // until removed, then the VOB's version shows again.
    response = world.request("<Hijack version=\"1\" tx-id=\"3\"><path>/proj/src/b.c</path></Hijack>");
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_EQ(Names{"/proj/src/b.c"}, aggregated("HIJACKS"));
    response = world.request("<Unhijack version=\"1\" tx-id=\"4\"><path>/proj/src/b.c</path></Unhijack>");
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_TRUE(aggregated("HIJACKS").empty());
    ASSERT_EQ("", rm("src/b.c"));
    EXPECT_EQ("6", mtype_of(stat("src/b.c")));
    EXPECT_EQ("int b;\n", cat("src/b.c"));

    // The client checked "src/n.c" out on the server, from the version of
    // "src/b.c": the view gets a writable copy of it.
    const std::string base = world.version_of("src/b.c");
    response =
        world.request("<Checkout version=\"1\" tx-id=\"7\"><path>/proj/src/n.c</path><replica-uuid>" + world.replica() +
                      "</replica-uuid><co-ver-oid>" + base + "</co-ver-oid><co-flags/></Checkout>");
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_EQ("int b;\n", cat("src/n.c"));
    EXPECT_EQ("19", mtype_of(stat("src/n.c")));
    EXPECT_EQ(1u, world.cltxt_gets("src/b.c", 0));

    // Edited through the driver, then checked in: the server holds the new
    // version, and the agent adopts the edited text as its cleartext.
    ASSERT_EQ("", rm("src/n.c"));
    ASSERT_EQ("", write("src/n.c", "checked in text\n"));
    ASSERT_TRUE(world.restart_server(std::string(k_small_vob) + "file /proj src/n.c checked in text\\n\n"));
    const std::string made = world.version_of("src/n.c");
    ASSERT_FALSE(made.empty());
    world.invalidations();
    response = world.request("<Checkin version=\"1\" tx-id=\"8\"><path>/proj/src/n.c</path><replica-uuid>" +
                             world.replica() + "</replica-uuid><new-ver-oid>" + made + "</new-ver-oid></Checkin>");
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_TRUE(has(world.invalidations(), "n.c"));
    // "src" was read for the view's generation: the new name in it shows
    // once an update brings the view to the server's.
    std::string update_log;
    response = world.update(&update_log);
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_NE(std::string::npos, update_log.find("/proj/src/n.c")) << update_log;
    const std::string checked_in = stat("src/n.c");
    EXPECT_EQ("6", mtype_of(checked_in)) << checked_in;
    EXPECT_NE(std::string::npos, checked_in.find(" obj=" + made + " ")) << checked_in;
    EXPECT_EQ("checked in text\n", cat("src/n.c"));
    EXPECT_EQ(0u, world.cltxt_gets("src/n.c", 0));
    EXPECT_EQ((Names{"a.c", "b.c", "n.c"}), world.listed(world.view_path("src")));
}

}  // namespace

// A remote server that stops sending, or trickles, in the middle of a view's
// update, as a person using the view meets it: tavod, the fake remote server
// slowing only the update stream, and a real kesto_agent. The update ends
// with a status in its log and the agent keeps serving; EndView ends the
// agent at once, however long the server would hold the stream.
#include <gtest/gtest.h>

#include <string>

#include "testing/e2e/test/e2e_world_util.h"

using e2e_testing::child_of;
using e2e_testing::log_line;
using e2e_testing::Scoped_Env;
using e2e_testing::World;

namespace {

constexpr char k_uuid[] = "8d2f4b6a1c3e4f5a9b7c0d1e2f3a4b5c";
constexpr char k_tag[] = "stalls_view";
constexpr char k_vob[] = "/proj";
constexpr char k_update[] = "<Update version=\"1\" tx-id=\"3\"/>";

// The default scope streams the VOB.
constexpr char k_scenario[] = "vob /proj\nfile /proj top.c int top;\\n\nscope Automatic /proj\n";

// The server program's arguments that shape the update stream alone.
std::vector<std::string> on_the_stream(std::vector<std::string> args) {
    args.insert(args.begin(), {"--shape-call", "Kesto_Torv::syncfetch_rpc"});
    return args;
}

// One byte every 2 seconds: the update is answered when the low-speed limit
// (brought down to a second) ends the stream, and its log says why.
TEST(SystemStalls, AnUpdateWhoseStreamTricklesEndsWithAStatus) {
    Scoped_Env time("TORV_HTTP_LOW_SPEED_TIME", "1");
    World world(k_uuid, k_tag);
    ASSERT_EQ("", world.start(k_scenario, k_vob, on_the_stream({"--block-size", "1", "--block-pause", "2000"})));

    const std::string response = world.request(k_update, 60000);
    ASSERT_EQ("0", World::status(response)) << response;
    const std::string log = World::finished_log(child_of(response, "log-file"));
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED))) << log;
    EXPECT_NE(std::string::npos, log.find("Operation too slow")) << log;

    // The agent serves on.
    const std::string spec = world.request("<GetConfigSpec version=\"1\" tx-id=\"4\"/>");
    EXPECT_EQ("0", World::status(spec)) << spec;
    EXPECT_EQ("", world.end_view());
    EXPECT_EQ("", world.sanitizer_reports());
}

// The stream stops after its first parts and the server holds the
// connection: EndView ends the agent at once, not at the low-speed limit's
// two minutes, and the update's log says it failed.
TEST(SystemStalls, EndViewDuringAStalledUpdateEndsTheAgent) {
    World world(k_uuid, k_tag);
    ASSERT_EQ("", world.start(k_scenario, k_vob, on_the_stream({"--stall-after", "300"})));

    const std::string response = world.request(k_update);
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_EQ("", world.end_view());
    const std::string log = World::finished_log(child_of(response, "log-file"));
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED))) << log;
    EXPECT_EQ("", world.sanitizer_reports());
}

}  // namespace

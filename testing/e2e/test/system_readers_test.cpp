// Readers during whole-view updates, as people using a view meet them: while
// an update gives the files of several directories new versions, readers
// list the directories and stat their files through the driver. Once the
// update has ended Succeeded, every file shows its new version, whatever the
// readers asked between. tavod, the fake remote server (restarted with the
// new versions before each update, its stream slowed so that it lasts) and a
// real kesto_agent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/test/e2e_world_util.h"

using e2e_testing::child_of;
using e2e_testing::log_line;
using e2e_testing::obj_of;
using e2e_testing::World;

namespace {

constexpr char k_uuid[] = "5e1a7c3b9d2f4a6e8b0c1d2e3f4a5b6c";
constexpr char k_tag[] = "readers_view";
constexpr char k_vob[] = "/proj";
constexpr int k_dirs = 4;
constexpr int k_files = 10;
constexpr int k_readers = 6;
constexpr int k_rounds = 6;

// The server program's arguments: the update stream comes in small blocks,
// so that the readers' requests fall between its elements.
std::vector<std::string> stream_in_blocks() {
    return {"--shape-call", "Kesto_Torv::syncfetch_rpc", "--block-size", "1024", "--block-pause", "2"};
}

std::string dir_name(int d) { return "d" + std::to_string(d); }
std::string file_name(int d, int f) { return dir_name(d) + "/f" + std::to_string(f) + ".c"; }

// The files' text in a round: its length changes from one round to the next.
std::string text_of(int round) { return "round " + std::to_string(round) + std::string(round % 2 + 1, '+'); }

std::string files_at(int round) {
    std::string lines;
    for (int d = 0; d < k_dirs; ++d)
        for (int f = 0; f < k_files; ++f) lines += "file /proj " + file_name(d, f) + " " + text_of(round) + "\\n\n";
    return lines;
}

std::string first_scenario() {
    std::string text = "vob /proj\n";
    for (int d = 0; d < k_dirs; ++d) text += "dir /proj " + dir_name(d) + "\n";
    return text + files_at(0) + "elemrules element * /main/LATEST\nscope Automatic /proj\n";
}

class SystemReaders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ("", world.start(scenario, k_vob, stream_in_blocks()));
        ASSERT_EQ("0", World::status(world.update()));
    }
    void TearDown() override {
        EXPECT_EQ("", world.end_view());
        EXPECT_EQ("", world.sanitizer_reports());
    }

    std::string stat(const std::string& in_vob) { return world.ctl({"stat", world.view_path(in_vob)}); }

    std::string scenario = first_scenario();
    World world{k_uuid, k_tag};
};

// Six readers list every directory and stat its files for as long as each
// update runs; afterwards no file shows the version it had before.
TEST_F(SystemReaders, AReaderDuringAnUpdateLeavesNoOldVersionCached) {
    int stale_rounds = 0;
    for (int round = 1; round <= k_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scenario += files_at(round);
        ASSERT_TRUE(world.restart_server(scenario));
        // One call alone first: the server's restart ended the agent's
        // session, and the update's calls need not race the new login.
        ASSERT_EQ("0", World::status(world.request("<GetConfigSpec version=\"1\" tx-id=\"4\"/>")));

        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < k_readers; ++r) {
            readers.emplace_back([&, r] {
                while (!done) {
                    for (int i = 0; i < k_dirs && !done; ++i) {
                        const int d = (i + r) % k_dirs;
                        world.ctl({"ls", world.view_path(dir_name(d))});
                        for (int f = r % 2; f < k_files; f += 2) stat(file_name(d, f));
                    }
                }
            });
        }
        std::string log;
        const std::string response = world.update(&log);
        done = true;
        for (std::thread& reader : readers) reader.join();
        ASSERT_EQ("0", World::status(response)) << response;
        ASSERT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;

        std::vector<std::string> stale;
        std::string read;
        for (int d = 0; d < k_dirs; ++d) {
            for (int f = 0; f < k_files; ++f) {
                const std::string shown = stat(file_name(d, f));
                if (obj_of(shown) == world.version_of(file_name(d, f))) continue;
                stale.push_back(shown);
                if (read.empty()) read = world.ctl({"cat", world.view_path(file_name(d, f))});
            }
        }
        EXPECT_TRUE(stale.empty()) << ::testing::PrintToString(stale) << read;
        if (!stale.empty()) ++stale_rounds;
    }
    printf("%d of %d rounds left an old version cached\n", stale_rounds, k_rounds);
}

}  // namespace

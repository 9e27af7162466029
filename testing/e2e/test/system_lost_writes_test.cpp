// A write of the view database that does not reach the disk, as a person
// using the view meets it: tavod, the fake remote server and kesto_agent
// whose view database's syncs fail on command
// (testing/agent/kesto_agent_faults.cpp). Once a sync of its files failed,
// the kernel has let go of what it could not write, and the view database
// refuses every write: the agent ends, and its next start repairs the
// database. A start that loses a write fails with 1022 and says what did
// not reach the disk.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_update_log_format.h"
#include "lib/tbs/tbs_status.h"
#include "testing/e2e/test/e2e_world_util.h"

using e2e_testing::child_of;
using e2e_testing::Scoped_Env;
using e2e_testing::World;
using orvel_testing::Agent_Process;
using tavod_harness::slurp;

namespace fs = std::filesystem;

namespace {

constexpr char k_uuid[] = "5b1d7f3a9c2e4b6d8f0a1c3e5b7d9f2a";
constexpr char k_tag[] = "lost_view";
// Exit status 4: a write of the view database did not reach the disk.
constexpr int k_exit_lost = 4;
// What the engine says when a failure inside a commit's window ends the
// process: the next start completes the commit from its log.
constexpr char k_commit_window[] = "recdb error during commit, exiting";

class SystemLostWrites : public ::testing::Test {
protected:
    SystemLostWrites() { world.harness().set_agent_program("kesto_agent_faults"); }

    void TearDown() override {
        if (agent && agent->running()) {
            const std::string response = world.request("<EndView version=\"1\" tx-id=\"99\"/>");
            EXPECT_EQ("0", World::status(response)) << response;
            EXPECT_EQ(0, agent->wait());
        }
        EXPECT_EQ("", world.sanitizer_reports());
    }

    // The faults layer's next command.
    void plan(const std::string& command) {
        std::remove(fired_path().c_str());
        const std::string next = plan_path + ".new";
        std::ofstream(next) << command << "\n";
        ASSERT_EQ(0, std::rename(next.c_str(), plan_path.c_str()));
    }
    std::string fired_path() const { return plan_path + ".fired"; }
    std::string fired() const { return slurp(fired_path()); }

    // A view loaded by an update, with a view-private file.
    void make_view(const std::vector<std::string>& server_args = {}) {
        ASSERT_EQ("", world.start(e2e_testing::k_small_vob, "/proj", server_args));
        std::string log;
        ASSERT_EQ("0", World::status(world.update(&log)));
        ASSERT_NE(std::string::npos, log.find(e2e_testing::log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
        ASSERT_EQ("", world.tavoctl({"write", world.view_path("notes.txt"), world.local_file("made in the view\n")}));
    }

    std::string kxa_log() const { return slurp(world.storage() + "/log/kxa.log"); }

    World world{k_uuid, k_tag};
    const std::string plan_path = world.harness().path("plan");
    Scoped_Env faults{"ORVEL_FAULT_PLAN", plan_path};
    // An agent the test started itself.
    std::unique_ptr<Agent_Process> agent;
};

// The storage a start begins on.
enum class Begun { new_view, ended_well, killed };

struct StartCase {
    const char* name;
    Begun begun;
    bool forced;  // every commit forced to disk (TORVANE_ZFS_OPTIMIZATION)
};

void PrintTo(const StartCase& start, std::ostream* out) { *out << start.name; }

class LostAtEachSync : public SystemLostWrites, public ::testing::WithParamInterface<StartCase> {
protected:
    // The storage a start of the case begins on, saved ("" for a new view).
    std::string prepare(Begun begun) {
        if (begun == Begun::new_view) return "";
        make_view();
        if (HasFatalFailure()) return "";
        EXPECT_TRUE(world.agent()->signal(SIGKILL));
        EXPECT_EQ(128 + SIGKILL, world.agent()->wait());
        if (begun == Begun::ended_well) {
            std::string response;
            agent = world.harness().start_agent(world.storage(), world.harness().startview_request(), &response);
            EXPECT_EQ("0", World::status(response)) << response;
            response = world.request("<EndView version=\"1\" tx-id=\"8\"/>");
            EXPECT_EQ("0", World::status(response)) << response;
            EXPECT_EQ(0, agent->wait());
        }
        const std::string saved = world.harness().path("saved");
        fs::copy(world.storage(), saved, fs::copy_options::recursive);
        return saved;
    }
};

// Every sync of the view database's files that a start makes, failed in
// turn, for each kind of start: the making of a new view, the start of a
// view that ended well, and the start of a view whose agent was killed,
// which repairs the database by a dump and a reload. With every commit
// forced to disk (TORVANE_ZFS_OPTIMIZATION) a start makes the syncs it makes
// by default and one more for each of its write transactions: so the first
// two are walked; the repair is walked as it runs by default, the commit of
// its load being the one write transaction forcing would add (its other
// transactions are those of the start of a view that ended well). The start
// fails with 1022, its answer says which write did not reach the disk (so
// does the view log of a view that stays), and the agent exits with status
// 4; or, for a sync inside a commit's window, the engine ends the process,
// and the next start completes the commit from its log. A start that meets
// no failure succeeds.
TEST_P(LostAtEachSync, FailsTheStart) {
    const std::string saved = prepare(GetParam().begun);
    if (saved.empty()) ASSERT_TRUE(world.harness().start(e2e_testing::k_small_vob));
    ASSERT_FALSE(HasFailure());
    const std::string storage = world.storage();
    std::unique_ptr<Scoped_Env> forced;
    if (GetParam().forced) forced = std::make_unique<Scoped_Env>("TORVANE_ZFS_OPTIMIZATION", "1");
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("failing sync " + std::to_string(nth));
        ASSERT_LT(nth, 100) << "the starts never got past the failing sync";
        fs::remove_all(storage);
        if (!saved.empty()) fs::copy(saved, storage, fs::copy_options::recursive);
        plan("fsync " + std::to_string(nth));
        const size_t said = slurp(storage + ".stderr").size();
        std::string response;
        agent = world.harness().start_agent(
            storage,
            saved.empty() ? world.harness().mkview_request(k_uuid, k_tag, world.harness().path("cache"))
                          : world.harness().startview_request(),
            &response);
        if (fired().empty()) {
            // Every kind of start syncs something: a walk that fails none
            // walked nothing.
            EXPECT_LT(1, nth) << "no sync of the start failed";
            ASSERT_EQ("0", World::status(response)) << response;
            response = world.request("<EndView version=\"1\" tx-id=\"9\"/>");
            EXPECT_EQ("0", World::status(response)) << response;
            EXPECT_EQ(0, agent->wait());
            break;
        }
        const int exit = agent->wait();
        if (exit == 128 + SIGABRT) {
            EXPECT_EQ("", response);
            EXPECT_NE(std::string::npos, slurp(storage + ".stderr").find(k_commit_window, said)) << fired();
            continue;
        }
        EXPECT_EQ(std::to_string(TBS_ST_VIEWDB_NEEDS_RECOVERY), World::status(response)) << response << fired();
        const std::string why = child_of(response, "status-message");
        EXPECT_NE(std::string::npos, why.find(std::strerror(EIO))) << response << fired();
        EXPECT_EQ(k_exit_lost, exit) << fired();
        if (!saved.empty() && !why.empty()) {
            EXPECT_NE(std::string::npos, kxa_log().find(why.substr(0, why.find('\n')))) << kxa_log();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, LostAtEachSync,
                         ::testing::Values(StartCase{"a_new_view", Begun::new_view, true},
                                           StartCase{"a_view_that_ended_well", Begun::ended_well, true},
                                           StartCase{"a_view_whose_agent_was_killed", Begun::killed, false}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// The server stops sending an update's stream after its first parts and
// holds the connection; meanwhile an application writes a file of the view,
// and the quiet sync that follows on the event loop (10 to 20 seconds
// later) fails: the write did not reach the disk. The agent ends at once, as
// EndView ends it, not at the low-speed limit's two minutes: the update's
// log holds its trailer, the view log the record, and the exit status says
// why.
TEST_F(SystemLostWrites, AWriteLostWhileAnUpdateStallsEndsTheAgent) {
    ASSERT_EQ("", world.start(e2e_testing::k_small_vob, "/proj",
                              {"--shape-call", "Kesto_Torv::syncfetch_rpc", "--stall-after", "300"}));
    const std::string response = world.request("<Update version=\"1\" tx-id=\"3\"/>");
    ASSERT_EQ("0", World::status(response)) << response;

    plan("fsync 1");
    EXPECT_EQ("", world.tavoctl({"write", world.view_path("notes.txt"), world.local_file("made in the view\n")}));
    // No time is measured: the bound only ends a case that fails, and lies
    // well under the low-speed limit.
    EXPECT_EQ(k_exit_lost, world.agent()->wait(std::chrono::seconds(60))) << fired();
    const std::string log = World::finished_log(child_of(response, "log-file"));
    EXPECT_NE(std::string::npos, log.find(e2e_testing::log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED))) << log;
    EXPECT_NE(std::string::npos, kxa_log().find("A write of the view database did not reach the disk")) << kxa_log();
}

}  // namespace

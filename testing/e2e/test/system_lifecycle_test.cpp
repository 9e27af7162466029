// The whole system end to end over a view's life: the stand-in driver
// (tavod, asking the view's agent for the attributes of its paths), the fake
// remote server and kesto_agent as child processes, spoken to as a client
// tool (requests over the pipes) and an application on the driver (tavoctl's
// stat, ls, cat and write) would. The view is ended and started again online
// and offline, disconnected and connected, and its agent is killed during an
// update; each story is checked by what the driver serves, what the server
// was asked and what the logs say.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/test/kxa_dump_test_util.h"
#include "testing/agent/agent_e2e.h"
#include "testing/e2e/test/e2e_world_util.h"

using namespace orvel_testing::agent_e2e;

namespace {

constexpr char k_uuid[] = "3c9e1f7a5b2d4c8e9a0b1c2d3e4f5a6b";
constexpr char k_tag[] = "life_view";
constexpr char k_offline_text[] = "Client is disconnected from the server.\n";
constexpr int k_offline = 20033;
// An update log's trailer line of a success.
const std::string k_succeeded = "\n" + e2e_testing::log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED);

// Waits (bounded, 100 ms steps) until done() holds; whether it did.
template <typename Done>
bool eventually(Done done, int tries = 100) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Whether an update log ends in success; the log when it does not.
::testing::AssertionResult succeeded(const std::string& log) {
    if (log.find(k_succeeded) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the log:\n" << log;
}

// Whether the process waits in a read of its standard input (the system
// call it is in: number 0, read, on descriptor 0).
bool reading_input(pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/syscall").rfind("0 0x0 ", 0) == 0; }

class SystemLifecycle : public ::testing::Test {
protected:
    // The agents' standard error (all starts on the storage append to one
    // file) holds no sanitizer report.
    void TearDown() override {
        if (agent && agent->running()) {
            const std::string response = request("<EndView version=\"1\" tx-id=\"99\"/>");
            EXPECT_EQ(0, status_of(response)) << response;
            EXPECT_EQ(0, agent->wait());
        }
        const std::string errors = slurp(storage + ".stderr");
        EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
    }

    // The driver, the server and a new view with /proj mounted, whose paths
    // the driver asks the agent about.
    void make_view(const std::vector<std::string>& server_args = {}) {
        ASSERT_TRUE(harness.start_with(scenario, server_args));
        std::string response;
        agent = harness.start_agent(storage, harness.mkview_request(k_uuid, k_tag, cache), &response);
        ASSERT_EQ(0, status_of(response)) << response << slurp(storage + ".stderr");
        response =
            request("<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">/proj</vob-tag></MountVob>");
        ASSERT_EQ(0, status_of(response)) << response;
        live_xstat();
    }

    void live_xstat() { harness.driver().ok({"xstat-live", k_tag, "on"}); }

    // StartView ("true" or "false" online): the response's status; the
    // agent serves clients when it is 0.
    int start_view(const std::string& online) {
        std::string response;
        agent = harness.start_agent(storage, harness.startview_request(online), &response);
        const int status = status_of(response);
        if (status == 0) live_xstat();
        EXPECT_EQ(0, status) << response << slurp(storage + ".stderr");
        return status;
    }

    // EndView: the agent answers, exits 0 and the driver forgets the view.
    void end_view() {
        const std::string response = request("<EndView version=\"1\" tx-id=\"8\"/>");
        EXPECT_EQ(0, status_of(response)) << response;
        EXPECT_EQ(0, agent->wait());
        EXPECT_FALSE(registered());
    }

    bool registered() {
        return !lines(harness.driver().ok({"dump", "view"}), "view tag=" + std::string(k_tag)).empty();
    }
    bool mounted(const std::string& vob) {
        for (const std::string& line : lines(harness.driver().ok({"dump", "mount"}), "mount "))
            if (line.find("vob=" + vob) != std::string::npos) return true;
        return false;
    }

    // A client request over the pipes: the response document ("" on failure).
    std::string request(const std::string& document) {
        PipeClient client(k_uuid, 10000);
        if (client.connect(std::to_string(++connection)) != 0 || client.send_request(document) != 0) return "";
        std::string response;
        return client.read_response(&response) == 0 ? response : "";
    }

    // The server's log lines holding text, waiting (bounded) for want of them.
    size_t server_calls(const std::string& text, size_t want) { return harness.server_log_lines(text, want).size(); }

    // Every request the server answered so far.
    size_t server_requests() { return server_calls(" /kesto", 0); }

    // The log at path once it holds its trailer (bounded).
    static std::string finished_log(const std::string& path) {
        std::string log;
        eventually([&] { return (log = slurp(path)).find(std::string("\n") + KXA_ULOG_STATUS) != std::string::npos; },
                   200);
        return log;
    }

    // An Update run to its end: its log ("" when it was refused).
    std::string update() {
        const std::string response = request("<Update version=\"1\" tx-id=\"3\"/>");
        EXPECT_EQ(0, status_of(response)) << response;
        if (status_of(response) != 0) return "";
        return finished_log(child_of(response, "log-file"));
    }

    // tavoctl's output, or "error " and its error text.
    static std::string ctl(const std::vector<std::string>& args) {
        const tavod_harness::run_result r = tavod_harness::run("tavoctl", args);
        return r.status == 0 ? r.out : "error " + r.err;
    }
    std::string cat(const std::string& in_vob) { return ctl({"cat", view_path(in_vob)}); }
    std::string view_path(const std::string& in_vob) const { return "/view/" + std::string(k_tag) + "/proj/" + in_vob; }

    // Writes a view-private file through the driver.
    void write_private(const std::string& in_vob, const std::string& text) {
        const std::string local = harness.dir() + "/local_" + std::to_string(++locals);
        std::ofstream(local) << text;
        ASSERT_EQ("", ctl({"write", view_path(in_vob), local}));
    }

    // What the loaded VOB and a view-private file look like through the driver.
    void expect_served(const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(registered());
        EXPECT_TRUE(mounted("/proj"));
        EXPECT_EQ("int top;\n", cat("top.c"));
        EXPECT_EQ("int a;\n", cat("src/a.c"));
        EXPECT_EQ("made in the view\n", cat("notes.txt"));
        const std::string stat = ctl({"stat", view_path("notes.txt")});
        EXPECT_NE(std::string::npos, stat.find(" mtype=19 ")) << stat;  // view-private
        const std::string listing = ctl({"ls", "/view/" + std::string(k_tag) + "/proj"});
        EXPECT_NE(std::string::npos, listing.find(" src\n")) << listing;
        EXPECT_NE(std::string::npos, listing.find(" top.c\n")) << listing;
        EXPECT_NE(std::string::npos, listing.find(" notes.txt\n")) << listing;
    }

    std::string kxa_log() { return slurp(storage + "/log/kxa.log"); }

    std::string scenario = k_streamed_vob;
    Agent_Harness harness;
    std::string storage = harness.path("view1");
    std::string cache = harness.path("cache1");
    std::unique_ptr<Agent_Process> agent;
    int connection = 3000;
    int locals = 0;
};

TEST_F(SystemLifecycle, EndAndStartAgainOnlineAndOffline) {
    make_view();
    ASSERT_TRUE(succeeded(update()));
    write_private("notes.txt", "made in the view\n");
    expect_served("made");
    // Both files' cleartext is in the cache.
    const size_t gets = server_calls(k_cltxt, 2);
    ASSERT_EQ(2u, gets);
    end_view();

    // Online again: the recorded VOB mounted, the same files without a
    // fetch, the private file kept.
    const size_t logins = server_calls(k_login, 1);
    ASSERT_EQ(0, start_view("true"));
    expect_served("started online");
    EXPECT_EQ(gets, server_calls(k_cltxt, 0));
    end_view();

    // Offline: the server is not asked for anything; the view is served to
    // the driver, an update answers that the client is disconnected, and the
    // config spec comes from the view's cache.
    const size_t requests = server_requests();
    ASSERT_EQ(0, start_view("false"));
    EXPECT_TRUE(registered());
    EXPECT_TRUE(mounted("/proj"));
    std::string response = request("<Update version=\"1\" tx-id=\"4\"/>");
    EXPECT_EQ(k_offline, status_of(response)) << response;
    EXPECT_EQ(k_offline_text, child_of(response, "status-message"));
    response = request("<GetConfigSpec version=\"1\" tx-id=\"5\"/>");
    EXPECT_EQ(0, status_of(response)) << response;
    EXPECT_EQ("element * /main/LATEST", child_of(response, "element-rules")) << response;
    end_view();
    EXPECT_EQ(requests, server_requests()) << slurp(harness.dir() + "/server.log");

    // Online once more: a login, and an update from the generation the
    // server announced.
    ASSERT_EQ(0, start_view("true"));
    EXPECT_LT(logins, server_calls(k_login, logins + 1));
    EXPECT_TRUE(succeeded(update()));
    const std::vector<std::string> syncs = harness.server_log_lines(k_fetch, 2);
    ASSERT_EQ(2u, syncs.size());
    EXPECT_NE(std::string::npos, syncs[1].find("ViewGn=2")) << syncs[1];
    expect_served("online again");
}

// A view started offline serves the driver what was loaded and cached
// before: the update and the driver's online reads stored every object for
// the view's generation, so none needs the server again.
TEST_F(SystemLifecycle, LoadedFilesAreServedOffline) {
    make_view();
    ASSERT_TRUE(succeeded(update()));
    write_private("notes.txt", "made in the view\n");
    expect_served("made");
    end_view();
    const size_t requests = server_requests();
    ASSERT_EQ(0, start_view("false"));
    expect_served("started offline");
    EXPECT_EQ(requests, server_requests()) << slurp(harness.dir() + "/server.log");
}

TEST_F(SystemLifecycle, DisconnectAndConnect) {
    make_view();
    ASSERT_TRUE(succeeded(update()));
    write_private("notes.txt", "made in the view\n");

    std::string response = request("<Disconnect version=\"1\" tx-id=\"10\"/>");
    ASSERT_EQ(0, status_of(response)) << response;
    EXPECT_EQ(1u, server_calls(k_logout, 1));
    // The log is written in order: every login before the logout is in it.
    const size_t logins = server_calls(k_login, 1);
    const size_t requests = server_requests();

    // What needs the server answers offline, and nothing reaches it; the
    // config spec comes from the view's cache.
    for (const char* needs_server :
         {"<Update version=\"1\" tx-id=\"11\"/>",
          "<Restore version=\"1\" tx-id=\"12\"><restore-flags master=\"server\"/></Restore>"}) {
        response = request(needs_server);
        EXPECT_EQ(k_offline, status_of(response)) << needs_server << response;
        EXPECT_EQ(k_offline_text, child_of(response, "status-message")) << needs_server;
    }
    response = request("<GetConfigSpec version=\"1\" tx-id=\"5\"/>");
    EXPECT_EQ(0, status_of(response)) << response;
    EXPECT_EQ("element * /main/LATEST", child_of(response, "element-rules")) << response;
    expect_served("disconnected");
    EXPECT_EQ(requests, server_requests()) << slurp(harness.dir() + "/server.log");

    response = request("<Connect version=\"1\" tx-id=\"13\">" + harness.server_element() + "</Connect>");
    ASSERT_EQ(0, status_of(response)) << response;
    EXPECT_EQ(logins + 1, server_calls(k_login, logins + 1));
    EXPECT_TRUE(succeeded(update()));
    EXPECT_EQ(2u, server_calls(k_fetch, 2));
    expect_served("connected again");
}

// A whole-view restore answers while the cleartext fetches it queued go on;
// an update started at once streams the VOB again, longer than those fetches
// take. The view still ends when asked.
TEST_F(SystemLifecycle, AViewRestoredThenUpdatedEnds) {
    // Nothing is fetched before the restore, so that it queues every file,
    // and each file's text takes many of the server's blocks.
    constexpr int k_files = 24;
    const std::string text(8000, 't');
    for (int i = 0; i < k_files; ++i) scenario += "file /proj big/f" + std::to_string(i) + ".c " + text + "\n";
    make_view({"--block-size", "512", "--block-pause", "20"});

    std::string response = request("<Restore version=\"1\" tx-id=\"4\"><restore-flags master=\"server\"/></Restore>");
    ASSERT_EQ(0, status_of(response)) << response;
    const std::string restore_log = child_of(response, "log-file");
    const std::string log = update();
    EXPECT_TRUE(succeeded(log));
    EXPECT_TRUE(succeeded(finished_log(restore_log)));
    EXPECT_EQ(size_t{k_files} + 2, server_calls(k_cltxt, k_files + 2));

    end_view();
}

// Client tools make the same view at the same moment: one MkView makes it,
// every other is refused, and the view made is whole and serves.
TEST_F(SystemLifecycle, MakesOfOneStorageAtOnce) {
    ASSERT_TRUE(harness.start(scenario));
    constexpr int k_rounds = 5;
    constexpr int k_agents = 6;
    for (int round = 0; round < k_rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string where = harness.path("made" + std::to_string(round));
        const std::string framed = orvel_testing::frame_request(
            harness.mkview_request(k_uuid, k_tag, harness.path("cache_made" + std::to_string(round))));
        Agent_Process agents[k_agents];
        for (Agent_Process& one : agents) ASSERT_TRUE(one.start({where}, where + ".stderr"));
        // Each reads its request to the end of its input: with all waiting
        // there, they go on at once.
        for (Agent_Process& one : agents) ASSERT_TRUE(eventually([&] { return reading_input(one.pid()); }));
        for (Agent_Process& one : agents) one.write_input(framed);
        Agent_Process* made = nullptr;
        for (Agent_Process& one : agents) {
            std::string answer;
            one.read_response(&answer);
            const int status = status_of(answer);
            if (status == 0 && made == nullptr) {
                made = &one;
                continue;
            }
            EXPECT_TRUE(status == KXA_ST_VIEW_EXISTS || status == 3) << answer;
            EXPECT_EQ(2, one.wait());
        }
        ASSERT_NE(nullptr, made) << slurp(where + ".stderr");

        // The view made keeps its storage whole and is served to its end.
        EXPECT_TRUE(std::filesystem::exists(where + "/.kesto"));
        EXPECT_TRUE(std::filesystem::exists(where + "/.pid"));
        const std::string response = request("<GetConfigSpec version=\"1\" tx-id=\"5\"/>");
        EXPECT_EQ(0, status_of(response)) << response;
        EXPECT_EQ(0, status_of(request("<EndView version=\"1\" tx-id=\"6\"/>")));
        EXPECT_EQ(0, made->wait());
        EXPECT_TRUE(std::filesystem::exists(where + "/.kesto"));
        const std::string errors = slurp(where + ".stderr");
        EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
    }
}

// Every reply of the server comes in small blocks, and the second update
// streams many elements: it is still streaming when the agent is killed.
TEST_F(SystemLifecycle, ACrashDuringAnUpdateIsRepairedAtTheNextStart) {
    make_view({"--block-size", "256", "--block-pause", "20"});
    ASSERT_TRUE(succeeded(update()));
    write_private("notes.txt", "made in the view\n");
    ASSERT_EQ("int top;\n", cat("top.c"));

    constexpr int k_more = 40;
    std::string more = scenario;
    for (int i = 0; i < k_more; ++i) more += "file /proj src/m" + std::to_string(i) + ".c int m;\\n\n";
    ASSERT_TRUE(harness.restart_server(more));

    const std::string response = request("<Update version=\"1\" tx-id=\"5\"/>");
    ASSERT_EQ(0, status_of(response)) << response;
    const std::string log_path = child_of(response, "log-file");
    // The server was asked for the stream; it is in flight.
    ASSERT_LE(2u, server_calls(k_fetch, 2));
    ASSERT_TRUE(agent->signal(SIGKILL));
    EXPECT_EQ(128 + SIGKILL, agent->wait());
    EXPECT_EQ(std::string::npos, slurp(log_path).find(std::string("\n") + KXA_ULOG_STATUS)) << slurp(log_path);
    EXPECT_EQ("m", slurp(storage + "/kesto_db.state").substr(0, 1));

    // The next start dumps the database with the dump tool of the build and
    // loads it again, logging both, and leaves no dump behind.
    const size_t log_size = kxa_log().size();
    ASSERT_EQ(0, start_view("true")) << kxa_log().substr(log_size);
    const std::string log = kxa_log().substr(log_size);
    const std::string recovery = "Recovery needed for DB " + storage + ", auto recovery in progress";
    const size_t needed = log.find(recovery);
    const size_t dumping = log.find("Dumping DB " + storage + "\n");
    const size_t loading = log.find("Loading DB " + storage + "\n");
    const size_t done = log.find("Recovery succeeded for DB " + storage + "\n");
    ASSERT_NE(std::string::npos, needed) << log;
    ASSERT_NE(std::string::npos, dumping) << log;
    ASSERT_NE(std::string::npos, loading) << log;
    ASSERT_NE(std::string::npos, done) << log;
    EXPECT_LT(needed, dumping);
    EXPECT_LT(dumping, loading);
    EXPECT_LT(loading, done);
    EXPECT_EQ(std::string::npos, log.find("Recovery failed")) << log;
    for (const auto& entry : std::filesystem::directory_iterator(storage)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(0u, name.rfind("kesto_db.dump_file", 0)) << name;
        EXPECT_NE(0u, name.rfind("db.dumped", 0)) << name;
    }

    // What was loaded before the crash is served; a new update completes the view.
    EXPECT_TRUE(registered());
    EXPECT_TRUE(mounted("/proj"));
    EXPECT_EQ("int top;\n", cat("top.c"));
    EXPECT_EQ("int a;\n", cat("src/a.c"));
    EXPECT_EQ("made in the view\n", cat("notes.txt"));
    const std::string last = "src/m" + std::to_string(k_more - 1) + ".c";
    const std::string after = update();
    EXPECT_TRUE(succeeded(after));
    EXPECT_NE(std::string::npos, after.find("/proj/" + last + " /main/1 ")) << after;
    EXPECT_EQ("int m;\n", cat(last));
}

// A crash leaves the view database with a version-tree entry that cannot be
// read ("a.c" in src enters a node that holds no version): the next start
// still repairs the database by a dump and a reload, leaving out only that
// entry, which mirrors the server's and comes back from it; the
// view-private file is served as before.
TEST_F(SystemLifecycle, ADamagedVersionEntryIsRepairedAtTheNextStart) {
    make_view();
    ASSERT_NE(std::string::npos, update().find(k_succeeded));
    write_private("notes.txt", "made in the view\n");
    expect_served("made");
    ASSERT_TRUE(agent->signal(SIGKILL));
    EXPECT_EQ(128 + SIGKILL, agent->wait());

    {
        SCOPED_TRACE("damage");
        const std::filesystem::path cwd = std::filesystem::current_path();
        std::filesystem::current_path(storage);
        ASSERT_EQ(0, kxa_db_state_file_open());
        ASSERT_EQ(0, kxa_db_open_db(0, KXA_DB_PAGES));
        kxa_dump_testing::damage_version_entry("a.c", 0x7777);
        kxa_db_close_db();
        kxa_db_state_file_close();
        std::ofstream("kesto_db.state", std::ios::trunc) << "m\n";
        std::filesystem::current_path(cwd);
    }

    const size_t log_size = kxa_log().size();
    ASSERT_EQ(0, start_view("true")) << kxa_log().substr(log_size);
    const std::string log = kxa_log().substr(log_size);
    EXPECT_NE(std::string::npos, log.find("Recovery succeeded for DB " + storage + "\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("Recovery failed")) << log;
    for (const auto& entry : std::filesystem::directory_iterator(storage)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(0u, name.rfind("kesto_db.dump_file", 0)) << name;
        EXPECT_NE(0u, name.rfind("db.dumped", 0)) << name;
    }
    expect_served("repaired");
}

}  // namespace

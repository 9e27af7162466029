// kesto_agent end to end: the real program as a child process with the
// stand-in driver and the fake remote server, spoken to as a client tool
// speaks to it (the framed start-up request on standard input, client
// requests over the pipes) and watched through the driver's state, the view
// storage and the view log.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/kxagent_startup.h"
#include "lib/nt/ntregy.h"
#include "testing/agent/agent_e2e.h"

using namespace orvel_testing::agent_e2e;

namespace {

constexpr char k_uuid[] = "5f0c2a9e7d414b6a9c3e2b8d1f6a0e47";
constexpr char k_tag[] = "e2e_view";

std::vector<std::string> log_records(const std::string& storage) { return lines(slurp(storage + "/log/kxa.log")); }

class KestoAgent : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.start("vob /vobs/src\n")); }
    // The agents' standard error holds no sanitizer report.
    void TearDown() override {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(harness.dir() + "/views", ec)) {
            if (entry.path().extension() != ".stderr") continue;
            const std::string text = slurp(entry.path().string());
            EXPECT_EQ(std::string::npos, text.find("Sanitizer")) << text;
        }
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
    std::string client_request(const std::string& id, const std::string& document) {
        PipeClient client(k_uuid, 10000);
        if (client.connect(id) != 0 || client.send_request(document) != 0) return "";
        std::string response;
        return client.read_response(&response) == 0 ? response : "";
    }

    // The lines of the fake server's log that hold call, waiting (bounded)
    // until there are at least want of them.
    size_t server_calls(const std::string& call, size_t want) { return harness.server_log_lines(call, want).size(); }

    // Whether the agent answers a client: its run has started every thread.
    bool serving(const std::string& id) {
        return status_of(client_request(id, "<GetMountedVobList version=\"1\" tx-id=\"1\"/>")) == 0;
    }

    std::unique_ptr<Agent_Process> start_view(std::string* response) {
        return harness.start_agent(storage, harness.startview_request(), response);
    }

    Agent_Harness harness;
    std::string storage = harness.path("view1");
    std::string cache = harness.path("cache1");
};

TEST_F(KestoAgent, VersionUsageAndHelp) {
    orvel_testing::Agent_Run all = run_agent({"-VerAll"});
    EXPECT_EQ(0, all.status);
    const std::vector<std::string> names = {"kesto_agent",       "rovirizera",    "vuvuzovirid",    "rozevezezavu",
                                            "vevaruzid18a",      "libkestoxdr",   "libqclient",     "libkesto_agent_db",
                                            "libkesto_agent_ns", "liborveltvxml", "liborvelkxagent"};
    std::vector<std::string> got = lines(all.out);
    ASSERT_EQ(names.size(), got.size()) << all.out;
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(0u, got[i].rfind(names[i] + " ", 0)) << got[i];
    EXPECT_EQ("kesto_agent                       8.0.1.8 (Fri Oct 13 22:38:26 2017)", got[0]);

    orvel_testing::Agent_Run ver = run_agent({"-vErSiOn"});
    EXPECT_EQ(0, ver.status);
    EXPECT_EQ(got[0] + "\n", ver.out);

    // The program's name is printed once, before the arguments.
    const std::string usage =
        "<view_storage_location> [-help] [-trace_level 0-5] [-trace_subsystem KXAGENT:KXACLIENT]\n";
    orvel_testing::Agent_Run none = run_agent({});
    EXPECT_EQ(1, none.status);
    EXPECT_EQ("Usage: kesto_agent " + usage + "\n", none.out);

    for (const std::vector<std::string>& args : {std::vector<std::string>{storage, "-bogus"},
                                                 {storage, "-VerAll"},
                                                 {"-trace_level", "3"},
                                                 {storage, "-trace_level"}}) {
        orvel_testing::Agent_Run bad = run_agent(args);
        EXPECT_EQ(1, bad.status) << args.back();
        EXPECT_EQ("usage error\nusage: kesto_agent " + usage + "\n", bad.out) << args.back();
    }

    orvel_testing::Agent_Run help = run_agent({storage, "-help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ("kesto_agent " + usage + "\n", help.out);
    EXPECT_FALSE(std::filesystem::exists(storage));
}

TEST_F(KestoAgent, MakeServeEndAndStartAgain) {
    std::string response;
    auto first = harness.start_agent(storage, harness.mkview_request(k_uuid, k_tag, cache), &response);
    ASSERT_EQ(0, status_of(response)) << response;
    EXPECT_NE(std::string::npos, response.find("<MkView")) << response;
    EXPECT_TRUE(registered());
    EXPECT_TRUE(std::filesystem::exists(storage + "/.pid"));
    EXPECT_FALSE(slurp(storage + "/.config_spec").empty() && !std::filesystem::exists(storage + "/.config_spec"));

    // A client request reaches its operation through the request factory.
    std::string mounted_response = client_request(
        "1001", "<MountVob version=\"1\" tx-id=\"7\"><vob-tag mount-state=\"true\">/vobs/src</vob-tag></MountVob>");
    EXPECT_EQ(0, status_of(mounted_response)) << mounted_response;
    EXPECT_NE(std::string::npos, mounted_response.find("tx-id=\"7\"")) << mounted_response;
    EXPECT_TRUE(mounted("/vobs/src"));

    // Offline and online again: a logout, then a login with the settings given.
    const size_t logins = server_calls(k_login, 1);
    response = client_request("1004", "<Disconnect version=\"1\" tx-id=\"10\"/>");
    EXPECT_EQ(0, status_of(response)) << response;
    EXPECT_EQ(1u, server_calls(k_logout, 1));
    response = client_request("1005", "<Connect version=\"1\" tx-id=\"11\">" + harness.server_element() + "</Connect>");
    EXPECT_EQ(0, status_of(response)) << response;
    EXPECT_EQ(logins + 1, server_calls(k_login, logins + 1));

    // A second agent on the same storage finds the lock held and leaves the
    // first one's registration alone.
    auto second = start_view(&response);
    EXPECT_EQ(3, status_of(response)) << response;
    EXPECT_EQ(2, second->wait());
    EXPECT_TRUE(registered());
    EXPECT_TRUE(mounted("/vobs/src"));

    response = client_request("1002", "<EndView version=\"1\" tx-id=\"8\"/>");
    EXPECT_EQ(0, status_of(response)) << response;
    EXPECT_EQ(0, first->wait());
    EXPECT_FALSE(registered());
    std::vector<std::string> records = log_records(storage);
    ASSERT_GE(records.size(), 2u) << slurp(storage + "/log/kxa.log");
    for (size_t i = records.size() - 2; i < records.size(); ++i) {
        EXPECT_EQ(0u, records[i].rfind("INFO::", 0)) << records[i];
        EXPECT_NE(std::string::npos, records[i].find("::Exiting, status = 0.")) << slurp(storage + "/log/kxa.log");
    }
    EXPECT_FALSE(std::filesystem::exists(storage + "/.pid"));
    const std::string pipes = harness.dir() + "/pipes/" + k_uuid;
    if (std::filesystem::exists(pipes)) {
        EXPECT_TRUE(std::filesystem::is_empty(pipes));
    }
    EXPECT_NE(std::string::npos, slurp(storage + "/.mounted_vobs").find("/vobs/src"));

    // The next start mounts the recorded VOB again; SIGTERM ends it at once.
    auto third = start_view(&response);
    ASSERT_EQ(0, status_of(response)) << response;
    EXPECT_TRUE(registered());
    EXPECT_TRUE(mounted("/vobs/src"));
    ASSERT_TRUE(serving("1006"));
    ASSERT_TRUE(third->signal(SIGTERM));
    EXPECT_EQ(15, third->wait());
    EXPECT_FALSE(registered());
    records = log_records(storage);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(0u, records.back().rfind("WARN::", 0)) << slurp(storage + "/log/kxa.log") << slurp(storage + ".stderr");
    EXPECT_NE(std::string::npos, records.back().find("::Interrupted...exiting.")) << records.back();

    // The end of the session (SIGHUP here) ends it with 2; the database left
    // open is repaired by the start after it.
    auto fourth = start_view(&response);
    ASSERT_EQ(0, status_of(response)) << response;
    ASSERT_TRUE(serving("1007"));
    ASSERT_TRUE(fourth->signal(SIGHUP));
    EXPECT_EQ(2, fourth->wait());
    EXPECT_FALSE(registered());

    auto fifth = start_view(&response);
    ASSERT_EQ(0, status_of(response)) << response;
    response = client_request("1003", "<EndView version=\"1\" tx-id=\"9\"/>");
    EXPECT_EQ(0, status_of(response)) << response;
    EXPECT_EQ(0, fifth->wait());
}

TEST_F(KestoAgent, FailedMakesLeaveNothingBehind) {
    std::filesystem::create_directories(cache);
    std::ofstream(cache + "/somebody_else") << "x";
    std::string response;
    auto agent = harness.start_agent(storage, harness.mkview_request(k_uuid, k_tag, cache), &response);
    EXPECT_EQ(20051, status_of(response)) << response;
    EXPECT_EQ(2, agent->wait());
    EXPECT_FALSE(std::filesystem::exists(storage));
    EXPECT_FALSE(registered());

    agent = harness.start_agent(storage, harness.mkview_request("not-a-uuid", k_tag, harness.path("c2")), &response);
    EXPECT_EQ(20009, status_of(response)) << response;
    EXPECT_EQ(2, agent->wait());
    EXPECT_FALSE(std::filesystem::exists(storage));

    agent = harness.start_agent(storage, harness.mkview_request(k_uuid, k_tag, harness.path("c3"), "wrong"), &response);
    EXPECT_EQ(20034, status_of(response)) << response;
    EXPECT_EQ(2, agent->wait());
    EXPECT_FALSE(std::filesystem::exists(storage));
    EXPECT_FALSE(registered());
}

TEST_F(KestoAgent, MessagesBeforeTheTraceAreHeldForIt) {
    // A product group that does not exist makes the system start-up warn,
    // before the agent has a trace.
    ASSERT_EQ(0, ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "no_such_group_e2e", nullptr));
    std::string response;
    auto agent = harness.start_agent(storage, harness.startview_request(), &response,
                                     {"-trace_level", "1", "-trace_subsystem", "KXAGENT"});
    EXPECT_EQ(20023, status_of(response)) << response;
    EXPECT_EQ(2, agent->wait());
    std::string traces;
    const std::string dir = harness.dir() + "/home/kxagent_trace";
    ASSERT_TRUE(std::filesystem::exists(dir));
    for (const auto& entry : std::filesystem::directory_iterator(dir)) traces += slurp(entry.path().string());
    EXPECT_NE(std::string::npos, traces.find("WARN: ")) << traces;
    EXPECT_NE(std::string::npos, traces.find("no_such_group_e2e")) << traces;
    EXPECT_EQ(std::string::npos, response.find("no_such_group_e2e"));
}

}  // namespace

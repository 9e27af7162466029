// The files of a view storage that kesto_agent writes and reads back at its
// next start, end to end: a view made with a server tag and a cache
// directory of non-ASCII text and blanks inside, a VOB of a non-ASCII tag
// mounted, element rules with tabs and non-ASCII text set, a view-private
// file of such a name written, and the agent killed while its database is
// marked modified. The next start, offline, repairs the database through a
// dump and a reload, and registers, mounts and serves every one of them as
// it was given (kesto_agent, tavod and the fake remote server as child
// processes).
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>
#include <memory>
#include <string>

#include "lib/kxadb/kxa_db.h"
#include "platform/tavod_text.h"
#include "testing/agent/agent_e2e.h"

using namespace orvel_testing::agent_e2e;

namespace {

constexpr char k_uuid[] = "5d2c9a7e3b1f4e6a8c0d2e4f6a8b0c1d";
// Non-ASCII text, a blank inside.
const std::string k_tag = "rec vw\xc3\xa9";
const std::string k_vob = "/pr\xc3\xb3j";
const std::string k_private = "n\xc3\xb3te one.txt";
// The element rules as given, and as the view's cache gives them back: rule
// by rule without the blanks around them, joined by "\r\n" (its carriage
// return a character reference in the response).
const std::string k_rules = "element * /main/LATEST\n\telement\t/pr\xc3\xb3j/x  /main/0 \n";
const std::string k_rules_read = "element * /main/LATEST&#xD;\nelement\t/pr\xc3\xb3j/x  /main/0";

class SystemRecords : public ::testing::Test {
protected:
    void TearDown() override {
        if (agent && agent->running()) {
            request("<EndView version=\"1\" tx-id=\"99\"/>");
            agent->wait();
        }
        const std::string errors = slurp(storage + ".stderr");
        EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
    }

    std::string request(const std::string& document) {
        PipeClient client(k_uuid, 10000);
        if (client.connect(std::to_string(++connection)) != 0 || client.send_request(document) != 0) return "";
        std::string response;
        return client.read_response(&response) == 0 ? response : "";
    }

    static std::string ctl(const std::vector<std::string>& args) {
        const tavod_harness::run_result r = tavod_harness::run("tavoctl", args);
        return r.status == 0 ? r.out : "error " + r.err;
    }

    std::string view_root() const { return "/view/" + k_tag; }

    // The driver's mounts of the view: "<tag> <storage>" each.
    std::vector<std::string> mounts() {
        std::vector<std::string> out;
        for (const std::string& line : lines(harness.driver().ok({"dump", "mount"}), "mount ")) {
            auto f = tavod_harness::fields(line);
            out.push_back(f["vob"] + " " + f["storage"]);
        }
        return out;
    }

    Agent_Harness harness;
    std::string storage = harness.path("view1");
    std::string cache = harness.path("cache \xc3\xa9 one");
    std::unique_ptr<Agent_Process> agent;
    int connection = 5000;
};

TEST_F(SystemRecords, TheNextStartReadsBackWhatWasWritten) {
    ASSERT_TRUE(harness.start("vob " + k_vob + "\ndir " + k_vob +
                              " src\nelemrules element * /main/LATEST\nscope Automatic " + k_vob + "\n"));
    std::string response;
    agent = harness.start_agent(storage, harness.mkview_request(k_uuid, k_tag, cache), &response);
    ASSERT_EQ(0, status_of(response)) << response << slurp(storage + ".stderr");
    response =
        request("<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">" + k_vob + "</vob-tag></MountVob>");
    ASSERT_EQ(0, status_of(response)) << response;
    const std::vector<std::string> mounted = {k_vob + " /vobstore" + k_vob + ".vbs"};
    ASSERT_EQ(mounted, mounts());
    response = request("<SetConfigSpec version=\"1.0\" tx-id=\"3\"><element-rules>" + k_rules +
                       "</element-rules></SetConfigSpec>");
    ASSERT_EQ(0, status_of(response)) << response;
    harness.driver().ok({"xstat-live", k_tag, "on"});
    const std::string local = harness.path("local");
    std::ofstream(local) << "kept\n";
    ASSERT_EQ("", ctl({"write", view_root() + k_vob + "/" + k_private, local}));
    // Killed with the database marked modified: the next start repairs it
    // through a dump and a reload.
    ASSERT_EQ("m\n", slurp(storage + "/kesto_db.state"));
    ASSERT_TRUE(agent->signal(SIGKILL));
    agent->wait();
    agent.reset();

    agent = harness.start_agent(storage, harness.startview_request("false"), &response);
    ASSERT_EQ(0, status_of(response)) << response << slurp(storage + ".stderr");
    harness.driver().ok({"xstat-live", k_tag, "on"});
    const std::string view = harness.driver().ok({"dump", "view"});
    EXPECT_EQ(1u, lines(view, "view tag=" + tavod_text::quote(k_tag) + " ").size()) << view;
    EXPECT_EQ(mounted, mounts());
    const std::string listing = ctl({"ls", view_root() + k_vob});
    EXPECT_NE(std::string::npos, listing.find(" " + tavod_text::quote(k_private) + "\n")) << listing;
    EXPECT_EQ("kept\n", ctl({"cat", view_root() + k_vob + "/" + k_private}));
    response = request("<GetConfigSpec version=\"1\" tx-id=\"5\"/>");
    EXPECT_EQ(0, status_of(response)) << response;
    EXPECT_EQ(k_rules_read, child_of(response, "element-rules")) << response;
    EXPECT_NE(std::string::npos, slurp(storage + "/.kesto").find("\ncltxt-cache-dir=" + cache + "\n"));
    const std::string log = slurp(storage + "/log/kxa.log");
    EXPECT_NE(std::string::npos, log.find("Recovery succeeded for DB " + storage + "\n")) << log;
}

}  // namespace

// kesto_agent end to end on the element operations: the real program as a
// child process with the stand-in driver and the fake remote server, told of
// checkouts, checkins, hijacks and name-space changes over the pipes as a
// client tool tells it, and watched through tavod (its files, the cleartext
// fetches the server logs, and the invalidations in the driver's journal).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/tbs/tbs_uuid.h"
#include "testing/agent/agent_harness.h"
#include "testing/fake_server/fake_scenario_file.h"
#include "testing/pipe_client.h"

using orvel_testing::Agent_Harness;
using orvel_testing::Agent_Process;
using orvel_testing::PipeClient;
using tavod_harness::lines;

namespace {

constexpr char k_uuid[] = "6a1d3b8f0c524e7a8b2c9d4e5f607182";
constexpr char k_tag[] = "co_view";
constexpr char k_vob[] = "/vob";
constexpr char k_bad_request[] = "20021";
// The nil oid in the dotted form.
constexpr char k_nil[] = "00000000.00000000.0000.00:00:00:00:00:00";

// What the server holds: "f.c" is read first; "base.c" holds the version
// that a checkout copies and "g.c" the version a checkin makes; "d/mv.c" is
// moved to "e".
constexpr char k_scenario[] =
    "vob /vob\n"
    "file /vob d/f.c int f;\\n\n"
    "file /vob d/base.c checked out text\\n\n"
    "file /vob d/g.c server text of g\\n\n"
    "file /vob d/mv.c moved\\n\n"
    "dir /vob e\n";

std::string attr_of(const std::string& document, const std::string& name) {
    const std::string key = name + "=\"";
    const size_t at = document.find(key);
    if (at == std::string::npos) return "";
    const size_t end = document.find('"', at + key.size());
    return document.substr(at + key.size(), end - at - key.size());
}

std::string status_of(const std::string& document) { return attr_of(document, "status-code"); }

class KestoAgentCheckout : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.start(k_scenario));
        // The same scenario built here has the same identifiers.
        ASSERT_EQ("", orvel_testing::load_fake_scenario_text(k_scenario, model));
        std::string response;
        agent = harness.start_agent(harness.path("view1"),
                                    harness.mkview_request(k_uuid, k_tag, harness.path("cache1")), &response);
        ASSERT_EQ("0", status_of(response)) << response;
        response = request("<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">" + std::string(k_vob) +
                           "</vob-tag></MountVob>");
        ASSERT_EQ("0", status_of(response)) << response;
        // The driver answers the agent's attribute queries from the view itself.
        harness.driver().ok({"xstat-live", k_tag, "on"});
        const std::string root = ctl({"stat", view_root + k_vob});
        ASSERT_EQ(0u, root.find("dir ")) << root;
    }

    void TearDown() override {
        if (agent && agent->running()) {
            const std::string response = request("<EndView version=\"1\" tx-id=\"99\"/>");
            EXPECT_EQ("0", status_of(response)) << response;
            EXPECT_EQ(0, agent->wait());
        }
        const std::string errors = tavod_harness::slurp(harness.path("view1") + ".stderr");
        EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
    }

    std::string request(const std::string& document) {
        PipeClient client(k_uuid, 10000);
        if (client.connect(std::to_string(++pipe_id)) != 0 || client.send_request(document) != 0) return "";
        std::string response;
        return client.read_response(&response) == 0 ? response : "";
    }

    // tavoctl's output (its error text when it fails).
    std::string ctl(const std::vector<std::string>& args) {
        const tavod_harness::run_result r = tavod_harness::run("tavoctl", args);
        return r.status == 0 ? r.out : "error " + r.err;
    }

    std::string view_path(const std::string& in_vob) const { return view_root + k_vob + "/" + in_vob; }

    std::string version_of(const std::string& in_vob) const {
        return tbs_oid_text(model.find(k_vob, in_vob)->version_oid);
    }
    std::string replica() const { return tbs_uuid_text(model.find_vob(k_vob)->replica_uuid); }

    // Cleartext fetches of a version the server answered so far, waiting
    // (bounded) for want of them.
    size_t gets_of(const std::string& version, size_t want) const {
        // The fetch names the version by its 32 hex digits.
        std::string hex;
        for (char c : version)
            if (c != '.' && c != ':') hex += c;
        return harness.server_log_lines("/cltxt/", want, "/" + hex + "/").size();
    }

    // The lines of the driver's invalidation journal since the last look.
    std::vector<std::string> invalidations() {
        std::vector<std::string> out;
        const std::vector<std::string> journal = lines(harness.driver().ok({"dump", "inval"}), "inval ");
        for (size_t i = seen; i < journal.size(); ++i) out.push_back(journal[i]);
        seen = journal.size();
        return out;
    }
    static bool names(const std::vector<std::string>& journal, const std::string& leaf) {
        for (const std::string& line : journal)
            if (line.find(" name=" + leaf + " ") != std::string::npos ||
                line.find(" name=\"" + leaf + "\" ") != std::string::npos)
                return true;
        return false;
    }

    // Whether the journal drops the element of a directory of the VOB.
    bool holds_element(const std::vector<std::string>& journal, const std::string& in_vob) const {
        const std::string element = " oid=" + tbs_oid_text(model.find(k_vob, in_vob)->element_oid) + " ";
        return std::any_of(journal.begin(), journal.end(),
                           [&](const std::string& line) { return line.find(element) != std::string::npos; });
    }

    std::string checkout(const std::string& in_vob, const std::string& co_ver) const {
        return "<Checkout version=\"1\" tx-id=\"7\"><path>" + std::string(k_vob) + "/" + in_vob +
               "</path><replica-uuid>" + replica() + "</replica-uuid><co-ver-oid>" + co_ver +
               "</co-ver-oid><co-flags/></Checkout>";
    }

    std::string local_file(const std::string& text) {
        const std::string path = harness.dir() + "/local" + std::to_string(++locals);
        std::ofstream(path) << text;
        return path;
    }

    Agent_Harness harness;
    orvel_testing::Fake_Scenario model;
    std::unique_ptr<Agent_Process> agent;
    // The view as tavod serves it (the driver's first root type).
    const std::string view_root = std::string("/view/") + k_tag;
    int pipe_id = 2000;
    int locals = 0;
    size_t seen = 0;
};

TEST_F(KestoAgentCheckout, CheckoutCheckinAndUncheckout) {
    const std::string base = version_of("d/base.c");
    const std::string made = version_of("d/g.c");
    // The server lists no version of "n.c" for the view: the element is
    // checked out, and the checked-out version is copied there.
    std::string response = request(checkout("d/n.c", base));
    ASSERT_EQ("0", status_of(response)) << response;
    EXPECT_EQ(1u, gets_of(base, 1));
    EXPECT_EQ("checked out text\n", ctl({"cat", view_path("d/n.c")}));
    const std::string stat = ctl({"stat", view_path("d/n.c")});
    EXPECT_NE(std::string::npos, stat.find(" mtype=19 ")) << stat;  // view-private
    EXPECT_TRUE(names(invalidations(), "n.c"));

    // Edited, then checked in as the version the server holds for "g.c".
    ASSERT_EQ("", ctl({"rm", view_path("d/n.c")}));
    ASSERT_EQ("", ctl({"write", view_path("d/n.c"), local_file("checked in text\n")}));
    response =
        request("<Checkin version=\"1\" tx-id=\"8\"><path>" + std::string(k_vob) + "/d/n.c</path><replica-uuid>" +
                replica() + "</replica-uuid><new-ver-oid>" + made + "</new-ver-oid></Checkin>");
    ASSERT_EQ("0", status_of(response)) << response;
    EXPECT_TRUE(names(invalidations(), "n.c"));
    // The view-private copy is gone; it is the new version's cleartext now,
    // served without a fetch.
    EXPECT_EQ(0u, ctl({"stat", view_path("d/n.c")}).find("error")) << ctl({"stat", view_path("d/n.c")});
    EXPECT_EQ("checked in text\n", ctl({"cat", view_path("d/g.c")}));
    EXPECT_EQ(0u, gets_of(made, 0));
    EXPECT_EQ(1u, gets_of(base, 0));

    // Checked out again and removed by the client; the server's view selects
    // a version of "n.c" again (the uncheckout), then the agent is told.
    response = request(checkout("d/n.c", base));
    ASSERT_EQ("0", status_of(response)) << response;
    EXPECT_EQ("checked out text\n", ctl({"cat", view_path("d/n.c")}));
    ASSERT_EQ("", ctl({"rm", view_path("d/n.c")}));
    ASSERT_TRUE(harness.restart_server(std::string(k_scenario) + "file /vob d/n.c selected again\\n\n"));
    // "d" was read for the view's generation; the server's view moved on
    // (a config spec set with a forced update), so "d" is asked again.
    response = request(
        "<SetConfigSpec version=\"1.0\" tx-id=\"10\"><element-rules>element * /main/LATEST"
        "</element-rules><load-rules force-update=\"true\"></load-rules></SetConfigSpec>");
    ASSERT_EQ("0", status_of(response)) << response;
    invalidations();
    response = request("<Uncheckout version=\"2\" tx-id=\"9\"><path>" + std::string(k_vob) +
                       "/d/n.c</path><namespace-modified><path>" + k_vob + "/d/n.c</path></namespace-modified>" +
                       "</Uncheckout>");
    EXPECT_EQ("0", status_of(response)) << response;
    EXPECT_TRUE(names(invalidations(), "n.c"));
    const std::string back = ctl({"stat", view_path("d/n.c")});
    EXPECT_NE(std::string::npos, back.find(" mtype=6 ")) << back;  // the VOB version
    EXPECT_EQ("selected again\n", ctl({"cat", view_path("d/n.c")}));

    // A zero version to check out is refused before anything is done.
    response = request(checkout("d/f.c", k_nil));
    EXPECT_EQ(k_bad_request, status_of(response)) << response;
    EXPECT_TRUE(invalidations().empty());
}

TEST_F(KestoAgentCheckout, HijackAndUnhijack) {
    const auto listing = [&](const char* state) {
        return request(std::string("<GetAggregatedState version=\"1\" tx-id=\"5\"><state>") + state +
                       "</state><get-paths>true</get-paths></GetAggregatedState>");
    };
    const std::string file = std::string(k_vob) + "/d/f.c";
    EXPECT_EQ("int f;\n", ctl({"cat", view_path("d/f.c")}));
    EXPECT_EQ(std::string::npos, listing("HIJACKS").find(file));

    std::string response = request("<Hijack version=\"1\" tx-id=\"3\"><path>" + file + "</path></Hijack>");
    ASSERT_EQ("0", status_of(response)) << response;
    const std::string stat = ctl({"stat", view_path("d/f.c")});
    EXPECT_NE(std::string::npos, stat.find(" mtype=19 ")) << stat;
    EXPECT_EQ("int f;\n", ctl({"cat", view_path("d/f.c")}));
    response = listing("HIJACKS");
    EXPECT_EQ("0", status_of(response)) << response;
    EXPECT_NE(std::string::npos, response.find("<path>" + file + "</path>")) << response;
    EXPECT_EQ(std::string::npos, listing("CHECKOUTS").find(file));

    response = request("<Unhijack version=\"1\" tx-id=\"4\"><path>" + file + "</path></Unhijack>");
    ASSERT_EQ("0", status_of(response)) << response;
    response = listing("HIJACKS");
    EXPECT_EQ("0", status_of(response)) << response;
    EXPECT_EQ(std::string::npos, response.find(file)) << response;
    // The copy is a plain view-private file until removed; then the VOB version shows.
    ASSERT_EQ("", ctl({"rm", view_path("d/f.c")}));
    const std::string back = ctl({"stat", view_path("d/f.c")});
    EXPECT_NE(std::string::npos, back.find(" mtype=6 ")) << back;
}

TEST_F(KestoAgentCheckout, NameSpaceChanges) {
    const std::string vob = k_vob;
    ASSERT_EQ("moved\n", ctl({"cat", view_path("d/mv.c")}));
    ASSERT_EQ(0u, ctl({"stat", view_path("e")}).find("dir "));
    invalidations();

    // A view-private "e/p.c" that the client made an element on the server
    // (with the directories it lies in, were they view-private).
    ASSERT_EQ("", ctl({"write", view_path("e/p.c"), local_file("made here\n")}));
    ASSERT_TRUE(harness.restart_server(std::string(k_scenario) + "file /vob e/p.c made here\\n\n"));
    invalidations();
    std::string response =
        request("<Mkelem version=\"1\" tx-id=\"7\"><path>" + vob + "/e/p.c</path><replica-uuid>" + replica() +
                "</replica-uuid><mkelem-flags make-path=\"true\"/><new-ver-oid>" + k_nil + "</new-ver-oid></Mkelem>");
    ASSERT_EQ("0", status_of(response)) << response;
    std::vector<std::string> journal = invalidations();
    EXPECT_TRUE(names(journal, "p.c")) << ::testing::PrintToString(journal);
    EXPECT_TRUE(holds_element(journal, "e")) << ::testing::PrintToString(journal);
    EXPECT_EQ("made here\n", ctl({"cat", view_path("e/p.c")}));
    const std::string stat = ctl({"stat", view_path("e/p.c")});
    EXPECT_NE(std::string::npos, stat.find(" mtype=6 ")) << stat;  // the element's version now

    // "d/mv.c" moved to "e": the name is dropped in both directories.
    response = request("<Move version=\"1\" tx-id=\"7\"><src-path>" + vob + "/d</src-path><dst-path>" + vob +
                       "/e</dst-path><old-name>mv.c</old-name><new-name>mv.c</new-name></Move>");
    ASSERT_EQ("0", status_of(response)) << response;
    journal = invalidations();
    EXPECT_TRUE(names(journal, "mv.c"));
    EXPECT_TRUE(holds_element(journal, "d")) << ::testing::PrintToString(journal);
    EXPECT_TRUE(holds_element(journal, "e")) << ::testing::PrintToString(journal);

    // An rmname names exactly one removed leaf.
    const auto rmname = [&](const std::string& leaves) {
        return request("<Rmname version=\"1\" tx-id=\"7\"><namespace-modified><path>" + vob +
                       "/d</path><removed-leaves>" + leaves + "</removed-leaves></namespace-modified></Rmname>");
    };
    response = rmname("<leaf>f.c</leaf><leaf>g.c</leaf>");
    EXPECT_EQ(k_bad_request, status_of(response)) << response;
    EXPECT_TRUE(invalidations().empty());
    response = rmname("<leaf>f.c</leaf>");
    EXPECT_EQ("0", status_of(response)) << response;
    EXPECT_TRUE(names(invalidations(), "f.c"));

    // Checkouts of an element the view never saw: nothing to drop, success.
    const std::string unknown = tbs_oid_text(model.next_oid()) + "@" + replica();
    response = request("<InvalidateCheckouts version=\"1\" tx-id=\"9\"><invalid-checkouts><element>" + unknown +
                       "</element></invalid-checkouts></InvalidateCheckouts>");
    EXPECT_EQ("0", status_of(response)) << response;
}

}  // namespace

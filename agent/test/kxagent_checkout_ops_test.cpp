// Checkout, checkin and uncheckout over a view served live: the checked-out
// file is created through tavod and the agent's driver threads, its contents
// fetched from the fake remote server; the requests' own refusals need no
// view at all.
#include "agent/kxagent_checkout_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "agent/test/kxagent_live_op_test_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/metadata/ns_cleartext.h"

using kxa_vns_testing::oid;
using kxagent_op_testing::attr_of;
using kxagent_op_testing::child_of;
using kxagent_op_testing::parse_error;
using kxagent_op_testing::run_request;

namespace {

std::string checkout(const std::string& path, const std::string& replica, const std::string& co_ver,
                     const std::string& flags = "", const std::string& version = "1") {
    return "<Checkout version=\"" + version + "\" tx-id=\"7\"><path>" + path + "</path><replica-uuid>" + replica +
           "</replica-uuid><co-ver-oid>" + co_ver + "</co-ver-oid><co-flags " + flags + "/></Checkout>";
}

std::string checkin(const std::string& path, const std::string& replica, const std::string& new_ver,
                    const std::string& version = "1") {
    return "<Checkin version=\"" + version + "\" tx-id=\"8\"><path>" + path + "</path><replica-uuid>" + replica +
           "</replica-uuid><new-ver-oid>" + new_ver + "</new-ver-oid></Checkin>";
}

std::string uncheckout(const std::string& path, const std::string& modified_path = "",
                       const std::string& version = "2") {
    std::string modified =
        modified_path.empty() ? "" : "<namespace-modified><path>" + modified_path + "</path></namespace-modified>";
    return "<Uncheckout version=\"" + version + "\" tx-id=\"9\"><path>" + path + "</path>" + modified + "</Uncheckout>";
}

const std::string k_uuid = "0a0b0c0d.01020304.0506.07:08:09:0a:0b:0c";
// The nil oid in the dotted form (its own text form reads "(NULL)").
const std::string k_nil = "00000000.00000000.0000.00:00:00:00:00:00";

// Refusals of the requests themselves: before anything is looked at, with or
// without a server.
TEST(CheckoutRequests, MalformedRequestsAreRefusedBeforeAnythingIsDone) {
    const std::string co = tbs_oid_text(oid(50));
    const std::string& nil = k_nil;
    struct {
        std::string request;
        int status;
    } cases[] = {
        {checkout("/vob/d/f.c", k_uuid, nil), KXA_ST_BAD_REQUEST},  // a zero co-ver-oid
        {checkout("/vob/d/f.c", k_uuid, "not-an-oid"), KXA_ST_BAD_REQUEST},
        {checkout("/vob/d/f.c", "not-a-uuid", co), KXA_ST_BAD_REQUEST},
        {"<Checkout version=\"1\" tx-id=\"7\"><path>/vob/d/f.c</path><replica-uuid>" + k_uuid +
             "</replica-uuid><co-ver-oid>" + co + "</co-ver-oid></Checkout>",
         KXA_ST_BAD_REQUEST},  // no co-flags
        {"<Checkout version=\"1\" tx-id=\"7\"><path>/vob/d/f.c</path></Checkout>", KXA_ST_BAD_REQUEST},
        {checkout("/vob/d/f.c", k_uuid, co, "", "2"), KXA_ST_VERSION},
        {checkin("/vob/d/f.c", k_uuid, "bad"), KXA_ST_BAD_REQUEST},
        {"<Checkin version=\"1\" tx-id=\"8\"><path>/vob/d/f.c</path><replica-uuid>" + k_uuid +
             "</replica-uuid></Checkin>",
         KXA_ST_BAD_REQUEST},  // no new-ver-oid
        {checkin("/vob/d/f.c", k_uuid, nil, "2"), KXA_ST_VERSION},
        {uncheckout("/vob/d/f.c", "/vob/d/other"), KXA_ST_BAD_REQUEST},  // the path differs
        {uncheckout("/vob/d/f.c", "", "3"), KXA_ST_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        int status = 0;
        const std::string response = run_request(c.request, &status);
        EXPECT_EQ(c.status, status);
        if (c.status == KXA_ST_BAD_REQUEST) {
            EXPECT_EQ(parse_error(c.request), child_of(response, "status-message"));
        }
    }
}

TEST(CheckoutRequests, OfflineEveryOperationAnswers20033) {
    KXAgent_Server::set_online(false);
    const std::string co = tbs_oid_text(oid(50));
    for (const std::string& request : {checkout("/vob/d/f.c", k_uuid, co), checkin("/vob/d/f.c", k_uuid, co),
                                       uncheckout("/vob/d/f.c"), uncheckout("/vob/d/f.c", "/vob/d/f.c")}) {
        SCOPED_TRACE(request);
        int status = 0;
        const std::string response = run_request(request, &status);
        EXPECT_EQ(KXA_ST_OFFLINE, status);
        EXPECT_EQ("Client is disconnected from the server.\n", child_of(response, "status-message"));
    }
}

class CheckoutLive : public kxagent_op_testing::LiveOp {
protected:
    std::string replica() const { return tbs_uuid_text(vob->uuid); }
    std::string file() const { return std::string(k_dir) + "/f.c"; }

    // What reached the driver's journal since the last look: "element" for
    // the object invalidation of f.c's element, "name" for f.c's name in
    // "d", in order.
    std::string invalidations() {
        std::string out;
        std::vector<std::string> lines = tavod_harness::lines(ctl({"dump", "inval"}), "inval ");
        for (size_t i = seen_; i < lines.size(); ++i) {
            if (lines[i].find(" oid=" + tbs_oid_text(oid(5)) + " name=% ") != std::string::npos) out += "element ";
            if (lines[i].find(" oid=" + tbs_oid_text(oid(4)) + " name=f.c ") != std::string::npos) out += "name ";
        }
        seen_ = lines.size();
        return out;
    }
    size_t seen_ = 0;

    static int32_t background_queued() {
        return KXAgent_Thread_Manager_Base::get_instance()->get_stats().background_queued;
    }
};

TEST_F(CheckoutLive, CheckoutThenCheckinLeaveTheNewVersionCached) {
    // The server now says the element is checked out: the view selects no
    // VOB version for the name, and the checked-out copy is made there.
    set_checked_out("f.c", true);
    std::string message;
    ASSERT_EQ(0, run(checkout("/vob/d/f.c", replica(), tbs_oid_text(oid(50))), &message)) << message;
    EXPECT_EQ(1u, cltxt_.gets());  // the checked-out version, once
    EXPECT_EQ("checked out text\n", ctl({"cat", file()}));
    const std::string stat = ctl({"stat", file()});
    EXPECT_NE(stat.find(" mtype=19 "), std::string::npos) << stat;  // view-private
    EXPECT_EQ("element name ", invalidations());

    // The user edits it and checks it in as version 51.
    kxagent_testing::TempDir local;
    const std::string edited = local.path() + "/edited";
    kxagent_testing::write_file(edited, "checked in text\n");
    ASSERT_EQ("", ctl({"rm", file()}));
    ASSERT_EQ("", ctl({"write", file(), edited}));
    set_checked_out("f.c", false);
    ASSERT_EQ(0, run(checkin("/vob/d/f.c", replica(), tbs_oid_text(oid(51))), &message)) << message;
    EXPECT_EQ(1u, cltxt_.gets());  // none for the checked-in version
    EXPECT_EQ("element name ", invalidations());

    // The view-private copy is gone and the VOB version is seen again; the
    // checked-in contents are the new version's cleartext.
    EXPECT_EQ("int f;\n", ctl({"cat", file()}));
    KXAgent_Cleartext adopted(vob->uuid, oid(51), cache_dir_.path(), nullptr);
    int in_cache = 0;
    ASSERT_EQ(0, adopted.getcleartext(&in_cache));
    EXPECT_EQ(1, in_cache);
    EXPECT_EQ("checked in text\n", kxagent_testing::read_file(adopted.get_cache_path()));
    EXPECT_EQ(2u, cltxt_.gets());  // the cat of version 6
}

TEST_F(CheckoutLive, CheckinOfANilVersionRemovesTheCopyAndFetchesTheSelectedVersion) {
    set_checked_out("f.c", true);
    std::string message;
    ASSERT_EQ(0, run(checkout("/vob/d/f.c", replica(), tbs_oid_text(oid(50))), &message)) << message;
    set_checked_out("f.c", false);
    const int32_t queued = background_queued();
    ASSERT_EQ(0, run(checkin("/vob/d/f.c", replica(), k_nil), &message)) << message;
    // The fetch of version 6 waits in the low-priority list (the pool's one
    // thread stays free for foreground work); the file shows that version.
    EXPECT_EQ(queued + 1, background_queued());
    EXPECT_EQ("int f;\n", ctl({"cat", file()}));
    EXPECT_EQ(2u, cltxt_.gets());
}

TEST_F(CheckoutLive, UncheckoutBringsTheSelectedVersionBack) {
    set_checked_out("f.c", true);
    std::string message;
    ASSERT_EQ(0, run(checkout("/vob/d/f.c", replica(), tbs_oid_text(oid(50))), &message)) << message;
    invalidations();
    // The client removes the checked-out copy, then tells the agent.
    ASSERT_EQ("", ctl({"rm", file()}));
    set_checked_out("f.c", false);
    const int32_t queued = background_queued();
    ASSERT_EQ(0, run(uncheckout("/vob/d/f.c", "/vob/d/f.c"), &message)) << message;
    EXPECT_EQ("element name ", invalidations());
    EXPECT_EQ(queued + 1, background_queued());  // the selected version's cleartext
    EXPECT_EQ("int f;\n", ctl({"cat", file()}));
    EXPECT_EQ(2u, cltxt_.gets());
}

TEST_F(CheckoutLive, ACopyThatCannotBeMadeIsReported) {
    // Not checked out on the server: the name still shows the VOB version,
    // so the copy finds a file in its way.
    std::string message;
    EXPECT_EQ(KXA_ST_FAILURE, run(checkout("/vob/d/f.c", replica(), tbs_oid_text(oid(50))), &message));
    EXPECT_EQ(0u, message.find("Unable to replace \"/view/auto/vw1/vob/d/f.c\" with \"")) << message;

    // A version the server does not have: its fetch status and message 15.
    set_checked_out("f.c", true);
    const int status = run(checkout("/vob/d/f.c", replica(), tbs_oid_text(oid(77))), &message);
    EXPECT_NE(0, status);
    EXPECT_EQ(0u, message.find("Error fetching cleartext for \"oid:" + tbs_oid_text(oid(77)) + "@replicauuid:"))
        << message;
}

TEST_F(CheckoutLive, PreservedTimesAreThoseOfTheVersion) {
    set_checked_out("f.c", true);
    std::string message;
    ASSERT_EQ(0, run(checkout("/vob/d/f.c", replica(), tbs_oid_text(oid(50)), "ptime=\"true\""), &message)) << message;
    const std::string stat = ctl({"stat", file()});
    EXPECT_NE(stat.find(" mtime=2000\n"), std::string::npos) << stat;  // the version's, as the database has it
}

TEST_F(CheckoutLive, AWhiteOutCheckoutCopiesNothing) {
    set_checked_out("f.c", true);
    std::string message;
    ASSERT_EQ(0, run(checkout("/vob/d/f.c", replica(), tbs_oid_text(oid(50)), "whiteout=\"true\""), &message))
        << message;
    EXPECT_EQ(0u, cltxt_.gets());
    EXPECT_EQ(0u, ctl({"cat", file()}).find("error "));
}

// A directory other than a VOB root checked out, checked in, checked out
// again and unchecked out: once each operation has succeeded, a look-up
// through the caches shows what it stored, the checked-out flag and version.
// Each operation's own look-up comes between its flush and its store, and
// caches the element again: the server, told first, answers it already.
TEST_F(CheckoutLive, ADirectorysCheckoutShowsThroughTheCachesOnceStored) {
    struct {
        std::string request;
        bool on_server;    // the server's word on "d" as the agent is told
        uint32_t version;  // the checked-out version shown, 0 for none
    } steps[] = {
        {checkout("/vob/d", replica(), tbs_oid_text(oid(50))), true, 50},
        {checkin("/vob/d", replica(), tbs_oid_text(oid(51))), false, 0},
        {checkout("/vob/d", replica(), tbs_oid_text(oid(52))), true, 52},
        {uncheckout("/vob/d", "/vob/d"), false, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.request);
        set_checked_out("d", step.on_server);
        std::string message;
        ASSERT_EQ(0, run(step.request, &message)) << message;
        KXAgent_Metadata walk("/vob/d", "/vob/d", 0);
        ASSERT_EQ(0, walk.run()) << walk.get_error_text();
        kesto_vstat_t attrs{};
        ASSERT_EQ(0, walk.get_kesto_vstat(&attrs));
        EXPECT_EQ(step.version != 0, attrs.checked_out != 0);
        if (step.version != 0) {
            EXPECT_EQ(tbs_oid_text(oid(step.version)), tbs_oid_text(walk.get_version_oid()));
        }
    }
}

}  // namespace

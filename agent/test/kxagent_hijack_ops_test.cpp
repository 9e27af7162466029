// Hijack and unhijack over a view served live: the hijacked copy is created
// through tavod and the agent's driver threads from the cleartext the fake
// remote server serves, and the view's listing of hijacked files follows.
// The case of a checkout of a hijacked file lives here too, and the sweep of
// the client operations that store a change, then have the driver forget it.
#include "agent/kxagent_hijack_ops.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "agent/kxagent_startup.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db.h"
#include "agent/test/kxagent_live_op_test_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/ops/ns_rpc.h"
#include "testing/message_capture.h"

using kxa_vns_testing::oid;

namespace {

std::string hijack(const std::string& path) {
    return "<Hijack version=\"1\" tx-id=\"3\"><path>" + path + "</path></Hijack>";
}

std::string unhijack(const std::string& path) {
    return "<Unhijack version=\"1\" tx-id=\"4\"><path>" + path + "</path></Unhijack>";
}

class HijackLive : public kxagent_op_testing::LiveOp {
protected:
    std::string file() const { return std::string(k_dir) + "/f.c"; }

    std::vector<std::string> hijacks() {
        std::vector<std::string> paths;
        std::string error;
        EXPECT_EQ(0, ns_view_get_hijacks(&paths, &error)) << error;
        return paths;
    }
};

TEST_F(HijackLive, HijackThenUnhijack) {
    EXPECT_TRUE(hijacks().empty());
    std::string message;
    ASSERT_EQ(0, run(hijack("/vob/d/f.c"), &message)) << message;
    EXPECT_EQ(1u, cltxt_.gets());
    EXPECT_EQ("int f;\n", ctl({"cat", file()}));
    const std::string stat = ctl({"stat", file()});
    EXPECT_NE(stat.find(" mtype=19 "), std::string::npos) << stat;  // the view-private copy
    EXPECT_EQ(std::vector<std::string>{"/vob/d/f.c"}, hijacks());

    // Hijacking it again only moves its times on.
    ASSERT_EQ(0, run(hijack("/vob/d/f.c"), &message)) << message;
    EXPECT_EQ(1u, cltxt_.gets());

    ASSERT_EQ(0, run(unhijack("/vob/d/f.c"), &message)) << message;
    EXPECT_TRUE(hijacks().empty());
    // The copy stays a plain view-private file until it is removed; then
    // the VOB version shows again.
    const std::string kept = ctl({"stat", file()});
    EXPECT_NE(kept.find(" mtype=19 "), std::string::npos) << kept;
    ASSERT_EQ("", ctl({"rm", file()}));
    const std::string back = ctl({"stat", file()});
    EXPECT_NE(back.find(" mtype=6 "), std::string::npos) << back;

    // Nothing is hijacked now.
    EXPECT_EQ(KXA_ST_NOT_FOUND, run(unhijack("/vob/d/f.c"), &message));
    EXPECT_EQ(0u, message.find("Unable to unhijack \"/vob/d/f.c\": ")) << message;
}

// After a sync of the view database's files failed, the engine refuses
// every write until the database is opened again. The agent does not go on
// serving refusals: the view log says what happened, the refused request
// says the database needs recovery, and the agent ends at once (its next
// start repairs the database).
TEST_F(HijackLive, AWriteRefusedAfterAFailedSyncSaysWhyAndTheAgentEnds) {
    kxa_db_set_lost_writes_proc(kxa_end_after_lost_writes);
    std::string message;
    ASSERT_EQ(0, run(hijack("/vob/d/f.c"), &message)) << message;
    dbe_fault_io io(dbe_io_current());
    dbe_io_install(&io);
    io.fail(dbe_fault_io::FSYNC, EIO);
    orvel_testing::MessageCapture capture;
    // The quiet sync, on the event loop, meets the failure first.
    EXPECT_NE(0, kxa_db_state_purify());
    dbe_io_install(nullptr);
    ASSERT_EQ(1, io.fired());
    EXPECT_EQ(KXA_ST_FAILURE, run(unhijack("/vob/d/f.c"), &message));
    EXPECT_NE(message.find(tbs_strerror(TBS_ST_VIEWDB_NEEDS_RECOVERY)), std::string::npos) << message << capture.text();
    EXPECT_NE(capture.text().find("did not reach the disk"), std::string::npos) << capture.text();
    EXPECT_TRUE(KXAgent_Thread_Manager_Base::get_instance()->should_exit());
    EXPECT_EQ(TBS_ST_VIEWDB_NEEDS_RECOVERY, kxa_lost_writes_status());
    kxa_db_set_lost_writes_proc(nullptr);
}

TEST_F(HijackLive, OnlyLoadedPlainFilesAreHijacked) {
    std::string message;
    EXPECT_EQ(KXA_ST_FAILURE, run(hijack("/vob/d"), &message));
    EXPECT_EQ("Cannot hijack \"/vob/d\": object is not a plain file.\n", message);
    EXPECT_EQ(KXA_ST_FAILURE, run(hijack("/vob"), &message));
    EXPECT_EQ("Cannot hijack \"/vob\": object is not a plain file.\n", message);
    set_checked_out("f.c", true);
    EXPECT_NE(0, run(hijack("/vob/d/f.c"), &message));
    EXPECT_EQ(KXA_ST_FAILURE, run(unhijack("/vob"), &message));
    EXPECT_EQ("Cannot unhijack VOB root element \"/vob\".", message);
    EXPECT_EQ(0u, cltxt_.gets());
    EXPECT_TRUE(hijacks().empty());
}

TEST_F(HijackLive, OfflineOnlyACachedCleartextCanBeHijacked) {
    KXAgent_Server::set_online(false);
    std::string message;
    EXPECT_EQ(KXA_ST_OFFLINE, run(hijack("/vob/d/f.c"), &message));
    const std::string expected =
        "No cached cleartext available for \"/vob/d/f.c\".\n"
        "Client is disconnected from the server.\n"
        "Error fetching cleartext for \"" +
        cache_dir_.path() + "/.c/";
    EXPECT_EQ(0u, message.find(expected)) << message;
    EXPECT_NE(std::string::npos, message.find("\".\n\n")) << message;  // then the fetch's own text
    EXPECT_TRUE(hijacks().empty());

    // Once the version is cached the hijack needs no server.
    KXAgent_Server::set_online(true);
    EXPECT_EQ("int f;\n", ctl({"cat", file()}));
    KXAgent_Server::set_online(false);
    ASSERT_EQ(0, run(hijack("/vob/d/f.c"), &message)) << message;
    EXPECT_EQ(std::vector<std::string>{"/vob/d/f.c"}, hijacks());
    EXPECT_EQ(1u, cltxt_.gets());
}

std::string checkout_request(const std::string& replica, const std::string& flags, const tbs_oid_t& version = oid(50)) {
    return "<Checkout version=\"1\" tx-id=\"7\"><path>/vob/d/f.c</path><replica-uuid>" + replica +
           "</replica-uuid><co-ver-oid>" + tbs_oid_text(version) + "</co-ver-oid><co-flags " + flags + "/></Checkout>";
}

TEST_F(HijackLive, CheckingOutAHijackedFileKeepsItOnlyWhenAsked) {
    std::string message;
    ASSERT_EQ(0, run(hijack("/vob/d/f.c"), &message)) << message;
    set_checked_out("f.c", true);

    // Without preserving the hijack the mark goes and the copy finds the
    // former hijacked file in its way.
    EXPECT_EQ(KXA_ST_FAILURE, run(checkout_request(tbs_uuid_text(vob->uuid), ""), &message));
    EXPECT_EQ(0u, message.find("Unable to replace \"/view/auto/vw1/vob/d/f.c\" with \"")) << message;
    EXPECT_TRUE(hijacks().empty());
    EXPECT_EQ("int f;\n", ctl({"cat", file()}));
}

TEST_F(HijackLive, CheckingOutAHijackedFileWithPreserveHijackCopiesNothing) {
    std::string message;
    ASSERT_EQ(0, run(hijack("/vob/d/f.c"), &message)) << message;
    set_checked_out("f.c", true);
    ASSERT_EQ(0, run(checkout_request(tbs_uuid_text(vob->uuid), "preserve-hijack=\"true\""), &message)) << message;
    EXPECT_EQ(1u, cltxt_.gets());  // the hijack's own fetch only
    EXPECT_EQ("int f;\n", ctl({"cat", file()}));
    EXPECT_TRUE(hijacks().empty());
}

// ---- A store whose driver forget fails -----------------------------------------------

// Client operations that store a change to a name, then have the driver
// forget it: a driver that fails that forget keeps answering the name as it
// was, so its failure is the operation's. skip: the driver's forgets that
// go out before the store (answered, not made).
struct Store_Case {
    const char* what;
    int skip;
};

void PrintTo(const Store_Case& c, std::ostream* os) { *os << c.what; }

class StoreThenForget : public HijackLive, public ::testing::WithParamInterface<Store_Case> {
protected:
    std::string request() {
        const std::string what = GetParam().what;
        std::string message;
        if (what == "unhijack" || what == "checkout preserving the hijack") {
            EXPECT_EQ(0, run(hijack("/vob/d/f.c"), &message)) << message;
        }
        if (what == "hijack") return hijack("/vob/d/f.c");
        if (what == "unhijack") return unhijack("/vob/d/f.c");
        if (what == "invalidate checkouts") {
            const tbs_oid_t elem = oid(5);
            const tbs_oid_t version = oid(50);
            EXPECT_EQ(0, KXAgent_View_db_element::set_elem_co_ver_oid(vob->uuid, &elem, &version, &message));
            return "<InvalidateCheckouts version=\"1\" tx-id=\"5\"><invalid-checkouts><element>" + tbs_oid_text(elem) +
                   "@" + tbs_uuid_text(vob->uuid) + "</element></invalid-checkouts></InvalidateCheckouts>";
        }
        if (what == "checkout of a marker whose copy fails") {
            // The hijacked copy removed through the driver leaves the marker;
            // the version to copy is one the server has no cleartext of.
            EXPECT_EQ(0, run(hijack("/vob/d/f.c"), &message)) << message;
            EXPECT_EQ("", ctl({"rm", file()}));
            EXPECT_EQ(std::vector<std::string>{"/vob/d/f.c"}, hijacks());
            set_checked_out("f.c", true);
            return checkout_request(tbs_uuid_text(vob->uuid), "", oid(51));
        }
        set_checked_out("f.c", true);
        return checkout_request(tbs_uuid_text(vob->uuid),
                                what == "checkout of a white-out" ? "whiteout=\"true\"" : "preserve-hijack=\"true\"");
    }
};

TEST_P(StoreThenForget, ADriverThatWasNotToldFailsTheOperation) {
    const std::string document = request();
    ASSERT_FALSE(HasFailure());
    if (GetParam().skip > 0) driver_->ok({"fault", "IOINVAL", "status", "0", std::to_string(GetParam().skip)});
    driver_->ok({"fault", "IOINVAL", "status", std::to_string(TBS_ST_ENOENT), "100"});
    std::string message;
    EXPECT_NE(0, run(document, &message)) << message;
    EXPECT_NE(std::string::npos, message.find("Unable to flush cached entry for ")) << message;
    driver_->ok({"fault-clear"});
}

INSTANTIATE_TEST_SUITE_P(ClientOperations, StoreThenForget,
                         ::testing::Values(Store_Case{"hijack", 0}, Store_Case{"unhijack", 0},
                                           Store_Case{"checkout of a white-out", 2},
                                           Store_Case{"checkout preserving the hijack", 2},
                                           Store_Case{"checkout of a marker whose copy fails", 2},
                                           Store_Case{"invalidate checkouts", 0}),
                         [](const ::testing::TestParamInfo<Store_Case>& info) {
                             std::string name;
                             for (const char* c = info.param.what; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace

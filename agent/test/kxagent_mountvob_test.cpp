// Mounting VOBs against the fake remote server and the stand-in driver: the
// driver's mount table, the mount records and ".mounted_vobs", unmounting,
// mounting twice, unknown VOBs, the remount at view start, the queries that
// answer from the records, and the config spec fetched from the server.
#include "agent/kxagent_mountvob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_config_spec.h"
#include "agent/kxagent_get_config_spec.h"
#include "lib/agentcore/test/kxagent_pipes_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "agent/test/kxagent_server_view_util.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_reply.h"
#include "tools/tavod/tavod_harness.h"

using kxagent_op_testing::attr_of;
using kxagent_op_testing::child_of;
using kxagent_op_testing::children_of;
using kxagent_op_testing::parse_error;
using kxagent_op_testing::run_request;
using tavod_harness::fields;
using tavod_harness::lines;

namespace {

// The mount records and the driver calls take a replica as an oid, while the fake server hands it
// out as a uuid; this carries one over to the other.
tbs_oid_t oid_of(const tbs_uuid_t& u) {
    tbs_oid_t o;
    tbs_uuid_to_oid(&u, &o);
    return o;
}

// A null state leaves the mount-state attribute out, which the agent takes as an unmount. Tag and
// state go in unescaped, so a caller must pass text that can stand in XML as it is. The tx-id is
// fixed at 5.
std::string mount_request(const std::string& tag, const char* state) {
    std::string request = R"(<MountVob version="1" tx-id="5"><vob-tag)";
    if (state != nullptr) request += std::string(" mount-state=\"") + state + "\"";
    return request + ">" + tag + "</vob-tag></MountVob>";
}

// A server holding a public VOB "/vobs/src" and a private project VOB
// "/vobs/proj"; a driver with the view "vw1" registered; the view installed
// with its storage; logged in and online. No VOB is recorded.
class MountVob : public qclient_testing::Remote_Test {
protected:
    // The server must run before VOBs can be added to its scenario. The two VOBs are opposites in
    // both flags (public but no project, project but not public), so a test that mixes up the
    // flags or the VOBs fails.
    void SetUp() override {
        start_server();
        src_ = server_->scenario().add_vob("/vobs/src", true, false);
        proj_ = server_->scenario().add_vob("/vobs/proj", false, true);
        ASSERT_EQ(0, login());
        // Kept in a member because the config spec test compares it with the ViewUuid the server
        // was sent.
        view_uuid_ = qclient_testing::test_uuid(77);
        kxagent_op_testing::install_server_view(storage_, driver_, view_, view_uuid_);
    }

    // Undone in the reverse order of SetUp: the view and its driver go before the base fixture's
    // part.
    void TearDown() override {
        kxagent_op_testing::remove_server_view(driver_, view_);
        Remote_Test::TearDown();
    }

    // Asks the driver anew on each call, so a test sees what the driver holds and not what the
    // agent has recorded about it.
    std::vector<std::string> driver_mounts() { return lines(driver_->ok({"dump", "mount"}), "mount "); }

    // The raw text, so that tests can check the exact record lines and their order.
    std::string mounted_file() { return tavod_harness::slurp(view_->get_storage_location() + "/.mounted_vobs"); }

    // Counts over every request the server has kept, not since the last call. A test therefore
    // compares a count taken before a step with one taken after it, or expects 0 for the whole
    // test.
    size_t vobinfo_calls() const {
        size_t n = 0;
        for (const orvel_testing::Fake_Request& r : server_->requests()) n += r.rpc == "Kesto_Torv::getvobinfo_rpc";
        return n;
    }

    // run_request creates the handler with the storage "/nowhere"; the files these tests read lie
    // under the installed view's storage instead.
    std::string run(const std::string& request, int* status) { return run_request(request, status); }

    // Members are destroyed last to first, so the storage directory outlives the driver and the
    // view that are set up over it.
    kxadb_testing::ViewStorage storage_;
    std::unique_ptr<tavod_harness::driver> driver_;
    std::unique_ptr<KXAgent_View> view_;
    tbs_uuid_t view_uuid_{};
    // What the server answers for each VOB: tests compare the driver's table and the records with
    // these identities and storage paths.
    orvel_testing::Fake_Vob src_;
    orvel_testing::Fake_Vob proj_;
};

// One mount is checked in three places that must agree: the driver's table, the record in memory
// and the line in ".mounted_vobs".
TEST_F(MountVob, MountingPutsTheVobInTheDriverAndTheRecords) {
    // Starts at -1 so that a run which never sets the status cannot pass for a success.
    int status = -1;
    std::string response = run(mount_request("/vobs/src", "true"), &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("0", attr_of(response, "status-code"));
    EXPECT_EQ("5", attr_of(response, "tx-id"));
    // A mount that succeeds answers with attributes on the root only: no status message or other
    // child.
    EXPECT_EQ("", children_of(response));

    std::vector<std::string> mounts = driver_mounts();
    ASSERT_EQ(1u, mounts.size());
    auto m = fields(mounts[0]);
    EXPECT_EQ("vw1", m["view"]);
    EXPECT_EQ("/vobs/src", m["vob"]);
    EXPECT_EQ(tbs_uuid_text(src_.replica_uuid), m["replica"]);
    EXPECT_EQ(tbs_oid_text(src_.family_oid), m["family"]);
    EXPECT_EQ(src_.storage, m["storage"]);
    // The driver's own tool shows the same table.
    tavod_harness::run_result shown = tavod_harness::run("tavoctl", {"dump", "mount"});
    EXPECT_EQ(0, shown.status) << shown.err;
    EXPECT_EQ(mounts, lines(shown.out, "mount "));

    VOB_mount_info record = KXAgent_Config::getInstance()->get_mount_info("/vobs/src");
    EXPECT_TRUE(record.get_mounted());
    EXPECT_TRUE(record.get_is_public());
    EXPECT_FALSE(record.get_is_project_vob());
    EXPECT_EQ(src_.storage, record.get_storage());
    EXPECT_EQ(tbs_oid_text(src_.family_oid), tbs_oid_text(record.get_family_oid()));
    // A record is one line with its fields parted by "=": tag, replica, family, two flags,
    // storage. The second flag is the project one, the only false flag of this VOB's record.
    EXPECT_EQ("/vobs/src=" + tbs_uuid_text(src_.replica_uuid) + "=" + tbs_oid_text(src_.family_oid) +
                  "=true=false=" + src_.storage + "\n",
              mounted_file());
}

TEST_F(MountVob, UnmountingTakesItOutOfTheDriverAndTheRecords) {
    int status = -1;
    run(mount_request("/vobs/src", "true"), &status);
    run(mount_request("/vobs/proj", "true"), &status);
    // Two VOBs are mounted so that the unmount below can be seen to take away the named one and
    // leave the other.
    ASSERT_EQ(2u, driver_mounts().size());

    std::string response = run(mount_request("/vobs/src", "false"), &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", children_of(response));
    std::vector<std::string> mounts = driver_mounts();
    ASSERT_EQ(1u, mounts.size());
    EXPECT_EQ("/vobs/proj", fields(mounts[0])["vob"]);
    EXPECT_FALSE(KXAgent_Config::getInstance()->get_mount_state("/vobs/src"));
    // The record's line is removed, not rewritten as unmounted. Finding "/vobs/proj=" at position
    // 0 shows that the other record has become the first line.
    EXPECT_EQ(std::string::npos, mounted_file().find("/vobs/src="));
    EXPECT_EQ(0u, mounted_file().find("/vobs/proj="));

    // A mount state other than "true", or none, unmounts.
    response =
        run(R"(<MountVob version="1" tx-id="5"><vob-tag mount-state="TRUE">/vobs/proj</vob-tag></MountVob>)", &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(driver_mounts().empty());
    // Removing the last record leaves no text behind, not even an empty line.
    EXPECT_EQ("", mounted_file());
}

TEST_F(MountVob, MountingTwiceAnswersAlreadyMountedWithoutAskingTheServer) {
    int status = -1;
    run(mount_request("/vobs/src", "true"), &status);
    ASSERT_EQ(0, status);
    // Taken after the first mount, which had to ask the server for the VOB's replica, family and
    // storage. An equal count later shows that the second request was settled from the record
    // alone.
    const size_t calls = vobinfo_calls();
    std::string response = run(mount_request("/vobs/src", "true"), &status);
    EXPECT_EQ(KXA_ST_SAME_STATE, status);
    EXPECT_EQ("/vobs/src is already mounted.\n", child_of(response, "status-message"));
    EXPECT_EQ(calls, vobinfo_calls());
    EXPECT_EQ(1u, driver_mounts().size());
}

// Two ways an unmount is turned down: with no record the state is already what was asked for; with
// a record that lacks its replica the VOB cannot be named to the driver.
TEST_F(MountVob, UnmountingWhatIsNotRecorded) {
    int status = -1;
    std::string response = run(mount_request("/vobs/none", nullptr), &status);
    EXPECT_EQ(KXA_ST_SAME_STATE, status);
    EXPECT_EQ("/vobs/none is not currently mounted.\n", child_of(response, "status-message"));

    // A record without a replica oid cannot be unmounted.
    ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(
                     VOB_mount_info("/vobs/bare", TBS_OID_NULL, TBS_OID_NULL, true, false, false, "/s")));
    // The record above was put straight into the configuration, past server and driver. It says
    // mounted, so the request gets beyond the "not currently mounted" answer, fails on the null
    // replica oid, and leaves the record as it was.
    response = run(mount_request("/vobs/bare", "false"), &status);
    EXPECT_EQ(KXA_ST_VOB_NOT_RECORDED, status);
    EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_state("/vobs/bare"));
}

TEST_F(MountVob, AnUnknownVobIsNotMounted) {
    int status = -1;
    std::string response = run(mount_request("/vobs/none", "true"), &status);
    EXPECT_EQ(KXA_ST_NO_VOB_INFO, status);
    const std::string message = child_of(response, "status-message");
    // The message holds both the reason and the agent's own closing line, so each is searched for
    // by itself.
    EXPECT_NE(std::string::npos, message.find("VOB unknown to lens_server")) << message;
    EXPECT_NE(std::string::npos, message.find("Failed to mount VOB /vobs/none.\n")) << message;
    EXPECT_TRUE(driver_mounts().empty());
    // The map must be empty: a record left behind with its mounted flag off would be wrong too.
    EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_map().empty());
    EXPECT_EQ("", mounted_file());
}

// "\vobs\src" goes in, and both the record and the driver's entry are found under "/vobs/src".
TEST_F(MountVob, ABackslashedTagIsMountedUnderItsSlashedForm) {
    int status = -1;
    run(mount_request(R"(\vobs\src)", "true"), &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_state("/vobs/src"));
    ASSERT_EQ(1u, driver_mounts().size());
    EXPECT_EQ("/vobs/src", fields(driver_mounts()[0])["vob"]);
}

// A tag that names no place in the view (a "." or ".." component, with
// slashes or backslashes; a name longer than the driver holds; no root) is
// refused, mounting or unmounting, before the server is asked or anything
// reaches the driver or the records, even when the server knows the tag.
TEST_F(MountVob, ATagThatNamesNoPlaceIsRefusedBeforeAnythingIsAsked) {
    const std::string bad = "which is no valid VOB tag";
    // The limit holds for one component, not for the whole tag: the case below has 256 letters
    // after "/vobs/", one more than the 255 allowed.
    const std::string long_name = "which holds a name longer than 255 bytes";
    struct Case {
        std::string tag;
        tbs_status_t status;
        // Refers to one of the two texts above, which must therefore live as long as the table.
        const std::string& why;
    } cases[] = {
        {"/vobs/../../x", TBS_ST_EINVAL, bad},
        {"/vobs/./src/..", TBS_ST_EINVAL, bad},
        {R"(\vobs\..\..\y)", TBS_ST_EINVAL, bad},
        {"vobs/src", TBS_ST_EINVAL, bad},
        {"/vobs/" + std::string(256, 'n'), TBS_ST_ENAMETOOLONG, long_name},
        // A place, but not one ".mounted_vobs" can hold: its tag ends at the
        // first "=" and its record at the line's end.
        {"/vobs/a=b", TBS_ST_EINVAL, bad},
        {"/vobs/a\nb", TBS_ST_EINVAL, bad},
    };
    // Makes every bad tag known to the server, in its slashed form: "\vobs\..\..\y" is added as
    // "/vobs/../../y". Without this a mount could fail just because the VOB is unknown, and the
    // test would not show that the tag itself was refused.
    for (const Case& c : cases) {
        std::string asked = c.tag;
        std::replace(asked.begin(), asked.end(), '\\', '/');
        server_->scenario().add_vob(asked);
    }
    for (const Case& c : cases) {
        // Unmounting matters as much as mounting: none of these tags is recorded, so if the
        // records were looked at before the tag was checked, "false" would give KXA_ST_SAME_STATE.
        for (const char* state : {"true", "false"}) {
            SCOPED_TRACE(c.tag + " " + state);
            int status = -1;
            const std::string response = run(mount_request(c.tag, state), &status);
            EXPECT_EQ(c.status, status);
            // The message quotes the tag as it was sent: backslashes stay backslashes, and the
            // line end inside "/vobs/a\nb" comes back too.
            EXPECT_EQ("The request names \"" + c.tag + "\", " + c.why + ": refused.\n",
                      child_of(response, "status-message"));
        }
    }
    // Looked at once, after all 14 requests (seven tags, two states each), since nothing in the
    // loop may leave a trace.
    EXPECT_EQ(0u, vobinfo_calls());
    EXPECT_TRUE(driver_mounts().empty());
    EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_map().empty());
    EXPECT_EQ("", mounted_file());
}

// A storage path of the server's that names no place is refused before the
// driver mounts anything.
TEST_F(MountVob, AServersStorageThatNamesNoPlaceIsNotMounted) {
    struct Case {
        std::string storage;
        tbs_status_t status;
        std::string message;
    } cases[] = {
        {"/vobstore/../../x.vbs", TBS_ST_EINVAL,
         "The server names \"/vobstore/../../x.vbs\", which is no valid path: refused.\n"},
        {R"(\vobstore\.\x.vbs)", TBS_ST_EINVAL,
         "The server names \"\\vobstore\\.\\x.vbs\", which is no valid path: refused.\n"},
        {"/vobstore/" + std::string(256, 's'), TBS_ST_ENAMETOOLONG,
         "The server names \"/vobstore/" + std::string(256, 's') +
             "\", which holds a name longer than 255 bytes: refused.\n"},
        // A line end would end the VOB's record in ".mounted_vobs" early.
        {"/vobstore/x.vbs\n/vobs/evil=1", TBS_ST_EINVAL,
         "The server names \"/vobstore/x.vbs\n/vobs/evil=1\", which is no valid path: refused.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storage);
        orvel_testing::Fake_Reply_Builder body;
        // The reply is built by hand so that only the storage is bad. The identities are those of
        // the real "/vobs/src", and the status is 0, so the refusal can come only from the agent's
        // check of the path.
        body.part("VobInfo", {{"VobFamilyUuid", tbs_oid_text(src_.family_oid)},
                              {"VobReplicaUuid", tbs_uuid_text(src_.replica_uuid)},
                              {"VobStorage", c.storage},
                              {"IsPublic", "1"},
                              {"IsProject", "0"}});
        body.status(0);
        orvel_testing::Fake_Reply reply;
        reply.body = body.finish();
        reply.content_type = body.content_type();
        // Scripted anew in each round, because the reply carries that round's storage.
        server_->script_reply("Kesto_Torv::getvobinfo_rpc", reply);
        int status = -1;
        // The tag is a good one, so the request passes the tag check and does reach the server.
        const std::string response = run(mount_request("/vobs/src", "true"), &status);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.message, child_of(response, "status-message"));
        EXPECT_TRUE(driver_mounts().empty());
        // This also keeps the rounds apart: a record left by one case would make the next request
        // answer "already mounted" before the server's reply was read.
        EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_map().empty());
        EXPECT_EQ("", mounted_file());
    }
}

TEST_F(MountVob, MalformedRequests) {
    // In turn: no vob-tag at all, a vob-tag without text, and a root without its tx-id. Each is
    // refused with the same status and a message that quotes the entire request.
    for (const char* request :
         {R"(<MountVob version="1" tx-id="5"/>)",
          R"(<MountVob version="1" tx-id="5"><vob-tag mount-state="true"/></MountVob>)",
          R"(<MountVob version="1"><vob-tag mount-state="true">/vobs/src</vob-tag></MountVob>)"}) {
        SCOPED_TRACE(request);
        int status = -1;
        std::string response = run(request, &status);
        EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
        EXPECT_EQ(parse_error(request), child_of(response, "status-message"));
    }
    EXPECT_TRUE(driver_mounts().empty());
}

TEST_F(MountVob, TheDriverHavingItMountedAlreadyCountsAsSuccess) {
    // Mounted in the driver behind the agent's back: the records follow.
    const VOB_mount_info record("/vobs/src", oid_of(src_.replica_uuid), src_.family_oid, true, true, false,
                                src_.storage);
    ASSERT_EQ(0, KXAgent_TAVO_Ioctl(view_.get())
                     .mount_vob("/vobs/src", src_.storage.c_str(), oid_of(src_.replica_uuid), src_.family_oid));
    // The agent has no record yet, so the request runs the full way through the server to the
    // driver, and the driver's answer that the VOB is mounted already is taken as success.
    int status = -1;
    run(mount_request("/vobs/src", "true"), &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_state("/vobs/src"));
    EXPECT_EQ(1u, driver_mounts().size());
    // do_mount called directly gives the same success, so the tolerance does not depend on the
    // request handling around it.
    EXPECT_EQ(0, KXAgent_Mountvob::do_mount(record));

    // And one the driver no longer has is still unmounted from the records.
    KXAgent_TAVO_Ioctl(view_.get()).umount_vob("/vobs/src", oid_of(src_.replica_uuid), nullptr);
    // The record still says mounted, so this is not answered as "not currently mounted". That the
    // driver no longer has the VOB does not stop the record from being cleared; otherwise it could
    // never be unmounted.
    run(mount_request("/vobs/src", "false"), &status);
    EXPECT_EQ(0, status);
    EXPECT_FALSE(KXAgent_Config::getInstance()->get_mount_state("/vobs/src"));
}

// A refusal by the driver must leave the records as they were: not mounted after a failed mount,
// still mounted after a failed unmount.
TEST_F(MountVob, DriverRefusals) {
    driver_->ok({"fault", "MOUNT", "errno", "EACCES"});
    int status = -1;
    run(mount_request("/vobs/src", "true"), &status);
    EXPECT_EQ(KXA_ST_FAILURE, status);
    EXPECT_FALSE(KXAgent_Config::getInstance()->get_mount_state("/vobs/src"));
    // The unmount half needs a VOB that is really mounted, so the next mount must meet no fault.
    driver_->ok({"fault-clear"});

    run(mount_request("/vobs/src", "true"), &status);
    ASSERT_EQ(0, status);
    // Here the driver answers with a status and not an errno; the request then ends in
    // KXA_ST_NOT_FOUND, where the EACCES above became the general KXA_ST_FAILURE.
    driver_->ok({"fault", "*", "status", "1002"});
    std::string response = run(mount_request("/vobs/src", "false"), &status);
    EXPECT_EQ(KXA_ST_NOT_FOUND, status);
    // Position 0: the message begins with this text, and the reason follows it.
    EXPECT_EQ(0u, child_of(response, "status-message").find("Unable to unmount VOB \"/vobs/src\": "));
    EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_state("/vobs/src"));
    driver_->ok({"fault-clear"});
}

TEST_F(MountVob, DoMountNeedsAView) {
    const VOB_mount_info record("/vobs/src", oid_of(src_.replica_uuid), src_.family_oid, true, true, false,
                                src_.storage);
    // do_mount takes no view; it finds the current one through the handler. With none set it must
    // stop before it reaches the driver.
    KXAgent_View_Handler::set_view(nullptr);
    EXPECT_EQ(KXA_ST_NO_VIEW, KXAgent_Mountvob::do_mount(record));
    // Put back at once, since the fixture's teardown expects the view to be installed. The handler
    // gets a plain pointer; view_ stays the owner.
    KXAgent_View_Handler::set_view(view_.get());
    EXPECT_TRUE(driver_mounts().empty());
}

TEST_F(MountVob, ARestartedViewMountsItsRecordedVobsAgain) {
    int status = -1;
    run(mount_request("/vobs/src", "true"), &status);
    run(mount_request("/vobs/proj", "true"), &status);
    // Copied before the view ends, so that the same text can be written back and compared at the
    // end.
    const std::string file = mounted_file();
    // The view ends: the driver forgets its mounts and the agent its records;
    // ".mounted_vobs" stays.
    ASSERT_EQ(0, KXAgent_TAVO_Ioctl(view_.get()).unregister_view());
    kxagent_op_testing::forget_mount_records();
    // Written after the records are forgotten, so the restart finds the file as it was, whatever
    // forgetting them did to it.
    kxagent_testing::write_file(view_->get_storage_location() + "/.mounted_vobs", file);
    ASSERT_EQ(0, KXAgent_TAVO_Ioctl(view_.get()).register_view());
    // Registering the view alone brings no mount back; what appears below is the work of
    // remount_vobs.
    ASSERT_TRUE(driver_mounts().empty());

    const size_t calls = vobinfo_calls();
    EXPECT_EQ(0, KXAgent_Config::getInstance()->remount_vobs());
    EXPECT_EQ(2u, driver_mounts().size());
    EXPECT_EQ(calls, vobinfo_calls());  // the records hold all the driver needs
    // The flag is true for this VOB, so it must have come from the file: a record rebuilt with a
    // default of false would fail here.
    EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_info("/vobs/proj").get_is_project_vob());
    // Mounting again neither doubles the lines nor changes them.
    EXPECT_EQ(file, mounted_file());
}

TEST_F(MountVob, TheQueriesAnswerFromTheRecords) {
    int status = -1;
    run(mount_request("/vobs/src", "true"), &status);
    run(mount_request("/vobs/proj", "true"), &status);
    // The server's request count and the driver's log are both taken before the queries. Finding
    // them unchanged afterwards proves that neither was asked.
    const size_t requests = server_->request_count();
    const std::string log_before = driver_->ok({"dump", "log"});

    struct Case {
        const char* op;
        const char* tag;
        const char* elem;
        const char* answer;
    } cases[] = {
        {"IsVobMounted", "/vobs/src", "mount-state", "true"},
        {"IsVobMounted", "/vobs/none", "mount-state", "false"},
        {"IsVobMounted", R"(\vobs\src)", "mount-state", "false"},  // the tag is taken as written
        {"IsVobPublic", "/vobs/src", "is-public", "true"},
        {"IsVobPublic", "/vobs/proj", "is-public", "false"},
        {"IsVobPublic", "/vobs/none", "is-public", "false"},
        {"IsProjectVob", "/vobs/src", "is-project-vob", "false"},
        {"IsProjectVob", "/vobs/proj", "is-project-vob", "true"},
        {"IsProjectVob", "/vobs/none", "is-project-vob", "false"},
    };
    for (const Case& c : cases) {
        const std::string request =
            std::string("<") + c.op + R"( version="1" tx-id="8"><vob-tag>)" + c.tag + "</vob-tag></" + c.op + ">";
        SCOPED_TRACE(request);
        std::string response = run(request, &status);
        // An unrecorded VOB is no error: the status is 0 and the answer is "false".
        EXPECT_EQ(0, status);
        EXPECT_EQ("8", attr_of(response, "tx-id"));
        EXPECT_EQ(c.elem, children_of(response));
        EXPECT_EQ(c.answer, child_of(response, c.elem));
    }
    EXPECT_EQ(requests, server_->request_count());
    EXPECT_EQ(log_before, driver_->ok({"dump", "log"}));

    // Without a tag: refused, and still answered "false".
    for (const char* op : {"IsVobMounted", "IsVobPublic", "IsProjectVob"}) {
        const std::string request = std::string("<") + op + R"( version="1" tx-id="8"/>)";
        SCOPED_TRACE(request);
        std::string response = run(request, &status);
        EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
        EXPECT_EQ(parse_error(request), child_of(response, "status-message"));
        // "status-message," is 15 characters long. The comma at its end shows that another
        // element, the answer, still follows the message.
        EXPECT_EQ("status-message,", children_of(response).substr(0, 15));
    }
}

TEST_F(MountVob, TheMountedVobListInTagOrder) {
    int status = -1;
    std::string response = run(R"(<GetMountedVobList version="1" tx-id="3"/>)", &status);
    EXPECT_EQ(0, status);
    // With nothing mounted the list element is still present in the answer.
    EXPECT_EQ("mounted-vob-list", children_of(response));

    // Mounted in the opposite order to the one expected below, so a list in mount order would
    // fail.
    run(mount_request("/vobs/src", "true"), &status);
    run(mount_request("/vobs/proj", "true"), &status);
    response = run(R"(<GetMountedVobList version="1" tx-id="3"/>)", &status);
    EXPECT_EQ(0, status);
    // child_of gives the text of one child of the root; the tags lie a level deeper, so the
    // document is parsed here. It must stay alive while list is used.
    auto doc = kxagent_testing::parse_document(response);
    ASSERT_NE(nullptr, doc);
    TvXmlElem* list = doc->get_root_elem()->take_child("mounted-vob-list");
    ASSERT_NE(nullptr, list);
    std::vector<std::string> tags;
    for (TvXmlElem* child : list->get_children()) {
        EXPECT_EQ("vob-tag", child->get_name());
        tags.push_back(child->get_text());
    }
    EXPECT_EQ((std::vector<std::string>{"/vobs/proj", "/vobs/src"}), tags);

    // A request without its tx-id is still answered, with status 0.
    const std::string bare = R"(<GetMountedVobList version="1"/>)";
    response = run(bare, &status);
    // Other operations refuse a missing tx-id with KXA_ST_BAD_REQUEST. This one reports the parse
    // error only in the message, placed ahead of the list.
    EXPECT_EQ(0, status);
    EXPECT_EQ("0", attr_of(response, "status-code"));
    EXPECT_EQ(parse_error(bare), child_of(response, "status-message"));
    EXPECT_EQ("status-message,mounted-vob-list", children_of(response));
}

// ---- The config spec from the server ----------------------------------------------------

TEST_F(MountVob, TheServersConfigSpecFillsTheCache) {
    orvel_testing::Fake_Scenario::Config_Spec spec;
    spec.element_rules = "element * CHECKEDOUT\nelement * /main/LATEST";
    spec.tesk_element_rules = "element * /main/tesk";
    server_->scenario().set_config_spec(spec);

    // Called directly and not through a request, so that the fetched text and the cached text can
    // be compared side by side.
    KXAgent_GetConfigSpec op(view_.get());
    KXAgent_ConfigSpec cache(view_->get_storage_location());
    EXPECT_EQ(0, op.get_server_cspec(cache));
    EXPECT_EQ(spec.element_rules, op.get_elem_rules());
    EXPECT_EQ(spec.tesk_element_rules, op.get_tesk_elem_rules());
    EXPECT_EQ("", op.get_status_message());
    std::string cached;
    ASSERT_EQ(0, cache.get_cached_elem_rules(cached));
    // The cache holds "\r\n" where the server sent "\n", while the operation keeps the server's
    // text. The last line had no line end and gets none.
    EXPECT_EQ("element * CHECKEDOUT\r\nelement * /main/LATEST", cached);
    cached.clear();
    ASSERT_EQ(0, cache.get_cached_tesk_elem_rules(cached));
    EXPECT_EQ("element * /main/tesk", cached);
    // The check of the ViewUuid sits inside the loop and would never run if no such request had
    // been made; the flag makes that case fail.
    bool asked = false;
    for (const orvel_testing::Fake_Request& r : server_->requests())
        if (r.rpc == "Kesto_Torv::getconfigspec_rpc") {
            asked = true;
            for (const auto& [name, value] : r.args)
                if (name == "ViewUuid") {
                    EXPECT_EQ(tbs_uuid_text(view_uuid_), value);
                }
        }
    EXPECT_TRUE(asked);
}

TEST_F(MountVob, AServerThatFailsLeavesTheCacheAlone) {
    KXAgent_ConfigSpec cache(view_->get_storage_location());
    // Gives the cache something to lose: an empty cache would look the same whether or not the
    // failure had touched it.
    ASSERT_EQ(0, cache.save_elem_rules("element * /main/1"));
    server_->force_status(500);
    KXAgent_GetConfigSpec op(view_.get());
    EXPECT_EQ(KXA_ST_TRANSPORT, op.get_server_cspec(cache));
    EXPECT_NE("", op.get_status_message());
    std::string cached;
    ASSERT_EQ(0, cache.get_cached_elem_rules(cached));
    EXPECT_EQ("element * /main/1", cached);
}

TEST_F(MountVob, GetConfigSpecOnlineAndOffline) {
    orvel_testing::Fake_Scenario::Config_Spec spec;
    spec.element_rules = "element * /main/LATEST";
    server_->scenario().set_config_spec(spec);
    // Offline with nothing cached: no error, three empty answers.
    KXAgent_Server::set_online(false);
    // The server already has a rule set at this point, so the empty answers also show that it is
    // not used while offline.
    int status = -1;
    std::string response = run(R"(<GetConfigSpec version="1" tx-id="4"/>)", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("element-rules,tesk-element-rules,load-rules", children_of(response));
    EXPECT_EQ("", child_of(response, "element-rules"));
    KXAgent_Server::set_online(true);

    KXAgent_ConfigSpec cache(view_->get_storage_location());
    // Load rules come from the view's own cache, not from the server: the path added here returns
    // as "load /vobs/src/lib\n" beside the server's element rules.
    ASSERT_EQ(0, cache.add_load_rules({"/vobs/src/lib"}));
    response = run(R"(<GetConfigSpec version="1" tx-id="4"/>)", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("4", attr_of(response, "tx-id"));
    EXPECT_EQ("element-rules,tesk-element-rules,load-rules", children_of(response));
    // This online answer also leaves the rules in the cache, which the offline part below relies
    // on.
    EXPECT_EQ("element * /main/LATEST", child_of(response, "element-rules"));
    EXPECT_EQ("", child_of(response, "tesk-element-rules"));
    EXPECT_EQ("load /vobs/src/lib\n", child_of(response, "load-rules"));

    // Offline the cache answers; the server is not asked.
    KXAgent_Server::set_online(false);
    const size_t requests = server_->request_count();
    // The server's rules are changed while the agent is offline. An answer of "/main/2" would give
    // away a call to the server; "/main/LATEST" can come only from the cache.
    spec.element_rules = "element * /main/2";
    server_->scenario().set_config_spec(spec);
    response = run(R"(<GetConfigSpec version="1" tx-id="4"/>)", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("element * /main/LATEST", child_of(response, "element-rules"));
    EXPECT_EQ(requests, server_->request_count());
}

}  // namespace

// Updates of a live view: the stand-in driver serving the view "vw1" over the
// agent's driver threads, a view database holding the VOB root, "d" and
// "d/f.c" in the default scope, the pool running background fetches, and the
// fake remote server playing the update streams each case scripts and
// serving the new versions' cleartext.
#include "agent/kxagent_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_startup.h"
#include "agent/kxagent_surgical_update.h"
#include "agent/kxagent_update_listeners.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"
#include "lib/ns/channel/test/ns_live_view_test_util.h"
#include "lib/ns/testing/ns_testing.h"
#include "lib/qclient/qclient_session.h"
#include "testing/fake_server/fake_reply.h"

using kxa_vns_testing::fstat_of;
using kxa_vns_testing::oid;
using kxagent_op_testing::child_of;
using kxagent_op_testing::run_request;
using kxagent_testing::read_file;
using kxagent_testing::wait_until;
using orvel_testing::Fake_Reply;
using orvel_testing::Fake_Reply_Builder;
using orvel_testing::fake_xdr;

namespace {

const char k_update_call[] = "Kesto_Torv::syncfetch_rpc";
const char k_update_request[] = R"(<Update version="1" tx-id="3"/>)";

// An update log line: the key padded to its column, the value, a line feed.
std::string log_line(std::string_view key, std::string_view value) { return KXAgent_Log_Update::key_line(key, value); }
// The start of a line of that key, before its value.
std::string line_start(std::string_view key) {
    std::string line = log_line(key, "");
    line.pop_back();
    return line;
}

// One loaded object of a scripted stream, in VOB 900.
struct Loaded {
    std::string path;
    uint32_t parent_elem;
    uint32_t version;
    uint32_t element;
    vob_mtype_t kind;
    std::string prev;
    std::string curr;
};

class LiveUpdate : public ns_testing::LiveView {
protected:
    void SetUp() override {
        LiveView::SetUp();
        tbs_uuid_t view_uuid{};
        ASSERT_EQ(0, tbs_uuid_gen(&view_uuid));
        ASSERT_EQ(0, kesto_db_create_vns_view(&view_uuid, 1));
        start_live(cache_.path() + "/cache", 3);
        cltxt_.start();
        // The new versions the streams name, with their cleartext.
        add_version("g.c", 7, "int g;\n");
        add_version("f2.c", 9, "int f2;\n");
        add_version("f3.c", 11, "int f3;\n");
        std::vector<kesto_scope_t> scopes;
        ASSERT_EQ(0, KXAgent_View_db("").get_scopes(2, &scopes));
        ASSERT_EQ(1u, scopes.size());
        default_scope_ = scopes[0];
        // The streams name objects of the VOB "/vob", which the view has mounted.
        const std::string storage = storage_.dir();
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(mount(true)));
    }

    void TearDown() override {
        KXAgent_Config::getInstance()->set_mount_state(mount(false));
        KXAgent_Config::set_storage_proc(nullptr);
        stop_live();
        cltxt_.stop();
        LiveView::TearDown();
        view_.reset();
    }

    static VOB_mount_info mount(bool mounted) {
        tbs_oid_t replica;
        const tbs_uuid_t vob = ns_testing::vob_uuid(900);
        tbs_uuid_to_oid(&vob, &replica);
        return VOB_mount_info("/vob", replica, oid(901), mounted, false, false, "/srv/vob.vbs");
    }

    void add_version(const std::string& name, uint32_t number, const std::string& contents) {
        cltxt_.server().scenario().add_file("/vobs/src", name, contents);
        ASSERT_TRUE(cltxt_.server().scenario().edit(
            "/vobs/src", name, [number](orvel_testing::Fake_Object& o) { o.version_oid = oid(number); }));
    }

    static kesto_vstat_t version_record(const Loaded& o) {
        kesto_vstat_t v{};
        v.vstat.fstat = fstat_of(o.kind == 3 ? TBS_FTYPE_DIR : TBS_FTYPE_REG, 10);
        v.vstat.mtype = o.kind;
        v.vstat.obj_oid = oid(o.version);
        v.vstat.elem_oid = oid(o.element);
        return v;
    }

    static kesto_vstat_t element_record(const Loaded& o) {
        kesto_vstat_t v{};
        v.vstat.fstat = fstat_of(o.kind == 3 ? TBS_FTYPE_DIR : TBS_FTYPE_REG, 10);
        v.vstat.mtype = o.kind == 3 ? 2 : 5;
        v.vstat.obj_oid = oid(o.element);
        return v;
    }

    static void add_objects(Fake_Reply_Builder& reply, const std::vector<Loaded>& objects) {
        const tbs_uuid_t vob = ns_testing::vob_uuid(900);
        for (const Loaded& o : objects) {
            kesto_synceleminfo_t info{};
            // A NUL byte of the path goes out as it is: a marker stands in
            // for it in the record until it is encoded.
            std::string marked = o.path;
            std::replace(marked.begin(), marked.end(), '\0', '\x01');
            snprintf(info.path, sizeof(info.path), "%s", marked.c_str());
            const tbs_oid_t parent = oid(o.parent_elem);
            const tbs_oid_t version = oid(o.version);
            tbs_oid_to_uuid(&parent, &info.parent_oid);
            tbs_oid_to_uuid(&version, &info.obj_oid);
            info.replica_uuid = vob;
            snprintf(info.prev_version, sizeof(info.prev_version), "%s", o.prev.c_str());
            snprintf(info.curr_version, sizeof(info.curr_version), "%s", o.curr.c_str());
            std::string record = fake_xdr(info);
            const size_t at = record.find(marked);
            std::replace(record.begin() + at, record.begin() + at + marked.size(), '\x01', '\0');
            reply.part("SyncElemInfo", {}, record);
            reply.part("Xdr_ObjMetadata", {}, fake_xdr(version_record(o)));
            reply.part("Xdr_ElemMetadata", {}, fake_xdr(element_record(o)));
        }
    }

    // The whole-view stream of the default scope announcing generation gn.
    void script_update(uint32_t gn, const std::vector<Loaded>& objects) {
        Fake_Reply_Builder reply;
        reply.part("SyncFetchBegin", {{"OperationGn", std::to_string(gn)}});
        scope_begin(reply, gn);
        vob_begin(reply);
        add_objects(reply, objects);
        reply.part("VobFetchEnd");
        reply.part("ScopeFetchEnd");
        reply.part("SyncFetchEnd");
        reply.status(0);
        script(reply);
    }

    void scope_begin(Fake_Reply_Builder& reply, uint32_t gn) {
        kesto_scope_t scope = default_scope_;
        scope.generation = gn;
        reply.part("ScopeFetchBegin", {}, fake_xdr(scope));
    }

    static void vob_begin(Fake_Reply_Builder& reply) {
        reply.part("VobFetchBegin",
                   {{"ReplicaUuid", tbs_uuid_text(ns_testing::vob_uuid(900))}, {"FamilyOid", tbs_oid_text(oid(901))}});
    }

    // A listener driven by hand into VOB 900 of the default scope at gn, and out.
    void enter_vob(KXAgent_View_db_listener& listener, uint32_t gn) {
        ASSERT_TRUE(listener.prepare_operation());
        ASSERT_TRUE(listener.begin_operation(gn));
        kesto_scope_t scope = default_scope_;
        scope.generation = gn;
        ASSERT_TRUE(listener.begin_scope(scope));
        ASSERT_TRUE(listener.begin_vob(ns_testing::vob_uuid(900), oid(901)));
    }

    static void leave_vob(KXAgent_View_db_listener& listener) {
        EXPECT_TRUE(listener.end_vob());
        EXPECT_TRUE(listener.end_scope());
        EXPECT_TRUE(listener.end_operation());
    }

    // The surgical stream: loaded objects only.
    void script_surgical(uint32_t gn, const std::vector<Loaded>& objects) {
        Fake_Reply_Builder reply;
        reply.part("SyncFetchBegin", {{"OperationGn", std::to_string(gn)}});
        add_objects(reply, objects);
        reply.part("SyncFetchEnd");
        reply.status(0);
        script(reply);
    }

    void script(const Fake_Reply_Builder& reply) {
        Fake_Reply scripted;
        scripted.body = reply.finish();
        scripted_body_ = scripted.body;
        cltxt_.server().script_reply(k_update_call, scripted);
    }

    std::vector<orvel_testing::Fake_Request> update_requests() {
        std::vector<orvel_testing::Fake_Request> out;
        for (const auto& r : cltxt_.server().requests())
            if (r.rpc.find("syncfetch") != std::string::npos) out.push_back(r);
        return out;
    }

    bool update_ended() {
        return wait_until([this] { return !view_->update_in_progress(); });
    }

    // An update of two elements whose stream the server stalls after the
    // first, before the second's metadata, once the first element's
    // background fetch has run: its response.
    std::string stalled_update() {
        script_update(2, {{"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"}, {"/vob/d/f.c", 3, 9, 5, 6, "/main/1", "/main/2"}});
        size_t stall = 0;
        for (int i = 0; i < 2; ++i) stall = scripted_body_.find("Content-ID: Xdr_ObjMetadata", stall + 1);
        EXPECT_NE(std::string::npos, stall);
        cltxt_.server().shape_replies_of(k_update_call);
        cltxt_.server().stall_replies_after(stall);
        int status = -1;
        const std::string response = run_request(k_update_request, &status);
        EXPECT_EQ(0, status) << response;
        EXPECT_TRUE(wait_until([this] { return cltxt_.gets() == 1; }))
            << cltxt_.gets() << " fetches while the stream stalls";
        EXPECT_TRUE(view_->update_in_progress());
        return response;
    }

    // The oid number of the version name enters in directory "d".
    uint32_t version_in_d(const char* name) {
        const tbs_uuid_t vob = ns_testing::vob_uuid(900);
        KXAgent_View_db_version d(vob, dir);
        uint32_t dbid = 0;
        vob_mtype_t kind = 0;
        if (d.lookup(name, &dbid, &kind) != 0) return 0;
        tbs_oid_t found{};
        if (!KXAgent_View_db::obj_dbid_to_oid(dbid, &vob, &found)) return 0;
        return kxa_vns_testing::number_of(found);
    }

    kxagent_testing::TempDir cache_;
    ns_testing::CleartextServer cltxt_;
    kesto_scope_t default_scope_{};
    std::string scripted_body_;  // of the last stream scripted
};

TEST_F(LiveUpdate, AWholeViewUpdateLoadsLogsFetchesAndInvalidates) {
    script_update(2, {{"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"}, {"/vob/d/f.c", 3, 9, 5, 6, "/main/1", "/main/2"}});
    int status = -1;
    const std::string response = run_request(k_update_request, &status);
    ASSERT_EQ(0, status) << response;
    const std::string log_path = child_of(response, "log-file");
    ASSERT_FALSE(log_path.empty()) << response;
    // The client was answered once the new generation was announced.
    EXPECT_EQ(2u, view_->get_current_gn());

    std::vector<orvel_testing::Fake_Request> sent = update_requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("1", sent[0].arg("ViewGn"));
    EXPECT_EQ("0", sent[0].arg("UsePaths"));
    EXPECT_EQ("1", sent[0].arg("NumScopes"));
    EXPECT_EQ(tbs_uuid_text(default_scope_.scope_oid), sent[0].arg("ScopeOid"));

    ASSERT_TRUE(update_ended());
    const std::string log = read_file(log_path);
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_FORMAT_VERSION, std::to_string(KXA_ULOG_VERSION)))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_NEW, "/vob/d/g.c /main/1 "))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_UPDATED, "/vob/d/f.c /main/1 /main/2 "))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_CANCELLED, KXA_ULOG_FALSE))) << log;
    EXPECT_EQ(std::string::npos, log.find("Error")) << log;

    // The view database holds the new versions at the new generation.
    EXPECT_EQ(7u, version_in_d("g.c"));
    EXPECT_EQ(9u, version_in_d("f.c"));
    uint32_t gn = 0;
    EXPECT_EQ(0, kesto_db_get_vns_view_gn(&gn));
    EXPECT_EQ(2u, gn);

    // Both new versions' cleartext was fetched before the update ended.
    EXPECT_EQ(2u, cltxt_.gets());
    EXPECT_EQ(0, KXAgent_Update_Cltxt_listener::get_blocking_count());

    // The driver forgot the names and the whole view.
    const std::string inval = driver_->ok({"dump", "inval"});
    EXPECT_NE(std::string::npos, inval.find("name=g.c ")) << inval;
    EXPECT_NE(std::string::npos, inval.find("kind=3 ")) << inval;

    // The next update starts from the generation this one stored.
    script_update(3, {});
    const std::string again = run_request(k_update_request, &status);
    ASSERT_EQ(0, status) << again;
    ASSERT_TRUE(update_ended());
    sent = update_requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("2", sent[1].arg("ViewGn"));
}

TEST_F(LiveUpdate, ASecondUpdateDuringASlowStreamIsRefused) {
    script_update(2, {{"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"}, {"/vob/d/f.c", 3, 9, 5, 6, "/main/1", "/main/2"}});
    cltxt_.server().set_reply_blocks(64, std::chrono::milliseconds(40));
    int status = -1;
    const std::string first = run_request(k_update_request, &status);
    ASSERT_EQ(0, status) << first;
    ASSERT_TRUE(view_->update_in_progress());

    const std::string second = run_request(k_update_request, &status);
    EXPECT_EQ(KXA_ST_IN_PROGRESS, status);
    EXPECT_EQ("A view update operation is already in progress.\n", child_of(second, "status-message"));

    ASSERT_TRUE(update_ended());
    cltxt_.server().set_reply_blocks(0, std::chrono::milliseconds(0));
    EXPECT_EQ(1u, update_requests().size());
    EXPECT_NE(std::string::npos,
              read_file(child_of(first, "log-file")).find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)));
}

// The server stalls the stream after the first element, before the second's
// metadata: the first element's background fetch runs while it stalls, not
// once the next element comes.
TEST_F(LiveUpdate, AFetchQueuedBeforeTheStreamStallsRunsWhileItStalls) {
    const std::string response = stalled_update();
    // The stalled stream ends; so does the update, in failure.
    QClient_Session::get_session()->cancel_transfers();
    ASSERT_TRUE(update_ended());
    EXPECT_NE(std::string::npos,
              read_file(child_of(response, "log-file")).find(log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED)));
}

TEST_F(LiveUpdate, AFailedBackgroundFetchFailsTheUpdate) {
    // Version 77 is unknown to the server: its cleartext cannot be had.
    script_update(2, {{"/vob/d/g.c", 3, 77, 8, 6, "", "/main/1"}});
    int status = -1;
    const std::string response = run_request(k_update_request, &status);
    ASSERT_EQ(0, status) << response;
    ASSERT_TRUE(update_ended());
    const std::string log = read_file(child_of(response, "log-file"));
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_NEW, "/vob/d/g.c /main/1 "))) << log;
    // The fetch's text on one line, its quotes escaped and its line end dropped.
    EXPECT_NE(std::string::npos,
              log.find("\n" + line_start(KXA_ULOG_ERROR) +
                       R"("version not foundError fetching cleartext for )"
                       R"(\"/cltxt/0000038400000000000000000000005a/0000004d00000000000000000000005a/\".")"
                       "\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED))) << log;
    EXPECT_NE(std::string::npos, log.find("\n" + line_start(KXA_ULOG_ERROR_STATUS))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_CANCELLED, KXA_ULOG_FALSE))) << log;
    // The update itself was stored.
    EXPECT_EQ(77u, version_in_d("g.c"));
}

// The view database's files written through a layer that makes chosen
// writes fail: it is in place before the files are opened, so that it knows
// which file each write goes to.
class LiveUpdateFaults : public LiveUpdate {
protected:
    void SetUp() override {
        was_ = dbe_io_install(&faults_);
        LiveUpdate::SetUp();
    }
    void TearDown() override {
        LiveUpdate::TearDown();
        dbe_io_install(was_);
    }

    dbe_fault_io faults_{dbe_io_current()};
    dbe_io* was_ = nullptr;
};

// A commit of the view database that fails because its overflow file cannot
// grow (a full disk: -919) fails the update with its status, wherever in the
// update it comes: each write of that file an update makes fails in turn,
// until an update makes no more. The trailer says so, and so does the view
// log, whose record the client can read after the update was answered.
TEST_F(LiveUpdateFaults, ACommitThatFailsFailsTheUpdate) {
    KXAgent_Log::set_should_log(true);
    const std::string view_log = KXAgent_Log::get_instance(storage_.dir())->get_log_dir() + "/kxa.log";
    uint32_t gn = 2;
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("failing write " + std::to_string(nth));
        ASSERT_LT(nth, 100) << "the updates never got past the failing write";
        // Directories of their own, which fetch no cleartext.
        std::vector<Loaded> dirs;
        for (uint32_t i = 0; i < 3; ++i)
            dirs.push_back({"/vob/d/s" + std::to_string(gn) + "_" + std::to_string(i), 3, 100 * gn + i,
                            100 * gn + 50 + i, 3, "", "/main/1"});
        script_update(gn++, dirs);
        const int fired = faults_.fired();
        faults_.fail(dbe_fault_io::PWRITE, ENOSPC, nth, "recdb.log");
        const size_t view_log_had = read_file(view_log).size();
        int status = -1;
        const std::string response = run_request(k_update_request, &status);
        ASSERT_TRUE(update_ended());
        faults_.clear_faults();
        EXPECT_EQ(0, status) << response;
        const std::string log = read_file(child_of(response, "log-file"));
        const std::string added = read_file(view_log).substr(view_log_had);
        if (faults_.fired() == fired) {
            EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
            EXPECT_EQ("", added);
            break;
        }
        EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED))) << log;
        std::smatch error;
        ASSERT_TRUE(std::regex_search(log, error, std::regex("\n" + line_start(KXA_ULOG_ERROR_STATUS) + "(\\d+)\n")))
            << log;
        EXPECT_NE("0", error[1]);
        EXPECT_TRUE(std::regex_search(
            added, std::regex("^ERROR::.*::View update failed, status = " + error[1].str() + " \\(.+\\)\n$")))
            << added;
    }
}

// A sync of the view database's files that fails makes the engine refuse
// every write after it. An update then fails with the status that says so
// (1022, the view database needs recovery), in its trailer and in the view
// log, beside the record of what did not reach the disk.
TEST_F(LiveUpdateFaults, AnUpdateAfterAFailedSyncSaysTheDatabaseNeedsRecovery) {
    KXAgent_Log::set_should_log(true);
    const std::string view_log = KXAgent_Log::get_instance(storage_.dir())->get_log_dir() + "/kxa.log";
    script_update(2, {{"/vob/d/s", 3, 200, 250, 3, "", "/main/1"}});
    ASSERT_EQ(0, kxa_vns_testing::in_write([] { return tbs_status_t(0); }));
    faults_.fail(dbe_fault_io::FSYNC, EIO);
    // The quiet sync, on the event loop, meets the failure first.
    EXPECT_NE(0, kxa_db_state_purify());
    ASSERT_EQ(1, faults_.fired());
    const size_t view_log_had = read_file(view_log).size();
    int status = -1;
    const std::string response = run_request(k_update_request, &status);
    ASSERT_TRUE(update_ended());
    const std::string log = read_file(child_of(response, "log-file"));
    EXPECT_NE(std::string::npos,
              log.find(log_line(KXA_ULOG_ERROR_STATUS, std::to_string(TBS_ST_VIEWDB_NEEDS_RECOVERY))))
        << log;
    const std::string added = read_file(view_log).substr(view_log_had);
    const size_t failed = added.find("View update failed, status = 1022 (");
    EXPECT_NE(std::string::npos, failed) << added;
    EXPECT_NE(std::string::npos, added.find(tbs_strerror(TBS_ST_VIEWDB_NEEDS_RECOVERY), failed)) << added;
}

// A write of the view database that does not reach the disk while the
// server stalls an update's stream after its first element ends the agent
// as EndView does: the stalled transfer is cut at once rather than at the
// low-speed limit (two minutes), so the update ends and writes its trailer,
// and the agent is shutting down. The quiet sync, on the event loop, meets
// the failure.
TEST_F(LiveUpdateFaults, AWriteLostWhileTheStreamStallsEndsTheUpdate) {
    kxa_db_set_lost_writes_proc(kxa_end_after_lost_writes);
    const std::string response = stalled_update();
    ASSERT_FALSE(HasFailure());

    faults_.fail(dbe_fault_io::FSYNC, EIO);
    EXPECT_NE(0, kxa_db_state_purify());
    EXPECT_TRUE(KXAgent_Thread_Manager_Base::get_instance()->should_exit());
    // No time is measured: the bound only ends a case that fails, and lies
    // well under the low-speed limit.
    const bool ended = wait_until([this] { return !view_->update_in_progress(); }, std::chrono::seconds(30));
    EXPECT_TRUE(ended);
    if (!ended) QClient_Session::get_session()->cancel_transfers();
    EXPECT_NE(std::string::npos,
              read_file(child_of(response, "log-file")).find(log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED)));
    kxa_db_set_lost_writes_proc(nullptr);
}

// A failed object is not hidden by the objects after it.
TEST_F(LiveUpdate, TheFirstFailureOfTheStreamStays) {
    const tbs_uuid_t vob = ns_testing::vob_uuid(900);
    KXAgent_View_db_listener listener(nullptr, KXA_HIJACK_KEEP);
    ASSERT_NO_FATAL_FAILURE(enter_vob(listener, 2));
    // Kind 9 is nothing the view database stores.
    const Loaded bad{"/vob/d/bad", 3, 20, 21, 9, "", "/main/1"};
    const Loaded good{"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"};
    const tbs_oid_t parent = oid(3);
    EXPECT_TRUE(
        listener.update_object(vob, parent, bad.path, bad.prev, bad.curr, version_record(bad), element_record(bad)));
    EXPECT_EQ(KXA_ST_FAILURE, listener.get_status());
    EXPECT_TRUE(listener.update_object(vob, parent, good.path, good.prev, good.curr, version_record(good),
                                       element_record(good)));
    leave_vob(listener);
    EXPECT_EQ(KXA_ST_FAILURE, listener.get_status());
    EXPECT_NE(std::string::npos, listener.get_error_text().find("Unable to add \"/vob/d/bad\""))
        << listener.get_error_text();
    EXPECT_EQ(7u, version_in_d("g.c"));
    EXPECT_EQ(0u, version_in_d("bad"));
}

// Objects that fail for one cause leave the first one's message and a count,
// not a message each: every object stored once the disk is full fails the
// same way (here: kinds the view database refuses), and so does every child
// of a directory that could not be stored (here: a parent it never had). A
// message of an object that fails otherwise stays, and so does the first
// failure as the listener's status.
TEST_F(LiveUpdate, FailuresOfOneCauseAreCountedNotRepeated) {
    const tbs_uuid_t vob = ns_testing::vob_uuid(900);
    KXAgent_View_db_listener listener(nullptr, KXA_HIJACK_KEEP);
    ASSERT_NO_FATAL_FAILURE(enter_vob(listener, 2));
    constexpr uint32_t k_each = 5;
    const auto load = [&](const Loaded& object) {
        EXPECT_TRUE(listener.update_object(vob, oid(object.parent_elem), object.path, object.prev, object.curr,
                                           version_record(object), element_record(object)));
    };
    for (uint32_t i = 0; i < k_each; ++i) {
        load({"/vob/d/bad" + std::to_string(i), 3, 20 + 2 * i, 21 + 2 * i, 9, "", "/main/1"});
        load({"/vob/d/gone/f" + std::to_string(i), 500, 40 + 2 * i, 41 + 2 * i, 6, "", "/main/1"});
    }
    load({"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"});
    leave_vob(listener);
    listener.stream_over();
    EXPECT_EQ(KXA_ST_FAILURE, listener.get_status());
    const std::string text = listener.get_error_text();
    EXPECT_NE(std::string::npos, text.find("Unable to add \"/vob/d/bad0\"")) << text;
    for (uint32_t i = 1; i < k_each; ++i)
        EXPECT_EQ(std::string::npos, text.find("/vob/d/bad" + std::to_string(i))) << text;
    const std::vector<std::string> lines = kxagent_testing::split_lines(text);
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.starts_with("Unknown object OID"); }))
        << text;
    const std::regex count(R"(4 more objects failed with status -?\d+\.)");
    EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return std::regex_match(line, count); }))
        << text;
    EXPECT_EQ(4u, lines.size()) << text;
    EXPECT_EQ(7u, version_in_d("g.c"));
}

// The driver's replies, read objects later, are counted the same way when
// they fail alike (two commands an object, each failing).
TEST_F(LiveUpdate, InvalidationsThatFailAlikeAreCounted) {
    const tbs_uuid_t vob = ns_testing::vob_uuid(900);
    KXAgent_View_db_listener listener(nullptr, KXA_HIJACK_KEEP);
    ASSERT_NO_FATAL_FAILURE(enter_vob(listener, 2));
    driver_->ok({"fault", "IOINVAL", "status", std::to_string(TBS_ST_ENOENT), "10"});
    for (uint32_t i = 0; i < 5; ++i) {
        const Loaded file{"/vob/d/f" + std::to_string(i) + ".c", 3, 60 + 2 * i, 61 + 2 * i, 6, "", "/main/1"};
        EXPECT_TRUE(listener.update_object(vob, oid(3), file.path, file.prev, file.curr, version_record(file),
                                           element_record(file)));
    }
    leave_vob(listener);
    listener.stream_over();
    EXPECT_EQ(KXA_ST_NOT_FOUND, listener.get_status());
    const std::string text = listener.get_error_text();
    EXPECT_NE(std::string::npos, text.find("Unable to flush cached entry for \"/vob/d/f0.c\"")) << text;
    for (uint32_t i = 1; i < 5; ++i) EXPECT_EQ(std::string::npos, text.find("/vob/d/f" + std::to_string(i))) << text;
    EXPECT_NE(std::string::npos, text.find("4 more objects failed with status " + std::to_string(KXA_ST_NOT_FOUND)))
        << text;
}

// The driver's replies are read elements later than their commands go out,
// yet a failed invalidation counts where it happened: it stays the first
// failure before a later element's, and its message comes first.
TEST_F(LiveUpdate, AnInvalidationAnsweredLaterStaysInItsPlace) {
    const tbs_uuid_t vob = ns_testing::vob_uuid(900);
    KXAgent_View_db_listener listener(nullptr, KXA_HIJACK_KEEP);
    ASSERT_NO_FATAL_FAILURE(enter_vob(listener, 2));
    const Loaded good{"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"};
    const Loaded bad{"/vob/d/bad", 3, 20, 21, 9, "", "/main/1"};  // a kind the database refuses
    const tbs_oid_t parent = oid(3);
    // The driver cannot find g.c's element: KXA_ST_NOT_FOUND, where the
    // refused object gives KXA_ST_FAILURE.
    driver_->ok({"fault", "IOINVAL", "status", std::to_string(TBS_ST_ENOENT), "1"});
    EXPECT_TRUE(listener.update_object(vob, parent, good.path, good.prev, good.curr, version_record(good),
                                       element_record(good)));
    EXPECT_TRUE(
        listener.update_object(vob, parent, bad.path, bad.prev, bad.curr, version_record(bad), element_record(bad)));
    leave_vob(listener);
    EXPECT_EQ(KXA_ST_NOT_FOUND, listener.get_status());
    const std::string text = listener.get_error_text();
    const size_t flush = text.find("Unable to flush cached entry for \"/vob/d/g.c\"");
    const size_t add = text.find("Unable to add \"/vob/d/bad\"");
    ASSERT_NE(std::string::npos, flush) << text;
    ASSERT_NE(std::string::npos, add) << text;
    EXPECT_LT(flush, add) << text;
    EXPECT_EQ(7u, version_in_d("g.c"));
}

TEST_F(LiveUpdate, AnUnknownScopeStopsTheStream) {
    KXAgent_View_db_listener listener(nullptr, KXA_HIJACK_KEEP);
    ASSERT_TRUE(listener.begin_operation(2));
    kesto_scope_t scope{};
    const tbs_oid_t unknown = oid(555);
    tbs_oid_to_uuid(&unknown, &scope.scope_oid);
    EXPECT_FALSE(listener.begin_scope(scope));
    EXPECT_NE(std::string::npos, listener.get_error_text().find("Unknown scope OID")) << listener.get_error_text();
}

// Names that leave the view, lie in no mounted VOB or hold a NUL byte are
// refused one by one: a status, a message and a log line each, while the
// rest of the stream is applied.
TEST_F(LiveUpdate, NamesOutsideTheViewAreRefusedAndTheRestIsApplied) {
    script_update(2, {{"/vob/../../../../tmp/x", 3, 9, 10, 6, "", "/main/1"},
                      {"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"},
                      {"/other/d/y.c", 3, 11, 12, 6, "", "/main/1"},
                      {std::string("/vob/d/z\0.c", 11), 3, 11, 12, 6, "", "/main/1"},
                      {"/vob/d/./w.c", 3, 11, 12, 6, "", "/main/1"}});
    int status = -1;
    const std::string response = run_request(k_update_request, &status);
    ASSERT_EQ(0, status) << response;
    ASSERT_TRUE(update_ended());
    const std::string log = read_file(child_of(response, "log-file"));
    for (const std::string& line : {
             log_line(KXA_ULOG_ERROR,
                      R"("The update stream names \"/vob/../../../../tmp/x\", which is no valid path: refused.")"),
             log_line(KXA_ULOG_ERROR,
                      R"("The update stream names \"/other/d/y.c\", which is in no mounted VOB: refused.")"),
             log_line(KXA_ULOG_ERROR,
                      R"("The update stream names \"/vob/d/z\\0.c\", which is no valid path: refused.")"),
             log_line(KXA_ULOG_ERROR,
                      R"("The update stream names \"/vob/d/./w.c\", which is no valid path: refused.")"),
             log_line(KXA_ULOG_NEW, "/vob/d/g.c /main/1 "),
             log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED),
             log_line(KXA_ULOG_ERROR_STATUS, "1072"),
         })
        EXPECT_NE(std::string::npos, log.find(line)) << line << log;
    EXPECT_EQ(7u, version_in_d("g.c"));
    for (const char* name : {"x", "y.c", "z", "w.c"}) EXPECT_EQ(0u, version_in_d(name)) << name;
    // Only the well-named version was fetched.
    EXPECT_EQ(1u, cltxt_.gets());
}

// The store splits a name at a backslash as at a slash: "." and ".."
// formed with one are refused as well, and the rest of the stream applied.
TEST_F(LiveUpdate, DotComponentsFormedWithABackslashAreRefused) {
    script_update(2, {{"/vob/d\\..", 3, 9, 10, 6, "", "/main/1"},
                      {"/vob/d/a\\..\\q.c", 3, 11, 12, 6, "", "/main/1"},
                      {"/vob/d\\.\\w.c", 3, 11, 12, 6, "", "/main/1"},
                      {"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"}});
    int status = -1;
    const std::string response = run_request(k_update_request, &status);
    ASSERT_EQ(0, status) << response;
    ASSERT_TRUE(update_ended());
    const std::string log = read_file(child_of(response, "log-file"));
    // Each backslash of a name is written doubled in the Error line.
    for (const char* name : {R"(/vob/d\\..)", R"(/vob/d/a\\..\\q.c)", R"(/vob/d\\.\\w.c)"}) {
        const std::string line = std::string(R"(Error:                   "The update stream names \")") + name +
                                 R"(\", which is no valid path: refused.")" + "\n";
        EXPECT_NE(std::string::npos, log.find(line)) << line << log;
    }
    for (const char* line : {"New:                     /vob/d/g.c /main/1 \n", "Status:                  Failed\n",
                             "ErrorStatus:             1072\n"})
        EXPECT_NE(std::string::npos, log.find(line)) << line << log;
    EXPECT_EQ(7u, version_in_d("g.c"));
    for (const char* name : {"..", "q.c", "w.c"}) EXPECT_EQ(0u, version_in_d(name)) << name;
    EXPECT_EQ(1u, cltxt_.gets());
}

// A stream whose parts are out of order, or that ends without its end part,
// fails the update with a status and a message.
TEST_F(LiveUpdate, AStreamWithABrokenStructureFailsTheUpdate) {
    struct Case {
        const char* name;
        std::function<void(Fake_Reply_Builder&)> parts;
        const char* message;
    } cases[] = {
        {"no end part",
         [this](Fake_Reply_Builder& r) {
             scope_begin(r, 2);
             vob_begin(r);
             r.part("VobFetchEnd").part("ScopeFetchEnd");
         },
         "The update stream from the server ended without its end part.\n"},
        {"a VOB before its scope",
         [this](Fake_Reply_Builder& r) {
             vob_begin(r);
             r.part("VobFetchEnd");
             scope_begin(r, 2);
             r.part("SyncFetchEnd");
         },
         "The update stream from the server has its part \"VobFetchBegin\" out of place.\n"},
        {"an object outside a VOB",
         [this](Fake_Reply_Builder& r) {
             scope_begin(r, 2);
             add_objects(r, {{"/vob/d/g.c", 3, 7, 8, 6, "", "/main/1"}});
             r.part("ScopeFetchEnd").part("SyncFetchEnd");
         },
         "The update stream from the server has its part \"SyncElemInfo\" out of place.\n"},
        {"a scope end without its scope", [](Fake_Reply_Builder& r) { r.part("ScopeFetchEnd").part("SyncFetchEnd"); },
         "The update stream from the server has its part \"ScopeFetchEnd\" out of place.\n"},
        {"a second begin",
         [](Fake_Reply_Builder& r) {
             r.part("SyncFetchBegin", {{"OperationGn", "3"}});
         },
         "The update stream from the server has its part \"SyncFetchBegin\" out of place.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake_Reply_Builder reply;
        reply.part("SyncFetchBegin", {{"OperationGn", "2"}});
        c.parts(reply);
        reply.status(0);
        script(reply);
        int status = -1;
        const std::string response = run_request(k_update_request, &status);
        ASSERT_EQ(0, status) << response;
        ASSERT_TRUE(update_ended());
        const std::string log = read_file(child_of(response, "log-file"));
        EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED))) << log;
        EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_ERROR_STATUS, "20048"))) << log;
        std::string message = c.message;
        message.pop_back();
        EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_ERROR_MESSAGE, message))) << log;
    }
    // The view was left as it was.
    EXPECT_EQ(0u, version_in_d("g.c"));
}

TEST_F(LiveUpdate, ANamespaceRefreshUpdatesAChangedElement) {
    script_surgical(2, {{"/vob/d/f.c", 3, 11, 5, 6, "/main/1", "/main/3"}});
    std::string message;
    const tbs_oid_t scope = KXA_DEF_SCOPE_OID;
    EXPECT_EQ(0, kxa_run_surgical_update("/vob/d", scope, message)) << message;
    EXPECT_EQ("", message);
    EXPECT_EQ(11u, version_in_d("f.c"));
    EXPECT_FALSE(view_->update_in_progress());
    const std::vector<orvel_testing::Fake_Request> sent = update_requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("1", sent[0].arg("UsePaths"));
    EXPECT_EQ("/vob/d", sent[0].arg("ScopePath"));
    // The new version's cleartext came before the update returned.
    EXPECT_EQ(1u, cltxt_.gets());
}

// A client's change below a directory of a load rule: the refresh reads the
// directory again and updates it surgically in the rule's scope.
TEST_F(LiveUpdate, ARefreshInALoadRuleScopeRunsTheSurgicalUpdate) {
    const tbs_oid_t scope = oid(600);
    ASSERT_EQ(0, kesto_db_create_lr_scope(&scope, 1, "/vob/e"));
    const uint32_t e = add(root, "e", 30, 31, VOB_MTYPE_DIR_VERSION, &scope, 1, 1);
    ASSERT_NE(0u, e);
    ASSERT_NE(0u, add(e, "h.c", 32, 33, 6, &scope, 1, 1));
    add_version("h2.c", 34, "int h;\n");
    script_surgical(2, {{"/vob/e/h.c", 30, 34, 32, 6, "/main/1", "/main/2"}});

    kxagent_op_testing::TestOp op;
    op.namespace_change_dir_update(ns_testing::vob_uuid(900), e, "/vob/e", 1);
    EXPECT_EQ(0, op.m_status) << op.m_status_message;
    const std::vector<orvel_testing::Fake_Request> sent = update_requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("/vob/e", sent[0].arg("ScopePath"));
    const tbs_uuid_t vob = ns_testing::vob_uuid(900);
    KXAgent_View_db_version dir_e(vob, e);
    uint32_t dbid = 0;
    vob_mtype_t kind = 0;
    ASSERT_EQ(0, dir_e.lookup("h.c", &dbid, &kind));
    tbs_oid_t found{};
    ASSERT_TRUE(KXAgent_View_db::obj_dbid_to_oid(dbid, &vob, &found));
    EXPECT_EQ(34u, kxa_vns_testing::number_of(found));
}

// A reader through the driver that comes just as the caches and the driver
// are told to forget an element of the stream: once the update has stored
// the element (a new version, on either road, or its removal), no cache
// answers what it held before. The streams announce the generation the view
// has already, as a server that restarted does: the names the view database
// holds stay current for the readers during the stream.
TEST_F(LiveUpdate, AReaderAtAnElementsInvalidationLeavesNothingOldCached) {
    const std::string f = "/view/auto/vw1/vob/d/f.c";
    // The version tavod's stat of f shows, read live through the driver
    // threads: its oid's text, "" when the name is not there.
    const auto shown = [&] {
        std::string reply;
        if (!driver_->ctl({"stat", f}, &reply)) return std::string();
        const size_t at = reply.find(" obj=");
        return at == std::string::npos ? reply : reply.substr(at + 5, reply.find(' ', at + 1) - at - 5);
    };
    ASSERT_EQ(tbs_oid_text(oid(6)), shown());
    int reads = 0;
    std::string read;  // what the last reader saw
    ns_testing::AtInvalidation reader([&](const tbs_uuid_t*, const tbs_oid_t*, const char* name) {
        if (name == nullptr || std::string(name) != "f.c") return;
        ++reads;
        read = shown();
    });

    // A whole-view update gives f.c version 9.
    script_update(1, {{"/vob/d/f.c", 3, 9, 5, 6, "/main/1", "/main/2"}});
    int status = -1;
    const std::string response = run_request(k_update_request, &status);
    ASSERT_EQ(0, status) << response;
    ASSERT_TRUE(update_ended());
    EXPECT_EQ(1, reads);
    EXPECT_EQ(tbs_oid_text(oid(9)), read);
    EXPECT_EQ(tbs_oid_text(oid(9)), shown());

    // A surgical update gives it version 11.
    script_surgical(1, {{"/vob/d/f.c", 3, 11, 5, 6, "/main/2", "/main/3"}});
    std::string message;
    EXPECT_EQ(0, kxa_run_surgical_update("/vob/d", KXA_DEF_SCOPE_OID, message)) << message;
    EXPECT_EQ(2, reads);
    EXPECT_EQ(tbs_oid_text(oid(11)), read);
    EXPECT_EQ(tbs_oid_text(oid(11)), shown());

    // A whole-view update removes it.
    KXAgent_View_db_listener listener(nullptr, KXA_HIJACK_KEEP);
    ASSERT_NO_FATAL_FAILURE(enter_vob(listener, 1));
    EXPECT_TRUE(listener.unload_object(ns_testing::vob_uuid(900), oid(3), "/vob/d/f.c", oid(11)));
    leave_vob(listener);
    listener.stream_over();
    EXPECT_EQ(0, listener.get_status()) << listener.get_error_text();
    EXPECT_EQ(3, reads);
    EXPECT_EQ("", read);
    EXPECT_EQ(0u, version_in_d("f.c"));
    EXPECT_EQ("", shown());
}

TEST_F(LiveUpdate, ASurgicalStreamStopsAtAVobEvent) {
    KXAgent_Update update(default_scope_, "/vob/d");
    KXAgent_Surgical_Listener listener(view_.get(), &update, default_scope_);
    EXPECT_TRUE(listener.begin_operation(2));
    EXPECT_FALSE(listener.begin_vob(ns_testing::vob_uuid(900), oid(901)));
    // The VOB root cannot be loaded this way.
    kesto_scope_t rooted = default_scope_;
    const tbs_oid_t root_parent = oid(901);
    tbs_oid_to_uuid(&root_parent, &rooted.root_parent_oid);
    KXAgent_Surgical_Listener root_listener(view_.get(), &update, rooted);
    const Loaded root{"/vob", 901, 2, 1, 3, "", "/main/1"};
    EXPECT_FALSE(root_listener.update_object(ns_testing::vob_uuid(900), root_parent, root.path, root.prev, root.curr,
                                             version_record(root), element_record(root)));
    EXPECT_EQ(KXA_ST_FAILURE, root_listener.get_status());
    EXPECT_EQ("can't handle VOB root (yet?)", root_listener.get_error_text());
}

}  // namespace

// A view served live for the operations that change files in it: the
// driver threads answer tavod over NameDb's view database ("d/f.c" selects
// version 6), the VOB is mounted in the driver as "vob" and recorded as
// "/vob", and the fake remote server holds "f.c" (version 6) and "co.c"
// (version 50), the agent logged in and online. Requests run on the test
// thread, which holds no ns_lock, as a pool thread would.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "agent/kxagent_abstract_op.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/channel/test/ns_live_view_test_util.h"
#include "lib/ns/testing/ns_testing.h"
#include "tools/tavod/tavod_harness.h"

namespace kxagent_op_testing {

class LiveOp : public ns_testing::LiveView {
protected:
    static constexpr char k_dir[] = "/view/auto/vw1/vob/d";

    void SetUp() override {
        LiveView::SetUp();
        previous_ = ns_testing::set_lookup_obj_for_test(
            [this](const tbs_uuid_t* uuid, uint32_t* dir_dbid, uint32_t* dir_elem, const char* name,
                   uint32_t* elem_dbid, uint32_t* obj_dbid, kesto_vstat_t* attrs) {
                return server_lookup(uuid, dir_dbid, dir_elem, name, elem_dbid, obj_dbid, attrs);
            });
        // The configuration, once read from the view storage, keeps the
        // pool sizes the live view needs.
        kxagent_testing::write_file(storage_.dir() + "/kesto.conf", "kestoNumCmapi=1\nkestoNumTavo=2\n");
        start_live(cache_dir_.path());
        const std::string storage = storage_.dir();
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(mount(true)));
        cltxt_.start();
        cltxt_.server().scenario().add_file("/vobs/src", "co.c", "checked out text\n");
        ASSERT_TRUE(cltxt_.server().scenario().edit(
            "/vobs/src", "co.c", [](orvel_testing::Fake_Object& o) { o.version_oid = kxa_vns_testing::oid(50); }));
    }

    void TearDown() override {
        stop_live();
        cltxt_.stop();
        KXAgent_Config::getInstance()->set_mount_state(mount(false));
        KXAgent_Config::set_storage_proc(nullptr);
        ns_testing::set_lookup_obj_for_test(std::move(previous_));
        LiveView::TearDown();  // installs its own view again, then none
        view_.reset();
    }

    static VOB_mount_info mount(bool mounted) {
        return VOB_mount_info("/vob", kxa_vns_testing::oid(900), kxa_vns_testing::oid(901), mounted, false, false,
                              "/srv/vob.vbs");
    }

    // The request run as a pool thread runs it: its status, the status
    // message in *message.
    int run(const std::string& request, std::string* message = nullptr) {
        tbs_status_t status = 0;
        KXAgent_AbstractOp* op = KXAgent_AbstractOp::create_xml_request_handler(request, storage_.dir(), &status);
        if (op == nullptr) return status;
        op->process_request();
        std::string response;
        op->get_response(response);
        const int result = op->get_status();
        if (message != nullptr) *message = op->get_status_message();
        delete op;
        EXPECT_EQ(attr_of(response, "status-code"), std::to_string(result)) << response;
        return result;
    }

    // tavoctl with args: what it printed, or its error with the status.
    std::string ctl(const std::vector<std::string>& args) {
        tavod_harness::run_result r = tavod_harness::run("tavoctl", args);
        return r.status == 0 ? r.out : "error " + r.err;
    }

    // The server's word on a name, told while driver threads ask for it.
    void set_checked_out(const std::string& name, bool on) {
        std::lock_guard<std::mutex> guard(checked_out_mu_);
        if (on) {
            checked_out.insert(name);
        } else {
            checked_out.erase(name);
        }
    }

    // The server's answer for a name: what the view database holds, found
    // again after an operation invalidated it (the server would answer the
    // same), checked out when the test says so.
    tbs_status_t server_lookup(const tbs_uuid_t* uuid, uint32_t* dir_dbid, uint32_t*, const char* name,
                               uint32_t* elem_dbid, uint32_t* obj_dbid, kesto_vstat_t* attrs) {
        if (*dir_dbid == 1 && *name == '\0') return KXAgent_Metadata::bindroot(uuid, elem_dbid, obj_dbid, attrs);
        KXAgent_View_db_version d(*uuid, *dir_dbid);
        vob_mtype_t kind = 0;
        const tbs_status_t found = d.lookup(name, obj_dbid, &kind);
        if (found == TBS_ST_NOT_FOUND) return KXA_ST_NOT_FOUND;
        if (found != 0 && found != TBS_ST_OK_WITH_EXCEPTION) return found;
        if (tbs_status_t st = KXAgent_View_db_version(*uuid, *obj_dbid).get_kxstat(attrs); st != 0) return st;
        {
            std::lock_guard<std::mutex> guard(checked_out_mu_);
            attrs->checked_out = checked_out.count(name) != 0 ? 1 : 0;
        }
        if (tbs_status_t st = kesto_db_ver_get_elem(vob_dbid_, *obj_dbid, elem_dbid); st != 0) return st;
        // Stored as the metadata layer stores the server's answer: the
        // element takes its checked-out flag (a clear one drops the version).
        return kesto_db_elem_set_checkedout(vob_dbid_, *elem_dbid, attrs->checked_out != 0 ? nullptr : &TBS_OID_NULL,
                                            attrs->checked_out);
    }

    kxagent_testing::TempDir cache_dir_;
    ns_testing::CleartextServer cltxt_;
    ns_testing::lookup_obj_fn previous_;
    std::mutex checked_out_mu_;
};

}  // namespace kxagent_op_testing

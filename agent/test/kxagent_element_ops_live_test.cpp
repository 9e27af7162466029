// Name-space changes told by clients, with the stand-in driver presenting the
// view "vw1" whose VOB "/vob" holds "d/f.c" (element 5, version 6) and "e",
// and the agent's driver threads answering it: what the operations drop from
// the caches and the driver (its invalidation journal), which directories
// they read again, and what becomes of view-private files and directories.
// The thread manager starts once per process: each case runs alone.
#include "agent/kxagent_element_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/test/kxagent_pipes_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/test/kxagent_element_ops_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/channel/test/ns_live_view_test_util.h"
#include "lib/ns/testing/ns_testing.h"
#include "testing/message_capture.h"
#include "tools/tavod/tavod_harness.h"

using kxa_vns_testing::oid;
using namespace kxagent_op_testing;

namespace {

class ElementOpsLive : public ns_testing::LiveView {
protected:
    void SetUp() override {
        LiveView::SetUp();
        if (HasFatalFailure()) return;
        e_ = add(root, "e", 7, 8, VOB_MTYPE_DIR_VERSION);
        ASSERT_NE(0u, e_);
        // The server's answers: what the view database stores, also for
        // names the operation has just invalidated there.
        previous_lookup_ = ns_testing::set_lookup_obj_for_test(
            [this](const tbs_uuid_t* uuid, uint32_t* dir_dbid, uint32_t*, const char* name, uint32_t* elem_dbid,
                   uint32_t* obj_dbid, kesto_vstat_t* attrs) -> tbs_status_t {
                if (*dir_dbid == 1 && *name == '\0')
                    return KXAgent_Metadata::bindroot(uuid, elem_dbid, obj_dbid, attrs);
                vob_mtype_t kind = 0;
                tbs_oid_t scope{};
                uint32_t gn = 0;
                const tbs_status_t st =
                    kesto_db_vns_ver_lookup_name(vob_dbid_, *dir_dbid, name, obj_dbid, &kind, &scope, &gn);
                // 1033: a name the operation marked for validation.
                if (st != 0 && st != TBS_ST_OK_WITH_EXCEPTION) return KXA_ST_NOT_FOUND;
                if (tbs_status_t k = KXAgent_View_db_version(*uuid, *obj_dbid).get_kxstat(attrs); k != 0) return k;
                return kesto_db_ver_get_elem(vob_dbid_, *obj_dbid, elem_dbid);
            });
        previous_bindroot_ = ns_testing::set_bindroot_for_test(
            [this](const tbs_uuid_t* uuid, uint32_t* elem_dbid, uint32_t* root_dbid, kesto_vstat_t* attrs) {
                *root_dbid = root;
                if (tbs_status_t k = KXAgent_View_db_version(*uuid, root).get_kxstat(attrs); k != 0) return k;
                return kesto_db_ver_get_elem(vob_dbid_, root, elem_dbid);
            });
        // The directories read, in order.
        previous_readdir_ = ns_testing::set_readdir_obj_for_test(
            [this](const tbs_uuid_t* uuid, uint32_t dbid, std::vector<kxa_sub_ver_entry>* out) -> tbs_status_t {
                {
                    std::lock_guard<std::mutex> hold(mutex_);
                    reads_.push_back(dbid);
                }
                KXAgent_View_db_version d(*uuid, dbid);
                return d.readdir(out);
            });
        // The configuration is read once, with the pool size start_live writes.
        start_live(cache_dir_.path() + "/cache");
        if (HasFatalFailure()) return;
        const std::string storage = storage_.dir();
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(mount(true)));
        cltxt_.start();
        view_root_ = view_->get_view_root();
    }

    void TearDown() override {
        // The driver threads use the hooks until they stop.
        stop_live();
        ns_testing::set_readdir_obj_for_test(std::move(previous_readdir_));
        ns_testing::set_lookup_obj_for_test(std::move(previous_lookup_));
        ns_testing::set_bindroot_for_test(std::move(previous_bindroot_));
        cltxt_.stop();
        KXAgent_Config::getInstance()->set_mount_state(mount(false));
        KXAgent_Config::set_storage_proc(nullptr);
        KXAgent_Server::set_online(true);
        LiveView::TearDown();
        view_.reset();
    }

    VOB_mount_info mount(bool mounted) {
        tbs_oid_t replica;
        tbs_uuid_to_oid(&vob->uuid, &replica);
        return VOB_mount_info("/vob", replica, oid(901), mounted, false, false, "/srv/vob.vbs");
    }

    // tavoctl with args; what it wrote, its status in *status when asked.
    std::string ctl(const std::vector<std::string>& args, int* status = nullptr) {
        tavod_harness::run_result r = tavod_harness::run("tavoctl", args);
        if (status != nullptr) {
            *status = r.status;
        } else {
            EXPECT_EQ(0, r.status) << args[0] << ": " << r.err;
        }
        return r.out;
    }

    // The names and element oids the journal names, in order ("name:<n>",
    // "oid:<number>" for an object).
    std::vector<std::string> dropped() {
        std::vector<std::string> out;
        for (const auto& entry : inval_journal(*driver_)) {
            auto name = entry.find("name");
            if (name != entry.end() && !name->second.empty()) {
                out.push_back("name:" + name->second);
            } else {
                tbs_oid_t o{};
                tbs_str_to_oid(entry.count("oid") != 0 ? entry.at("oid").c_str() : "", &o);
                out.push_back("oid:" + std::to_string(kxa_vns_testing::number_of(o)));
            }
        }
        return out;
    }

    std::vector<uint32_t> reads() {
        std::lock_guard<std::mutex> hold(mutex_);
        return reads_;
    }

    // A view-private directory name in the directory version dir, its oid numbered n.
    void private_dir(uint32_t dir_dbid, const char* name, uint32_t n) {
        ns_lock_guard hold;
        obj_entry* d = located(dir_dbid);
        ASSERT_NE(nullptr, d);
        view_set_attr_t attr{};
        attr.ftype = TBS_FTYPE_DIR;
        attr.flags = VIEW_SATTR_MODE;
        attr.mode = 0755;
        const tbs_oid_t new_oid = oid(n);
        tbs_status_t st = -1;
        obj_entry* obj = kesto_db_create(nullptr, d, name, &new_oid, &attr, 0, 0, nullptr, &st);
        EXPECT_EQ(0, st);
        obj_free(obj);
        obj_free(d);
    }

    std::string run(const std::string& request, int* status) {
        const std::string response = run_request(request, status);
        return child_of(response, "status-message");
    }

    kxagent_testing::TempDir cache_dir_;
    kxagent_testing::TempDir local_;
    ns_testing::CleartextServer cltxt_;
    std::string view_root_;
    uint32_t e_ = 0;

private:
    ns_testing::readdir_obj_fn previous_readdir_;
    ns_testing::lookup_obj_fn previous_lookup_;
    ns_testing::bindroot_fn previous_bindroot_;
    std::mutex mutex_;
    std::vector<uint32_t> reads_;
};

TEST_F(ElementOpsLive, MoveAcrossDirectoriesReadsTheSourceFirst) {
    int status = -1;
    const std::string message = run(move_req("<src-path>\\vob\\d</src-path><dst-path>/vob/e</dst-path>"
                                             "<old-name>f.c</old-name><new-name>g.c</new-name>"),
                                    &status);
    EXPECT_EQ(0, status) << message;
    // Both names and both directories, the old ones first.
    EXPECT_EQ((std::vector<std::string>{"name:f.c", "oid:3", "name:g.c", "oid:7"}), dropped());
    EXPECT_EQ((std::vector<uint32_t>{dir, e_}), reads());
    // No view-private file went with the name: nothing was renamed.
    int missing = 0;
    ctl({"stat", view_root_ + "/vob/e/g.c"}, &missing);
    EXPECT_NE(0, missing);
    EXPECT_EQ(0u, ctl({"stat", view_root_ + "/vob/d/f.c"}).rfind("file ", 0));
}

TEST_F(ElementOpsLive, MoveWithinADirectoryDropsItOnce) {
    int status = -1;
    const std::string message = run(move_req("<src-path>/vob/d</src-path><dst-path>/vob/d</dst-path>"
                                             "<old-name>f.c</old-name><new-name>g.c</new-name>"),
                                    &status);
    EXPECT_EQ(0, status) << message;
    EXPECT_EQ((std::vector<std::string>{"name:f.c", "name:g.c", "oid:3"}), dropped());
    EXPECT_EQ((std::vector<uint32_t>{dir}), reads());
}

TEST_F(ElementOpsLive, MoveTakesTheViewPrivateFileAlong) {
    const std::string local = local_.path() + "/co.txt";
    kxagent_testing::write_file(local, "checked out\n");
    ctl({"write", view_root_ + "/vob/d/co.c", local});
    int status = -1;
    const std::string message = run(move_req("<src-path>/vob/d</src-path><dst-path>/vob/e</dst-path>"
                                             "<old-name>co.c</old-name><new-name>co2.c</new-name>"),
                                    &status);
    EXPECT_EQ(0, status) << message;
    EXPECT_EQ("checked out\n", ctl({"cat", view_root_ + "/vob/e/co2.c"}));
    int gone = 0;
    ctl({"stat", view_root_ + "/vob/d/co.c"}, &gone);
    EXPECT_NE(0, gone);
}

TEST_F(ElementOpsLive, MoveOfAMissingSourceDirectoryFails) {
    int status = -1;
    const std::string message = run(move_req("<src-path>/vob/none</src-path><dst-path>/vob/e</dst-path>"
                                             "<old-name>f.c</old-name><new-name>g.c</new-name>"),
                                    &status);
    EXPECT_EQ(KXA_ST_NOT_FOUND, status);
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(reads().empty());
}

TEST_F(ElementOpsLive, RmnameDropsTheNameThenItsDirectory) {
    int status = -1;
    const std::string message = run(rmname_req(modified(leaves("removed-leaves", {"f.c"}))), &status);
    EXPECT_EQ(0, status) << message;
    EXPECT_EQ((std::vector<std::string>{"name:f.c", "oid:3"}), dropped());
    EXPECT_EQ((std::vector<uint32_t>{dir}), reads());
}

// The server has made the change before it is told: a read of the view
// database that fails, each read in turn, keeps no forget of the changed
// name from the driver, which forgets that name or the whole view, whatever
// the operation then answers.
TEST_F(ElementOpsLive, AReadThatFailsSkipsNoForgetOfTheChangedName) {
    const tbs_uuid_t uuid = vob->uuid;
    const std::string replica = tbs_uuid_text(uuid);
    const std::string co_flags = "<co-flags whiteout=\"true\"/>";
    const struct {
        const char* what;
        std::string request;
        const char* name;
    } cases[] = {
        {"Rmname", rmname_req(modified(leaves("removed-leaves", {"f.c"}))), "f.c"},
        {"Move",
         move_req("<src-path>/vob/d</src-path><dst-path>/vob/e</dst-path><old-name>f.c</old-name>"
                  "<new-name>g.c</new-name>"),
         "g.c"},
        {"Checkout",
         "<Checkout version=\"1\" tx-id=\"7\"><path>/vob/d/f.c</path><replica-uuid>" + replica +
             "</replica-uuid><co-ver-oid>" + tbs_oid_text(oid(50)) + "</co-ver-oid>" + co_flags + "</Checkout>",
         "f.c"},
        {"Uncheckout", "<Uncheckout version=\"2\" tx-id=\"7\"><path>/vob/d/f.c</path></Uncheckout>", "f.c"},
    };
    long runs = 0;
    for (const auto& c : cases) {
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.what) + ", read " + std::to_string(nth) + " failing");
            ASSERT_LT(nth, 200);
            const size_t before = inval_journal(*driver_).size();
            kxadb_testing::reopen_db(12);
            {
                // The VOB's record read again first, so that the reads that
                // fail are the operation's.
                ns_lock_guard hold;
                tbs_status_t st = 0;
                ASSERT_EQ(vob, vob_find(&uuid, &st)) << st;
            }
            dbe_fault_io io(dbe_io_current());
            dbe_io* was = dbe_io_install(&io);
            io.fail(dbe_fault_io::PREAD, EIO, int(nth));
            int status = -1;
            std::string message;
            {
                orvel_testing::MessageCapture quiet;
                message = run(c.request, &status);
            }
            dbe_io_install(was);
            const std::vector<std::string> all = dropped();
            const std::vector<std::string> now(all.begin() + long(std::min(before, all.size())), all.end());
            const bool told = std::find(now.begin(), now.end(), std::string("name:") + c.name) != now.end() ||
                              std::find(now.begin(), now.end(), "oid:0") != now.end();
            EXPECT_TRUE(told) << "status " << status << ": " << message;
            if (io.fired() == 0) {
                EXPECT_EQ(0, status) << message;
                break;
            }
            ++runs;
        }
    }
    EXPECT_GT(runs, 4);
}

TEST_F(ElementOpsLive, MergeOfAVobRootReadsTheRootAgain) {
    int status = -1;
    const std::string message = run(merge_req("<namespace-modified><path>/vob</path></namespace-modified>"), &status);
    EXPECT_EQ(0, status) << message;
    EXPECT_EQ((std::vector<std::string>{"oid:1"}), dropped());
    EXPECT_EQ((std::vector<uint32_t>{root}), reads());
}

TEST_F(ElementOpsLive, AFailedDirectoryFlushStopsAMerge) {
    driver_->ok({"fault", "IOINVAL", "status", "1072", "1"});
    int status = -1;
    const std::string message = run(merge_req(modified("")), &status);
    EXPECT_EQ(KXA_ST_FAILURE, status);
    EXPECT_EQ(0u, message.find("Unable to flush cached entry for \"" + view_root_ + "/vob/d\": ")) << message;
    EXPECT_TRUE(reads().empty());
}

TEST_F(ElementOpsLive, OfflineNothingIsTouched) {
    KXAgent_Server::set_online(false);
    int status = -1;
    const std::string message = run(rmname_req(modified(leaves("removed-leaves", {"f.c"}))), &status);
    EXPECT_EQ(KXA_ST_OFFLINE, status);
    EXPECT_EQ(k_offline_text, message);
    EXPECT_TRUE(dropped().empty());
    EXPECT_TRUE(reads().empty());
}

// Each adopted directory is forgotten again once it is the element's cover:
// the driver may have kept it as the view-private directory meanwhile. A
// driver that fails that forget fails the operation; the adoptions stand.
TEST_F(ElementOpsLive, MkelemWithMakePathAdoptsParentsFirst) {
    const struct {
        const char* parent;
        const char* leaf;
        uint32_t n;  // the parent's element; n + 2 the leaf's
        bool driver_fails;
    } cases[] = {
        {"b", "c", 10, false},
        {"x", "y", 14, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        const std::string parent = c.parent;
        const std::string leaf = c.leaf;
        // View-private "d/<parent>" and "d/<parent>/<leaf>" that the client
        // made directory elements, as the server now lists them.
        private_dir(dir, c.parent, 50 + c.n);
        uint32_t parent_private = 0;
        {
            ns_lock_guard hold;
            obj_entry* d = located(dir);
            uint32_t state = 0;
            ASSERT_EQ(0, kesto_db_lookup(d, c.parent, &parent_private, &state));
            obj_free(d);
        }
        private_dir(parent_private, c.leaf, 52 + c.n);
        const uint32_t p = add(dir, c.parent, c.n, c.n + 1, VOB_MTYPE_DIR_VERSION);
        ASSERT_NE(0u, add(p, c.leaf, c.n + 2, c.n + 3, VOB_MTYPE_DIR_VERSION));

        const size_t before = dropped().size();
        // The three forgets before the adoptions answered, the rest failing.
        if (c.driver_fails) {
            driver_->ok({"fault", "IOINVAL", "status", "0", "3"});
            driver_->ok({"fault", "IOINVAL", "status", std::to_string(TBS_ST_ENOENT), "100"});
        }
        auto doc = kxagent_testing::parse_document(
            mkelem_req("<path>/vob/d/" + parent + "/" + leaf + "</path><replica-uuid>" + tbs_uuid_text(vob->uuid) +
                       "</replica-uuid><mkelem-flags make-path=\"true\"/><new-ver-oid>" + tbs_oid_text(TBS_OID_NULL) +
                       "</new-ver-oid>"));
        KXAgent_Mkelem op("x", std::move(doc));
        op.process_request();
        if (c.driver_fails) driver_->ok({"fault-clear"});
        const std::string p_path = "/vob/d/" + parent;
        const std::string l_path = p_path + "/" + leaf;
        EXPECT_EQ((std::vector<std::string>{l_path, p_path}), op.get_flushed());
        EXPECT_EQ((std::vector<std::string>{p_path, l_path}), op.get_adopted());
        if (c.driver_fails) {
            EXPECT_NE(0, op.get_status());
            EXPECT_EQ(
                0u, op.get_status_message().find("Unable to flush cached entry for \"" + view_root_ + p_path + "\": "))
                << op.get_status_message();
            continue;
        }
        EXPECT_EQ(0, op.get_status()) << op.get_status_message();
        const auto all = dropped();
        std::vector<std::string> names(all.begin() + long(std::min(before, all.size())), all.end());
        names.resize(std::min<size_t>(names.size(), 5));  // the re-reads' forgets follow
        EXPECT_EQ(
            (std::vector<std::string>{"name:" + leaf, "name:" + parent, "oid:3", "name:" + parent, "name:" + leaf}),
            names);
    }
}

}  // namespace

namespace {

// A view-private file "d/n.c" that the client made the element 20; the
// server lists its version 21.
class MkelemFile : public ElementOpsLive {
protected:
    void SetUp() override {
        ElementOpsLive::SetUp();
        if (HasFatalFailure()) return;
        const std::string local = local_.path() + "/n.txt";
        kxagent_testing::write_file(local, "local text\n");
        ctl({"write", path_, local});
        ASSERT_NE(0u, add(dir, "n.c", 20, 21, 6));
    }

    // Mkelem of "d/n.c" without make path.
    std::string mkelem(const tbs_oid_t& new_version, bool checked_out, int* status) {
        return run(mkelem_req("<path>/vob/d/n.c</path><replica-uuid>" + tbs_uuid_text(vob->uuid) +
                              "</replica-uuid><mkelem-flags is-checked-out=\"" + (checked_out ? "true" : "false") +
                              "\"/><new-ver-oid>" + tbs_oid_text(new_version) + "</new-ver-oid>"),
                   status);
    }

    // Whether the cleartext cache holds version 21.
    bool cached() {
        KXAgent_Cleartext cleartext(vob->uuid, oid(21), view_->get_cltxt_cache_dir(), nullptr);
        int in_cache = 0;
        EXPECT_EQ(0, cleartext.check_cache(&in_cache));
        return in_cache != 0;
    }

    std::string path_ = "/view/auto/vw1/vob/d/n.c";
};

TEST_F(MkelemFile, TheViewPrivateFileBecomesTheNewVersionsCleartext) {
    ASSERT_EQ(path_, view_root_ + "/vob/d/n.c");
    int status = -1;
    const std::string message = mkelem(oid(21), false, &status);
    EXPECT_EQ(0, status) << message;
    EXPECT_TRUE(cached());
    // The name now shows the version, whose contents the server never sent.
    const std::string stat = ctl({"stat", path_});
    EXPECT_NE(std::string::npos, stat.find(" mtype=6 ")) << stat;
    EXPECT_EQ("local text\n", ctl({"cat", path_}));
    EXPECT_EQ(0u, cltxt_.gets());
    const auto names = dropped();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ("name:n.c", names[0]);
    EXPECT_EQ("oid:3", names[1]);
}

TEST_F(MkelemFile, WithoutANewVersionTheFileGoesAndTheVersionIsFetched) {
    int status = -1;
    const std::string message = mkelem(TBS_OID_NULL, false, &status);
    EXPECT_EQ(0, status) << message;
    // The name shows the version; its cleartext is queued for the
    // background (the single pool thread of this set-up keeps it waiting).
    const std::string stat = ctl({"stat", path_});
    EXPECT_NE(std::string::npos, stat.find(" mtype=6 ")) << stat;
    EXPECT_FALSE(cached());
    EXPECT_EQ(1, KXAgent_Thread_Manager_Base::get_instance()->get_stats().background_queued);
}

TEST_F(MkelemFile, ACheckedOutElementKeepsItsFile) {
    int status = -1;
    const std::string message = mkelem(oid(21), true, &status);
    EXPECT_EQ(0, status) << message;
    EXPECT_FALSE(cached());
    EXPECT_EQ("local text\n", ctl({"cat", path_}));
    EXPECT_EQ(0u, cltxt_.gets());
}

}  // namespace

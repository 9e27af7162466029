// The server refusing or failing each call, in turn, of every request that
// stores something in the view and asks the server: SetConfigSpec,
// MountVob, GetConfigSpec, the start of a whole-view Update, Restore, and
// Uncheckout, Move, Rmname and MergeDirectory with a removed load rule. A
// run without faults names the calls a request makes; then each call meets,
// in turn, each fault: a refusal ("Status" 1001), a failure (HTTP 500), the
// connection cut after the first bytes of the reply and short of its end,
// and a reply whose name or path no check accepts. Each row asks about
// objects of its own, so that every row makes the same calls.
//
// After a request so refused the view is as it was: its scopes with their
// generations, the view's generation, ".config_spec", the mount records,
// ".mounted_vobs" and the driver's mounts; and no record of the view database
// is lost. A walk that reached the server before the failing call keeps what
// the server told of its objects, as any look-up does. A restore refused
// after its config spec has come has begun to rebuild the view from the
// server: the next restore completes it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_update_log_format.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_config_spec.h"
#include "agent/test/kxagent_op_test_util.h"
#include "agent/test/kxagent_server_view_util.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/ns/cache/test/ns_pool_test_util.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_reply.h"

using kxagent_op_testing::child_of;
using kxagent_op_testing::run_request;
using orvel_testing::Fake_Fault;
using orvel_testing::Fake_Reply;
using orvel_testing::Fake_Reply_Builder;

namespace {

const auto* const g_caches = ::testing::AddGlobalTestEnvironment(new kxagent_op_testing::CacheEnvironment);
const auto* const g_pool = ::testing::AddGlobalTestEnvironment(new ns_testing::PoolEnvironment);

constexpr char k_getvobinfo[] = "Kesto_Torv::getvobinfo_rpc";
constexpr char k_setconfigspec[] = "Kesto_Torv::setconfigspec_rpc";
constexpr char k_getconfigspec[] = "Kesto_Torv::getconfigspec_rpc";
constexpr char k_readdir[] = "Kesto_Torv::get_directory_contents_rpc";
constexpr char k_syncfetch[] = "Kesto_Torv::syncfetch_rpc";

Fake_Reply reply_of(const Fake_Reply_Builder& body) {
    Fake_Reply reply;
    reply.body = body.finish();
    reply.content_type = body.content_type();
    return reply;
}

// What a call meets instead of its answer.
struct Fault_Kind {
    const char* name;
    Fake_Fault fault;
    // An update stream is applied as it comes, and its length is not known
    // before: it is only cut at its start.
    bool on_streams = true;
};

const Fault_Kind k_faults[] = {
    {"refused", Fake_Fault{reply_of(Fake_Reply_Builder().status(1001, "refused by the server"))}},
    {"failed", Fake_Fault{Fake_Reply{500, "unavailable\n", "text/plain", {}}}},
    {"cut at its start", Fake_Fault{std::nullopt, 40}},
    {"cut short of its end", Fake_Fault{std::nullopt, SIZE_MAX, 60}, false},
};

// A kept_state text split: the records by type, and the rest (the view's
// own state).
struct Split_State {
    std::map<std::string, std::multiset<std::string>> records;
    std::string own;
};

Split_State split(const std::string& state) {
    Split_State out;
    const size_t own_at = state.find("view generation:");
    out.own = state.substr(own_at);
    std::istringstream lines(state.substr(0, own_at));
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 2));
        for (std::string word; words >> word;) out.records[line.substr(0, colon)].insert(word);
    }
    return out;
}

// The view's own state as it was, and no record lost: each record of
// before is still there (a counted type counts as many or more).
void expect_kept(const std::string& before, const std::string& after) {
    const Split_State was = split(before);
    const Split_State is = split(after);
    EXPECT_EQ(was.own, is.own);
    for (const auto& [type, ids] : was.records) {
        const auto now = is.records.find(type);
        ASSERT_NE(is.records.end(), now) << "records of type " << type << " gone";
        for (const std::string& id : ids) {
            if (id[0] == '#') {
                ASSERT_EQ(1u, now->second.size()) << type;
                EXPECT_GE(std::stol(now->second.begin()->substr(1)), std::stol(id.substr(1))) << type;
            } else {
                EXPECT_GE(now->second.count(id), ids.count(id)) << "record " << id << " of type " << type << " gone";
            }
        }
    }
}

class ServerFaults : public kxagent_op_testing::ServerView {
protected:
    void SetUp() override {
        ServerView::SetUp();
        mount_proj();
    }

    struct Request {
        // The request of a row, with objects of its own made on the server
        // and in the view.
        std::function<std::string(int row)> make;
        // An update answers at once, and its log tells how it ended.
        bool update = false;
        // The call from which a refusal leaves a view being rebuilt.
        const char* rebuilds_from = nullptr;
    };

    // The request of a new row run, meeting the fault (if any) at the nth
    // call of that name: its status (the update's, from its log).
    int run(const Request& request, const std::string& call, int nth, const Fake_Fault* fault, std::string* before,
            std::string* message) {
        const std::string text = request.make(++row_);
        settle();
        *before = kept_state();
        asked_from_ = server_->request_count();
        if (fault != nullptr) server_->fault_call(call, nth, *fault);
        // The background reads the request queues wait until it has
        // answered (it runs one it needs itself, at its place), then go in
        // the order queued: the calls come in one order in every run, and a
        // fault meets the call it is armed for.
        kxagent_testing::Gate gate;
        ns_testing::stall_pool(&gate, false);
        int status = -1;
        const std::string response = run_request(text, &status);
        gate.open();
        if (request.update) {
            EXPECT_TRUE(kxagent_testing::wait_until([this] { return !view_->update_in_progress(); }));
            const std::string log = kxagent_testing::read_file(child_of(response, "log-file"));
            if (status == 0 && log.find(KXA_ULOG_FAILED) != std::string::npos) status = KXA_ST_FAILURE;
            *message = log;
        } else {
            *message = child_of(response, "status-message");
        }
        settle();
        return status;
    }

    // The calls of a run without faults, in order: RPC names (the cleartext
    // fetches they queue are left out). A first run brings in what every
    // row finds cached.
    std::vector<std::string> calls_of(const Request& request) {
        std::string before;
        std::string message;
        for (int run_no = 0; run_no < 2; ++run_no)
            EXPECT_EQ(0, run(request, "", 0, nullptr, &before, &message)) << message;
        std::vector<std::string> names;
        const std::vector<orvel_testing::Fake_Request> all = server_->requests();
        for (size_t i = asked_from_; i < all.size(); ++i)
            if (all[i].method == "POST") names.push_back(all[i].rpc);
        return names;
    }

    // Each call of the request meets each fault in turn, and the replies of
    // bad that name a call: after each refused run the view is as it was.
    void sweep(const Request& request, const std::map<std::string, Fake_Reply>& bad = {}) {
        const std::vector<std::string> calls = calls_of(request);
        ASSERT_FALSE(calls.empty());
        std::map<std::string, int> seen;
        bool rebuilding = false;
        for (const std::string& call : calls) {
            const int nth = seen[call]++;
            std::vector<std::pair<std::string, Fake_Fault>> faults;
            for (const Fault_Kind& kind : k_faults)
                if (kind.on_streams || call != k_syncfetch) faults.emplace_back(kind.name, kind.fault);
            if (const auto it = bad.find(call); it != bad.end())
                faults.emplace_back("a bad reply", Fake_Fault{it->second});
            for (const auto& [name, fault] : faults) {
                SCOPED_TRACE(call + " #" + std::to_string(nth) + " " + name);
                std::string before;
                std::string message;
                const int status = run(request, call, nth, &fault, &before, &message);
                EXPECT_EQ(0u, server_->faults_waiting()) << "the call never came";
                server_->forget_faults();
                if (status == 0) continue;
                if (!rebuilding) {
                    expect_kept(before, kept_state());
                    continue;
                }
                // Rebuilt by the next restore.
                EXPECT_EQ(0, run(request, "", 0, nullptr, &before, &message)) << message;
            }
            if (request.rebuilds_from != nullptr && call == request.rebuilds_from) rebuilding = true;
        }
    }

    // A directory of /proj on the server as scope of its own in the view,
    // which a change on the server has since taken away: its path.
    std::string removed_rule(const std::string& dir, int row) {
        const std::string path = dir + "/e" + std::to_string(row);
        server_->scenario().add_dir("/proj", path.substr(6));
        EXPECT_EQ(0, KXAgent_ConfigSpec(storage_.dir()).add_load_rules({path}));
        EXPECT_TRUE(server_->scenario().remove("/proj", path.substr(6)));
        return path;
    }

    // The namespace-modified element of a change of the directory at path
    // that took the load rule away, with more of its lists.
    static std::string modified(const std::string& path, const std::string& rule, const std::string& more = "") {
        return "<namespace-modified><path>" + path + "</path><removed-load-rules><path>" + rule +
               "</path></removed-load-rules>" + more + "</namespace-modified>";
    }

    // A VOB's information whose storage path leaves its place.
    static Fake_Reply bad_vob_info() {
        Fake_Reply_Builder info;
        info.part("VobInfo", {{"VobFamilyUuid", tbs_uuid_text(qclient_testing::test_uuid(90))},
                              {"VobReplicaUuid", tbs_uuid_text(qclient_testing::test_uuid(91))},
                              {"VobStorage", "/vobstore/../../x.vbs"},
                              {"IsPublic", "1"},
                              {"IsProject", "0"}});
        return reply_of(info.status(0));
    }

    // A listing whose one entry no name check accepts.
    Fake_Reply bad_listing() {
        const orvel_testing::Fake_Object doc = *server_->scenario().find("/proj", "doc");
        return reply_of(orvel_testing::Fake_Scenario::listing({{doc, "x/../../y"}}));
    }

    int row_ = 0;
    // The server's request count when the last row's request was sent.
    size_t asked_from_ = 0;
};

TEST_F(ServerFaults, SetConfigSpec) {
    int status = -1;
    run_request(R"(<SetConfigSpec version="1.0" tx-id="6"><element-rules>element * /main/LATEST</element-rules>)"
                "<load-rules>load /proj/doc\nload /proj/old</load-rules></SetConfigSpec>",
                &status);
    ASSERT_EQ(0, status);
    // Each row keeps "/proj/doc", drops what else is cached and loads a
    // directory of a VOB of its own, which is mounted.
    const Request request{[this](int row) {
        const std::string vob = "/s" + std::to_string(row);
        server_->scenario().add_vob(vob);
        server_->scenario().add_dir(vob, "x");
        return R"(<SetConfigSpec version="1.0" tx-id="6"><element-rules>element * /main/)" + std::to_string(row) +
               "</element-rules><load-rules>load /proj/doc\nload " + vob + "/x</load-rules></SetConfigSpec>";
    }};
    Fake_Reply_Builder tags;
    tags.part("LoadRuleVobTag", {{"VobTag", "/proj"}}).part("LoadRuleVobTag", {{"VobTag", "Automatic"}}).status(0);
    sweep(request, {{k_getvobinfo, bad_vob_info()}, {k_setconfigspec, reply_of(tags)}});
}

TEST_F(ServerFaults, MountVob) {
    const Request request{[this](int row) {
        const std::string vob = "/m" + std::to_string(row);
        server_->scenario().add_vob(vob);
        return R"(<MountVob version="1" tx-id="2"><vob-tag mount-state="true">)" + vob + "</vob-tag></MountVob>";
    }};
    sweep(request, {{k_getvobinfo, bad_vob_info()}});
}

TEST_F(ServerFaults, GetConfigSpec) {
    const Request request{[this](int row) {
        orvel_testing::Fake_Scenario::Config_Spec spec = server_->scenario().get_config_spec();
        spec.element_rules = "element * /main/" + std::to_string(row) + "\n";
        server_->scenario().set_config_spec(spec);
        return std::string(R"(<GetConfigSpec version="1" tx-id="4"/>)");
    }};
    sweep(request);
}

// The start of a whole-view update: the look-up of each removed scope's
// directory, and the stream's first parts.
TEST_F(ServerFaults, TheStartOfAnUpdate) {
    // Each row's scope, in a VOB of its own, removed: the update unloads it.
    const Request request{[this](int row) {
                              KXAgent_ConfigSpec cache(storage_.dir());
                              std::vector<kesto_scope_t> removed;
                              EXPECT_EQ(0, kesto_db_get_removed_lr_scopes(&removed));
                              EXPECT_EQ(0, cache.delete_load_scopes(removed, false));
                              const std::string vob = "/u" + std::to_string(row);
                              server_->scenario().add_vob(vob);
                              server_->scenario().add_dir(vob, "d");
                              int status = -1;
                              run_request(R"(<MountVob version="1" tx-id="2"><vob-tag mount-state="true">)" + vob +
                                              "</vob-tag></MountVob>",
                                          &status);
                              EXPECT_EQ(0, status);
                              EXPECT_EQ(0, cache.add_load_rules({vob + "/d"}));
                              EXPECT_EQ(0, cache.delete_load_rules({vob + "/d"}, true, false));
                              return std::string(R"(<Update version="1" tx-id="3"/>)");
                          },
                          true};
    sweep(request, {{k_readdir, bad_listing()}});
}

TEST_F(ServerFaults, Restore) {
    // Each row's server freezes "/proj/src" under a scope of its own.
    ASSERT_EQ(0,
              KXAgent_ConfigSpec(storage_.dir()).add_load_scopes({qclient_testing::scope_record(99, "/proj/src", 0)}));
    const Request request{
        [this](int row) {
            orvel_testing::Fake_Scenario::Config_Spec spec = server_->scenario().get_config_spec();
            spec.element_rules = "element * /main/" + std::to_string(row) + "\n";
            spec.frozen_scopes = {qclient_testing::scope_record(100 + 2 * row, "/proj/src", 0)};
            server_->scenario().set_config_spec(spec);
            return std::string(R"(<Restore version="1" tx-id="4"><restore-flags master="server"/></Restore>)");
        },
        false, k_getconfigspec};
    Fake_Reply_Builder frozen;
    frozen.part("CspecElementRules", {}, "element * /main/LATEST\n");
    frozen.part("CspecTeskElementRules", {}, "");
    frozen.part("CspecLoadRules", {}, "load /proj/src\n");
    frozen.part("CspecFrzLoadScopes", {}, orvel_testing::fake_xdr(qclient_testing::scope_record(80, "Automatic", 1)));
    frozen.status(0);
    sweep(request, {{k_getconfigspec, reply_of(frozen)}, {k_readdir, bad_listing()}});
}

TEST_F(ServerFaults, UncheckoutWithARemovedLoadRule) {
    const Request request{[this](int row) {
        return R"(<Uncheckout version="2" tx-id="9"><path>/proj/src</path>)" +
               modified("/proj/src", removed_rule("/proj/src", row)) + "</Uncheckout>";
    }};
    sweep(request, {{k_readdir, bad_listing()}});
}

TEST_F(ServerFaults, MoveWithARemovedLoadRule) {
    // The server has moved the directory of the rule into "/proj/doc".
    const Request request{[this](int row) {
        const std::string rule = removed_rule("/proj", row);
        server_->scenario().add_dir("/proj", "doc" + rule.substr(5));
        const std::string leaf = rule.substr(6);
        return R"(<Move version="1" tx-id="7"><src-path>/proj</src-path><dst-path>/proj/doc</dst-path><old-name>)" +
               leaf + "</old-name><new-name>" + leaf + "</new-name>" + modified("/proj", rule) + "</Move>";
    }};
    sweep(request, {{k_readdir, bad_listing()}});
}

TEST_F(ServerFaults, RmnameWithARemovedLoadRule) {
    const Request request{[this](int row) {
        const std::string rule = removed_rule("/proj", row);
        return R"(<Rmname version="1" tx-id="7">)" +
               modified("/proj", rule, "<removed-leaves><leaf>" + rule.substr(6) + "</leaf></removed-leaves>") +
               "</Rmname>";
    }};
    sweep(request, {{k_readdir, bad_listing()}});
}

TEST_F(ServerFaults, MergeDirectoryWithARemovedLoadRule) {
    const Request request{[this](int row) {
        return R"(<MergeDirectory version="1" tx-id="7">)" + modified("/proj", removed_rule("/proj", row)) +
               "</MergeDirectory>";
    }};
    sweep(request, {{k_readdir, bad_listing()}});
}

}  // namespace

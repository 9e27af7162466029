// Names and paths the remote server gives that name no place in the view,
// given to every door they come in by: a directory listing, a look-up
// reply, the whole-view update stream (loaded and unloaded objects), the
// surgical update stream, a restore's directory read and its frozen load
// scopes, and the VOB tags of new load rules. A scope or a tag is also given,
// whole, each text of the shared list of those that name no place
// (lib/tavo/test/kesto_no_place.h). Each door refuses them with the status its
// road gives for a bad name and a message where its road carries one, and
// stores nothing under them; a restore or a config-spec change refused for a
// scope or a tag leaves the view as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/kxagent_update_log_format.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_surgical_update.h"
#include "agent/test/kxagent_op_test_util.h"
#include "agent/test/kxagent_server_view_util.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/cache/test/ns_pool_test_util.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "lib/tavo/test/kesto_no_place.h"
#include "testing/fake_server/fake_reply.h"

using kxagent_op_testing::child_of;
using kxagent_op_testing::run_request;
using orvel_testing::Fake_Object;
using orvel_testing::Fake_Reply;
using orvel_testing::Fake_Reply_Builder;
using orvel_testing::fake_xdr;
using orvel_testing::fake_xdr_text;

namespace {

const auto* const g_caches = ::testing::AddGlobalTestEnvironment(new kxagent_op_testing::CacheEnvironment);
const auto* const g_pool = ::testing::AddGlobalTestEnvironment(new ns_testing::PoolEnvironment);

constexpr char k_readdir[] = "Kesto_Torv::get_directory_contents_rpc";
constexpr char k_lookup[] = "Kesto_Torv::lookup_rpc";
constexpr char k_update[] = "Kesto_Torv::syncfetch_rpc";
constexpr char k_getconfigspec[] = "Kesto_Torv::getconfigspec_rpc";
constexpr char k_setconfigspec[] = "Kesto_Torv::setconfigspec_rpc";

// Names that name no entry of a directory, and no component of a path.
struct Bad {
    std::string name;
    tbs_status_t status;
};
const Bad k_bad[] = {
    {"x/../../y", TBS_ST_EINVAL},
    {"..\\..\\z", TBS_ST_EINVAL},
    {"lib\\..", TBS_ST_EINVAL},
    {std::string("b\0.c", 4), TBS_ST_EINVAL},
    {std::string(256, 'n'), TBS_ST_ENAMETOOLONG},
};
// Places that a VOB tag cannot be, as ".mounted_vobs" ends a tag at its first
// "=" and a record at the line's end.
const Bad k_bad_tag[] = {
    {"a=b", TBS_ST_EINVAL},
    {"a\nb", TBS_ST_EINVAL},
};

// The message that refuses text, as whom ("The server", "The update
// stream") names it, a name, a path or a VOB tag.
const auto refusal = kxagent_op_testing::refusal_of;

std::string log_line(std::string_view key, std::string_view value) { return KXAgent_Log_Update::key_line(key, value); }

class ServerNames : public kxagent_op_testing::ServerView {
protected:
    void SetUp() override {
        ServerView::SetUp();
        vob_ = *server_->scenario().find_vob("/proj");
        src_ = *server_->scenario().find("/proj", "src");
        doc_ = *server_->scenario().find("/proj", "doc");
        a_ = *server_->scenario().find("/proj", "src/a.c");
        mount_proj();
    }

    // The dbid of the directory at path, walked live, and of its element.
    uint32_t dir_dbid(const std::string& path, uint32_t* elem_dbid = nullptr) {
        KXAgent_Metadata walk(path, path, 1);
        EXPECT_EQ(0, walk.run()) << walk.get_error_text();
        if (elem_dbid != nullptr) *elem_dbid = walk.get_obj_handle().elem_dbid;
        return walk.get_obj_handle().dbid;
    }

    // The names the view database holds in the directory, sorted.
    std::vector<std::string> stored(uint32_t dbid) {
        KXAgent_View_db_version dir(vob_.replica_uuid, dbid);
        std::vector<kxa_sub_ver_entry> entries;
        EXPECT_EQ(0, dir.readdir(&entries));
        std::vector<std::string> names;
        for (const kxa_sub_ver_entry& e : entries) names.emplace_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The directory is read from the server again at the next read.
    void unread(uint32_t dbid) {
        KXAgent_View_db_version dir(vob_.replica_uuid, dbid);
        ASSERT_EQ(0, dir.set_readdir_done(0));
    }

    void script(const char* call, const Fake_Reply_Builder& body) {
        Fake_Reply reply;
        reply.body = body.finish();
        reply.content_type = body.content_type();
        server_->script_reply(call, reply);
    }

    // The next listing of a directory: its children as the server has them,
    // and name entering the object other.
    void script_listing(const std::vector<Fake_Object>& children, const Fake_Object& other, const std::string& name) {
        std::vector<std::pair<Fake_Object, std::string>> entries;
        for (const Fake_Object& child : children)
            entries.emplace_back(child, child.path.substr(child.path.rfind('/') + 1));
        entries.emplace_back(other, name);
        script(k_readdir, orvel_testing::Fake_Scenario::listing(entries));
    }

    // An update stream's object at path: the object's version loaded there,
    // or (unload) the object unloaded from there.
    void add_object(Fake_Reply_Builder& body, const std::string& path, const Fake_Object& object, bool unload) {
        kesto_synceleminfo_t info{};
        snprintf(info.path, sizeof info.path, "%s", "@PATH@");
        const auto parent = server_->scenario().find_version(object.parent_oid);
        const tbs_oid_t parent_oid = parent ? parent->element_oid : vob_.family_oid;
        tbs_oid_to_uuid(&parent_oid, &info.parent_oid);
        info.replica_uuid = vob_.replica_uuid;
        tbs_oid_to_uuid(&object.version_oid, &info.obj_oid);
        if (!unload) snprintf(info.curr_version, sizeof info.curr_version, "%s", object.version_text.c_str());
        body.part("SyncElemInfo", {}, fake_xdr_text(fake_xdr(info), "@PATH@", path));
        if (unload) return;
        body.part("Xdr_ObjMetadata", {}, fake_xdr(object.version));
        body.part("Xdr_ElemMetadata", {}, fake_xdr(object.element));
    }

    // The whole-view stream of the default scope: every object of the VOB
    // as the server has it, and the object at path (a.c's version), or its
    // unload.
    void script_update(const std::string& path, bool unload) {
        Fake_Reply_Builder body;
        body.part("SyncFetchBegin", {{"OperationGn", std::to_string(++gn_)}});
        kesto_scope_t scope{};
        tbs_oid_to_uuid(&KXA_DEF_SCOPE_OID, &scope.scope_oid);
        snprintf(scope.path, sizeof scope.path, "%s", KXA_DEF_SCOPE_NAME);
        scope.generation = gn_;
        body.part("ScopeFetchBegin", {}, fake_xdr(scope));
        body.part("VobFetchBegin",
                  {{"ReplicaUuid", tbs_uuid_text(vob_.replica_uuid)}, {"FamilyOid", tbs_oid_text(vob_.family_oid)}});
        for (const Fake_Object& object : server_->scenario().objects_under("/proj"))
            add_object(body, object.view_path(), object, false);
        add_object(body, path, a_, unload);
        body.part("VobFetchEnd").part("ScopeFetchEnd").part("SyncFetchEnd");
        body.status(0);
        script(k_update, body);
    }

    // A whole-view update run to its end: its log.
    std::string update() {
        int status = -1;
        const std::string response = run_request(R"(<Update version="1" tx-id="3"/>)", &status);
        EXPECT_EQ(0, status) << response;
        EXPECT_TRUE(kxagent_testing::wait_until([this] { return !view_->update_in_progress(); }));
        settle();
        return kxagent_testing::read_file(child_of(response, "log-file"));
    }

    // A restore run to its end: its status and log.
    std::string restore(const std::string& paths, int* status) {
        const std::string response = run_request(
            R"(<Restore version="1" tx-id="4"><restore-flags master="server"/>)" + paths + "</Restore>", status);
        settle();
        return kxagent_testing::read_file(child_of(response, "log-file"));
    }

    orvel_testing::Fake_Vob vob_;
    Fake_Object src_;
    Fake_Object doc_;
    Fake_Object a_;
    uint32_t gn_ = 1;
};

TEST_F(ServerNames, EveryDoorRefusesTheSameBadNames) {
    uint32_t src_elem = 0;
    const uint32_t src = dir_dbid("/proj/src", &src_elem);
    const uint32_t root = dir_dbid("/proj");
    std::vector<kxa_sub_ver_entry> entries;
    ASSERT_EQ(0, KXAgent_Metadata::readdir_obj(&vob_.replica_uuid, root, &entries));
    ASSERT_EQ(0, KXAgent_Metadata::readdir_obj(&vob_.replica_uuid, src, &entries));
    settle();
    const std::vector<std::string> in_src{"a.c"};
    const std::vector<std::string> in_root{"doc", "old", "src"};
    ASSERT_EQ(in_src, stored(src));
    ASSERT_EQ(in_root, stored(root));

    // An update whose stream loads (or unloads) an object at the bad name.
    auto give_update = [&](const Bad& bad, bool unload) {
        const std::string path = "/proj/src/" + bad.name;
        script_update(path, unload);
        const std::string log = update();
        EXPECT_NE(std::string::npos,
                  log.find(KXAgent_Log_Update::error_line(refusal("The update stream", path, "path", bad.status))))
            << log;
        EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_ERROR_STATUS, std::to_string(bad.status)))) << log;
        EXPECT_EQ(in_src, stored(src));
        EXPECT_EQ(in_root, stored(root));
    };
    struct Door {
        const char* name;
        std::function<void(const Bad&)> give;
        bool tag = false;
        // A door that takes a place whole (a scope, a tag) is given each bad
        // name under this place, and each text of the shared list whole.
        const char* under = nullptr;
    } doors[] = {
        {"a directory listing",
         [&](const Bad& bad) {
             unread(src);
             script_listing(server_->scenario().children(src_.version_oid), doc_, bad.name);
             std::vector<kxa_sub_ver_entry> entries;
             std::string refused;
             EXPECT_EQ(KXA_ST_FAILURE, KXAgent_Metadata::readdir_obj(&vob_.replica_uuid, src, &entries, &refused));
             EXPECT_EQ(refusal("The server", bad.name, "name", bad.status) + "\n", refused);
             EXPECT_EQ(in_src, stored(src));
         }},
        {"a look-up reply",
         [&](const Bad& bad) {
             // The name asked is the asker's text: it holds no NUL byte.
             if (bad.name.find('\0') != std::string::npos) return;
             unread(src);
             Fake_Reply_Builder body;
             body.part("Xdr_ObjScope", {}, fake_xdr(qclient_testing::scope_record(70, "", 1)));
             body.part("Xdr_ObjMetadata", {}, fake_xdr(doc_.version));
             body.part("Xdr_ElemMetadata", {}, fake_xdr(doc_.element));
             body.status(0);
             script(k_lookup, body);
             uint32_t dir = src;
             uint32_t dir_elem = src_elem;
             uint32_t elem = 0;
             uint32_t obj = 0;
             kesto_vstat_t attrs{};
             EXPECT_EQ(bad.status, KXAgent_Metadata::lookup_obj(&vob_.replica_uuid, &dir, &dir_elem, bad.name.c_str(),
                                                                &elem, &obj, &attrs));
             settle();
             EXPECT_EQ(in_src, stored(src));
         }},
        {"the whole-view update stream", [&](const Bad& bad) { give_update(bad, false); }},
        {"an unload of the whole-view update stream", [&](const Bad& bad) { give_update(bad, true); }},
        {"the surgical update stream",
         [&](const Bad& bad) {
             const std::string path = "/proj/src/" + bad.name;
             Fake_Reply_Builder body;
             body.part("SyncFetchBegin", {{"OperationGn", std::to_string(++gn_)}});
             add_object(body, path, a_, false);
             body.part("SyncFetchEnd");
             body.status(0);
             script(k_update, body);
             std::string message;
             EXPECT_EQ(bad.status, kxa_run_surgical_update("/proj/src", KXA_DEF_SCOPE_OID, message));
             EXPECT_NE(std::string::npos, message.find(refusal("The update stream", path, "path", bad.status)))
                 << message;
             settle();
             EXPECT_EQ(in_src, stored(src));
         }},
        {"a restore's directory read",
         [&](const Bad& bad) {
             unread(root);
             script_listing(server_->scenario().children(server_->scenario().root(vob_.replica_uuid)->version_oid),
                            doc_, bad.name);
             int status = -1;
             const std::string log = restore("<repair-paths><path>proj</path></repair-paths>", &status);
             EXPECT_EQ(KXA_ST_FAILURE, status);
             EXPECT_NE(std::string::npos,
                       log.find(KXAgent_Log_Update::error_line(refusal("The server", bad.name, "name", bad.status))))
                 << log;
             EXPECT_EQ(in_root, stored(root));
         }},
        {"a restore's frozen load scope",
         [&](const Bad& bad) {
             const std::string& path = bad.name;
             const std::string kept = kept_state();
             Fake_Reply_Builder body;
             body.part("CspecElementRules", {}, "element * /main/LATEST\n");
             body.part("CspecTeskElementRules", {}, "");
             body.part("CspecLoadRules", {}, "load /proj/src\n");
             body.part("CspecFrzLoadScopes", {},
                       fake_xdr_text(fake_xdr(qclient_testing::scope_record(80, "@PATH@", 1)), "@PATH@", path));
             body.status(0);
             script(k_getconfigspec, body);
             int status = -1;
             const std::string log = restore("", &status);
             EXPECT_EQ(bad.status, status);
             EXPECT_NE(std::string::npos,
                       log.find(KXAgent_Log_Update::error_line(refusal("The server", path, "path", bad.status))))
                 << log;
             EXPECT_EQ(std::vector<std::string>{}, cached_scopes());
             EXPECT_EQ(kept, kept_state());
         },
         false, "/proj/"},
        {"the VOB tag of a new load rule",
         [&, rule = 0](const Bad& bad) mutable {
             const std::string& tag = bad.name;
             const std::string kept = kept_state();
             Fake_Reply_Builder body;
             body.part("LoadRuleVobTag", {{"VobTag", tag}});
             body.status(0);
             script(k_setconfigspec, body);
             int status = -1;
             const std::string response =
                 run_request(R"(<SetConfigSpec version="1.0" tx-id="5"><element-rules>element * /main/LATEST)"
                             R"(</element-rules><load-rules>load /proj/r)" +
                                 std::to_string(++rule) + "</load-rules></SetConfigSpec>",
                             &status);
             settle();
             EXPECT_EQ(bad.status, status) << response;
             EXPECT_NE(std::string::npos,
                       child_of(response, "status-message").find(refusal("The server", tag, "VOB tag", bad.status)))
                 << response;
             for (const auto& [mounted, record] : KXAgent_Config::getInstance()->get_mount_map())
                 EXPECT_EQ("/proj", mounted);
             EXPECT_EQ(kept, kept_state());
         },
         true, "/"},
    };
    for (const Door& door : doors) {
        std::vector<Bad> names(std::begin(k_bad), std::end(k_bad));
        if (door.tag) names.insert(names.end(), std::begin(k_bad_tag), std::end(k_bad_tag));
        for (Bad bad : names) {
            SCOPED_TRACE(std::string(door.name) + ": " + testing::PrintToString(bad.name));
            if (door.under != nullptr) bad.name = door.under + bad.name;
            door.give(bad);
        }
        if (door.under == nullptr) continue;
        for (const std::string_view text : kesto_testing::k_no_place) {
            SCOPED_TRACE(std::string(door.name) + ": " + testing::PrintToString(text));
            door.give(Bad{std::string(text), TBS_ST_EINVAL});
        }
    }
}

}  // namespace

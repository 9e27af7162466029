// Names and paths that name no place, given to every door a client's request
// brings them in by (every field of every request that names a path, a
// load-rule scope, a VOB tag or one name) and to every file the agent reads
// back at start that names a mount or a path (".mounted_vobs", the view's
// metadata). A scope or a tag is also given, whole, each text of the shared
// list of those that name no place (lib/tavo/test/kesto_no_place.h) and
// other spellings of a place. A request is refused with the status its road
// gives for a bad name and a message, before the server is asked or anything
// reaches the driver, the records or the view database, and leaves them as
// they were; but a door that only looks a tag or a scope up takes one its
// records cannot hold, if it is a path from the root, for one the view does
// not know. A file's entry is refused with a message in the view log, and
// the rest of the file is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "agent/test/kxagent_server_view_util.h"
#include "lib/ns/cache/test/ns_pool_test_util.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "lib/tavo/test/kesto_no_place.h"
#include "tools/tavod/tavod_harness.h"

using kxagent_op_testing::child_of;
using kxagent_op_testing::run_request;

namespace {

const auto* const g_caches = ::testing::AddGlobalTestEnvironment(new kxagent_op_testing::CacheEnvironment);
const auto* const g_pool = ::testing::AddGlobalTestEnvironment(new ns_testing::PoolEnvironment);

// Names that name no entry of a directory, and no component of a path.
struct Bad {
    std::string name;
    tbs_status_t status;
};
const Bad k_bad[] = {
    {"..", TBS_ST_EINVAL},
    {".", TBS_ST_EINVAL},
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

// The bad names of a door's field.
std::vector<Bad> bad_names(bool tag) {
    std::vector<Bad> names(std::begin(k_bad), std::end(k_bad));
    if (tag) names.insert(names.end(), std::begin(k_bad_tag), std::end(k_bad_tag));
    return names;
}

bool has(const std::string& text, const char* any) { return text.find_first_of(any) != std::string::npos; }

// The message that refuses text, as whom ("The request", a file in quotes)
// names it, a name, a path or a VOB tag, with its line end.
std::string refusal(const std::string& whom, const std::string& text, const char* what, tbs_status_t status) {
    return kxagent_op_testing::refusal_of(whom, text, what, status) + "\n";
}

constexpr char k_replica[] = "00000002.5eed4fa4.8001.0f:a4:e5:e7:0e:01";
constexpr char k_oid[] = "00000008.5eed4fa4.8001.0f:a4:e5:e7:0e:01";

// How a door places a bad name in its field.
enum class Field { path, scope, leaf, tag, cache_dir, uuid };

// What a door makes of a tag or a scope that its records cannot hold as
// given: a path from the root in another spelling than a place's one
// ("/proj/" for "/proj"), or a tag with "=" or a line end. A door that
// stores or mounts it refuses it; a door that only looks a tag or a scope up
// takes it for one the view does not know: a query answers false, a removed
// load rule finds no scope and the request goes on. A text that is no path
// from the root is refused at every door.
enum class Unheld { refused, unknown };

struct Door {
    const char* name;
    Field field;
    // The request, "@" standing for the field's text.
    std::string request;
    Unheld unheld = Unheld::refused;
    // The element a query answers in.
    const char* answer = nullptr;
};

class ClientNames : public kxagent_op_testing::ServerView {
protected:
    void SetUp() override {
        ServerView::SetUp();
        mount_proj();
        KXAgent_Log::set_should_log(true);
    }

    // The field's text for a bad name.
    std::string text_of(Field field, const std::string& name) const {
        switch (field) {
        case Field::path:
        case Field::scope: return "/proj/src/" + name;
        case Field::leaf: return name;
        case Field::tag: return "/proj/" + name;
        case Field::cache_dir: return storage_.dir() + "/a/b/c/" + name;
        case Field::uuid: return tbs_uuid_text(qclient_testing::test_uuid(79)) + "/" + name;
        }
        return name;
    }

    std::string view_log() {
        return kxagent_testing::read_file(KXAgent_Log::get_instance(storage_.dir())->get_log_dir() + "/kxa.log");
    }

    std::vector<std::string> mounted() {
        std::vector<std::string> tags;
        for (const auto& [tag, record] : KXAgent_Config::getInstance()->get_mount_map()) tags.push_back(tag);
        return tags;
    }

    std::string driver_log() { return driver_->ok({"dump", "log"}); }
};

TEST_F(ClientNames, EveryDoorRefusesTheSameBadNames) {
    const std::string ids = std::string("<replica-uuid>") + k_replica + "</replica-uuid>";
    const std::string removed_leaf = "<Rmname version=\"1\" tx-id=\"7\"><namespace-modified><path>/proj/src</path>";
    const std::string merge = "<MergeDirectory version=\"1\" tx-id=\"7\"><namespace-modified><path>/proj/src</path>";
    const std::string move = "<Move version=\"1\" tx-id=\"7\">";
    const std::string uncheckout =
        "<Uncheckout version=\"2\" tx-id=\"9\"><path>/proj/src/a.c</path><namespace-modified>"
        "<path>/proj/src/a.c</path>";
    const std::string mkview = "<MkView version=\"1\"><view-uuid>" + tbs_uuid_text(qclient_testing::test_uuid(78)) +
                               "</view-uuid><view-type>dynamic</view-type>";
    const std::string old_name = "<old-name>a.c</old-name>";
    const Door doors[] = {
        {"MountVob", Field::tag,
         R"(<MountVob version="1" tx-id="2"><vob-tag mount-state="true">@</vob-tag></MountVob>)"},
        {"MountVob unmounting", Field::tag, R"(<MountVob version="1" tx-id="2"><vob-tag>@</vob-tag></MountVob>)"},
        {"IsVobMounted", Field::tag, R"(<IsVobMounted version="1" tx-id="3"><vob-tag>@</vob-tag></IsVobMounted>)",
         Unheld::unknown, "mount-state"},
        {"IsVobPublic", Field::tag, R"(<IsVobPublic version="1" tx-id="3"><vob-tag>@</vob-tag></IsVobPublic>)",
         Unheld::unknown, "is-public"},
        {"IsProjectVob", Field::tag, R"(<IsProjectVob version="1" tx-id="3"><vob-tag>@</vob-tag></IsProjectVob>)",
         Unheld::unknown, "is-project-vob"},
        {"Update", Field::path,
         R"(<Update version="1" tx-id="3"><update-flags surgical="true"/><update-paths><path>@</path>)"
         "</update-paths></Update>"},
        {"Restore", Field::path,
         R"(<Restore version="1" tx-id="8"><restore-flags master="server"/><repair-paths><path>@</path>)"
         "</repair-paths></Restore>"},
        {"SetConfigSpec", Field::scope,
         R"(<SetConfigSpec version="1.0" tx-id="6"><element-rules>element * /main/LATEST</element-rules>)"
         "<load-rules>load @</load-rules></SetConfigSpec>"},
        {"Load", Field::path,
         R"(<Load version="1" tx-id="3"><path>@</path><load-flags hijack-treatment="keep"/></Load>)"},
        {"GetMetadata", Field::path, R"(<GetMetadata version="1" tx-id="4"><path>@</path></GetMetadata>)"},
        {"GetChildren", Field::path, R"(<GetChildren version="1" tx-id="5"><path>@</path></GetChildren>)"},
        {"GetAggregatedState", Field::path,
         R"(<GetAggregatedState version="1" tx-id="5"><state>OTHERS</state><get-paths>true</get-paths>)"
         "<path>@</path></GetAggregatedState>"},
        {"Hijack", Field::path, R"(<Hijack version="1" tx-id="3"><path>@</path></Hijack>)"},
        {"Unhijack", Field::path, R"(<Unhijack version="1" tx-id="3"><path>@</path></Unhijack>)"},
        {"Checkout", Field::path,
         R"(<Checkout version="1" tx-id="7"><path>@</path>)" + ids + "<co-ver-oid>" + k_oid +
             "</co-ver-oid><co-flags/></Checkout>"},
        {"Checkin", Field::path,
         R"(<Checkin version="1" tx-id="8"><path>@</path>)" + ids + "<new-ver-oid>" + k_oid +
             "</new-ver-oid></Checkin>"},
        {"Uncheckout", Field::path, R"(<Uncheckout version="2" tx-id="9"><path>@</path></Uncheckout>)"},
        {"Uncheckout's name-space change", Field::path,
         R"(<Uncheckout version="2" tx-id="9"><path>/proj/src/a.c</path><namespace-modified><path>@</path>)"
         "</namespace-modified></Uncheckout>"},
        {"Uncheckout's removed load rule", Field::scope,
         uncheckout + "<removed-load-rules><path>@</path></removed-load-rules></namespace-modified></Uncheckout>",
         Unheld::unknown},
        {"Uncheckout's removed leaf", Field::leaf,
         uncheckout + "<removed-leaves><leaf>@</leaf></removed-leaves></namespace-modified></Uncheckout>"},
        {"Uncheckout's new leaf", Field::leaf,
         uncheckout + "<new-leaves><leaf>@</leaf></new-leaves></namespace-modified></Uncheckout>"},
        {"Mkelem", Field::path,
         R"(<Mkelem version="1" tx-id="7"><path>@</path>)" + ids +
             R"(<mkelem-flags make-path="false" is-checked-out="true"/><new-ver-oid>)" + k_oid +
             "</new-ver-oid></Mkelem>"},
        {"Move's source", Field::path,
         move + "<src-path>@</src-path><dst-path>/proj/doc</dst-path>" + old_name + "<new-name>a.c</new-name></Move>"},
        {"Move's destination", Field::path,
         move + "<src-path>/proj/src</src-path><dst-path>@</dst-path>" + old_name + "<new-name>a.c</new-name></Move>"},
        {"Move's old name", Field::leaf,
         move + "<src-path>/proj/src</src-path><dst-path>/proj/doc</dst-path><old-name>@</old-name>"
                "<new-name>a.c</new-name></Move>"},
        {"Move's new name", Field::leaf,
         move + "<src-path>/proj/src</src-path><dst-path>/proj/doc</dst-path>" + old_name +
             "<new-name>@</new-name></Move>"},
        {"Move's name-space change", Field::path,
         move + "<src-path>/proj/src</src-path><dst-path>/proj/doc</dst-path>" + old_name +
             "<new-name>a.c</new-name><namespace-modified><path>@</path></namespace-modified></Move>"},
        {"Move's removed load rule", Field::scope,
         move + "<src-path>/proj/src</src-path><dst-path>/proj/doc</dst-path>" + old_name +
             "<new-name>a.c</new-name><namespace-modified><path>/proj/src</path><removed-load-rules><path>@</path>" +
             "</removed-load-rules></namespace-modified></Move>",
         Unheld::unknown},
        {"Rmname's directory", Field::path,
         R"(<Rmname version="1" tx-id="7"><namespace-modified><path>@</path><removed-leaves><leaf>a.c</leaf>)"
         "</removed-leaves></namespace-modified></Rmname>"},
        {"Rmname's leaf", Field::leaf,
         removed_leaf + "<removed-leaves><leaf>@</leaf></removed-leaves></namespace-modified></Rmname>"},
        {"Rmname's removed load rule", Field::scope,
         removed_leaf + "<removed-load-rules><path>@</path></removed-load-rules><removed-leaves><leaf>a.c</leaf>" +
             "</removed-leaves></namespace-modified></Rmname>",
         Unheld::unknown},
        {"MergeDirectory's directory", Field::path,
         R"(<MergeDirectory version="1" tx-id="7"><namespace-modified><path>@</path>)"
         "</namespace-modified></MergeDirectory>"},
        {"MergeDirectory's removed load rule", Field::scope,
         merge + "<removed-load-rules><path>@</path></removed-load-rules></namespace-modified></MergeDirectory>",
         Unheld::unknown},
        {"MergeDirectory's removed leaf", Field::leaf,
         merge + "<removed-leaves><leaf>@</leaf></removed-leaves></namespace-modified></MergeDirectory>"},
        {"MergeDirectory's new leaf", Field::leaf,
         merge + "<new-leaves><leaf>@</leaf></new-leaves></namespace-modified></MergeDirectory>"},
        // Without server settings: nothing of a view is made even when the
        // fields pass.
        {"MkView's cache directory", Field::cache_dir,
         mkview + "<cltxt-cache-dir>@</cltxt-cache-dir><server-tag>vw2</server-tag><text-mode>unix</text-mode>" +
             "</MkView>"},
        {"MkView's server tag", Field::leaf,
         mkview + "<cltxt-cache-dir>" + storage_.dir() + "/c2</cltxt-cache-dir><server-tag>@</server-tag>" +
             "<text-mode>unix</text-mode></MkView>"},
    };
    // The default scope holds names, which a door that took its name for a
    // load rule's would remove.
    int looked = -1;
    run_request(R"(<GetMetadata version="1" tx-id="4"><path>/proj/src/a.c</path></GetMetadata>)", &looked);
    ASSERT_EQ(0, looked);
    settle();
    const std::vector<std::string> proj{"/proj"};
    ASSERT_EQ(proj, mounted());
    // What the requests leave as it was; a request that goes on moves them.
    size_t asked = server_->request_count();
    std::string driven = driver_log();
    std::string kept = kept_state();
    // Nothing of a refused request stays.
    auto expect_untouched = [&] {
        EXPECT_EQ(asked, server_->request_count());
        EXPECT_EQ(driven, driver_log());
        EXPECT_EQ(proj, mounted());
        EXPECT_EQ(std::vector<std::string>{}, cached_scopes());
        EXPECT_EQ(kept, kept_state());
    };
    // The request with the field's text.
    auto with = [](const Door& door, const std::string& text) {
        std::string request = door.request;
        request.replace(request.find('@'), 1, text);
        return request;
    };
    // A door that only looks a tag or a scope up, given one the view does
    // not know: a query answers false and asks nothing; a request with a
    // removed load rule goes on as it does for a scope the view never had,
    // and removes none (its reads and forgets reach the records and the
    // driver).
    const std::string unknown_scope = "/proj/nowhere";
    auto expect_unknown = [&](const Door& door, const std::string& text) {
        const size_t scopes_at = kept.find("scopes:\n");
        int status = -1;
        if (door.answer != nullptr) {
            const std::string response = run_request(with(door, text), &status);
            settle();
            EXPECT_EQ(0, status) << response;
            EXPECT_EQ("false", child_of(response, door.answer)) << response;
            expect_untouched();
            return;
        }
        int unknown_status = -1;
        const std::string unknown = run_request(with(door, unknown_scope), &unknown_status);
        settle();
        const std::string response = run_request(with(door, text), &status);
        settle();
        EXPECT_EQ(unknown_status, status) << response;
        EXPECT_EQ(child_of(unknown, "status-message"), child_of(response, "status-message"));
        EXPECT_EQ(proj, mounted());
        const std::string now = kept_state();
        EXPECT_EQ(kept.substr(scopes_at), now.substr(now.find("scopes:\n")));
        asked = server_->request_count();
        driven = driver_log();
        kept = now;
    };

    for (const Door& door : doors) {
        for (const Bad& bad : bad_names(door.field == Field::tag)) {
            SCOPED_TRACE(std::string(door.name) + ": " + testing::PrintToString(bad.name));
            // A request is XML text: it holds no NUL byte.
            if (bad.name.find('\0') != std::string::npos) continue;
            const std::string text = text_of(door.field, bad.name);
            const std::string request = with(door, text);
            if (door.unheld == Unheld::unknown && has(bad.name, "=\n")) {
                // No record holds such a tag.
                expect_unknown(door, text);
                continue;
            }
            const bool load_rule = door.request.find("load @") != std::string::npos;
            // A load rule's "." components are dropped ("/a/./b" loads
            // "/a/b"): it names a place.
            if (load_rule && bad.name == ".") continue;
            int status = -1;
            const std::string response = run_request(request, &status);
            settle();
            const std::string message = child_of(response, "status-message");
            if (door.field == Field::leaf && door.request.find("<server-tag>@") == std::string::npos &&
                has(bad.name, "/\\")) {
                // A leaf with a separator is a malformed request.
                EXPECT_EQ(KXA_ST_BAD_REQUEST, status) << response;
            } else if (load_rule && bad.status == TBS_ST_EINVAL) {
                // A load rule with ".", slashes for backslashes, has its own word.
                std::string rule = text;
                std::replace(rule.begin(), rule.end(), '\\', '/');
                EXPECT_EQ(KXA_ST_BAD_LOAD_RULE, status) << response;
                EXPECT_EQ("Invalid use of \"..\" in load rule \"" + rule + "\".\n", message);
            } else {
                const char* what = door.field == Field::leaf ? "name" : door.field == Field::tag ? "VOB tag" : "path";
                EXPECT_EQ(bad.status, status) << response;
                EXPECT_EQ(refusal("The request", text, what, bad.status), message);
            }
            expect_untouched();
        }
    }

    // ---- Scopes and tags, whole
    // A load rule's doubled separators and "." components are dropped, its
    // backslashes made slashes ("\\proj\\.\\src\\" loads "/proj/src"): these
    // name a place.
    const std::set<std::string_view> load_rule_places{"/proj/", "//proj", "/proj/./src", "\\proj\\", "/proj/src/"};
    // The texts given whole, and those of them that are paths from the root
    // in another spelling than a place's one; the rest are no path from the
    // root ("Automatic", "proj/src", the root alone, "." or ".."
    // components).
    std::vector<std::string_view> whole(std::begin(kesto_testing::k_no_place), std::end(kesto_testing::k_no_place));
    whole.insert(whole.end(), {"\\proj\\", "/proj/src/"});
    const std::set<std::string_view> other_spellings{"/proj/", "//proj", "\\proj\\", "/proj/src/"};
    for (const Door& door : doors) {
        if (door.field != Field::scope && door.field != Field::tag) continue;
        const bool load_rule = door.request.find("load @") != std::string::npos;
        for (const std::string_view name : whole) {
            const std::string text(name);
            SCOPED_TRACE(std::string(door.name) + ": " + testing::PrintToString(text));
            if (load_rule && load_rule_places.count(name) != 0) continue;
            // A server that takes any spelling of a tag for its VOB: a tag let
            // through would mount "/proj" a second time.
            if (door.field == Field::tag) server_->scenario().add_tag_spelling(text, "/proj");
            if (door.unheld == Unheld::unknown && other_spellings.count(name) != 0) {
                expect_unknown(door, text);
                continue;
            }
            const std::string request = with(door, text);
            int status = -1;
            const std::string response = run_request(request, &status);
            settle();
            const std::string message = child_of(response, "status-message");
            if (text.empty() && !load_rule) {
                // An empty element is a malformed request.
                EXPECT_EQ(KXA_ST_BAD_REQUEST, status) << response;
            } else if (load_rule && text.ends_with("/..")) {
                EXPECT_EQ(KXA_ST_BAD_LOAD_RULE, status) << response;
                EXPECT_EQ("Invalid use of \"..\" in load rule \"" + text + "\".\n", message);
            } else {
                const char* what = door.field == Field::tag ? "VOB tag" : "path";
                EXPECT_EQ(TBS_ST_EINVAL, status) << response;
                EXPECT_EQ(refusal("The request", text, what, TBS_ST_EINVAL), message);
            }
            expect_untouched();
        }
    }

    // ---- The files read back at start
    const std::string mounted_file = storage_.dir() + "/.mounted_vobs";
    const std::string good = kxagent_testing::read_file(mounted_file);
    ASSERT_EQ(0u, good.find("/proj="));
    const std::string ids_line = good.substr(good.find('='), good.rfind('=') - good.find('=') + 1);
    const std::string kesto = storage_.dir() + "/k";
    const std::string kesto_file = kesto + "/.kesto";
    auto metadata = [&](const std::string& tag, const std::string& cache_dir,
                        const std::string& uuid = tbs_uuid_text(qclient_testing::test_uuid(79))) {
        kxagent_testing::write_file(kesto_file, "view-uuid=" + uuid + "\nserver-tag=" + tag +
                                                    "\ntext-mode=unix\nview-type=dynamic\n" +
                                                    "cltxt-cache-dir=" + cache_dir + "\n");
        return std::unique_ptr<KXAgent_View>(KXAgent_View::new_from_storage(kesto));
    };
    std::filesystem::create_directories(kesto);
    struct File_Door {
        const char* name;
        Field field;
        std::function<void(const std::string& text, const Bad& bad)> give;
    } files[] = {
        {".mounted_vobs' tag", Field::tag,
         [&](const std::string& text, const Bad& bad) {
             kxagent_op_testing::forget_mount_records();
             kxagent_testing::write_file(mounted_file, good + text + ids_line + "/vobstore/x.vbs\n");
             EXPECT_EQ(KXA_ST_MOUNT_DECODE, KXAgent_Config::getInstance()->remount_vobs());
             // An empty field makes no record at all.
             if (text.empty()) return;
             EXPECT_NE(std::string::npos,
                       view_log().find(refusal("\"" + mounted_file + "\"", text, "VOB tag", bad.status)));
         }},
        {".mounted_vobs' storage", Field::path,
         [&](const std::string& text, const Bad& bad) {
             kxagent_op_testing::forget_mount_records();
             kxagent_testing::write_file(mounted_file, good + "/other" + ids_line + text + "\n");
             EXPECT_EQ(KXA_ST_MOUNT_DECODE, KXAgent_Config::getInstance()->remount_vobs());
             EXPECT_NE(std::string::npos,
                       view_log().find(refusal("\"" + mounted_file + "\"", text, "path", bad.status)));
         }},
        // The view cannot start without its tag.
        {"the view's server tag", Field::leaf,
         [&](const std::string& text, const Bad& bad) {
             auto view = metadata(text, "/c");
             EXPECT_EQ(0, view->read_metadata_file(false));
             EXPECT_EQ("", view->get_server_tag());
             EXPECT_FALSE(view->is_valid());
             EXPECT_NE(std::string::npos, view->get_error_text().find("Server view tag not found"));
             EXPECT_NE(std::string::npos, view_log().find(refusal("\"" + kesto_file + "\"", text, "name", bad.status)));
         }},
        {"the view's cache directory", Field::cache_dir,
         [&](const std::string& text, const Bad& bad) {
             auto view = metadata("vw1", text);
             EXPECT_EQ(0, view->read_metadata_file(false));
             EXPECT_EQ("", view->get_cltxt_cache_dir());
             EXPECT_EQ("vw1", view->get_server_tag());
             EXPECT_NE(std::string::npos, view_log().find(refusal("\"" + kesto_file + "\"", text, "path", bad.status)));
         }},
        // The uuid's text names the view's pipe directory: the view cannot
        // start without one that is a uuid whole.
        {"the view's uuid", Field::uuid,
         [&](const std::string& text, const Bad&) {
             auto view = metadata("vw1", "/c", text);
             EXPECT_EQ(KXA_ST_BAD_VIEW, view->read_metadata_file(false));
             EXPECT_EQ("", view->get_view_uuid());
             const std::string said =
                 "View uuid \"" + std::string(text.c_str()) + "\" not valid for \"" + kesto + "\".\n";
             EXPECT_EQ(said, view->get_error_text());
             EXPECT_NE(std::string::npos, view_log().find(said));
         }},
    };
    auto expect_kept = [&] {
        EXPECT_EQ(proj, mounted());
        EXPECT_EQ(good, kxagent_testing::read_file(mounted_file));
        EXPECT_EQ(1u, tavod_harness::lines(driver_->ok({"dump", "mount"}), "mount ").size());
        EXPECT_EQ(kept, kept_state());
    };
    for (const File_Door& door : files) {
        for (const Bad& bad : k_bad) {
            SCOPED_TRACE(std::string(door.name) + ": " + testing::PrintToString(bad.name));
            door.give(text_of(door.field, bad.name), bad);
            expect_kept();
        }
        if (door.field != Field::tag) continue;
        // Whole: a second spelling of "/proj" would mount it a second time.
        for (const std::string_view name : kesto_testing::k_no_place) {
            const std::string text(name);
            SCOPED_TRACE(std::string(door.name) + ": " + testing::PrintToString(text));
            door.give(text, Bad{text, TBS_ST_EINVAL});
            expect_kept();
        }
    }
}

}  // namespace

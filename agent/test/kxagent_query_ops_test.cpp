// The query operations from request text to response, over a view database
// that holds the VOB "/vob" with the directory "d" ("f.c",
// "t.c" modified 5000 microseconds past a whole second, the link "last" to
// "f.c", the directory "sub", the view-private file "new.c" and the VOB file
// "w.c" under a white-out that hides it from the name space). The
// operations walk paths through the name space in this process; the last
// case runs them against a live view, where tavod gives the view root and
// the driver threads serve the view's channel.
#include "agent/kxagent_query_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_pipes_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/cache/test/ns_link_test_util.h"
#include "lib/ns/channel/test/ns_live_view_test_util.h"
#include "lib/ns/testing/ns_testing.h"
#include "testing/message_capture.h"

using kxa_vns_testing::oid;
using kxagent_op_testing::attr_of;
using kxagent_op_testing::child_of;
using kxagent_op_testing::children_of;
using kxagent_op_testing::parse_error;
using kxagent_op_testing::run_request;

namespace {

// "t.c" was modified at this second and 5000 microseconds.
constexpr int32_t k_mtime_sec = 1700000000;

// The children of the root's first element of that name: (name, then its
// attribute or text) pairs in order.
std::vector<std::pair<std::string, std::string>> elems_of(const std::string& document, const std::string& name,
                                                          const std::string& attr) {
    // An empty list means either that the document did not parse or that the root has no such
    // child, so callers that expect nothing also check the status. Only the root's direct children
    // are looked at.
    std::vector<std::pair<std::string, std::string>> out;
    auto doc = kxagent_testing::parse_document(document);
    TvXmlElem* root = doc ? doc->get_root_elem() : nullptr;
    if (root == nullptr) return out;
    for (TvXmlElem* child : root->get_children()) {
        // Every child of that name gives a pair, its text first. The path elements are read with
        // the attribute "x", which they do not carry, so their second half is expected to be
        // empty.
        if (child->get_name() == name) out.emplace_back(child->get_text(), child->get_attr(attr));
    }
    return out;
}

// Fixture of all the cases. SetUp fills the view database before the VOB is mounted in the
// configuration, then takes the installed view and its root. The cases send request texts through
// run and compare the responses with what SetUp stored. The configuration, the lookup hook and the
// caches belong to the process and not to the fixture, so TearDown or the next SetUp has to put
// them right.
class QueryOps : public ns_testing::LiveView {
protected:
    // The default lets googletest construct the fixture for the ordinary cases; QueryLive passes
    // true.
    explicit QueryOps(bool live = false) : live_(live) {}

    void SetUp() override {
        // The pool's size is read once per process, with the configuration:
        // the live case needs one request thread.
        kxagent_testing::write_file(home_.path() + "/kesto.conf", "kestoNumCmapi=1\nkestoNumTavo=2\n");
        // A failed ASSERT in the base leaves only the base's function, so HasFatalFailure is asked
        // before going on. The same holds for start_live below.
        LiveView::SetUp();
        if (HasFatalFailure()) return;
        // The hook that was installed is kept in previous_ and goes back in TearDown.
        previous_ = ns_testing::set_lookup_obj_for_test(ns_testing::stored_names_lookup(vob_dbid_));
        ASSERT_NE(ns_testing::add_symlink(vob_dbid_, dir, 100, "last", "f.c"), 0u);
        // The two numbers are the oids of the element and of its version. The metadata cases
        // expect them back: "w.c" answers oid(11) as element-oid and oid(12) as object-oid, "t.c"
        // likewise oid(7) and oid(8).
        ASSERT_NE(add(dir, "sub", 9, 10, VOB_MTYPE_DIR_VERSION), 0u);
        ASSERT_NE(add(dir, "w.c", 11, 12, 6), 0u);
        add_file_at(dir, "t.c", 7, 8, {k_mtime_sec, 5000});
        obj_entry* d = located(dir);
        view_fhandle_t fh{};
        makehandle(d, 0, &fh);
        ASSERT_NE(create_file(d, "new.c", 41), 0u);
        // Only the name is hidden; the version entered above stays in the database. That makes
        // "w.c" differ from a name that exists nowhere, and the two must get different answers.
        ASSERT_EQ(ns_white_out_by_fh(true, &fh, "w.c", false, false, nullptr), 0);
        obj_free(d);

        // This must come before the view root is read below, since in the live case the root is a
        // directory of the driver.
        if (live_) {
            start_live(cache_.path());
            if (HasFatalFailure()) return;
        }
        const std::string storage = storage_.dir();
        // The lambda holds its own copy of the path, because it stays installed after this
        // function and its local have gone.
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(mount(true)));
        view_in_use_ = KXAgent_View_Handler::find_view();
        ASSERT_NE(view_in_use_, nullptr);
        root_ = view_in_use_->get_view_root();
        // The caches are the process's: a case finds them at its view's size,
        // whatever size an earlier case set.
        std::string ignored;
        // For example, SetCacheResizesTheCachesAndKeepsTheSize leaves the caches at 8388608 bytes;
        // the next case's view still says 4194304, and this call brings them back to that.
        ASSERT_EQ(0, view_in_use_->set_cache_size(view_in_use_->get_cache_size(), ignored, false));
    }

    // Takes SetUp down in reverse: the live view stops while the configuration it was started with
    // is still in place, and the base goes last. googletest also runs this after a SetUp that
    // stopped at a failed assertion, so a step added here can meet state that was not set up.
    void TearDown() override {
        if (live_) stop_live();
        KXAgent_Config::getInstance()->set_mount_state(mount(false));
        KXAgent_Config::set_storage_proc(nullptr);
        ns_testing::set_lookup_obj_for_test(std::move(previous_));
        LiveView::TearDown();
    }

    // Mounting and unmounting differ in the flag alone. Building both from one place keeps the tag
    // and oids the same, so TearDown takes back the very VOB that SetUp mounted.
    static VOB_mount_info mount(bool mounted) {
        return VOB_mount_info("/vob", oid(900), oid(901), mounted, false, false, "/srv/vob.vbs");
    }

    // A VOB file version entered as name in parent, modified at mtime; its
    // node into t_c_.
    void add_file_at(uint32_t parent, const char* name, uint32_t elem, uint32_t ver, tbs_timeval_t mtime) {
        const tbs_oid_t elem_oid = oid(elem), ver_oid = oid(ver);
        const tbs_timeval_t time{5000, 5};
        tbs_fstat_db_s fstat = kxa_vns_testing::fstat_of(TBS_FTYPE_REG, 1234567);
        // Only the modification time is replaced. The access and creation times that
        // GetMetadataOfAFile expects are those fstat_of put in.
        fstat.mtime = mtime;
        ASSERT_EQ(
            0, kxa_vns_testing::in_write([&] {
                // Both records go into one write, the element first because the version refers to
                // it by elem_oid. If the element cannot be made, its status ends the write and the
                // assertion around it reports that status.
                uint32_t elem_node = 0;
                if (tbs_status_t s = kxa_db_create_vns_elem(vob_dbid_, &elem_oid, &time, &fstat, 5, 0, &elem_node);
                    s != 0) {
                    return s;
                }
                return kxa_db_create_vns_ver(vob_dbid_, parent, &ver_oid, &elem_oid, 6, &time, name, &fstat, nullptr, 1,
                                             0, &t_c_, nullptr);
            }));
    }

    // Hijacks the VOB file "d/f.c" (a marker over its name).
    void hijack_f_c() {
        // The lock is held from the lookup of the directory until its entry has been released.
        tvthread_lock_guard hold(&ns_lock);
        obj_entry* d = located(dir);
        view_fhandle_t fh{};
        makehandle(d, 0, &fh);
        // Only the identities are filled in, oid(6) for the object and oid(5) for the element of
        // "f.c"; the other fields stay zero.
        view_vstat_t hijacked{};
        hijacked.obj_oid = oid(6);
        hijacked.elem_oid = oid(5);
        // EXPECT and not ASSERT, because an ASSERT would return from here and skip the obj_free
        // below.
        EXPECT_EQ(0, ns_hijack_by_fh(&fh, "f.c", &hijacked));
        obj_free(d);
    }

    // A request of the operation with a "path" child (none when path is null).
    static std::string request(const std::string& op, const char* path, const std::string& attrs = "") {
        // The attributes are appended directly after the tx-id, so attrs must begin with its own
        // space, as the follow attribute in GetMetadataOfOtherKinds does. The path is inserted
        // without escaping and must hold no character that is special in XML.
        std::string text = "<" + op + " version=\"1\" tx-id=\"9\"" + attrs + ">";
        if (path != nullptr) text += std::string("<path>") + path + "</path>";
        return text + "</" + op + ">";
    }

    // GetMetadata and GetChildren take paths below the view root, so "/vob/d" has to be prefixed
    // with root_. GetAggregatedState is different: its paths start at the VOB tag, both in the
    // request and in the response.
    std::string in_view(const std::string& path) const { return root_ + path; }

    std::string run(const std::string& text, int* status) { return run_request(text, status); }

    // Fixed at construction, so that SetUp and TearDown agree on whether there is a live view to
    // stop.
    bool live_;
    // Given to start_live, and expected back as the shared-cltxt-path of the live view.
    kxagent_testing::TempDir cache_;
    KXAgent_View* view_in_use_ = nullptr;  // the installed view
    std::string root_;
    // Node of the version of "t.c", written by add_file_at. Each call overwrites it, so a second
    // file added that way would replace it. The checkout case gets from it to the element.
    uint32_t t_c_ = 0;

private:
    ns_testing::lookup_obj_fn previous_;
};

// ---- Requests refused before any work ------------------------------------------------------

TEST_F(QueryOps, MalformedRequestsAreRefused) {
    // State names are case-sensitive, and OTHERS is refused when get-paths is false. A cache size
    // is refused when it is missing, has no value, carries a unit, is negative or does not fit.
    // 4294967297 is 2 to the 32nd plus 1, so cut to 32 bits it would be 1; a check made after the
    // conversion would not see the overflow.
    const struct {
        const char* request;
        const char* message;  // null: message 7 of the request alone
    } cases[] = {
        {R"(<GetAggregatedState version="1" tx-id="9"><state>hijacks</state><get-paths>true</get-paths></GetAggregatedState>)",
         "Invalid aggregated state request \"hijacks\".\n"},
        {R"(<GetAggregatedState version="1" tx-id="9"><get-paths>true</get-paths></GetAggregatedState>)",
         "\"state\" not found in XML request.\n"},
        {R"(<GetAggregatedState version="1" tx-id="9"><state>HIJACKS</state></GetAggregatedState>)",
         "\"get-paths\" not found in XML request.\n"},
        {R"(<GetAggregatedState version="1" tx-id="9"><state>OTHERS</state><get-paths>false</get-paths></GetAggregatedState>)",
         nullptr},
        {R"(<GetAggregatedState version="1"><state>HIJACKS</state><get-paths>true</get-paths></GetAggregatedState>)",
         nullptr},
        {R"(<GetCache version="1"/>)", nullptr},
        {R"(<SetCache version="1" tx-id="9"/>)", nullptr},
        {R"(<SetCache version="1" tx-id="9"><cache-size/></SetCache>)", nullptr},
        {R"(<SetCache version="1" tx-id="9"><cache-size value="8388608MB"/></SetCache>)", nullptr},
        {R"(<SetCache version="1" tx-id="9"><cache-size value="-5"/></SetCache>)", nullptr},
        // Would wrap to a small size in 32 bits.
        {R"(<SetCache version="1" tx-id="9"><cache-size value="4294967297"/></SetCache>)", nullptr},
        // Would wrap round to 1 as an unsigned number.
        {R"(<SetCache version="1" tx-id="9"><cache-size value="-18446744073709551615"/></SetCache>)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Starts at the success value, so a run that failed to set it would be caught by the next
        // check. The cases that expect success start from -1 for the same reason.
        int status = 0;
        const std::string response = run(c.request, &status);
        EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
        // The number is written out here because clients see it as text in the response; a change
        // of the constant's value would show up as a failure.
        EXPECT_EQ("20021", attr_of(response, "status-code"));
        const std::string expected = c.message != nullptr ? c.message : parse_error(c.request);
        EXPECT_EQ(expected, child_of(response, "status-message"));
    }
    // The SetCache requests among the cases have left the view at its starting size.
    EXPECT_EQ(4194304u, view_in_use_->get_cache_size());
}

// Two messages are joined here, the missing element first and then message 7 with the whole
// request. GetAggregatedState, in the case above, answers a missing element with the first message
// alone.
TEST_F(QueryOps, AMissingPathIsNamed) {
    for (const char* op : {"GetMetadata", "GetChildren"}) {
        SCOPED_TRACE(op);
        int status = 0;
        const std::string text = request(op, nullptr);
        const std::string response = run(text, &status);
        EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
        EXPECT_EQ("\"path\" not found in XML request.\n" + parse_error(text), child_of(response, "status-message"));
        // Nothing but the message after a failure.
        EXPECT_EQ("status-message", children_of(response));
    }
}

// ---- IsUpdateInProgress --------------------------------------------------------------------

TEST_F(QueryOps, IsUpdateInProgressWhileAnUpdateOwnsTheView) {
    const std::string text = R"(<IsUpdateInProgress version="1" tx-id="9"/>)";
    int status = -1;
    EXPECT_EQ("false", child_of(run(text, &status), "is-update-in-progress"));
    EXPECT_EQ(0, status);
    int owner = 0;
    uint32_t gn = 0;
    // An ASSERT, since without ownership of the view the "true" expected next would mean nothing.
    // The update is ended with the same address that started it.
    ASSERT_TRUE(view_in_use_->update_start(&owner, &gn, false));
    EXPECT_EQ("true", child_of(run(text, &status), "is-update-in-progress"));
    view_in_use_->update_end(&owner);
    EXPECT_EQ("false", child_of(run(text, &status), "is-update-in-progress"));

    // A malformed request still gets the answer, with status 0.
    const std::string response = run(R"(<IsUpdateInProgress version="1"/>)", &status);
    // GetCache refuses a request that lacks its tx-id in the same way; this operation lets it
    // through.
    EXPECT_EQ(0, status);
    EXPECT_EQ("false", child_of(response, "is-update-in-progress"));
}

// ---- GetCache and SetCache -----------------------------------------------------------------

TEST_F(QueryOps, GetCacheNamesEveryStatisticInIdOrder) {
    int status = -1;
    const std::string response = run(R"(<GetCache version="1" tx-id="9"/>)", &status);
    EXPECT_EQ(0, status);
    auto doc = kxagent_testing::parse_document(response);
    ASSERT_NE(doc, nullptr);
    TvXmlElem* cache = doc->get_root_elem()->take_child("cache");
    ASSERT_NE(cache, nullptr);
    const std::vector<TvXmlElem*>& values = cache->get_children();
    // A value's position is its statistic's id, running from 0 to 40. Besides the count, the
    // checks sample both ends and two places between, so a name left out of the table shows as a
    // shift of those after it.
    ASSERT_EQ(41u, values.size());
    EXPECT_EQ("VIEW_STATS_TYPE_LUP_COUNT", values[0]->get_attr("name"));
    EXPECT_EQ("VIEW_STATS_TYPE_RDDIR_CAPACITY", values[11]->get_attr("name"));
    EXPECT_EQ("VIEW_STATS_TYPE_OBJ_RECLAIMS_ALL", values[31]->get_attr("name"));
    EXPECT_EQ("VIEW_STATS_TYPE_TOTAL_SIZE", values[40]->get_attr("name"));
    // The total size is the configured cache size, here the one SetUp applied.
    EXPECT_EQ("4194304", values[40]->get_attr("value"));
    for (TvXmlElem* value : values) EXPECT_EQ("cache-value", value->get_name());

    // 41 is the first id past the last statistic, and it must give a name rather than run off the
    // table.
    EXPECT_STREQ("Unknown", KXAgent_GetCache::stat_name(41));
}

// The new size has to arrive in three places: the view object, the view's metadata file, from
// which it can be read again later, and the caches themselves, as their statistics show. Success
// is answered by a response without children.
TEST_F(QueryOps, SetCacheResizesTheCachesAndKeepsTheSize) {
    int status = -1;
    const std::string response =
        run(R"(<SetCache version="1" tx-id="9"><cache-size value="8388608"/></SetCache>)", &status);
    EXPECT_EQ(0, status) << response;
    EXPECT_EQ("", children_of(response));
    EXPECT_EQ(8388608u, view_in_use_->get_cache_size());
    // The newline belongs to the text searched for, so that a longer number such as 83886080 does
    // not count as a match.
    EXPECT_NE(std::string::npos,
              kxagent_testing::read_file(view_in_use_->get_metadata_path()).find("cache-size=8388608\n"));
    std::vector<ns_cache_stat_t> stats;
    ASSERT_EQ(0, ns_cache_get_stats(&stats));
    EXPECT_EQ(8388608u, stats.at(VIEW_STATS_TYPE_TOTAL_SIZE).second);

    // Below the minimum: refused, nothing changes.
    const std::string refused =
        run(R"(<SetCache version="1" tx-id="9"><cache-size value="1000"/></SetCache>)", &status);
    // 1000 is a well-formed number, so the request passes parsing and the refusal comes from the
    // resizing. Hence the general failure, not the bad request status that a malformed size gets.
    EXPECT_EQ(KXA_ST_FAILURE, status);
    EXPECT_FALSE(child_of(refused, "status-message").empty());
    EXPECT_EQ(8388608u, view_in_use_->get_cache_size());
    // Emptied first, so that the figure read below cannot be one left from the earlier call.
    stats.clear();
    ASSERT_EQ(0, ns_cache_get_stats(&stats));
    EXPECT_EQ(8388608u, stats.at(VIEW_STATS_TYPE_TOTAL_SIZE).second);
}

// ---- GetMetadata ---------------------------------------------------------------------------

TEST_F(QueryOps, GetMetadataOfTheViewRootDescribesTheView) {
    int status = -1;
    const std::string response = run(request("GetMetadata", root_.c_str()), &status);
    EXPECT_EQ(0, status);
    // children_of gives all names in order, so this also proves that none of the file elements,
    // such as size or vob-tag, appear for the view root.
    EXPECT_EQ("type,is-tesk,view-uuid,shared-cltxt-path,preserve-vob-modified-time", children_of(response));
    EXPECT_EQ("view", child_of(response, "type"));
    EXPECT_EQ("false", child_of(response, "is-tesk"));
    EXPECT_EQ(view_in_use_->get_view_uuid(), child_of(response, "view-uuid"));
    EXPECT_EQ(view_in_use_->get_cltxt_cache_dir(), child_of(response, "shared-cltxt-path"));
    EXPECT_EQ("false", child_of(response, "preserve-vob-modified-time"));
}

// The modification time shows the conversion to milliseconds: 1700000000 seconds and 5000
// microseconds become 1700000000005. The 5 must be padded to three digits; without that the text
// would read 17000000005, a different time.
TEST_F(QueryOps, GetMetadataOfAFile) {
    int status = -1;
    const std::string response = run(request("GetMetadata", in_view("/vob/d/t.c").c_str()), &status);
    ASSERT_EQ(0, status) << response;
    // The whole list is compared, so an element added, dropped or moved fails here. A regular file
    // has no symlink-target in it.
    EXPECT_EQ(
        "is-version-controlled,is-checked-out,is-hijacked,is-eclipsed,last-modified-time,"
        "access-time,creation-time,element-oid,object-oid,is-directory,is-symlink,size,vob-tag,is-vob-root,"
        "canonical-path",
        children_of(response));
    EXPECT_EQ("true", child_of(response, "is-version-controlled"));
    EXPECT_EQ("false", child_of(response, "is-checked-out"));
    EXPECT_EQ("false", child_of(response, "is-hijacked"));
    EXPECT_EQ("false", child_of(response, "is-eclipsed"));
    // Milliseconds: the second, then 0, 0 and 5.
    EXPECT_EQ(std::to_string(k_mtime_sec) + "005", child_of(response, "last-modified-time"));
    EXPECT_EQ("1000000", child_of(response, "access-time"));
    EXPECT_EQ("3000000", child_of(response, "creation-time"));
    EXPECT_EQ(tbs_oid_text(oid(7)), child_of(response, "element-oid"));
    EXPECT_EQ(tbs_oid_text(oid(8)), child_of(response, "object-oid"));
    EXPECT_EQ("false", child_of(response, "is-directory"));
    EXPECT_EQ("false", child_of(response, "is-symlink"));
    EXPECT_EQ("1234567", child_of(response, "size"));
    EXPECT_EQ("/vob", child_of(response, "vob-tag"));
    EXPECT_EQ("false", child_of(response, "is-vob-root"));
    EXPECT_EQ("/vob/d/t.c", child_of(response, "canonical-path"));
}

TEST_F(QueryOps, GetMetadataOfOtherKinds) {
    // The canonical path of the VOB root ends in a slash although the request's path does not. The
    // link is asked for twice: by itself it answers as a link under its own name, and with follow
    // it answers as the file "f.c" under the target's name.
    const struct {
        const char* path;
        const char* attrs;
        const char* is_directory;
        const char* is_symlink;
        const char* is_vob_root;
        const char* is_version_controlled;
        const char* canonical;
    } cases[] = {
        {"/vob", "", "true", "false", "true", "true", "/vob/"},
        {"/vob/d", "", "true", "false", "false", "true", "/vob/d"},
        {"/vob/d/last", "", "false", "true", "false", "true", "/vob/d/last"},
        {"/vob/d/last", R"( follow="true")", "false", "false", "false", "true", "/vob/d/f.c"},
        {"/vob/d/new.c", "", "false", "false", "false", "false", "/vob/d/new.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + c.attrs);
        int status = -1;
        const std::string response = run(request("GetMetadata", in_view(c.path).c_str(), c.attrs), &status);
        ASSERT_EQ(0, status) << response;
        EXPECT_EQ(c.is_directory, child_of(response, "is-directory"));
        EXPECT_EQ(c.is_symlink, child_of(response, "is-symlink"));
        EXPECT_EQ(c.is_vob_root, child_of(response, "is-vob-root"));
        EXPECT_EQ(c.is_version_controlled, child_of(response, "is-version-controlled"));
        EXPECT_EQ(c.canonical, child_of(response, "canonical-path"));
        // The target is expected only where the answer is the link itself; a followed link counts
        // as the file it leads to.
        const bool link = std::string(c.is_symlink) == "true";
        EXPECT_EQ(link ? "f.c" : "", child_of(response, "symlink-target"));
    }
}

// The white-out keeps the name space from giving "w.c", so the answer has to come from the view
// database, which still holds the version. The response then looks like that of a visible file,
// except that is-eclipsed is true.
TEST_F(QueryOps, GetMetadataOfANameHiddenFromTheNameSpace) {
    int status = -1;
    const std::string response = run(request("GetMetadata", in_view("/vob/d/w.c").c_str()), &status);
    ASSERT_EQ(0, status) << response;
    EXPECT_EQ("true", child_of(response, "is-version-controlled"));
    EXPECT_EQ("false", child_of(response, "is-checked-out"));
    EXPECT_EQ("false", child_of(response, "is-hijacked"));
    EXPECT_EQ("true", child_of(response, "is-eclipsed"));
    EXPECT_EQ(tbs_oid_text(oid(11)), child_of(response, "element-oid"));
    EXPECT_EQ(tbs_oid_text(oid(12)), child_of(response, "object-oid"));
    EXPECT_EQ("/vob", child_of(response, "vob-tag"));
    EXPECT_EQ("false", child_of(response, "is-vob-root"));
    EXPECT_EQ("/vob/d/w.c", child_of(response, "canonical-path"));
}

// A read of the view database that fails while the hidden name is looked up
// there says nothing of the name: the client learns of a failure, never
// that the file is not found. Each read the request makes fails once, the
// name space's caches warm, the database opened afresh.
TEST_F(QueryOps, GetMetadataOfAHiddenNameAfterAFailedReadIsNoNotFound) {
    const std::string text = request("GetMetadata", in_view("/vob/d/w.c").c_str());
    int status = -1;
    // This run only warms the caches; its response is not looked at.
    run(text, &status);
    ASSERT_EQ(0, status);
    // Reopened so that the counting run starts from the same state as each failing run below.
    // Otherwise the count would not match the reads made there.
    kxadb_testing::reopen_db();
    dbe_fault_io counter(dbe_io_current());
    dbe_io* was = dbe_io_install(&counter);
    run(text, &status);
    // Put back before the assertions: a failing ASSERT leaves the function, and the local counter
    // must not still be installed when it is destroyed.
    dbe_io_install(was);
    ASSERT_EQ(0, status);
    const long reads = counter.calls(dbe_fault_io::PREAD);
    // With no reads the loop below would run zero times and the case would pass without testing
    // anything.
    ASSERT_GT(reads, 0);
    for (long n = 1; n <= reads; ++n) {
        SCOPED_TRACE(n);
        // Done before the failing io is installed, so that reads made while opening are not
        // counted towards n.
        kxadb_testing::reopen_db();
        dbe_fault_io io(dbe_io_current());
        was = dbe_io_install(&io);
        // Only the n-th read fails, with EIO. If the request made 3 reads, the rounds would fail
        // the first, the second and the third in turn.
        io.fail(dbe_fault_io::PREAD, EIO, int(n));
        orvel_testing::MessageCapture quiet;
        const std::string response = run(text, &status);
        dbe_io_install(was);
        // Proves that the request really reached its n-th read, so that the status below is the
        // answer to that fault.
        EXPECT_EQ(io.fired(), 1);
        EXPECT_EQ(KXA_ST_FAILURE, status) << response;
    }
}

// Unlike the white-out over "w.c", the marker over "f.c" does not make the file eclipsed: it stays
// version-controlled and is reported as hijacked.
TEST_F(QueryOps, GetMetadataOfAHijackedName) {
    hijack_f_c();
    int status = -1;
    const std::string response = run(request("GetMetadata", in_view("/vob/d/f.c").c_str()), &status);
    ASSERT_EQ(0, status) << response;
    EXPECT_EQ("true", child_of(response, "is-hijacked"));
    EXPECT_EQ("true", child_of(response, "is-version-controlled"));
    EXPECT_EQ("false", child_of(response, "is-eclipsed"));
}

// The status tells how the path failed: a name that is missing, a file standing where a directory
// is needed, or a start that belongs to no mounted VOB. A client can tell these apart without
// reading the message.
TEST_F(QueryOps, GetMetadataOfPathsThatCannotBeFound) {
    const struct {
        const char* path;
        int32_t status;
    } cases[] = {
        {"/vob/d/none.c", KXA_ST_NOT_FOUND},     // the last component: nothing in the database either
        {"/vob/none/f.c", KXA_ST_NOT_FOUND},     // a directory in the middle
        {"/vob/d/t.c/x", KXA_ST_BAD_COMPONENT},  // a file in the middle
        {"/elsewhere/f.c", KXA_ST_NOT_MOUNTED},  // in no mounted VOB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int status = -1;
        const std::string response = run(request("GetMetadata", in_view(c.path).c_str()), &status);
        EXPECT_EQ(c.status, status);
        EXPECT_FALSE(child_of(response, "status-message").empty());
        EXPECT_EQ("status-message", children_of(response));
    }
}

// ---- GetChildren ---------------------------------------------------------------------------

TEST_F(QueryOps, GetChildrenOfTheViewRootListsTheVobTags) {
    int status = -1;
    const std::string response = run(request("GetChildren", root_.c_str()), &status);
    EXPECT_EQ(0, status);
    // The tag "/vob" is listed as a plain name, without its slash, and as a directory.
    const std::vector<std::pair<std::string, std::string>> expected = {{"vob", "directory"}};
    EXPECT_EQ(expected, elems_of(response, "child", "type"));
}

TEST_F(QueryOps, GetChildrenOfAVobDirectoryWithViewPrivateAdditions) {
    int status = -1;
    const std::string response = run(request("GetChildren", in_view("/vob/d").c_str()), &status);
    ASSERT_EQ(0, status) << response;
    std::vector<std::pair<std::string, std::string>> children = elems_of(response, "child", "type");
    // Sorted because the case checks which children there are, not the order in which the
    // operation returns them.
    std::sort(children.begin(), children.end());
    // Neither "." nor "..", nor the whited-out "w.c".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"f.c", "file"}, {"last", "symlink"}, {"new.c", "file"}, {"sub", "directory"}, {"t.c", "file"}};
    EXPECT_EQ(expected, children);
}

TEST_F(QueryOps, GetChildrenOfWhatIsNoDirectory) {
    const struct {
        const char* path;
        int32_t status;
        const char* message;  // null: any
    } cases[] = {
        {"/vob/d/f.c", KXA_ST_FAILURE, nullptr},
        {"/vob/d/none", KXA_ST_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int status = -1;
        const std::string response = run(request("GetChildren", in_view(c.path).c_str()), &status);
        EXPECT_EQ(c.status, status);
        EXPECT_FALSE(child_of(response, "status-message").empty());
        EXPECT_TRUE(elems_of(response, "child", "type").empty());
    }
    int status = -1;
    // KXA_ST_FAILURE says nothing of the cause, so the message has to: it is the text of the
    // not-a-directory error.
    EXPECT_EQ(tbs_strerror(TBS_ST_ENOTDIR),
              child_of(run(request("GetChildren", in_view("/vob/d/f.c").c_str()), &status), "status-message"));
}

// ---- GetAggregatedState --------------------------------------------------------------------

TEST_F(QueryOps, AggregatedStateOfHijacksAndCheckouts) {
    // The request has no path element, so the answer is not limited to one VOB.
    const auto ask = [&](const char* state, const char* get_paths, int* status) {
        return run(std::string(R"(<GetAggregatedState version="1" tx-id="9"><state>)") + state + "</state><get-paths>" +
                       get_paths + "</get-paths></GetAggregatedState>",
                   status);
    };
    int status = -1;
    for (const char* state : {"HIJACKS", "CHECKOUTS"}) {
        SCOPED_TRACE(state);
        // With nothing to report, the two forms differ: without paths there is a has-state of
        // "false", with paths a response that has no children at all.
        const std::string response = ask(state, "false", &status);
        EXPECT_EQ(0, status);
        EXPECT_EQ("has-state", children_of(response));
        EXPECT_EQ("false", child_of(response, "has-state"));
        EXPECT_EQ("", children_of(ask(state, "true", &status)));
    }
    hijack_f_c();
    {
        tvthread_lock_guard hold(&ns_lock);
        const tbs_oid_t co = oid(60);
        // The checkout is recorded on the element and not on the version, so the node in t_c_ is
        // first turned into its element's. The enclosing block releases the lock before the
        // requests run.
        ASSERT_EQ(0, kesto_db_elem_set_checkedout(vob_dbid_, elem_of(t_c_), &co, 1));
    }
    for (const auto& [state, path] : {std::pair{"HIJACKS", "/vob/d/f.c"}, std::pair{"CHECKOUTS", "/vob/d/t.c"}}) {
        SCOPED_TRACE(state);
        EXPECT_EQ("true", child_of(ask(state, "false", &status), "has-state"));
        EXPECT_EQ(0, status);
        const std::string response = ask(state, "true", &status);
        EXPECT_EQ(0, status);
        // Both files are in their states by now, so a list of exactly one path shows that neither
        // state reports the other's file.
        EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{path, ""}}), elems_of(response, "path", "x"));
    }
}

TEST_F(QueryOps, AggregatedStateOfViewPrivateFiles) {
    const auto ask = [&](const char* path, int* status) {
        std::string text =
            R"(<GetAggregatedState version="1" tx-id="9"><state>OTHERS</state><get-paths>true</get-paths>)";
        if (path != nullptr) text += std::string("<path>") + path + "</path>";
        return run(text + "</GetAggregatedState>", status);
    };
    const std::vector<std::pair<std::string, std::string>> privates = {{"/vob/d/new.c", ""}};
    int status = -1;
    // The cast gives both entries the type const char*; with a bare nullptr the type of the list
    // could not be deduced.
    for (const char* path : {static_cast<const char*>(nullptr), "/vob"}) {
        SCOPED_TRACE(path != nullptr ? path : "no path");
        const std::string response = ask(path, &status);
        EXPECT_EQ(0, status) << response;
        EXPECT_EQ(privates, elems_of(response, "path", "x"));
    }

    // "/vob/d" exists but lies inside the VOB, so the request itself is at fault. "/vob/none"
    // below does not exist, and that is reported as not found instead.
    std::string response = ask("/vob/d", &status);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
    EXPECT_EQ("Specified path \"/vob/d\" is not a VOB root.\n", child_of(response, "status-message"));
    EXPECT_TRUE(elems_of(response, "path", "x").empty());

    response = ask("/vob/none", &status);
    EXPECT_EQ(KXA_ST_NOT_FOUND, status);
    EXPECT_FALSE(child_of(response, "status-message").empty());
}

// ---- Offline ---------------------------------------------------------------------------------

TEST_F(QueryOps, OfflineAVobTheViewDatabaseLacksCannotBeReached) {
    // A second VOB, mounted but never read: its root would come from the
    // remote server, which an offline agent does not ask.
    const VOB_mount_info other("/other", oid(950), oid(951), true, false, false, "/srv/other.vbs");
    ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(other));
    KXAgent_Server::set_online(false);
    for (const char* op : {"GetMetadata", "GetChildren"}) {
        SCOPED_TRACE(op);
        int status = -1;
        const std::string response = run(request(op, in_view("/other/src").c_str()), &status);
        EXPECT_EQ(KXA_ST_FAILURE, status) << response;
        // The message splits the path at the mount: "/other/src" is named as the tag "/other" and
        // the remainder "src". Comparing with position 0 requires the response's message to begin
        // with this text.
        EXPECT_EQ(0u, child_of(response, "status-message").find("Cannot resolve VOB root \"/other\" for \"src\""))
            << response;
        EXPECT_TRUE(elems_of(response, "child", "type").empty());
    }
    // TearDown unmounts only "/vob", so this VOB is taken back here, with the same oids it was
    // mounted with.
    KXAgent_Config::getInstance()->set_mount_state(
        VOB_mount_info("/other", oid(950), oid(951), false, false, false, "/srv/other.vbs"));
}

// ---- A live view ---------------------------------------------------------------------------

class QueryLive : public QueryOps {
protected:
    // Has SetUp start the live view and TearDown stop it; the database content is the same as in
    // the other cases.
    QueryLive() : QueryOps(true) {}
};

// The driver's view-tag directory makes the view root; the operations
// answer under it as they do for any root.
TEST_F(QueryLive, PathsUnderTheDriversViewRoot) {
    // The root must end in the view's tag but have the driver's directory in front of it, so
    // "/vw1" alone would be wrong.
    EXPECT_NE("/vw1", root_);
    EXPECT_EQ("/vw1", root_.substr(root_.size() - 4));
    int status = -1;
    std::string response = run(request("GetMetadata", root_.c_str()), &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("view", child_of(response, "type"));
    EXPECT_EQ(cache_.path(), child_of(response, "shared-cltxt-path"));

    response = run(request("GetMetadata", in_view("/vob/d/t.c").c_str()), &status);
    EXPECT_EQ(0, status) << response;
    EXPECT_EQ(std::to_string(k_mtime_sec) + "005", child_of(response, "last-modified-time"));

    response = run(request("GetChildren", root_.c_str()), &status);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"vob", "directory"}}),
              elems_of(response, "child", "type"));
    response = run(request("GetChildren", in_view("/vob/d").c_str()), &status);
    EXPECT_EQ(0, status) << response;
    // The same five as without a live view: "f.c", "last", "new.c", "sub" and "t.c". The white-out
    // hides "w.c" here too.
    EXPECT_EQ(5u, elems_of(response, "child", "type").size());

    response = run(request("GetMetadata", in_view("/vob/d/new.c").c_str()), &status);
    EXPECT_EQ(0, status) << response;
    EXPECT_EQ("false", child_of(response, "is-version-controlled"));
}

}  // namespace

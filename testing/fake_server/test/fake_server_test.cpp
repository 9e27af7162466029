// The fake remote server answers the remote protocol from its model, through
// the agent's own remote client; its scenario files; its knobs.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <thread>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ks/thread/stg.h"
#include "lib/qclient/qclient_cltxt.h"
#include "lib/qclient/qclient_cmd.h"
#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_session.h"
#include "testing/fake_server/fake_scenario_file.h"
#include "testing/fake_server/fake_server.h"

using orvel_testing::Fake_Fault;
using orvel_testing::Fake_Remote_Server;
using orvel_testing::Fake_Reply;
using orvel_testing::Fake_Reply_Builder;
using orvel_testing::Fake_Scenario;

namespace {

// One part of a reply as Capture_Cmd keeps it. The headers map holds just the names Capture_Cmd
// asks for, and those with a value, so a missing header and an empty one look the same to a test.
struct Part {
    std::string id;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Sends one call (a post, or a GET of a path below the server URL) and
// keeps every part of the reply.
class Capture_Cmd : public QClient_Abstract_Cmd {
public:
    Capture_Cmd(const std::string& rpc, std::vector<std::pair<std::string, std::string>> args)
        : QClient_Abstract_Cmd(rpc, 0), args_(std::move(args)) {}
    // The address is taken from the current session when the command is made, so the login has to
    // come first. The call name and the arguments stay empty, as the path says what is wanted.
    static std::unique_ptr<Capture_Cmd> get(const std::string& path) {
        auto cmd = std::make_unique<Capture_Cmd>("", std::vector<std::pair<std::string, std::string>>{});
        cmd->url_ = QClient_Session::get_session()->get_server_url() + path;
        return cmd;
    }
    // The arguments are a vector of pairs and not a map because calls repeat names, such as two
    // LoadRule or two ScopePath entries, and their order pairs them up.
    tbs_status_t marshal_request(QClient_Request_Args& args) override {
        for (const auto& [name, value] : args_) args.add_arg(name, value);
        return 0;
    }
    tbs_status_t unmarshal_response() override {
        return reply_loop([this](const std::string& id) -> tbs_status_t {
            Part part{id, {}, {}};
            // A header missing from this list is not kept. A test that looks at another header
            // needs its name added here, or it will see an empty value.
            for (const char* name :
                 {"VobFamilyUuid", "VobReplicaUuid", "VobStorage", "IsPublic", "IsProject", "OperationGn",
                  "ReplicaUuid", "FamilyOid", "VobTag", "CurrentOperationGN", "ViewGN", "Status"}) {
                std::string value = get_part_header(name);
                if (!value.empty()) part.headers[name] = value;
            }
            // The Status part is kept by its id and headers alone; tests read its code through
            // get_status() of the command.
            if (id != "Status") {
                size_t length = 0;
                char* data = nullptr;
                // The buffer handed back is released with stg_free once copied. The copy goes by
                // length, because encoded bodies may hold zero bytes.
                if (parse_content_with_len(&length, &data) != 0) return TBS_ST_ERR;
                part.body.assign(data, length);
                stg_free(data);
            }
            // A part is added once its body has been read in full, so a part cut off midway does
            // not show up. The tests of cut replies count on this when they compare ids().
            parts.push_back(std::move(part));
            return 0;
        });
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const Part& p : parts) out.push_back(p.id);
        return out;
    }

    std::vector<Part> parts;

private:
    std::vector<std::pair<std::string, std::string>> args_;
};

// The text is written into a local buffer, so the result is a std::string that copies it before
// the buffer goes.
std::string text(const tbs_oid_t& oid) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&oid, buf);
}

std::string text(const tbs_uuid_t& uuid) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&uuid, buf);
}

// A request (a GET, or a post of the form fields) whose reply is read with
// a small receive buffer and not read at all for a while after its first
// block, as a client busy storing what it got does.
struct Slow_Read {
    CURLcode result = CURLE_OK;
    long http = 0;
    // The body is counted and its tail kept, not the whole of it: two reads of a stream of several
    // megabytes can be compared without holding either.
    size_t bytes = 0;
    std::string end;      // the body's last bytes
    std::string headers;  // the reply's header lines
};

// Works with a curl handle of its own beside the remote client, so that the test decides when the
// socket is read. While the write callback sleeps, curl reads nothing more; the small receive
// buffer fills, and the server finds it cannot send.
Slow_Read read_slowly(const std::string& url, std::chrono::milliseconds pause,
                      const std::vector<std::pair<std::string, std::string>>& form = {}) {
    struct Reader {
        std::chrono::milliseconds pause{0};
        bool paused = false;
        Slow_Read out;
    } reader;
    reader.pause = pause;
    CURL* curl = curl_easy_init();
    // The cookie is that of the session the fixture logged in, so this handle is served as the
    // same user without a login of its own.
    const std::string cookie = "Session=" + QClient_Session::get_session()->get_session_cookie();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
    curl_mime* mime = nullptr;
    if (!form.empty()) {
        mime = curl_mime_init(curl);
        for (const auto& [name, value] : form) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, name.c_str());
            // The length is passed on because a value may hold line breaks or any other bytes;
            // curl copies the data, so the form need not outlive the loop.
            curl_mime_data(part, value.data(), value.size());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    }
    // curl calls this between making the socket and connecting it, so the buffer size is in force
    // from the first byte. The plus turns the lambda into a plain function pointer, which a
    // variadic function such as curl_easy_setopt needs.
    curl_easy_setopt(
        curl, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t fd, curlsocktype) {
            int size = 64 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            return static_cast<int>(CURL_SOCKOPT_OK);
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reader);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* line, size_t size, size_t count, void* data) {
            static_cast<Reader*>(data)->out.headers.append(line, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* bytes, size_t size, size_t count, void* data) {
            auto* r = static_cast<Reader*>(data);
            // The sleep happens at the first block alone; the flag is set after it, and later
            // blocks are taken at full speed.
            if (!r->paused && r->pause.count() > 0) std::this_thread::sleep_for(r->pause);
            r->paused = true;
            r->out.bytes += size * count;
            r->out.end.append(bytes, size * count);
            // Keeps the last 64 bytes across blocks of any size, enough for the closing boundary
            // line of 25 bytes that the caller looks for.
            if (r->out.end.size() > 64) r->out.end.erase(0, r->out.end.size() - 64);
            // Any other count than the one given would make curl break off the transfer with a
            // write error.
            return size * count;
        });
    reader.out.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reader.out.http);
    // The easy handle goes first, since it still refers to the form; curl asks for the form to be
    // freed after it. Freeing a null form does nothing.
    curl_easy_cleanup(curl);
    curl_mime_free(mime);
    return reader.out;
}

// Uses EXPECT and not ASSERT because ASSERT returns without a value, which a function with a
// result does not allow. After a failed decode the caller goes on with what is in out, zeros to
// begin with.
kesto_vstat_t vstat_of(const std::string& body) {
    kesto_vstat_t out{};
    EXPECT_EQ(0, kesto_vstat_decode(static_cast<uint32_t>(body.size()), body.data(), &out));
    return out;
}

// Gives each test a running server with one small VOB and a logged-in session. The model is filled
// before the server starts. The session is reached through a static accessor and not owned here,
// so SetUp logs in afresh against this server's address.
class FakeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fake_Scenario& model = server_.scenario();
        model.add_user("", "ann", "pw");
        vob_ = model.add_vob("/vobs/src", true, false);
        model.add_dir("/vobs/src", "lib");
        model.add_file("/vobs/src", "lib/a.c", "int a;\n");
        model.add_file("/vobs/src", "lib/b.c", "int b;\n");
        model.add_link("/vobs/src", "lib/l", "a.c");
        model.add_file("/vobs/src", "top.txt", "top\n");
        ASSERT_TRUE(server_.start());
        Login login("ann", "pw", "", "", "", server_.url(), "", "", "", 0);
        ASSERT_EQ(0, login.run());
        // The view is not added to the model anywhere here; the calls below simply name it, and
        // the server answers for it.
        view_ = "01234567.89ab.cdef.01:23:45:67:89:ab";
    }
    // The session outlives the fixture, so its open connections are dropped here, while server_
    // still exists; members are destroyed after TearDown.
    void TearDown() override { QClient_Session::get_session()->flush_curl_handles(); }

    // Expects the exchange itself to succeed. A refusal inside a well-formed reply still gives 0
    // from run() and is found in get_status().code. Tests in which run() must fail build a
    // Capture_Cmd themselves.
    std::unique_ptr<Capture_Cmd> call(const std::string& rpc, std::vector<std::pair<std::string, std::string>> args) {
        auto cmd = std::make_unique<Capture_Cmd>("Kesto_Torv::" + rpc, std::move(args));
        EXPECT_EQ(0, cmd->run()) << rpc << ": " << cmd->get_status().message;
        return cmd;
    }

    // Declared first, so the temporary home is there before the server is made and goes after it.
    kxagent_testing::TempHome home_;
    Fake_Remote_Server server_;
    orvel_testing::Fake_Vob vob_;
    std::string view_;
};

TEST_F(FakeServerTest, VobInfo) {
    auto info = call("getvobinfo_rpc", {{"VobTag", "/vobs/src"}});
    ASSERT_EQ((std::vector<std::string>{"VobInfo", "Status"}), info->ids());
    auto& h = info->parts[0].headers;
    EXPECT_EQ(text(vob_.family_oid), h["VobFamilyUuid"]);
    EXPECT_EQ(text(vob_.replica_uuid), h["VobReplicaUuid"]);
    // The storage path is derived from the tag: /vobstore before it and .vbs after it.
    EXPECT_EQ("/vobstore/vobs/src.vbs", h["VobStorage"]);
    EXPECT_EQ("1", h["IsPublic"]);
    EXPECT_EQ("0", h["IsProject"]);
    // An unknown tag is refused with code 1016 in the Status part, and the HTTP exchange counts as
    // good, so call() passes.
    auto unknown = call("getvobinfo_rpc", {{"VobTag", "/vobs/none"}});
    EXPECT_EQ(1016, unknown->get_status().code);
}

// Walks down the tree as a client does: the call without a version gives the root, the root's
// version oid is the key for looking up a name in it, and the version oid found there is the key
// for listing that directory.
TEST_F(FakeServerTest, MetadataLookupAndDirectoryContents) {
    auto root = call("getmetadata_rpc", {{"ViewUuid", view_}, {"VobUuid", text(vob_.replica_uuid)}});
    ASSERT_EQ((std::vector<std::string>{"Xdr_ObjScope", "Xdr_ObjMetadata", "Xdr_ElemMetadata", "Status"}), root->ids());
    // The object's scope: the default scope, at the view's generation.
    kesto_scope_t scope{};
    ASSERT_EQ(
        0, kesto_scope_decode(static_cast<uint32_t>(root->parts[0].body.size()), root->parts[0].body.data(), &scope));
    tbs_oid_t scope_oid{};
    // The scope carries its oid in the uuid form; it is converted so that text() prints it in the
    // notation expected below.
    tbs_uuid_to_oid(&scope.scope_oid, &scope_oid);
    EXPECT_EQ("7435cff0.95a811e3.0000.00:00:00:00:00:00", text(scope_oid));
    EXPECT_STREQ("Automatic", scope.path);
    EXPECT_EQ(1u, scope.generation);
    kesto_vstat_t root_version = vstat_of(root->parts[1].body);
    // The two metadata parts differ in type: 3 in the root's object metadata, 2 in its element
    // metadata. The listing further down shows 5 for the files and 7 for the link.
    EXPECT_EQ(3, root_version.vstat.mtype);
    EXPECT_EQ(2, vstat_of(root->parts[2].body).vstat.mtype);

    auto lib = call("lookup_rpc", {{"ViewUuid", view_},
                                   {"VobUuid", text(vob_.replica_uuid)},
                                   {"VersionOid", text(root_version.vstat.obj_oid)},
                                   {"LeafName", "lib"}});
    ASSERT_EQ(0, lib->get_status().code);
    // The lookup reply has the same order of parts as the one above, so index 1 is again the
    // object's own metadata.
    kesto_vstat_t lib_version = vstat_of(lib->parts[1].body);
    auto missing = call("lookup_rpc", {{"ViewUuid", view_},
                                       {"VobUuid", text(vob_.replica_uuid)},
                                       {"VersionOid", text(root_version.vstat.obj_oid)},
                                       {"LeafName", "none"}});
    EXPECT_EQ(1002, missing->get_status().code);

    auto dir = call(
        "get_directory_contents_rpc",
        {{"ViewUuid", view_}, {"VobUuid", text(vob_.replica_uuid)}, {"VersionOid", text(lib_version.vstat.obj_oid)}});
    std::vector<std::string> names;
    std::vector<int> kinds;
    for (const Part& p : dir->parts) {
        if (p.id != "XdrDirectoryEntry") continue;
        kesto_dirent_t entry{};
        ASSERT_EQ(0, kesto_dirent_decode(static_cast<uint32_t>(p.body.size()), p.body.data(), &entry));
        // The name is taken by its stated length and not up to a terminator.
        names.emplace_back(entry.name, entry.namlen);
        kinds.push_back(entry.mtype);
    }
    EXPECT_EQ((std::vector<std::string>{"a.c", "b.c", "l"}), names);
    EXPECT_EQ((std::vector<int>{5, 5, 7}), kinds);
    // Three entries of four parts each, and the Status part: 13.
    EXPECT_EQ(3u * 4u + 1u, dir->parts.size());
    // The entries begin at indexes 0, 4 and 8, so index 10 is the third part of the link's group.
    // Its path field holds the link's target.
    kesto_vstat_t link = vstat_of(dir->parts[10].body);
    EXPECT_STREQ("a.c", link.path);
}

TEST_F(FakeServerTest, Cleartext) {
    auto a = server_.scenario().find("/vobs/src", "lib/a.c");
    ASSERT_TRUE(a);
    auto got = Capture_Cmd::get("/cltxt/" + text(vob_.replica_uuid) + "/" + text(a->version_oid) + "/unix");
    ASSERT_EQ(0, got->run());
    ASSERT_EQ((std::vector<std::string>{"SyncElemData", "Status"}), got->ids());
    EXPECT_EQ("int a;\n", got->parts[0].body);
    // Ids that name no version still get a well-formed reply, with code 1002 in the Status part,
    // so run() returns 0.
    auto none = Capture_Cmd::get("/cltxt/x/y/unix");
    ASSERT_EQ(0, none->run());
    EXPECT_EQ(1002, none->get_status().code);
}

// A generated version goes out block by block, made as it goes: the same
// bytes as a held version of those contents, however the reply is cut into
// blocks, and a cut reply ends short.
TEST_F(FakeServerTest, GeneratedVersionsAreServedWhole) {
    // The sizes take in the empty version, a single byte, and both sides of 256 KiB (one byte
    // under, nine over). Blocks of 3 and of 4093 bytes divide none of these contents evenly, and
    // the 600000-byte case runs both cut into blocks and whole.
    const struct {
        uint64_t size;
        uint32_t seed;
        size_t block;  // reply blocks; 0: whole
    } cases[] = {{0, 0, 0},         {1, 1, 0},     {7, 2, 3}, {256 * 1024 - 1, 3, 0}, {256 * 1024 + 9, 4, 0},
                 {600000, 5, 4093}, {600000, 5, 0}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        server_.set_reply_blocks(c.block, std::chrono::milliseconds(0));
        // Each case gets a path of its own, g0, g1 and so on, so that no case makes a second
        // version of an earlier one.
        const std::string path = "g" + std::to_string(n++);
        auto generated = server_.scenario().add_generated_file("/vobs/src", path, c.size, c.seed);
        EXPECT_EQ(static_cast<int64_t>(c.size), generated.version.vstat.fstat.size);
        // The size is in the metadata while contents stays empty: the bytes are worked out from
        // size and seed when they are asked for.
        EXPECT_TRUE(generated.contents.empty());
        auto got = Capture_Cmd::get("/cltxt/" + text(vob_.replica_uuid) + "/" + text(generated.version_oid) + "/unix");
        ASSERT_EQ(0, got->run());
        ASSERT_EQ((std::vector<std::string>{"SyncElemData", "Status"}), got->ids());
        EXPECT_EQ(0, got->get_status().code);
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings, up to 600000
        // bytes each, on a failure.
        EXPECT_TRUE(got->parts[0].body == orvel_testing::fake_contents(c.size, c.seed));
        // Held contents of the same bytes: the same reply.
        auto held = server_.scenario().add_file("/vobs/src", path + "h", orvel_testing::fake_contents(c.size, c.seed));
        auto same = Capture_Cmd::get("/cltxt/" + text(vob_.replica_uuid) + "/" + text(held.version_oid) + "/unix");
        ASSERT_EQ(0, same->run());
        EXPECT_TRUE(got->parts[0].body == same->parts[0].body);
    }
    // The block setting stays in force until it is changed, so it is put back before the checks
    // that follow.
    server_.set_reply_blocks(0, std::chrono::milliseconds(0));
    // A held version put in its place is served as held.
    auto replaced = server_.scenario().add_file("/vobs/src", "g1", "now held");
    EXPECT_FALSE(replaced.generated);
    auto now = Capture_Cmd::get("/cltxt/" + text(vob_.replica_uuid) + "/" + text(replaced.version_oid) + "/unix");
    ASSERT_EQ(0, now->run());
    EXPECT_EQ("now held", now->parts[0].body);

    // Cut short: the remote client's fetch finds the version incomplete.
    auto big = server_.scenario().add_generated_file("/vobs/src", "cut", 300000, 9);
    // The limit counts bytes of the reply, which include the part's headers, so fewer than 100000
    // bytes of contents reach the file.
    server_.cut_replies_after(100000);
    kxagent_testing::TempDir dir;
    Get_ClearText cut("/cltxt/" + text(vob_.replica_uuid) + "/" + text(big.version_oid) + "/unix", dir.path() + "/cut");
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, cut.run());
    std::string written = kxagent_testing::read_file(dir.path() + "/cut");
    EXPECT_LT(written.size(), 100000u);
    // Contents of a shorter size with the same seed are the beginning of the longer ones, so what
    // was written can be checked whatever its length turns out to be.
    EXPECT_TRUE(written == orvel_testing::fake_contents(written.size(), 9));
    // The size is kept as a signed 64-bit number, which the largest unsigned one does not fit; it
    // is refused with an exception and not wrapped to a negative size.
    EXPECT_THROW(server_.scenario().add_generated_file("/vobs/src", "huge", UINT64_MAX, 0), std::invalid_argument);
}

// An update stream far larger than the sockets hold, read by a client that
// stops reading for longer than the HTTP library's own send time-out (5 s),
// as the agent does while it stores what it got, still arrives whole. It
// goes out chunked, made as it is sent.
TEST_F(FakeServerTest, ASlowlyReadLargeUpdateStreamArrivesWhole) {
    // 100 directories of 100 files make 10000 objects with several parts each. The files are
    // empty, so the size of the stream comes from metadata alone; the check for more than 4 MiB
    // below needs about 420 bytes for each file.
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 100; ++f)
            server_.scenario().add_file("/vobs/src", "d" + std::to_string(d) + "/f" + std::to_string(f) + ".c", "");
    // The form is written out by hand because read_slowly goes round the remote client: one field
    // names the call, the other holds its arguments as name=value lines.
    const std::vector<std::pair<std::string, std::string>> form{
        {"rpc", "Kesto_Torv::syncfetch_rpc"},
        {"rpcargs",
         "ViewUuid=" + view_ + "\nViewGn=1\nNumScopes=1\nScopePath=/vobs/src\nScopeOid=" + view_ + "\nScopeGn=0\n"}};
    // The read without a pause is the yardstick. It shows that the stream is large and chunked,
    // and gives the byte count and the tail that the slow read must match.
    const Slow_Read quick = read_slowly(server_.url(), std::chrono::milliseconds(0), form);
    ASSERT_EQ(CURLE_OK, quick.result);
    ASSERT_EQ(200, quick.http);
    ASSERT_GT(quick.bytes, 4u * 1024 * 1024);
    EXPECT_NE(std::string::npos, quick.headers.find("Transfer-Encoding: chunked")) << quick.headers;
    // 6500 ms is one and a half seconds beyond the library's limit, so a server that relied on
    // that limit would have given up by the time reading goes on.
    const Slow_Read slow = read_slowly(server_.url(), std::chrono::milliseconds(6500), form);
    EXPECT_EQ(CURLE_OK, slow.result) << curl_easy_strerror(slow.result);
    EXPECT_EQ(quick.bytes, slow.bytes);
    EXPECT_EQ(quick.end, slow.end);
    // The closing boundary shows that the stream ran to its own end, which equal counts of two
    // shortened streams would not.
    EXPECT_NE(std::string::npos, slow.end.find("--orvel-fake-boundary--\r\n"));
}

// The knobs that shape replies act on the replies to the call named only;
// the other calls are answered whole meanwhile.
TEST_F(FakeServerTest, ShapingKnobsActOnTheCallNamed) {
    auto a = server_.scenario().find("/vobs/src", "lib/a.c");
    ASSERT_TRUE(a);
    const std::string path = "/cltxt/" + text(vob_.replica_uuid) + "/" + text(a->version_oid) + "/unix";
    server_.shape_replies_of("/cltxt/");
    // Ten bytes of the body, for the next two replies to the named call. The VobInfo call in
    // between must arrive whole and must not use up either of the two.
    server_.cut_replies_after(10, 2);
    auto info = call("getvobinfo_rpc", {{"VobTag", "/vobs/src"}});
    EXPECT_EQ((std::vector<std::string>{"VobInfo", "Status"}), info->ids());
    auto cut = Capture_Cmd::get(path);
    cut->run();
    // Ten bytes do not make a whole part, so nothing was kept. The result of run() is left aside
    // here, as the test is about which replies are cut.
    EXPECT_TRUE(cut->parts.empty());
    // The count is spent on the call's own replies.
    auto again = Capture_Cmd::get(path);
    again->run();
    EXPECT_TRUE(again->parts.empty());
    auto whole = Capture_Cmd::get(path);
    ASSERT_EQ(0, whole->run());
    EXPECT_EQ("int a;\n", whole->parts.at(0).body);
    server_.shape_replies_of("");
}

// A stalled reply goes on to its end once released, and so does one released
// before it reaches its stall.
TEST_F(FakeServerTest, AStalledReplyGoesOnOnceReleased) {
    auto a = server_.scenario().find("/vobs/src", "lib/a.c");
    ASSERT_TRUE(a);
    const std::string path = "/cltxt/" + text(vob_.replica_uuid) + "/" + text(a->version_oid) + "/unix";
    server_.shape_replies_of("/cltxt/");
    // The stall is armed anew on each pass, so the second pass shows that a release given ahead of
    // the request holds for the stall just armed.
    for (const bool released_first : {false, true}) {
        SCOPED_TRACE(released_first ? "released before" : "released while stalled");
        server_.stall_replies_after(3);
        if (released_first) server_.release_stalled_replies();
        // Counted before the request goes out, so the wait below is for this request and not for
        // one served earlier.
        const size_t asked = server_.request_count();
        auto got = Capture_Cmd::get(path);
        // run() does not return until the reply is complete, so it has a thread of its own while
        // this one gives the release.
        std::thread reader([&got] { EXPECT_EQ(0, got->run()); });
        ASSERT_TRUE(server_.wait_for_requests(asked + 1, std::chrono::seconds(30)));
        if (!released_first) server_.release_stalled_replies();
        reader.join();
        ASSERT_FALSE(got->parts.empty());
        EXPECT_EQ("int a;\n", got->parts.at(0).body);
    }
    server_.shape_replies_of("");
}

// A fault meets the nth call of its name from when it is armed, once; calls
// of other names do not count. It answers with its own reply, or cuts the
// model's, after some bytes of the body or some bytes before its end.
TEST_F(FakeServerTest, FaultsMeetTheNthCallOfTheirName) {
    const std::string info_rpc = "Kesto_Torv::getvobinfo_rpc";
    const std::vector<std::pair<std::string, std::string>> tag{{"VobTag", "/vobs/src"}};
    const std::vector<std::string> whole{"VobInfo", "Status"};
    Fake_Reply refusal;
    refusal.body = Fake_Reply_Builder().status(1001, "refused").finish();
    // The number counts from zero at the time of arming: 1, 2 and 3 leave the first call alone and
    // meet the second, third and fourth. The first fault brings its own reply.
    server_.fault_call(info_rpc, 1, Fake_Fault{refusal});
    server_.fault_call(info_rpc, 2, Fake_Fault{std::nullopt, 10});
    server_.fault_call(info_rpc, 3, Fake_Fault{std::nullopt, SIZE_MAX, 40});
    EXPECT_EQ(3u, server_.faults_waiting());
    EXPECT_EQ(whole, call("getvobinfo_rpc", tag)->ids());
    // A call of another name between the first and the second must not move the count on; if it
    // did, the refusal would not fall on the next call.
    call("getmetadata_rpc", {{"ViewUuid", view_}, {"VobUuid", text(vob_.replica_uuid)}});
    EXPECT_EQ(1001, call("getvobinfo_rpc", tag)->get_status().code);
    // Made directly, because call() expects run() to succeed and both cut replies must make it
    // fail.
    Capture_Cmd cut(info_rpc, tag);
    EXPECT_NE(0, cut.run());
    EXPECT_TRUE(cut.parts.empty());
    Capture_Cmd short_reply(info_rpc, tag);
    EXPECT_NE(0, short_reply.run());
    // Each fault is gone once it has struck, so none is waiting and the fifth call is whole again.
    EXPECT_EQ(0u, server_.faults_waiting());
    EXPECT_EQ(whole, call("getvobinfo_rpc", tag)->ids());
}

// A delayed reply waits before its first byte; the calls not named are
// answered meanwhile, even with a delay no test would sit out.
TEST_F(FakeServerTest, DelayedRepliesWaitBeforeTheirFirstByte) {
    auto a = server_.scenario().find("/vobs/src", "lib/a.c");
    ASSERT_TRUE(a);
    const std::string path = "/cltxt/" + text(vob_.replica_uuid) + "/" + text(a->version_oid) + "/unix";
    server_.shape_replies_of("/cltxt/");
    // The hour is set before the unnamed call, so that a delay reaching it by mistake could not
    // pass unnoticed.
    server_.delay_replies(std::chrono::hours(1));
    auto info = call("getvobinfo_rpc", {{"VobTag", "/vobs/src"}});
    EXPECT_EQ((std::vector<std::string>{"VobInfo", "Status"}), info->ids());

    const auto delay = std::chrono::milliseconds(300);
    // Replaces the hour before any named request is made, so the fetch below waits 300 ms.
    server_.delay_replies(delay);
    // The clock is read before the request starts. The check is a lower bound alone, as a busy
    // machine can add time but not take it away.
    const auto start = std::chrono::steady_clock::now();
    auto got = Capture_Cmd::get(path);
    ASSERT_EQ(0, got->run());
    EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
    EXPECT_EQ("int a;\n", got->parts.at(0).body);
    // Delay and name are both put back, so nothing of the shaping is left over at the end of the
    // test.
    server_.delay_replies(std::chrono::milliseconds(0));
    server_.shape_replies_of("");
}

TEST(FakeContentsTest, AnyPieceIsThePieceOfTheWhole) {
    const std::string whole = orvel_testing::fake_contents(1000, 7);
    // The pieces are chosen around borders of eight bytes: 1+7 ends on one, 3+8 crosses one, 8+16
    // lies on them, and 13+500 starts and ends between them. 0+0 is empty, and 999+1 is the last
    // byte.
    const std::pair<uint64_t, size_t> pieces[] = {{0, 1000}, {0, 0}, {1, 7}, {3, 8}, {8, 16}, {13, 500}, {999, 1}};
    for (const auto& [offset, length] : pieces) {
        std::string piece(length, '\0');
        // Takes the seed and an offset and fills the given buffer, so a server can make any
        // stretch without the ones before it.
        orvel_testing::fake_contents_at(7, offset, piece.data(), length);
        EXPECT_EQ(whole.substr(offset, length), piece) << offset << "+" << length;
    }
    EXPECT_NE(whole, orvel_testing::fake_contents(1000, 8));
    // Not a short cycle: words differ along the whole.
    EXPECT_NE(whole.substr(0, 8), whole.substr(8, 8));
    EXPECT_NE(whole.substr(0, 500), whole.substr(500, 500));
}

TEST_F(FakeServerTest, ConfigSpecRoundTrip) {
    // The counts tell how many of the repeated arguments follow. The one element rule holds a line
    // break, and it must come back as the two lines it was.
    auto set = call("setconfigspec_rpc", {{"ViewUuid", view_},
                                          {"NumElemRules", "1"},
                                          {"ElemRule", "element * /main/LATEST\n# two lines"},
                                          {"NumLoadRules", "2"},
                                          {"LoadRule", "load /vobs/src/lib"},
                                          {"LoadRule", "load /vobs/other"},
                                          {"ForceUpdate", "1"}});
    ASSERT_EQ((std::vector<std::string>{"LoadRuleVobTag", "LoadRuleVobTag", "ViewInfo", "Status"}), set->ids());
    // One answer for each load rule, in their order. The first rule lies in a VOB of the model and
    // gets its tag; no VOB covers /vobs/other, so the second part has no VobTag.
    EXPECT_EQ("/vobs/src", set->parts[0].headers["VobTag"]);
    EXPECT_EQ(0u, set->parts[1].headers.count("VobTag"));
    // Storing the config spec moves the view's generation from 1 to 2.
    EXPECT_EQ("2", set->parts[2].headers["ViewGN"]);
    auto got = call("getconfigspec_rpc", {{"ViewUuid", view_}, {"FreezeLoadScopes", "0"}});
    ASSERT_EQ((std::vector<std::string>{"CspecElementRules", "CspecTeskElementRules", "CspecLoadRules", "Status"}),
              got->ids());
    // The stored rules come back with a line end after each, also after the last, and the load
    // rules in the order they were given.
    EXPECT_EQ("element * /main/LATEST\n# two lines\n", got->parts[0].body);
    EXPECT_EQ("load /vobs/src/lib\nload /vobs/other\n", got->parts[2].body);
}

// Asks for one scope over a directory. The stream nests: the operation around the scope, the scope
// around the VOB, the VOB around its objects, each level with a begin and an end part.
TEST_F(FakeServerTest, UpdateStreamOfTheModel) {
    auto update = call("syncfetch_rpc", {{"ViewUuid", view_},
                                         {"ViewGn", "1"},
                                         {"NumScopes", "1"},
                                         {"ScopePath", "/vobs/src/lib"},
                                         {"ScopeOid", view_},
                                         {"ScopeGn", "4"}});
    std::vector<std::string> expected{"SyncFetchBegin", "ScopeFetchBegin", "VobFetchBegin"};
    // Four objects lie under the scope: the directory lib itself, a.c, b.c and l, with three parts
    // each. With three opening parts and four closing ones that makes 19. top.txt is outside and
    // must not appear.
    for (int i = 0; i < 4; ++i)
        expected.insert(expected.end(), {"SyncElemInfo", "Xdr_ObjMetadata", "Xdr_ElemMetadata"});
    expected.insert(expected.end(), {"VobFetchEnd", "ScopeFetchEnd", "SyncFetchEnd", "Status"});
    ASSERT_EQ(expected, update->ids());
    // The model stood at generation 1, so this operation is number 2.
    EXPECT_EQ("2", update->parts[0].headers["OperationGn"]);
    kesto_scope_t scope{};
    ASSERT_EQ(0, kesto_scope_decode(static_cast<uint32_t>(update->parts[1].body.size()), update->parts[1].body.data(),
                                    &scope));
    EXPECT_STREQ("/vobs/src/lib", scope.path);
    // Brought to the operation's generation, whatever the client had.
    EXPECT_EQ(2u, scope.generation);
    EXPECT_EQ(text(vob_.replica_uuid), update->parts[2].headers["ReplicaUuid"]);
    std::vector<std::string> paths;
    for (const Part& p : update->parts) {
        if (p.id != "SyncElemInfo") continue;
        kesto_synceleminfo_t info{};
        ASSERT_EQ(0, kesto_synceleminfo_decode(static_cast<uint32_t>(p.body.size()), p.body.data(), &info));
        paths.push_back(info.path);
        EXPECT_STREQ("/main/1", info.curr_version);
    }
    // The directory comes before what it holds, so a client can make it first.
    EXPECT_EQ((std::vector<std::string>{"/vobs/src/lib", "/vobs/src/lib/a.c", "/vobs/src/lib/b.c", "/vobs/src/lib/l"}),
              paths);

    // What the server tells of an object afterwards is of that generation too.
    auto root = call("getmetadata_rpc", {{"ViewUuid", view_}, {"VobUuid", text(vob_.replica_uuid)}});
    ASSERT_EQ("Xdr_ObjScope", root->ids().at(0));
    ASSERT_EQ(
        0, kesto_scope_decode(static_cast<uint32_t>(root->parts[0].body.size()), root->parts[0].body.data(), &scope));
    EXPECT_EQ(2u, scope.generation);
}

TEST_F(FakeServerTest, AScopeStreamsThePathItCovers) {
    // The loader returns its error text, which is empty when each statement was accepted. The
    // statement gives the scope called Automatic a path to cover.
    ASSERT_EQ("", orvel_testing::load_fake_scenario_text("scope Automatic /vobs/src/lib\n", server_.scenario()));
    // Two scopes are sent as repeated triples of path, oid and generation, matched by their order.
    auto update = call("syncfetch_rpc", {{"ViewUuid", view_},
                                         {"ViewGn", "1"},
                                         {"NumScopes", "2"},
                                         {"ScopePath", "Automatic"},
                                         {"ScopeOid", view_},
                                         {"ScopeGn", "0"},
                                         {"ScopePath", "Elsewhere"},
                                         {"ScopeOid", view_},
                                         {"ScopeGn", "0"}});
    // Scope names and object paths go into one list, so their order shows which scope each object
    // was sent under.
    std::vector<std::string> paths;
    for (const Part& p : update->parts) {
        if (p.id == "ScopeFetchBegin") {
            kesto_scope_t scope{};
            ASSERT_EQ(0, kesto_scope_decode(static_cast<uint32_t>(p.body.size()), p.body.data(), &scope));
            paths.push_back(std::string("scope ") + scope.path);
        } else if (p.id == "SyncElemInfo") {
            kesto_synceleminfo_t info{};
            ASSERT_EQ(0, kesto_synceleminfo_decode(static_cast<uint32_t>(p.body.size()), p.body.data(), &info));
            paths.push_back(info.path);
        }
    }
    // A scope named nothing else covers its own name: no VOB here.
    EXPECT_EQ((std::vector<std::string>{"scope Automatic", "/vobs/src/lib", "/vobs/src/lib/a.c", "/vobs/src/lib/b.c",
                                        "/vobs/src/lib/l", "scope Elsewhere"}),
              paths);
}

// A reply file answers its call once, for a test in another process to
// script; a scripted update stream moves the model's generation on; a cut
// file beside it drops the connection; a scenario file changes the model.
TEST_F(FakeServerTest, ReplyFilesAnswerTheirCallOnce) {
    kxagent_testing::TempDir dir;
    // From here on the server looks in this directory for a file named after the call.
    server_.script_replies_from(dir.path());
    const std::string scripted = orvel_testing::Fake_Reply_Builder().part("Scripted").status(0).finish();
    kxagent_testing::write_file(dir / "syncfetch_rpc", scripted);
    // No scopes are asked for, so the model's own stream is short and easy to tell from the
    // scripted one by its first part.
    const std::vector<std::pair<std::string, std::string>> args{
        {"ViewUuid", view_}, {"ViewGn", "1"}, {"NumScopes", "0"}};
    EXPECT_EQ((std::vector<std::string>{"Scripted", "Status"}), call("syncfetch_rpc", args)->ids());
    // The file is taken away once it has answered, which is why the same call right after it gets
    // the model's reply.
    EXPECT_FALSE(kxagent_testing::exists(dir / "syncfetch_rpc"));
    auto model = call("syncfetch_rpc", args);
    ASSERT_EQ("SyncFetchBegin", model->ids().at(0));
    // The scripted stream counted as an operation and moved the model from 1 to 2, so the model's
    // own stream is number 3.
    EXPECT_EQ("3", model->parts[0].headers["OperationGn"]);
    // A cut beside the file drops the connection after that many bytes of
    // the body: the parts before it arrive, the rest does not.
    const std::string two = orvel_testing::Fake_Reply_Builder().part("First").part("Second").status(0).finish();
    kxagent_testing::write_file(dir / "syncfetch_rpc", two);
    // The limit is the place of the word Second in the body plus 20 bytes, which falls inside the
    // second part. The first part is complete by then, so it alone is kept.
    kxagent_testing::write_file(dir / "syncfetch_rpc.cut", std::to_string(two.find("Second") + 20));
    Capture_Cmd cut("Kesto_Torv::syncfetch_rpc", args);
    EXPECT_NE(0, cut.run());
    EXPECT_EQ((std::vector<std::string>{"First"}), cut.ids());
    EXPECT_FALSE(kxagent_testing::exists(dir / "syncfetch_rpc.cut"));
    // The same reply without a cut file arrives whole: the earlier cut was used up along with the
    // reply it was meant for.
    kxagent_testing::write_file(dir / "syncfetch_rpc", two);
    EXPECT_EQ((std::vector<std::string>{"First", "Second", "Status"}), call("syncfetch_rpc", args)->ids());
    // A scenario file adds its statements before the next request.
    kxagent_testing::write_file(dir / "scenario", "remove /vobs/src lib/a.c\nfile /vobs/src lib/n.c new\n");
    // The call serves to make the server take up the scenario file; its reply is not looked at.
    call("getvobinfo_rpc", {{"VobTag", "/vobs/src"}});
    EXPECT_FALSE(server_.scenario().find("/vobs/src", "lib/a.c"));
    EXPECT_EQ("new", server_.scenario().find("/vobs/src", "lib/n.c")->contents);
    EXPECT_FALSE(kxagent_testing::exists(dir / "scenario"));
    // The scripting is ended while the directory still exists: dir is a local and goes before the
    // fixture's server does.
    server_.script_replies_from("");
}

TEST_F(FakeServerTest, RefusalsAndUnknownCalls) {
    auto unknown = call("nothing_rpc", {});
    // An unknown call is refused inside a normal reply with code 1001, while an unknown path fails
    // as a whole, with the client's own not-found status from run().
    EXPECT_EQ(1001, unknown->get_status().code);
    auto missing = Capture_Cmd::get("/elsewhere");
    EXPECT_EQ(QCLIENT_ST_NOT_FOUND, missing->run());
    // The fixture's login left a session cookie. It has to go, or the request could be served on
    // it and the wrong password would not be tried.
    QClient_Session::get_session()->clear_cookies();
    QClient_Session::get_session()->init(server_.url(), "ann", "", "bad", "", "", "", "", "", 0, "", "");
    Capture_Cmd refused("Kesto_Torv::getvobinfo_rpc", {});
    EXPECT_EQ(QCLIENT_ST_AUTH, refused.run());
    // A refused request is logged too, with status 401 and the name that was given.
    auto log = server_.requests();
    EXPECT_EQ(401, log.back().status);
    EXPECT_EQ("ann", log.back().user);
}

TEST(FakeScenarioFileTest, Statements) {
    Fake_Scenario model;
    // The text covers the rules of the format: a comment line, values that run to the end of the
    // line with their blanks, and a backslash followed by n, which becomes a line break in
    // contents and rules.
    std::string error = orvel_testing::load_fake_scenario_text(
        "# a scenario\n"
        "user corp\\ann pa ss\n"
        "vob /vobs/src project\n"
        "file /vobs/src dir/a.txt line one\\nline two\n"
        "bigfile /vobs/src big.bin 70000 3\n"
        "link /vobs/src l dir/a.txt\n"
        "file /vobs/src gone/b.txt b\n"
        "remove /vobs/src gone\n"
        "elemrules element * /main/LATEST\\nelement * /main/0\n"
        "loadrules load /vobs/src\n",
        model);
    EXPECT_EQ("", error);
    // Credentials are checked as user, colon and password. The domain is part of the user's name,
    // so ann alone is not known.
    EXPECT_TRUE(model.check_credentials("corp\\ann:pa ss"));
    EXPECT_FALSE(model.check_credentials("ann:pa ss"));
    EXPECT_TRUE(model.find_vob("/vobs/src")->is_project);
    EXPECT_EQ("line one\nline two", model.find("/vobs/src", "dir/a.txt")->contents);
    // No statement makes dir; it came into being as the parent of dir/a.txt.
    EXPECT_TRUE(model.find("/vobs/src", "dir")->is_directory());
    auto big = model.find("/vobs/src", "big.bin");
    ASSERT_TRUE(big && big->generated);
    EXPECT_EQ(70000u, big->generated->size);
    EXPECT_EQ(3u, big->generated->seed);
    // Size and seed are kept as given, the metadata has the size, and no contents are held, as for
    // a generated file added from code.
    EXPECT_EQ(70000, big->version.vstat.fstat.size);
    EXPECT_TRUE(big->contents.empty());
    EXPECT_EQ("element * /main/LATEST\nelement * /main/0", model.get_config_spec().element_rules);
    // Removing a directory takes what lies in it along.
    EXPECT_FALSE(model.find("/vobs/src", "gone/b.txt"));
    EXPECT_FALSE(model.find("/vobs/src", "gone"));

    // The object was removed above, so removing it again is an error. Messages carry the line,
    // counted from 1.
    EXPECT_EQ("line 1: no object /vobs/src gone",
              orvel_testing::load_fake_scenario_text("remove /vobs/src gone\n", model));
    EXPECT_EQ("line 2: unknown statement \"vobb\"", orvel_testing::load_fake_scenario_text("\nvobb /x\n", model));
    EXPECT_EQ("line 1: no VOB /none", orvel_testing::load_fake_scenario_text("dir /none a\n", model));
    EXPECT_EQ("line 1: scope needs a name and a path",
              orvel_testing::load_fake_scenario_text("scope Automatic\n", model));
    EXPECT_EQ("line 1: bigfile needs a size", orvel_testing::load_fake_scenario_text("bigfile /vobs/src b\n", model));
    EXPECT_EQ("line 1: bigfile needs a size",
              orvel_testing::load_fake_scenario_text("bigfile /vobs/src b -1\n", model));
    EXPECT_NE("", orvel_testing::load_fake_scenario_text("bigfile /vobs/src b ten\n", model));
    // A seed is 32 bits: one beyond them, or a negative one, would be cut to another seed.
    for (const char* seed : {"4294967296", "-1", "99999999999999999999"})
        EXPECT_NE("",
                  orvel_testing::load_fake_scenario_text(std::string("bigfile /vobs/src b 10 ") + seed + "\n", model))
            << seed;
}

TEST(FakeScenarioTest, VersionsAndRemoval) {
    Fake_Scenario model;
    model.add_vob("/v");
    auto first = model.add_file("/v", "d/f", "1");
    // Adding at a path that is taken makes the next version of the same element: the element oid
    // stays, the version oid is new and the version text goes from /main/1 to /main/2.
    auto second = model.add_file("/v", "d/f", "22");
    EXPECT_TRUE(tbs_oid_eq(&first.element_oid, &second.element_oid));
    EXPECT_FALSE(tbs_oid_eq(&first.version_oid, &second.version_oid));
    EXPECT_EQ("/main/2", second.version_text);
    EXPECT_EQ(2, second.version.vstat.fstat.size);
    // Children are listed by the version oid of the directory. Two versions of one file are still
    // one entry.
    EXPECT_EQ(1u, model.children(model.find("/v", "d")->version_oid).size());
    // edit() hands the object to the function to change in place. The size, 5 times 2 to the 32nd,
    // shows that lengths beyond 32 bits are kept without loss.
    EXPECT_TRUE(model.edit("/v", "d/f", [](orvel_testing::Fake_Object& o) { o.version.vstat.fstat.size = 5LL << 32; }));
    EXPECT_EQ(5LL << 32, model.find("/v", "d/f")->version.vstat.fstat.size);
    EXPECT_TRUE(model.remove("/v", "d"));
    EXPECT_FALSE(model.find("/v", "d/f"));
    // The VOB's root stays when the directory is removed, and it has no children left.
    EXPECT_TRUE(model.children(model.find("/v", "")->version_oid).empty());
}

// Versions are found by oid: the current one only, an edited oid under its
// new value, nothing once removed.
TEST(FakeScenarioTest, FindVersion) {
    Fake_Scenario model;
    model.add_vob("/v");
    const auto dir = model.add_dir("/v", "d");
    const auto first = model.add_file("/v", "d/f", "1");
    const auto second = model.add_file("/v", "d/f", "22");
    // first is a copy that still holds the oid of the replaced version, and that oid no longer
    // finds anything.
    EXPECT_FALSE(model.find_version(first.version_oid));
    ASSERT_TRUE(model.find_version(second.version_oid));
    EXPECT_EQ("22", model.find_version(second.version_oid)->contents);
    EXPECT_EQ("d", model.find_version(dir.version_oid)->path);

    const tbs_oid_t edited = model.next_oid();
    // The edit changes the very value versions are found by, so the lookup must follow it: the old
    // oid finds nothing afterwards and the new one finds the same file.
    EXPECT_TRUE(model.edit("/v", "d/f", [&](orvel_testing::Fake_Object& o) { o.version_oid = edited; }));
    EXPECT_FALSE(model.find_version(second.version_oid));
    ASSERT_TRUE(model.find_version(edited));
    EXPECT_EQ("d/f", model.find_version(edited)->path);

    // Removing the directory drops its own version and that of the file in it, the latter under
    // its edited oid. The root's version can still be found.
    EXPECT_TRUE(model.remove("/v", "d"));
    EXPECT_FALSE(model.find_version(edited));
    EXPECT_FALSE(model.find_version(dir.version_oid));
    EXPECT_TRUE(model.find_version(model.find("/v", "")->version_oid));
}

}  // namespace

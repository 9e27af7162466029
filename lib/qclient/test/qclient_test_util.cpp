/*
 * Runs commands of the remote client against a fake server that the fixture owns, and builds
 * replies and records that can be parsed without one. A test starts the server first, then logs
 * in; the login and later commands share the process-wide session, so teardown empties its handle
 * pool before the server goes. The reply helpers return either one string or lists of views into
 * text held elsewhere, and that text has to outlive the views.
 */
#include "lib/qclient/test/qclient_test_util.h"

#include <algorithm>
#include <cstdio>

#include "lib/qclient/qclient_cltxt.h"
#include "lib/qclient/qclient_configspec.h"
#include "lib/qclient/qclient_metadata.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/qclient_update.h"
#include "testing/fake_server/fake_reply.h"

namespace qclient_testing {

Probe_Cmd::Probe_Cmd(const std::string& rpc, int relogin) : QClient_Abstract_Cmd(rpc, relogin) {}

tbs_status_t Probe_Cmd::marshal_request(QClient_Request_Args& request_args) {
    // Counted on each call, so a test can see how often the request was built; args is left as it
    // is, and a second build writes the same arguments.
    ++marshal_calls;
    for (const auto& [name, value] : args) request_args.add_arg(name, value);
    return 0;
}

tbs_status_t Probe_Cmd::unmarshal_response() {
    // The id is noted before the throw, so a "Bad" part still shows up as the last entry of parts.
    return reply_loop([this](const std::string& id) -> tbs_status_t {
        parts.push_back(id);
        if (id == "Bad") throw QClient_Malformed_Response_Exception();
        return 0;
    });
}

void Remote_Test::SetUp() {}

void Remote_Test::TearDown() {
    // Pooled handles keep their connections: closing them lets the server
    // stop without waiting for its keep-alive time.
    QClient_Session::get_session()->flush_curl_handles();
    server_.reset();
}

// The user is added before the server starts, so no request can arrive while the scenario lacks
// it.
void Remote_Test::start_server(orvel_testing::Fake_Remote_Server::Options options) {
    server_ = std::make_unique<orvel_testing::Fake_Remote_Server>(options);
    server_->scenario().add_user(k_domain, k_user, k_password);
    ASSERT_TRUE(server_->start());
}

// Needs start_server first, as the address is read from server_.
tbs_status_t Remote_Test::login(const std::string& password) {
    Login login(k_user, password, k_domain, "grp", "grp1,grp2", server_->url(), "", "", "", 0);
    return login.run();
}

// The factories run after this function has returned, so those that use its locals capture them by
// value. Each call of make builds a new command.
std::vector<Command_Kind> every_command(const std::string& dir) {
    const tbs_uuid_t view = test_uuid(1);
    const tbs_oid_t oid = test_oid(2);
    const std::vector<std::string> metadata = {"Xdr_ObjScope", "Xdr_ObjMetadata", "Xdr_ElemMetadata", "Status"};
    const std::string out = dir + "/out";
    return {
        {"Login", "Kesto_Torv::login_rpc", [] { return std::make_unique<Login>(); }, {"Status"}},
        {"Logout", "/logout", [] { return std::make_unique<Logout>(); }, {"Status"}},
        {"Get_VOBInfo",
         "Kesto_Torv::getvobinfo_rpc",
         [] { return std::make_unique<Get_VOBInfo>("/vobs/x"); },
         {"VobInfo", "Status"}},
        {"Get_Metadata", "Kesto_Torv::getmetadata_rpc",
         [=] { return std::make_unique<Get_Metadata>(view, view, oid, oid); }, metadata},
        {"Lookup", "Kesto_Torv::lookup_rpc", [=] { return std::make_unique<Lookup>(view, view, oid, oid, "f"); },
         metadata},
        {"Get_Directory_Contents",
         "Kesto_Torv::get_directory_contents_rpc",
         [=] { return std::make_unique<Get_Directory_Contents>(view, view, oid, oid, nullptr); },
         {"XdrDirectoryEntry", "Xdr_ObjScope", "Xdr_ObjMetadata", "Xdr_ElemMetadata", "Status"}},
        {"Get_ConfigSpec",
         "Kesto_Torv::getconfigspec_rpc",
         [=] { return std::make_unique<Get_ConfigSpec>(view, true); },
         {"CspecElementRules", "CspecTeskElementRules", "CspecLoadRules", "CspecFrzLoadScopes", "Status"}},
        {"Set_ConfigSpec",
         "Kesto_Torv::setconfigspec_rpc",
         [=] {
             return std::make_unique<Set_ConfigSpec>(view, std::vector<std::string>{"element * X"},
                                                     std::vector<std::string>{"load /vobs/x"}, 1);
         },
         {"LoadRuleVobTag", "ViewInfo", "Status"}},
        {"View_Update",
         "Kesto_Torv::syncfetch_rpc",
         [=] { return std::make_unique<View_Update>(view, 1, std::vector<std::string>{"/vobs/x"}, nullptr); },
         {"SyncFetchBegin", "ScopeFetchBegin", "VobFetchBegin", "SyncElemInfo", "Xdr_ObjMetadata", "Xdr_ElemMetadata",
          "VobFetchEnd", "ScopeFetchEnd", "SyncFetchEnd", "Status"}},
        {"Get_ClearText",
         "/cltxt/x",
         [=] { return std::make_unique<Get_ClearText>("/cltxt/x", out); },
         {"SyncElemData", "Status"}},
    };
}

// Nothing is put between a part and the next boundary, so a part brings its own headers, blank
// line and closing line break: {"X\r\n"} gives "--bnd\r\nX\r\n--bnd--\r\n" after the header.
std::string reply_of(const std::vector<std::string>& parts) {
    std::string out = "Content-Type: multipart/mixed; boundary=bnd\r\n\r\n";
    for (const std::string& part : parts) out += "--bnd\r\n" + part;
    return out + "--bnd--\r\n";
}

Data_Reply::Data_Reply(int64_t size, size_t block) : block_(block, 'c') {
    orvel_testing::Fake_Reply_Builder start;
    head_ = start.text() +
            "--orvel-fake-boundary\r\nContent-ID: SyncElemData\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    // Cuts the opening text off a complete status-only reply, leaving the status part and the end
    // marker; this works because both builders begin with the same text.
    tail_ = "\r\n" + orvel_testing::Fake_Reply_Builder().status(0).finish().substr(start.text().size());
    // The views point into this object's own strings, so head_, tail_ and block_ must not change
    // from here on, and a copy would point into the object it was copied from.
    blocks_.push_back(head_);
    // Each data block is a view of the one buffer, so a huge reply costs a single block of memory.
    // Size 5 with block 2 gives views of 2, 2 and 1 bytes; block must be above 0 or left would
    // never fall.
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block_.size()))
        blocks_.push_back(
            std::string_view(block_).substr(0, static_cast<size_t>(std::min<int64_t>(left, block_.size()))));
    blocks_.push_back(tail_);
}

// The cuts run from 0 to the full size, so the first and last pairs hold an empty block: "ab"
// gives three pairs, then the list "a", "b".
std::vector<std::vector<std::string_view>> every_split(std::string_view reply) {
    std::vector<std::vector<std::string_view>> out;
    for (size_t cut = 0; cut <= reply.size(); ++cut) out.push_back({reply.substr(0, cut), reply.substr(cut)});
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < reply.size(); ++i) bytes.push_back(reply.substr(i, 1));
    out.push_back(std::move(bytes));
    return out;
}

// Only time_low depends on n; the other fields set here are fixed and not zero, so even n = 0
// gives a non-nil identifier.
tbs_uuid_t test_uuid(uint32_t n) {
    tbs_uuid_t uuid{};
    uuid.time_low = n;
    uuid.time_mid = 0x7e57;
    uuid.time_hi_and_version = 0x11e3;
    uuid.clock_seq_hi_and_reserved = 0x80;
    uuid.node[5] = 0x42;
    return uuid;
}

tbs_oid_t test_oid(uint32_t n) {
    tbs_uuid_t uuid = test_uuid(n);
    tbs_oid_t oid;
    tbs_uuid_to_oid(&uuid, &oid);
    return oid;
}

// Neighbouring numbers overlap: record 5 has parent 6, which is the scope of record 6. A path too
// long for the field is cut to fit, with its terminator kept.
kesto_scope_t scope_record(uint32_t n, const std::string& path, uint32_t generation) {
    kesto_scope_t scope{};
    scope.scope_oid = test_uuid(n);
    scope.root_parent_oid = test_uuid(n + 1);
    snprintf(scope.path, sizeof(scope.path), "%s", path.c_str());
    scope.generation = generation;
    return scope;
}

}  // namespace qclient_testing

// Requests on the wire: the argument text, and the exact bytes a remote
// procedure call and a GET carry, as a raw peer records them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_request.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/raw_recorder.h"

using orvel_testing::Raw_Request_Recorder;
using qclient_testing::Probe_Cmd;

namespace {

// A newline ends an argument, so one inside a value is written as %0A. An empty value is kept, but
// an argument whose name is empty or contains "=" is dropped without a trace, since the first "="
// on a line separates name from value.
TEST(RequestArgsTest, ArgumentLines) {
    struct {
        const char* name;
        std::string value;
        const char* line;
    } cases[] = {
        {"ViewUuid", "a.b", "ViewUuid=a.b\n"},
        {"Rule", "a\nb", "Rule=a%0Ab\n"},
        {"Rule", "\n\n", "Rule=%0A%0A\n"},
        {"Rule", "end\n", "Rule=end%0A\n"},
        {"Empty", "", "Empty=\n"},
        {"", "dropped", ""},
        {"a=b", "dropped", ""},
        {"=", "dropped", ""},
    };
    for (const auto& c : cases) {
        QClient_Request_Args args;
        args.add_arg(c.name, std::string_view(c.value));
        EXPECT_EQ(c.line, args.get_args()) << c.name;
    }
    QClient_Request_Args numbers;
    numbers.add_arg("N", int32_t{-5});
    numbers.add_arg("B", true);
    numbers.add_arg("F", false);
    // In C++ a const char* converts to bool more readily than to std::string_view. Without an
    // overload of its own this call would yield "T=1", which the expected text rules out.
    numbers.add_arg("T", "text");
    EXPECT_EQ("N=-5\nB=1\nF=0\nT=text\n", numbers.get_args());
}

// The request's header lines after the request line, in wire order, and its body.
struct Wire {
    std::string request_line;
    std::vector<std::string> headers;
    std::string body;

    // Needs a complete request, with the blank line that ends the headers. In the loop, at stands
    // on the CRLF before a header and next on the one after it; behind the last header that is the
    // start of the blank line, which equals end and stops the loop.
    explicit Wire(const std::string& bytes) {
        size_t end = bytes.find("\r\n\r\n");
        body = bytes.substr(end + 4);
        size_t at = bytes.find("\r\n");
        request_line = bytes.substr(0, at);
        while (at < end) {
            size_t next = bytes.find("\r\n", at + 2);
            headers.push_back(bytes.substr(at + 2, next - at - 2));
            at = next;
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const std::string& h : headers) out.push_back(h.substr(0, h.find(':')));
        return out;
    }
    // Returns what follows the colon unchanged, including a leading blank. The colon is part of
    // the comparison, so a name does not match a longer one that starts with it. "<absent>" keeps
    // a header that was not sent apart from one sent empty.
    std::string value(const std::string& name) const {
        for (const std::string& h : headers)
            if (h.compare(0, name.size() + 1, name + ":") == 0) return h.substr(name.size() + 1);
        return "<absent>";
    }
};

class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(recorder_.start());
        // The session comes from get_session and is not made anew by the fixture, so each test
        // starts with an init that makes it send credentials again. The password is "pä" in UTF-8,
        // to show which bytes get encoded.
        session_->init(recorder_.base_url() + "/kesto", "ann", "corp", "p\xc3\xa4", "", "", "", "", "", 0, "", "");
    }
    void TearDown() override { session_->flush_curl_handles(); }

    // Waits for one request only. A test that sends a second one has to wait for two itself, or it
    // may still read the first.
    Wire last() {
        EXPECT_TRUE(recorder_.wait_for(1, std::chrono::seconds(10)));
        return Wire(recorder_.requests().back());
    }

    Raw_Request_Recorder recorder_;
    QClient_Session* session_ = QClient_Session::get_session();
};

TEST_F(WireTest, RemoteProcedureCallWithCredentials) {
    Probe_Cmd cmd("Kesto_Torv::getvobinfo_rpc", 0);
    // Covers the argument rules on the wire: the newline in "Rules" has to arrive as %0A, and
    // "Bad=Name" has to be missing from the body.
    cmd.args = {{"VobTag", "/vobs/src"}, {"Rules", "one\ntwo"}, {"Bad=Name", "x"}, {"Count", "3"}};
    ASSERT_EQ(0, cmd.run()) << cmd.get_status().message;
    Wire wire = last();
    EXPECT_EQ("POST /kesto HTTP/1.1", wire.request_line);
    EXPECT_EQ((std::vector<std::string>{"Host", "Accept", "Accept-Encoding", "x-vemrax-rpc-name", "User-Agent",
                                        "x-vemrax-login-credentials", "x-vemrax-login-primary-group",
                                        "x-vemrax-login-groups-list", "Content-Length", "Content-Type"}),
              wire.names());
    EXPECT_EQ("deflate", wire.value("Accept-Encoding"));
    EXPECT_EQ("Kesto_Torv::getvobinfo_rpc", wire.value("x-vemrax-rpc-name"));
    EXPECT_EQ("KXA / 1.0.0.0", wire.value("User-Agent"));
    // base64 of the UTF-8 bytes of "corp\ann:pä".
    EXPECT_EQ("Y20pwDdmgc76jQRv", wire.value("x-vemrax-login-credentials"));
    // Without groups both headers are still sent, with nothing after the colon.
    EXPECT_EQ("", wire.value("x-vemrax-login-primary-group"));
    EXPECT_EQ("", wire.value("x-vemrax-login-groups-list"));
    EXPECT_EQ("<absent>", wire.value("Expect"));
    EXPECT_EQ("<absent>", wire.value("Cookie"));

    // The library's own headers carry a blank after the colon; ours do not.
    std::string type = wire.value("Content-Type");
    ASSERT_EQ(0u, type.find(" multipart/form-data; boundary=")) << type;
    // In the body each boundary is preceded by two hyphens, and the last one is followed by two
    // more. The CRLF before a boundary belongs to the boundary, which is why the arguments end in
    // "\n\r\n".
    std::string boundary = "--" + type.substr(type.find('=') + 1);
    EXPECT_EQ(boundary + "\r\nContent-Disposition: form-data; name=\"rpc\"\r\n\r\nKesto_Torv::getvobinfo_rpc\r\n" +
                  boundary + "\r\nContent-Disposition: form-data; name=\"rpcargs\"\r\n\r\n" +
                  "VobTag=/vobs/src\nRules=one%0Atwo\nCount=3\n\r\n" + boundary + "--\r\n",
              wire.body);
    EXPECT_EQ(" " + std::to_string(wire.body.size()), wire.value("Content-Length"));
}

TEST_F(WireTest, AnAuthenticatedSessionSendsItsCookiesOnly) {
    // With both cookies set the session counts as authenticated, and the credential and group
    // headers are left out of the request.
    session_->set_jsessionid("j1");
    session_->set_session_id("s1");
    Probe_Cmd cmd("Kesto_Torv::getvobinfo_rpc", 0);
    ASSERT_EQ(0, cmd.run());
    Wire wire = last();
    EXPECT_EQ("JSESSIONID=j1;Session=s1", wire.value("Cookie"));
    EXPECT_EQ("<absent>", wire.value("x-vemrax-login-credentials"));
    EXPECT_EQ("<absent>", wire.value("x-vemrax-login-primary-group"));

    // A new init forgets the authentication but not the cookies: the
    // credentials go out again, and no cookie.
    session_->init(recorder_.base_url() + "/kesto", "ann", "", "pw", "g", "g1", "", "", "", 0, "", "");
    // The stored cookie is still there, so its absence from the next request comes from the lost
    // authentication and not from an empty value.
    EXPECT_EQ("j1", session_->get_jsessionid());
    Probe_Cmd again("Kesto_Torv::getvobinfo_rpc", 0);
    ASSERT_EQ(0, again.run());
    ASSERT_TRUE(recorder_.wait_for(2, std::chrono::seconds(10)));
    Wire second(recorder_.requests().back());
    EXPECT_EQ("<absent>", second.value("Cookie"));
    EXPECT_EQ("YW5uOnB3", second.value("x-vemrax-login-credentials"));  // "ann:pw", no domain
    EXPECT_EQ("g", second.value("x-vemrax-login-primary-group"));
    EXPECT_EQ("g1", second.value("x-vemrax-login-groups-list"));
}

TEST_F(WireTest, LogoutIsAPlainGet) {
    session_->set_jsessionid("j1");
    session_->set_session_id("s1");
    Logout logout;
    ASSERT_EQ(0, logout.run());
    Wire wire = last();
    EXPECT_EQ("GET /kesto/logout HTTP/1.1", wire.request_line);
    EXPECT_EQ(
        (std::vector<std::string>{"Host", "Accept", "Accept-Encoding", "x-vemrax-rpc-name", "User-Agent", "Cookie"}),
        wire.names());
    // The RPC name header is sent on a GET as well, but empty.
    EXPECT_EQ("", wire.value("x-vemrax-rpc-name"));
    EXPECT_EQ("", wire.body);
    // A reply came: the cookies are gone.
    EXPECT_FALSE(session_->is_authenticated());
    EXPECT_EQ("", session_->get_jsessionid());
}

TEST_F(WireTest, TheLoginCall) {
    // The groups come from the arguments of Login: the init in SetUp left both empty, yet "grp"
    // and "a,b" are on the wire.
    Login login("ann", "pw", "", "grp", "a,b", recorder_.base_url() + "/kesto", "pu", "pp", "ph", 8080);
    ASSERT_EQ(0, login.run());
    Wire wire = last();
    EXPECT_NE(std::string::npos,
              wire.body.find("min_clnt_proto_ver=6\nmax_clnt_proto_ver=6\nclienttype=ClientType.UNKNOWN\n"));
    EXPECT_EQ("Kesto_Torv::login_rpc", wire.value("x-vemrax-rpc-name"));
    EXPECT_EQ("grp", wire.value("x-vemrax-login-primary-group"));
    EXPECT_EQ("a,b", wire.value("x-vemrax-login-groups-list"));
}

}  // namespace

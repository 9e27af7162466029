// The HTTP transport against the fake remote server: HTTP statuses, a
// refused connection, cut and slow replies, and the proxy settings of the
// environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/agentcore/kxagent_status.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"

using qclient_testing::Probe_Cmd;
using qclient_testing::Remote_Test;

namespace {

using TransportTest = Remote_Test;

TEST_F(TransportTest, HttpStatuses) {
    start_server();
    server_->scenario().add_vob("/vobs/src");
    ASSERT_EQ(0, login());
    struct {
        int http;
        tbs_status_t transport;
        int32_t code;
        const char* message;
    } cases[] = {
        {200, 0, 0, ""},
        {201, 0, 0, ""},
        {401, QCLIENT_ST_AUTH, QCLIENT_ST_AUTH, "Authorization failure, check username and password.\n"},
        {403, QCLIENT_ST_AUTH, QCLIENT_ST_AUTH, "Authorization failure, check username and password.\n"},
        {404, QCLIENT_ST_NOT_FOUND, QCLIENT_ST_NOT_FOUND, "Not found.\n"},
        {500, QCLIENT_ST_INCOMPLETE, QCLIENT_ST_INCOMPLETE, "Status code from RPC = 500"},
        {302, QCLIENT_ST_INCOMPLETE, QCLIENT_ST_INCOMPLETE, "Status code from RPC = 302"},
    };
    for (const auto& c : cases) {
        server_->force_status(c.http);
        Probe_Cmd probe("Kesto_Torv::getvobinfo_rpc", 0);
        probe.args = {{"VobTag", "/vobs/src"}};
        EXPECT_EQ(c.transport, probe.run()) << c.http;
        EXPECT_EQ(c.code, probe.get_status().code) << c.http;
        EXPECT_EQ(c.message, probe.get_status().message) << c.http;
        std::string message;
        tbs_status_t status = 0;
        EXPECT_EQ(c.transport == 0 ? 0 : KXA_ST_TRANSPORT, probe.check_rpc_status(nullptr, message, &status));
    }
    // The redirect was not followed.
    EXPECT_EQ(1u + 7u, server_->request_count());
}

TEST_F(TransportTest, RefusedConnection) {
    start_server();
    std::string url = server_->url();
    server_->stop();
    QClient_Session::get_session()->init(url, "ann", "", "pw", "", "", "", "", "", 0, "", "");
    Probe_Cmd probe("Kesto_Torv::getvobinfo_rpc", 0);
    EXPECT_EQ(QCLIENT_ST_LIBRARY, probe.run());
    EXPECT_EQ(0u, probe.get_status().message.find("Error executing request 7 (Couldn't connect to server).\n"))
        << probe.get_status().message;
    std::string message;
    tbs_status_t status = 0;
    EXPECT_EQ(KXA_ST_TRANSPORT, probe.check_rpc_status(nullptr, message, &status));
    EXPECT_EQ(TBS_ST_ERR, status);
    EXPECT_EQ(0u, message.find("Unable to complete RPC to WAN server.Error executing request 7")) << message;
}

// A reply cut short before its status is incomplete, and says so: never a
// code left unknown that would pass for the server's own failure.
TEST_F(TransportTest, ReplyCutShort) {
    start_server();
    ASSERT_EQ(0, login());
    server_->cut_replies_after(60);
    Probe_Cmd probe("Kesto_Torv::getvobinfo_rpc", 0);
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, probe.run());
    EXPECT_EQ(-1, probe.get_status().code);
    std::string message;
    tbs_status_t status = 0;
    EXPECT_EQ(KXA_ST_TRANSPORT, probe.check_rpc_status(nullptr, message, &status));
    EXPECT_EQ("Unable to complete RPC to WAN server.The reply ended before its status.\n", message);
}

TEST_F(TransportTest, SlowRepliesInSmallBlocks) {
    start_server();
    ASSERT_EQ(0, login());
    server_->set_reply_blocks(1, std::chrono::milliseconds(1));
    orvel_testing::Fake_Reply reply;
    reply.body = orvel_testing::Fake_Reply_Builder().part("A").part("B").status(0).finish();
    server_->script_reply("Kesto_Torv::getvobinfo_rpc", reply);
    Probe_Cmd probe;
    EXPECT_EQ(0, probe.run());
    EXPECT_EQ((std::vector<std::string>{"A", "B", "Status"}), probe.parts);
    EXPECT_EQ(0, probe.get_status().code);
}

TEST_F(TransportTest, EnvironmentProxiesAreIgnored) {
    start_server();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, "http://127.0.0.1:1", 1);
    EXPECT_EQ(0, login());
    EXPECT_EQ(1u, server_->request_count());
}

}  // namespace

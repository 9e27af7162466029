// The HTTP transport against the fake remote server: HTTP statuses, a
// refused connection, cut, slow and stalled replies, keepalive probes, and
// the proxy settings of the environment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>

#include "lib/agentcore/kxagent_status.h"
#include "lib/qclient/qclient_http.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"

using qclient_testing::Probe_Cmd;
using qclient_testing::Remote_Test;

namespace {

class TransportTest : public Remote_Test {
protected:
    // The command's run, on a thread of its own.
    static std::future<tbs_status_t> run_aside(Probe_Cmd& probe) {
        return std::async(std::launch::async, [&probe] { return probe.run(); });
    }
    // Its status once it has ended: a run still going after 30 s is a
    // failure, and the server stops so that it ends.
    tbs_status_t finished(std::future<tbs_status_t>& run) {
        if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the transfer did not end";
            server_->stop();
        }
        return run.get();
    }
};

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

// The page that comes with a refusal or a failed status is no reply: the
// command says what the status says, not what the page would parse as. A
// page longer than a reply goes on after its end is not read to its end,
// and its status still counts.
TEST_F(TransportTest, AnErrorPageIsNoReply) {
    start_server();
    ASSERT_EQ(0, login());
    const std::string page = "<html>\r\n<body>No</body>\r\n</html>\r\n";
    std::string long_page = "<html>\r\n";
    while (long_page.size() < 4 * QCLIENT_AFTER_END_MAX) long_page += "<p>No, not you.</p>\r\n";
    const struct {
        int http;
        const std::string& body;
        tbs_status_t transport;
        const char* message;
    } cases[] = {
        {401, page, QCLIENT_ST_AUTH, "Authorization failure, check username and password.\n"},
        {500, page, QCLIENT_ST_INCOMPLETE, "Status code from RPC = 500"},
        {401, long_page, QCLIENT_ST_AUTH, "Authorization failure, check username and password.\n"},
    };
    for (const auto& c : cases) {
        server_->script_reply("Kesto_Torv::getvobinfo_rpc", orvel_testing::Fake_Reply{c.http, c.body, "text/html", {}});
        Probe_Cmd probe("Kesto_Torv::getvobinfo_rpc", 0);
        EXPECT_EQ(c.transport, probe.run()) << c.http;
        EXPECT_EQ(c.message, probe.get_status().message) << c.http;
        if (&c.body == &long_page) {
            EXPECT_LT(probe.get_reply_bytes_taken(), long_page.size()) << "read to its end";
        }
    }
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

// A reply that stops coming ends at the low-speed limit with the library's
// time-out, however long the server holds the connection; a slow reply that
// keeps moving goes on. The environment brings the limit's time down from
// minutes to a second.
TEST_F(TransportTest, AStalledReplyEndsAtTheLowSpeedLimit) {
    start_server();
    ASSERT_EQ(0, login());
    setenv("TORV_HTTP_LOW_SPEED_TIME", "1", 1);
    const struct {
        const char* limit;  // bytes a second
        size_t block;       // 32 bytes every 100 ms, or whole
        size_t stall;       // bytes sent before the reply stalls
        tbs_status_t expected;
    } cases[] = {
        {"1", 0, 60, QCLIENT_ST_LIBRARY},
        {"1", 32, SIZE_MAX, 0},
        {"1000", 32, SIZE_MAX, QCLIENT_ST_LIBRARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.block << " " << c.stall);
        setenv("TORV_HTTP_LOW_SPEED_LIMIT", c.limit, 1);
        server_->set_reply_blocks(c.block, std::chrono::milliseconds(c.block != 0 ? 100 : 0));
        if (c.stall != SIZE_MAX) server_->stall_replies_after(c.stall);
        orvel_testing::Fake_Reply reply;
        reply.body = orvel_testing::Fake_Reply_Builder().part("A", {}, std::string(900, 'a')).status(0).finish();
        server_->script_reply("Kesto_Torv::getvobinfo_rpc", reply);
        Probe_Cmd probe;
        auto run = run_aside(probe);
        EXPECT_EQ(c.expected, finished(run));
        if (c.expected == 0) {
            EXPECT_EQ((std::vector<std::string>{"A", "Status"}), probe.parts);
        } else {
            EXPECT_EQ(0u, probe.get_status().message.find("Error executing request 28 (Timeout was reached).\n"))
                << probe.get_status().message;
            EXPECT_NE(std::string::npos, probe.get_status().message.find("Operation too slow"));
        }
    }
    unsetenv("TORV_HTTP_LOW_SPEED_TIME");
    unsetenv("TORV_HTTP_LOW_SPEED_LIMIT");
}

// A cancel ends the transfers under way at once, whatever the low-speed
// limit would allow them; a transfer begun afterwards goes through.
TEST_F(TransportTest, ACancelEndsTheTransfersUnderWay) {
    start_server();
    ASSERT_EQ(0, login());
    server_->stall_replies_after(60);
    Probe_Cmd stalled;
    auto run = run_aside(stalled);
    EXPECT_TRUE(server_->wait_for_requests(2, std::chrono::seconds(20)));
    QClient_Session::get_session()->cancel_transfers();
    EXPECT_EQ(QCLIENT_ST_LIBRARY, finished(run));
    EXPECT_EQ(0u, stalled.get_status().message.find("Error executing request 42 ")) << stalled.get_status().message;
    Probe_Cmd after;
    EXPECT_EQ(0, after.run());
    EXPECT_EQ((std::vector<std::string>{"Status"}), after.parts);
}

// The limit's values come from the environment when they are positive
// numbers; anything else leaves the conservative defaults.
TEST(LowSpeedTest, TheEnvironmentSetsTheLimit) {
    const struct {
        const char* limit;
        const char* time;
        long bytes_per_second;
        long seconds;
    } cases[] = {
        {nullptr, nullptr, 1, 120}, {"5", "30", 5, 30}, {"0", "-3", 1, 120},
        {"abc", "12x", 1, 120},     {"", " 7", 1, 120}, {"99999999999999999999999", "2", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.limit ? c.limit : "unset") << " " << (c.time ? c.time : "unset"));
        for (const auto& [name, value] :
             {std::pair{"TORV_HTTP_LOW_SPEED_LIMIT", c.limit}, std::pair{"TORV_HTTP_LOW_SPEED_TIME", c.time}}) {
            if (value == nullptr) {
                unsetenv(name);
            } else {
                setenv(name, value, 1);
            }
        }
        const QClient_Low_Speed got = qclient_low_speed();
        EXPECT_EQ(c.bytes_per_second, got.bytes_per_second);
        EXPECT_EQ(c.seconds, got.seconds);
    }
    unsetenv("TORV_HTTP_LOW_SPEED_LIMIT");
    unsetenv("TORV_HTTP_LOW_SPEED_TIME");
}

// The descriptor of this process's socket whose local port is port, or -1.
int socket_on_port(int port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

// The connection probes its peer when idle, so a server gone without a word
// is found out: a minute idle, then every 30 seconds.
TEST_F(TransportTest, ConnectionsProbeTheirPeer) {
    start_server();
    ASSERT_EQ(0, login());
    ASSERT_EQ(1u, server_->request_count());
    const int fd = socket_on_port(server_->requests().back().remote_port);
    ASSERT_GE(fd, 0);
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length));
    EXPECT_EQ(1, value);
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length));
    EXPECT_EQ(60, value);
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length));
    EXPECT_EQ(30, value);
}

TEST_F(TransportTest, EnvironmentProxiesAreIgnored) {
    start_server();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, "http://127.0.0.1:1", 1);
    EXPECT_EQ(0, login());
    EXPECT_EQ(1u, server_->request_count());
}

}  // namespace

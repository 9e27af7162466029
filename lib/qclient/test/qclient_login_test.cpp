// Login and logout: the session flow with cookies over one connection, the
// new login when a session has expired (for one call and for many at once),
// the keystore choice and the host part of the server URL.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"

using orvel_testing::Fake_Reply;
using orvel_testing::Fake_Reply_Builder;
using qclient_testing::Probe_Cmd;
using qclient_testing::Remote_Test;

namespace {

using LoginTest = Remote_Test;

// Runs a probe of getvobinfo_rpc on each of count threads, all let go at
// the same moment: call(probe, thread index).
void at_once(int count, const std::function<void(Probe_Cmd&, int)>& call) {
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            Probe_Cmd probe;
            probe.args = {{"VobTag", "/vobs/src"}};
            start.arrive_and_wait();
            call(probe, t);
        });
    for (std::thread& thread : threads) thread.join();
}

TEST_F(LoginTest, SessionFlowWithCookiesOverOneConnection) {
    start_server();
    server_->scenario().add_vob("/vobs/src");
    QClient_Session* session = QClient_Session::get_session();
    ASSERT_EQ(0, login());
    EXPECT_TRUE(session->is_authenticated());
    EXPECT_NE("", session->get_jsessionid());
    EXPECT_NE("", session->get_session_cookie());
    for (int i = 0; i < 3; ++i) {
        Probe_Cmd probe;
        probe.args = {{"VobTag", "/vobs/src"}};
        ASSERT_EQ(0, probe.run());
        EXPECT_EQ((std::vector<std::string>{"VobInfo", "Status"}), probe.parts);
    }
    Logout logout;
    ASSERT_EQ(0, logout.run());
    EXPECT_FALSE(session->is_authenticated());
    EXPECT_EQ("", session->get_jsessionid());

    auto log = server_->requests();
    ASSERT_EQ(5u, log.size());
    EXPECT_EQ("Kesto_Torv::login_rpc", log[0].rpc);
    EXPECT_EQ("corp\\ann", log[0].user);
    EXPECT_FALSE(log[0].had_cookie);
    EXPECT_EQ("grp", log[0].header("x-vemrax-login-primary-group"));
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_TRUE(log[i].had_cookie) << i;
        EXPECT_EQ("", log[i].user) << i;  // no credentials once the session holds cookies
        EXPECT_EQ(log[0].remote_port, log[i].remote_port) << i;
        EXPECT_EQ(200, log[i].status) << i;
    }
    EXPECT_EQ("GET", log[4].method);
    EXPECT_EQ("/kesto/logout", log[4].path);
    EXPECT_EQ(1, server_->logins());
}

TEST_F(LoginTest, LogoutForgetsTheCookiesOnlyWhenAReplyCame) {
    start_server();
    QClient_Session* session = QClient_Session::get_session();
    ASSERT_EQ(0, login());
    server_->script_reply("/logout", Fake_Reply{200, "", "text/plain", {}});
    Logout empty;
    // No status came: the reply is incomplete (a logout's outcome is not looked at).
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, empty.run());
    EXPECT_TRUE(session->is_authenticated());
    EXPECT_NE("", session->get_jsessionid());
    // Any reply with bytes, a failed one as well; one that cannot be read
    // is no success.
    server_->script_reply("/logout", Fake_Reply{200, "not a reply\r\n", "text/plain", {}});
    Logout failed;
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, failed.run());
    EXPECT_EQ(-1, failed.get_status().code);
    EXPECT_FALSE(session->is_authenticated());
    EXPECT_EQ("", session->get_jsessionid());
}

TEST_F(LoginTest, ARefusedLogin) {
    start_server();
    EXPECT_EQ(QCLIENT_ST_AUTH, login("wrong"));
    EXPECT_FALSE(QClient_Session::get_session()->is_authenticated());
    EXPECT_EQ(0, server_->logins());
}

// The retry of a refused session: one new login with the stored
// credentials, then the call again with its arguments written anew.
TEST_F(LoginTest, ExpiredSessionLogsInOnceMore) {
    start_server();
    server_->scenario().add_vob("/vobs/src");
    ASSERT_EQ(0, login());
    std::string old_cookie = QClient_Session::get_session()->get_session_cookie();
    server_->expire_sessions();
    Probe_Cmd probe;
    probe.args = {{"VobTag", "/vobs/src"}};
    EXPECT_EQ(0, probe.run());
    EXPECT_EQ(0, probe.get_status().code);
    EXPECT_EQ("", probe.get_status().message);
    EXPECT_EQ(2, probe.marshal_calls);
    EXPECT_EQ(2, server_->logins());
    EXPECT_NE(old_cookie, QClient_Session::get_session()->get_session_cookie());
    auto log = server_->requests();
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ(401, log[1].status);
    EXPECT_EQ("Kesto_Torv::login_rpc", log[2].rpc);
    EXPECT_EQ("corp\\ann", log[2].user);
    EXPECT_EQ(200, log[3].status);
    EXPECT_EQ("/vobs/src", log[3].arg("VobTag"));
}

TEST_F(LoginTest, RefusedNewLogin) {
    start_server();
    ASSERT_EQ(0, login());
    server_->expire_sessions();
    server_->refuse_logins(true);
    Probe_Cmd probe;
    EXPECT_EQ(QCLIENT_ST_AUTH, probe.run());
    EXPECT_EQ(1, probe.marshal_calls);
    EXPECT_EQ(
        "Unable to establish new WAN session using cached credentials.\n"
        "Authorization failure, check username and password.\n",
        probe.get_status().message);
    std::string message;
    tbs_status_t status = 0;
    EXPECT_EQ(KXA_ST_TRANSPORT, probe.check_rpc_status(nullptr, message, &status));
    EXPECT_EQ(3u, server_->request_count());
}

TEST_F(LoginTest, NoNewLoginWithoutTheFlagOrASession) {
    start_server();
    ASSERT_EQ(0, login());
    server_->expire_sessions();
    Probe_Cmd without_flag("Kesto_Torv::getvobinfo_rpc", 0);
    EXPECT_EQ(QCLIENT_ST_AUTH, without_flag.run());
    EXPECT_EQ(1, server_->logins());
    EXPECT_EQ(2u, server_->request_count());

    // Without a JSESSIONID there is no session to renew.
    QClient_Session::get_session()->clear_cookies();
    QClient_Session::get_session()->init(server_->url(), "ann", "corp", "wrong", "", "", "", "", "", 0, "", "");
    Probe_Cmd no_session;
    EXPECT_EQ(QCLIENT_ST_AUTH, no_session.run());
    EXPECT_EQ(3u, server_->request_count());
}

// The refused reply's body is a whole reply of its own; the call sent again
// after the new login is read from a fresh start.
TEST_F(LoginTest, TheRefusedReplyIsNotReadWithTheRetry) {
    start_server();
    server_->scenario().add_vob("/vobs/src");
    ASSERT_EQ(0, login());
    Fake_Reply refused;
    refused.http_status = 401;
    refused.body = Fake_Reply_Builder("other").part("Stale").status(77, "stale").finish();
    server_->script_reply("Kesto_Torv::getvobinfo_rpc", refused);
    Probe_Cmd probe;
    probe.args = {{"VobTag", "/vobs/src"}};
    EXPECT_EQ(0, probe.run());
    EXPECT_EQ(0, probe.get_status().code);
    EXPECT_EQ("", probe.get_status().message);
    EXPECT_EQ(2, server_->logins());
}

// Calls refused together once the server has dropped the session: one new
// login serves them all, and every one of them is sent again. A slow login
// has every refusal land while it is under way; at the server's own pace a
// refusal may also come before it or after it ended.
TEST_F(LoginTest, CallsRefusedTogetherShareOneNewLogin) {
    start_server();
    server_->scenario().add_vob("/vobs/src");
    ASSERT_EQ(0, login());
    constexpr int k_threads = 6;
    constexpr int k_rounds = 40;
    const struct {
        const char* name;
        std::chrono::milliseconds login_delay;
    } cases[] = {{"a slow login", std::chrono::milliseconds(30)}, {"at the server's pace", {}}};
    server_->shape_replies_of("Kesto_Torv::login_rpc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->delay_replies(c.login_delay);
        int failed = 0, failed_rounds = 0, extra_logins = 0;
        for (int round = 0; round < k_rounds; ++round) {
            server_->expire_sessions();
            const int logins_before = server_->logins();
            std::vector<std::string> failures(k_threads);
            at_once(k_threads, [&](Probe_Cmd& probe, int t) {
                const tbs_status_t status = probe.run();
                if (status != 0 || probe.get_status().code != 0)
                    failures[t] = std::to_string(status) + " after " + std::to_string(probe.marshal_calls) +
                                  " sends: " + probe.get_status().message;
            });
            int failed_now = 0;
            for (const std::string& failure : failures)
                if (!failure.empty()) {
                    ++failed_now;
                    ADD_FAILURE() << "round " << round << ": " << failure;
                }
            failed += failed_now;
            failed_rounds += failed_now != 0 ? 1 : 0;
            const int logins = server_->logins() - logins_before;
            EXPECT_EQ(1, logins) << "round " << round;
            extra_logins += logins - 1;
        }
        printf("%s: %d of %d calls failed, in %d of %d rounds; %d logins more than one a round\n", c.name, failed,
               k_threads * k_rounds, failed_rounds, k_rounds, extra_logins);
        fflush(stdout);
    }
}

// Calls refused together while the new login is refused too: one login is
// tried, and every call refused fails with the refusal (a call sent while the
// login was under way carries the credentials, which this server takes).
TEST_F(LoginTest, CallsRefusedTogetherFailWithTheRefusedLogin) {
    start_server();
    ASSERT_EQ(0, login());
    server_->expire_sessions();
    server_->refuse_logins(true);
    server_->shape_replies_of("Kesto_Torv::login_rpc");
    server_->delay_replies(std::chrono::milliseconds(30));
    server_->clear_requests();
    constexpr int k_threads = 6;
    std::vector<tbs_status_t> statuses(k_threads, -1);
    std::vector<std::string> messages(k_threads);
    at_once(k_threads, [&](Probe_Cmd& probe, int t) {
        statuses[t] = probe.run();
        messages[t] = probe.get_status().message;
    });
    for (int t = 0; t < k_threads; ++t) {
        if (statuses[t] == 0) continue;
        EXPECT_EQ(QCLIENT_ST_AUTH, statuses[t]) << t;
        // Those refused during the login carry its words too.
        EXPECT_TRUE(messages[t] == "Authorization failure, check username and password.\n" ||
                    messages[t] ==
                        "Unable to establish new WAN session using cached credentials.\n"
                        "Authorization failure, check username and password.\n")
            << t << ": " << messages[t];
    }
    int login_calls = 0;
    for (const auto& request : server_->requests()) login_calls += request.rpc == "Kesto_Torv::login_rpc" ? 1 : 0;
    EXPECT_EQ(1, login_calls);
}

TEST(LoginUrlTest, HostPartOfTheServerUrl) {
    struct {
        const char *url, *host;
    } cases[] = {
        {"https://srv.example.com:9443/ccm/kesto", "srv.example.com(9443)"},
        {"https://srv.example.com/ccm/kesto", "srv.example.com(443)"},
        {"https://srv.example.com:8443", "srv.example.com(8443)"},
        {"https://[fe80::1]:8443/kesto", "[fe80++1](8443)"},
        {"https://[fe80::1]/kesto", "[fe80++1](443)"},
        {"https://[fe80::1/kesto", "[fe80++1(443)"},
        {"https:srv:9443", "https:srv:9443"},
        {"https:/srv:9443", "https:/srv:9443"},
        {"http://srv:8080/kesto", ""},
        {"HTTPS://srv/kesto", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.host, Login::trim_url_hostname(c.url)) << c.url;
}

TEST(LoginKeystoreTest, Choice) {
    kxagent_testing::TempDir home;
    std::string fallback = home.path() + "/.keystore_tv_kesto";
    EXPECT_EQ("", Login::choose_keystore("", "https://srv:9443/kesto"));
    EXPECT_EQ(fallback, Login::choose_keystore(home.path(), "https://srv:9443/kesto"));
    kxagent_testing::write_file(fallback + "_srv(9443)", "");
    EXPECT_EQ(fallback + "_srv(9443)", Login::choose_keystore(home.path(), "https://srv:9443/kesto"));
    // Another scheme names "<fallback>_", which is not there.
    EXPECT_EQ(fallback, Login::choose_keystore(home.path(), "http://srv:9443/kesto"));
    // A host part holding "/" names no file beside the fallback.
    kxagent_testing::write_file(home.path() + "/.keystore_tv_kesto_https:", "");
    EXPECT_EQ(fallback, Login::choose_keystore(home.path(), "https:/x"));
}

TEST(LoginKeystoreTest, PasswordIsASetting) {
    kxagent_testing::TempHome home;
    kxagent_testing::write_file(home.path() + "/kesto.conf", "kestoKeystorePassword = elsewhere\n");
    Login login("ann", "pw", "", "", "", "https://srv:9443/kesto", "", "", "", 0);
    QClient_Session* session = QClient_Session::get_session();
    EXPECT_EQ(home.path() + "/.keystore_tv_kesto", session->get_keystore_path());
    EXPECT_EQ("elsewhere", session->get_keystore_password());
}

TEST(LoginKeystoreTest, DefaultPassword) {
    kxagent_testing::TempHome home;
    Login login("ann", "pw", "", "", "", "https://srv:9443/kesto", "", "", "", 0);
    EXPECT_EQ(QCLIENT_KEYSTORE_PASSWORD_DEFAULT, QClient_Session::get_session()->get_keystore_password());
}

}  // namespace

// The remote session: the credentials header, the cookies and the renewal of
// a refused session, the handle pool and its flush, and the session's trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"

using qclient_testing::Probe_Cmd;
using qclient_testing::Remote_Test;

namespace {

TEST(Base64Test, Rfc4648) {
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"\xff\xfe", "//4="},
        {"corp\\ann:", "Y29ycFxhbm46"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, qclient_base64_encode(c.in)) << c.in;
}

TEST(SessionTest, CredentialsText) {
    QClient_Session* session = QClient_Session::get_session();
    struct {
        const char *domain, *user, *password, *encoded;
    } cases[] = {
        {"corp", "ann", "", "Y29ycFxhbm46"},             // corp\ann:
        {"", "ann", "pw", "YW5uOnB3"},                   // ann:pw, no backslash
        {"corp", "ann", "a:b", "Y29ycFxhbm46YTpi"},      // corp\ann:a:b
        {"", "b\xc3\xa9", "p\xc3\xa4", "YsOpOnDDpA=="},  // UTF-8 stays UTF-8
    };
    for (const auto& c : cases) {
        session->init("http://h/kesto", c.user, c.domain, c.password, "", "", "", "", "", 0, "", "");
        EXPECT_EQ(c.encoded, session->get_encoded_credentials()) << c.user;
    }
}

TEST(SessionTest, CookiesOutliveInitButNotALogout) {
    QClient_Session* session = QClient_Session::get_session();
    session->set_jsessionid("j");
    session->set_session_id("s");
    EXPECT_TRUE(session->is_authenticated());
    session->init("http://h/kesto", "u", "", "p", "", "", "", "", "", 0, "", "");
    EXPECT_FALSE(session->is_authenticated());
    EXPECT_EQ("j", session->get_jsessionid());
    EXPECT_EQ("s", session->get_session_cookie());
    session->clear_cookies();
    EXPECT_EQ("", session->get_jsessionid());
    EXPECT_EQ("", session->get_session_cookie());
}

// A refused session is renewed by a login only when the request carried the
// session now held; a refusal of an older one is sent again at once, and a
// session never opened (or logged out) is not renewed.
TEST(SessionRenewalTest, OneLoginForTheSessionThatWasRefused) {
    QClient_Session* session = QClient_Session::get_session();
    session->clear_cookies();
    int logins = 0;
    // As the default login does: the cookies are emptied, then the reply's stored.
    const auto login_that = [&](bool succeeds) -> QClient_Session::Login_Fn {
        return [&, succeeds](std::string* message) {
            ++logins;
            session->clear_cookies();
            if (!succeeds) {
                *message = "refused\n";
                return false;
            }
            session->set_jsessionid("j" + std::to_string(logins));
            session->set_session_id("s" + std::to_string(logins));
            return true;
        };
    };
    std::string jsessionid, cookie, message;
    uint64_t never_opened = 0;
    EXPECT_FALSE(session->get_cookies(&jsessionid, &cookie, &never_opened));
    EXPECT_EQ(QClient_Session::Renewal::NO_SESSION, session->renew_session(never_opened, login_that(true), &message));
    EXPECT_EQ(0, logins);

    session->set_jsessionid("j0");
    session->set_session_id("s0");
    uint64_t first = 0;
    ASSERT_TRUE(session->get_cookies(&jsessionid, &cookie, &first));
    EXPECT_EQ("j0", jsessionid);
    EXPECT_EQ("s0", cookie);
    EXPECT_NE(never_opened, first);
    // The same cookie again is the same session.
    session->set_session_id("s0");
    uint64_t same = 0;
    session->get_cookies(&jsessionid, &cookie, &same);
    EXPECT_EQ(first, same);

    EXPECT_EQ(QClient_Session::Renewal::RESEND, session->renew_session(first, login_that(true), &message));
    EXPECT_EQ(1, logins);
    uint64_t second = 0;
    ASSERT_TRUE(session->get_cookies(&jsessionid, &cookie, &second));
    EXPECT_EQ("s1", cookie);
    // Refused on the session before: sent again without a login.
    EXPECT_EQ(QClient_Session::Renewal::RESEND, session->renew_session(first, login_that(true), &message));
    EXPECT_EQ(1, logins);

    EXPECT_EQ(QClient_Session::Renewal::REFUSED, session->renew_session(second, login_that(false), &message));
    EXPECT_EQ("refused\n", message);
    EXPECT_EQ(2, logins);
    // The failed login emptied the cookies: nothing is left to renew.
    EXPECT_EQ(QClient_Session::Renewal::NO_SESSION, session->renew_session(second, login_that(true), &message));
    EXPECT_EQ(2, logins);
}

TEST(SessionPoolTest, HandlesAreReusedLastInFirstOut) {
    QClient_Session* session = QClient_Session::get_session();
    CURL* a = session->get_curl_handle();
    CURL* b = session->get_curl_handle();
    EXPECT_EQ(2, session->get_handles_in_use());
    session->release_curl_handle(a);
    session->release_curl_handle(b);
    EXPECT_EQ(2u, session->get_pooled_handles());
    EXPECT_EQ(b, session->get_curl_handle());
    EXPECT_EQ(a, session->get_curl_handle());
    session->release_curl_handle(a);
    session->release_curl_handle(b);
    // A flush with nothing in use empties the pool and leaves no flush pending.
    session->flush_curl_handles();
    EXPECT_EQ(0u, session->get_pooled_handles());
    EXPECT_FALSE(session->is_flush_pending());
}

TEST(SessionPoolTest, FlushWithTwoHandlesOut) {
    QClient_Session* session = QClient_Session::get_session();
    CURL* pooled = session->get_curl_handle();
    session->release_curl_handle(pooled);
    CURL* a = session->get_curl_handle();
    CURL* b = session->get_curl_handle();
    session->flush_curl_handles();
    EXPECT_TRUE(session->is_flush_pending());
    session->release_curl_handle(a);
    EXPECT_TRUE(session->is_flush_pending());
    EXPECT_EQ(0u, session->get_pooled_handles());
    session->release_curl_handle(b);
    EXPECT_FALSE(session->is_flush_pending());
    EXPECT_EQ(0u, session->get_pooled_handles());
    EXPECT_EQ(0, session->get_handles_in_use());
    CURL* next = session->get_curl_handle();
    EXPECT_NE(nullptr, next);
    session->release_curl_handle(next);
    EXPECT_EQ(1u, session->get_pooled_handles());
}

using SessionFlightTest = Remote_Test;

// Two requests are running when the pool is flushed: both finish, neither
// handle is pooled again, and the next request opens a new connection.
TEST_F(SessionFlightTest, FlushWhileTwoRequestsAreInFlight) {
    start_server();
    ASSERT_EQ(0, login());
    QClient_Session* session = QClient_Session::get_session();
    server_->set_reply_blocks(8, std::chrono::milliseconds(40));
    tbs_status_t results[2] = {-1, -1};
    std::thread first([&] { results[0] = Probe_Cmd().run(); });
    std::thread second([&] { results[1] = Probe_Cmd().run(); });
    // Both calls have reached the server; their replies are still coming.
    ASSERT_TRUE(server_->wait_for_requests(3, std::chrono::seconds(20)));
    EXPECT_EQ(2, session->get_handles_in_use());
    session->flush_curl_handles();
    EXPECT_TRUE(session->is_flush_pending());
    first.join();
    second.join();
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(0, results[1]);
    EXPECT_FALSE(session->is_flush_pending());
    EXPECT_EQ(0u, session->get_pooled_handles());
    EXPECT_EQ(0, session->get_handles_in_use());

    server_->set_reply_blocks(0, std::chrono::milliseconds(0));
    ASSERT_EQ(0, Probe_Cmd().run());
    auto log = server_->requests();
    ASSERT_EQ(4u, log.size());
    EXPECT_NE(log[3].remote_port, log[1].remote_port);
    EXPECT_NE(log[3].remote_port, log[2].remote_port);
}

TEST(SessionTraceTest, PasswordsAreNeverPrinted) {
    kxagent_testing::TempHome home;
    KXAgent_Trace::set_trace("QCLIENT", 5);
    KXAgent_Trace::set_trace_file("tester", getpid());
    QClient_Session* session = QClient_Session::get_session();
    session->init("http://h/kesto", "ann", "corp", "S3cr3t!", "g", "g1", "pu", "Pr0xy!", "ph", 3128, "", "");
    session->print_session();
    KXAgent_Trace::close_trace_file();
    std::string trace = kxagent_testing::read_file(KXAgent_Trace::get_trace_path());
    EXPECT_NE(std::string::npos, trace.find("Password ********"));
    EXPECT_NE(std::string::npos, trace.find("p pass ********"));
    EXPECT_NE(std::string::npos, trace.find("User ann"));
    EXPECT_NE(std::string::npos, trace.find("p port 3128"));
    EXPECT_EQ(std::string::npos, trace.find("S3cr3t!"));
    EXPECT_EQ(std::string::npos, trace.find("Pr0xy!"));
}

}  // namespace

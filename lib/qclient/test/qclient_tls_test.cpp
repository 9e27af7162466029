// TLS: the keystore files in the home directory, the per-server keystore
// that pins the server's key, the "_hnfail" file and the environment's
// switches, against the fake remote server with certificates made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "lib/qclient/qclient_http.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_tls.h"

using orvel_testing::Fake_Remote_Server;
using qclient_testing::k_domain;
using qclient_testing::k_password;
using qclient_testing::k_user;

namespace {

// Where the keystore of a row lives.
enum Keystore { none, general, per_server };

// One login and its expected outcome: what certificate the server shows, what the client finds in
// its home, and which check is switched off. With keystore none, holds is not read.
struct Row {
    const char* name;
    std::vector<std::string> cert_names;
    bool self_signed;
    Keystore keystore;
    // What the keystore holds: the server's CA, another CA, the server's
    // certificate, or bytes that are no certificate.
    enum { server_ca, other_ca, server_cert, junk } holds;
    bool hnfail;
    // The name of a variable set during this row's login, or nullptr for none.
    const char* env;
    tbs_status_t expected;
    const char* message;  // the start of the status message
};

class TlsTest : public ::testing::Test {
protected:
    // The handle pool belongs to the process-wide session, so handles left by a test that does not
    // go through run_row are dropped here too.
    void TearDown() override { QClient_Session::get_session()->flush_curl_handles(); }

    // Runs a login for the row in a home of its own: the transport status
    // and the status message.
    std::pair<tbs_status_t, std::string> run_row(const Row& row, const std::string& home) {
        mkdir(home.c_str(), 0700);
        // Has to come before the login, which looks for its keystore below the home directory.
        setenv("HOME", home.c_str(), 1);
        Fake_Remote_Server::Options options;
        options.tls = true;
        options.cert_names = row.cert_names;
        options.self_signed = row.self_signed;
        Fake_Remote_Server server(options);
        server.scenario().add_user(k_domain, k_user, k_password);
        // An EXPECT, because a fatal assertion cannot be used in a function that returns a value.
        // The server must be up before the path is built, since its port becomes part of the
        // per-server name.
        EXPECT_TRUE(server.start());
        std::string path = home + "/.keystore_tv_kesto";
        if (row.keystore == per_server) path += "_127.0.0.1(" + std::to_string(server.port()) + ")";
        if (row.keystore != none) {
            std::string text = row.holds == Row::server_ca     ? server.ca_pem()
                               : row.holds == Row::other_ca    ? orvel_testing::make_fake_ca("other").cert_pem()
                               : row.holds == Row::server_cert ? server.server_cert_pem()
                                                               : std::string("not a certificate\n");
            kxagent_testing::write_file(path, text);
        }
        // Named after the complete keystore path, with the per-server suffix when there is one, so
        // it belongs to that one keystore.
        if (row.hnfail) kxagent_testing::write_file(path + "_hnfail", "");
        if (row.env != nullptr) setenv(row.env, "", 1);
        Login login(k_user, k_password, k_domain, "", "", server.url(), "", "", "", 0);
        tbs_status_t status = login.run();
        // Removed again so that the rows after this one run with the checks on.
        if (row.env != nullptr) unsetenv(row.env);
        // Closes the pooled connections while the server still exists: it can then stop without
        // waiting for them, and the next row has to make a handshake of its own instead of reusing
        // a handle.
        QClient_Session::get_session()->flush_curl_handles();
        return {status, login.get_status().message};
    }

    kxagent_testing::TempDir top_;
};

// The numbers in the messages are libcurl's: 60 is a certificate that failed verification, by
// authority or by name, 90 a pinned key that does not match, 77 a certificate file that cannot be
// used. A matching pin accepts a self-signed certificate with the wrong name, while a pinned CA
// certificate refuses even the server it signed, because the server's own key is what is compared.
TEST_F(TlsTest, Table) {
    const std::vector<std::string> right{"127.0.0.1"};
    const std::vector<std::string> wrong{"wrong.example"};
    const Row rows[] = {
        {"trusted", right, false, general, Row::server_ca, false, nullptr, 0, ""},
        {"untrusted", right, false, none, Row::server_ca, false, nullptr, QCLIENT_ST_LIBRARY,
         "Error executing request 60 ("},
        {"another authority", right, false, general, Row::other_ca, false, nullptr, QCLIENT_ST_LIBRARY,
         "Error executing request 60 ("},
        {"wrong name", wrong, false, general, Row::server_ca, false, nullptr, QCLIENT_ST_LIBRARY,
         "Error executing request 60 ("},
        {"wrong name, _hnfail file", wrong, false, general, Row::server_ca, true, nullptr, 0, ""},
        {"untrusted, TORV_NOVERIFY_PEER", right, false, none, Row::server_ca, false, "TORV_NOVERIFY_PEER", 0, ""},
        {"wrong name, TORV_NOVERIFY_HOST", wrong, false, general, Row::server_ca, false, "TORV_NOVERIFY_HOST", 0, ""},
        {"trusted, TORV_ENABLE_SSLV3", right, false, general, Row::server_ca, false, "TORV_ENABLE_SSLV3", 0, ""},
        {"pin matches", wrong, true, per_server, Row::server_cert, false, nullptr, 0, ""},
        {"pin does not match", right, false, per_server, Row::server_ca, false, nullptr, QCLIENT_ST_LIBRARY,
         "Error executing request 90 ("},
        {"pinned keystore without a certificate", right, false, per_server, Row::junk, false, nullptr,
         QCLIENT_ST_LIBRARY, "Error in SSL configuration = 77 ("},
    };
    int n = 0;
    for (const Row& row : rows) {
        // A new home for each row (home0, home1 and so on), so no row finds a keystore written by
        // an earlier one.
        auto [status, message] = run_row(row, top_.path() + "/home" + std::to_string(n++));
        EXPECT_EQ(row.expected, status) << row.name << ": " << message;
        // Position 0 means the message begins with the row's text; the wording after it comes from
        // the libraries and is not compared.
        EXPECT_EQ(0u, message.find(row.message)) << row.name << ": " << message;
    }
}

// A ")" in a directory above the keystore does not make it a per-server
// keystore: the certificate checks stay on.
TEST_F(TlsTest, AParenthesisInTheHomeDirectoryTurnsNoCheckOff) {
    std::string home = top_.path() + "/h(o)me";
    // The server's certificate has the wrong name but comes from the trusted CA, so the login
    // would succeed if the name check were off; error 60 shows that it is still on.
    Row row{"home with )", {"wrong.example"},  false,
            general,       Row::server_ca,     false,
            nullptr,       QCLIENT_ST_LIBRARY, "Error executing request 60 ("};
    auto [status, message] = run_row(row, home);
    EXPECT_EQ(QCLIENT_ST_LIBRARY, status) << message;
    EXPECT_EQ(0u, message.find(row.message)) << message;
    // The same directory gives both answers: the parentheses in "h(o)me" do not count, those in
    // the file name "_h(443)" do.
    EXPECT_FALSE(qclient_keystore_is_pinned(home + "/.keystore_tv_kesto"));
    EXPECT_TRUE(qclient_keystore_is_pinned(home + "/.keystore_tv_kesto_h(443)"));
}

TEST_F(TlsTest, AKeystoreWithoutItsPasswordIsRefused) {
    // No server is started here: the refusal comes from the client's own check of its options, so
    // the message carries no libcurl error number.
    QClient_Session::get_session()->init("https://127.0.0.1:1/kesto", "u", "", "p", "", "", "", "", "", 0,
                                         top_.path() + "/ks", "");
    // The 0 turns off the login again, so the status seen is that of the probe's own request.
    qclient_testing::Probe_Cmd probe("Kesto_Torv::getvobinfo_rpc", 0);
    EXPECT_EQ(QCLIENT_ST_LIBRARY, probe.run());
    EXPECT_EQ("Internal error, improper option combination (keystore/password)\n", probe.get_status().message);
}

}  // namespace

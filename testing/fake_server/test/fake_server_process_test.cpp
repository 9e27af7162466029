// The fake remote server as a program, started as an end-to-end run starts
// it: over TLS, with a scenario file and a request log.
#include <gtest/gtest.h>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_session.h"
#include "testing/fake_server/fake_server_process.h"

namespace {

// The scenario is written before the start because the program gets its path as an argument. The
// login then runs through the client library in this process, against the port the program
// reports.
TEST(FakeServerProcessTest, TlsLoginAgainstTheProgram) {
    kxagent_testing::TempHome home;
    std::string scenario = home.path() + "/scenario";
    kxagent_testing::write_file(scenario, "user corp\\ann S3cr3t!\nvob /vobs/src\n");
    std::string log = home.path() + "/requests.log";
    std::string keystore = home.path() + "/.keystore_tv_kesto";
    orvel_testing::Fake_Server_Process server;
    ASSERT_TRUE(server.start({"--tls", "--scenario", scenario, "--log", log, "--ca-out", keystore}));

    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/kesto";
    Login login("ann", "S3cr3t!", "corp", "", "", url, "", "", "", 0);
    ASSERT_EQ(0, login.run()) << login.get_status().message;
    EXPECT_TRUE(QClient_Session::get_session()->is_authenticated());
    // The session's connections are let go while the program still runs, ahead of the stop.
    QClient_Session::get_session()->flush_curl_handles();
    // stop() gives the exit status. The log is read after it, when the program has ended and
    // writes no more.
    EXPECT_EQ(0, server.stop());

    std::string logged = kxagent_testing::read_file(log);
    EXPECT_NE(std::string::npos, logged.find("POST /kesto call=Kesto_Torv::login_rpc user=corp\\ann status=200"))
        << logged;
    // The log names the user and the call, but must not hold the password the login sent.
    EXPECT_EQ(std::string::npos, logged.find("S3cr3t!"));
}

// A scenario that does not parse ends the program before it serves: start() reports false, and
// stop() still yields the exit status, 2.
TEST(FakeServerProcessTest, BadScenarioFile) {
    kxagent_testing::TempHome home;
    std::string scenario = home.path() + "/scenario";
    kxagent_testing::write_file(scenario, "nonsense\n");
    orvel_testing::Fake_Server_Process server;
    EXPECT_FALSE(server.start({"--scenario", scenario}));
    EXPECT_EQ(2, server.stop());
}

// The reply blocks and the stall take numbers only; the slowed and stalled
// streams themselves are shown end to end by the agent's updates during them.
TEST(FakeServerProcessTest, ReplyBlockArguments) {
    // Each list is wrong in one way: a word, a negative number, a unit suffix, a missing value, an
    // exponent, a missing call name. All must give exit status 2, the same as a bad scenario file.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--block-size", "x"},
                                                 {"--block-pause", "-1"},
                                                 {"--block-size", "64k"},
                                                 {"--block-size"},
                                                 {"--stall-after", "1e3"},
                                                 {"--shape-call"}}) {
        orvel_testing::Fake_Server_Process server;
        EXPECT_FALSE(server.start(args)) << args[0];
        EXPECT_EQ(2, server.stop()) << args[0];
    }
    // The same options with plain numbers start and end with status 0, so the refusals above come
    // from the values and not from the option names.
    orvel_testing::Fake_Server_Process server;
    EXPECT_TRUE(server.start({"--block-size", "64", "--block-pause", "5"}));
    EXPECT_EQ(0, server.stop());
    orvel_testing::Fake_Server_Process stalling;
    EXPECT_TRUE(stalling.start({"--shape-call", "Kesto_Torv::syncfetch_rpc", "--stall-after", "300"}));
    EXPECT_EQ(0, stalling.stop());
}

}  // namespace

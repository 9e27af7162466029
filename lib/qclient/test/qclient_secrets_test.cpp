// No password reaches a trace or a log: a login, a call, a failed login and
// a logout traced at level 5 leave the password (and the credentials header
// that carries it) and the session's cookies in no file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/msg/imsg.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_session.h"
#include "lib/qclient/test/qclient_test_util.h"

using qclient_testing::Probe_Cmd;
using qclient_testing::Remote_Test;

namespace {

void to_trace(void*, const char* text) { KXAgent_Trace::write_raw(text); }

using SecretsTest = Remote_Test;

TEST_F(SecretsTest, ATracedLoginLeavesThePasswordInNoFile) {
    kxagent_testing::TempDir view;
    KXAgent_Trace::set_trace("*", 5);
    KXAgent_Trace::set_trace_file("tester", getpid());
    KXAgent_Log::set_should_log(true);
    KXAgent_Log* log = KXAgent_Log::get_instance(view.path());
    // The message layer's trace output goes to the trace file, as the agent sets it up.
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_TRACE] = procs[IMSG_KIND_TRACE_NOPREFIX] = to_trace;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);

    start_server();
    server_->scenario().add_vob("/vobs/src");
    ASSERT_EQ(0, login());
    // The session's cookies stand for the password until they expire.
    const std::string jsessionid = QClient_Session::get_session()->get_jsessionid();
    const std::string session_cookie = QClient_Session::get_session()->get_session_cookie();
    ASSERT_FALSE(jsessionid.empty());
    ASSERT_FALSE(session_cookie.empty());
    Probe_Cmd probe;
    probe.args = {{"VobTag", "/vobs/src"}};
    ASSERT_EQ(0, probe.run());
    // A session that expired and a new login that is refused: messages are
    // logged for the failure.
    server_->expire_sessions();
    server_->refuse_logins(true);
    Probe_Cmd refused;
    EXPECT_EQ(QCLIENT_ST_AUTH, refused.run());
    std::string message;
    tbs_status_t status = 0;
    refused.check_rpc_status(log, message, &status);
    server_->refuse_logins(false);
    Logout logout;
    logout.run();
    KXAgent_Trace::close_trace_file();

    std::string trace = kxagent_testing::read_file(KXAgent_Trace::get_trace_path());
    ASSERT_NE(std::string::npos, trace.find("Adding header [x-vemrax-login-credentials:"));
    ASSERT_NE(std::string::npos, trace.find("Password ********"));
    EXPECT_NE(std::string::npos, trace.find("Adding header [Cookie:********"));
    EXPECT_NE(std::string::npos, trace.find("Session ********"));
    ASSERT_NE(std::string::npos, kxagent_testing::read_file(view.path() + "/log/kxa.log").find("WAN RPC"));
    // "corp\ann:S3cr3t!" in base64 is the password too.
    const std::string secrets[] = {"S3cr3t!", qclient_base64_encode("corp\\ann:S3cr3t!"), "quenmark", jsessionid,
                                   session_cookie};
    std::vector<std::string> files = kxagent_testing::files_below(home_.path());
    for (const std::string& f : kxagent_testing::files_below(view.path())) files.push_back(f);
    ASSERT_GE(files.size(), 2u);
    for (const std::string& file : files) {
        std::string text = kxagent_testing::read_file(file);
        for (const std::string& secret : secrets)
            EXPECT_EQ(std::string::npos, text.find(secret)) << file << " holds " << secret;
    }
}

}  // namespace

// Secrets never reach a trace or a log: the masking rules, and a request
// carrying a password sent down every road that writes text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ks/msg/imsg.h"
#include "lib/xml/tv_xml_parser.h"

using kxagent_testing::files_below;
using kxagent_testing::read_file;
using kxagent_testing::TempDir;
using kxagent_testing::TempHome;

namespace {

// Each row gives a text and what the mask must turn it into. Only the value goes: start tags,
// attributes and end tags stay, and an empty password element gets no asterisks. A value whose end
// tag is cut off or never comes is masked to the end of the text, except for a closing line break,
// so a truncated line keeps its shape. For a header the rest of the line is masked, including a
// blank after the colon. Names match in either case and with a prefix such as "proxy-", but
// "password-hint" is another name and is kept.
TEST(KXAgentMaskTest, Table) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"<password>S3cr3t!</password>", "<password>********</password>"},
        {"<server><username>ann</username><password>pw</password></server>",
         "<server><username>ann</username><password>********</password></server>"},
        {"<proxy-password>x</proxy-password>", "<proxy-password>********</proxy-password>"},
        {"<x:Password a=\"1\">x</x:Password>", "<x:Password a=\"1\">********</x:Password>"},
        {"<password/><username>ann</username>", "<password/><username>ann</username>"},
        {"<password></password>", "<password></password>"},
        {"<password><![CDATA[a</b>]]></password>", "<password>********</password>"},
        {"<password>cut before the end", "<password>********"},
        {"<password>S3cr3t!</passw", "<password>********"},
        {"<password>S3cr3t!</passw\r\n", "<password>********\r\n"},
        {"<password>a</passwordx>b</password>", "<password>********</password>"},
        {"<login password='pw' user='ann'/>", "<login password='********' user='ann'/>"},
        {"<login keystore-password=\"k\">t</login>", "<login keystore-password=\"********\">t</login>"},
        {"<password-hint>kept</password-hint>", "<password-hint>kept</password-hint>"},
        {"<a password=\"cut\n", "<a password=\"********\n"},
        {"<a b=\"<password>x</password>", "<a b=\"<password>********</password>"},
        {"<!-- <password>x</password> -->", "<!-- <password>********</password> -->"},
        {"password = <not empty>", "password = <not empty>"},
        {"x-vemrax-login-credentials:Y27pnLhgwv01yJy=\r\nAccept: */*",
         "x-vemrax-login-credentials:********\r\nAccept: */*"},
        {"X-Vemrax-Login-Credentials: abc", "X-Vemrax-Login-Credentials:********"},
        {"Authorization: Basic abc\nProxy-Authorization: Basic def\n",
         "Authorization:********\nProxy-Authorization:********\n"},
        {"Cookie:JSESSIONID=1.0a1b;Session=f00d\r\nAccept: */*", "Cookie:********\r\nAccept: */*"},
        {"Adding header [Cookie:JSESSIONID=1.0a1b;Session=f00d]", "Adding header [Cookie:********"},
        {"Set-Cookie: Session=f00d; Path=/", "Set-Cookie:********"},
        {"Looking for JSESSIONID= in set-cookie: JSESSIONID=1.0a1b; Path=/",
         "Looking for JSESSIONID= in set-cookie:********"},
        {"nothing secret here", "nothing secret here"},
        {"a < b and <c> d", "a < b and <c> d"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, KXAgent_Util::mask_secrets(c.in)) << c.in;
}

// Adapts write_raw to the callback form of the message layer, whose first argument is not needed
// here.
void to_trace(void*, const char* text) { KXAgent_Trace::write_raw(text); }

// A request carrying "S3cr3t!" goes down every road that writes text; no file
// below the home directory or the view storage holds it afterwards.
TEST(KXAgentSecretsTest, PasswordReachesNoFile) {
    // Both directories must start without files, because the test later expects exactly two files
    // in them together.
    TempHome home;
    TempDir view;
    // The prints below use level 5, so the trace has to be on at that level before them; otherwise
    // the later searches for masked text would find nothing.
    KXAgent_Trace::set_trace("*", 5);
    KXAgent_Trace::set_trace_file("tester", 99);
    KXAgent_Log::set_should_log(true);
    KXAgent_Log* log = KXAgent_Log::get_instance(view.path());
    // The message layer's trace output goes to the trace file, as the entry sets it up.
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    // The current procedures are fetched first, so that setting the whole array back changes the
    // two trace kinds and leaves the other kinds as they were.
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_TRACE] = procs[IMSG_KIND_TRACE_NOPREFIX] = to_trace;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);

    // The password stands in two elements, so masking just the first one found would still leave
    // it in the files.
    const std::string request =
        "<MkView><version>1</version><server online=\"true\"><server-url>https://h/ccm</server-url>"
        "<username>ann</username><password>S3cr3t!</password><proxy-username>p</proxy-username>"
        "<proxy-password>S3cr3t!</proxy-password></server><view-tag>v</view-tag></MkView>";
    const std::string header = "x-vemrax-login-credentials:S3cr3t!\r\n";

    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Request_Handler", "read_request");
    // The secret arrives as an argument and not in the format, so the mask has to work on the
    // formatted text.
    trace.print(5, "Request: %s", request.c_str());
    trace.print(5, "Headers: %s", header.c_str());
    trace.write_method_text("raw", request.c_str());
    KXAgent_Trace::write_raw(request.c_str());
    // A request long enough that the line is cut between the password and its end tag.
    std::string padding(KXA_TRACE_TEXT_MAX - 24, '.');
    // The padding leaves 24 characters of room: 10 for the start tag, 7 for the password and 7 of
    // the 11 in the end tag. The mask therefore can't rely on finding a complete end tag.
    trace.print(5, "%s<password>S3cr3t!</password>", padding.c_str());
    // This line reaches the trace file through to_trace, which the search for "request <MkView>"
    // below confirms.
    imsg_print(IMSG_KIND_TRACE, "request %s\n", -1, request.c_str());

    log->write_log(KXA_LOG_ERROR, "Bad request: %s\n", request.c_str());
    // The second form of write_log takes its text from a message table, with the request as the
    // argument; it has to mask just as the plain format does.
    log->write_log(KXA_LOG_ERROR, _kxa_lib_lib_msg_table_adr(), 7, request.c_str());

    TvXmlParser parser;
    std::unique_ptr<TvXmlDoc> doc = parser.parse_string(request);
    ASSERT_TRUE(doc && doc->get_root_elem());
    EXPECT_EQ(0, KXAgent_Server::parse_server_info(doc->get_root_elem(), true, true));
    // Masking applies to written text alone: the stored setting must remain the real password.
    EXPECT_EQ("S3cr3t!", KXAgent_Server::get_password());

    std::vector<std::string> files = files_below(home.path());
    std::vector<std::string> logs = files_below(view.path());
    files.insert(files.end(), logs.begin(), logs.end());
    // The exact count keeps the loop below from passing on an empty list, and makes a file that
    // appears in either directory fail the test.
    ASSERT_EQ(2u, files.size());  // the trace and the view log
    for (const std::string& file : files) {
        std::string text = read_file(file);
        EXPECT_FALSE(text.empty()) << file;
        EXPECT_EQ(std::string::npos, text.find("S3cr3t")) << file;
        // Finding the masked element shows that the request did reach this file, so the missing
        // password is due to the mask and not to a line that was never written.
        EXPECT_NE(std::string::npos, text.find("<password>********</password>")) << file;
    }
    std::string trace_text = read_file(KXAgent_Trace::get_trace_path());
    EXPECT_NE(std::string::npos, trace_text.find("x-vemrax-login-credentials:********"));
    EXPECT_NE(std::string::npos, trace_text.find("request <MkView>"));
    // The line end directly after the asterisks shows that the remains of the cut end tag were
    // masked too and that the line was still closed.
    EXPECT_NE(std::string::npos, trace_text.find(padding + "<password>********\n"));
    EXPECT_EQ(0600, kxagent_testing::file_mode(KXAgent_Trace::get_trace_path()));
}

}  // namespace

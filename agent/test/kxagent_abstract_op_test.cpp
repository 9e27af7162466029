// The operation framework: the factory's dispatch by root element, root
// validation (version, tx-id), the response conventions, the unknown
// operation, the error response of the start-up road, and the masking of
// passwords in what the framework writes.
#include "agent/kxagent_abstract_op.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/testing/agent_testing.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_request_handler.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/test/kxagent_op_test_util.h"

using namespace kxagent_op_testing;

namespace {

// Sends request texts through the operation factory and checks both the status an operation ends
// with and the XML it answers. Tests of ordinary requests use run_request. Where building the
// operation is itself the subject, a test calls create_xml_request_handler and then either runs
// process_request and get_response, or, when no operation was built, hands the status and the
// request text to get_error_response. The fixture installs the test operations before each of its
// tests and removes them afterwards; the plain TESTs call the error response or a TestOp directly
// and need no installed operations.
class OpFramework : public ::testing::Test {
protected:
    void SetUp() override { install_test_ops(); }
    void TearDown() override { uninstall_test_ops(); }
};

// Each operation has its own highest version: 1 for Checkout, 2 for Uncheckout. Only the leading
// digits count, compared as a number, so "1.9" passes as 1 while "10" is refused. Text without
// digits counts as 0 and passes, but a missing or empty version is a bad request. Whether the
// response has a tx-id attribute depends on the operation, not on the request: Checkout without
// one still answers with it, and MkView never does here.
TEST_F(OpFramework, VersionsAndTransactionIds) {
    struct Case {
        const char* request;
        int status;
        bool tx_id_attr;  // the response carries "tx-id"
    } cases[] = {
        {R"(<Checkout version="1" tx-id="7"/>)", 0, true},
        {R"(<Checkout version="2" tx-id="7"/>)", KXA_ST_VERSION, true},
        {R"(<Checkout version="0" tx-id="7"/>)", 0, true},
        {R"(<Checkout version="1.9" tx-id="7"/>)", 0, true},  // leading digits: 1
        {R"(<Checkout version="v2" tx-id="7"/>)", 0, true},   // no digits: 0
        {R"(<Checkout version="10" tx-id="7"/>)", KXA_ST_VERSION, true},
        {R"(<Checkout version="99999999999999999999999" tx-id="7"/>)", KXA_ST_VERSION, true},
        {R"(<Checkout tx-id="7"/>)", KXA_ST_BAD_REQUEST, true},
        {R"(<Checkout version="" tx-id="7"/>)", KXA_ST_BAD_REQUEST, true},
        {R"(<Checkout version="1"/>)", KXA_ST_BAD_REQUEST, true},
        {R"(<Checkout version="1" tx-id=""/>)", KXA_ST_BAD_REQUEST, true},
        {R"(<Uncheckout version="2" tx-id="7"/>)", 0, true},
        {R"(<Uncheckout version="3" tx-id="7"/>)", KXA_ST_VERSION, true},
        {R"(<SetConfigSpec version="1" tx-id="7"/>)", 0, true},
        {R"(<SetConfigSpec version="1.0" tx-id="7"/>)", 0, true},
        {R"(<SetConfigSpec version="2.0" tx-id="7"/>)", KXA_ST_VERSION, true},
        {R"(<MkView version="1"/>)", 0, false},
        {R"(<StartView version="1"/>)", 0, false},
        {R"(<StartView version="2"/>)", KXA_ST_VERSION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Starts at -1 because 0 is an expected result: a status that was never set cannot pass
        // for success.
        int status = -1;
        std::string response = run_request(c.request, &status);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(std::to_string(c.status), attr_of(response, "status-code"));
        EXPECT_EQ(c.tx_id_attr, has_attr(response, "tx-id"));
        // Skips the "<" and cuts at the first space, so "<Checkout version=..." gives "Checkout".
        // Every request in the table therefore needs a space right after its root name.
        std::string root = c.request + 1;
        root = root.substr(0, root.find(' '));
        EXPECT_EQ(root, root_of(response));
        if (c.status == 0) {
            // Success with no message: no status-message element at all.
            EXPECT_EQ("", children_of(response));
        } else {
            EXPECT_EQ("status-message", children_of(response));
            EXPECT_EQ(parse_error(c.request), child_of(response, "status-message"));
        }
    }
}

TEST_F(OpFramework, TheTransactionIdIsEchoed) {
    int status = -1;
    std::string response = run_request(R"(<Checkout version="1" tx-id="tx &amp; 42"/>)", &status);
    // The entity is decoded on the way in and escaped again on the way out, so the value read back
    // holds a plain "&".
    EXPECT_EQ("tx & 42", attr_of(response, "tx-id"));
    // A refused version still echoes an empty tx-id: it is read after the version.
    response = run_request(R"(<Checkout version="5" tx-id="9"/>)", &status);
    // Presence and value are checked apart, since an empty attribute and an absent one are
    // different answers.
    EXPECT_TRUE(has_attr(response, "tx-id"));
    EXPECT_EQ("", attr_of(response, "tx-id"));
}

// The operation's own status and the response's status-code differ here. A missing version is no
// error for an unknown element, but a missing tx-id is: "<Frobnicate/>" ends with a bad request
// while its response still carries 20020. Names are matched by case, so "checkout" is unknown.
TEST_F(OpFramework, UnknownElementsAndOperationsStillToCome) {
    struct Case {
        const char* request;
        const char* root;
        int status;  // of the operation; the response always says 20020
    } cases[] = {
        {R"(<checkout version="1" tx-id="3"/>)", "checkout", 0},
        {R"(<CHECKOUT tx-id="3"/>)", "CHECKOUT", 0},
        {R"(<Frobnicate tx-id="3"><path>x</path></Frobnicate>)", "Frobnicate", 0},
        {R"(<Update version="1" tx-id="3"/>)", "Update", 0},  // its operation class taken out below
        {R"(<Frobnicate/>)", "Frobnicate", KXA_ST_BAD_REQUEST},
    };
    // An element of the table whose operation class is missing.
    const KXAgent_AbstractOp::maker_t update = agent_testing::set_maker_for_test("Update", nullptr);
    // The checks in this loop are all non-fatal, so a failing case still reaches the call below
    // that puts Update's maker back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int status = -1;
        std::string response = run_request(c.request, &status);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.root, root_of(response));
        EXPECT_EQ("20020", attr_of(response, "status-code"));
        EXPECT_EQ(std::string("Unrecognized IPC: \"") + c.root + "\".\n", child_of(response, "status-message"));
        EXPECT_EQ("status-message", children_of(response));
    }
    agent_testing::set_maker_for_test("Update", update);
    int status = -1;
    std::string response = run_request(R"(<checkout tx-id="3"/>)", &status);
    EXPECT_EQ("3", attr_of(response, "tx-id"));
}

// A root the response builder refuses to name (a namespace prefix) is still
// answered with its status: under the root "Unknown".
TEST_F(OpFramework, APrefixedRootIsAnsweredUnderUnknownWithItsStatus) {
    // One prefix is undeclared and the other is bound by xmlns; both take the same road.
    for (const char* request :
         {R"(<x:Checkout version="1" tx-id="1"/>)", R"(<x:GetConfigSpec xmlns:x="u" version="1" tx-id="5"/>)"}) {
        SCOPED_TRACE(request);
        tbs_status_t made = -1;
        std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(request, "/s", &made));
        ASSERT_NE(nullptr, op);
        EXPECT_EQ(0, made);
        EXPECT_NE(nullptr, dynamic_cast<KXAgent_Unknown*>(op.get()));
        op->process_request();
        std::string response;
        op->get_response(response);
        std::string name = request + 1;
        // Keeps the prefix: the message names "x:Checkout" although the response's root cannot.
        name = name.substr(0, name.find(' '));
        EXPECT_EQ("Unknown", root_of(response)) << response;
        EXPECT_EQ("20020", attr_of(response, "status-code"));
        EXPECT_NE("", attr_of(response, "tx-id"));
        EXPECT_EQ("Unrecognized IPC: \"" + name + "\".\n", child_of(response, "status-message"));
    }
}

// The last text is well-formed XML, yet it is refused like the others: a document that declares
// its own entity builds no operation.
TEST_F(OpFramework, AMalformedDocumentBuildsNoOperation) {
    for (const char* text :
         {"<Checkout version=\"1\"", "", "not xml at all", "<a></b>", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"}) {
        SCOPED_TRACE(text);
        tbs_status_t made = -1;
        std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(text, "/s", &made));
        EXPECT_EQ(nullptr, op);
        EXPECT_EQ(KXA_ST_BAD_REQUEST, made);
    }
}

// The start-up road: a framed request on standard input that does not parse
// is answered on standard output with the error response.
TEST_F(OpFramework, AMalformedStartUpRequestIsAnsweredAsUnknown) {
    const std::string document = "<StartView version=\"1\"><view-tag>v</view-tag>";
    // The frame is the byte count, a newline, the document and a newline; here the count is 45.
    std::istringstream in(std::to_string(document.size()) + "\n" + document + "\n");
    std::string request;
    read_request(in, request);
    ASSERT_EQ(document, request);
    tbs_status_t made = 0;
    std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(request, "/s", &made));
    ASSERT_EQ(nullptr, op);
    std::string response;
    get_error_response(response, made, request);
    std::ostringstream out;
    send_response(out, response);

    std::string framed = out.str();
    // If no newline were written, find would give npos, the added 1 would wrap to 0 and the empty
    // prefix would fail the comparison. Passing also proves at least two characters, which the
    // substr below needs in order not to throw.
    ASSERT_EQ(std::to_string(response.size()) + "\n", framed.substr(0, framed.find('\n') + 1));
    // A line holding a zero length ends the answer.
    ASSERT_EQ("0\n", framed.substr(framed.size() - 2));
    EXPECT_EQ("Unknown", root_of(response));
    EXPECT_EQ("20021", attr_of(response, "status-code"));
    EXPECT_FALSE(has_attr(response, "tx-id"));
    EXPECT_EQ(document, child_of(response, "status-message"));
}

TEST(ErrorResponse, WithoutAMessageThereIsNoStatusMessage) {
    // The old text must be replaced: left in front of the root, it would make the response invalid
    // XML.
    std::string response = "old";
    get_error_response(response, KXA_ST_BAD_REQUEST, "");
    EXPECT_EQ("Unknown", root_of(response));
    EXPECT_EQ("20021", attr_of(response, "status-code"));
    EXPECT_EQ("", children_of(response));
}

// XML 1.0 has no way to write the character 0x01, so the message is dropped whole and the response
// itself is still built.
TEST(ErrorResponse, AMessageXmlCannotCarryLeavesNoStatusMessage) {
    std::string response;
    get_error_response(response, KXA_ST_BAD_REQUEST, std::string("bad \x01 byte"));
    EXPECT_EQ("Unknown", root_of(response));
    EXPECT_EQ("", children_of(response));
}

TEST(DefaultOperation, HasNoDocumentToValidate) {
    TestOp op;
    EXPECT_EQ(nullptr, op.parse_validate_request(1));
    EXPECT_EQ(KXA_ST_BAD_REQUEST, op.get_status());
    // Filled beforehand to show that get_request_name clears it when there is no document.
    std::string name = "x";
    op.get_request_name(name);
    EXPECT_EQ("", name);
}

// A password in a request reaches no trace, log or status message.
TEST_F(OpFramework, PasswordsAreMasked) {
    // The trace file is looked for below this directory and the log below the next one; both must
    // live until the files have been read.
    kxagent_testing::TempHome home;
    kxagent_testing::TempDir view;
    KXAgent_Trace::set_trace("*", 5);
    KXAgent_Trace::set_trace_file("tester", 77);
    KXAgent_Log::set_should_log(true);
    KXAgent_Log::get_instance(view.path());

    const std::string server =
        "<server><username>ann</username><password>S3cr3t!</password>"
        "<proxy-password>S3cr3t!</proxy-password></server>";
    std::vector<std::string> messages;
    // Each request is refused for its own reason (a version too high for Checkout, one too high
    // for MkView, a missing tx-id), because only a refusal puts the request's text into the status
    // message.
    for (const std::string& request :
         {R"(<Checkout version="2" tx-id="1">)" + server + "</Checkout>",
          R"(<MkView version="7">)" + server + "</MkView>", R"(<Checkout version="1">)" + server + "</Checkout>"}) {
        int status = -1;
        std::string response = run_request(request, &status);
        EXPECT_NE(0, status);
        messages.push_back(child_of(response, "status-message"));
    }
    // The start-up road with a document that does not parse.
    std::string broken = R"(<MkView version="1"><server><password>S3cr3t!</password>)";
    tbs_status_t made = 0;
    std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(broken, "/s", &made));
    ASSERT_EQ(nullptr, op);
    std::string response;
    get_error_response(response, made, broken);
    messages.push_back(child_of(response, "status-message"));

    for (const std::string& message : messages) {
        // Searches for the secret without its last character, so a copy cut short there is found
        // too.
        EXPECT_EQ(std::string::npos, message.find("S3cr3t")) << message;
        // The element has to remain visible with its mask; a message that merely left the request
        // out would satisfy the check above.
        EXPECT_NE(std::string::npos, message.find("<password>********")) << message;
    }
    KXAgent_Trace::close_trace_file();
    std::vector<std::string> files = kxagent_testing::files_below(home.path());
    std::vector<std::string> logs = kxagent_testing::files_below(view.path());
    files.insert(files.end(), logs.begin(), logs.end());
    // Without files the loop below would pass having looked at nothing.
    ASSERT_FALSE(files.empty());
    bool traced = false;
    for (const std::string& file : files) {
        std::string text = kxagent_testing::read_file(file);
        EXPECT_EQ(std::string::npos, text.find("S3cr3t")) << file;
        traced = traced || text.find("Parsing <Checkout") != std::string::npos;
    }
    EXPECT_TRUE(traced);  // the requests were traced, masked
    // Tracing is set process-wide through static calls, so it is turned off again for the tests
    // that follow.
    KXAgent_Trace::set_trace(nullptr, 0);
}

}  // namespace

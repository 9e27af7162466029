// The queued client request without pipes: its count in the handler's
// outstanding requests, what it sends when it runs and when it is cancelled.
#include "agent/kxagent_cmapi_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_request_handler.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "agent/test/kxagent_op_test_util.h"

using namespace kxagent_op_testing;

namespace {

// A handler that keeps what is sent to its client.
class RecordingHandler : public KXAgent_Request_Handler_Base {
public:
    // Both base arguments are null, and the overrides below replace reading, sending and closing,
    // so the cases need no pipes.
    RecordingHandler() : KXAgent_Request_Handler_Base(nullptr, nullptr) {}
    tbs_status_t read_request(std::string&) override { return KXA_ST_REQUEST_PIPE_CLOSED; }
    // Returning 0 reports a successful send, so a failure status that a test sees from
    // handle_request() comes from the request and not from the handler.
    tbs_status_t send_response(const std::string& text) override {
        sent.push_back(text);
        return 0;
    }
    void close_pipes() override {}
    // Texts in the order they were sent. The fixture's handler serves several requests in one
    // test, so tests clear this before counting the next one's answers.
    std::vector<std::string> sent;
};

class CmapiRequest : public ::testing::Test {
protected:
    void SetUp() override {
        // The view handler gets only a raw pointer; view_ keeps the ownership.
        install_test_ops();
        view_.reset(KXAgent_View::new_from_fields("/storage", "/cache", "", "tag", "", "", false));
        KXAgent_View_Handler::set_view(view_.get());
    }
    void TearDown() override {
        // Taken out before the fixture destroys view_, or the view handler would hold a dangling
        // pointer into the next test.
        KXAgent_View_Handler::set_view(nullptr);
        uninstall_test_ops();
    }

    // Requests keep a pointer to this handler and lower its count when destroyed, so it must
    // outlive them. Those built in a test body do end before the fixture.
    RecordingHandler handler_;
    std::unique_ptr<KXAgent_View> view_;
};

TEST_F(CmapiRequest, CountsItselfIntoItsHandler) {
    // Made with new so that each can be destroyed at a chosen moment. Neither is run: the count
    // follows construction and destruction alone, 2, 1, then 0.
    auto* first = new KXAgent_CMAPI_Request(&handler_, "<a/>");
    auto* second = new KXAgent_CMAPI_Request(&handler_, "<b/>");
    EXPECT_EQ(2, handler_.get_outstanding());
    delete first;
    EXPECT_EQ(1, handler_.get_outstanding());
    delete second;
    EXPECT_EQ(0, handler_.get_outstanding());
    handler_.wait_outstanding();  // returns at once at 0
}

TEST_F(CmapiRequest, HandleRunsTheOperationAndSendsItsResponse) {
    struct Case {
        const char* request;
        // The status returned and the number of answers are separate: version 2 fails with
        // KXA_ST_VERSION and is still answered once, while text that does not parse fails with no
        // answer. Without its tx-id, <Nothing/> turns from status 0 into KXA_ST_BAD_REQUEST.
        int32_t status;
        size_t responses;
    } cases[] = {
        {R"(<Checkout version="1" tx-id="1"/>)", 0, 1},
        {R"(<Checkout version="2" tx-id="1"/>)", KXA_ST_VERSION, 1},
        {R"(<Nothing tx-id="1"/>)", 0, 1},  // answered 20020, runs without failure
        {R"(<Nothing/>)", KXA_ST_BAD_REQUEST, 1},
        {"<Checkout", KXA_ST_BAD_REQUEST, 0},  // not parsed: no answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        handler_.sent.clear();
        KXAgent_CMAPI_Request request(&handler_, c.request);
        EXPECT_EQ(c.status, request.handle_request());
        ASSERT_EQ(c.responses, handler_.sent.size());
    }
}

// The start-up requests come on standard input only: from a client they
// are answered as requests the pipes do not serve, and nothing runs.
TEST_F(CmapiRequest, AStartUpRequestIsRefusedBeforeItRuns) {
    // Static so that the lambda can set it without a capture. It would keep its value if the test
    // were repeated, hence the reset.
    static bool ran;
    ran = false;
    TestOp::body = [](TestOp*) { ran = true; };
    for (const char* name : {"StartView", "MkView"}) {
        SCOPED_TRACE(name);
        handler_.sent.clear();
        // Well formed, with a version and a tx-id, so the refusal can only be due to the name.
        const std::string text =
            std::string("<") + name + R"( version="1" tx-id="4"><server online="false"/></)" + name + ">";
        KXAgent_CMAPI_Request request(&handler_, text);
        // The refusal shows only in the response's status-code; the call itself returns 0.
        EXPECT_EQ(0, request.handle_request());
        EXPECT_FALSE(ran);
        ASSERT_EQ(1u, handler_.sent.size());
        const std::string& response = handler_.sent[0];
        EXPECT_EQ(name, root_of(response));
        EXPECT_EQ("4", attr_of(response, "tx-id"));
        EXPECT_EQ("20020", attr_of(response, "status-code"));
        EXPECT_EQ("Unrecognized IPC: \"" + std::string(name) + "\".\n", child_of(response, "status-message"));
    }
    // The view installed by SetUp is still the current one, so neither request replaced it.
    EXPECT_EQ(view_.get(), KXAgent_View_Handler::find_view());
}

TEST_F(CmapiRequest, CancelAnswersWithTheShutdownResponse) {
    {
        KXAgent_CMAPI_Request request(&handler_, R"(<Checkout version="1" tx-id="5"/>)");
        request.cancel_request();
        ASSERT_EQ(1u, handler_.sent.size());
        const std::string& response = handler_.sent[0];
        EXPECT_EQ("Checkout", root_of(response));
        EXPECT_EQ("20026", attr_of(response, "status-code"));
        // Unlike the 20020 answer, this one leaves out the tx-id, although the request carried 5.
        EXPECT_FALSE(has_attr(response, "tx-id"));
        EXPECT_EQ("kesto_agent is shutting down; no new requests can be processed.\n",
                  child_of(response, "status-message"));
    }
    handler_.sent.clear();
    {
        // A root the response builder cannot name is answered under "Unknown".
        KXAgent_CMAPI_Request request(&handler_, R"(<x:Checkout xmlns:x="u" version="1" tx-id="5"/>)");
        request.cancel_request();
        ASSERT_EQ(1u, handler_.sent.size());
        EXPECT_EQ("Unknown", root_of(handler_.sent[0])) << handler_.sent[0];
        EXPECT_EQ("20026", attr_of(handler_.sent[0], "status-code"));
    }
    handler_.sent.clear();
    // Cancelling text that does not parse sends nothing, just as running it does.
    KXAgent_CMAPI_Request broken(&handler_, "<Checkout version=");
    broken.cancel_request();
    EXPECT_TRUE(handler_.sent.empty());
}

TEST_F(CmapiRequest, ParsingAgainReplacesTheOperation) {
    KXAgent_CMAPI_Request request(&handler_, R"(<Checkout version="1" tx-id="5"/>)");
    // Two parses ahead of the run must still give a single response, so the operation of the first
    // parse may not answer as well.
    EXPECT_EQ(0, request.parse_request());
    EXPECT_EQ(0, request.parse_request());
    EXPECT_EQ(0, request.handle_request());
    EXPECT_EQ(1u, handler_.sent.size());
}

}  // namespace

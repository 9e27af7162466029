// Client requests over the pipes: read by the client's request handler,
// queued, run by a pool thread and answered on the response pipe; a
// document that does not parse gets no answer; requests still queued at
// shutdown are answered with 20026 by the drain.
#include "agent/kxagent_cmapi_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/kxagent_startup.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_pipes_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "testing/pipe_client.h"

using namespace kxagent_op_testing;
using kxagent_testing::Gate;
using kxagent_testing::k_view_uuid;
using kxagent_testing::PipeAgent;
using kxagent_testing::wait_until;
using orvel_testing::PipeClient;

namespace {

KXAgent_Thread_Manager_Base* manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

Gate* g_gate = nullptr;
std::atomic<bool> g_holding{false};

// A Checkout whose tx-id is "hold" waits at the gate while it runs.
void hold_body(TestOp* op) {
    if (op->m_tx_id != "hold") return;
    g_holding = true;
    g_gate->wait();
}

// The agent's side with the client requests of the agent and a view.
class CmapiPipes : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<PipeAgent>("2");
        kxa_install_cmapi_requests();  // in place of the pipes' test requests
        install_test_ops();
        view_.reset(KXAgent_View::new_from_fields(storage_.path(), "/cache", k_view_uuid, "tag", "", "", false));
        KXAgent_View_Handler::set_view(view_.get());
    }
    void TearDown() override {
        agent_->stop();
        agent_.reset();
        KXAgent_View_Handler::set_view(nullptr);
        uninstall_test_ops();
    }

    // A pool of two runs one client request at a time: the client's first
    // request holds it until the gate opens, and the others stay queued.
    static void hold_then_queue(PipeClient& client, Gate& gate, const std::vector<std::string>& queued) {
        g_gate = &gate;
        g_holding = false;
        TestOp::body = hold_body;
        ASSERT_EQ(0u, client.send_request(R"(<Checkout version="1" tx-id="hold"/>)"));
        ASSERT_TRUE(wait_until([] { return g_holding.load(); }));
        for (const std::string& request : queued) ASSERT_EQ(0u, client.send_request(request));
        const int count = static_cast<int>(queued.size());
        ASSERT_TRUE(wait_until([count] { return manager()->get_stats().foreground_queued == count; }));
    }

    kxagent_testing::TempDir storage_;
    std::unique_ptr<PipeAgent> agent_;
    std::unique_ptr<KXAgent_View> view_;
};

TEST_F(CmapiPipes, RequestsAreAnsweredOnTheResponsePipe) {
    PipeClient client(k_view_uuid);
    ASSERT_EQ(0u, client.connect("4711"));
    std::string response;

    ASSERT_EQ(0u, client.send_request(R"(<Checkout version="1" tx-id="1"/>)"));
    ASSERT_EQ(0u, client.read_response(&response));
    EXPECT_EQ("Checkout", root_of(response));
    EXPECT_EQ("1", attr_of(response, "tx-id"));
    EXPECT_EQ("0", attr_of(response, "status-code"));

    // No answer to a document that does not parse: the next answer is the
    // next request's.
    ASSERT_EQ(0u, client.send_request("<Checkout version="));
    ASSERT_EQ(0u, client.send_request(R"(<checkout version="1" tx-id="2"/>)"));
    ASSERT_EQ(0u, client.read_response(&response));
    EXPECT_EQ("checkout", root_of(response));
    EXPECT_EQ("2", attr_of(response, "tx-id"));
    EXPECT_EQ("20020", attr_of(response, "status-code"));

    ASSERT_EQ(0u, client.send_request(R"(<Checkout version="2" tx-id="3"/>)"));
    ASSERT_EQ(0u, client.read_response(&response));
    EXPECT_EQ("20024", attr_of(response, "status-code"));
    EXPECT_EQ(parse_error(R"(<Checkout version="2" tx-id="3"/>)"), child_of(response, "status-message"));
}

TEST_F(CmapiPipes, QueuedRequestsAreAnsweredWith20026AtShutdown) {
    Gate gate;
    PipeClient client(k_view_uuid);
    ASSERT_EQ(0u, client.connect("4712"));
    // The document that does not parse is cancelled without an answer.
    ASSERT_NO_FATAL_FAILURE(hold_then_queue(
        client, gate, {R"(<Uncheckout version="2" tx-id="u"/>)", "<Checkout version=", R"(<Frobnicate tx-id="f"/>)"}));

    // Each answer is written once the client reads the one before: drain on a
    // thread of its own while the client reads.
    std::thread drain([] { manager()->drain_incomplete(); });
    struct Joiner {
        std::thread& thread;
        ~Joiner() {
            if (!thread.joinable()) return;
            manager()->set_should_exit();  // a failed read: the writes end at shutdown
            thread.join();
        }
    } joiner{drain};
    const std::string shutting_down = "kesto_agent is shutting down; no new requests can be processed.\n";
    std::string response;
    for (const char* root : {"Uncheckout", "Frobnicate"}) {
        ASSERT_EQ(0u, client.read_response(&response));
        EXPECT_EQ(root, root_of(response));
        EXPECT_EQ("20026", attr_of(response, "status-code"));
        EXPECT_FALSE(has_attr(response, "tx-id"));
        EXPECT_EQ(shutting_down, child_of(response, "status-message"));
    }
    drain.join();
    gate.open();
    ASSERT_EQ(0u, client.read_response(&response));
    EXPECT_EQ("Checkout", root_of(response));
    EXPECT_EQ("hold", attr_of(response, "tx-id"));
    EXPECT_EQ("0", attr_of(response, "status-code"));
}

// A write of the view database that did not reach the disk ends the agent
// as EndView does, from whatever thread met it: the requests still queued
// are not run (each could start a transfer the end would wait for) but
// answered with the status that says why the agent ends.
TEST_F(CmapiPipes, QueuedRequestsAreAnsweredWith1022AfterALostWrite) {
    Gate gate;
    PipeClient client(k_view_uuid);
    ASSERT_EQ(0u, client.connect("4713"));
    ASSERT_NO_FATAL_FAILURE(
        hold_then_queue(client, gate, {R"(<Uncheckout version="2" tx-id="u"/>)", R"(<Frobnicate tx-id="f"/>)"}));

    kxa_end_after_lost_writes();
    std::string response;
    for (const char* root : {"Uncheckout", "Frobnicate"}) {
        ASSERT_EQ(0u, client.read_response(&response));
        EXPECT_EQ(root, root_of(response));
        EXPECT_EQ(std::to_string(TBS_ST_VIEWDB_NEEDS_RECOVERY), attr_of(response, "status-code")) << response;
        EXPECT_NE(std::string::npos,
                  child_of(response, "status-message").find(tbs_strerror(TBS_ST_VIEWDB_NEEDS_RECOVERY)))
            << response;
    }
    // The request under way is answered as it ends.
    gate.open();
    ASSERT_EQ(0u, client.read_response(&response));
    EXPECT_EQ("Checkout", root_of(response));
    EXPECT_EQ("0", attr_of(response, "status-code"));
}

TEST_F(CmapiPipes, ARequestWithoutAHandlerIsRefused) {
    KXAgent_CMAPI_Request request(nullptr, R"(<Checkout version="1" tx-id="1"/>)");
    EXPECT_EQ(KXA_ST_INTERNAL, request.parse_request());
    EXPECT_EQ(KXA_ST_INTERNAL, request.handle_request());
    EXPECT_FALSE(request.is_equivalent(&request));
    EXPECT_EQ(R"(<Checkout version="1" tx-id="1"/>)", request.describe());
    EXPECT_EQ(KXA_REQUEST_FOREGROUND, request.get_priority());
}

}  // namespace

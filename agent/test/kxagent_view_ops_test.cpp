// The view lifecycle operations inside the process: the requests they
// refuse and the messages they answer with, the online flag that Connect
// and Disconnect move, and logins that fail. The whole life of a view with
// the real program is in kesto_agent_e2e_test.
#include "agent/kxagent_view_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/qclient/test/qclient_test_util.h"

using kxagent_op_testing::attr_of;
using kxagent_op_testing::child_of;
using kxagent_op_testing::has_attr;
using kxagent_op_testing::root_of;

namespace {

// Each test gets a fake remote server, an agent that is offline, and a storage path that is named
// but not created. Tests that need the directory or the online state set them up themselves.
class ViewOps : public qclient_testing::Remote_Test {
protected:
    void SetUp() override {
        start_server();
        storage_ = home_.path() + "/views/v1";
        KXAgent_Server::set_online(false);
    }
    void TearDown() override {
        // Some tests leave the agent online; the flag is shared by the process, so it is put back
        // before the server is taken down.
        KXAgent_Server::set_online(false);
        Remote_Test::TearDown();
    }

    // Complete settings for the fake server. The online attribute is left out when empty, and the
    // values go in unescaped, so they must not hold markup characters.
    std::string server(const std::string& password = qclient_testing::k_password, const std::string& online = "") {
        std::string element = "<server";
        if (!online.empty()) element += " online=\"" + online + "\"";
        return element + "><server-url>" + server_->url() + "</server-url><username>" + qclient_testing::k_user +
               "</username><domain>" + qclient_testing::k_domain + "</domain><password>" + password +
               "</password></server>";
    }

    // Runs a request through the factory as the start-up does, with the
    // storage location: the response; the operation's status in *status.
    std::string run(const std::string& request, int* status) {
        // Receives the reason when the factory makes no operation. Callers then see that status
        // and an empty response, as there is no operation to write one.
        tbs_status_t made = 0;
        std::unique_ptr<KXAgent_AbstractOp> op(
            KXAgent_AbstractOp::create_xml_request_handler(request, storage_, &made));
        if (!op) {
            *status = made;
            return "";
        }
        op->process_request();
        std::string out;
        op->get_response(out);
        *status = op->get_status();
        return out;
    }

    std::string storage_;
};

TEST_F(ViewOps, MkViewNamesTheFirstMissingElement) {
    // A complete set of children; each case below takes a fresh copy and cuts one element out, so
    // exactly one is missing at a time.
    const std::string all =
        "<view-uuid>5f0c2a9e7d414b6a9c3e2b8d1f6a0e47</view-uuid><view-type>dynamic</view-type>"
        "<cltxt-cache-dir>/c</cltxt-cache-dir><server-tag>t</server-tag><text-mode>unix</text-mode>";
    struct Case {
        const char* element;
        const char* message;
    };
    const Case cases[] = {
        {"view-uuid", "View uuid not found for \"%s\".\n"},
        {"view-type", "View type not found for \"%s\".\n"},
        {"cltxt-cache-dir", "Cleartext cache directory not found for \"%s\".\n"},
        {"server-tag", "Server view tag not found for \"%s\".\n"},
        {"text-mode", "Interop textmode not found for \"%s\".\n"},
    };
    for (const Case& c : cases) {
        std::string children = all;
        const std::string open = std::string("<") + c.element + ">";
        const std::string close = std::string("</") + c.element + ">";
        // Erases from the start of the opening tag to the end of the closing one. For server-tag
        // that is 12 characters of opening tag, 1 of value and 13 of closing tag, 26 in all.
        children.erase(children.find(open), children.find(close) + close.size() - children.find(open));
        int status = 0;
        std::string response = run("<MkView version=\"1\">" + children + server() + "</MkView>", &status);
        EXPECT_EQ(KXA_ST_BAD_REQUEST, status) << c.element;
        EXPECT_EQ("MkView", root_of(response));
        // The request carries no tx-id, and the response does not make one up.
        EXPECT_FALSE(has_attr(response, "tx-id"));
        char expected[512];
        // The message serves as the format string, with the storage path for its one %s.
        snprintf(expected, sizeof expected, c.message, storage_.c_str());
        EXPECT_EQ(expected, child_of(response, "status-message")) << c.element;
    }
    // The refusals come before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(storage_));

    // The process starts online: incomplete settings are then refused.
    KXAgent_Server::set_online(true);
    int status = 0;
    // First no server element at all, then one with just its URL: both are refused with the same
    // status, though the view's own elements are complete.
    std::string response = run("<MkView version=\"1\">" + all + "</MkView>", &status);
    EXPECT_EQ(KXA_ST_BAD_SERVER_INFO, status);
    response = run(
        "<MkView version=\"1\">" + all + "<server><server-url>" + server_->url() + "</server-url></server></MkView>",
        &status);
    EXPECT_EQ(KXA_ST_BAD_SERVER_INFO, status);
    EXPECT_EQ("Server information is incomplete or invalid for \"" + storage_ + "\".\n",
              child_of(response, "status-message"));
    EXPECT_FALSE(std::filesystem::exists(storage_));
}

TEST_F(ViewOps, MkViewOnAnExistingStorageLeavesItAlone) {
    std::filesystem::create_directories(storage_);
    int status = 0;
    // The request lacks all of its children, yet the answer is that the view exists: the storage
    // is checked before the elements are.
    std::string response = run("<MkView version=\"1\"/>", &status);
    EXPECT_EQ(KXA_ST_VIEW_EXISTS, status);
    EXPECT_EQ("View at \"" + storage_ + "\" exists.\n", child_of(response, "status-message"));
    EXPECT_TRUE(std::filesystem::exists(storage_));
}

TEST_F(ViewOps, StartViewRefusals) {
    int status = 0;
    // The settings are complete, but SetUp only named the storage path, so the missing directory
    // is what gets refused.
    run("<StartView version=\"1\">" + server() + "</StartView>", &status);
    EXPECT_EQ(KXA_ST_NO_VIEW_STORAGE, status);

    // From here on the directory exists, so the refusals that follow come from the request itself.
    std::filesystem::create_directories(storage_);
    // "yes" is not an accepted value for the online attribute. The short password is there to be
    // searched for in the message below.
    const std::string request = "<StartView version=\"1\">" + server("pw", "yes") + "</StartView>";
    std::string response = run(request, &status);
    EXPECT_EQ(KXA_ST_BAD_SERVER_INFO, status);
    EXPECT_EQ("StartView", root_of(response));
    // The parse error quotes the request with its password masked.
    const std::string message = child_of(response, "status-message");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(0u, message.rfind("Parse error in \"", 0)) << message;
    // The brackets tie the search to the element's content; the bare letters might turn up
    // elsewhere in the message.
    EXPECT_EQ(std::string::npos, message.find(">pw<")) << message;

    // Lacks the version attribute, which is refused as a bad request even with good settings and
    // existing storage.
    run("<StartView>" + server() + "</StartView>", &status);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
}

TEST_F(ViewOps, ConnectAndDisconnectWithoutAChangeOfState) {
    int status = 0;
    // The agent is offline already, so there is nothing to change: the operation still succeeds
    // and returns the request's tx-id.
    std::string response = run("<Disconnect version=\"1\" tx-id=\"3\"/>", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("Disconnect", root_of(response));
    EXPECT_EQ("3", attr_of(response, "tx-id"));
    EXPECT_EQ("0", attr_of(response, "status-code"));

    KXAgent_Server::set_online(true);
    // The flag was set directly, without a login. The count taken here must be unchanged after
    // Connect, which shows that an agent already online does not log in again.
    const int logins = server_->logins();
    response = run("<Connect version=\"1\" tx-id=\"4\">" + server() + "</Connect>", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(logins, server_->logins());
    EXPECT_TRUE(KXAgent_Server::is_online());

    // Being online already does not excuse a faulty request: a missing tx-id is a bad request, and
    // a missing server element is bad server information.
    run("<Connect version=\"1\">" + server() + "</Connect>", &status);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
    run("<Connect version=\"1\" tx-id=\"5\"/>", &status);
    EXPECT_EQ(KXA_ST_BAD_SERVER_INFO, status);
}

TEST_F(ViewOps, AFailedLoginLeavesTheAgentOffline) {
    // The settings sent are complete, so the failure comes from the server's refusal and not from
    // the check of the request.
    server_->refuse_logins(true);
    int status = 0;
    std::string response = run("<Connect version=\"1\" tx-id=\"6\">" + server() + "</Connect>", &status);
    EXPECT_EQ(KXA_ST_LOGIN_FAILED, status);
    // The online flag may move only after a login succeeds; otherwise the agent would count as
    // online without a session.
    EXPECT_FALSE(KXAgent_Server::is_online());
    EXPECT_FALSE(child_of(response, "status-message").empty());
    server_->refuse_logins(false);
}

TEST_F(ViewOps, EndViewWithoutAView) {
    int status = 0;
    // No view was started in this process. The request is well formed, so the missing view is what
    // gets reported, and the response carries the status as a decimal number.
    std::string response = run("<EndView version=\"1\" tx-id=\"9\"/>", &status);
    EXPECT_EQ(KXA_ST_NO_VIEW, status);
    EXPECT_EQ("20019", attr_of(response, "status-code"));
    // Without a tx-id the same request is a bad one: its form is checked before the view is looked
    // for.
    run("<EndView version=\"1\"/>", &status);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
}

}  // namespace

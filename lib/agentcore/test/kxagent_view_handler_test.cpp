// The view handler: its one instance, the start-up request over standard
// streams, and the view it owns.
#include "lib/agentcore/kxagent_view_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"

namespace {

using kxagent_testing::TempDir;
using kxagent_testing::write_file;

// A uuid text that names the view's pipe directory.
const char k_uuid[] = "123456789abcdef0123456789abcdef0";

// A start-up operation that installs a view of the storage (when asked)
// and answers with a fixed status.
class FakeOp : public KXAgent_Startup_Op {
public:
    FakeOp(std::string name, tbs_status_t status, std::string storage, bool install)
        : name_(std::move(name)), status_(status), storage_(std::move(storage)), install_(install) {}
    std::string get_request_name() override { return name_; }
    tbs_status_t process_request(std::string& response) override {
        // Sampled while the operation runs and kept in a static, because the handler owns the
        // operation and a test never holds it. Each run overwrites the value, so a test must look
        // before it sends the next request.
        seen_gate = KXAgent_Log::should_log();
        // The raw pointer passes to the handler, which owns the view from here on. Installing
        // depends on install_ alone, so a status of 0 can be paired with no view at all.
        if (install_) KXAgent_View_Handler::set_view(KXAgent_View::new_from_storage(storage_));
        response = "<" + name_ + "Response status=\"" + std::to_string(status_) + "\"/>";
        return status_;
    }
    static inline bool seen_gate = false;

private:
    std::string name_;
    tbs_status_t status_;
    std::string storage_;
    bool install_;
};

class FakeRequests : public KXAgent_Startup_Requests {
public:
    tbs_status_t op_status = 0;
    bool install = true;
    std::string last_text;

    // Chooses by prefix, so "<MkView/>" and "<MkView ...>" both match. The status and the install
    // flag are copied into the operation here, which means a test has to set them before it calls
    // prepare().
    std::unique_ptr<KXAgent_Startup_Op> create(const std::string& text, const std::string& storage,
                                               tbs_status_t* status) override {
        last_text = text;
        if (text.rfind("<MkView", 0) == 0) return std::make_unique<FakeOp>("MkView", op_status, storage, install);
        if (text.rfind("<StartView", 0) == 0) return std::make_unique<FakeOp>("StartView", op_status, storage, install);
        *status = KXA_ST_BAD_REQUEST;
        return nullptr;
    }
    // Echoes the message unchanged, so a test can see which text the handler passed along with the
    // status.
    std::string error_response(tbs_status_t status, const std::string& message) override {
        return "<Error status=\"" + std::to_string(status) + "\">" + message + "</Error>";
    }
};

// The length counts the text alone, not the newline after it: "<StartView/>" becomes
// "12\n<StartView/>\n".
std::string framed(const std::string& text) { return std::to_string(text.size()) + "\n" + text + "\n"; }

class ViewHandler : public ::testing::Test {
protected:
    kxagent_testing::PipeRoot pipes;
    TempDir root;
    FakeRequests requests;
    KXAgent_Startup_Requests* saved = nullptr;
    KXAgent_View_Handler* handler = nullptr;

    void SetUp() override {
        saved = KXAgent_View_Handler::set_startup_requests(&requests);
        // The log gate is state of the whole process. An earlier test may have opened it, so it is
        // closed before the handler exists and again in TearDown.
        KXAgent_Log::set_should_log(false);
        handler = KXAgent_View_Handler::get_instance(root.path());
        ASSERT_NE(handler, nullptr);
        // A readable metadata file for the re-read after success.
        write_file(root / ".kesto", "versionid=1.0\nview-uuid=" + std::string(k_uuid) + "\nserver-tag=vw1\n");
    }
    void TearDown() override {
        // Deleting the handler gives up the single instance. Without this the next test, whose
        // root is another directory, would get null from get_instance. A null handler is fine
        // here.
        delete handler;
        KXAgent_View_Handler::set_startup_requests(saved);
        KXAgent_Log::set_should_log(false);
    }

    // Sends one framed request and hands back the raw answer with the status. out_text is replaced
    // on failure too, so one string can serve several calls.
    tbs_status_t prepare(const std::string& request, std::string& out_text) {
        std::istringstream in(framed(request));
        std::ostringstream out;
        tbs_status_t status = handler->prepare_view(in, out);
        out_text = out.str();
        return status;
    }
};

TEST_F(ViewHandler, OneInstanceForOneLocation) {
    EXPECT_EQ(KXAgent_View_Handler::get_instance(root.path()), handler);
    EXPECT_EQ(KXAgent_View_Handler::get_instance(root / "other"), nullptr);
    EXPECT_EQ(KXAgent_View_Handler::get_instance(root.path()), handler) << "the first stays";
}

TEST_F(ViewHandler, SuccessReadsTheMetadataAgainAndAnswersFramed) {
    std::string out;
    EXPECT_EQ(prepare("<StartView/>", out), 0);
    const std::string response = "<StartViewResponse status=\"0\"/>";
    // The response is 31 bytes long, so the answer is "31\n", the response itself and then "0\n",
    // an empty frame that closes it.
    EXPECT_EQ(out, std::to_string(response.size()) + "\n" + response + "0\n");
    EXPECT_EQ(requests.last_text, "<StartView/>");
    ASSERT_NE(KXAgent_View_Handler::find_view(), nullptr);
    // The view was made from its location alone, so the tag can come only from the metadata file
    // that SetUp wrote.
    EXPECT_EQ(KXAgent_View_Handler::get_view()->get_server_tag(), "vw1");
}

TEST_F(ViewHandler, TheLogGateOpensBeforeStartViewRunsOnly) {
    std::string out;
    requests.op_status = KXA_ST_FAILURE;
    requests.install = false;
    EXPECT_EQ(prepare("<MkView/>", out), KXA_ST_FAILURE);
    // MkView goes first, while the gate is still closed. After StartView has opened it, this check
    // would prove nothing.
    EXPECT_FALSE(FakeOp::seen_gate);
    EXPECT_FALSE(KXAgent_Log::should_log());
    EXPECT_EQ(prepare("<StartView/>", out), KXA_ST_FAILURE);
    EXPECT_TRUE(FakeOp::seen_gate);
    EXPECT_NE(out.find("<StartViewResponse status=\"20001\"/>"), std::string::npos) << "answered also on failure";
}

TEST_F(ViewHandler, AFailedReReadIsWhatTheClientIsTold) {
    // A line without "=": the view started, but the agent cannot go on.
    write_file(root / ".kesto", "versionid=1.0\nbroken\n");
    std::string out;
    // The operation itself returned 0 here. The status of the failed read replaces it, and the
    // operation's response is dropped rather than sent beside the error.
    EXPECT_EQ(prepare("<StartView/>", out), KXA_ST_METADATA_FORMAT);
    EXPECT_NE(out.find("<Error status=\"20006\">"), std::string::npos) << out;
    EXPECT_EQ(out.find("StartViewResponse"), std::string::npos);
}

// A start whose client pipes cannot be made is no success: the agent would
// end at once, unreachable. The answer and the view log say why.
TEST_F(ViewHandler, AStartWhoseClientPipesCannotBeMadeSaysWhy) {
    // Others may enter the pipe directory: it is refused.
    ASSERT_EQ(mkdir(pipes.path().c_str(), 0755), 0);
    // The umask can take bits away from the mode given to mkdir, so the mode is set again to be
    // exactly 0755.
    ASSERT_EQ(chmod(pipes.path().c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(prepare("<MkView/>", out), 20010);  // a pipe was not created
    const std::string why = "The client pipes of the view cannot be made in \"" + pipes.path() + "\": ";
    EXPECT_NE(out.find("<Error status=\"20010\">" + why), std::string::npos) << out;
    EXPECT_EQ(out.find("MkViewResponse"), std::string::npos) << out;
    EXPECT_NE(kxagent_testing::read_file(root / "log/kxa.log").find(why), std::string::npos);
    ASSERT_EQ(chmod(pipes.path().c_str(), 0700), 0);
}

TEST_F(ViewHandler, SuccessWithoutAViewAndUnknownRequestsFail) {
    std::string out;
    requests.install = false;
    // The operation reports 0 but installs nothing, so the handler has no view to go on with and
    // turns the success into an error.
    EXPECT_EQ(prepare("<MkView/>", out), KXA_ST_NO_VIEW);
    EXPECT_NE(out.find("<Error status=\"20019\">"), std::string::npos);
    EXPECT_EQ(prepare("<Bogus/>", out), KXA_ST_BAD_REQUEST);
    EXPECT_NE(out.find("<Error status=\"20021\"><Bogus/></Error>"), std::string::npos);
}

TEST_F(ViewHandler, WithoutStartUpRequestsTheAnswerIsEmpty) {
    KXAgent_View_Handler::set_startup_requests(nullptr);
    std::string out;
    EXPECT_EQ(prepare("<StartView/>", out), KXA_ST_INTERNAL);
    // With no requests object there is nothing to build an error text from. The answer is still
    // framed: length 0, no text, then the closing "0".
    EXPECT_EQ(out, "0\n0\n");
}

TEST_F(ViewHandler, TheHandlerOwnsTheView) {
    KXAgent_View_Handler::set_view(KXAgent_View::new_from_storage(root.path()));
    delete handler;
    // Cleared so that TearDown does not delete the same handler twice.
    handler = nullptr;
    EXPECT_EQ(KXAgent_View_Handler::find_view(), nullptr);
    handler = KXAgent_View_Handler::get_instance(root / "next");
    EXPECT_NE(handler, nullptr) << "a new handler after the first is gone";
}

TEST(ViewHandlerLock, RequestMutexIsHeldUntilUnlocked) {
    KXAgent_View_Handler::lock_request();
    KXAgent_View_Handler::unlock_request();
    // The second round shows that the mutex can be taken again after an unlock.
    KXAgent_View_Handler::lock_request();
    KXAgent_View_Handler::unlock_request();
}

}  // namespace

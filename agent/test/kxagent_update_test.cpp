// The "Update" request without a server: what it reads from the document,
// what it answers offline, and the update log's header and trailer to the
// byte.
#include "agent/kxagent_update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/xml/tv_xml_parser.h"

using kxagent_op_testing::child_of;
using kxagent_op_testing::parse_error;
using kxagent_op_testing::root_of;
using kxagent_op_testing::run_request;
using kxagent_testing::read_file;
using kxagent_testing::split_lines;
using kxagent_testing::TempDir;

namespace {

// The operation with its fields open to the test.
class UpdateProbe : public KXAgent_Update {
public:
    // The base takes the raw text beside the parsed document, so both come from one string; the
    // parse error tests compare the status message with parse_error of that same text.
    explicit UpdateProbe(const std::string& request) : KXAgent_Update(request, parse(request)) {}

    // Static because it runs while the base is still being constructed, before there is an object
    // to call it on. The caller owns the returned document.
    static std::unique_ptr<TvXmlDoc> parse(const std::string& request) {
        TvXmlParser parser;
        return parser.parse_string(request);
    }

    using KXAgent_Update::m_cancelled;
    using KXAgent_Update::m_force;
    using KXAgent_Update::m_hijack_treatment;
    using KXAgent_Update::m_ondemand_scope;
    using KXAgent_Update::m_preserve_vob_times;
    using KXAgent_Update::m_resume;
    using KXAgent_Update::m_status;
    using KXAgent_Update::m_status_message;
    using KXAgent_Update::m_surgical;
    using KXAgent_Update::m_update_log;
    using KXAgent_Update::m_view;
};

// The children go in unescaped, so they must be well-formed XML themselves; an empty string gives
// an Update element without children.
std::string request(const std::string& inside) { return R"(<Update version="1" tx-id="9">)" + inside + "</Update>"; }

// With no update-flags element in the request, the on-demand scope is the one field checked here
// that starts at 1; the others are 0. Calling parse_request alone keeps the rest of the operation
// from running.
TEST(UpdateParse, WithoutFlagsTheDefaultsHold) {
    UpdateProbe op(request(""));
    op.parse_request();
    EXPECT_EQ(0, op.m_status);
    EXPECT_EQ(KXA_HIJACK_KEEP, op.m_hijack_treatment);
    EXPECT_EQ(0, op.m_preserve_vob_times);
    EXPECT_EQ(0, op.m_force);
    EXPECT_EQ(0, op.m_resume);
    EXPECT_EQ(1, op.m_ondemand_scope);
    EXPECT_EQ(0, op.m_surgical);
}

TEST(UpdateParse, FlagsAreTrueOnlyForTheExactWord) {
    // The treatments are numbered 0 for keep, 1 for overwrite and 2 for rename. In the fourth row
    // "TRUE", "yes" and "1" count as false and are no error; in the last row an empty treatment
    // reads as keep.
    const struct {
        const char* flags;
        int treatment, ptime, force, resume;
    } cases[] = {
        {R"(hijack-treatment="keep")", 0, 0, 0, 0},
        {R"(hijack-treatment="overwrite" ptime="true")", 1, 1, 0, 0},
        {R"(hijack-treatment="rename" force="true" resume="true")", 2, 0, 1, 1},
        {R"(ptime="TRUE" force="yes" resume="1")", 0, 0, 0, 0},
        {R"(hijack-treatment="")", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Puts the row's attributes into each failure message, since the expectations below are
        // the same lines for each row.
        SCOPED_TRACE(c.flags);
        UpdateProbe op(request(std::string("<update-flags ") + c.flags + "/>"));
        op.parse_request();
        EXPECT_EQ(0, op.m_status);
        EXPECT_EQ(c.treatment, op.m_hijack_treatment);
        EXPECT_EQ(c.ptime, op.m_preserve_vob_times);
        EXPECT_EQ(c.force, op.m_force);
        EXPECT_EQ(c.resume, op.m_resume);
    }
}

TEST(UpdateParse, AnUnknownHijackTreatmentIsAParseError) {
    // Differs from the accepted "keep" by one capital: the treatment is matched by case, and an
    // unknown word is refused, unlike a boolean flag, which falls back to false.
    const std::string text = request(R"(<update-flags hijack-treatment="Keep"/>)");
    UpdateProbe op(text);
    op.parse_request();
    EXPECT_EQ(KXA_ST_BAD_REQUEST, op.m_status);
    EXPECT_EQ(parse_error(text), op.m_status_message);
}

TEST(UpdateParse, SurgicalNeedsItsPathsAndSkipsEmptyOnes) {
    // The surgical flag without an update-paths element is refused, although the flag itself is
    // well formed.
    const std::string bare = request(R"(<update-flags surgical="true"/>)");
    UpdateProbe missing(bare);
    missing.parse_request();
    EXPECT_EQ(KXA_ST_BAD_REQUEST, missing.m_status);
    EXPECT_EQ(parse_error(bare), missing.m_status_message);

    // Three children give two paths: the empty one in the middle is dropped, the blank inside
    // "/vob/b c" is kept, and the order is that of the document.
    UpdateProbe op(request(R"(<update-flags surgical="true"/><update-paths><p>/vob/a</p><q></q>)"
                           R"(<p>/vob/b c</p></update-paths>)"));
    op.parse_request();
    EXPECT_EQ(0, op.m_status);
    EXPECT_EQ(1, op.m_surgical);
    EXPECT_EQ((std::vector<std::string>{"/vob/a", "/vob/b c"}), op.get_paths());
}

TEST(UpdateRequest, OfflineNothingIsQueuedAndNoLogIsMade) {
    // The online flag belongs to the process, not to an operation, so it is set here before the
    // request runs.
    KXAgent_Server::set_online(false);
    int status = 0;
    const std::string response = run_request(request(""), &status);
    EXPECT_EQ(KXA_ST_OFFLINE, status);
    EXPECT_EQ("Update", root_of(response));
    EXPECT_EQ("Client is disconnected from the server.\n", child_of(response, "status-message"));
    EXPECT_EQ("", child_of(response, "log-file"));
}

TEST(UpdateRequest, ABadRequestAnswersWithItsParseError) {
    int status = 0;
    // Same fault as in the parse test above, but sent through the whole request path: this checks
    // that the parse error also reaches the response's status-message element.
    const std::string text = request(R"(<update-flags hijack-treatment="drop"/>)");
    const std::string response = run_request(text, &status);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
    EXPECT_EQ(parse_error(text), child_of(response, "status-message"));
}

// The header and trailer, line by line; the fields that depend on the
// moment or the process are checked by their shape.
class UpdateLogBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        view_.reset(
            KXAgent_View::new_from_fields(storage_.path(), storage_.path() + "/cache", "", "vw", "", "", false));
        // A fatal failure in SetUp keeps the test body from running, so no probe is given a null
        // view.
        ASSERT_NE(view_, nullptr);
    }

    // Builds an operation that is ready to log without processing the request: the flags are
    // parsed, then the view and the log are put in by hand. The view stays owned by the fixture,
    // so a probe must not outlive the test; the log belongs to the operation.
    std::unique_ptr<UpdateProbe> probe(const std::string& flags) {
        auto op = std::make_unique<UpdateProbe>(request(flags));
        op->parse_request();
        op->m_view = view_.get();
        op->m_update_log = std::make_unique<KXAgent_Log_Update>(storage_.path());
        return op;
    }

    // The expected line as split_lines returns it: key_line's text with its newlines removed. It
    // serves for values such as user and host, which can't be written out here.
    static std::string key(const std::string& name, const std::string& value) {
        return KXAgent_Util::replace_all(KXAgent_Log_Update::key_line(name, value), "\n", "");
    }

    // Declared before the view, so it is destroyed after it: the view goes first, then the
    // directory it was built on.
    TempDir storage_;
    std::unique_ptr<KXAgent_View> view_;
};

TEST_F(UpdateLogBlocks, TheHeaderNamesTheRunsParameters) {
    auto op = probe(R"(<update-flags hijack-treatment="rename" ptime="true" force="true"/>)");
    op->log_start_update();
    const std::vector<std::string> lines = split_lines(read_file(op->get_update_log()->get_log_path()));
    // Fatal, because the checks below index up to lines[20]; a shorter log would otherwise be read
    // past its end.
    ASSERT_EQ(21u, lines.size());
    const std::string host = sysutl_myhostname();
    EXPECT_EQ("#", lines[0]);
    EXPECT_EQ("#Update log for Torvane automatic view", lines[1]);
    EXPECT_EQ("#Update session parameters:", lines[2]);
    EXPECT_EQ("#", lines[3]);
    EXPECT_EQ("FormatVersion:           5", lines[4]);
    EXPECT_EQ("AutomaticView:           " + storage_.path(), lines[5]);
    // The key is padded to 24 columns and followed by a blank, so the value begins at column 25. A
    // size above 30 therefore asks for at least six characters of time.
    EXPECT_EQ(0u, lines[6].find("StartTime:               ")) << lines[6];
    EXPECT_GT(lines[6].size(), 30u);
    EXPECT_EQ(key("ClientUserID:", KXAgent_Util::get_user_name() + "@" + host), lines[7]);
    // The values of this line and the next are left open; just the keys and their places are
    // checked.
    EXPECT_EQ(0u, lines[8].find("ServerUserID:")) << lines[8];
    EXPECT_EQ(0u, lines[9].find("Server:")) << lines[9];
    EXPECT_EQ("ProcessID:               " + std::to_string(getpid()), lines[10]);
    EXPECT_EQ("PreviewOnly:             FALSE", lines[11]);
    EXPECT_EQ("PreserveVOBTimes:        TRUE", lines[12]);
    // The rename treatment turns on both hijack lines: a renamed file is also one that gets
    // updated.
    EXPECT_EQ("UpdateHijackedFiles:     TRUE", lines[13]);
    EXPECT_EQ("RenameHijackedFiles:     TRUE", lines[14]);
    // A key of the full 24 columns keeps one blank before its value.
    EXPECT_EQ("ForceUpdateAllLoadRules: TRUE", lines[15]);
    EXPECT_EQ("Resume:                  FALSE", lines[16]);
    // The request does not mention the scope; TRUE comes from the default of 1 that parse_request
    // leaves.
    EXPECT_EQ("UpdateOnDemandScope:     TRUE", lines[17]);
    EXPECT_EQ("#", lines[18]);
    EXPECT_EQ("#Actions taken to update the view:", lines[19]);
    EXPECT_EQ("#", lines[20]);
}

TEST_F(UpdateLogBlocks, ASucceededTrailer) {
    // No flags and a status of 0 stand for a successful run. log_start_update is not called, so
    // the trailer begins at the first line of the file.
    auto op = probe("");
    op->log_end_update();
    const std::string text = read_file(op->get_update_log()->get_log_path());
    const std::vector<std::string> lines = split_lines(text);
    // At least six lines, not exactly six: the trailer may go on after the ones checked. The check
    // also ensures that text is not empty when its last character is read.
    ASSERT_GE(lines.size(), 6u) << text;
    EXPECT_EQ("#", lines[0]);
    EXPECT_EQ("#Update session status:", lines[1]);
    EXPECT_EQ("#", lines[2]);
    EXPECT_EQ(0u, lines[3].find("EndTime:                 ")) << lines[3];
    EXPECT_EQ("Status:                  Succeeded", lines[4]);
    // Follows the status directly: a successful update writes no ErrorStatus or ErrorMessage line
    // in between.
    EXPECT_EQ("Cancelled:               FALSE", lines[5]);
    EXPECT_EQ('\n', text.back());
}

TEST_F(UpdateLogBlocks, AFailedTrailerHasOneMessageLinePerLine) {
    auto op = probe("");
    op->m_status = KXA_ST_INTERNAL;
    // Holds an empty line and a final newline on purpose. Neither yields an ErrorMessage line, so
    // the message gives two lines and Cancelled moves from index 5 to index 8.
    op->m_status_message = "first line\n\nsecond line\n";
    op->log_end_update();
    const std::vector<std::string> lines = split_lines(read_file(op->get_update_log()->get_log_path()));
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ("Status:                  Failed", lines[4]);
    EXPECT_EQ("ErrorStatus:             20031", lines[5]);
    EXPECT_EQ("ErrorMessage:            first line", lines[6]);
    EXPECT_EQ("ErrorMessage:            second line", lines[7]);
    EXPECT_EQ("Cancelled:               FALSE", lines[8]);
}

TEST_F(UpdateLogBlocks, ABackgroundFailurePromotesOnlyASucceededUpdate) {
    auto op = probe("");
    // The operation's own status is still 0 here. By the time log_end_update returns, the
    // background code has become m_status, and the trailer reports it as a failure with its
    // number.
    op->set_background_status(KXA_ST_SERVER_FAILURE);
    op->log_end_update();
    EXPECT_EQ(KXA_ST_SERVER_FAILURE, op->m_status);
    const std::string text = read_file(op->get_update_log()->get_log_path());
    EXPECT_NE(std::string::npos, text.find("Status:                  Failed\n")) << text;
    EXPECT_NE(std::string::npos, text.find("ErrorStatus:             20049\n")) << text;

    // The opposite case: an operation that already failed keeps its own status, so the first cause
    // is not hidden by a later background failure.
    auto failed = probe("");
    failed->m_status = KXA_ST_INTERNAL;
    failed->set_background_status(KXA_ST_SERVER_FAILURE);
    failed->log_end_update();
    EXPECT_EQ(KXA_ST_INTERNAL, failed->m_status);
}

TEST_F(UpdateLogBlocks, ACopyWritesTheSameFileAndStartsNotCancelled) {
    // Treatment and background status are given values other than the defaults, so that a copy
    // which merely started afresh would be noticed.
    auto op = probe(R"(<update-flags hijack-treatment="overwrite" resume="true"/>)");
    op->m_cancelled = 1;
    op->set_background_status(7);
    // The copy is a plain KXAgent_Update, not a probe, so what it took over is read through the
    // public getters.
    KXAgent_Update copy(*op);
    ASSERT_NE(nullptr, copy.get_update_log());
    EXPECT_EQ(op->get_update_log()->get_log_path(), copy.get_update_log()->get_log_path());
    // Two log objects on one path: the operations share the file, not the object, so each can be
    // destroyed without taking the other's log away.
    EXPECT_NE(op->get_update_log(), copy.get_update_log());
    EXPECT_EQ(KXA_HIJACK_OVERWRITE, copy.get_hijack_treatment());
    EXPECT_EQ(7, copy.get_background_status());
    // The source does have a view, set by probe(); the copy starts without one.
    EXPECT_EQ(nullptr, copy.get_view_object());
}

// A restore's keeper waits for the background fetches the restore queued;
// an update that begins its stream meanwhile clears the waiting flag. The
// last fetch to end still wakes the keeper.
TEST(UpdateBackgroundFetches, TheLastOneToEndWakesAWaiterAfterAnUpdateBegan) {
    kxagent_testing::TempHome home;
    // Tracing has to be on before the keeper starts, because the test learns from the trace file
    // that the keeper is waiting.
    KXAgent_Trace::set_trace("*", 4);
    KXAgent_Trace::set_trace_file("tester", 78);
    // A living listener counts as one blocking request. It is held by a plain pointer so that the
    // test picks the moment it ends.
    auto* fetch = new KXAgent_Update_Cltxt_listener(nullptr);
    ASSERT_EQ(1, KXAgent_Update_Cltxt_listener::get_blocking_count());

    // The future allows a wait with a time limit; a bare join would hang the test if the wake-up
    // never came.
    std::promise<void> woken;
    std::future<void> done = woken.get_future();
    std::thread keeper([&woken] {
        KXAgent_Update_Cltxt_listener::wait_for_blocking_requests();
        woken.set_value();
    });
    // The waiter traces its wait holding the count's mutex, which the flag's
    // clearing needs: once the line is written, the clearing comes after the
    // waiter waits.
    ASSERT_TRUE(kxagent_testing::wait_until([] {
        return read_file(KXAgent_Trace::get_trace_path()).find("Waiting for blocking requests") != std::string::npos;
    }));
    KXAgent_Update_Cltxt_listener::clear_waiting();
    // Takes the count from 1 to 0 with the waiting flag already cleared, which is the case under
    // test: the wake-up must not depend on that flag.
    delete fetch;

    const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the waiter was not woken";
    if (!ended) {
        // Woken the way an update's end wakes it: the flag set, then the
        // count back to 0.
        KXAgent_Update_Cltxt_listener::wait_for_blocking_requests();
        // Takes the count to 1 and straight back to 0, so the keeper is released and the join
        // below can return even after a failure.
        delete new KXAgent_Update_Cltxt_listener(nullptr);
    }
    // Must come before the end of the test: the thread holds a reference to the promise on this
    // stack.
    keeper.join();
    EXPECT_EQ(0, KXAgent_Update_Cltxt_listener::get_blocking_count());
    // Trace settings are shared by the whole process, so they are switched off again for the tests
    // that follow.
    KXAgent_Trace::close_trace_file();
    KXAgent_Trace::set_trace(nullptr, 0);
}

}  // namespace

// The driver control library against the stand-in driver: shared handles,
// the rules of opening, commands and their traces.
#include "lib/tavo/tavo_ioctl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ks/msg/imsg.h"
#include "lib/tavo/tavo_wire.h"
#include "tools/tavod/tavod_harness.h"
#include "testing/message_capture.h"

namespace {

using orvel_testing::MessageCapture;
using tavod_harness::driver;

const char kNotAvailable[] = "The TAVO file system is not installed or not loaded";

// Asks the driver for its view-tag directory through an open handle.
tbs_status_t viewtag_dir(tavo_handle_t* h, int* error, std::string* text) {
    char buf[TAVO_VIEWTAG_DIR_BUF] = {};
    // The first descriptor offers the whole zeroed buffer with no text in it yet; the second is
    // empty, so only one path is asked for.
    tavo_viewtag_dir_t rec{{buf, 0, sizeof(buf)}, {nullptr, 0, 0}};
    // Starts at 1 so that a command that leaves the status unset fails the comparison with the
    // returned value.
    tbs_status_t status = 1;
    tbs_status_t result = tavo_cmd(h, error, &status, TAVO_CMD_GET_VIEWTAG_DIR, 0, nullptr, 0, 0, nullptr, 0, 0, &rec,
                                   TAVO_VIEWTAG_DIR_SIZE);
    EXPECT_EQ(result, status);
    *text = buf;
    return result;
}

TEST(TavoIoctl, OpensShareOneHandleUntilTheLastClose) {
    driver d;
    ASSERT_TRUE(d.ready());
    tbs_status_t st1 = -1, st2 = -1;
    // Both opens of one type return the same record, and each counts as a reference that needs its
    // own close.
    tavo_handle_t* h1 = tavo_view_root_open_type(AUVWROOT, &st1);
    tavo_handle_t* h2 = tavo_view_root_open_type(AUVWROOT, &st2);
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(st1, 0);
    EXPECT_EQ(st2, 0);
    EXPECT_EQ(h1->vrtype, AUVWROOT);
    EXPECT_EQ(tavo_view_root_close_type(AUVWROOT, h1), 0);
    EXPECT_NE(h1->fhandle, INVALID_HANDLE_VALUE);  // one reference left: still open
    int error;
    std::string text;
    EXPECT_EQ(viewtag_dir(h1, &error, &text), 0);
    EXPECT_EQ(text, "/view/auto");
    // No type is passed here, so the close has to find it from the record. As the last reference
    // it also closes the device.
    EXPECT_EQ(tavo_view_root_close_any(h2), 0);
    // The record is read after its last close, so it must outlive the device handle it holds.
    EXPECT_EQ(h1->fhandle, INVALID_HANDLE_VALUE);  // down to zero: closed

    // A later open opens the device again.
    tavo_handle_t* h3 = tavo_view_root_open(&st1);
    ASSERT_NE(h3, nullptr);
    EXPECT_EQ(h3->vrtype, DYVWROOT);
    EXPECT_EQ(viewtag_dir(h3, &error, &text), 0);
    EXPECT_EQ(text, "/view");
    EXPECT_EQ(tavo_view_root_close(h3), 0);
}

TEST(TavoIoctl, OrvelNoTavoTrueDisablesTheDriverAndLowerCaseDoesNot) {
    driver d;
    ASSERT_TRUE(d.ready());
    tbs_status_t status = 0;
    setenv("ORVEL_NO_TAVO", "TRUE", 1);
    EXPECT_EQ(tavo_view_root_open_type(DYVWROOT, &status), nullptr);
    EXPECT_EQ(status, 1003);
    EXPECT_EQ(tavo_view_root_open_any(&status, 1), nullptr);
    setenv("ORVEL_NO_TAVO", "true", 1);
    tavo_handle_t* h = tavo_view_root_open_type(DYVWROOT, &status);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tavo_view_root_close_type(DYVWROOT, h), 0);
    unsetenv("ORVEL_NO_TAVO");
}

TEST(TavoIoctl, RootTypeTwoFailsCleanly) {
    driver d;
    ASSERT_TRUE(d.ready());
    MessageCapture capture;
    tbs_status_t status = 0;
    EXPECT_EQ(tavo_view_root_open_type(2, &status), nullptr);
    EXPECT_EQ(status, 1003);
    // This open may print, so the capture at the end shows that a bad type is not reported as a
    // missing driver.
    EXPECT_EQ(tavo_view_root_open_sil_type(2, &status, 0), nullptr);
    EXPECT_EQ(status, 1003);
    EXPECT_EQ(tavo_view_root_open_type(-1, &status), nullptr);
    tavo_handle_t* h = tavo_view_root_open_type(AUVWROOT, &status);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tavo_view_root_close_type(2, h), 1072);
    // A refused close must not drop the reference: the proper close below still returns 0.
    EXPECT_EQ(tavo_view_root_close_type(DYVWROOT, h), 1072);  // another type's record
    EXPECT_EQ(tavo_view_root_close_any(nullptr), 1072);
    EXPECT_EQ(tavo_view_root_close_type(AUVWROOT, h), 0);
    EXPECT_EQ(capture.text().find(kNotAvailable), std::string::npos);
}

TEST(TavoIoctl, OnlyTheFirstFailureOfARunPrints) {
    tbs_status_t status = 0;
    // The runs are the process's: a success of each type ends what an
    // earlier case began.
    {
        driver d;
        ASSERT_TRUE(d.ready());
        // Failures are remembered per root type, so each type needs a successful open of its own
        // to start this case afresh.
        for (const int32_t type : {DYVWROOT, AUVWROOT}) {
            tavo_handle_t* h = tavo_view_root_open_type(type, &status);
            ASSERT_NE(h, nullptr) << type;
            tavo_view_root_close_type(type, h);
        }
    }
    tavod_harness::device_dir empty;  // no driver
    MessageCapture capture;
    EXPECT_EQ(tavo_view_root_open_sil_type(DYVWROOT, &status, 0), nullptr);
    EXPECT_EQ(status, 1003);
    std::string first = capture.text();
    EXPECT_NE(first.find(kNotAvailable), std::string::npos);
    EXPECT_NE(first.find(tbs_strerror(1003)), std::string::npos);
    capture.clear();
    EXPECT_EQ(tavo_view_root_open_sil_type(DYVWROOT, &status, 0), nullptr);
    EXPECT_EQ(capture.text(), "");
    // Silent opens print nothing, also at the first failure of a type.
    EXPECT_EQ(tavo_view_root_open_sil_type(AUVWROOT, &status, 1), nullptr);
    // Though silent, this failure also begins the run of its type, which the next check relies on.
    EXPECT_EQ(capture.text(), "");
    // Both types now fail in a run that has begun: open_any is quiet too.
    EXPECT_EQ(tavo_view_root_open_any(&status, 0), nullptr);
    EXPECT_EQ(capture.text(), "");

    // A success ends the run: the next failure prints again.
    {
        driver d;
        ASSERT_TRUE(d.ready());
        tavo_handle_t* h = tavo_view_root_open_type(DYVWROOT, &status);
        ASSERT_NE(h, nullptr);
        tavo_view_root_close_type(DYVWROOT, h);
    }
    // The driver left with the block above, and its successful open ended the run of this type, so
    // this failure is a first one again.
    EXPECT_EQ(tavo_view_root_open_sil_type(DYVWROOT, &status, 0), nullptr);
    EXPECT_NE(capture.text().find(kNotAvailable), std::string::npos);
}

TEST(TavoIoctl, OpenAnyFallsBackToTheAutomaticRoot) {
    driver d;
    ASSERT_TRUE(d.ready());
    // Device 0 belongs to DYVWROOT and device 1 to AUVWROOT. With device 0 off, open_any has to go
    // on to the other type and still report status 0.
    d.ok({"device", "0", "off"});
    tbs_status_t status = -1;
    tavo_handle_t* h = tavo_view_root_open_any(&status, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(h->vrtype, AUVWROOT);
    EXPECT_EQ(tavo_view_root_close_any(h), 0);
    d.ok({"device", "1", "off"});
    EXPECT_EQ(tavo_view_root_open_any(&status, 1), nullptr);
    EXPECT_EQ(status, 1003);
}

TEST(TavoIoctl, CommandsReportSystemErrorsAndStatuses) {
    driver d;
    ASSERT_TRUE(d.ready());
    tbs_status_t status;
    tavo_handle_t* h = tavo_view_root_open_type(AUVWROOT, &status);
    ASSERT_NE(h, nullptr);
    int error = -1;
    std::string text;
    // A system error and a driver status come back by different ways: a failed call puts errno in
    // error and TAVO_ST_CALL_FAILED in the status, while a call that the driver answered leaves
    // error 0 and passes the driver's status on.
    d.ok({"fault", "GET_VIEWTAG_DIR", "errno", "EACCES"});
    EXPECT_EQ(viewtag_dir(h, &error, &text), TAVO_ST_CALL_FAILED);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(text, "");

    d.ok({"fault", "*", "status", "1022"});
    EXPECT_EQ(viewtag_dir(h, &error, &text), 1022);
    EXPECT_EQ(error, 0);

    // The status fault set before does not reach this command: the answer is 1072, not 1022.
    // tavo_mcb_cmd hands its status back in the block.
    tavo_mcb_t block{99, 0, {}, {}, 0, nullptr, 0};
    tavo_mcb_cmd(h, &block, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(block.status, 1072);  // the driver knows no command 99

    d.ok({"fault", "*", "errno", "EINTR"});
    tavo_mcb_cmd(h, &block, &error);
    EXPECT_EQ(error, EINTR);
    EXPECT_EQ(block.status, TAVO_ST_CALL_FAILED);

    // A handle that is not an open record.
    tavo_handle_t stranger{INVALID_HANDLE_VALUE, AUVWROOT};
    EXPECT_EQ(viewtag_dir(&stranger, &error, &text), 1072);
    // h still points to the record after this close, so commands must notice that it is no longer
    // open.
    EXPECT_EQ(tavo_view_root_close_type(AUVWROOT, h), 0);
    EXPECT_EQ(viewtag_dir(h, &error, &text), 1072);  // closed
}

TEST(TavoIoctl, CommandsTraceTheirNames) {
    driver d;
    ASSERT_TRUE(d.ready());
    // Tracing is the process's: it is off again for the cases after this one.
    struct trace_on {
        trace_on() {
            imsg_set_trace_verbosity(3);
            imsg_set_trace_subsys("tavo");
        }
        ~trace_on() { imsg_set_trace_verbosity(0); }
    } trace;
    tbs_status_t status;
    tavo_handle_t* h = tavo_view_root_open_type(DYVWROOT, &status);
    ASSERT_NE(h, nullptr);
    // Declared after the open, so that the trace of the open itself is not in the text searched
    // below.
    MessageCapture capture;
    int error;
    // 0 and 65 lie just outside the command range and 64 is its upper end; the trace gives the
    // number along with the name, so an invalid command can still be told.
    for (uint32_t op : {0u, 65u, 58u, 64u}) {
        char path[] = "/p";
        tavo_cmd(h, &error, &status, op, 0, path, 2, 3, nullptr, 0, 0, nullptr, 0);
    }
    tavo_mcb_t block{61, 0, {}, {}, 0, nullptr, 0};
    tavo_mcb_cmd(h, &block, &error);
    std::string text = capture.text();
    EXPECT_NE(text.find("tavo_cmd called; cmd=(invalid) (0), pname=(/p, (null))"), std::string::npos) << text;
    EXPECT_NE(text.find("cmd=(invalid) (65)"), std::string::npos);
    EXPECT_NE(text.find("cmd=REG_GRPLIST_ORDER (58)"), std::string::npos);
    EXPECT_NE(text.find("cmd=DISABLE_PVIEW_STATS (64)"), std::string::npos);
    EXPECT_NE(text.find("tavo_mcb_cmd called; cmd=GRPLIST_READ (61), pname=((null), (null))"), std::string::npos);
    tavo_view_root_close_type(DYVWROOT, h);
    EXPECT_NE(capture.text().find("tavo_view_root_close_type called"), std::string::npos);
}

TEST(TavoIoctl, CommandNamesCoverOneToSixtyFour) {
    // 55 is within the range and has a name of its own, unlike the numbers outside it, which give
    // (invalid).
    const char* expected[][2] = {
        {"1", "GET_VIEWINFO"},  {"11", "GET_VIEWTAG_DIR"},     {"36", "MOUNT"},
        {"55", "(RETIRED)"},    {"59", "UNREG_GRPLIST_ORDER"}, {"60", "COMPUTE_CACHE_DEFAULTS"},
        {"62", "MKVIEWTAG_EX"}, {"63", "ENABLE_PVIEW_STATS"}};
    for (auto& e : expected) EXPECT_STREQ(tavo_cmd_name(static_cast<uint32_t>(atoi(e[0]))), e[1]);
    EXPECT_STREQ(tavo_cmd_name(0), "(invalid)");
    EXPECT_STREQ(tavo_cmd_name(65), "(invalid)");
    // As a signed number this would be -1, so the range check must be unsigned or test both ends.
    EXPECT_STREQ(tavo_cmd_name(0xFFFFFFFFu), "(invalid)");
}

TEST(TavoIoctl, VersionLineAndMessageTable) {
    // The function is not told the buffer's size, so the caller must provide enough room for the
    // line, its newline and the terminator.
    char line[128];
    tavo_version_string(line);
    EXPECT_STREQ(line, "rozevezezavu                      8.0.1.8 (Tue Sep 19 01:35:58 2017)\n");
    const imsg_msg_table_t* table = _tavo_tavo_msg_table_adr();
    EXPECT_STREQ(table->catalog, "tavo_lib");
    EXPECT_STREQ(table->module, "tavo");
    EXPECT_EQ(table->set, 1);
    EXPECT_EQ(table->count, 6);
    EXPECT_EQ(table->numbers[5], 6);
}

}  // namespace

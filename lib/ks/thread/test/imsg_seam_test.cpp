// The message layer's seam: the layer is installed before main in a program
// that links it, and without it the libraries below still print, trace
// nothing and name errors.
#include "lib/ks/thread/imsg_seam.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ks/msg/imsg.h"
#include "testing/message_capture.h"

namespace {

const char* const kTexts[] = {"first %s of %d\n", "second\n"};
const int16_t kNumbers[] = {1, 2};
// Callers pass an index counted from 0, not a number from kNumbers: index 0 gives the "first" text
// and index 1 gives "second".
const imsg_msg_table_t kTable = {"ks_lib", "ks/seamtest", 99, 2, kTexts, kNumbers};

// Takes the message layer out for the test's life and puts it back.
class WithoutTheLayer : public ::testing::Test {
protected:
    // Installing null takes the layer out and returns the one that was there, which TearDown needs
    // to put back for later tests in the process.
    void SetUp() override { layer_ = imsg_seam_install(nullptr); }
    void TearDown() override { imsg_seam_install(layer_); }

    const imsg_seam_t* layer_ = nullptr;
};

}  // namespace

TEST(ImsgSeam, TheLayerIsInstalledBeforeMainAndPrintsWithItsPrefix) {
    // The layer is read by swapping it out, so it must go back before the print below, or the text
    // would come out without its prefix.
    const imsg_seam_t* layer = imsg_seam_install(nullptr);
    ASSERT_NE(layer, nullptr);
    imsg_seam_install(layer);
    orvel_testing::MessageCapture capture;
    imsg_print(IMSG_KIND_ERROR, &kTable, 0, "text", 3);
    EXPECT_NE(capture.text().find("Error: first text of 3"), std::string::npos) << capture.text();
}

TEST_F(WithoutTheLayer, PrintsTheBuiltInTextOnTheKindsStream) {
    // The last two kinds, -1 and IMSG_KIND_COUNT, lie just outside the range and must print
    // nothing on either stream.
    const struct {
        int kind;
        bool on_stdout;
        bool on_stderr;
    } cases[] = {
        {IMSG_KIND_INFO, true, false},
        {IMSG_KIND_INFO2_NOPREFIX, true, false},
        {IMSG_KIND_WARNING, false, true},
        {IMSG_KIND_ERROR, false, true},
        {IMSG_KIND_TRACE_NOPREFIX, false, true},
        {IMSG_KIND_SUPPRESSED, false, false},
        {-1, false, false},
        {IMSG_KIND_COUNT, false, false},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        imsg_print(c.kind, &kTable, 0, "word", 7);
        // Both captures end before the checks, because gtest reports failures on stdout.
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.on_stdout ? "first word of 7\n" : "") << "kind " << c.kind;
        EXPECT_EQ(err, c.on_stderr ? "first word of 7\n" : "") << "kind " << c.kind;
    }
}

TEST_F(WithoutTheLayer, FormatsBadIndexesAndNullTablesQuietly) {
    testing::internal::CaptureStderr();
    // Index -1 marks a plain format string, so 5 fills its %d; with a table, 2 and -2 are out of
    // range and add nothing to the captured text.
    imsg_print(IMSG_KIND_ERROR, "plain %d\n", -1, 5);
    imsg_print_shared(IMSG_KIND_ERROR, "sub", &kTable, 1);
    imsg_print(IMSG_KIND_ERROR, &kTable, 2);
    imsg_print(IMSG_KIND_ERROR, &kTable, -2);
    imsg_print(IMSG_KIND_ERROR, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain 5\nsecond\n");
}

TEST_F(WithoutTheLayer, TracesNothingAndNamesErrorsAsTheRuntime) {
    // These settings ask for traces, so the zeros below come from the missing layer.
    setenv("TRACE_VERBOSITY", "5", 1);
    setenv("TRACE_SUBSYS", "*", 1);
    EXPECT_EQ(imsg_should_trace("ks/stg", 1), 0);
    EXPECT_EQ(imsg_get_desired_verbosity(), 0);
    // EINTR differs from ENOENT, so an errno overwritten by the lookup would show.
    errno = EINTR;
    EXPECT_STREQ(imsg_strerror(ENOENT), strerror(ENOENT));
    EXPECT_EQ(errno, EINTR);
}

// Whole files read and written: missing, empty, growing and unwritable files.
#include "lib/ks/file/strutl_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/message_capture.h"

namespace fs = std::filesystem;
using orvel_testing::MessageCapture;
using ::testing::HasSubstr;

namespace {

// Gives each test a fresh directory of its own, so files left by one test cannot decide the result
// of another.
class StrutlFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing Xs in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/strutl_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const char* name) { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(StrutlFile, ReadMissingEmptyAndWhole) {
    MessageCapture capture;
    // A last argument of 1 turns a missing file into an empty string, with nothing printed; the
    // result is still the caller's to free.
    char* r = strutl_read(STG_AREA_HEAP, path("none").c_str(), 0, 0, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    stg_free(r);
    EXPECT_EQ(capture.text(), "");

    EXPECT_EQ(strutl_read(STG_AREA_HEAP, path("none").c_str(), 0, 0, 0), nullptr);
    EXPECT_THAT(capture.text(), HasSubstr("Unable to open " + path("none") + ": No such file"));
    capture.clear();
    // The fourth argument silences the message only: the missing file still gives null.
    EXPECT_EQ(strutl_read(STG_AREA_HEAP, path("none").c_str(), 0, 1, 0), nullptr);
    EXPECT_EQ(capture.text(), "");

    std::ofstream(path("empty")).close();
    r = strutl_read(STG_AREA_HEAP, path("empty").c_str(), 0, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    stg_free(r);

    std::string text;
    // The lines add up to 28890 bytes, far beyond the 1024 the area is created with.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
    std::ofstream(path("big")) << text;
    stg_area_t area = stg_create_area(1024);
    r = strutl_read(area, path("big").c_str(), 1, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), text);
    // The text was read into the area and goes with it, so there is no stg_free here.
    stg_delete_area(&area);
}

TEST_F(StrutlFile, ReadStreamGrowsOrReportsAFullBuffer) {
    std::string text(20000, 'x');
    for (size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
    FILE* f = tmpfile();
    fputs(text.c_str(), f);
    rewind(f);
    char* r = strutl_read_fp(STG_AREA_HEAP, 0, f, 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), text);
    stg_free(r);

    // A fixed buffer smaller than the stream: what fits, and the flag.
    rewind(f);
    int grew = 0;
    // A size of 1000 counts the terminator, which leaves room for 999 characters of the 20000.
    r = strutl_read_fp(STG_AREA_HEAP, 1000, f, 0, &grew);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(grew, 1);
    EXPECT_EQ(std::string(r), text.substr(0, 999));
    stg_free(r);
    fclose(f);
}

TEST_F(StrutlFile, WriteReplacesAndReportsFailures) {
    MessageCapture capture;
    std::string p = path("out");
    // The old text is longer than the new one, so a write that failed to truncate would leave a
    // visible tail.
    std::ofstream(p) << "old contents that are longer";
    EXPECT_EQ(strutl_write("new\n", p.c_str(), 0, 0), 0);
    std::ifstream in(p);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "new\n");
    EXPECT_EQ(strutl_write(nullptr, p.c_str(), 0, 0), 0);

    EXPECT_EQ(strutl_write("x", path("no/such/dir").c_str(), 0, 0), 1);
    EXPECT_THAT(capture.text(), HasSubstr("Unable to open " + path("no/such/dir")));
    capture.clear();

    // The disk is full: the failure shows only when the buffer is flushed.
    EXPECT_EQ(strutl_write("short text", "/dev/full", 1, 0), 1);
    EXPECT_THAT(capture.text(), HasSubstr("Operation write, /dev/full: No space left on device"));
    capture.clear();
    // The last argument drops the message, but the return value still tells of the failure.
    EXPECT_EQ(strutl_write("short text", "/dev/full", 1, 1), 1);
    EXPECT_EQ(capture.text(), "");
}

}  // namespace

/*
 * Checks where nt_report_event puts a record and how that record looks. Each EventTest case gets a
 * fresh temporary tree: the environment names the registry directory, and a registry parameter
 * names the host-data directory that holds the log. The fixture leaves var/log uncreated, so cases
 * that need the log make it themselves and one case relies on its absence. Where the log cannot be
 * used, the cases capture stderr and look for the message there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntsysutl.h"
#include "lib/nt/ntutil.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A product whose host data lives in a fresh directory, named by the
// registry fixture.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/ntsysutl_event_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "registry");
        fs::create_directories(root_ / "hd/var");
        // Set before ntregy_set_param, so that the parameter goes into this case's own registry
        // directory.
        setenv("ORVEL_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_HOST_DATA, (root_ / "hd").c_str(), nullptr), 0);
        log_ = root_ / "hd/var/log/events.log";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string read_log() {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string program() {
        char exe[PATH_MAX];
        // readlink adds no terminator, so one byte is held back for it; a failure (-1) ends in an
        // empty string.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        exe[n > 0 ? n : 0] = '\0';
        return exe;
    }

    fs::path root_;
    fs::path log_;
};

}  // namespace

TEST_F(EventTest, EventsAppendToTheHostDataLog) {
    fs::create_directories(root_ / "hd/var/log");
    nt_report_event(NT_EVENT_WARNING, "Failed to create shmem subarea for sub-area with id %s\n", "{X}");
    nt_report_event(NT_EVENT_ERROR, "second %d", 2);

    std::string text = read_log();
    std::string head = program() + " (pid: " + std::to_string(getpid()) + ", tid: ";
    std::string user = "user=S-1-22-1-" + std::to_string(geteuid()) + " ";
    std::istringstream lines(text);
    std::string first, second, extra;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    // Two events must give exactly two lines, although the first message ends in a newline.
    EXPECT_FALSE(std::getline(lines, extra));
    EXPECT_THAT(first, HasSubstr(" UTC Torvane warning category=8 id=1024 " + user + head));
    // The message's own line end stays inside the one record.
    EXPECT_THAT(first, HasSubstr(") Failed to create shmem subarea for sub-area with id {X}\\n"));
    EXPECT_THAT(second, HasSubstr(" UTC Torvane error category=8 id=1024 " + user + head));
    EXPECT_THAT(second, HasSubstr(") second 2"));

    struct stat st {};
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventTest, TextIsCutAt1323Characters) {
    fs::create_directories(root_ / "hd/var/log");
    std::string big(5000, 'm');
    nt_report_event(NT_EVENT_INFORMATION, "%s", big.c_str());
    std::string line = read_log();
    size_t start = line.find(program());
    ASSERT_NE(start, std::string::npos);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The limit covers the program path, the pid and tid part and the message together, not the
    // message alone. The 1 taken off is the closing newline.
    EXPECT_EQ(line.size() - 1 - start, 1323u);
}

TEST_F(EventTest, UnopenableLogGoesToTheDebugTrace) {
    // var/log is missing: the event source cannot be opened.
    setenv("ORVEL_DEBUG_TRACE", "1", 1);
    ::testing::internal::CaptureStderr();
    nt_report_event(NT_EVENT_ERROR, "lost %s", "event");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("OpenEventLog(): 3"));
    EXPECT_THAT(err, HasSubstr(") lost event"));
    // The failed open must not create the missing directory or the file.
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(EventTest, WithoutHostDataTheEventGoesToTheDebugTrace) {
    // A program without the base library has no host-data directory.
    fs::create_directories(root_ / "hd/var/log");
    // The log directory exists in this case, so the missing procedure alone is what sends the
    // event to stderr.
    nt_set_hostdata_dir_proc(nullptr);
    setenv("ORVEL_DEBUG_TRACE", "1", 1);
    ::testing::internal::CaptureStderr();
    nt_report_event(NT_EVENT_ERROR, "kept %s", "somewhere");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(") kept somewhere"));
    EXPECT_FALSE(fs::exists(log_));
}

TEST(DaemonInit, OncePerProcess) {
    // The order counts: the first call has to return 1 and the second 0, within one process.
    EXPECT_EQ(nt_daemon_init(1), 1);
    EXPECT_EQ(nt_daemon_init(0), 0);
}

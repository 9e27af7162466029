// orvel_demo end to end: the program of bin/ run as a person runs it, with
// the driver, the fake remote server and kesto_agent it starts, checked by
// its exit status, what it prints and what it leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_update_log_format.h"
#include "tools/tavod/tavod_harness.h"

using tavod_harness::lines;
using tavod_harness::run_result;

namespace {

// Well above what a normal run needs; it only keeps a hanging demo from blocking the test.
constexpr auto k_timeout = std::chrono::seconds(120);

run_result run_demo(const std::vector<std::string>& args) {
    return tavod_harness::run("orvel_demo", args, "", k_timeout);
}

// The word after "<key> " on the first line that holds it ("" when none).
std::string word_after(const std::string& text, const std::string& key) {
    // The key includes all but the last of the blanks printed before the value, hence the trailing
    // blanks in some calls. The word ends at a space, comma or newline, so "driver devices in
    // /tmp/x, server" gives "/tmp/x".
    const size_t at = text.find(key + " ");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 1;
    return text.substr(start, text.find_first_of(" ,\n", start) - start);
}

// Compares whole lines, so the indent and the branch marks of the tree are checked too.
bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text))
        if (l == line) return true;
    return false;
}

// Runs the demo once without options and checks its status, step lines, tree and file contents,
// then that both temporary directories are gone.
TEST(OrvelDemo, EveryStepWorksAndNothingStaysBehind) {
    const run_result run = run_demo({});
    ASSERT_EQ(0, run.status) << run.out << run.err;
    EXPECT_EQ("", run.err);

    std::vector<std::string> steps = lines(run.out, "  ok ");
    // Eight steps of the chain and the final stop.
    EXPECT_EQ(9u, steps.size()) << run.out;
    EXPECT_TRUE(lines(run.out, "  FAIL").empty()) << run.out;
    // The sample has five files and three directories; with the VOB's root they make nine.
    EXPECT_NE(std::string::npos, run.out.find("update log: Status Succeeded, Cancelled FALSE; New 9 ")) << run.out;

    // The listing, as a tree of what the driver shows of the VOB.
    EXPECT_TRUE(has_line(run.out, "/view/auto/demo_view/sample")) << run.out;
    // The size is that of the text in the scenario: lines of 33, 48 and 50 characters and three
    // newlines make 134.
    EXPECT_TRUE(has_line(run.out, "|-- README.txt  (file, 134 bytes, mode 0644)")) << run.out;
    EXPECT_TRUE(has_line(run.out, "|-- doc/")) << run.out;
    EXPECT_TRUE(has_line(run.out, "`-- src/")) << run.out;
    EXPECT_TRUE(has_line(run.out, "    |-- lib/")) << run.out;
    EXPECT_TRUE(has_line(run.out, "    |   `-- greet.h  (file, 29 bytes, mode 0644)")) << run.out;
    EXPECT_TRUE(has_line(run.out, "    `-- main.c  (file, 66 bytes, mode 0644)")) << run.out;
    // A file's contents, read through the driver.
    EXPECT_TRUE(has_line(run.out, "    | Sample project of the orvel demo.")) << run.out;
    EXPECT_TRUE(has_line(run.out, "    | through the view agent and the file-system driver.")) << run.out;

    const std::string dir = word_after(run.out, "temporary directory");
    const std::string devices = word_after(run.out, "driver devices in");
    ASSERT_FALSE(dir.empty()) << run.out;
    ASSERT_FALSE(devices.empty()) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(std::filesystem::exists(devices));
}

// With --keep the paths printed at the end must still lead to readable files after the demo has
// exited. The test removes the directory itself at its end.
TEST(OrvelDemo, KeepKeepsTheViewStorageAndTheLogs) {
    const run_result run = run_demo({"--keep"});
    ASSERT_EQ(0, run.status) << run.out << run.err;
    const std::string storage = word_after(run.out, "  view storage  ");
    const std::string update_log = word_after(run.out, "  update log    ");
    const std::string server_log = word_after(run.out, "  server log    ");
    ASSERT_FALSE(storage.empty()) << run.out;
    EXPECT_NE(std::string::npos, tavod_harness::slurp(storage + "/log/kxa.log").find("Exiting, status = 0."));
    EXPECT_NE(std::string::npos, tavod_harness::slurp(update_log).find(KXA_ULOG_SUCCEEDED)) << update_log;
    EXPECT_NE(std::string::npos, tavod_harness::slurp(server_log).find("syncfetch_rpc")) << server_log;
    std::error_code ec;
    std::filesystem::remove_all(word_after(run.out, "temporary directory"), ec);
}

TEST(OrvelDemo, AFailedStepIsNamedAndEverythingIsRemoved) {
    // The demo looks for the fake server's program there and finds none.
    const std::string missing = "/nonexistent-orvel-demo-test";
    const char* old = getenv("FAKE_SERVER_BIN_DIR");
    // Copied at once, because the pointer from getenv() may no longer be valid after setenv();
    // later it is only compared with null.
    const std::string saved = old != nullptr ? old : "";
    setenv("FAKE_SERVER_BIN_DIR", missing.c_str(), 1);
    const run_result run = run_demo({});
    // The variable is restored before the checks, so a failure cannot pass the changed value on to
    // other tests.
    if (old != nullptr)
        setenv("FAKE_SERVER_BIN_DIR", saved.c_str(), 1);
    else
        unsetenv("FAKE_SERVER_BIN_DIR");

    EXPECT_EQ(1, run.status) << run.out << run.err;
    EXPECT_EQ(
        "orvel_demo: the step \"start the driver (tavod) and the fake remote server with the sample VOB\" "
        "failed: no program " +
            missing + "/fake_remote_server (build the programs first)\n",
        run.err);
    // Only the start step is reported: it fails before a harness exists, so there is no stop step
    // either.
    EXPECT_EQ(1u, lines(run.out, "  FAIL").size()) << run.out;
    EXPECT_TRUE(lines(run.out, "  ok ").empty()) << run.out;
    const std::string dir = word_after(run.out, "temporary directory");
    ASSERT_FALSE(dir.empty()) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// The option is refused before the demo prints its heading or makes a directory, so standard
// output stays empty.
TEST(OrvelDemo, AnUnknownOptionIsAUsageError) {
    const run_result run = run_demo({"--bogus"});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("orvel_demo: unknown option --bogus\nusage: orvel_demo [--keep]\n", run.err);
    EXPECT_EQ("", run.out);
}

}  // namespace

// The log destinations: event-log records, the log file and its header, and
// daemon output caught through the pipe. Each case runs in a process of its
// own (daemon mode lasts for the rest of the process).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/msg/imsg.h"
#include "lib/nt/ntutil.h"

namespace fs = std::filesystem;

namespace {

// Root of the temporary tree of the running case. It is a global because the hook function
// hostdata takes no context argument through which a fixture could pass it.
std::string g_root;

// Stands in for the host data directory. It joins the root, "var" and whichever names are not
// null, so "log" and "events.log" give the path that the fixture keeps in events. The caller's
// buffer must hold NT_HOSTDATA_BUF_SIZE bytes; a longer path is cut to fit.
char* hostdata(char* buf, const char* name1, const char* name2) {
    std::string p = g_root + "/var";
    if (name1 != nullptr) p += std::string("/") + name1;
    if (name2 != nullptr) p += std::string("/") + name2;
    snprintf(buf, NT_HOSTDATA_BUF_SIZE, "%s", p.c_str());
    return buf;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// content check.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty last line, and a last line without a newline still counts.
// "a\nb\n" gives two entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// Counts matches that do not overlap, since each search resumes after the previous match. The
// searched text must not be empty: the position would then stay put and the loop would not end.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/imsg_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_root = tmpl;
        fs::create_directories(g_root + "/var/log");
        nt_set_hostdata_dir_proc(hostdata);
        events = g_root + "/var/log/events.log";
    }
    void TearDown() override {
        // The hook goes first, so that no later lookup is sent into the tree being removed. The
        // error_code overload keeps a failed removal from throwing.
        nt_set_hostdata_dir_proc(nullptr);
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
    std::string events;
};

// The process id as the record's 4 data bytes show it.
std::string pid_data() {
    unsigned pid = static_cast<unsigned>(getpid());
    char hex[16];
    // Low byte first: pid 4660 (0x1234) gives " data=34120000".
    snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", pid & 0xff, (pid >> 8) & 0xff, (pid >> 16) & 0xff,
             (pid >> 24) & 0xff);
    return std::string(" data=") + hex;
}

TEST_F(LogTest, TwoLineErrorIsOneRecord) {
    EXPECT_EQ(imsg_start_log(), stderr);
    imsg_print(IMSG_KIND_ERROR, "first\nsecond\n", -1);
    imsg_print(IMSG_KIND_INFO, "plain\n", -1);
    imsg_end_log();
    std::vector<std::string> lines = lines_of(slurp(events));
    ASSERT_EQ(lines.size(), 2u) << slurp(events);
    EXPECT_NE(lines[0].find("Torvane error category=8 id=1024 user=S-"), std::string::npos) << lines[0];
    // The doubled backslashes match the visible characters \r\n, not control bytes. This is what
    // keeps a two-line message on one line of the file. The data follows "second" directly, so the
    // message's last newline is dropped.
    EXPECT_NE(lines[0].find("Error: first\\r\\nsecond" + pid_data()), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Torvane information category=8"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("plain" + pid_data()), std::string::npos) << lines[1];

    // Ended: output is back on the standard streams.
    testing::internal::CaptureStdout();
    imsg_print(IMSG_KIND_INFO, "after\n", -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after\n");
    EXPECT_EQ(lines_of(slurp(events)).size(), 2u);
}

TEST_F(LogTest, EventTypesByKind) {
    const struct {
        int kind;
        int type;
    } cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 2}, {5, 2}, {6, 1}, {7, 1}, {8, 4}, {9, 4}, {10, 1}};
    for (const auto& c : cases) EXPECT_EQ(imsg_nt_event_type(c.kind), c.type) << c.kind;
}

TEST_F(LogTest, LogFileIsCreatedThenAppendedAfterAHeader) {
    std::string path = g_root + "/app.log";
    ASSERT_NE(imsg_start_log_file(path.c_str()), nullptr);
    imsg_print(IMSG_KIND_INFO, "one\n", -1);
    imsg_end_log_file();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries, leaving read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_NE(imsg_start_log_file(path.c_str()), nullptr);
    imsg_print(IMSG_KIND_INFO, "two\n", -1);
    imsg_end_log_file();

    // Each start appends a header: a line of 67 asterisks, then the date,
    // host, pid and user line; the output follows it.
    std::string text = slurp(path);
    // The newline before the asterisks belongs to the header. Because of it a header starts on a
    // fresh line even if earlier output lacked a final newline, and a new file begins with an
    // empty line.
    std::string stars = "\n" + std::string(67, '*') + "\n";
    std::regex who("[^\n]+\\. host \"[^\"]*\", pid " + std::to_string(getpid()) + ", user \"[^\"]*\"\n");
    std::vector<std::string> parts;
    // Cuts the text into one part per header, from the end of its asterisk line to the next header
    // or the end of the file. With two headers, the first part is the first date line plus
    // "one\n".
    for (size_t at = text.find(stars); at != std::string::npos;) {
        size_t next = text.find(stars, at + stars.size());
        parts.push_back(
            text.substr(at + stars.size(), next == std::string::npos ? std::string::npos : next - at - stars.size()));
        at = next;
    }
    EXPECT_EQ(text.find(stars), 0u) << text;
    ASSERT_EQ(parts.size(), 2u) << text;
    const char* bodies[] = {"one\n", "two\n"};
    for (int i = 0; i < 2; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(parts[i], m, who)) << parts[i];
        // Position 0 together with an exact suffix leaves no room for stray text on either side of
        // the date line.
        EXPECT_EQ(m.position(0), 0);
        EXPECT_EQ(m.suffix().str(), bodies[i]);
    }
}

void to_capture(void* user, const char* text) { *static_cast<std::string*>(user) += text; }

TEST_F(LogTest, RedirectedKindsReachOnlyTheLogFile) {
    std::string captured;
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    // Every kind gets the capturing procedure, so a message that slips past the log file is seen
    // whatever its kind.
    for (auto& p : procs) p = to_capture;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, &captured);
    imsg_print(IMSG_KIND_ERROR, "before\n", -1);
    EXPECT_NE(captured.find("before"), std::string::npos);

    std::string path = g_root + "/redirected.log";
    imsg_start_log_file(path.c_str());
    imsg_print(IMSG_KIND_ERROR, "logged\n", -1);
    imsg_print(IMSG_KIND_INFO, "also logged\n", -1);
    imsg_end_log_file();
    // "also logged" contains "logged" too, so this one search covers both messages.
    EXPECT_EQ(captured.find("logged"), std::string::npos) << captured;
    std::string text = slurp(path);
    EXPECT_NE(text.find("Error: logged\n"), std::string::npos) << text;
    EXPECT_NE(text.find("also logged\n"), std::string::npos) << text;
}

TEST_F(LogTest, LogFileIsNotOpenedThroughALink) {
    std::string target = g_root + "/target";
    std::ofstream(target) << "kept\n";
    std::string link = g_root + "/link.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A refused file gives stderr as the return value, and later output goes there. The link's
    // target must keep its old content, with neither a header nor the message added.
    EXPECT_EQ(imsg_start_log_file(link.c_str()), stderr);
    testing::internal::CaptureStderr();
    imsg_print(IMSG_KIND_INFO, "elsewhere\n", -1);
    imsg_end_log_file();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("elsewhere"), std::string::npos);
    EXPECT_EQ(slurp(target), "kept\n");
}

TEST_F(LogTest, DaemonPrintfLinesAreWarningRecords) {
    ASSERT_EQ(imsg_init_daemon(), 0);
    EXPECT_EQ(imsg_am_daemon(), 1);
    EXPECT_EQ(imsg_init_daemon(), 0);  // once
    printf("from printf\n");
    // A line of nothing but blanks makes no record, which is why two warnings are expected below
    // and not more.
    printf("\n \t \n");
    fprintf(stderr, "from stderr\n");
    // Printed text reaches the log through the pipe, so the file may be read only once the pipe
    // has been drained.
    imsg_drain_pipes();
    std::string text = slurp(events);
    EXPECT_EQ(count(text, " warning category=8"), 2u) << text;
    EXPECT_NE(text.find("from printf" + pid_data()), std::string::npos) << text;
    EXPECT_NE(text.find("from stderr" + pid_data()), std::string::npos) << text;
    EXPECT_EQ(text.find("PIPEMARK"), std::string::npos) << text;
}

TEST_F(LogTest, DaemonFloodWhileOthersPrintLosesNothing) {
    std::string path = g_root + "/daemon.log";
    // The log file is started before daemon mode, so both the caught printf lines and the direct
    // messages end up in one file.
    imsg_start_log_file(path.c_str());
    ASSERT_EQ(imsg_init_daemon(), 0);
    // This makes 8192 lines, far more than a Linux pipe holds by default (64 KiB). The pipe must
    // therefore be emptied while the printing goes on, or the writer would block.
    constexpr int k_lines = 256 * 1024 / 32;  // 256 KiB of 32-byte lines
    constexpr int k_printers = 3;
    constexpr int k_messages = 200;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < k_lines; ++i) printf("printf line %06d ..............\n", i);
        fflush(stdout);
    });
    for (int t = 0; t < k_printers; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < k_messages; ++i) imsg_print(IMSG_KIND_WARNING, "message %d %d\n", -1, t, i);
        });
    }
    // All writers must be finished before the drain; a line printed after it could be missing from
    // the file.
    for (auto& th : threads) th.join();
    imsg_drain_pipes();
    imsg_end_log_file();
    std::string text = slurp(path);
    std::vector<int> seen(k_lines, 0);
    for (const std::string& line : lines_of(text)) {
        int n = -1;
        // Matches only at the start of a line, so a line glued to the end of another leaves its
        // slot at 0. "000123" is read as decimal 123, and the range check protects the index.
        if (sscanf(line.c_str(), "printf line %d", &n) == 1 && n >= 0 && n < k_lines) ++seen[n];
    }
    for (int i = 0; i < k_lines; ++i) ASSERT_EQ(seen[i], 1) << "line " << i;
    // Counting over the whole text also finds copies in the middle of a line, which the loop above
    // does not see.
    EXPECT_EQ(count(text, "printf line "), static_cast<size_t>(k_lines));
    EXPECT_EQ(count(text, "Warning: message "), static_cast<size_t>(k_printers * k_messages));
}

TEST_F(LogTest, DaemonWithoutStandardOutputWritesToTheNullDevice) {
    int saved = dup(1);
    // Text still buffered for the old standard output must leave before descriptor 1 is closed.
    fflush(stdout);
    close(1);
    EXPECT_EQ(imsg_init_qur(), 0);
    char target[64] = {};
    // readlink adds no terminator; the zeroed array and the byte held back provide it.
    ssize_t n = readlink("/proc/self/fd/1", target, sizeof(target) - 1);
    // Standard output is put back before the checks, so that a failure can still be reported.
    dup2(saved, 1);
    close(saved);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(target, "/dev/null");
    EXPECT_EQ(imsg_am_daemon(), 1);
}

TEST_F(LogTest, SuspendOutsideDaemonModeReports) {
    testing::internal::CaptureStderr();
    imsg_suspend_daemon_logging();
    imsg_resume_daemon_logging();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't suspend daemon logging, process not a daemon"), std::string::npos) << err;
    EXPECT_NE(err.find("Can't resume daemon logging, process not a daemon"), std::string::npos) << err;
}

}  // namespace

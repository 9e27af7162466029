#include "lib/agentcore/kxagent_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ks/sys/clp.h"
#include "lib/nt/ntregy.h"
#include "platform/eventlog.h"
#include "platform/logappend.h"
#include "platform/testing/platform_testing.h"

using kxagent_testing::exists;
using kxagent_testing::FileSizeLimit;
using kxagent_testing::read_file;
using kxagent_testing::split_lines;
using kxagent_testing::TempDir;
using kxagent_testing::TempHome;

namespace {

// "<TYPE>::Mon dd,yyyy hh:mm:ss.mmm::<pid>::" before the text.
std::string record_head(const char* type) {
    return std::string(type) + R"(::[A-Z][a-z]{2} \d\d,\d{4} \d\d:\d\d:\d\d\.\d{3}::)" + std::to_string(getpid()) +
           "::";
}

class KXAgentLogTest : public ::testing::Test {
protected:
    std::string log_path() const { return view_ / "log/kxa.log"; }
    TempDir view_;
};

TEST_F(KXAgentLogTest, NothingIsWrittenWhileTheGateIsClosed) {
    KXAgent_Log* log = KXAgent_Log::get_instance(view_.path());
    EXPECT_FALSE(KXAgent_Log::should_log());
    log->write_log(KXA_LOG_ERROR, "dropped %d\n", 1);
    log->write_log(KXA_LOG_INFO, _kxa_bin_bin_msg_table_adr(), KXA_BIN_EXITING, 3);
    EXPECT_FALSE(exists(view_ / "log"));
    KXAgent_Log::set_should_log(true);
    log->write_log(KXA_LOG_ERROR, "kept\n");
    EXPECT_TRUE(std::regex_match(read_file(log_path()), std::regex(record_head("ERROR") + "kept\n")));
}

TEST_F(KXAgentLogTest, RecordFormat) {
    KXAgent_Log::set_should_log(true);
    KXAgent_Log* log = KXAgent_Log::get_instance(view_.path());
    struct {
        int type;
        const char* name;
    } cases[] = {
        {KXA_LOG_INFO, "INFO"}, {KXA_LOG_WARN, "WARN"}, {KXA_LOG_ERROR, "ERROR"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
    std::string want;
    for (const auto& c : cases) {
        log->write_log(c.type, "text of %s\n", c.name);
        want += record_head(c.name) + "text of " + c.name + "\n";
    }
    // No line end is added to a text without one.
    log->write_log(KXA_LOG_INFO, "no end");
    want += record_head("INFO") + "no end";
    EXPECT_TRUE(std::regex_match(read_file(log_path()), std::regex(want))) << read_file(log_path());
    EXPECT_EQ(0600, kxagent_testing::file_mode(log_path()));
    EXPECT_EQ(0700, kxagent_testing::file_mode(view_ / "log"));
}

TEST_F(KXAgentLogTest, ProgramMessage) {
    KXAgent_Log::set_should_log(true);
    KXAgent_Log::get_instance(view_.path())
        ->write_log(KXA_LOG_INFO, _kxa_bin_bin_msg_table_adr(), KXA_BIN_EXITING, 20018);
    EXPECT_TRUE(
        std::regex_match(read_file(log_path()), std::regex(record_head("INFO") + R"(Exiting, status = 20018\.\n)")))
        << read_file(log_path());
}

TEST_F(KXAgentLogTest, MissingViewStorageDropsRecords) {
    KXAgent_Log::set_should_log(true);
    std::string gone = view_ / "not-made";
    KXAgent_Log::get_instance(gone)->write_log(KXA_LOG_ERROR, "lost\n");
    EXPECT_FALSE(exists(gone));
}

TEST_F(KXAgentLogTest, FirstDirectoryWins) {
    TempDir other;
    KXAgent_Log* first = KXAgent_Log::get_instance(view_.path());
    EXPECT_EQ(first, KXAgent_Log::get_instance(other.path()));
    EXPECT_EQ(view_ / "log", first->get_log_dir());
}

TEST_F(KXAgentLogTest, TheLogCanBeRemovedWhileTheAgentRuns) {
    KXAgent_Log::set_should_log(true);
    KXAgent_Log* log = KXAgent_Log::get_instance(view_.path());
    log->write_log(KXA_LOG_INFO, "first\n");
    ASSERT_EQ(0, unlink(log_path().c_str()));
    log->write_log(KXA_LOG_INFO, "second\n");
    EXPECT_TRUE(std::regex_match(read_file(log_path()), std::regex(record_head("INFO") + "second\n")));
}

// A record that the file system cuts short (here the file may not grow past
// a chosen size, as on a full disk) takes back what it wrote: the log never
// ends in a part of a record, and the next record starts a line.
TEST_F(KXAgentLogTest, ARecordCutShortTakesBackWhatItWrote) {
    KXAgent_Log::set_should_log(true);
    KXAgent_Log* log = KXAgent_Log::get_instance(view_.path());
    log->write_log(KXA_LOG_INFO, "first\n");
    const std::string before = read_file(log_path());
    for (const size_t room : {size_t{0}, size_t{1}, before.size() / 2, before.size() - 1}) {
        {
            FileSizeLimit limit(before.size() + room);
            log->write_log(KXA_LOG_ERROR, "lost\n");
        }
        EXPECT_EQ(read_file(log_path()), before) << room;
    }
    log->write_log(KXA_LOG_ERROR, "kept\n");
    EXPECT_TRUE(std::regex_match(read_file(log_path()),
                                 std::regex(record_head("INFO") + "first\n" + record_head("ERROR") + "kept\n")));
}

TEST_F(KXAgentLogTest, ConcurrentRecordsStayWhole) {
    KXAgent_Log::set_should_log(true);
    KXAgent_Log* log = KXAgent_Log::get_instance(view_.path());
    constexpr int k_threads = 16;
    constexpr int k_records = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([log, t] {
            std::string pad(50 + t * 20, static_cast<char>('a' + t));
            for (int r = 0; r < k_records; ++r) log->write_log(KXA_LOG_WARN, "T%d R%d %s\n", t, r, pad.c_str());
        });
    }
    for (auto& th : threads) th.join();
    std::regex record(record_head("WARN") + R"(T(\d+) R(\d+) ([a-z]+))");
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : split_lines(read_file(log_path()))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::string(50 + t * 20, static_cast<char>('a' + t)), m[3].str());
        EXPECT_TRUE(seen.insert({t, std::stoi(m[2])}).second) << line;
    }
    EXPECT_EQ(static_cast<size_t>(k_threads * k_records), seen.size());
}

// The files that writers of several threads and processes append to, each
// written through its own writer: the view log (a second agent started on a
// running view logs its start and its exit there), an update log, the trace,
// the event log and the host's command history.
class SharedLogs : public KXAgentLogTest {
protected:
    // tmpfs refuses room past the file-size limit before anything is written
    // (ext4 applies the limit to the write alone): there no write is cut.
    void SetUp() override {
        const std::string probe = view_ / "probe";
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        int refused = 0;
        {
            FileSizeLimit limit(16);
            refused = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) != 0 && errno == EFBIG;
        }
        close(fd);
        unlink(probe.c_str());
        if (refused) GTEST_SKIP() << "the file-size limit cuts no write on this file system";
    }

    struct Writer {
        const char* name;
        // Makes the writer ready; its file's path.
        std::function<std::string()> open;
        std::function<void(const std::string& text)> write;
    };

    std::vector<Writer> writers() {
        return {
            {"view log",
             [this] {
                 KXAgent_Log::set_should_log(true);
                 return log_path();
             },
             [this](const std::string& text) {
                 KXAgent_Log::get_instance(view_.path())->write_log(KXA_LOG_INFO, "%s", text.c_str());
             }},
            {"update log", [this] { return update_log_.get_log_path(); },
             [this](const std::string& text) { update_log_.write_log(0, text); }},
            {"trace",
             [] {
                 KXAgent_Trace::set_trace_file("tester", 4242);
                 return KXAgent_Trace::get_trace_path();
             },
             [](const std::string& text) { KXAgent_Trace::write_raw(text.c_str()); }},
            {"event log",
             [this] {
                 const std::string path = view_ / "events.log";
                 eventlog_set_file(path.c_str());
                 return path;
             },
             [](const std::string& text) {
                 HANDLE source = RegisterEventSourceA(nullptr, "test");
                 const char* strings[] = {text.c_str()};
                 ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
                 DeregisterEventSource(source);
             }},
            {"command history",
             [this] {
                 for (const char* sub : {"hd", "hd/var", "hd/var/log", "hd/var/config"})
                     mkdir((view_ / sub).c_str(), 0700);
                 setenv("ORVEL_REGISTRY_DIR", (view_ / "registry").c_str(), 1);
                 mkdir((view_ / "registry").c_str(), 0700);
                 ntregy_set_param(NTREGY_PARAM_HOST_DATA, (view_ / "hd").c_str(), nullptr);
                 kxagent_testing::write_file(view_ / "hd/var/config/collect_history", "");
                 return view_ / "hd/var/log/torvane_history";
             },
             [](const std::string& text) {
                 char* argv[] = {const_cast<char*>(text.c_str()), nullptr};
                 clp_log_cl_args("tool", 1, argv);
             }},
        };
    }

    // Makes the writer ready and writes a first line: the file's text.
    static std::string first_line(const Writer& writer) {
        g_other_path = writer.open();
        writer.write("first\n");
        return read_file(g_other_path);
    }

    // Whether a process waits for a lock on the file (/proc/locks marks a
    // waiter "->").
    static bool lock_awaited(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return false;
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        for (const std::string& line : split_lines(read_file("/proc/locks")))
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
        return false;
    }

    // Another process's writer of the same file: it opens the file itself,
    // as every writer does, and appends one line.
    static void other_writer(int) {
        const pid_t child = fork();
        if (child == 0) {
            struct rlimit unlimited {};
            getrlimit(RLIMIT_FSIZE, &unlimited);
            unlimited.rlim_cur = unlimited.rlim_max;
            setrlimit(RLIMIT_FSIZE, &unlimited);
            const int fd = open(g_other_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            _exit(fd >= 0 && logappend_write(fd, k_other_line, 0) == 0 ? 0 : 1);
        }
        g_other = child;
        // Until its line is in, or it waits for the lock the cut write holds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && !lock_awaited(g_other_path)) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                g_other = -1;
                g_other_status = status;
                return;
            }
            usleep(1000);
        }
    }

    // Another thread's writer of the same file, through the writer under
    // test, which appends one line; the cut write waits until the line is in
    // (the file let it through) or for long enough that it would be.
    static void other_thread(int) {
        struct rlimit unlimited {};
        getrlimit(RLIMIT_FSIZE, &unlimited);
        unlimited.rlim_cur = unlimited.rlim_max;
        setrlimit(RLIMIT_FSIZE, &unlimited);
        g_other_thread = std::thread([] { g_other_write(std::string(k_thread_text) + "\n"); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < deadline &&
               read_file(g_other_path).find(k_thread_text) == std::string::npos)
            usleep(1000);
    }

    static constexpr char k_other_line[] = "another process's whole line\n";
    static constexpr char k_thread_text[] = "another thread's whole line";
    static inline std::function<void(const std::string& text)> g_other_write;
    static inline std::thread g_other_thread;
    static inline std::string g_other_path;
    static inline pid_t g_other = -1;
    static inline int g_other_status = -1;
    TempHome home_;
    KXAgent_Log_Update update_log_{view_.path()};
};

// A write of one writer cut short (the file may not grow past a chosen size,
// as on a full disk) while another process appends to the file: what the
// first takes back is its own text only, and the other's line stays whole
// after the lines before. Two open file descriptions of one file are what
// the kernel's append and lock know of; the other writer is a process.
TEST_F(SharedLogs, ACutWriteTakesBackNothingAnotherProcessAppended) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const std::string before = first_line(writer);
        ASSERT_FALSE(before.empty());
        g_other = -1;
        g_other_status = -1;
        logappend_set_cut_hook_for_test(other_writer);
        {
            FileSizeLimit limit(before.size() + 8);
            writer.write(std::string(200, 'x') + "\n");
        }
        logappend_set_cut_hook_for_test(nullptr);
        if (g_other > 0) {
            ASSERT_EQ(g_other, waitpid(g_other, &g_other_status, 0));
        }
        EXPECT_TRUE(WIFEXITED(g_other_status) && WEXITSTATUS(g_other_status) == 0) << g_other_status;
        EXPECT_EQ(before + k_other_line, read_file(g_other_path));
    }
}

// The same with another thread of this process in place of the process:
// the logs that only this process appends to (an update log, the trace)
// take no lock on the file for an append, and their writers' threads take
// turns. The other thread appends through the writer under test once the
// file-size limit is lifted; it must wait until the cut write is taken back.
TEST_F(SharedLogs, ACutWriteTakesBackNothingAnotherThreadAppended) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const std::string before = first_line(writer);
        ASSERT_FALSE(before.empty());
        g_other_write = writer.write;
        logappend_set_cut_hook_for_test(other_thread);
        {
            FileSizeLimit limit(before.size() + 8);
            writer.write(std::string(200, 'x') + "\n");
        }
        logappend_set_cut_hook_for_test(nullptr);
        ASSERT_TRUE(g_other_thread.joinable());
        g_other_thread.join();
        // The other line as its writer makes a record of it, after the lines
        // before and nothing of the cut write.
        const std::string after = read_file(g_other_path);
        ASSERT_EQ(before, after.substr(0, before.size()));
        EXPECT_NE(std::string::npos, after.find(k_thread_text, before.size())) << after;
        EXPECT_EQ(std::string::npos, after.find("xxxxxxxx", before.size())) << after;
    }
}

// Derived logs (update and restore logs) write into the base's stream.
class Test_Log : public KXAgent_Log_Base {
public:
    explicit Test_Log(const std::string& dir) : KXAgent_Log_Base(dir) { log_path_ = log_dir_ + "/update.updt"; }
    void put(const std::string& text) {
        open_log_file();
        out_ << text;
        close_log_file();
    }
};

TEST_F(KXAgentLogTest, DerivedLogsUseTheBaseStream) {
    Test_Log log(view_.path());
    log.write_log(KXA_LOG_INFO, "the base writes nothing\n");
    log.put("line 1\n");
    log.put("line 2\n");
    EXPECT_EQ("line 1\nline 2\n", read_file(view_ / "log/update.updt"));
    EXPECT_EQ(0600, kxagent_testing::file_mode(view_ / "log/update.updt"));
}

TEST(KXAgentMessageTablesTest, Tables) {
    const imsg_msg_table_t* bin = _kxa_bin_bin_msg_table_adr();
    EXPECT_STREQ("bin_kesto_agent", bin->catalog);
    EXPECT_STREQ("kxa_bin", bin->module);
    EXPECT_EQ(1, bin->set);
    ASSERT_EQ(6, bin->count);
    EXPECT_STREQ("Using view \"%s\", on host \"%s\".\n", bin->texts[0]);
    EXPECT_STREQ("Interrupted...exiting.\n", bin->texts[5]);
    for (int i = 0; i < bin->count; ++i) EXPECT_EQ(i + 1, bin->numbers[i]);

    const imsg_msg_table_t* lib = _kxa_lib_lib_msg_table_adr();
    EXPECT_STREQ("lib_kesto_agent", lib->catalog);
    EXPECT_STREQ("kxa_lib", lib->module);
    EXPECT_EQ(111, lib->set);
    ASSERT_EQ(143, lib->count);
    std::set<int> missing = {49, 70, 71, 72, 81, 96};
    int number = 0;
    for (int i = 0; i < lib->count; ++i) {
        do ++number;
        while (missing.count(number));
        EXPECT_EQ(number, lib->numbers[i]) << i;
    }
    EXPECT_EQ(149, number);
    struct {
        int index;
        const char* text;
    } texts[] = {
        {0, "Error \"%d\" creating view storage directory \"%s\".\n"},
        {14, "View information not found."},
        {48, "placeholder for message of set load rules fails TBD"},
        {74, "kesto_agent is shutting down; no new requests can be processed.\n"},
        {119, "Invalid use of \"..\" in load rule \"%s\".\n"},
        {122, "Comments are not supported in load rules for automatic views.\n"},
    };
    for (const auto& t : texts) EXPECT_STREQ(t.text, lib->texts[t.index]) << t.index;
}

// The names of kxa_lib's indexes give their texts: the ones that two files
// once declared under one local name, and both ends of the table.
TEST(KXAgentMessageTablesTest, IndexNamesGiveTheirTexts) {
    const imsg_msg_table_t* lib = _kxa_lib_lib_msg_table_adr();
    ASSERT_EQ(KXA_LIB_MSG_COUNT, lib->count);
    struct {
        int index;
        const char* text;
    } texts[] = {
        {KXA_LIB_STORAGE_CREATE, "Error \"%d\" creating view storage directory \"%s\".\n"},
        {KXA_LIB_NOT_MOUNTED, "%s is not currently mounted.\n"},
        {KXA_LIB_HIJACK_FAILED, "Unable to hijack \"%s\": %s.\n"},
        {KXA_LIB_HIJACK_UNHANDLED, "Can't handle hijack for %s (parent %s): %s.\n"},
        {KXA_LIB_STREAM_NOT_MOUNTED, "The update stream names \"%s\", which is in no mounted VOB: refused.\n"},
        {KXA_LIB_NO_PIPES, "The client pipes of the view cannot be made in \"%s\": %s\n"},
        {KXA_LIB_STREAM_LONG_NAME,
         "The update stream names \"%s\", which holds a name longer than %d bytes: refused.\n"},
        {KXA_LIB_CLIENT_STALLED,
         "Client %s has not read a response for %d seconds while its requests wait: it is ended (%d).\n"},
        {KXA_LIB_FILE_LONG_NAME, "\"%s\" names \"%s\", which holds a name longer than %d bytes: refused.\n"},
        {KXA_LIB_MORE_FAILED, "%d more objects failed with status %d.\n"},
    };
    for (const auto& t : texts) EXPECT_STREQ(t.text, lib->texts[t.index]) << t.index;
}

}  // namespace

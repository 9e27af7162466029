// Crash dumps: a program that dies of a fault leaves a dump and still ends by
// its signal; dumps on request; the settings that turn dumps off.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntsysutl.h"
#include "platform/testing/platform_testing.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks crash dumps from outside the process that writes them: the fixture builds a product tree
// in a temporary directory, stores settings in a registry there, and starts a separate worker that
// inherits the registry's place through the environment. The worker's wait status tells how it
// died, and its process id, kept by the fixture, leads to the dump, whose text is then searched.
// Settings therefore have to be written before the run they are meant for. The sweep of failing
// steps and the parent lookup call the library in the test process itself.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A product of its own: registry, host data (hd/var/log) and home (home/bin).
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/ntdump_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "registry");
        fs::create_directories(log_dir());
        fs::create_directories(root_ / "home/bin");
        // Set before the first ntregy_set_param, so that the settings land in this test's
        // registry; the worker gets the same variable through fork and execv.
        setenv("ORVEL_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_HOST_DATA, (root_ / "hd").c_str(), nullptr), 0);
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_PRODUCT_HOME, (root_ / "home").c_str(), nullptr), 0);
        // A product group the worker finds, so that it starts without a warning.
        if (const struct group* g = getgrgid(getegid())) {
            ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, g->gr_name, nullptr), 0);
        }
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload does not throw, and an empty root_, left by a SetUp that failed
        // early, removes nothing.
        fs::remove_all(root_, ec);
    }
    fs::path log_dir() const { return root_ / "hd/var/log"; }

    // Runs the worker; its wait status.
    int run(const std::vector<std::string>& args) {
        // The id is kept in pid_ after the child has ended, because the dump's file name and text
        // contain it. The next run overwrites it, so a test that needs it must use it before
        // running the worker again.
        pid_ = fork();
        if (pid_ == 0) {
            // argv[0] is the worker's own path, so args[0] arrives as argv[1], the mode. The
            // pointers borrow from args, which outlives the execv call.
            std::vector<char*> argv{const_cast<char*>(ORVEL_DUMP_WORKER)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ORVEL_DUMP_WORKER, argv.data());
            // _exit leaves without running the test program's exit handlers in the child. The
            // status then reads as an ordinary exit with 127, which is neither 0 nor a death by
            // signal, so the calling test fails.
            _exit(127);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // This is the raw wait status, not the exit code: a plain exit with 0 gives 0, but an exit
        // with 5 gives 0x500. Comparing with 0 is therefore enough for success, and signals go
        // through killed_by.
        return status;
    }
    // The dump files anywhere below the host data.
    std::vector<fs::path> dumps() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::recursive_directory_iterator(root_ / "hd"))
            if (e.path().extension() == ".dmp") found.push_back(e.path());
        return found;
    }

    fs::path root_;
    pid_t pid_ = -1;
};

// WTERMSIG means something only when WIFSIGNALED holds, so the order matters. A process that
// merely exits with a code such as 139 does not count as killed.
bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

TEST_F(DumpTest, AFaultLeavesADumpAndTheProcessStillEndsByItsSignal) {
    for (const char* mode : {"segv", "daemon"}) {
        SCOPED_TRACE(mode);
        const int status = run({mode});
        EXPECT_TRUE(killed_by(status, SIGSEGV)) << std::hex << status;
        const fs::path dump = log_dir() / ("worker." + std::to_string(pid_) + ".dmp");
        ASSERT_TRUE(fs::is_regular_file(dump));
        struct stat st {};
        ASSERT_EQ(stat(dump.c_str(), &st), 0);
        // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly
        // read and write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::string text = read_file(dump);
        EXPECT_THAT(text, HasSubstr("comment: Unhandled exception was caught!\n"));
        EXPECT_THAT(text, HasSubstr("process: " + std::to_string(pid_) + "\n"));
        // No dump type is stored in this test, so this is the value recorded without the setting;
        // the next test stores one and sees it in the same line.
        EXPECT_THAT(text, HasSubstr("dump type: 0x127\n"));
        EXPECT_THAT(text, HasSubstr("exception: code 0xc0000005 "));
        EXPECT_THAT(text, HasSubstr("signal: 11 (SIGSEGV) code "));
        EXPECT_THAT(text, HasSubstr("\nregisters:\n  r8="));
        // A line a frame, ending in its address, named by its file where it
        // can be (the C library's at least).
        EXPECT_TRUE(std::regex_search(text, std::regex("\nbacktrace:\n([^\n]*\\[0x[0-9a-f]+\\]\n)+maps:\n")));
        EXPECT_THAT(text, HasSubstr("libc.so.6("));
        EXPECT_THAT(text, HasSubstr("[stack]"));
        // Shown only after a failure, and before the dump is removed below, since nothing else
        // would keep its text.
        if (::testing::Test::HasFailure()) std::cerr << text;
        fs::remove(dump);
    }
}

TEST_F(DumpTest, TheDumpTypeSettingIsRecorded) {
    const uint32_t type = 0x2;
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_MINI_DUMP_TYPE, &type, nullptr), 0);
    EXPECT_TRUE(killed_by(run({"segv"}), SIGSEGV));
    const fs::path dump = log_dir() / ("worker." + std::to_string(pid_) + ".dmp");
    EXPECT_THAT(read_file(dump), HasSubstr("dump type: 0x2\n"));
}

TEST_F(DumpTest, TheFatalExceptionWritesOneDump) {
    EXPECT_TRUE(killed_by(run({"abort"}), SIGABRT));
    // The abort that ends the raise is a fault of its own: it must not
    // replace the dump of the exception.
    const std::vector<fs::path> found = dumps();
    // An assertion that stops the test here, because found[0] does not exist when no dump was
    // written.
    ASSERT_EQ(found.size(), 1u);
    const std::string text = read_file(found[0]);
    EXPECT_THAT(text, HasSubstr("exception: code 0xccccdead "));
    EXPECT_THAT(text, HasSubstr("signal: none\n"));
    EXPECT_THAT(text, HasSubstr("registers:\n  r8="));
}

TEST_F(DumpTest, DumpsStayOffWithoutTheirSettingOrDirectories) {
    struct row {
        const char* label;
        bool disable;
        const char* missing;
    } rows[] = {
        {"DisableMiniDump 1", true, nullptr}, {"no var/log", false, "hd/var/log"}, {"no bin", false, "home/bin"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Written in each row, 0 included, so that the 1 of the first row does not stay in the
        // registry and hide what a missing directory does.
        const uint32_t disable = r.disable ? 1 : 0;
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_DISABLE_MINI_DUMP, &disable, nullptr), 0);
        if (r.missing != nullptr) fs::remove_all(root_ / r.missing);
        EXPECT_TRUE(killed_by(run({"segv"}), SIGSEGV));
        EXPECT_TRUE(killed_by(run({"abort"}), SIGABRT));
        // The worker exits with 0 when nt_write_minidump returns null, so a request made while
        // dumps are off counts as done, not as an error.
        EXPECT_EQ(run({"minidump", "asked"}), 0);
        // The target lies in hd/var, which exists in each row, so the missing file is due to dumps
        // being off and not to a path that cannot be created.
        EXPECT_EQ(run({"gendump", (root_ / "hd/var/asked.dmp").string(), "asked"}), 0);
        EXPECT_TRUE(dumps().empty());
        // Puts back whatever the row removed; directories that already exist are no error to
        // create_directories.
        fs::create_directories(log_dir());
        fs::create_directories(root_ / "home/bin");
    }
    // DisableMiniDump 0 is no reason to stay off.
    const uint32_t off = 0;
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_DISABLE_MINI_DUMP, &off, nullptr), 0);
    EXPECT_TRUE(killed_by(run({"segv"}), SIGSEGV));
    EXPECT_EQ(dumps().size(), 1u);
}

TEST_F(DumpTest, ADumpOnRequestAddsTheTickCount) {
    ASSERT_EQ(run({"minidump", "looked at"}), 0);
    const std::vector<fs::path> found = dumps();
    ASSERT_EQ(found.size(), 1u);
    // The extra number keeps a requested dump apart from the plain worker.PID.dmp that a fault
    // leaves.
    const std::regex name("worker\\." + std::to_string(pid_) + "\\.[0-9]+\\.dmp");
    EXPECT_TRUE(std::regex_match(found[0].filename().string(), name)) << found[0];
    const std::string text = read_file(found[0]);
    EXPECT_THAT(text, HasSubstr("comment: looked at\n"));
    EXPECT_THAT(text, HasSubstr("exception: code 0xccccdead "));
    // The words of "MiniDump" and a zero word.
    EXPECT_THAT(text, HasSubstr("parameters: 0x696e694d 0x706d7544 0x0\n"));
}

TEST_F(DumpTest, GendumpWritesItsEvent) {
    const fs::path file = root_ / "hd/var/asked.dmp";
    ASSERT_EQ(run({"gendump", file.string(), "by hand"}), 0);
    EXPECT_THAT(read_file(file), HasSubstr("comment: by hand\nprogram: "));
    EXPECT_THAT(read_file(file), HasSubstr("exception: none\n"));
    const std::string events = read_file(log_dir() / "events.log");
    EXPECT_THAT(events, HasSubstr(" UTC Torvane error "));
    EXPECT_THAT(events, HasSubstr(") nt_gendump(\"" + file.string() + "\"): by hand\n"));
}

TEST_F(DumpTest, ALinkAtTheDumpPathIsNotFollowed) {
    const fs::path target = root_ / "precious";
    std::ofstream(target) << "keep me\n";
    // Deliberately unlike the 0600 of a dump, so that a mode change made through the link would
    // show below.
    fs::permissions(target, fs::perms(0644));
    const fs::path file = root_ / "hd/var/linked.dmp";
    fs::create_symlink(target, file);
    ASSERT_EQ(run({"gendump", file.string(), "through a link"}), 0);
    EXPECT_EQ(read_file(target), "keep me\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
    // is_symlink looks at the name itself. The link must have given way to a regular file,
    // otherwise the reads below would go through it to the target.
    ASSERT_FALSE(fs::is_symlink(file));
    EXPECT_THAT(read_file(file), HasSubstr("comment: through a link\n"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each step of a dump's replacement failing in turn, every write among them
// (the backtrace's and the memory map's too), in this process: the dump is
// not reported (no event), and the file at its name is the earlier one whole
// or the new dump whole.
TEST_F(DumpTest, EveryFailedStepOfADumpIsReportedByNoEvent) {
    const fs::path file = root_ / "hd/var/swept.dmp";
    const fs::path events = log_dir() / "events.log";
    // The members are filled by position: the path, the step that puts the earlier dump in place,
    // the attempt, which returns whether the dump was reported, and the tests for the whole old
    // and the whole new contents.
    replace_sweep_writer writer{
        file.string(),
        [&] { std::ofstream(file) << "an earlier dump\n"; },
        [&] {
            // A growing event log is the sign of success. read_file gives an empty string for a
            // file it cannot open, so a log that does not exist yet counts as size 0.
            const size_t before = read_file(events).size();
            nt_gendump("swept", nullptr, file.c_str());
            return read_file(events).size() > before;
        },
        [](const std::string& text) { return text == "an earlier dump\n"; },
        [](const std::string& text) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            // Together with the two section headings and the final newline it turns down a dump
            // that was cut short.
            return text.rfind("Torvane crash dump\ncomment: swept\n", 0) == 0 &&
                   text.find("\nbacktrace:\n") != std::string::npos && text.find("\nmaps:\n") != std::string::npos &&
                   text.back() == '\n';
        },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

TEST(DumpParent, ParentOfAProcess) {
    EXPECT_EQ(nt_get_parent_pid(static_cast<unsigned long>(getpid())), static_cast<unsigned long>(getppid()));
    // Linux process ids stay below 4194304, so no process can have this one, and the answer for an
    // unknown process is 0.
    EXPECT_EQ(nt_get_parent_pid(0x7ffffffful), 0ul);
}

}  // namespace

/*
 * Exercises product directory lookup, environment switches, callback invocation and start-up
 * against a throwaway registry. The fixture points ORVEL_REGISTRY_DIR at a temporary directory,
 * tests write parameters there, and the path functions build their answers from those values in a
 * buffer the caller supplies. Product home and host data are read once and kept for the process,
 * and ks_system_init returns 1 on its first call alone, so the cases that depend on these need a
 * process each. Expected program ends and the table of switch values are checked in death-test
 * children.
 */
#include "lib/ks/sys/ks_product.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/ks/sys/sysutl.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntregy.h"
#include "testing/message_capture.h"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// A fresh directory for one test: the registry hives and any product tree.
class ProductTest : public ::testing::Test {
protected:
    // Runs before the test body, so the variable is in place before a lookup there reads the
    // registry. If mkdtemp fails, the fatal assertion leaves SetUp and googletest skips the body.
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/ks_product_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "registry");
        // Every registry read of this process finds only what the test writes.
        setenv("ORVEL_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    }
    void TearDown() override {
        // The error_code overload reports trouble here instead of throwing, so a leftover that
        // cannot be removed does not fail the test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // ASSERT_EQ returns from this helper only: after a failed write the test is marked as failed,
    // but its body runs on. Directory parameters must be set before the first path lookup, which
    // fixes them for the process.
    static void set_param(int index, const std::string& value) {
        ASSERT_EQ(ntregy_set_param(index, value.c_str(), nullptr), 0);
    }

    // <root>/<name> with var/{cache,log,config}, as an installation has it.
    fs::path make_home(const std::string& name) {
        fs::path home = root_ / name;
        // A host-data lookup ends the whole program when var/ is absent, so it must exist before
        // one is tried. create_directories also makes missing parents, which lets a name such as
        // "Program Files/P" contain a slash.
        for (const char* sub : {"var/cache", "var/log", "var/config", "bin"}) fs::create_directories(home / sub);
        return home;
    }

    fs::path root_;
};

// The parent of the running program's directory.
std::string program_home() {
    char exe[PATH_MAX];
    // readlink adds no terminator and returns the length, hence the byte held back for the one
    // written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    // Two steps up: /b/tests/prog gives /b/tests, then /b.
    return fs::path(exe).parent_path().parent_path().string();
}

}  // namespace

TEST_F(ProductTest, DirectoriesComeFromTheRegistry) {
    fs::path home = make_home("home");
    set_param(NTREGY_PARAM_PRODUCT_HOME, home.string());
    char buf[KS_PATH_BUF_SIZE];

    EXPECT_STREQ(ks_product_dir(buf, nullptr), home.c_str());
    // The result is the caller's own buffer, so it holds only until the next call writes to buf.
    // The checks below copy it into a std::string at once.
    EXPECT_EQ(ks_product_dir(buf, "lib"), buf);
    EXPECT_EQ(std::string(buf), (home / "lib").string());
    EXPECT_EQ(std::string(ks_product_dir(buf, "etc", "kesto_db.dbd")), (home / "etc/kesto_db.dbd").string());
    EXPECT_EQ(std::string(ks_product_tool_dir(buf, nullptr)), (home / "bin").string());
    EXPECT_EQ(std::string(ks_product_tool_dir(buf, "kesto_dumper_1")), (home / "bin/kesto_dumper_1").string());
    // The quoting variant adds no quotes here, because no part of this path holds a blank.
    EXPECT_EQ(std::string(ks_product_tool_dir_quoted(buf, "kesto_dumper_1")), (home / "bin/kesto_dumper_1").string());

    // No HostData: the host data lives below the product home.
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, nullptr, nullptr)), (home / "var").string());
    // The last argument is just appended and need not exist: make_home creates var/cache but no
    // TVshmemV3 in it.
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, "cache", "TVshmemV3")), (home / "var/cache/TVshmemV3").string());
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, "log", nullptr)), (home / "var/log").string());
    EXPECT_EQ(std::string(ks_host_config_dir(buf, "x")), (home / "var/config/x").string());
    EXPECT_EQ(std::string(ks_host_config_dir(buf, nullptr)), (home / "var/config").string());
}

TEST_F(ProductTest, HostDataNamesItsOwnRoot) {
    fs::path home = make_home("home");
    // Both trees have a var/, so a lookup that stayed with the product home would show up as a
    // wrong path and not as a program end.
    fs::path hd = make_home("hd");
    set_param(NTREGY_PARAM_PRODUCT_HOME, home.string());
    set_param(NTREGY_PARAM_HOST_DATA, hd.string());
    char buf[KS_PATH_BUF_SIZE];
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, nullptr, nullptr)), (hd / "var").string());
    EXPECT_EQ(std::string(ks_host_config_dir(buf, "x")), (hd / "var/config/x").string());
    // HostData moves the host data alone; the product directory still follows the product home.
    EXPECT_EQ(std::string(ks_product_dir(buf, nullptr)), home.string());
}

TEST_F(ProductTest, ValuesAreReadOncePerProcess) {
    fs::path home = make_home("home");
    fs::path other = make_home("other");
    set_param(NTREGY_PARAM_PRODUCT_HOME, home.string());
    char buf[KS_PATH_BUF_SIZE];
    // This one call fixes both values: the product home, although only host data is asked for, and
    // the fact that HostData is not set. The later writes therefore change neither answer, even
    // though ks_product_dir is called for the first time after them.
    ks_hostdata_dir(buf, nullptr, nullptr);
    set_param(NTREGY_PARAM_PRODUCT_HOME, other.string());
    set_param(NTREGY_PARAM_HOST_DATA, other.string());
    EXPECT_EQ(std::string(ks_product_dir(buf, nullptr)), home.string());
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, nullptr, nullptr)), (home / "var").string());
}

TEST_F(ProductTest, DefaultHomeIsTheParentOfTheProgramDirectory) {
    // No registry values: the program's own tree (build/tests/<program> gives
    // build/, as build/bin/<program> and <home>/bin/<program> do).
    std::string expected = program_home();
    // program_home gives an empty string on failure; without this stop the checks below would
    // compare against paths such as "/var".
    ASSERT_FALSE(expected.empty());
    char buf[KS_PATH_BUF_SIZE];
    EXPECT_EQ(std::string(ks_product_dir(buf, nullptr)), expected);
    EXPECT_EQ(std::string(ks_product_tool_dir(buf, "kesto_agent")), expected + "/bin/kesto_agent");
    // The build tree holds var/ with the subfolders the programs use.
    EXPECT_EQ(std::string(ks_hostdata_dir(buf, nullptr, nullptr)), expected + "/var");
    for (const char* sub : {"cache", "log", "config"})
        EXPECT_TRUE(fs::is_directory(ks_hostdata_dir(buf, sub, nullptr))) << sub;
}

TEST_F(ProductTest, MissingVarDirectoryEndsTheProgramWithStatus2) {
    // The threadsafe style starts the test program anew and runs this test up to the death
    // statement, so the child does its first lookup with nothing cached from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path home = root_ / "bare";
    fs::create_directories(home);
    set_param(NTREGY_PARAM_PRODUCT_HOME, home.string());
    // The child re-runs this set-up in a directory of its own: only the
    // path's tail is the same.
    char buf[KS_PATH_BUF_SIZE];
    EXPECT_EXIT(
        ks_hostdata_dir(buf, "log", nullptr), ::testing::ExitedWithCode(2),
        AllOf(HasSubstr("This product is not installed correctly."),
              HasSubstr("Can't find host data directory, tried: \"/tmp/ks_product_"), HasSubstr("/bare/var\".")));
    // The product home itself is still known.
    EXPECT_EQ(std::string(ks_product_dir(buf, nullptr)), home.string());
}

TEST_F(ProductTest, HostDataWithoutVarEndsTheProgramWithStatus2) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This home has a complete var/, so falling back to it would succeed. The expected exit shows
    // that a HostData value which is set but unusable is not replaced by the product home.
    fs::path home = make_home("home");
    fs::path hd = root_ / "hd";
    fs::create_directories(hd);
    // A plain file where the directory should be is no host-data directory.
    {
        FILE* f = fopen((hd / "var").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    set_param(NTREGY_PARAM_PRODUCT_HOME, home.string());
    set_param(NTREGY_PARAM_HOST_DATA, hd.string());
    char buf[KS_PATH_BUF_SIZE];
    EXPECT_EXIT(ks_host_config_dir(buf, "x"), ::testing::ExitedWithCode(2),
                AllOf(HasSubstr("Can't find host data directory, tried: \"/tmp/ks_product_"), HasSubstr("/hd/var\".")));
}

TEST_F(ProductTest, ToolDirWithBlanksIsQuoted) {
    // The blank sits in a parent directory, not in the tool name: the whole path decides about
    // quoting, and the quotes enclose all of it.
    fs::path home = make_home("Program Files/P");
    set_param(NTREGY_PARAM_PRODUCT_HOME, home.string());
    char buf[KS_PATH_BUF_SIZE];
    EXPECT_EQ(std::string(ks_product_tool_dir_quoted(buf, nullptr)), "\"" + (home / "bin").string() + "\"");
    EXPECT_EQ(std::string(ks_product_tool_dir_quoted(buf, "torvprompt")),
              "\"" + (home / "bin/torvprompt").string() + "\"");
    EXPECT_EQ(std::string(ks_product_tool_dir(buf, nullptr)), (home / "bin").string());
}

TEST_F(ProductTest, LongNamesAreCutToTheBuffer) {
    fs::path home = make_home("home");
    set_param(NTREGY_PARAM_PRODUCT_HOME, home.string());
    // Used twice, this gives more than 6000 characters after the root. The result must fill the
    // buffer to its last byte but one and still be terminated.
    std::string name(3000, 'n');
    // The 16 extra bytes are a guard zone filled with 'X'. The byte at index KS_PATH_BUF_SIZE is
    // the first one the function must not touch.
    char buf[KS_PATH_BUF_SIZE + 16];
    memset(buf, 'X', sizeof(buf));
    ks_hostdata_dir(buf, name.c_str(), name.c_str());
    EXPECT_EQ(strlen(buf), static_cast<size_t>(KS_PATH_BUF_SIZE - 1));
    EXPECT_EQ(buf[KS_PATH_BUF_SIZE], 'X');
}

TEST_F(ProductTest, MonitoringProductDirectory) {
    char buf[KS_PATH_BUF_SIZE];
    // A marker text, to show that a null result leaves the caller's buffer as it was.
    strcpy(buf, "untouched");
    EXPECT_EQ(ks_qel_product_dir(buf, "x"), nullptr);
    EXPECT_STREQ(buf, "untouched");

    // A directory that does not exist is no installation either.
    HKEY key = nullptr;
    std::string missing = (root_ / "nowhere").string();
    // The size counts the terminating NUL, hence the + 1.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "Software\\Pembro\\Starwatch", "Directory", missing.c_str(),
                                  static_cast<uint32_t>(missing.size() + 1), REG_SZ, &key),
              0);
    ntregy_close_key(key);
    EXPECT_EQ(ks_qel_product_dir(buf, "x"), nullptr);

    fs::path qel = root_ / "starwatch";
    fs::create_directories(qel);
    // Replaces the value written above. The lookup that follows succeeds after two failed ones in
    // the same process, so a failure is not remembered here, unlike the cached product home.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "Software\\Pembro\\Starwatch", "Directory", qel.c_str(),
                                  static_cast<uint32_t>(qel.string().size() + 1), REG_SZ, &key),
              0);
    ntregy_close_key(key);
    // Only the registered directory has to exist; no bin was created below it.
    EXPECT_EQ(ks_qel_product_dir(buf, "bin"), buf);
    EXPECT_EQ(std::string(buf), (qel / "bin").string());
}

TEST_F(ProductTest, FirstCallsFromManyThreadsAgree) {
    fs::path home = make_home("home");
    set_param(NTREGY_PARAM_PRODUCT_HOME, home.string());
    // Sized in advance so that each thread assigns to elements of its own: no lock is needed and
    // no reallocation can move them.
    std::vector<std::string> homes(8), hosts(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value, since the loop goes on changing it while the threads run. The
        // results are copied into strings before the thread's own buffer disappears.
        threads.emplace_back([&, i] {
            char buf[KS_PATH_BUF_SIZE];
            homes[i] = ks_product_dir(buf, nullptr);
            hosts[i] = ks_hostdata_dir(buf, nullptr, nullptr);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(homes[i], home.string());
        EXPECT_EQ(hosts[i], (home / "var").string());
    }
}

// ---- Environment switches ----

namespace {

// One row of the truth table: the environment to set up and the answer the getter must then give.
struct switch_case {
    const char* variable;
    const char* value;  // null: unset
    int (*getter)();
    // Compared with a child's exit status, so it has to stay within 0 to 255.
    int expected;
};

}  // namespace

TEST(ProductSwitches, TruthRule) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rows rule out simpler readings: comparing with "0" would turn "00x" on, and a plain
    // number conversion would turn "yes" off, as it has no digits.
    const switch_case cases[] = {
        {"ORVEL_FORCE_GUI", nullptr, ks_force_gui, 0},
        {"ORVEL_FORCE_GUI", "0", ks_force_gui, 0},
        {"ORVEL_FORCE_GUI", "00x", ks_force_gui, 0},
        {"ORVEL_FORCE_GUI", "yes", ks_force_gui, 1},
        {"ORVEL_FORCE_GUI", "", ks_force_gui, 0},
        {"ORVEL_FORCE_GUI", "12", ks_force_gui, 1},
        {"ORVEL_FORCE_GUI", "4294967296", ks_force_gui, 1},  // no 0, though 0 in 32 bits
        {"ORVEL_WEB_GUI", "1", ks_web_gui, 1},
        {"ORVEL_WEB_GUI", "0", ks_web_gui, 0},
        {"ORVEL_CTE_DYNAMIC", "on", ks_cte_dynamic, 1},
        {"ORVEL_CTE_DYNAMIC", "", ks_cte_dynamic, 0},
        {"ORVEL_WEB_TORVPROMPT", "7", ks_web_torvprompt, 1},
        {"ORVEL_NO_BOLD", "", ks_no_bold, 1},
        {"ORVEL_NO_BOLD", "0", ks_no_bold, 0},
        {"ORVEL_NO_BOLD", nullptr, ks_no_bold, 0},
        {"ORVEL_NO_BOLD", "x", ks_no_bold, 1},
    };
    for (const switch_case& c : cases) {
        // Each getter reads its variable once per process: one child per case.
        EXPECT_EXIT(
            {
                if (c.value != nullptr)
                    setenv(c.variable, c.value, 1);
                else
                    unsetenv(c.variable);
                _exit(c.getter());
            },
            ::testing::ExitedWithCode(c.expected), "")
            << c.variable << "=" << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST(ProductSwitches, SetterChangesTheEnvironmentNotTheCachedAnswer) {
    // Has to come before the first ks_force_gui call of the process, whose answer of 0 is then
    // kept through both setter calls.
    unsetenv("ORVEL_FORCE_GUI");
    EXPECT_EQ(ks_force_gui(), 0);
    // A nonzero argument is stored as "1", whatever its value; zero removes the variable instead
    // of storing "0".
    EXPECT_EQ(ks_set_force_gui(5), 0);
    ASSERT_NE(getenv("ORVEL_FORCE_GUI"), nullptr);
    EXPECT_STREQ(getenv("ORVEL_FORCE_GUI"), "1");
    EXPECT_EQ(ks_force_gui(), 0);
    EXPECT_EQ(ks_set_force_gui(0), 0);
    EXPECT_EQ(getenv("ORVEL_FORCE_GUI"), nullptr);

    // Here the setter runs before the first read, so 1 is the answer that gets cached, and the
    // later 0 no longer shows.
    EXPECT_EQ(ks_set_web_gui(1), 0);
    EXPECT_EQ(ks_web_gui(), 1);
    EXPECT_EQ(ks_set_web_gui(0), 0);
    EXPECT_EQ(ks_web_gui(), 1);
    EXPECT_EQ(ks_set_cte_dynamic(1), 0);
    EXPECT_STREQ(getenv("ORVEL_CTE_DYNAMIC"), "1");
    EXPECT_EQ(ks_set_web_torvprompt(1), 0);
    EXPECT_STREQ(getenv("ORVEL_WEB_TORVPROMPT"), "1");
}

// Unlike the environment switches, this setting lives in the registry and is not cached: each set
// shows in the next read.
TEST_F(ProductTest, ConnectedDefaultsToOn) {
    EXPECT_EQ(ks_connected(), 1);
    EXPECT_EQ(ks_set_connected(0), 0);
    EXPECT_EQ(ks_connected(), 0);
    EXPECT_EQ(ks_set_connected(7), 0);
    EXPECT_EQ(ks_connected(), 1);
    // Reads the stored parameter directly, to show that the 7 was written as 1 and not merely
    // reported as 1.
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_CONNECTED, &size, &value, nullptr), 0);
    EXPECT_EQ(value, 1u);
}

TEST_F(ProductTest, LongPathsCanBeSwitchedOff) {
    EXPECT_EQ(nt_long_path_enabled(), 1);
    ks_disable_long_path();
    EXPECT_EQ(nt_long_path_enabled(), 0);
    // One component of 300 bytes, more than the 255 that common Linux file systems allow for a
    // name.
    std::string long_path = root_.string() + "/" + std::string(300, 'a');
    struct stat st {};
    // Cleared first, so that the value checked below comes from this nt_stat call.
    errno = 0;
    EXPECT_EQ(nt_stat(long_path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// With &a passed first and &b second, the function receives (&b, 0x10, &a): the caller's arguments
// swap places around the record's own datum. The function's return value is handed back.
TEST(ProductCallback, PassesTheArgumentsInItsOrder) {
    struct seen {
        void* second;
        void* datum;
        void* first;
    };
    // Static, because a lambda that converts to a plain function pointer cannot capture locals.
    static seen got;
    ks_callback_t record{[](void* second, void* datum, void* first) -> void* {
                             got = {second, datum, first};
                             return datum;
                         },
                         reinterpret_cast<void*>(0x10)};
    int a = 0, b = 0;
    EXPECT_EQ(ks_invoke_callback(&record, &a, &b), reinterpret_cast<void*>(0x10));
    EXPECT_EQ(got.first, &a);
    EXPECT_EQ(got.second, &b);
    EXPECT_EQ(got.datum, reinterpret_cast<void*>(0x10));

    // A record without a function yields the record's own address, while a null record yields
    // null; callers can tell the two apart.
    ks_callback_t empty{nullptr, nullptr};
    EXPECT_EQ(ks_invoke_callback(&empty, &a, &b), &empty);
    EXPECT_EQ(ks_invoke_callback(nullptr, &a, &b), nullptr);
}

// ---- Start-up ----

TEST_F(ProductTest, SystemInitStartsOnce) {
    EXPECT_EQ(ks_system_init(), 1);
    EXPECT_EQ(ks_system_init(), 0);

    // The caller is the main thread; the mask was recorded.
    EXPECT_TRUE(tvthread_is_main_thread());
    mode_t mask = 0;
    EXPECT_EQ(sysutl_get_umask(&mask), 0);
    // umask can only be read by setting it. Passing the recorded mask returns the one in force,
    // and if the two agree nothing has changed.
    mode_t actual = umask(mask);
    EXPECT_EQ(mask, actual);

    // SIGPIPE is ignored; the termination signals are blocked here and in
    // every thread made later, so only the signal thread takes them.
    struct sigaction sa {};
    // With a null new action, sigaction only reports the current one; pthread_sigmask with a null
    // set does the same below.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    sigset_t set;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &set), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(sigismember(&set, sig), 1) << sig;
    // A new thread inherits the signal mask of its creator, so the blocking done by ks_system_init
    // carries over to this one.
    std::thread([] {
        sigset_t inner;
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &inner), 0);
        EXPECT_EQ(sigismember(&inner, SIGTERM), 1);
    }).join();
}

TEST_F(ProductTest, SystemInitWarnsWhenTheProductGroupIsMissing) {
    // Must precede ks_system_init, which looks the group up. A missing group costs a warning only,
    // and the call still returns 1.
    set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "no_such_group_orvel_test");
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(ks_system_init(), 1);
    EXPECT_THAT(capture.text(), HasSubstr("Can not find a group named \"no_such_group_orvel_test\"."));
}

TEST_F(ProductTest, SystemInitIsQuietWhenTheProductGroupExists) {
    // The test user's primary group stands in for the product group.
    char name[256] = {};
    struct group* gr = nullptr;
    struct group grp {};
    char gbuf[4096];
    ASSERT_EQ(getgrgid_r(getgid(), &grp, gbuf, sizeof(gbuf), &gr), 0);
    // getgrgid_r returns 0 with a null result when there is no entry, so the return code alone is
    // not enough. The name points into gbuf.
    ASSERT_NE(gr, nullptr);
    // Copying at most 255 bytes into the zeroed array keeps a terminator for a longer name.
    strncpy(name, gr->gr_name, sizeof(name) - 1);
    set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, name);
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(ks_system_init(), 1);
    // Excludes the group warning alone; other start-up messages do not fail the test.
    EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("Can not find a group")));
}

// The main of every test program. CTest sets ORVEL_TEST_NO_THREADS for the
// programs of the files that cmake/threaded_tests.cmake does not name; such a
// program fails here when one of its cases started a thread, so that the list
// stays whole and every threaded test also runs under ThreadSanitizer.
//
// A program holds the test files of one kind of its folder. CTest runs each
// file's cases in a process of their own: ORVEL_TEST_FILE names the file, and
// only its cases run (within --gtest_filter, when one is given too). A case
// written elsewhere (in a header a file includes, in a helper source) would
// run in no entry: a CTest entry per program gives ORVEL_TEST_CASE_FILES, the
// program's test files, and the run names each such case and fails.
//
// The programs of cmake/per_case_tests.cmake test what happens once per
// process, and link testing/per_case/each_case_alone.cpp: run with more than one case
// selected, such a program runs each case in a process of its own (itself
// again, with that case as the filter), in order or shuffled as asked, and
// fails when any of them failed.
#include <sys/single_threaded.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// Defined by testing/per_case/each_case_alone.cpp.
extern "C" const int orvel_test_each_case_alone __attribute__((weak));

namespace {

// The file a case was written in, without its directories.
std::string base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

class NoThreadsCheck : public ::testing::Environment {
public:
    void TearDown() override {
        // glibc clears the flag when the process makes its first thread.
        if (__libc_single_threaded) {
            return;
        }
        std::set<std::string> files;
        const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
        for (int i = 0; i < all.total_test_suite_count(); ++i) {
            const ::testing::TestSuite& suite = *all.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                if (suite.GetTestInfo(j)->should_run()) {
                    files.insert(base_name(suite.GetTestInfo(j)->file()));
                }
            }
        }
        std::string names;
        for (const std::string& f : files) {
            names += (names.empty() ? "" : ", ") + f.substr(0, f.rfind('.'));
        }
        ADD_FAILURE() << "a test of this run started a thread: add its file (" << names
                      << ") to cmake/threaded_tests.cmake so that it also runs under ThreadSanitizer";
    }
};

// Whether text matches a pattern of --gtest_filter: '*' any run of
// characters, '?' any one. On a mismatch after a '*', that '*' takes one more
// character: linear in the text for each '*', whatever the pattern.
bool matches_pattern(const char* text, const char* pattern) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || *pattern == *text) {
            ++pattern;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

// Whether a "Suite.Case" name matches one of the ':'-separated patterns.
bool matches_any(const std::string& name, const std::string& patterns) {
    size_t at = 0;
    for (;;) {
        const size_t end = std::min(patterns.find(':', at), patterns.size());
        if (matches_pattern(name.c_str(), patterns.substr(at, end - at).c_str())) {
            return true;
        }
        if (end == patterns.size()) {
            return false;
        }
        at = end + 1;
    }
}

// Whether --gtest_filter selects the name: one of its positive patterns (all,
// when there are none) and none of its negative ones (after the '-').
bool filter_selects(const std::string& name, const std::string& filter) {
    const size_t dash = filter.find('-');
    const std::string positive = filter.substr(0, dash);
    if (!positive.empty() && !matches_any(name, positive)) {
        return false;
    }
    return dash == std::string::npos || !matches_any(name, filter.substr(dash + 1));
}

// The filter that selects the cases of one test file, within the filter given;
// empty when the file has none here.
std::string filter_of_file(const std::string& file, const std::string& filter) {
    std::string names;
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *all.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(j);
            const std::string name = std::string(suite.name()) + "." + info.name();
            if (base_name(info.file()) == file && filter_selects(name, filter)) {
                names += (names.empty() ? "" : ":") + name;
            }
        }
    }
    return names;
}

// Checks that every case is written in one of the files (comma-separated
// names), running none: names each case that is not, and fails.
int check_case_files(const char* self, const std::string& files) {
    std::set<std::string> names;
    for (size_t at = 0; at <= files.size();) {
        const size_t end = std::min(files.find(',', at), files.size());
        names.insert(files.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::pair<std::string, std::string>> strays;  // file, case
    int cases = 0;
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *all.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j, ++cases) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(j);
            if (names.count(base_name(info.file())) == 0) {
                strays.emplace_back(info.file(), std::string(suite.name()) + "." + info.name());
            }
        }
    }
    const std::string program = base_name(self);
    if (strays.empty()) {
        std::printf("%s: each of its %d cases is written in one of its test files (%s)\n", program.c_str(), cases,
                    files.c_str());
        return 0;
    }
    std::sort(strays.begin(), strays.end());
    for (const auto& [file, name] : strays) {
        std::printf(
            "%s: case %s is written in %s, none of the program's test files (%s): CTest runs the cases of "
            "each file, so move it into one of them\n",
            program.c_str(), name.c_str(), file.c_str(), files.c_str());
    }
    std::printf("%zu cases of %s are written outside its test files\n", strays.size(), program.c_str());
    return 1;
}

// Set in the processes that run one case.
constexpr const char* kCaseChild = "ORVEL_TEST_CASE_CHILD";

// Runs this program again with the arguments; its standard output goes to
// out when given. The exit status, or -1 when it could not run or was killed.
int run_self(const std::vector<std::string>& args, std::string* out) {
    int fds[2] = {-1, -1};
    if (out != nullptr && ::pipe(fds) != 0) {
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out != nullptr) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::setenv(kCaseChild, "1", 1);
        ::execv("/proc/self/exe", argv.data());
        std::perror("/proc/self/exe");
        ::_exit(127);
    }
    if (out != nullptr) {
        ::close(fds[1]);
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) {
                out->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(fds[0]);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The arguments of a run of this program as a child: self, then flags, and
// the whole run's choice to run disabled cases.
std::vector<std::string> child_args(const char* self, std::initializer_list<std::string> flags) {
    std::vector<std::string> args{self};
    args.insert(args.end(), flags);
    if (GTEST_FLAG_GET(also_run_disabled_tests)) {
        args.emplace_back("--gtest_also_run_disabled_tests");
    }
    return args;
}

// The cases the filter selects, in the order they were written, from
// --gtest_list_tests: "Suite." lines, each followed by "  Case" lines
// (either may end in a "  # ..." comment).
std::vector<std::string> selected_cases(const char* self) {
    std::string listing;
    if (run_self(child_args(self, {"--gtest_list_tests", "--gtest_filter=" + GTEST_FLAG_GET(filter)}), &listing) != 0) {
        return {};
    }
    std::vector<std::string> cases;
    std::string suite;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        end = end == std::string::npos ? listing.size() : end;
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        line = line.substr(0, line.find("  #"));
        if (line.empty()) {
            continue;
        }
        if (line[0] != ' ') {
            suite = line;
        } else {
            cases.push_back(suite + line.substr(line.find_first_not_of(' ')));
        }
    }
    return cases;
}

int run_each_case_alone(const char* self) {
    std::vector<std::string> cases = selected_cases(self);
    if (cases.empty()) {
        std::fprintf(stderr, "%s: no case selected, or the cases could not be listed\n", self);
        return 1;
    }
    if (GTEST_FLAG_GET(shuffle)) {
        int seed = GTEST_FLAG_GET(random_seed);
        if (seed == 0) {
            seed = int(std::time(nullptr) % 99999) + 1;
        }
        std::printf("Note: each case runs alone; their order is shuffled with seed %d\n", seed);
        std::shuffle(cases.begin(), cases.end(), std::mt19937(unsigned(seed)));
    }
    std::vector<std::string> failed;
    for (const std::string& c : cases) {
        if (run_self(child_args(self, {"--gtest_filter=" + c}), nullptr) != 0) {
            failed.push_back(c);
        }
    }
    std::printf("[==========] %zu cases ran, each in a process of its own\n", cases.size());
    if (failed.empty()) {
        std::printf("[  PASSED  ] %zu cases\n", cases.size());
        return 0;
    }
    std::printf("[  FAILED  ] %zu of %zu cases failed:\n", failed.size(), cases.size());
    for (const std::string& c : failed) {
        std::printf("[  FAILED  ] %s\n", c.c_str());
    }
    return 1;
}

// A filter without patterns names one case at most (as CTest gives it).
bool names_one_case(const std::string& filter) { return filter.find_first_of("*?:-") == std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (const char* files = std::getenv("ORVEL_TEST_CASE_FILES")) {
        return check_case_files(argv[0], files);
    }
    if (const char* file = std::getenv("ORVEL_TEST_FILE")) {
        const std::string filter = filter_of_file(file, GTEST_FLAG_GET(filter));
        if (filter.empty()) {
            std::fprintf(stderr, "%s: no case of %s is here, or the filter selects none\n", argv[0], file);
            return 1;
        }
        GTEST_FLAG_SET(filter, filter);
    }
    if (&orvel_test_each_case_alone != nullptr && std::getenv(kCaseChild) == nullptr &&
        !names_one_case(GTEST_FLAG_GET(filter)) && !GTEST_FLAG_GET(list_tests) && GTEST_FLAG_GET(repeat) == 1) {
        return run_each_case_alone(argv[0]);
    }
    if (std::getenv("ORVEL_TEST_NO_THREADS") != nullptr) {
        ::testing::AddGlobalTestEnvironment(new NoThreadsCheck);
    }
    return RUN_ALL_TESTS();
}

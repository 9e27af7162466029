// The NT helper library's common ground: lock and run-once, per-thread
// records, debug trace, SID helpers, platform detection, error mapping,
// environment and object path names.
#include "lib/nt/ntutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;

// Runs fn in a forked child with a fresh view of the once-read caches and
// returns its exit status.
template <typename Fn>
int in_child(Fn fn) {
    // The child leaves through _exit, which skips the exit handlers and stdio buffers inherited
    // from the test runner. Environment changes and cached values end with it. An exit status
    // carries 8 bits, so fn has to return 0 to 255; a child ended by a signal gives -1.
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Turns a single-bit platform value into its bit number so that it fits in an exit status: 64 is
// halved six times until it reaches 1 and gives 6. Values of 1 or less give 0.
int log2_of(int platform) {
    int n = 0;
    while (platform > 1) {
        platform >>= 1;
        ++n;
    }
    return n;
}

TEST(NtutilPlatformTest, ForcingWordsAndUnknownWords) {
    int real = in_child([] {
        unsetenv("ORVEL_FORCE_PLATFORM");
        return log2_of(nt_get_platform());
    });
    EXPECT_EQ(real, log2_of(NT_PLATFORM_WIN7)) << "this platform reports the newest NT family";
    // A recognised word, in any mix of case, sets both the forced and the reported platform. An
    // unrecognised one leaves forced at 0 and the real platform in effect. The family is 1 for
    // WIN95 and WIN98, 2 for the NT line and 0 for WIN32S.
    const struct {
        const char* word;
        int forced;
        int platform;
        int family;
    } cases[] = {
        {"WIN95", NT_PLATFORM_WIN95, NT_PLATFORM_WIN95, 1},
        {"win98", NT_PLATFORM_WIN98, NT_PLATFORM_WIN98, 1},
        {"Nt3", NT_PLATFORM_NT3, NT_PLATFORM_NT3, 2},
        {"nt4", NT_PLATFORM_NT4, NT_PLATFORM_NT4, 2},
        {"NT5", NT_PLATFORM_NT5, NT_PLATFORM_NT5, 2},
        {"Vista", NT_PLATFORM_VISTA, NT_PLATFORM_VISTA, 2},
        {"win7", NT_PLATFORM_WIN7, NT_PLATFORM_WIN7, 2},
        {"win32s", NT_PLATFORM_WIN32S, NT_PLATFORM_WIN32S, 0},
        {"nt6", 0, NT_PLATFORM_WIN7, 2},
        {"", 0, NT_PLATFORM_WIN7, 2},
        {"win95xxxxxxxxxxxxxxxx", 0, NT_PLATFORM_WIN7, 2},  // cut to 15 bytes: no word
    };
    for (const auto& c : cases) {
        // Each row needs its own process because the word is read once and then kept.
        int result = in_child([&] {
            setenv("ORVEL_FORCE_PLATFORM", c.word, 1);
            int forced = nt_get_forced_platform();
            int platform = nt_get_platform();
            int family = nt_platform_family();
            return (forced == c.forced && platform == c.platform && family == c.family) ? 0 : 1;
        });
        EXPECT_EQ(result, 0) << c.word;
    }
}

// In a child: the value read here would stay for every case after it.
TEST(NtutilPlatformTest, ValueIsReadOnce) {
    // The status tells the two failures apart: 1 means the first word was not honoured, 2 means
    // the changed variable was read again.
    int result = in_child([] {
        setenv("ORVEL_FORCE_PLATFORM", "nt4", 1);
        if (nt_get_platform() != NT_PLATFORM_NT4) return 1;
        setenv("ORVEL_FORCE_PLATFORM", "win95", 1);
        return nt_get_platform() == NT_PLATFORM_NT4 ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
}

TEST(NtutilErrnoTest, WindowsCodesMapAsTheRuntimeDoes) {
    // The write-protect to sharing range is tested at both ends and once inside, so a bound that
    // is off by one shows up.
    const struct {
        unsigned long code;
        int err;
    } cases[] = {
        {0, 0},
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_SHARING_VIOLATION, EACCES},  // in the write-protect .. sharing range
        {ERROR_WRITE_PROTECT, EACCES},
        {ERROR_SHARING_BUFFER_EXCEEDED, EACCES},
        {ERROR_INVALID_HANDLE, EBADF},
        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
        {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
        {ERROR_BROKEN_PIPE, EPIPE},
        {ERROR_DISK_FULL, ENOSPC},
        {ERROR_NOT_SAME_DEVICE, EXDEV},
        {ERROR_BAD_EXE_FORMAT, ENOEXEC},  // in the bad-executable range
        {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
        {ERROR_BAD_ENVIRONMENT, E2BIG},
        {ERROR_FILENAME_EXCED_RANGE, ENOENT},
        {ERROR_WAIT_NO_CHILDREN, ECHILD},
        {ERROR_MAX_THRDS_REACHED, EAGAIN},
        {ERROR_BUFFER_OVERFLOW, EINVAL},  // not listed: EINVAL
        {ERROR_MORE_DATA, EINVAL},
        {123456, EINVAL},
    };
    for (const auto& c : cases) {
        // Both values are planted before each call so that any write by the mapping would be seen.
        // The error code is handed over only as the return value.
        errno = 4242;
        dos_errno() = 77;
        EXPECT_EQ(nt_dos_to_errno(c.code), c.err) << "code " << c.code;
        EXPECT_EQ(errno, 4242) << "errno is left untouched";
        EXPECT_EQ(dos_errno(), 77u) << "the DOS error value is left untouched";
    }
}

TEST(NtutilStringTest, CaseInsensitiveComparisonFoldsOnlyAsciiLetters) {
    EXPECT_LT(nt_strcasecmp("ABC", "abd"), 0);
    EXPECT_EQ(nt_strcasecmp("ABC", "abc"), 0);
    // The result is the difference of the lowercased bytes, here -1; the raw bytes 'C' and 'd'
    // would give -33.
    EXPECT_EQ(nt_strcasecmp("ABC", "abd"), 'c' - 'd');
    EXPECT_GT(nt_strcasecmp("abc", "ab"), 0);
    EXPECT_EQ(nt_strcasecmp("", ""), 0);
    EXPECT_NE(nt_strcasecmp("\xC4", "\xE4"), 0) << "no byte beyond A-Z folds";
    // These two characters sit just after Z and z and differ by 32, as a letter pair does. Folding
    // by that bit alone would wrongly make them equal.
    EXPECT_EQ(nt_strcasecmp("[", "{"), '[' - '{');
    // The count is larger than the strings; comparison ends at the terminator.
    EXPECT_EQ(nt_strncasecmp("ab", "AB", 5), 0);
    EXPECT_EQ(nt_strncasecmp("abX", "ABY", 2), 0);
    // The third character now counts, and 'x' sorts before 'y' once folded.
    EXPECT_LT(nt_strncasecmp("abX", "ABY", 3), 0);
    EXPECT_EQ(nt_strncasecmp("a", "b", 0), 0);
}

TEST(NtutilEnvTest, GetenvCopiesCutsAndReportsLength) {
    ASSERT_EQ(nt_putenv("NTUTIL_TEST_VAR=abcdefgh"), 0);
    char buf[5];
    size_t len = 0;
    EXPECT_EQ(nt_getenv("NTUTIL_TEST_VAR", buf, sizeof(buf), &len), buf);
    EXPECT_STREQ(buf, "abcd");
    // The length is what the whole value needs, 8 characters plus the terminator, and not the 5
    // bytes that were written. A result larger than the buffer tells the caller that the value was
    // cut.
    EXPECT_EQ(len, 9u);

    len = 99;
    EXPECT_EQ(nt_getenv("NTUTIL_TEST_VAR", nullptr, 0, &len), nullptr);
    EXPECT_EQ(len, 9u) << "a caller that only wants the length reads it";

    char big[64];
    EXPECT_EQ(nt_getenv("NTUTIL_TEST_VAR", big, sizeof(big), nullptr), big);
    EXPECT_STREQ(big, "abcdefgh");

    ASSERT_EQ(nt_putenv("NTUTIL_TEST_VAR="), 0);  // an empty value removes it
    len = 99;
    EXPECT_EQ(nt_getenv("NTUTIL_TEST_VAR", big, sizeof(big), &len), nullptr);
    EXPECT_EQ(len, 0u);
    // The C library has to agree that the variable is gone, not merely empty.
    EXPECT_EQ(getenv("NTUTIL_TEST_VAR"), nullptr);

    EXPECT_EQ(nt_putenv("no-equals-sign"), -1);
    EXPECT_EQ(errno, EINVAL);
    // An assignment needs a name before the equals sign as well as the sign itself.
    EXPECT_EQ(nt_putenv("=value"), -1);
}

TEST(NtutilEnvTest, ConcurrentReadersAndWritersUnderTheLock) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread sets its own variable while all four read the one that thread 0 keeps
        // setting. No value is checked: the test passes when the threads finish without a crash or
        // a deadlock.
        threads.emplace_back([t, &stop] {
            std::string assignment = "NTUTIL_RACE_" + std::to_string(t) + "=value";
            char buf[32];
            while (!stop.load()) {
                nt_putenv(assignment.c_str());
                nt_getenv("NTUTIL_RACE_0", buf, sizeof(buf), nullptr);
                nt_env_lock();
                // With a lock that is not recursive the thread would block on itself here and the
                // join below would not return.
                nt_env_lock();  // recursive
                nt_env_unlock();
                nt_env_unlock();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (auto& th : threads) th.join();
}

TEST(NtutilLockTest, FirstLockFromTwoThreadsStartsLibraryOnce) {
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                nt_lib_lock();
                // The counters are atomic so that the count stays right even if the lock lets both
                // threads in. While the lock holds, now is 1 in each round.
                int now = ++inside;
                int seen = max_inside.load();
                // Raises the maximum to now. A failed exchange reloads seen, so the loop ends as
                // soon as another thread has stored a value at least as large.
                while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
                --inside;
                nt_lib_unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(max_inside.load(), 1);
}

// The routines given to nt_once capture nothing, so they report through globals and not through
// locals of the test.
std::atomic<int> g_once_runs{0};
std::atomic<bool> g_once_finished{false};

TEST(NtutilOnceTest, RoutineRunsOnceAndLateCallersWaitForIt) {
    static nt_once_t control = NT_ONCE_INIT;
    std::vector<std::thread> threads;
    std::atomic<int> returned_early{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            nt_once(&control, [] {
                // The delay keeps the routine running while the other threads arrive, so that they
                // really have to wait for it.
                std::this_thread::sleep_for(std::chrono::milliseconds(80));
                g_once_runs.fetch_add(1);
                g_once_finished = true;
            });
            // A caller that came back before the routine was done would find the flag still false.
            if (!g_once_finished.load()) ++returned_early;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_once_runs.load(), 1);
    EXPECT_EQ(returned_early.load(), 0);
    // State 2 is what the control holds once the routine has finished; a later call returns 0 and
    // does not run the routine it is given.
    EXPECT_EQ(control.state.load(), 2);
    EXPECT_EQ(nt_once(&control, [] { g_once_runs.fetch_add(1); }), 0);
    EXPECT_EQ(g_once_runs.load(), 1);
}

TEST(NtutilThreadRecordTest, RecordsArePerThreadAndFreedWithTheThread) {
    nt_thread_rec* mine = nt_thread_record();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(nt_thread_record(), mine);
    EXPECT_NE(mine->heap, nullptr);
    for (void* s : mine->slot) EXPECT_EQ(s, nullptr);

    auto* buf = static_cast<unsigned char*>(nt_thread_alloc(mine, 300));
    ASSERT_NE(buf, nullptr);
    // Memory from the thread heap has to arrive zeroed, as the slots do.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(buf[i], 0);
    mine->slot[0] = buf;
    nt_thread_free(mine, nullptr);  // ignored

    // Other threads get records of their own; whatever they leave in their
    // heaps goes when they end (LeakSanitizer checks).
    std::vector<std::thread> threads;
    std::atomic<int> clashes{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([mine, &clashes] {
            nt_thread_rec* rec = nt_thread_record();
            // This record stays alive while the threads run, so none of them can be given its
            // address. They are not compared with each other, since a thread that has ended may
            // leave its address to a later one.
            if (rec == nullptr || rec == mine) ++clashes;
            for (int k = 0; k < 10; ++k) rec->slot[k] = nt_thread_alloc(rec, 64);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
    nt_thread_free(mine, buf);
    // The slot is cleared along with the free, so that the record does not keep a pointer to
    // released memory.
    mine->slot[0] = nullptr;

    // A detached record is made afresh on next use.
    nt_thread_detach(mine);
    // From here on the detached pointer must not be used. The new record may lie at the same
    // address, so the test looks for an empty slot and not for a different pointer.
    nt_thread_rec* again = nt_thread_record();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->slot[0], nullptr);
    EXPECT_EQ(nt_lib_attach(nullptr, 3), 1);  // thread detach as a module host calls it
}

// The switch is read once per process: each child starts the program afresh
// (threadsafe style) so that no case that traced before decides it.
TEST(NtutilTraceTest, DebugTraceHasPrefixAndIsCutAt1023) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both calls have to carry the prefix. The pattern ends in x with nothing after it, because
    // the long text runs up to the cut.
    EXPECT_EXIT(
        {
            setenv("ORVEL_DEBUG_TRACE", "1", 1);
            std::string longtext(3000, 'x');
            ntx_debug_trace("NT_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "GetThing", "ntutil", 12, 5u);
            ntx_debug_trace("%s", longtext.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "RuVaviR\\(pid: [0-9]+, tid: [0-9]+\\) NT_TRACE: Call to GetThing\\(\\) at ntutil\\\\12 failed with "
        "status=0x5\nRuVaviR\\(pid: [0-9]+, tid: [0-9]+\\) x+$");
    // The cut itself: the whole line is 1023 characters.
    EXPECT_EXIT(
        {
            int pipefd[2];
            if (pipe(pipefd) != 0) exit(2);
            setenv("ORVEL_DEBUG_TRACE", "1", 1);
            pid_t pid = fork();
            if (pid == 0) {
                // The trace goes to standard error, so the pipe takes the place of descriptor 2
                // and the reader can count the bytes. The prefix counts towards the 1023, so fewer
                // than 1023 of the 3000 characters get through.
                dup2(pipefd[1], 2);
                std::string longtext(3000, 'y');
                ntx_debug_trace("%s", longtext.c_str());
                _exit(0);
            }
            close(pipefd[1]);
            std::string out;
            char chunk[512];
            ssize_t n;
            while ((n = read(pipefd[0], chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(n));
            waitpid(pid, nullptr, 0);
            exit(out.size() == 1023u && out.rfind("RuVaviR(pid: ", 0) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NtutilTraceTest, DebugTraceIsSilentByDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child removes the variable itself, because the shell that started the tests may have set
    // it. The pattern accepts only empty error output.
    EXPECT_EXIT(
        {
            unsetenv("ORVEL_DEBUG_TRACE");
            ntx_debug_trace("should not appear\n");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST(NtutilAccountTest, QualifyAccountName) {
    // The qualified name CORP\bob takes 8 characters and a terminator, so 9 bytes hold it and 8 do
    // not. With 3 bytes there is room for two letters of the plain name. A name that already has a
    // domain keeps it and ignores the one passed in.
    const struct {
        size_t size;
        const char* name;
        const char* domain;
        const char* expect;
    } cases[] = {
        {64, "bob", "CORP", "CORP\\bob"}, {64, "CORP\\bob", "OTHER", "CORP\\bob"}, {64, "bob", "", "bob"},
        {64, "bob", nullptr, "bob"},      {9, "bob", "CORP", "CORP\\bob"},  // exactly fits
        {8, "bob", "CORP", "bob"},                                          // does not fit: the plain name
        {3, "bob", "CORP", "bo"},                                           // even the name is cut, terminated
    };
    for (const auto& c : cases) {
        char buf[64];
        // The filler makes a missing terminator visible: the comparison would run on into the #
        // characters.
        memset(buf, '#', sizeof(buf));
        nt_qualify_account_name(c.size, c.name, buf, c.domain);
        EXPECT_STREQ(buf, c.expect) << c.name << " / " << (c.domain ? c.domain : "(null)") << " / " << c.size;
    }
}

TEST(NtutilAccountTest, AccountTypeNames) {
    EXPECT_STREQ(nt_account_type_name(1), "User");
    EXPECT_STREQ(nt_account_type_name(5), "Well known group");
    EXPECT_STREQ(nt_account_type_name(10), "Integrity level");
    // Types run from 1 to 10; the values just outside give null, which a caller has to handle
    // before printing.
    EXPECT_EQ(nt_account_type_name(0), nullptr);
    EXPECT_EQ(nt_account_type_name(11), nullptr);
}

TEST(NtutilSidTest, StringToSid) {
    PSID sid = nullptr;
    ASSERT_EQ(nt_str_to_sid("S-1-5-21-1-2-3-500", &sid), 0);
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(*GetSidSubAuthorityCount(sid), 5);
    // The identifier authority is six bytes with the most significant first, so a small value such
    // as 5 sits in the last one.
    EXPECT_EQ(GetSidIdentifierAuthority(sid)->Value[5], 5);
    EXPECT_EQ(*GetSidSubAuthority(sid, 0), 21u);
    EXPECT_EQ(*GetSidSubAuthority(sid, 4), 500u);
    FreeSid(sid);

    // The prefix decides the base of each number: 0x16 is 22 and 010 is octal 8.
    ASSERT_EQ(nt_str_to_sid("S-1-0x16-0x1-010", &sid), 0);  // C notation
    EXPECT_EQ(GetSidIdentifierAuthority(sid)->Value[5], 22);
    EXPECT_EQ(*GetSidSubAuthority(sid, 0), 1u);
    EXPECT_EQ(*GetSidSubAuthority(sid, 1), 8u);
    FreeSid(sid);

    // The texts cover a wrong revision, an authority above 255, nine subauthorities, none at all,
    // stray characters, an empty field and a number that does not fit in 32 bits.
    const char* bad[] = {"S-2-5-1",  "S-1-300-1", "S-1-5-1-2-3-4-5-6-7-8-9", "S-1", "", "S-1-5-x",
                         "S-1-5-1x", "S-1-5--1",  "S-1-5-99999999999"};
    for (const char* text : bad) {
        // After the frees above the variable still holds an old address. Clearing it lets the
        // check below show that a failed parse hands out no SID.
        sid = nullptr;
        EXPECT_EQ(nt_str_to_sid(text, &sid), -1) << text;
        EXPECT_EQ(sid, nullptr);
    }
    EXPECT_EQ(nt_str_to_sid(nullptr, &sid), -1);
}

TEST(NtutilSidTest, LabelAndAppendedRid) {
    PSID label = nullptr, domain = nullptr;
    ASSERT_EQ(nt_str_to_sid("S-1-16-8192", &label), 0);
    ASSERT_EQ(nt_str_to_sid("S-1-5-21-7-8-9", &domain), 0);
    EXPECT_EQ(nt_is_integrity_label_sid(label), 1);
    EXPECT_EQ(nt_is_integrity_label_sid(domain), 0);

    // The result is a new SID with one more subauthority: 21, 7, 8, 9 and then 1001. The domain
    // SID stays unchanged, and the caller releases the new one with free, not FreeSid.
    PSID user = nt_sid_append_rid(domain, 1001);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(*GetSidSubAuthorityCount(user), 5);
    EXPECT_EQ(*GetSidSubAuthority(user, 4), 1001u);
    EXPECT_EQ(*GetSidSubAuthority(domain, 3), 9u);
    free(user);

    unsigned char broken[16] = {2, 1};  // revision 2: not valid
    EXPECT_EQ(nt_sid_append_rid(broken, 1), nullptr);
    FreeSid(label);
    FreeSid(domain);
}

TEST(NtutilSidTest, GroupSids) {
    PSID everyone = nullptr, group = nullptr, user = nullptr, unknown = nullptr;
    ASSERT_EQ(nt_str_to_sid("S-1-1-0", &everyone), 0);
    // The SIDs are built from the ids of the running process: S-1-22-2 is followed by a gid and
    // S-1-22-1 by a uid.
    ASSERT_EQ(nt_str_to_sid(("S-1-22-2-" + std::to_string(getgid())).c_str(), &group), 0);
    ASSERT_EQ(nt_str_to_sid(("S-1-22-1-" + std::to_string(getuid())).c_str(), &user), 0);
    ASSERT_EQ(nt_str_to_sid("S-1-5-21-1-2-3-4", &unknown), 0);
    EXPECT_EQ(nt_is_group_sid(everyone), 1);
    EXPECT_EQ(nt_is_group_sid(group), 1);
    EXPECT_EQ(nt_is_group_sid(user), 0);
    // A SID from an unknown domain counts as no group; the answer is 0, not an error.
    EXPECT_EQ(nt_is_group_sid(unknown), 0);
    FreeSid(everyone);
    FreeSid(group);
    FreeSid(user);
    FreeSid(unknown);
}

class NtutilObjectPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into the template, so it must be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/ntutil_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The temporary directory may itself sit behind a link.
        char real[4096];
        ASSERT_NE(realpath(root_.c_str(), real), nullptr);
        // Expanded results are compared with this path and unexpanded ones with root_, so the
        // tests also hold where the temporary directory is a link.
        real_root_ = real;
        fs::create_directories(root_ + "/real/sub");
        std::ofstream(root_ + "/real/sub/file") << "x";
        fs::create_directory_symlink(root_ + "/real", root_ + "/abs_link");
        // The target is relative, so it has to be resolved from the directory that holds the link
        // and not from the working directory.
        fs::create_directory_symlink("real/sub", root_ + "/rel_link");
        // Each link names the other, so expansion can never finish. The first one dangles until
        // the second exists, which creating a link allows.
        fs::create_symlink(root_ + "/loop_b", root_ + "/loop_a");
        fs::create_symlink(root_ + "/loop_a", root_ + "/loop_b");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The marker cannot be mistaken for a result, since the paths returned here are absolute.
    std::string object(const std::string& path, int expand) {
        char buf[2048];
        if (nt_get_object_pname(path.c_str(), expand, buf, sizeof(buf)) != 0) return "<fail>";
        return buf;
    }

    std::string root_, real_root_;
};

TEST_F(NtutilObjectPathTest, LinksExpandOnlyWhenAsked) {
    EXPECT_EQ(object(root_ + "/abs_link/sub/file", 1), real_root_ + "/real/sub/file");
    EXPECT_EQ(object(root_ + "/abs_link/sub/file", 0), root_ + "/abs_link/sub/file");
    EXPECT_EQ(object(root_ + "/rel_link/file", 1), real_root_ + "/real/sub/file");
    // Dots, parent steps and double slashes are tidied even when links are left alone:
    // ./sub/../sub//file becomes sub/file.
    EXPECT_EQ(object(root_ + "/abs_link/./sub/../sub//file", 0), root_ + "/abs_link/sub/file");
    // A missing tail ends the expansion: the rest is kept as written.
    EXPECT_EQ(object(root_ + "/abs_link/missing/x", 1), real_root_ + "/real/missing/x");
}

TEST_F(NtutilObjectPathTest, RelativePathIsMadeAbsolute) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    char real_cwd[4096];
    // The system reports the directory with links resolved, which may differ from root_, so the
    // expected path is built from what getcwd says.
    ASSERT_NE(getcwd(real_cwd, sizeof(real_cwd)), nullptr);
    EXPECT_EQ(object("real/sub", 0), std::string(real_cwd) + "/real/sub");
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(NtutilObjectPathTest, FailuresSetTheLastError) {
    // The last error is cleared before each failing call, so that a code left by an earlier one
    // cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(object(root_ + "/loop_a/x", 1), "<fail>");
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);

    // The temporary path alone is longer than 8 bytes, so the result cannot fit.
    char small[8];
    SetLastError(0);
    EXPECT_EQ(nt_get_object_pname(root_.c_str(), 0, small, sizeof(small)), -1);
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);

    // The 3001 characters would fit in the 4096-byte buffer, yet the call fails with the same
    // code: the length of the path has a limit of its own, whatever room the caller offers.
    std::string huge = "/" + std::string(3000, 'a');
    char buf[4096];
    SetLastError(0);
    EXPECT_EQ(nt_get_object_pname(huge.c_str(), 0, buf, sizeof(buf)), -1);
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(nt_get_object_pname("", 0, buf, sizeof(buf)), -1);
}

TEST(NtutilHostDataTest, NoDirectoryWithoutAProcedureElseItsAnswer) {
    // The initial text shows that without a procedure the call returns null and writes nothing.
    char buf[NT_HOSTDATA_BUF_SIZE] = "untouched";
    nt_set_hostdata_dir_proc(nullptr);
    EXPECT_EQ(nt_hostdata_dir(buf, "cache", "x"), nullptr);
    EXPECT_STREQ(buf, "untouched");

    // The procedure is given no size, so it relies on the caller's buffer having
    // NT_HOSTDATA_BUF_SIZE bytes. What it returns is what nt_hostdata_dir returns.
    nt_set_hostdata_dir_proc([](char* out, const char* name1, const char* name2) {
        snprintf(out, NT_HOSTDATA_BUF_SIZE, "/hd/var/%s/%s", name1, name2);
        return out;
    });
    EXPECT_EQ(nt_hostdata_dir(buf, "cache", "x"), buf);
    EXPECT_STREQ(buf, "/hd/var/cache/x");
}

}  // namespace

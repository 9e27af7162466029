// Long-path file calls: every call on paths longer than 260 characters, the
// "w" open that keeps the file, read-only files, directory streams, the
// switch that turns long paths off, time calls and the password prompt.
#include "lib/nt/ntfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utime.h>

#include "lib/nt/ntregy.h"

namespace {

// Exercises the file, directory, time and terminal calls of the nt_ layer against the real system,
// mostly checking results with nt_stat or plain POSIX calls. Each fixture test gets its own
// temporary directory and a registry path inside it, and long_dir builds the deep path that the
// long-path tests start from. The registry variable, TZ, the working directory and the long-path
// switch belong to the whole process, so a test sets what it depends on before the calls that use
// it. The password tests need no fixture and run the prompt in a forked child on a
// pseudo-terminal.
class NtfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ntfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // No registry settings unless a test makes them.
        setenv("ORVEL_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    }
    void TearDown() override {
        // The chmod makes read-only leftovers removable. Its errors are dropped and the semicolon
        // lets rm run regardless, so the status checked below is that of rm alone.
        std::string cmd = "chmod -R u+w '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A directory path of more than 300 characters below the test directory,
    // made with nt_mkdir one level at a time.
    std::string long_dir() {
        std::string path = dir_;
        // Six levels of 51 characters, slash included, add 306 to the 23 of the temporary
        // directory, 329 in all. Each name has only 50 characters, below the 255 Linux allows for
        // one name, so it is the whole path that is long.
        for (int i = 0; i < 6; ++i) {
            path += "/" + std::string(50, static_cast<char>('a' + i));
            // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
            // be used in a function that returns a string.
            EXPECT_EQ(nt_mkdir(path.c_str(), 0755), 0) << strerror(errno);
        }
        EXPECT_GT(path.size(), 300u);
        return path;
    }

    std::string dir_;
};

// A failed nt_stat is recorded as a test failure and the zeroed structure then gives inode 0.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(nt_stat(path.c_str(), &st), 0);
    return st.st_ino;
}

TEST_F(NtfileTest, FopenForWritingKeepsTheFileAndEmptiesIt) {
    std::string path = long_dir() + "/data.txt";
    FILE* f = nt_fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    fputs("some old contents", f);
    ASSERT_EQ(nt_fclose(f), 0);
    struct stat st {};
    ASSERT_EQ(nt_stat(path.c_str(), &st), 0);
    // A file created by nt_fopen is open to its owner only, where plain fopen would start from
    // 0666 less the umask.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ino_t before = st.st_ino;
    // A second name for the file sees the same emptied file.
    std::string link = dir_ + "/alias";
    // The leading colons are needed: the local string named link hides the function.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    // Opened before the second "w" open, so this descriptor stays with the inode. Had the file
    // been replaced by a new one, the reader would go on seeing the old contents.
    int reader = nt_open(link.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    f = nt_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(inode_of(path), before);
    ASSERT_EQ(nt_fstat(reader, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_nlink, 2u);
    fputs("new", f);
    ASSERT_EQ(nt_fclose(f), 0);
    char buf[32] = {};
    // pread takes its own offset, so the result does not depend on where the reader stands. It
    // asks for 32 bytes and gets the 3 written, and the zero-filled buffer ends the string.
    EXPECT_EQ(pread(reader, buf, sizeof(buf), 0), 3);
    EXPECT_STREQ(buf, "new");
    EXPECT_EQ(nt_close(reader), 0);
}

TEST_F(NtfileTest, FopenModes) {
    std::string path = dir_ + "/m.txt";
    EXPECT_EQ(nt_fopen(path.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // The file does not exist yet, so EINVAL instead of ENOENT shows that the mode string is
    // judged before the file is looked for.
    EXPECT_EQ(nt_fopen(path.c_str(), "rb+ccs=xyz"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    FILE* f = nt_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    nt_fclose(f);
    f = nt_fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("def", f);
    nt_fclose(f);
    f = nt_fopen(path.c_str(), "rt");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_NE(fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "abcdef");
    nt_fclose(f);
    // "w" on a file we may not write fails and leaves it alone.
    if (geteuid() != 0) {
        // Root passes permission checks whatever the mode bits say, so the refusal can be tested
        // only as another user.
        ASSERT_EQ(nt_chmod(path.c_str(), 0400), 0);
        EXPECT_EQ(nt_fopen(path.c_str(), "w"), nullptr);
        EXPECT_EQ(errno, EACCES);
        struct stat st {};
        ASSERT_EQ(nt_stat(path.c_str(), &st), 0);
        // Still the 6 bytes of "abcdef": the open has to fail before anything is emptied.
        EXPECT_EQ(st.st_size, 6);
    }
}

TEST_F(NtfileTest, EveryCallWorksOnPathsLongerThan260) {
    std::string dir = long_dir();
    std::string file = dir + "/" + std::string(100, 'f');
    ASSERT_GT(file.size(), 400u);

    int fd = nt_open(file.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    ASSERT_EQ(nt_ftruncate(fd, 4), 0);
    // The write left the offset at 10. Plain ftruncate would leave it there, but nt_ftruncate
    // moves it to the new end, 4.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    ASSERT_EQ(nt_close(fd), 0);

    struct stat st {};
    ASSERT_EQ(nt_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(nt_access(file.c_str(), R_OK | W_OK), 0);

    ASSERT_EQ(nt_chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(nt_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The first entry is the access time, the second the modification time. Microseconds become
    // nanoseconds in the stat result: 250000 turns into 250000000.
    struct timeval times[2] = {{1000000000, 250000}, {1100000000, 500000}};
    ASSERT_EQ(nt_utimes(file.c_str(), times), 0);
    ASSERT_EQ(nt_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 250000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    struct utimbuf ut = {1200000000, 1300000000};
    ASSERT_EQ(nt_utime(file.c_str(), &ut), 0);
    ASSERT_EQ(nt_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    // utimbuf holds whole seconds, so the half second set by nt_utimes above must be gone.
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    ASSERT_EQ(nt_utime(file.c_str(), nullptr), 0);
    ASSERT_EQ(nt_stat(file.c_str(), &st), 0);
    // A null pointer means the present time; the 5 seconds allow for a slow run and for clocks of
    // different grain.
    EXPECT_GE(st.st_mtim.tv_sec, nt_time(nullptr) - 5);

    FILE* f = nt_fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nt_fclose(f), 0);
    ASSERT_EQ(nt_empty_file(file.c_str()), 0);
    ASSERT_EQ(nt_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    std::string renamed = dir + "/" + std::string(120, 'r');
    ASSERT_EQ(nt_rename(file.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(nt_stat(file.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    NT_DIR* d = nt_opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    while (nt_dirent* e = nt_readdir(d)) {
        EXPECT_EQ(e->d_namlen, strlen(e->d_name));
        // The record length is worked out from the name and is not a fixed size: "." gives 1 + 5 =
        // 6, the 120-character name gives 125.
        EXPECT_EQ(e->d_reclen, e->d_namlen + 5);
        names.insert(e->d_name);
    }
    EXPECT_EQ(nt_closedir(d), 0);
    // Compared as a set because a directory has no promised order. "." and ".." are reported too,
    // and the old name must be gone after the rename.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", std::string(120, 'r')}));

    char full[1024];
    // No directory x exists, so "x/.." has to be resolved from the text alone and not by asking
    // the file system.
    ASSERT_EQ(nt_get_full_path((dir + "/./x/../" + std::string(120, 'r')).c_str(), full, sizeof(full)), 0);
    EXPECT_EQ(std::string(full), renamed);

    ASSERT_EQ(nt_unlink(renamed.c_str()), 0);
    std::string sub = dir + "/" + std::string(60, 's');
    ASSERT_EQ(nt_mkdir(sub.c_str(), -1), 0);
    ASSERT_EQ(nt_rmdir(sub.c_str()), 0);
    EXPECT_EQ(nt_access(sub.c_str(), F_OK), -1);
}

TEST_F(NtfileTest, LongPathsSwitchedOff) {
    std::string dir = long_dir();
    std::string file = dir + "/f";
    // Created while long paths are still on, so the failures below cannot come from a missing
    // file.
    int fd = nt_open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    nt_close(fd);
    ASSERT_EQ(nt_long_path_enabled(), 1);
    nt_disable_long_path();
    EXPECT_EQ(nt_long_path_enabled(), 0);
    struct stat st {};
    errno = 0;
    // Linux itself takes paths of up to 4096 bytes and opened this one above, so the refusal comes
    // from the nt_ layer's own limit.
    EXPECT_EQ(nt_open(file.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(nt_stat(file.c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(nt_fopen(file.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(nt_opendir(dir.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    char full[1024];
    EXPECT_EQ(nt_get_full_path(file.c_str(), full, sizeof(full)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A short relative name whose full form is too long fails the same way.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The name has one character, but with the working directory in front it becomes 329 + 2 =
    // 331, so the limit applies to the full form.
    EXPECT_EQ(nt_stat("f", &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Short paths still work.
    std::string shortfile = dir_ + "/short";
    fd = nt_open(shortfile.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    nt_close(fd);
}

TEST_F(NtfileTest, LongPathsSwitchedOffByTheRegistry) {
    uint32_t one = 1;
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_DISABLE_UNICODE_LONG_PATH, &one, nullptr), 0);
    std::string path = dir_ + "/" + std::string(300, 'p');
    errno = 0;
    EXPECT_EQ(nt_open(path.c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Nothing here calls nt_disable_long_path; the stored value alone has to switch long paths
    // off.
    EXPECT_EQ(nt_long_path_enabled(), 0);
}

TEST_F(NtfileTest, LongPathsOnWhenTheRegistrySaysZero) {
    uint32_t zero = 0;
    // A stored 0 must act like a setting that is absent: it is the value that counts, not its
    // presence.
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_DISABLE_UNICODE_LONG_PATH, &zero, nullptr), 0);
    std::string dir = long_dir();
    int fd = nt_open((dir + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    nt_close(fd);
    EXPECT_EQ(nt_long_path_enabled(), 1);
}

TEST_F(NtfileTest, ReadOnlyFilesAreRemovedAndRenamedAsSuch) {
    std::string ro = dir_ + "/ro";
    // The mode governs later opens only, so this descriptor is writable although the file is
    // read-only from the start.
    int fd = nt_open(ro.c_str(), O_CREAT | O_WRONLY, 0444);
    ASSERT_GE(fd, 0);
    nt_close(fd);
    std::string target = dir_ + "/target";
    fd = nt_open(target.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The three bytes tell the two files apart: a size of 0 after the rename means that the target
    // is now the former read-only file.
    ASSERT_EQ(write(fd, "old", 3), 3);
    nt_close(fd);
    // Renaming onto an existing target replaces it; read-only stays.
    ASSERT_EQ(nt_rename(ro.c_str(), target.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(nt_stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(nt_unlink(target.c_str()), 0);
    EXPECT_EQ(nt_access(target.c_str(), F_OK), -1);
}

TEST_F(NtfileTest, UnlinkErrorsAreTheThreeKinds) {
    errno = 0;
    EXPECT_EQ(nt_unlink((dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(nt_unlink((dir_ + "/missing/below").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // Linux reports EISDIR for unlinking a directory; the nt_ layer answers EACCES.
    EXPECT_EQ(nt_unlink(dir_.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    std::string file = dir_ + "/file";
    int fd = nt_open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    nt_close(fd);
    errno = 0;
    // A regular file used as a directory is ENOTDIR on Linux, but here it counts as a missing
    // path.
    EXPECT_EQ(nt_unlink((file + "/x").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(NtfileTest, UtimesOnADirectoryThatCannotBeChangedIsDone) {
    // The process directories of /proc refuse new times even to root.
    struct timeval times[2] = {{1, 0}, {1, 0}};
    // Success is reported although the times stay as they were. The calls below show that a
    // missing path and bad times are still errors.
    EXPECT_EQ(nt_utimes("/proc/self", times), 0);
    EXPECT_EQ(nt_utimes((dir_ + "/missing").c_str(), times), -1);
    EXPECT_EQ(errno, ENOENT);
    // Microseconds run from 0 to 999999, so this is the first value out of range.
    struct timeval bad[2] = {{1, 1000000}, {1, 0}};
    EXPECT_EQ(nt_utimes(dir_.c_str(), bad), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(NtfileTest, DirectoryStreams) {
    std::string empty = dir_ + "/empty";
    ASSERT_EQ(nt_mkdir(empty.c_str(), 0700), 0);
    struct stat st {};
    ASSERT_EQ(nt_stat(empty.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The trailing slash must not get in the way of opening the directory.
    NT_DIR* d = nt_opendir((empty + "/").c_str());
    ASSERT_NE(d, nullptr);
    nt_dirent entry{};
    nt_dirent* result = nullptr;
    std::vector<std::string> names;
    for (;;) {
        // The end is not an error: the call returns 0 and sets result to null. Before that, result
        // points to the caller's own entry.
        ASSERT_EQ(nt_readdir_r(d, &entry, &result), 0);
        if (result == nullptr) break;
        EXPECT_EQ(result, &entry);
        names.emplace_back(entry.d_name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
    // The end stays the end.
    EXPECT_EQ(nt_readdir(d), nullptr);
    EXPECT_EQ(nt_closedir(d), 0);
    errno = 0;
    EXPECT_EQ(nt_opendir((dir_ + "/none").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(NtfileTest, StreamPositions) {
    std::string path = dir_ + "/pos";
    FILE* f = nt_fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);
    EXPECT_EQ(nt_ftell64(f), 10);
    // The last argument is 0 for the start, 1 for the present position and 2 for the end, so this
    // goes to 10 - 3 = 7. The seek is also what C requires between writing and reading on one
    // stream.
    ASSERT_EQ(nt_fseek64(f, -3, 2), 0);
    EXPECT_EQ(fgetc(f), '7');
    ASSERT_EQ(nt_fseek64(f, 2, 0), 0);
    EXPECT_EQ(fgetc(f), '2');
    int64_t pos = 0;
    ASSERT_EQ(nt_fgetpos(f, &pos), 0);
    EXPECT_EQ(pos, 3);
    // Reading '2' left the position at 3, which pos now holds. Four further on is 7, and
    // nt_fsetpos then returns to 3, where '3' is read.
    ASSERT_EQ(nt_fseek64(f, 4, 1), 0);
    EXPECT_EQ(fgetc(f), '7');
    ASSERT_EQ(nt_fsetpos(f, &pos), 0);
    EXPECT_EQ(fgetc(f), '3');
    errno = 0;
    EXPECT_EQ(nt_fseek64(f, 0, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    // Positions past 4 GiB are kept whole.
    int64_t far = (int64_t{5} << 30) + 7;
    ASSERT_EQ(nt_fseek64(f, far, 0), 0);
    EXPECT_EQ(nt_ftell64(f), far);
    nt_fclose(f);
}

TEST_F(NtfileTest, GettimeofdayStrictlyIncreases) {
    struct timeval prev {};
    ASSERT_EQ(nt_gettimeofday(&prev, nullptr), 0);
    // Calls this close together often fall within one microsecond of the system clock, where the
    // plain time could repeat. The layer has to move on by itself, and the range checks below make
    // sure that it carries into the seconds after 999999.
    for (int i = 0; i < 100000; ++i) {
        struct timeval tv {};
        ASSERT_EQ(nt_gettimeofday(&tv, nullptr), 0);
        ASSERT_TRUE(tv.tv_sec > prev.tv_sec || (tv.tv_sec == prev.tv_sec && tv.tv_usec > prev.tv_usec)) << i;
        ASSERT_GE(tv.tv_usec, 0);
        ASSERT_LT(tv.tv_usec, 1000000);
        prev = tv;
    }
    EXPECT_EQ(nt_gettimeofday(nullptr, nullptr), 0);
    // Close to the system's clock.
    struct timeval sys {};
    gettimeofday(&sys, nullptr);
    EXPECT_LE(std::abs(static_cast<long>(sys.tv_sec - prev.tv_sec)), 2);
}

TEST_F(NtfileTest, GettimeofdayNeverRepeatsAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 20000;
    // Sized before any thread starts, so the outer vector never moves. Each thread appends only to
    // its own element, and no lock is needed until the joins.
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&seen, t] {
            seen[t].reserve(kCalls);
            for (int i = 0; i < kCalls; ++i) {
                struct timeval tv {};
                nt_gettimeofday(&tv, nullptr);
                seen[t].push_back(int64_t{tv.tv_sec} * 1000000 + tv.tv_usec);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<int64_t> all;
    for (const auto& v : seen) {
        // is_sorted lets equal neighbours pass; repeats, within a thread or between threads, are
        // caught by the search over all 80000 values below.
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST_F(NtfileTest, TimeZoneAnswer) {
    // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour east and
    // tz_minuteswest must be -60. That holds in summer too: daylight saving shows only in
    // tz_dsttime.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct timeval tv {};
    struct timezone tz {};
    ASSERT_EQ(nt_gettimeofday(&tv, &tz), 0);
    EXPECT_EQ(tz.tz_minuteswest, -60);
    time_t now = tv.tv_sec;
    struct tm local {};
    localtime_r(&now, &local);
    EXPECT_EQ(tz.tz_dsttime, local.tm_isdst > 0 ? 1 : 0);
}

TEST_F(NtfileTest, TimeAndProcessCalls) {
    int64_t out = 0;
    int64_t now = nt_time(&out);
    EXPECT_EQ(now, out);
    EXPECT_GT(now, 1600000000);
    EXPECT_EQ(nt_time(nullptr) >= now, true);

    struct tms t {};
    clock_t ticks = nt_times(&t);
    EXPECT_GT(ticks, 0);
    // The times of child processes are not counted separately: these fields repeat the process's
    // own.
    EXPECT_EQ(t.tms_cutime, t.tms_utime);
    EXPECT_EQ(t.tms_cstime, t.tms_stime);

    const struct {
        int name;
        long want;
    } conf[] = {{2, 1000}, {4, 2147483647}, {0, 0}, {3, 0}};
    for (const auto& c : conf) EXPECT_EQ(nt_sysconf(c.name), c.want) << c.name;
    // The path plays no part: this one need not exist, and the next call passes null.
    EXPECT_EQ(nt_pathconf("/ignored", 3), 255);
    EXPECT_EQ(nt_pathconf(nullptr, 1), 0);

    // nt_mktime and nt_ctime work in local time, so the zone is fixed to make the expected number
    // and text exact.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm tm {};
    tm.tm_year = 2040 - 1900;  // past 2038: 64-bit times
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    // More than 2147483647, the largest signed 32-bit value, so a narrow time type would spoil it.
    EXPECT_EQ(nt_mktime(&tm), int64_t{2209075200});
    int64_t when = 2209075200;
    char* text = nt_ctime(&when);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Mon Jan  2 00:00:00 2040\n");
    int64_t bad = -5;
    EXPECT_EQ(nt_ctime(&bad), nullptr);
    EXPECT_EQ(nt_sleep(0), 0);
}

TEST_F(NtfileTest, UnameDescribesThePlatform) {
    nt_utsname u{};
    ASSERT_EQ(nt_uname(&u), 0);
    EXPECT_STREQ(u.sysname, "NT");
    EXPECT_STREQ(u.version, "X");
    EXPECT_STREQ(u.release, "10.0");
    EXPECT_STREQ(u.machine, "i386");
    EXPECT_GT(strlen(u.nodename), 0u);
    EXPECT_LE(strlen(u.nodename), 15u);
    // The node name follows the form of a Windows computer name: at most 15 characters, with no
    // lower-case ASCII letters.
    for (const char* c = u.nodename; *c; ++c) EXPECT_FALSE(*c >= 'a' && *c <= 'z');
}

TEST_F(NtfileTest, PathConversions) {
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    char buf[512];
    ASSERT_EQ(nt_get_full_path("a/b/../c/", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), dir_ + "/a/c");
    // x and y are undone by the first two "..", and the third stays at the root instead of
    // failing.
    ASSERT_EQ(nt_get_full_path("/x//y/./../../..", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/");
    EXPECT_EQ(nt_get_full_path("a", buf, 3), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(nt_get_full_path("", buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, ENOENT);

    // Any byte string converts to wide and back unchanged.
    const char* odd = "/caf\xc3\xa9/\xff\xfe/\xe2\x82";
    wchar_t wide[64];
    ASSERT_EQ(nt_get_wide_path(odd, wide, sizeof(wide)), 0);
    // Index 4 follows "/caf": the two bytes c3 a9 were decoded into one character, not widened
    // byte by byte.
    EXPECT_EQ(wide[4], L'\xe9');
    ASSERT_EQ(nt_get_thin_path(wide, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, odd);
    // The size is given in bytes, here room for two wide characters, which cannot hold a full
    // path.
    ASSERT_EQ(nt_get_full_wide_path("rel", wide, 2 * sizeof(wchar_t)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(nt_get_thin_path(wide, buf, 0), -1);
}

// The prompt reads the terminal: the child gets a pseudo-terminal as its
// controlling terminal and answers through a pipe.
std::string run_getpass(const std::string& typed) {
    int master = -1, slave = -1;
    // Failures come back as words in angle brackets, which match no expected answer, so the test
    // fails and its message names the step.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "<openpty>";
    int out[2];
    if (pipe(out) != 0) return "<pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // never outlive a broken test
        close(master);
        close(out[0]);
        // A session leader without a controlling terminal gets the next terminal it opens, so
        // setsid has to come before the open. The open is made for that effect alone, and its
        // descriptor is closed again at once.
        setsid();
        char* name = ttyname(slave);
        int tty = name != nullptr ? open(name, O_RDWR) : -1;
        if (tty >= 0) close(tty);
        dup2(slave, 0);
        dup2(slave, 1);
        char* answer = nt_getpass("Password: ");
        std::string reply = answer != nullptr ? answer : "<null>";
        if (write(out[1], reply.data(), reply.size()) < 0) _exit(2);
        _exit(0);
    }
    close(slave);
    // The parent must drop its own writing end, or the read loop on the pipe would never see the
    // end after the child exits.
    close(out[1]);
    // Type only once the prompt is shown and the terminal is quiet: switching
    // to quiet mode discards what was typed ahead.
    std::string shown;
    char c;
    while (shown.find("Password: ") == std::string::npos && read(master, &c, 1) == 1) shown += c;
    // Waits up to about 3 seconds in steps of a millisecond. Settings read through the master are
    // those of the child's terminal, so a cleared ECHO flag shows that the prompt is ready.
    for (int i = 0; i < 3000; ++i) {
        struct termios t {};
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
        usleep(1000);
    }
    if (write(master, typed.data(), typed.size()) < 0) return "<write>";
    std::string reply;
    char buf[64];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    // Whatever the child printed after the prompt: no echo of the answer.
    std::string rest;
    int flags = fcntl(master, F_GETFL);
    // Non-blocking, so that the loop below ends when nothing more is waiting.
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    while ((n = read(master, buf, sizeof(buf))) > 0) rest.append(buf, static_cast<size_t>(n));
    close(master);
    close(out[0]);
    if (rest.find("secret") != std::string::npos || rest.find("0123") != std::string::npos) return "<echoed>";
    return reply;
}

// The return key ends the input, and the 8 and 9 typed before it are dropped without an error.
TEST(NtfileGetpass, KeepsTheFirstEightCharacters) { EXPECT_EQ(run_getpass("0123456789\r"), "01234567"); }

TEST(NtfileGetpass, BackspaceRemovesTheLastCharacter) {
    // Delete (7f) takes away the x and t follows, giving "secret". Here a newline ends the input.
    EXPECT_EQ(run_getpass("secrex\x7ft\n"), "secret");
    // The first two backspaces find nothing to remove and are harmless; the third removes the b,
    // leaving "a" before the c.
    EXPECT_EQ(run_getpass("\b\bab\bc\r"), "ac");
}

}  // namespace

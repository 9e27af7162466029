// File utilities: status, directories, unique renames, directory creation,
// byte-range locks, temporary files and directories, unique names and the
// line reader.
#include "lib/ks/file/fileutl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/ks/msg/date.h"
#include "lib/ks/file/test/fileutl_util.h"
#include "lib/ks/file/testing/ks_file_testing.h"
#include "testing/message_capture.h"

namespace {

using fileutl_testing::make_dir;
using fileutl_testing::present;
using fileutl_testing::read_file;
using fileutl_testing::TempDir;
using fileutl_testing::write_file;

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// ---- Status and existence ----

TEST(FileutlStat, MissingPathClearsTheLinkCount) {
    TempDir tmp;
    fileutl_stat_t st{};
    // A count other than 0 beforehand, so the 0 below must have been stored by the failing call.
    st.st_nlink = 7;
    errno = 0;
    EXPECT_EQ(fileutl_stat((tmp / "none").c_str(), 1, &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(fileutl_exists((tmp / "none").c_str()), 0);
}

TEST(FileutlStat, FollowsLinksOnlyWhenAsked) {
    TempDir tmp;
    write_file(tmp / "f", "12345");
    // The target is relative to the directory of the link, so the test does not depend on the
    // current directory.
    ASSERT_EQ(symlink("f", (tmp / "link").c_str()), 0);
    ASSERT_EQ(symlink("none", (tmp / "dangling").c_str()), 0);

    fileutl_stat_t st{};
    // The second argument selects following: with 1 the record describes the 5-byte target, with 0
    // the link itself.
    ASSERT_EQ(fileutl_stat((tmp / "link").c_str(), 1, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(fileutl_stat((tmp / "link").c_str(), 0, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(st.st_nlink, 0u);

    EXPECT_EQ(fileutl_exists((tmp / "f").c_str()), 1);
    EXPECT_EQ(fileutl_exists(tmp.path().c_str()), 1);
    // Existence is judged through the link: the link is there, but what it points to is not.
    EXPECT_EQ(fileutl_exists((tmp / "dangling").c_str()), 0);

    char buf[64];
    // The expected result is -1 even for a link that exists and a buffer with ample room.
    EXPECT_EQ(fileutl_readlink((tmp / "link").c_str(), buf, sizeof buf), -1);
}

TEST(FileutlStat, LargeFileCheckPrintsOnceWithAName) {
    orvel_testing::MessageCapture capture;
    // A marker value: the check has to leave errno as it was, even after printing its message.
    errno = 1234;
    // The limit is 2^31 - 1. This is the largest size accepted, and the one a byte larger is the
    // first refused.
    EXPECT_EQ(fileutl_chk_large_file_overflow(2147483647, "big"), 0);
    EXPECT_EQ(fileutl_chk_large_file_overflow(0, "big"), 0);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(fileutl_chk_large_file_overflow(2147483648LL, "big"), 1);
    EXPECT_EQ(count_of(capture.text(), "File \"big\" is larger than 2GB and cannot be handled by Torvane."), 1u);
    EXPECT_EQ(errno, 1234);

    capture.clear();
    // Without a name the overflow is still reported through the return value, but nothing is
    // printed.
    EXPECT_EQ(fileutl_chk_large_file_overflow(int64_t{1} << 40, nullptr), 1);
    EXPECT_EQ(fileutl_chk_large_file_overflow(int64_t{1} << 40, ""), 1);
    EXPECT_EQ(capture.text(), "");
}

TEST(FileutlStat, StatfsFillsTheRecordUpToTheCallersSize) {
    TempDir tmp;
    fileutl_statfs_t rec{};
    ASSERT_EQ(fileutl_statfs(tmp.path().c_str(), &rec, sizeof rec), 0);
    EXPECT_EQ(rec.f_bsize, 8192u);
    EXPECT_EQ(rec.f_frsize, 8192u);
    EXPECT_GT(rec.f_blocks, 0u);
    EXPECT_LE(rec.f_bavail, rec.f_blocks);
    // Free and available blocks are reported as the same number, and the two file counts below as
    // all ones.
    EXPECT_EQ(rec.f_bfree, rec.f_bavail);
    EXPECT_EQ(rec.f_files, ~uint64_t{0});
    EXPECT_EQ(rec.f_ffree, ~uint64_t{0});

    unsigned char raw[48];
    // The fill shows how far the call writes. With a size of 8 the first 8 bytes match the full
    // record and byte 8 keeps 0xAB, so a caller with a shorter record is not overrun.
    memset(raw, 0xAB, sizeof raw);
    ASSERT_EQ(fileutl_statfs(tmp.path().c_str(), raw, 8), 0);
    EXPECT_EQ(memcmp(raw, &rec, 8), 0);
    EXPECT_EQ(raw[8], 0xAB);

    EXPECT_EQ(fileutl_statfs((tmp / "none").c_str(), &rec, sizeof rec), -1);
}

// ---- Directories ----

TEST(FileutlDir, ReadsEveryEntryWithLengths) {
    TempDir tmp;
    write_file(tmp / "alpha", "");
    write_file(tmp / "Beta", "");
    make_dir(tmp / "sub");

    fileutl_dir_t* dir = fileutl_opendir(tmp.path().c_str());
    ASSERT_NE(dir, nullptr);
    std::set<std::string> names;
    fileutl_dirent_t entry{};
    fileutl_dirent_t* got = nullptr;
    // The end of the directory is a return of 0 with got set to null, so both have to be tested;
    // the return value alone would not end the loop.
    while (fileutl_readdir_r(dir, 1, &entry, &got) == 0 && got != nullptr) {
        EXPECT_EQ(got, &entry);
        EXPECT_EQ(got->d_namlen, strlen(got->d_name));
        // The record length is the name length plus 6, for example 11 for "alpha".
        EXPECT_EQ(got->d_reclen, got->d_namlen + 6);
        names.insert(got->d_name);
    }
    EXPECT_EQ(got, nullptr);
    // The case of names is kept: these file systems preserve it.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "Beta", "alpha", "sub"}));
    EXPECT_EQ(fileutl_closedir(dir), 0);

    dir = fileutl_opendir(tmp.path().c_str());
    ASSERT_NE(dir, nullptr);
    std::set<std::string> again;
    // The simpler call signals the end with null. It must list the same names, here with the
    // second argument 0 in place of 1.
    while (fileutl_dirent_t* e = fileutl_readdir(dir, 0)) {
        again.insert(e->d_name);
    }
    EXPECT_EQ(again, names);
    EXPECT_EQ(fileutl_closedir(dir), 0);

    errno = 0;
    EXPECT_EQ(fileutl_opendir((tmp / "none").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileutlDir, ReadWholeDirGrowsTheArray) {
    TempDir tmp;
    std::set<std::string> expected{".", ".."};
    // 600 files together with "." and ".." give the 602 entries expected below, in whatever order
    // the directory returns them.
    for (int i = 0; i < 600; ++i) {
        std::string name = "n" + std::to_string(i);
        write_file(tmp / name, "");
        expected.insert(name);
    }
    char** names = nullptr;
    int count = fileutl_read_whole_dir(tmp.path().c_str(), STG_AREA_HEAP, &names);
    ASSERT_EQ(count, 602);
    // The names are copied into a set here, before the array that holds them is released.
    EXPECT_EQ(std::set<std::string>(names, names + count), expected);
    fileutl_free_name_array(names);

    // With an area in place of the heap, the names live as long as the area and must not be used
    // once it is deleted.
    stg_area_t area = stg_create_area(4096);
    names = nullptr;
    count = fileutl_read_whole_dir(tmp.path().c_str(), area, &names);
    ASSERT_EQ(count, 602);
    EXPECT_EQ(std::set<std::string>(names, names + count), expected);
    fileutl_free_name_array(names);  // nothing: the area owns it
    stg_delete_area(&area);

    EXPECT_EQ(fileutl_read_whole_dir((tmp / "none").c_str(), STG_AREA_HEAP, &names), -1);
}

// ---- Renaming ----

TEST(FileutlRename, RenameReplacesItsTarget) {
    TempDir tmp;
    write_file(tmp / "a", "new");
    write_file(tmp / "b", "old");
    EXPECT_EQ(fileutl_rename((tmp / "a").c_str(), (tmp / "b").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "b"), "new");
    EXPECT_FALSE(present(tmp / "a"));
    // The source is gone after the first rename, so the same call now fails; failure is 1 here,
    // not -1.
    EXPECT_EQ(fileutl_rename((tmp / "a").c_str(), (tmp / "b").c_str()), 1);
}

TEST(FileutlRename, UnlinkOrWarnNamesWhatStays) {
    TempDir dir;
    orvel_testing::MessageCapture capture;
    const std::string file = dir / "gone";
    {
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    EXPECT_EQ(fileutl_unlink_or_warn(file.c_str()), 0);
    EXPECT_FALSE(fileutl_exists(file.c_str()));
    // A name that is already gone is no failure.
    EXPECT_EQ(fileutl_unlink_or_warn(file.c_str()), 0);
    EXPECT_EQ(capture.text(), "");
    // A directory is not unlinked: it stays, and the warning names it.
    EXPECT_EQ(fileutl_unlink_or_warn(dir.path().c_str()), 1);
    // Only the operation and the path are compared; the text that follows the colon is left open.
    EXPECT_NE(capture.text().find("Operation unlink, " + dir.path() + ": "), std::string::npos) << capture.text();
}

TEST(FileutlRename, UniqueSeriesNeverReplacesAnExistingName) {
    TempDir tmp;
    const std::string f = tmp / "f";
    char out[1024];
    // Each round makes the file anew and moves it away, so the series grows by one name: "f.bak",
    // then "f.bak.1", "f.bak.2" and "f.bak.3".
    for (int round = 0; round < 4; ++round) {
        write_file(f, "round " + std::to_string(round));
        ASSERT_EQ(fileutl_rename_unique(f.c_str(), ".bak", sizeof out, out), 0) << round;
        // Success leaves errno at 0, also in the later rounds, where earlier names of the series
        // were already taken.
        EXPECT_EQ(errno, 0);
        std::string expected = round == 0 ? f + ".bak" : f + ".bak." + std::to_string(round);
        EXPECT_EQ(std::string(out), expected);
        EXPECT_FALSE(present(f));
    }
    // Every earlier version is still there with its own content.
    EXPECT_EQ(read_file(f + ".bak"), "round 0");
    EXPECT_EQ(read_file(f + ".bak.1"), "round 1");
    EXPECT_EQ(read_file(f + ".bak.3"), "round 3");

    // A name taken by a directory counts as taken too.
    make_dir(f + ".bak.4");
    // With number 4 held by the directory, this version has to move on to 5.
    write_file(f, "round 4");
    ASSERT_EQ(fileutl_rename_unique(f.c_str(), ".bak", sizeof out, out), 0);
    EXPECT_EQ(std::string(out), f + ".bak.5");
}

TEST(FileutlRename, UniqueWithSeparatorAndWithoutSuffix) {
    TempDir tmp;
    const std::string f = tmp / "g";
    char out[1024];
    write_file(f, "1");
    write_file(f + ".old", "x");
    // The separator stands between suffix and number only. As "g.old" is taken, the result is
    // "g.old_1", and the file that was there keeps its content.
    ASSERT_EQ(fileutl_rename_unique_ext(f.c_str(), ".old", '_', sizeof out, out), 0);
    EXPECT_EQ(std::string(out), f + ".old_1");
    EXPECT_EQ(read_file(f + ".old"), "x");

    // No suffix: the first candidate is the name itself, which exists.
    write_file(f, "2");
    // The file being renamed occupies the first candidate itself, so the numbering begins at once
    // and gives "g.1".
    ASSERT_EQ(fileutl_rename_unique(f.c_str(), nullptr, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), f + ".1");
    EXPECT_EQ(read_file(f + ".1"), "2");
}

TEST(FileutlRename, UniqueFailures) {
    TempDir tmp;
    char out[1024];
    EXPECT_EQ(fileutl_rename_unique((tmp / "none").c_str(), ".bak", sizeof out, out), 1);
    EXPECT_EQ(errno, ENOENT);

    // The new name does not fit: the file keeps its new name all the same.
    write_file(tmp / "h", "");
    // Too small for any path here. The rename comes before the copy into the buffer, so a return
    // of 1 does not prove that the file kept its old name.
    char small[4];
    EXPECT_EQ(fileutl_rename_unique((tmp / "h").c_str(), ".bak", sizeof small, small), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(present(tmp / "h.bak"));

    // The suffix alone is longer than the buffer, and here nothing is renamed. Return value and
    // errno are the same as in the case above, so only looking at the files tells the two apart.
    std::string long_suffix(1100, 's');
    write_file(tmp / "i", "");
    EXPECT_EQ(fileutl_rename_unique((tmp / "i").c_str(), long_suffix.c_str(), sizeof out, out), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(present(tmp / "i"));
}

TEST(FileutlRename, ConcurrentUniqueRenamesLoseNothing) {
    // Every thread renames its own files into one shared series: name and
    // suffix differ per thread but join to the same "<dir>/fxxxx". Each
    // file must end under a name of its own, none replaced by another.
    TempDir tmp;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t has t letters in the name and 4 - t in the suffix: thread 1 joins "fx" and
            // "xxx", thread 3 joins "fxxx" and "x". The suffix is never empty, so no source has
            // the name "fxxxx" itself.
            const std::string name = tmp / ("f" + std::string(static_cast<size_t>(t), 'x'));
            const std::string suffix(static_cast<size_t>(kThreads - t), 'x');
            for (int i = 0; i < kPerThread; ++i) {
                // The content names thread and round, which makes each of the 100 files
                // distinguishable afterwards.
                write_file(name, std::to_string(t) + "/" + std::to_string(i));
                char out[1024];
                if (fileutl_rename_unique(name.c_str(), suffix.c_str(), sizeof out, out) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // A set drops duplicates, so 100 different contents under "fxxxx" and the numbers 1 to 99 mean
    // that no file was replaced or lost.
    std::set<std::string> contents;
    const std::string series = tmp / "fxxxx";
    contents.insert(read_file(series));
    for (int n = 1; n < kThreads * kPerThread; ++n) {
        contents.insert(read_file(series + "." + std::to_string(n)));
    }
    EXPECT_EQ(contents.size(), static_cast<size_t>(kThreads * kPerThread));
    // The next number must be free: the 100 files fill the series without a gap or a spare name.
    EXPECT_FALSE(present(series + "." + std::to_string(kThreads * kPerThread)));
}

// ---- Directory creation ----

struct MkpathCase {
    const char* path;
    // With 0 only the directories above the last component are made.
    int make_last;
    int result;
    // Compared only when a failure is expected; on success errno is not looked at.
    int err;
    // Everything below the temporary directory after the call, with directories marked by a
    // trailing "/".
    std::vector<std::string> tree_after;
};

TEST(FileutlMkpath, Table) {
    TempDir tmp;
    // The paths in the table are relative, so the test moves into its own directory. The current
    // directory belongs to the whole process and has to be changed back at the end.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    write_file(tmp / "file", "");
    // The cases share one directory and build on each other, so their order matters. "p/q/r"
    // without its last component makes "p" and "p/q"; the next case then adds only "p/q/r".
    // "single" has nothing above its last component, so it succeeds without making anything.
    const MkpathCase cases[] = {
        {"a/b/c", 1, 0, 0, {"a/", "a/b/", "a/b/c/", "file"}},
        {"a/b/c", 1, 1, EEXIST, {"a/", "a/b/", "a/b/c/", "file"}},
        {"p/q/r", 0, 0, 0, {"a/", "a/b/", "a/b/c/", "file", "p/", "p/q/"}},
        {"p/q/r/", 1, 0, 0, {"a/", "a/b/", "a/b/c/", "file", "p/", "p/q/", "p/q/r/"}},
        {"single", 0, 0, 0, {"a/", "a/b/", "a/b/c/", "file", "p/", "p/q/", "p/q/r/"}},
        {"file/x/y", 1, 1, ENOTDIR, {"a/", "a/b/", "a/b/c/", "file", "p/", "p/q/", "p/q/r/"}},
        // A drive root that does not exist cannot be made.
        {"q:/d/e", 1, 1, ENOENT, {"a/", "a/b/", "a/b/c/", "file", "p/", "p/q/", "p/q/r/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(fileutl_mkpath(c.path, 0777, c.make_last), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err);
        }
        // Checked after failures too: a refused path must not leave anything new behind.
        EXPECT_EQ(fileutl_testing::tree(tmp.path()), c.tree_after);
    }

    // Absolute paths, and the mode of what is made.
    std::string abs = tmp / "m/n/o";
    ASSERT_EQ(fileutl_mkpath(abs.c_str(), 0700, 1), 0);
    struct stat st {};
    ASSERT_EQ(stat((tmp / "m/n").c_str(), &st), 0);
    // The mode is read from a directory in the middle of the path, which shows that the parents
    // get it as well. 0700 has no group or other bits that a usual umask would remove.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Leaves the temporary directory before its owner goes out of scope.
    ASSERT_EQ(chdir("/"), 0);
}

// An ancestor that exists by the time it is made (another thread made it
// meanwhile) is no failure: the rest of the path is made all the same. "x/.."
// is the current directory, and "x/../x" is x, made the step before.
TEST(FileutlMkpath, AnAncestorThatAppearedMeanwhileIsPassed) {
    TempDir tmp;
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    errno = 0;
    EXPECT_EQ(fileutl_mkpath("x/../x/y", 0777, 1), 0) << strerror(errno);
    EXPECT_EQ(fileutl_testing::tree(tmp.path()), (std::vector<std::string>{"x/", "x/y/"}));
    // The last one must still be new, and a file in the way stays a failure.
    EXPECT_EQ(fileutl_mkpath("x/../x/y", 0777, 1), 1);
    EXPECT_EQ(errno, EEXIST);
    write_file(tmp / "f", "");
    // "f" is a file, so the path cannot lead through it, and the tree below shows that nothing was
    // added.
    EXPECT_EQ(fileutl_mkpath("f/../f/z", 0777, 1), 1);
    EXPECT_EQ(fileutl_testing::tree(tmp.path()), (std::vector<std::string>{"f", "x/", "x/y/"}));
    ASSERT_EQ(chdir("/"), 0);
}

// Threads making sibling directories below the same missing parents, as
// background fetches make their cache directories: every one is made.
TEST(FileutlMkpath, ThreadsMakingSiblingsBelowOneMissingParentAllSucceed) {
    TempDir tmp;
    constexpr int k_threads = 8;
    constexpr int k_rounds = 20;
    std::atomic<int> failures{0};
    for (int round = 0; round < k_rounds; ++round) {
        // A new parent for each round, with four levels missing, so all eight threads have the
        // same ancestors to make.
        const std::string parent = tmp / ("r" + std::to_string(round) + "/a/b/c");
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                const std::string mine = parent + "/" + std::to_string(t);
                ++ready;
                // Holds each thread until all eight have started, so that their calls overlap.
                // Without this the first could finish the parents before the last one begins.
                while (ready.load() < k_threads) {
                    std::this_thread::yield();
                }
                // Both are needed: the call has to report success, and the directory has to be
                // there.
                if (fileutl_mkpath(mine.c_str(), 0700, 1) != 0 || !present(mine)) {
                    ++failures;
                }
            });
        }
        // Joined within the round, because the threads refer to the parent path and the ready
        // count, which end with it.
        for (std::thread& t : threads) {
            t.join();
        }
    }
    EXPECT_EQ(failures.load(), 0);
}

// ---- Byte-range locks ----

TEST(FileutlLock, OpensOfOneFileConflictInOneProcess) {
    TempDir tmp;
    write_file(tmp / "l", "0123456789");
    // Two separate opens of the same file. Classic POSIX record locks belong to the process and
    // would not conflict here; these locks have to keep the two opens apart.
    int a = open((tmp / "l").c_str(), O_RDWR);
    int b = open((tmp / "l").c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    EXPECT_EQ(fileutl_lockfd(a, 0, 10), 0);
    errno = 0;
    // Byte 5 lies within the locked bytes 0 to 9. A conflict is returned as EACCES itself and also
    // left in errno.
    EXPECT_EQ(fileutl_lockfd(b, 5, 1), EACCES);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fileutl_lockfd(b, 10, 5), 0);  // next to it, not over it
    EXPECT_EQ(fileutl_unlockfd(a, 0, 10), 0);
    // Now that the first range is free, the second open holds 0 to 9 in addition to 10 to 14, and
    // the single unlock below releases both.
    EXPECT_EQ(fileutl_lockfd(b, 0, 10), 0);
    EXPECT_EQ(fileutl_unlockfd(b, 0, 15), 0);

    // Length 0: everything from the offset on, however far.
    EXPECT_EQ(fileutl_lockfd(a, 100, 0), 0);
    // The file has 10 bytes, yet an offset far beyond its end still conflicts. Byte 99, just
    // before the open-ended range, does not.
    EXPECT_EQ(fileutl_lockfd(b, int64_t{1} << 40, 1), EACCES);
    EXPECT_EQ(fileutl_lockfd(b, 99, 1), 0);
    EXPECT_EQ(fileutl_unlockfd(a, 100, 0), 0);
    // The other descriptor keeps this lock until the end, which the check after the extra open and
    // close relies on.
    EXPECT_EQ(fileutl_lockfd(b, int64_t{1} << 40, 1), 0);

    // Closing another descriptor of the file keeps the lock of this one.
    int c = open((tmp / "l").c_str(), O_RDONLY);
    close(c);
    // With classic POSIX locks, closing any descriptor of the file would have dropped the
    // process's locks on it, and this call would succeed.
    EXPECT_EQ(fileutl_lockfd(a, int64_t{1} << 40, 1), EACCES);

    close(a);
    close(b);
    errno = 0;
    // The descriptor is closed by now. Errors other than a conflict return 1 with the cause in
    // errno, so callers can tell them from EACCES.
    EXPECT_EQ(fileutl_lockfd(a, 0, 1), 1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileutlLock, AnotherProcessFailsAtOnce) {
    TempDir tmp;
    write_file(tmp / "l", "x");
    int fd = open((tmp / "l").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Offset 0 with length 0 covers the whole file, whatever its size.
    ASSERT_EQ(fileutl_lockfd(fd, 0, 0), 0);
    std::string path = tmp / "l";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the file itself. The descriptor inherited through fork() shares the
        // parent's open file, so a lock tied to that open file would not conflict with it.
        int own = open(path.c_str(), O_RDWR);
        int rc = fileutl_lockfd(own, 0, 1);
        // Ends the child without running the exit handlers or flushing the buffers it copied from
        // the test process. The verdict travels in the exit status.
        _exit(rc == EACCES ? 0 : 1);
    }
    int status = 0;
    // The parent still holds its lock here, so a child that waited for the lock instead of failing
    // would never be reaped.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(fd);
}

// ---- Temporary directory, files and directories ----

// The process default is chosen again in each case, from the case's own
// TMPDIR, and again after it from the environment the case found.
class FileutlTmp : public ::testing::Test {
protected:
    // Saves the variables that are set, then points TMPDIR at the case's own directory. The added
    // "/" gives the cases a directory with a trailing separator.
    void SetUp() override {
        for (const char* name : {"TMP", "TMPDIR"}) {
            // The value is copied, since the pointer from getenv() need not stay valid once the
            // environment changes.
            if (const char* value = getenv(name)) saved_.emplace_back(name, value);
        }
        unsetenv("TMP");
        setenv("TMPDIR", (tmp_.path() + "/").c_str(), 1);
        // Comes after the environment is in place: the next request for the default then chooses
        // from these values and not from an earlier choice.
        fileutl_forget_tmpdir_for_test();
    }
    void TearDown() override {
        // Both are removed first, and only the saved ones are put back, so a variable that was
        // unset before the case is unset again after it.
        unsetenv("TMP");
        unsetenv("TMPDIR");
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
        // Without this, later tests could keep using the directory of this case after it is gone.
        fileutl_forget_tmpdir_for_test();
    }
    TempDir tmp_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(FileutlTmp, DefaultFromTmpdirWithoutDoubledSeparator) {
    setenv("TMP", (tmp_ / "missing").c_str(), 1);  // not writable: passed over
    char buf[1024];
    size_t len = 0;
    ASSERT_EQ(fileutl_get_tmpdir(nullptr, buf, sizeof buf, &len), 0);
    // A trailing separator of the directory is dropped.
    EXPECT_EQ(std::string(buf), tmp_.path());
    EXPECT_EQ(len, strlen(buf));

    char path[1024];
    FILE* f = fileutl_tmpfile_ext(nullptr, "x", "txt", path, sizeof path);
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string p = path;
    // A search backwards from position 0 can match only at the very start, so a result of 0 means
    // that the path begins with this text.
    EXPECT_EQ(p.rfind(tmp_.path() + "/x", 0), 0u) << p;
    EXPECT_EQ(p.find("//"), std::string::npos) << p;
    // After the directory come "/", the prefix "x", five digits and ".txt".
    EXPECT_EQ(p.size(), tmp_.path().size() + 1 + 1 + 5 + 4);
}

TEST_F(FileutlTmp, PreferredDirectoryAndSizes) {
    make_dir(tmp_ / "pref");
    char buf[1024];
    size_t len = 0;
    ASSERT_EQ(fileutl_get_tmpdir((tmp_ / "pref").c_str(), buf, sizeof buf, &len), 0);
    EXPECT_EQ(std::string(buf), tmp_ / "pref");
    EXPECT_EQ(len, strlen(buf));

    // Not writable (missing): the default instead.
    ASSERT_EQ(fileutl_get_tmpdir((tmp_ / "gone").c_str(), buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(std::string(buf), tmp_.path());

    // The default needs its length plus 15 below the size.
    size_t need = tmp_.path().size() + 15 + 1;
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, buf, need, nullptr), 0);
    errno = 0;
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, buf, need - 1, nullptr), 2);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// Reads the five digits that start at prefix_end, the index just after the prefix. Leading zeros
// do not make the number octal: "00042" gives 42. Text without digits there makes std::stoi throw.
int number_of(const std::string& path, size_t prefix_end) { return std::stoi(path.substr(prefix_end, 5)); }

TEST_F(FileutlTmp, FilesAreNumberedInSequence) {
    const std::string dir = tmp_ / "seq";
    make_dir(dir);
    // Index of the first digit: the directory, "/", and the three letters of "tmp", which is used
    // when the prefix is null.
    const size_t at = dir.size() + 1 + 3;
    char p1[1024];
    char p2[1024];
    FILE* f1 = fileutl_tmpfile_ext_binary(dir.c_str(), nullptr, nullptr, p1, sizeof p1);
    FILE* f2 = fileutl_tmpfile_ext_binary(dir.c_str(), nullptr, nullptr, p2, sizeof p2);
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(std::string(p1).rfind(dir + "/tmp", 0), 0u);
    int n1 = number_of(p1, at);
    int n2 = number_of(p2, at);
    // The sequence wraps after five digits, so 99999 is followed by 00000.
    EXPECT_EQ(n2, (n1 + 1) % 100000);
    fclose(f1);
    fclose(f2);

    // Numbers in use are passed over.
    char next[16];
    // Occupies the next two numbers. If n2 is 41, the files 00042 and 00043 are taken and the next
    // call has to arrive at 44. After the loop the buffer still holds the second name, whose
    // content is checked at the end.
    for (int k = 1; k <= 2; ++k) {
        snprintf(next, sizeof next, "%05d", (n2 + k) % 100000);
        write_file(dir + "/tmp" + next, "taken");
    }
    char p3[1024];
    FILE* f3 = fileutl_tmpfile_ext(dir.c_str(), nullptr, nullptr, p3, sizeof p3);
    ASSERT_NE(f3, nullptr);
    EXPECT_EQ(number_of(p3, at), (n2 + 3) % 100000);
    fclose(f3);
    EXPECT_EQ(read_file(dir + "/tmp" + next), "taken");
}

TEST_F(FileutlTmp, FileWithoutPathIsGoneAfterClose) {
    const std::string dir = tmp_ / "anon";
    make_dir(dir);
    FILE* f = fileutl_tmpfile_ext(dir.c_str(), "zz", "dat", nullptr, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_GE(fputs("hello\n", f), 0);
    // A stream open for both reading and writing needs a reposition between the two, and reading
    // has to start at the first byte anyway.
    rewind(f);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "hello\n");
    fclose(f);
    // No path was asked for, so the caller could not delete the file; closing the stream has to
    // leave nothing behind.
    EXPECT_TRUE(fileutl_testing::tree(dir).empty());
}

TEST_F(FileutlTmp, PrefixIsShortenedToFitAndModeApplies) {
    const std::string dir = tmp_ / "fit";
    make_dir(dir);
    // Room for the directory, "/", 2 prefix bytes, 5 digits, ".e" and NUL.
    size_t size = dir.size() + 1 + 2 + 5 + 2 + 1;
    std::vector<char> path(size);
    FILE* f = fileutl_tmpfile_ext_opt(dir.c_str(), "prefix", "e", path.data(), size, 1, 0600);
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string p = path.data();
    EXPECT_EQ(p.substr(dir.size() + 1, 2), "pr");
    // The path fills the buffer completely, with the last byte left for the NUL.
    EXPECT_EQ(p.size(), size - 1);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Not even an empty prefix fits.
    errno = 0;
    // Even without a prefix the path needs 9 bytes beyond the directory: "/", five digits, ".e"
    // and the NUL. Only 5 are offered.
    EXPECT_EQ(fileutl_tmpfile_ext(dir.c_str(), "prefix", "e", path.data(), dir.size() + 5), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(FileutlTmp, DirectoriesHaveAShortPrefixAndTheirOwnSequence) {
    const std::string dir = tmp_ / "dirs";
    make_dir(dir);
    char p1[1024];
    char p2[1024];
    ASSERT_EQ(fileutl_tmpdir(dir.c_str(), "abcdef", p1, sizeof p1, 0700), 0);
    ASSERT_EQ(fileutl_tmpdir(dir.c_str(), "abcdef", p2, sizeof p2, -1), 0);
    // Directory prefixes are cut to three characters even with ample room, so "abcdef" becomes
    // "abc" and the digits follow directly.
    const size_t at = dir.size() + 1 + 3;
    EXPECT_EQ(std::string(p1).substr(dir.size() + 1, 3), "abc");
    EXPECT_EQ(strlen(p1), at + 5);
    // Two calls in a row take neighbouring numbers, again with a wrap after 99999.
    EXPECT_EQ(number_of(p2, at), (number_of(p1, at) + 1) % 100000);
    struct stat st {};
    ASSERT_EQ(stat(p1, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // This succeeds although the directory asked for is missing, so a caller has to read the path
    // to learn where the new directory is.
    EXPECT_EQ(fileutl_tmpdir((tmp_ / "none/deeper").c_str(), "x", p1, sizeof p1, -1), 0);
    // The missing directory is not writable: the default took its place.
    EXPECT_EQ(std::string(p1).rfind(tmp_.path() + "/x", 0), 0u);
}

TEST_F(FileutlTmp, ThreadsNeverShareAName) {
    const std::string dir = tmp_ / "threads";
    make_dir(dir);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // One list for each thread, all created beforehand. Each thread appends only to its own, so no
    // lock is needed.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                char path[1024];
                // Files and directories alternate, 13 and 12 for each thread, with the same prefix
                // in the same place. The two sequences may reach the same number, and the names
                // must still differ.
                if (i % 2 == 0) {
                    FILE* f = fileutl_tmpfile_ext(dir.c_str(), "t", nullptr, path, sizeof path);
                    // A failed assertion leaves only this thread's function. The names it did not
                    // make are then missing from the totals below.
                    ASSERT_NE(f, nullptr);
                    fclose(f);
                } else {
                    ASSERT_EQ(fileutl_tmpdir(dir.c_str(), "t", path, sizeof path, -1), 0);
                }
                made[static_cast<size_t>(t)].push_back(path);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<std::string> all;
    for (const auto& v : made) {
        all.insert(v.begin(), v.end());
    }
    // The reported paths are all different, and the directory itself holds just as many entries.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(fileutl_testing::tree(dir).size(), static_cast<size_t>(kThreads * kEach));
}

// ---- Unique path names ----

TEST(FileutlUniquePn, NumberedWhileTaken) {
    TempDir tmp;
    const std::string base = tmp / "u";
    char out[1024];
    // A control value of 1 asks for numbering. The call only finds a free name and does not create
    // it, so the test writes each file itself to make the name taken.
    ASSERT_EQ(fileutl_make_unique_pn(base.c_str(), ".log", 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".log");
    write_file(base + ".log", "");
    ASSERT_EQ(fileutl_make_unique_pn(base.c_str(), ".log", 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".log.1");
    write_file(base + ".log.1", "");
    ASSERT_EQ(fileutl_make_unique_pn(base.c_str(), ".log", 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".log.2");

    // Fills the series up to 997, which leaves 998 as the last number the call will try. Once that
    // is taken too, it gives up and returns 1.
    for (int n = 2; n <= 997; ++n) {
        write_file(base + ".log." + std::to_string(n), "");
    }
    ASSERT_EQ(fileutl_make_unique_pn(base.c_str(), ".log", 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".log.998");
    write_file(base + ".log.998", "");
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), ".log", 1, sizeof out, out), 1);

    char small[8];
    // The path does not fit into 8 bytes. A null suffix is accepted, so the size is the cause of
    // the failure.
    EXPECT_EQ(fileutl_make_unique_pn((tmp / "v").c_str(), nullptr, 1, sizeof small, small), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileutlUniquePn, TimeStampAndBadControl) {
    TempDir tmp;
    const std::string base = tmp / "t";
    char out[1024];
    time_t before = time(nullptr);
    // A control value of 0 appends "." and a time stamp in place of a number.
    ASSERT_EQ(fileutl_make_unique_pn(base.c_str(), "", 0, sizeof out, out), 0);
    time_t after = time(nullptr);
    std::string got = out;
    std::string stamp_before = date_fmt_token_date_time_pname(before);
    std::string stamp_after = date_fmt_token_date_time_pname(after);
    // The clock may move on during the call, so the stamp may match the reading taken before it or
    // the one taken after it.
    EXPECT_TRUE(got == base + "." + stamp_before || got == base + "." + stamp_after) << got;
    // The search starts after the base, because the directory part has separators of its own; the
    // stamp must not add any.
    EXPECT_EQ(got.find_first_of(":/\\", base.size()), std::string::npos) << got;

    orvel_testing::MessageCapture capture;
    // 7 is neither of the control values used above. It is refused with a message that quotes the
    // value, besides the return of 1.
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), "", 7, sizeof out, out), 1);
    EXPECT_NE(capture.text().find("Internal error: fileutl_make_unique_pn: bad suffix control value '7'"),
              std::string::npos)
        << capture.text();
}

// ---- Reading lines ----

TEST(FileutlFgets, LinesThenEndOfFile) {
    TempDir tmp;
    write_file(tmp / "lines", "one\ntwo is longer\nlast");
    FILE* f = fopen((tmp / "lines").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Room for 7 characters and the NUL, so the 14 characters of "two is longer\n" arrive in two
    // halves, and only the second ends in a newline.
    char buf[8];
    // Both flags start at a value other than 0 or 1, so the call has to set them even when nothing
    // special happened.
    int eof = 7;
    int timed_out = 7;
    std::vector<std::string> got;
    for (;;) {
        ASSERT_EQ(fileutl_fgets_or_timeout(f, 10, sizeof buf, buf, &eof, &timed_out), 0);
        EXPECT_EQ(timed_out, 0);
        if (eof) {
            // The end is reported by a call of its own with an empty buffer. "last", which has no
            // newline, is still delivered before that as an ordinary line.
            EXPECT_STREQ(buf, "");
            break;
        }
        got.push_back(buf);
    }
    fclose(f);
    EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two is ", "longer\n", "last"}));
}

TEST(FileutlFgets, InterruptedReadKeepsThePartialLine) {
    fileutl_testing::InterruptingSignal signal;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The stream takes over the read end, so fclose() at the end closes it and the descriptor is
    // not closed separately.
    FILE* in = fdopen(p[0], "r");
    ASSERT_NE(in, nullptr);
    // Written before the reader starts and without a newline, so the reader gets part of a line
    // and then has to wait.
    ASSERT_EQ(write(p[1], "ab", 2), 2);

    std::atomic<pid_t> tid{0};
    char buf[64] = {};
    int rc = -1;
    int eof = 0;
    int timed_out = 0;
    std::thread reader([&] {
        tid = fileutl_testing::thread_id();
        // With a timeout argument of 0 the call still has to wait, because the rest of the line is
        // sent only after the interruptions.
        rc = fileutl_fgets_or_timeout(in, 0, sizeof buf, buf, &eof, &timed_out);
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    // "ab" is read; the wait for the rest of the line is interrupted twice.
    signal.interrupt_read(tid, 2);
    ASSERT_EQ(write(p[1], "c\n", 2), 2);
    // The results are plain variables written by the reader, so they may be read only after it has
    // ended.
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(eof, 0);
    // The two characters read before the signals must still be at the front of the line.
    EXPECT_STREQ(buf, "abc\n");
    close(p[1]);
    fclose(in);
}

}  // namespace

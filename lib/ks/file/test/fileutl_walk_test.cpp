// Directory-tree walk: call order with before and after procedures, result
// bits, errors, long paths, serialisation, and recursive removal that never
// leaves its tree.
#include "lib/ks/file/fileutl_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/file/test/fileutl_util.h"
#include "testing/message_capture.h"

namespace {

using fileutl_testing::make_dir;
using fileutl_testing::present;
using fileutl_testing::read_file;
using fileutl_testing::TempDir;
using fileutl_testing::write_file;

// ---- An in-memory tree, listed in name order, for exact call orders ----

struct FakeTree {
    // path -> children (empty set for a file); a path listed in `dirs` is a
    // directory. Paths use "/" and start at the root's name.
    std::map<std::string, std::vector<std::string>> dirs;
    std::set<std::string> files;
    std::set<std::string> broken;  // status fails
};

FakeTree* g_fake = nullptr;

struct FakeDir {
    std::vector<std::string> names;
    size_t next = 0;
};

// Zeroes the output, then looks at broken before the other sets, so a path listed in both files
// and broken fails with EIO. A path found in none of them fails with ENOENT.
int fake_stat(const char* path, int, fileutl_stat_t* st) {
    *st = fileutl_stat_t{};
    if (g_fake->broken.count(path) != 0) {
        errno = EIO;
        return -1;
    }
    if (g_fake->dirs.count(path) != 0) {
        st->st_mode = S_IFDIR | 0755;
    } else if (g_fake->files.count(path) != 0) {
        st->st_mode = S_IFREG | 0644;
    } else {
        errno = ENOENT;
        return -1;
    }
    st->st_nlink = 1;
    return 0;
}

// Lists "." and ".." ahead of the children, as a real directory does; the expected call lists hold
// neither, so the walk has to drop them. The returned FakeDir belongs to the walk until it passes
// it to fake_closedir.
void* fake_opendir(const char* path) {
    auto it = g_fake->dirs.find(path);
    if (it == g_fake->dirs.end()) {
        errno = ENOENT;
        return nullptr;
    }
    auto* dir = new FakeDir;
    dir->names = {".", ".."};
    dir->names.insert(dir->names.end(), it->second.begin(), it->second.end());
    return dir;
}

int fake_readdir(void* d, int, fileutl_dirent_t* entry, fileutl_dirent_t** result) {
    auto* dir = static_cast<FakeDir*>(d);
    if (dir->next == dir->names.size()) {
        *result = nullptr;
        return 0;
    }
    const std::string& name = dir->names[dir->next++];
    strcpy(entry->d_name, name.c_str());
    entry->d_namlen = static_cast<uint16_t>(name.size());
    entry->d_reclen = static_cast<uint16_t>(name.size() + 6);
    *result = entry;
    return 0;
}

int fake_closedir(void* d) {
    delete static_cast<FakeDir*>(d);
    return 0;
}

const fileutl_walk_ops_t kFakeOps = {fake_stat, fake_opendir, fake_readdir, fake_closedir};

// A recording procedure: "<tag> <phase> <depth> <rel>|<name> <path>", and a
// scripted result for chosen (tag, path, phase).
struct Recorder {
    std::vector<std::string> calls;
    std::map<std::string, unsigned> results;  // key "<tag> <phase> <path>"
};

// The user pointer of a walk node. The two procedures have their own tags but share one Recorder,
// so their calls land in a single list in the order they happened.
struct Tagged {
    Recorder* rec;
    std::string tag;
};

unsigned record(void* user, const char* path, const char* root, const char* rel, const char* name,
                const fileutl_stat_t*, int phase, int depth) {
    auto* t = static_cast<Tagged*>(user);
    EXPECT_STREQ(root, "r");
    // Null rel and name are written as "-": the root has neither, a child of the root has just a
    // name, and the file x in a is recorded as "B 1 2 a|x r/a/x".
    t->rec->calls.push_back(t->tag + " " + std::to_string(phase) + " " + std::to_string(depth) + " " +
                            (rel ? rel : "-") + "|" + (name ? name : "-") + " " + path);
    auto it = t->rec->results.find(t->tag + " " + std::to_string(phase) + " " + path);
    return it == t->rec->results.end() ? 0u : it->second;
}

// Walks a tree whose root r holds directory a (file x, directory y with file z), file b and empty
// directory c. A test scripts results or broken paths before calling walk() and then compares the
// recorded calls. One that walks twice clears the call list in between, while scripted results
// stay in force.
class FileutlWalkFake : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.dirs = {{"r", {"a", "b", "c"}}, {"r/a", {"x", "y"}}, {"r/a/y", {"z"}}, {"r/c", {}}};
        tree_.files = {"r/a/x", "r/a/y/z", "r/b"};
        g_fake = &tree_;
        before_ = {&rec_, "B"};
        after_ = {&rec_, "A"};
        after_node_ = {nullptr, FILEUTL_WALK_AFTER, record, &after_};
        before_node_ = {&after_node_, FILEUTL_WALK_BEFORE, record, &before_};
    }
    void TearDown() override { g_fake = nullptr; }

    int walk(unsigned flags) { return fileutl_walk_tree_any("r", &before_node_, &kFakeOps, flags); }

    FakeTree tree_;
    Recorder rec_;
    Tagged before_;
    Tagged after_;
    fileutl_walk_node_t after_node_;
    fileutl_walk_node_t before_node_;
};

// Seven objects and two procedures make 14 calls. A directory gets B in phase 1 and A in phase 2
// once its contents are done, so "A 2 1 -|a r/a" follows every call below r/a. The empty directory
// c still gets both.
TEST_F(FileutlWalkFake, BeforeAndAfterAroundEachDirectory) {
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND), 0);
    const std::vector<std::string> expected = {
        "B 1 0 -|- r",     "B 1 1 -|a r/a",       "B 1 2 a|x r/a/x",
        "A 1 2 a|x r/a/x",  // a non-directory: both procedures, phase 1
        "B 1 2 a|y r/a/y", "B 1 3 a/y|z r/a/y/z", "A 1 3 a/y|z r/a/y/z", "A 2 2 a|y r/a/y", "A 2 1 -|a r/a",
        "B 1 1 -|b r/b",   "A 1 1 -|b r/b",       "B 1 1 -|c r/c",       "A 2 1 -|c r/c",   "A 2 0 -|- r",
    };
    EXPECT_EQ(rec_.calls, expected);
}

TEST_F(FileutlWalkFake, WithoutDescendOnlyTheRoot) {
    EXPECT_EQ(walk(0), 0);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"B 1 0 -|- r", "A 2 0 -|- r"}));
}

TEST_F(FileutlWalkFake, SkipKeepsADirectoryUnvisited) {
    // The skip drops what lies below r/a and also its own after-call, while the siblings b and c
    // are visited as usual.
    rec_.results["B 1 r/a"] = FILEUTL_WALK_SKIP;
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND), 0);
    const std::vector<std::string> expected = {
        "B 1 0 -|- r",   "B 1 1 -|a r/a", "B 1 1 -|b r/b", "A 1 1 -|b r/b",
        "B 1 1 -|c r/c", "A 2 1 -|c r/c", "A 2 0 -|- r",
    };
    EXPECT_EQ(rec_.calls, expected);
}

TEST_F(FileutlWalkFake, StopEndsTheSurroundingListingOnly) {
    // x stops the listing of a: y is never seen, a gets its after-call and
    // the walk goes on with b.
    rec_.results["B 1 r/a/x"] = FILEUTL_WALK_STOP;
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND), 0);
    const std::vector<std::string> expected = {
        "B 1 0 -|- r",   "B 1 1 -|a r/a", "B 1 2 a|x r/a/x", "A 2 1 -|a r/a", "B 1 1 -|b r/b",
        "A 1 1 -|b r/b", "B 1 1 -|c r/c", "A 2 1 -|c r/c",   "A 2 0 -|- r",
    };
    EXPECT_EQ(rec_.calls, expected);
}

TEST_F(FileutlWalkFake, SkipOrStopAtTheRootEndsTheWalk) {
    // The skip suppresses both the root's listing and its after-call. The skip bit is taken out of
    // the result and 0x100 remains, so a walk that ends early still reports what its procedure
    // returned.
    rec_.results["B 1 r"] = FILEUTL_WALK_SKIP | 0x100;
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND), 0x100);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"B 1 0 -|- r"}));
}

TEST_F(FileutlWalkFake, ResultsAreMergedWithoutTheirLowBits) {
    rec_.results["B 1 r/b"] = 0x100 | FILEUTL_WALK_SKIP;
    rec_.results["A 2 r/c"] = 0x400;
    rec_.results["A 1 r/a/x"] = static_cast<unsigned>(-8);
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND), static_cast<int>(0x100u | 0x400u | static_cast<unsigned>(-8)));
    // The skip of b kept its after-procedure from being called.
    for (const auto& c : rec_.calls) {
        EXPECT_NE(c, "A 1 1 -|b r/b");
    }
}

TEST_F(FileutlWalkFake, ErrorsContinueUnlessStopOnError) {
    rec_.results["B 1 r/a/x"] = static_cast<unsigned>(-4);
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND), -4);
    EXPECT_EQ(rec_.calls.size(), 14u);  // everything still visited

    rec_.calls.clear();
    // The error at x ends the walk at once: A is not called for x, and the after-calls of r/a and
    // r are left out too, so three of the 14 calls remain.
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND | FILEUTL_WALK_STOP_ON_ERROR), -4);
    const std::vector<std::string> expected = {"B 1 0 -|- r", "B 1 1 -|a r/a", "B 1 2 a|x r/a/x"};
    EXPECT_EQ(rec_.calls, expected);
}

TEST_F(FileutlWalkFake, FailedStatusIsReportedAndSkipped) {
    // The directory still lists x but its status fails, so neither procedure hears of it and the
    // walk itself supplies the -4.
    tree_.broken.insert("r/a/x");
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND), -4);
    EXPECT_EQ(rec_.calls.size(), 12u);  // all but x's two calls
    EXPECT_NE(capture.text().find("r/a/x: "), std::string::npos) << capture.text();

    // Under stop-on-error the listing of a still goes on with the next
    // entry; its error then ends the listings above it.
    rec_.calls.clear();
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND | FILEUTL_WALK_STOP_ON_ERROR), -4);
    const std::vector<std::string> expected = {
        "B 1 0 -|- r",         "B 1 1 -|a r/a",       "B 1 2 a|y r/a/y",
        "B 1 3 a/y|z r/a/y/z", "A 1 3 a/y|z r/a/y/z", "A 2 2 a|y r/a/y",
    };
    EXPECT_EQ(rec_.calls, expected);

    capture.clear();
    rec_.calls.clear();
    EXPECT_EQ(walk(FILEUTL_WALK_DESCEND | FILEUTL_WALK_QUIET), -4);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(FileutlWalkFake, MissingRootPrintsUnlessQuiet) {
    orvel_testing::MessageCapture capture;
    // The fake tree has no "nowhere", so fake_stat fails with ENOENT before a procedure is called.
    // The result is -4 in both modes; the quiet flag takes away the message, not the error.
    EXPECT_EQ(fileutl_walk_tree_any("nowhere", &before_node_, &kFakeOps, FILEUTL_WALK_DESCEND), -4);
    EXPECT_NE(capture.text().find("nowhere: "), std::string::npos) << capture.text();
    capture.clear();
    EXPECT_EQ(fileutl_walk_tree_any("nowhere", &before_node_, &kFakeOps, FILEUTL_WALK_QUIET), -4);
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(rec_.calls.empty());
}

// ---- On the disk ----

unsigned count_calls(void* user, const char*, const char*, const char*, const char*, const fileutl_stat_t*, int, int) {
    ++*static_cast<int*>(user);
    return 0;
}

TEST(FileutlWalk, TooLongPathsAreRefusedNeverCut) {
    TempDir tmp;
    // Nested directories whose full path passes 1023 bytes at the last level.
    std::string path = tmp.path();
    std::vector<std::string> levels;
    // Each level adds 201 bytes. From a 20-byte temporary path the lengths are 221, 422, 623 and
    // 824; the next would be 1025, so the loop stops with four levels and deep gets 1025 bytes.
    // The loop condition itself ensures that one more level exceeds 1023.
    while (path.size() + 1 + 200 <= 1023) {
        path += "/" + std::string(200, 'd');
        levels.push_back(path);
        make_dir(path);
    }
    const std::string deep = path + "/" + std::string(200, 'e');
    ASSERT_GT(deep.size(), 1023u);
    make_dir(deep);
    write_file(deep + "/keep", "k");
    write_file(tmp / "other", "o");

    // Every path a procedure sees names the object it describes.
    struct Seen {
        std::vector<std::string> paths;
    } seen;
    auto proc = [](void* user, const char* p, const char*, const char*, const char*, const fileutl_stat_t* st, int,
                   int) -> unsigned {
        struct stat real {};
        // A path cut short would name another object or none, so lstat has to succeed and give the
        // same inode that the walk reported.
        EXPECT_EQ(lstat(p, &real), 0) << p;
        EXPECT_EQ(real.st_ino, st->st_ino) << p;
        static_cast<Seen*>(user)->paths.push_back(p);
        return 0;
    };
    fileutl_walk_node_t node{nullptr, FILEUTL_WALK_BEFORE, proc, &seen};
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(fileutl_walk_tree(tmp.path().c_str(), &node, FILEUTL_WALK_DESCEND), -4);
    // With four levels that is six paths. The refused directory and its file are not among them,
    // and the error does not keep "other" from being seen, whichever of the two is listed first.
    EXPECT_EQ(seen.paths.size(), 1 + levels.size() + 1);  // root, the levels, "other"
    EXPECT_NE(capture.text().find(strerror(ENAMETOOLONG)), std::string::npos) << capture.text();

    // Removal leaves the unreachable part (and what holds it) in place and
    // takes everything else.
    EXPECT_EQ(fileutl_rm(tmp.path().c_str(), FILEUTL_WALK_DESCEND | FILEUTL_WALK_QUIET), -4);
    EXPECT_EQ(read_file(deep + "/keep"), "k");
    EXPECT_FALSE(present(tmp / "other"));

    // A root longer than 1024 bytes is refused as well.
    int calls = 0;
    fileutl_walk_node_t counter{nullptr, FILEUTL_WALK_BEFORE, count_calls, &calls};
    // deep has at least 1024 bytes and "/keep" adds five, so this root is over the limit for any
    // length of the temporary path.
    EXPECT_EQ(fileutl_walk_tree((deep + "/keep").c_str(), &counter, FILEUTL_WALK_QUIET), -4);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(calls, 0);
}

TEST(FileutlRm, SingleFileWithOneCall) {
    TempDir tmp;
    write_file(tmp / "f", "x");
    // The trace goes to stdout, so the capture has to start before the call. The exact match
    // allows one unlink line for a plain file and nothing around it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fileutl_rm((tmp / "f").c_str(), FILEUTL_WALK_DESCEND | FILEUTL_WALK_TRACE), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unlink( " + (tmp / "f") + " )\n");
    EXPECT_FALSE(present(tmp / "f"));

    orvel_testing::MessageCapture capture;
    EXPECT_EQ(fileutl_rm((tmp / "f").c_str(), FILEUTL_WALK_DESCEND), -4);
    EXPECT_NE(capture.text().find(tmp / "f"), std::string::npos);
}

TEST(FileutlRm, TreeWithReadOnlyEntries) {
    TempDir tmp;
    const std::string root = tmp / "t";
    make_dir(root);
    make_dir(root + "/d");
    write_file(root + "/d/ro", "r");
    // Unlinking needs write permission on the directory and not on the file, so mode 0444 does not
    // stand in the way.
    chmod((root + "/d/ro").c_str(), 0444);
    write_file(root + "/f", "f");
    EXPECT_EQ(fileutl_rm(root.c_str(), FILEUTL_WALK_DESCEND), 0);
    EXPECT_FALSE(present(root));

    // Without descending, a directory with contents stays.
    make_dir(root);
    write_file(root + "/f", "f");
    EXPECT_EQ(fileutl_rm(root.c_str(), FILEUTL_WALK_QUIET), -4);
    EXPECT_TRUE(present(root + "/f"));
}

TEST(FileutlRm, LinksToOutsideAreRemovedNotFollowed) {
    TempDir tmp;
    // This directory lies beside the tree and not in it, so anything missing from it afterwards
    // must have been deleted through one of the links.
    const std::string outside = tmp / "outside";
    make_dir(outside);
    write_file(outside + "/precious", "p");
    make_dir(outside + "/sub");
    write_file(outside + "/sub/also", "a");

    const std::string root = tmp / "tree";
    make_dir(root);
    make_dir(root + "/d");
    write_file(root + "/d/f", "f");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/d/to_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (root + "/to_file").c_str()), 0);

    // Even when the caller asks to follow links.
    EXPECT_EQ(fileutl_rm(root.c_str(), FILEUTL_WALK_DESCEND | FILEUTL_WALK_FOLLOW_ALL), 0);
    EXPECT_FALSE(present(root));
    EXPECT_EQ(fileutl_testing::tree(outside), (std::vector<std::string>{"precious", "sub/", "sub/also"}));

    // A root that is itself a link: the link goes, its target stays.
    ASSERT_EQ(symlink(outside.c_str(), root.c_str()), 0);
    EXPECT_EQ(fileutl_rm(root.c_str(), FILEUTL_WALK_DESCEND | FILEUTL_WALK_FOLLOW_ROOT), 0);
    // present uses lstat and would still see a link whatever its target, so false means that the
    // link itself is gone.
    EXPECT_FALSE(present(root));
    EXPECT_EQ(read_file(outside + "/precious"), "p");
}

// Sets or clears the immutable flag; false where the file system refuses.
bool set_immutable(const std::string& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int attr = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0;
    if (ok) {
        // The flags are read first and one bit is changed, so that the file's other attributes are
        // written back as they were.
        attr = on ? (attr | FS_IMMUTABLE_FL) : (attr & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &attr) == 0;
    }
    close(fd);
    return ok;
}

TEST(FileutlRm, UndeletableEntryLeavesTheRestRemoved) {
    TempDir tmp;
    const std::string root = tmp / "t";
    make_dir(root);
    make_dir(root + "/keep");
    make_dir(root + "/gone");
    write_file(root + "/gone/g", "");
    write_file(root + "/keep/k", "");
    write_file(root + "/f", "");
    // Root may remove anything but an immutable file; others a file in a
    // directory they cannot write.
    bool pinned = geteuid() == 0 ? set_immutable(root + "/keep/k", true) : chmod((root + "/keep").c_str(), 0555) == 0;
    if (!pinned) {
        GTEST_SKIP() << "cannot make a file undeletable here";
    }
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(fileutl_rm(root.c_str(), FILEUTL_WALK_DESCEND), -4);
    // Even root cannot delete the file while the flag is set. It is cleared ahead of the checks,
    // so that the temporary directory can be removed at the end however they turn out.
    if (geteuid() == 0) {
        set_immutable(root + "/keep/k", false);
    }
    // k stays, so keep and the root are not empty and stay with it; gone with its file and f are
    // removed despite the error.
    EXPECT_EQ(fileutl_testing::tree(root), (std::vector<std::string>{"keep/", "keep/k"}));
    EXPECT_NE(capture.text().find(root + "/keep/k: "), std::string::npos) << capture.text();
}

TEST(FileutlWalk, WalksOfThreadsRunOneAfterAnother) {
    TempDir tmp;
    for (int i = 0; i < 20; ++i) {
        write_file(tmp / ("f" + std::to_string(i)), "");
    }
    struct Shared {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> calls{0};
    } shared;
    auto proc = [](void* user, const char*, const char*, const char*, const char*, const fileutl_stat_t*, int,
                   int) -> unsigned {
        auto* s = static_cast<Shared*>(user);
        // fetch_add returns the count before the addition, so anything but 0 means that another
        // thread is inside the procedure at the same moment. The yield gives other threads a
        // chance to enter before the count drops again.
        if (s->inside.fetch_add(1) != 0) {
            s->overlaps.fetch_add(1);
        }
        std::this_thread::yield();
        s->inside.fetch_sub(1);
        s->calls.fetch_add(1);
        return 0;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            fileutl_walk_node_t node{nullptr, FILEUTL_WALK_BEFORE, proc, &shared};
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(fileutl_walk_tree(tmp.path().c_str(), &node, FILEUTL_WALK_DESCEND), 0);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(shared.overlaps.load(), 0);
    // Each walk calls the procedure for the root and 20 files, 21 times; four threads with five
    // walks each make 420.
    EXPECT_EQ(shared.calls.load(), 4 * 5 * 21);
}

// Walks of different threads wait for each other, so one started by a procedure on the walking
// thread has to be let in; waiting for the walk around it would never end.
TEST(FileutlWalk, ProcedureMayStartANestedWalk) {
    TempDir tmp;
    make_dir(tmp / "a");
    make_dir(tmp / "a/inner");
    write_file(tmp / "a/inner/f", "");
    write_file(tmp / "b", "");
    // Removing each directory of the top level from inside the walk.
    auto proc = [](void*, const char* path, const char*, const char*, const char*, const fileutl_stat_t* st, int,
                   int depth) -> unsigned {
        if (depth == 1 && S_ISDIR(st->st_mode)) {
            EXPECT_EQ(fileutl_rm(path, FILEUTL_WALK_DESCEND), 0);
            // The directory no longer exists, so the outer walk must not try to list it. A skip is
            // not an error, and the outer walk still returns 0.
            return FILEUTL_WALK_SKIP;
        }
        return 0;
    };
    fileutl_walk_node_t node{nullptr, FILEUTL_WALK_BEFORE, proc, nullptr};
    EXPECT_EQ(fileutl_walk_tree(tmp.path().c_str(), &node, FILEUTL_WALK_DESCEND), 0);
    EXPECT_EQ(fileutl_testing::tree(tmp.path()), (std::vector<std::string>{"b"}));
}

}  // namespace

// File-tree copy: new and existing targets over the flag matrix, contents
// of all sizes, permission bits and times, links, and the callers' flags.
#include "lib/ks/file/fileutl_cp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/ks/file/test/fileutl_util.h"
#include "testing/message_capture.h"

namespace {

using fileutl_testing::make_dir;
using fileutl_testing::present;
using fileutl_testing::read_file;
using fileutl_testing::TempDir;
using fileutl_testing::tree;
using fileutl_testing::write_file;

constexpr unsigned kQuiet = FILEUTL_WALK_QUIET;
constexpr unsigned kDescend = FILEUTL_WALK_DESCEND;

// Uses lstat, so a link gives its own number and not that of the file it leads to. A missing path
// gives 0.
ino_t inode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keeps the set-id and sticky bits along with the nine permission bits. A missing path gives 0, so
// comparing with a nonzero mode also proves that the object exists.
mode_t perms(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// In whole seconds, and for a link the time of the link itself.
time_t mtime(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Gives each test a fresh temporary directory and two paths in it. Neither src_ nor dst_ is
// created by the setup: a test makes what it needs, and many rely on dst_ being absent.
class FileutlCp : public ::testing::Test {
protected:
    void SetUp() override {
        // Modes at creation depend on the mask of the process, so a fixed one makes the expected
        // bits exact; it is put back afterwards for the tests that follow in the same process.
        old_umask_ = umask(022);
        src_ = tmp_ / "src";
        dst_ = tmp_ / "dst";
    }
    void TearDown() override { umask(old_umask_); }

    // src/{f, d/{g, e/}} with distinct contents.
    void make_source_tree() {
        make_dir(src_);
        write_file(src_ + "/f", "file f");
        make_dir(src_ + "/d");
        write_file(src_ + "/d/g", "file g");
        make_dir(src_ + "/d/e");
    }

    TempDir tmp_;
    std::string src_;
    std::string dst_;
    mode_t old_umask_ = 0;
};

// The sizes run from an empty file across 65536, one byte to either side, up to 200000, which is
// three times 65536 and 3392 more.
TEST_F(FileutlCp, FileContentsOfEverySize) {
    make_dir(src_);
    make_dir(dst_);
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // The second term shifts the pattern as it goes on, so misplaced pieces show: byte 0
            // is 0, while byte 65536 is 5, from 65536 * 7 = 0 and 65536 / 251 = 261 = 5, both
            // modulo 256.
            data[i] = static_cast<char>(i * 7 + i / 251);
        }
        std::string name = "/s" + std::to_string(size);
        write_file(src_ + name, data);
        ASSERT_EQ(fileutl_cp((src_ + name).c_str(), (dst_ + name).c_str(), 0), 0) << size;
        EXPECT_EQ(read_file(dst_ + name), data) << size;
    }
}

// Runs one copy over an existing file for each flag set, making the target anew every time. The
// old text is longer than the new one on purpose: written over but not cut, it would read "new
// contents".
TEST_F(FileutlCp, ExistingFileTargetAcrossTheFlags) {
    make_dir(src_);
    write_file(src_ + "/f", "new");
    const std::string target = tmp_ / "t";

    struct Case {
        unsigned flags;
        int result;
        bool same_inode;  // the old file was written over, not replaced
        const char* content;
    };
    const Case cases[] = {
        {kQuiet, -4, true, "old contents"},     // must not exist
        {FILEUTL_CP_MERGE, 0, true, "new"},     // written over and cut
        {FILEUTL_CP_REPLACE, 0, false, "new"},  // removed first
        {FILEUTL_CP_MERGE | FILEUTL_CP_REPLACE, 0, false, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        write_file(target, "old contents");
        ino_t before = inode(target);
        errno = 0;
        EXPECT_EQ(fileutl_cp((src_ + "/f").c_str(), target.c_str(), c.flags), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, EEXIST);
        }
        EXPECT_EQ(read_file(target), c.content);
        // Only sameness is checked. A file system may give the number of a removed file to the
        // next one, so an equal number would not prove that a replaced file had been kept.
        if (c.same_inode) {
            EXPECT_EQ(inode(target), before);
        }
        fileutl_testing::remove_tree(target);
    }
}

// The message has to name the target, since that is the path in the way. The quiet copy fails in
// the same way but prints nothing.
TEST_F(FileutlCp, ExistingTargetMessageUnlessQuiet) {
    write_file(tmp_ / "a", "a");
    write_file(tmp_ / "b", "b");
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(fileutl_cp((tmp_ / "a").c_str(), (tmp_ / "b").c_str(), 0), -4);
    EXPECT_NE(capture.text().find(tmp_ / "b"), std::string::npos) << capture.text();
    capture.clear();
    EXPECT_EQ(fileutl_cp((tmp_ / "a").c_str(), (tmp_ / "b").c_str(), kQuiet), -4);
    EXPECT_EQ(capture.text(), "");
}

// With FILEUTL_CP_REPLACE the target is removed first, which here would be the source itself, so
// the refusal must come before the removal.
TEST_F(FileutlCp, SameStringFailsBeforeTouchingAnything) {
    write_file(tmp_ / "x", "x");
    errno = 0;
    EXPECT_EQ(fileutl_cp((tmp_ / "x").c_str(), (tmp_ / "x").c_str(), FILEUTL_CP_REPLACE | kQuiet), -4);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(tmp_ / "x"), "x");
}

TEST_F(FileutlCp, CopyIntoItselfIsRefusedBeforeAnythingIsTouched) {
    // Unrefused, the first copies into itself until the paths grow too long,
    // and the replacing ones remove the source with the target.
    make_source_tree();
    // The link text is relative, so it leads to src_/d from wherever the test is run.
    ASSERT_EQ(symlink("d", (src_ + "/dlink").c_str()), 0);
    write_file(tmp_ / "lone", "lone file");
    struct Case {
        std::string source;
        std::string target;
        unsigned flags;
    };
    // The paths are spelled so that comparing strings does not settle them: one has steps through
    // "..", one passes through a link, one has a "." step, and one names a parent that does not
    // exist yet.
    const Case cases[] = {
        {src_, src_ + "/d/inner", kDescend},
        {src_, src_ + "/new/inner", kDescend | FILEUTL_CP_MERGE},
        {src_, src_ + "/../src/d/../d", kDescend | FILEUTL_CP_MERGE},
        {src_, src_ + "/dlink/x", kDescend},                 // inside, through a link
        {src_ + "/d", src_, kDescend | FILEUTL_CP_REPLACE},  // the 0x2002 case
        {src_ + "/d", src_, kDescend | FILEUTL_CP_MERGE},
        {src_ + "/dlink", src_, FILEUTL_CP_REPLACE},         // the link itself would go
        {tmp_ / "lone", tmp_ / "./lone", FILEUTL_CP_MERGE},  // would be cut to nothing
        {tmp_ / "lone", tmp_.path(), FILEUTL_CP_REPLACE},
    };
    // All cases share one tree, which is never rebuilt: each refusal must leave it as it was, or
    // the later comparisons fail too.
    const std::vector<std::string> before = tree(tmp_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        orvel_testing::MessageCapture capture;
        errno = 0;
        EXPECT_EQ(fileutl_cp(c.source.c_str(), c.target.c_str(), c.flags), -4);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(capture.text().find(c.target), std::string::npos) << capture.text();
        EXPECT_EQ(tree(tmp_.path()), before);
        EXPECT_EQ(read_file(src_ + "/d/g"), "file g");
        EXPECT_EQ(read_file(tmp_ / "lone"), "lone file");
    }

    // Beside the source, or into a sibling whose name shares its prefix, is fine.
    EXPECT_EQ(fileutl_cp(src_.c_str(), (tmp_ / "src2").c_str(), kDescend), 0);
    EXPECT_EQ(fileutl_cp((src_ + "/d").c_str(), (tmp_ / "src2/d").c_str(), kDescend | FILEUTL_CP_MERGE), 0);
    EXPECT_EQ(read_file(tmp_ / "src2/d/g"), "file g");
}

// Compares the listings of both trees, empty directory d/e included, and the contents of a nested
// file.
TEST_F(FileutlCp, NewTreeIsCopiedWhole) {
    make_source_tree();
    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend), 0);
    EXPECT_EQ(tree(dst_), tree(src_));
    EXPECT_EQ(read_file(dst_ + "/d/g"), "file g");

    // Without descending only the root directory is made.
    fileutl_testing::remove_tree(dst_);
    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), 0), 0);
    EXPECT_TRUE(tree(dst_).empty());
}

// Sets up each kind of meeting at once: a file over a longer file, a directory over a file, and an
// entry the source does not have.
TEST_F(FileutlCp, MergeKeepsExistingDirectoriesAndFixesKinds) {
    make_source_tree();
    make_dir(dst_);
    write_file(dst_ + "/extra", "stays");
    write_file(dst_ + "/f", "old f, longer than the new one");
    write_file(dst_ + "/d", "a file where the source has a directory");
    ino_t root_inode = inode(dst_);

    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend | FILEUTL_CP_MERGE), 0);
    // An unchanged number shows that the root directory was kept and not made again.
    EXPECT_EQ(inode(dst_), root_inode);
    // The list is sorted, relative to the root, and marks directories with a trailing slash, so
    // "d/" also shows that the file d has become a directory.
    EXPECT_EQ(tree(dst_), (std::vector<std::string>{"d/", "d/e/", "d/g", "extra", "f"}));
    EXPECT_EQ(read_file(dst_ + "/f"), "file f");
    EXPECT_EQ(read_file(dst_ + "/extra"), "stays");

    // A file copied onto a directory tree: the tree goes first.
    const std::string onto_dir = tmp_ / "onto_dir";
    make_dir(onto_dir);
    write_file(onto_dir + "/inside", "");
    ASSERT_EQ(fileutl_cp((src_ + "/f").c_str(), onto_dir.c_str(), FILEUTL_CP_MERGE), 0);
    EXPECT_EQ(read_file(onto_dir), "file f");
}

// The target holds a nested file unknown to the source. Equal listings mean that it went with its
// directories, where a merge would have kept it.
TEST_F(FileutlCp, ReplaceRemovesTheWholeTargetTree) {
    make_source_tree();
    make_dir(dst_);
    make_dir(dst_ + "/old");
    write_file(dst_ + "/old/deep", "");
    write_file(dst_ + "/f", "old");
    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend | FILEUTL_CP_REPLACE), 0);
    EXPECT_EQ(tree(dst_), tree(src_));
    EXPECT_EQ(read_file(dst_ + "/f"), "file f");
}

// The access time lies 50 seconds before the modification time, so a copy that swaps the two or
// uses one for both is noticed.
TEST_F(FileutlCp, TimesForFilesOnly) {
    make_source_tree();
    const time_t past = 1000000000;  // 2001
    struct utimbuf times {
        past - 50, past
    };
    // The times are set once the tree is complete, because making an entry in a directory renews
    // that directory's modification time.
    ASSERT_EQ(utime((src_ + "/f").c_str(), &times), 0);
    ASSERT_EQ(utime((src_ + "/d").c_str(), &times), 0);
    ASSERT_EQ(utime(src_.c_str(), &times), 0);

    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend | FILEUTL_CP_TIMES), 0);
    struct stat st {};
    // Examined before the copy is opened for reading, which could move its access time.
    ASSERT_EQ(stat((dst_ + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, past);
    EXPECT_EQ(st.st_atime, past - 50);
    // Directories keep the time of their making.
    EXPECT_GT(mtime(dst_ + "/d"), past + 1000);
    EXPECT_GT(mtime(dst_), past + 1000);

    // Without the flag a copy is new.
    const std::string plain = tmp_ / "plain";
    ASSERT_EQ(fileutl_cp((src_ + "/f").c_str(), plain.c_str(), 0), 0);
    EXPECT_GT(mtime(plain), past + 1000);
}

TEST_F(FileutlCp, PermissionBits) {
    make_source_tree();
    chmod((src_ + "/f").c_str(), 0640);
    chmod((src_ + "/d/g").c_str(), 0444);
    // A read-only directory with contents still copies: its bits come last.
    chmod((src_ + "/d").c_str(), 0555);

    // Setting 0555 on the new directory d as soon as it is made would keep an ordinary user from
    // creating g inside it.
    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend | FILEUTL_CP_MODE), 0);
    EXPECT_EQ(perms(dst_ + "/f"), 0640u);
    EXPECT_EQ(perms(dst_ + "/d/g"), 0444u);
    EXPECT_EQ(perms(dst_ + "/d"), 0555u);
    EXPECT_EQ(read_file(dst_ + "/d/g"), "file g");

    // Without it: the source's bits at creation (under the mask); the owner
    // write bit on request.
    const std::string plain = tmp_ / "plain";
    ASSERT_EQ(fileutl_cp((src_ + "/d/g").c_str(), plain.c_str(), 0), 0);
    // The mask 022 takes nothing from 0444, which has no write bits to lose.
    EXPECT_EQ(perms(plain), 0444u);
    const std::string writable = tmp_ / "writable";
    ASSERT_EQ(fileutl_cp((src_ + "/d/g").c_str(), writable.c_str(), FILEUTL_CP_OWNER_WRITE), 0);
    // 0444 with the owner's write bit 0200 added is 0644.
    EXPECT_EQ(perms(writable), 0644u);

    // The descriptor copy carries the bits too.
    const std::string sd = tmp_ / "sd";
    ASSERT_EQ(fileutl_cp((src_ + "/f").c_str(), sd.c_str(), FILEUTL_CP_SD), 0);
    EXPECT_EQ(perms(sd), 0640u);
    chmod((src_ + "/d").c_str(), 0755);
}

// errno tells which side failed: EINVAL for a source that cannot be read, EACCES for a target that
// cannot be written. Both failures here come from a missing file, so ENOENT must not come through.
TEST_F(FileutlCp, CpSdReportsEachSide) {
    write_file(tmp_ / "a", "");
    chmod((tmp_ / "a").c_str(), 0600);
    write_file(tmp_ / "b", "");
    EXPECT_EQ(fileutl_cp_sd((tmp_ / "a").c_str(), (tmp_ / "b").c_str()), 0);
    EXPECT_EQ(perms(tmp_ / "b"), 0600u);
    errno = 0;
    EXPECT_EQ(fileutl_cp_sd((tmp_ / "none").c_str(), (tmp_ / "b").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(fileutl_cp_sd((tmp_ / "a").c_str(), (tmp_ / "none").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
}

// An unfollowed link is left out of the copy without making it fail. When followed, it becomes a
// file with the contents of what it leads to.
TEST_F(FileutlCp, LinksInTheSourceAreFollowedOnlyWhenAsked) {
    make_source_tree();
    write_file(tmp_ / "outside", "outside");
    ASSERT_EQ(symlink((tmp_ / "outside").c_str(), (src_ + "/link").c_str()), 0);

    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend), 0);
    EXPECT_FALSE(present(dst_ + "/link"));

    fileutl_testing::remove_tree(dst_);
    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend | FILEUTL_WALK_FOLLOW_ALL), 0);
    EXPECT_EQ(read_file(dst_ + "/link"), "outside");
}

// The target's f is a link to a file outside the tree. Opened for writing as it stands, it would
// lead to victim and change that file, so the link has to go before the copy is written.
TEST_F(FileutlCp, MergeNeverWritesThroughALinkInTheTarget) {
    make_source_tree();
    write_file(tmp_ / "victim", "untouched");
    make_dir(dst_);
    ASSERT_EQ(symlink((tmp_ / "victim").c_str(), (dst_ + "/f").c_str()), 0);

    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend | FILEUTL_CP_MERGE), 0);
    EXPECT_EQ(read_file(tmp_ / "victim"), "untouched");
    EXPECT_EQ(read_file(dst_ + "/f"), "file f");
    struct stat st {};
    // lstat is needed here: stat would follow a link left in place and report a regular file all
    // the same.
    ASSERT_EQ(lstat((dst_ + "/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A link that leads nowhere still counts as an existing target: plain copying gives EEXIST,
// although a status taken through the link would say that nothing is there.
TEST_F(FileutlCp, ReplaceRemovesALinkAtTheTargetRoot) {
    write_file(tmp_ / "a", "a");
    // A link leading nowhere: writing through it would make its target.
    const std::string where = tmp_ / "would_be_made";
    ASSERT_EQ(symlink(where.c_str(), dst_.c_str()), 0);
    EXPECT_EQ(fileutl_cp((tmp_ / "a").c_str(), dst_.c_str(), kQuiet), -4);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(fileutl_cp((tmp_ / "a").c_str(), dst_.c_str(), FILEUTL_CP_REPLACE), 0);
    // Shows that neither the refused copy nor the replacing one wrote through the link.
    EXPECT_FALSE(present(where));
    EXPECT_EQ(read_file(dst_), "a");
}

// Takes a missing source, a target path that is too long and a missing parent directory in turn.
// The messages must name the path that failed, source or target.
TEST_F(FileutlCp, FailuresReportAndReturnMinusFour) {
    orvel_testing::MessageCapture capture;
    errno = 0;
    EXPECT_EQ(fileutl_cp((tmp_ / "none").c_str(), dst_.c_str(), 0), -4);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(capture.text().find(tmp_ / "none"), std::string::npos);

    // A target path that does not fit.
    write_file(tmp_ / "a", "a");
    // The 1100 letters alone are more than the 1024 bytes a walk accepts for a path, so the length
    // of the temporary directory's own path does not matter.
    std::string long_target = tmp_.path() + "/" + std::string(1100, 'l');
    errno = 0;
    EXPECT_EQ(fileutl_cp((tmp_ / "a").c_str(), long_target.c_str(), kQuiet), -4);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // Into a directory that does not exist.
    capture.clear();
    EXPECT_EQ(fileutl_cp((tmp_ / "a").c_str(), (tmp_ / "no/such").c_str(), 0), -4);
    EXPECT_NE(capture.text().find(tmp_ / "no/such"), std::string::npos);
}

// The directory holds a single file, so the expected text does not depend on the order in which
// entries are listed. Modes are printed in octal without a leading zero.
TEST_F(FileutlCp, TraceLines) {
    make_dir(src_);
    write_file(src_ + "/f", "");
    chmod((src_ + "/f").c_str(), 0640);
    chmod(src_.c_str(), 0750);
    // Capturing has to begin before the copy, and fetching the text ends it.
    testing::internal::CaptureStdout();
    ASSERT_EQ(fileutl_cp(src_.c_str(), dst_.c_str(), kDescend | FILEUTL_WALK_TRACE), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "mkdir( " + dst_ + ", 750 ) from " + src_ + "\n" + "cp_file( " + src_ + "/f, " + dst_ + "/f, 640 )\n");
}

// The flags are written as numbers, so the test also pins the values of the constants: one that
// was renumbered would make these copies behave differently.
TEST_F(FileutlCp, TheCallersFlagCombinations) {
    write_file(tmp_ / "a", "cached version");
    const std::string view_file = tmp_ / "view_file";

    // 0x40010: a new file only, silently.
    orvel_testing::MessageCapture capture;
    // 0x40010 is FILEUTL_CP_NO_FLUSH (0x40000) with FILEUTL_WALK_QUIET (0x10). Neither permits an
    // existing target, so the second copy below must fail.
    ASSERT_EQ(fileutl_cp((tmp_ / "a").c_str(), view_file.c_str(), 0x40010), 0);
    EXPECT_EQ(read_file(view_file), "cached version");
    EXPECT_EQ(fileutl_cp((tmp_ / "a").c_str(), view_file.c_str(), 0x40010), -4);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(capture.text(), "");

    // 0x42010: an existing target goes first.
    write_file(tmp_ / "a", "second version");
    // Adds FILEUTL_CP_REPLACE (0x2000) to the flags above.
    ASSERT_EQ(fileutl_cp((tmp_ / "a").c_str(), view_file.c_str(), 0x42010), 0);
    EXPECT_EQ(read_file(view_file), "second version");

    // 0x2205: through a link at the root, times kept, target replaced.
    const time_t past = 1200000000;
    struct utimbuf times {
        past, past
    };
    ASSERT_EQ(utime((tmp_ / "a").c_str(), &times), 0);
    ASSERT_EQ(symlink((tmp_ / "a").c_str(), (tmp_ / "alink").c_str()), 0);
    // 0x2205 is FILEUTL_CP_REPLACE (0x2000), FILEUTL_CP_TIMES (0x200), FILEUTL_WALK_FOLLOW_ROOT
    // (0x4) and FILEUTL_WALK_STOP_ON_ERROR (0x1).
    ASSERT_EQ(fileutl_cp((tmp_ / "alink").c_str(), view_file.c_str(), 0x2205), 0);
    EXPECT_EQ(read_file(view_file), "second version");
    // The link was made just now and only the file behind it has the old time, so this value must
    // have come through the link.
    EXPECT_EQ(mtime(view_file), past);
    struct stat st {};
    ASSERT_EQ(lstat(view_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace

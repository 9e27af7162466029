// The durable replacement of a file: whole contents through short and
// interrupted writes, each step's failure returned with the old or the new
// file whole and no temporary left, modes, names and concurrent writers.
#include "platform/filereplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/platform_testing.h"
#include "testing/temp_dir.h"

namespace {

using orvel_testing::TempDir;

// A file that cannot be opened reads as an empty string, just like an empty file, so tests check
// existence through names_in.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lists everything but the two dot entries, so a temporary left behind shows up. The names are
// sorted because readdir promises no order.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int replace_text(const std::string& path, const std::string& text, mode_t mode = 0644, unsigned flags = 0) {
    return file_replace(path.c_str(), text.data(), text.size(), mode, flags);
}

// Clears the hook when a test ends, failed or not.
struct hook_guard {
    // The destructor sets the hook to null and not back to an earlier one, so guards must not be
    // nested.
    explicit hook_guard(file_replace_fault_hook_t hook) { file_replace_set_fault_hook_for_test(hook); }
    ~hook_guard() { file_replace_set_fault_hook_for_test(nullptr); }
};

TEST(FileReplace, ReplacesAndCreatesWhole) {
    TempDir dir;
    const std::string path = dir / "file";
    ASSERT_EQ(0, replace_text(path, "first\n"));
    EXPECT_EQ("first\n", read_file(path));
    ASSERT_EQ(0, replace_text(path, "second, longer\n"));
    EXPECT_EQ("second, longer\n", read_file(path));
    ASSERT_EQ(0, replace_text(path, ""));
    EXPECT_EQ("", read_file(path));
    // Comparing the whole listing shows both that the file exists and that no temporary stayed
    // beside it.
    EXPECT_EQ(std::vector<std::string>{"file"}, names_in(dir.path()));
}

// Every step failing in turn, through the sweep the writers' tests use.
TEST(FileReplace, EachStepsFailureIsReturnedAndLeavesOneWholeFile) {
    TempDir dir;
    const std::string path = dir / "file";
    const std::string old_text = "old contents\n";
    const std::string new_text = std::string(100000, 'n');
    // The exact-mode flag adds a step that sets the mode on the temporary, so the sweep runs once
    // without that step and once with it.
    for (unsigned flags : {0u, unsigned(FILE_REPLACE_EXACT_MODE)}) {
        int last = 0;
        // In order: the file, what puts the old contents in place, the writer under test with its
        // claim of success, and the checks that recognise the whole old and the whole new text.
        // last keeps the error code that the writer's bool answer drops.
        replace_sweep_writer writer{
            path,
            [&] { ASSERT_EQ(0, replace_text(path, old_text)); },
            [&] { return (last = replace_text(path, new_text, 0600, flags)) == 0; },
            [&](const std::string& text) { return text == old_text; },
            [&](const std::string& text) { return text == new_text; },
        };
        const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        EXPECT_EQ(EIO, last) << "the last step's own error comes back";
    }
}

// The sweep itself: a writer that answers done whatever happened is caught
// at every step.
TEST(FileReplace, TheSweepCatchesAWriterThatDropsFailures) {
    TempDir dir;
    const std::string path = dir / "file";
    replace_sweep_writer writer{
        path,
        [&] { ASSERT_EQ(0, replace_text(path, "old\n")); },
        [&] {
            // The result is ignored on purpose, so that the writer claims success at every
            // injected failure.
            replace_text(path, "new\n");
            return true;
        },
        [](const std::string& text) { return text == "old\n"; },
        [](const std::string& text) { return text == "new\n"; },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    // One problem per step. Without the exact mode there are eight: open directory, open
    // temporary, write, sync, close, rename, sync directory, close directory. The directory's sync
    // is the seventh, at index 6.
    ASSERT_EQ(8u, problems.size()) << ::testing::PrintToString(problems);
    EXPECT_EQ("the directory's sync failing: the writer reported success", problems[6]);
}

// The sweep fails every write of a text written in pieces, and names bytes a
// writer put on the temporary past file_replace_write, where no sweep could
// fail them.
TEST(FileReplace, TheSweepFailsEachWriteAndSeesBytesWrittenPastIt) {
    TempDir dir;
    const std::string path = dir / "file";
    for (bool past : {false, true}) {
        SCOPED_TRACE(past ? "a piece written on the descriptor" : "every piece through the replacement");
        // Collects the pieces whose file_replace_write returned an error, which shows the writes
        // the sweep was able to fail.
        std::vector<std::string> pieces_failed;
        replace_sweep_writer writer{
            path,
            [&] { ASSERT_EQ(0, replace_text(path, "old\n")); },
            [&] {
                file_replace_t r;
                int e = file_replace_begin(&r, path.c_str(), 0600, 0);
                // e keeps the first error and the later pieces are then skipped, so one run adds
                // at most one piece to the list.
                for (const char* piece : {"one\n", "two\n", "three\n"}) {
                    // Only "two\n" has a 'w' as its second character, so just that piece goes
                    // round file_replace_write.
                    if (e == 0 && past && piece[1] == 'w') {
                        if (write(r.fd, piece, strlen(piece)) != static_cast<ssize_t>(strlen(piece))) e = errno;
                    } else if (e == 0) {
                        e = file_replace_write(&r, piece, strlen(piece));
                        if (e != 0) pieces_failed.push_back(piece);
                    }
                }
                if (e != 0) {
                    // Also reached when file_replace_begin itself failed, so abandoning has to
                    // cope with a replacement that never started.
                    file_replace_abandon(&r);
                    return false;
                }
                return file_replace_commit(&r) == 0;
            },
            [](const std::string& text) { return text == "old\n"; },
            [](const std::string& text) { return text == "one\ntwo\nthree\n"; },
        };
        const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
        if (past) {
            // "two\n" is 4 bytes long, and the sweep finds the gap in its run without a fault.
            EXPECT_EQ(
                std::vector<std::string>{"no fault: 4 bytes of " + path + " were not written through the replacement"},
                problems);
            // The middle piece is missing here because no fault could be put on a write that the
            // replacement did not make.
            EXPECT_EQ((std::vector<std::string>{"one\n", "three\n"}), pieces_failed);
        } else {
            EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
            EXPECT_EQ((std::vector<std::string>{"one\n", "two\n", "three\n"}), pieces_failed);
        }
    }
}

TEST(FileReplace, AFileMadeAfreshIsNotLeftHalfMade) {
    TempDir dir;
    const std::string path = dir / "fresh";
    // Each run starts with no file, and the old-contents check accepts nothing. Any file found
    // after a failure must therefore hold the whole new text.
    replace_sweep_writer writer{
        path,
        [&] { unlink(path.c_str()); },
        [&] { return replace_text(path, "made\n") == 0; },
        [](const std::string&) { return false; },
        [](const std::string& text) { return text == "made\n"; },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// A disk that takes a few bytes at a time and a signal that interrupts every
// other write: the file is still written whole.
std::atomic<int> g_writes{0};
// Returns the errno to inject, or 0 to let the step go on. Even-numbered writes are interrupted;
// odd ones go through with at most 7 bytes, by lowering the size the hook is given.
int short_and_interrupted(const file_replace_t*, file_replace_step step, size_t* size) {
    if (step != file_replace_step::write) return 0;
    if (g_writes.fetch_add(1) % 2 == 0) return EINTR;
    *size = std::min<size_t>(*size, 7);
    return 0;
}

TEST(FileReplace, ShortAndInterruptedWritesGoOnToTheEnd) {
    TempDir dir;
    const std::string path = dir / "file";
    std::string text;
    for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + "\n";
    hook_guard guard(short_and_interrupted);
    ASSERT_EQ(0, replace_text(path, text));
    EXPECT_EQ(text, read_file(path));
    // The text has 10 * 7 + 90 * 8 + 400 * 9 = 4390 bytes. At 7 bytes a time that takes 628
    // writes, each preceded by an interrupted one: 1256 calls, above the bound of 2 * 627 = 1254.
    EXPECT_GT(g_writes.load(), 2 * static_cast<int>(text.size() / 7));
}

// A name taken by a writer that died with this process id: the next is tried.
std::atomic<int> g_taken{0};
int names_taken(const file_replace_t*, file_replace_step step, size_t*) {
    // fetch_sub returns the value before the decrement, so a count of 3 refuses exactly three
    // names and lets the fourth through. The step is tested first so that other steps do not use
    // up the count.
    return step == file_replace_step::open_temp && g_taken.fetch_sub(1) > 0 ? EEXIST : 0;
}

TEST(FileReplace, ATakenTemporaryNameIsPassedOver) {
    TempDir dir;
    const std::string path = dir / "file";
    hook_guard guard(names_taken);
    g_taken = 3;
    ASSERT_EQ(0, replace_text(path, "after three\n"));
    EXPECT_EQ("after three\n", read_file(path));
    // More refusals than the replacement makes attempts: it gives up with EEXIST instead of trying
    // for ever, and the old file stays.
    g_taken = 1000;
    EXPECT_EQ(EEXIST, replace_text(path, "never\n"));
    EXPECT_EQ("after three\n", read_file(path));
    EXPECT_EQ(std::vector<std::string>{"file"}, names_in(dir.path()));
}

TEST(FileReplace, ModesAsOpenGivesThemOrExactly) {
    TempDir dir;
    const std::string path = dir / "file";
    // A mask of 022 turns 0666 into 0644. It would also turn 0660 into 0640, so getting 0660 below
    // shows that the exact mode ignores it.
    const mode_t saved = umask(022);
    ASSERT_EQ(0, replace_text(path, "a", 0666));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, replace_text(path, "b", 0660, FILE_REPLACE_EXACT_MODE));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    umask(saved);
}

TEST(FileReplace, ALinkInThePlaceIsReplacedNotFollowed) {
    TempDir dir;
    const std::string target = dir / "elsewhere";
    const std::string path = dir / "file";
    ASSERT_EQ(0, replace_text(target, "kept\n"));
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    ASSERT_EQ(0, replace_text(path, "new\n"));
    struct stat st {};
    // lstat looks at the name itself, where stat would follow a link and report a regular file
    // either way.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("new\n", read_file(path));
    EXPECT_EQ("kept\n", read_file(target));
}

TEST(FileReplace, NamesThatCannotBeReplacedAreRefusedWithNothingMade) {
    TempDir dir;
    // The name alone fits, but its temporary's does not: the shortest suffix, as in ".1.2.tmp",
    // adds 8 characters, and NAME_MAX - 5 + 8 is over the limit.
    EXPECT_EQ(ENAMETOOLONG, replace_text(dir / std::string(NAME_MAX - 5, 'x'), "a"));
    EXPECT_EQ(ENAMETOOLONG, replace_text(dir / std::string(NAME_MAX + 1, 'x'), "a"));
    EXPECT_EQ(ENAMETOOLONG, replace_text(dir / std::string(PATH_MAX, 'x'), "a"));
    // A trailing slash or ".." names a directory, which is no file to replace.
    EXPECT_EQ(EISDIR, replace_text(dir.path() + "/", "a"));
    EXPECT_EQ(EISDIR, replace_text(dir / "..", "a"));
    EXPECT_EQ(ENOENT, replace_text(dir / "missing/file", "a"));
    // The refusals left no temporary in the directory.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(FileReplace, ABareNameIsReplacedInTheWorkingDirectory) {
    TempDir dir;
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    // The result is kept and checked only after the way back, so that a failed replacement does
    // not leave later tests in a directory about to be removed.
    const int result = replace_text("state", "n\n");
    ASSERT_EQ(0, chdir(saved));
    EXPECT_EQ(0, result);
    EXPECT_EQ("n\n", read_file(dir / "state"));
}

// The temporary's descriptor is the writer's to fill, as a fault handler does.
TEST(FileReplace, AWriterFillsTheTemporaryItselfOrAbandonsIt) {
    TempDir dir;
    const std::string path = dir / "dump";
    ASSERT_EQ(0, replace_text(path, "old\n"));
    file_replace_t r;
    ASSERT_EQ(0, file_replace_begin(&r, path.c_str(), 0600, 0));
    ASSERT_EQ(4, write(r.fd, "new\n", 4));
    // Drops the bytes already written with the temporary; the file under the real name was not
    // touched.
    file_replace_abandon(&r);
    EXPECT_EQ("old\n", read_file(path));
    EXPECT_EQ(std::vector<std::string>{"dump"}, names_in(dir.path()));
    ASSERT_EQ(0, file_replace_begin(&r, path.c_str(), 0600, 0));
    ASSERT_EQ(4, write(r.fd, "new\n", 4));
    // Continues at the descriptor's offset, after the bytes written directly, so the two ways of
    // writing can be mixed in order.
    ASSERT_EQ(0, file_replace_write(&r, "more\n", 5));
    EXPECT_EQ(0, file_replace_commit(&r));
    EXPECT_EQ("new\nmore\n", read_file(path));
    EXPECT_EQ(EBADF, file_replace_commit(&r)) << "a replacement that is over";
    // Abandoning after a commit changes nothing: the new file stays in place, as the listing
    // shows.
    file_replace_abandon(&r);
    EXPECT_EQ(std::vector<std::string>{"dump"}, names_in(dir.path()));
}

// A caller's own calls: libc's underneath, each call noted, the nth failing
// with EIO.
class noting_io final : public file_replace_io {
public:
    int open(const char* path, int flags, mode_t mode) override {
        // The directory is opened through the same method as the temporary, so the flag is what
        // tells the two apart in the notes.
        return note((flags & O_DIRECTORY) != 0 ? "open dir" : "open", [&] { return ::open(path, flags, mode); });
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        // A few bytes at a time: the replacement goes on to the end.
        return note("write", [&] { return ::write(fd, data, std::min<size_t>(size, 3)); });
    }
    int fchmod(int fd, mode_t mode) override {
        return note("fchmod", [&] { return ::fchmod(fd, mode); });
    }
    int fsync(int fd) override {
        return note("fsync", [&] { return ::fsync(fd); });
    }
    int close(int fd) override {
        return note("close", [&] { return ::close(fd); });
    }
    int rename(const char* from, const char* to) override {
        return note("rename", [&] { return ::rename(from, to); });
    }
    int unlink(const char* path) override {
        return note("unlink", [&] { return ::unlink(path); });
    }

    std::vector<std::string> calls;
    size_t failing = 0;  // the call that fails, from 1; 0 none

private:
    // The return type is that of the wrapped call, so one helper serves both the int calls and the
    // ssize_t of write.
    template <typename Call>
    auto note(const char* name, Call call) -> decltype(call()) {
        calls.emplace_back(name);
        // The call has just been added, so the size is its number counted from 1. A failing call
        // is noted but not carried out. Only one call has that number, so the clean-up calls after
        // it are real.
        if (calls.size() == failing) {
            errno = EIO;
            return -1;
        }
        return call();
    }
};

TEST(FileReplace, ACallersOwnCallsAreMadeAndTheirFailuresNamed) {
    TempDir dir;
    const std::string path = dir / "file";
    ASSERT_EQ(0, replace_text(path, "old\n"));
    noting_io io;
    file_replace_t r;
    ASSERT_EQ(0, file_replace_begin(&r, path.c_str(), 0600, FILE_REPLACE_EXACT_MODE, &io));
    ASSERT_EQ(0, file_replace_write(&r, "new\n", 4));
    ASSERT_EQ(0, file_replace_commit(&r));
    EXPECT_EQ("new\n", read_file(path));
    // The 4 bytes of "new\n" go out as 3 and then 1, hence two writes. The first fsync and close
    // are the temporary's, the second pair the directory's.
    const std::vector<std::string> all = {"open dir", "open",  "fchmod", "write", "write",
                                          "fsync",    "close", "rename", "fsync", "close"};
    EXPECT_EQ(all, io.calls);
    // Runs parallel to the list of calls: entry failing - 1 is the step to be reported when that
    // call fails. The two must be changed together.
    const file_replace_step steps[] = {file_replace_step::open_dir,   file_replace_step::open_temp,
                                       file_replace_step::chmod_temp, file_replace_step::write,
                                       file_replace_step::write,      file_replace_step::fsync_temp,
                                       file_replace_step::close_temp, file_replace_step::rename,
                                       file_replace_step::fsync_dir,  file_replace_step::close_dir};
    for (size_t failing = 1; failing <= all.size(); ++failing) {
        SCOPED_TRACE(all[failing - 1] + " (call " + std::to_string(failing) + ") failing");
        // Goes through the default calls, not through io, so it does not disturb the numbering.
        ASSERT_EQ(0, replace_text(path, "old\n"));
        // Cleared for each round so that the count starts again at file_replace_begin.
        io.calls.clear();
        io.failing = failing;
        int e = file_replace_begin(&r, path.c_str(), 0600, FILE_REPLACE_EXACT_MODE, &io);
        if (e == 0) e = file_replace_write(&r, "new\n", 4);
        if (e == 0) {
            // A commit that fails cleans up by itself; only a failure before it needs the explicit
            // abandon below.
            e = file_replace_commit(&r);
        } else {
            file_replace_abandon(&r);
        }
        EXPECT_EQ(EIO, e);
        EXPECT_EQ(steps[failing - 1], r.failed) << file_replace_step_name(r.failed);
        // The comparison relies on the steps being declared in the order they run. From the
        // directory's sync on, the rename has happened: the new contents are in place although an
        // error is returned.
        const bool renamed = steps[failing - 1] >= file_replace_step::fsync_dir;
        EXPECT_EQ(renamed ? "new\n" : "old\n", read_file(path));
        EXPECT_EQ(std::vector<std::string>{"file"}, names_in(dir.path()));
        // What was left open or made is undone through the caller's calls.
        if (failing > 2 && !renamed) {
            // Calls 1 and 2 fail before a temporary exists, so there is nothing to unlink. In the
            // later cases one more call follows the unlink.
            EXPECT_EQ("unlink", io.calls[io.calls.size() - 2]);
        }
    }
}

// Writers in threads of one process: each replacement is whole, and none
// meets another's temporary.
TEST(FileReplace, ConcurrentWritersEachReplaceWhole) {
    TempDir dir;
    const std::string path = dir / "file";
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // Each writer fills the file with a letter of its own, so contents mixed from two
            // writers would show more than one letter.
            const std::string text(4096, static_cast<char>('a' + w));
            for (int i = 0; i < 50; ++i)
                if (replace_text(path, text) != 0) ++failures;
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(0, failures.load());
    const std::string text = read_file(path);
    ASSERT_EQ(4096u, text.size());
    // No character differs from the first, so the file comes from a single writer; which of them
    // was last is left open.
    EXPECT_EQ(std::string::npos, text.find_first_not_of(text[0]));
    EXPECT_EQ(std::vector<std::string>{"file"}, names_in(dir.path()));
}

// The temporaries a replacement of a file leaves are told apart from every
// other name, for one file and for any; the sweep removes those alone.
TEST(FileReplace, TheTemporariesOfDeadWritersAreToldApartAndSwept) {
    struct Row {
        const char* name;
        bool of_state;  // a temporary of "state"
        bool of_any;    // a temporary of some file
    };
    // A temporary is a non-empty file name followed by two dot-separated numbers and ".tmp".
    // "state.1.2.3.tmp" therefore belongs to a file "state.1" with the numbers 2 and 3, not to
    // "state". ".1.2.tmp" has no file name in front, "1.2.tmp" has only one number after its name,
    // and "state.1..tmp" has an empty number.
    const Row rows[] = {
        {"state.12.34.tmp", true, true},   {"state.4194305.0.tmp", true, true},
        {".kesto.1.2.tmp", false, true},   {"a.b.1.2.tmp", false, true},
        {"state.1.tmp", false, false},     {"state.x.1.tmp", false, false},
        {"state.1.2.3.tmp", false, true},  {"state.1..tmp", false, false},
        {".1.2.tmp", false, false},        {"1.2.tmp", false, false},
        {"state", false, false},           {"state.1.2.tmpx", false, false},
        {"state.1.2", false, false},       {"notes.tmp", false, false},
        {"state.12.34.TMP", false, false},
    };
    TempDir dir;
    for (const Row& row : rows) {
        // With a file name only that file's temporaries match; with null those of any file do.
        EXPECT_EQ(file_replace_is_temporary(row.name, "state"), row.of_state) << row.name;
        EXPECT_EQ(file_replace_is_temporary(row.name, nullptr), row.of_any) << row.name;
        // Makes a real file of each name, for the sweeps below to remove or leave.
        std::ofstream(dir.path() + "/" + row.name) << "x";
    }
    // The first sweep is limited to "state", so the temporaries of other files have to survive it.
    file_replace_sweep(dir.path().c_str(), "state");
    std::vector<std::string> left;
    for (const Row& row : rows)
        if (!row.of_state) left.push_back(row.name);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
    // The second sweep takes the remaining temporaries of any file, and what is left are the names
    // that only resemble one.
    file_replace_sweep(dir.path().c_str(), nullptr);
    left.clear();
    for (const Row& row : rows)
        if (!row.of_any) left.push_back(row.name);
    // names_in returns sorted names, so the expected list has to be sorted as well.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
}

}  // namespace

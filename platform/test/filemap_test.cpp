// Files, named mappings and named mutexes over POSIX files and
// open-file-description locks.
#include "platform/filemap.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Gives each test its own directory, removed afterwards with all that is in it, and a way to run
// checks in a second process.
class FilemapTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        char pattern[] = "/tmp/filemap-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Runs fn in a forked child that opens everything itself; its exit status.
    template <typename Fn>
    static int child(Fn fn) {
        pid_t pid = fork();
        // _exit skips the exit handlers and static destructors the child inherited from the test
        // program, and keeps it from returning into the test.
        if (pid == 0) _exit(fn());
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which no exit status can equal, so a crash fails the
        // comparison with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(FilemapTest, CreatedFilesGetExactlyTheirModeAndGroup) {
    const std::string path = dir + "/f";
    // Under this mask a plain open with mode 0660 would give 0600, so the mode check can tell
    // whether the mask was applied.
    mode_t old = umask(077);
    // With effective group 0 the test asks for group 1, which differs from the default; otherwise
    // it asks for its own group, which an unprivileged process may set.
    OBJECT_SECURITY security{0660, static_cast<int64_t>(getegid() == 0 ? 1 : getegid())};
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &security, OPEN_ALWAYS, 0, nullptr);
    // Restored before the first assertion, which could leave the test early.
    umask(old);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u) << "a new file";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << "the file-creation mask does not apply";
    EXPECT_EQ(static_cast<int64_t>(st.st_gid), security.group);
    EXPECT_EQ(CloseHandle(h), 1);
    h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(CloseHandle(h), 0) << "closed twice";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FilemapTest, FilesThatAreNotOursToUseAreRefused) {
    const std::string open_to_all = dir + "/all";
    const std::string link = dir + "/link";
    ASSERT_EQ(close(creat(open_to_all.c_str(), 0600)), 0);
    // creat's mode is cut by the umask, so the write bits for group and others are added with
    // chmod.
    ASSERT_EQ(chmod(open_to_all.c_str(), 0666), 0);
    ASSERT_EQ(symlink(open_to_all.c_str(), link.c_str()), 0);
    // The last three rows separate a missing final name from a missing parent directory: only the
    // first is "file not found", and the parent's absence is reported alike for both dispositions.
    const struct {
        std::string path;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {open_to_all, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {link, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {dir, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {dir + "/missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {dir + "/no/such", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        {dir + "/no/such", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        HANDLE h = CreateFileA(c.path.c_str(), GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    OBJECT_SECURITY security{0600, -1};
    // The mutex is backed by a file of this name, and the same file is refused here as it was for
    // CreateFileA.
    EXPECT_EQ(CreateMutexA(&security, 0, open_to_all.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FilemapTest, NamedMappingExistsWhileAHandleOrViewIsOpen) {
    const std::string path = dir + "/area";
    OBJECT_SECURITY security{0600, -1};
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &security, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The file is new and empty, so the mapping has to extend it to 8192 bytes. That is two pages
    // of 4096, and the test writes at the start of the second.
    HANDLE mapping = CreateFileMappingA(file, &security, PAGE_READWRITE, 0, 8192, path.c_str());
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(file);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    strcpy(view + 4096, "shared");
    EXPECT_EQ(FlushViewOfFile(view + 4096, 6), 1);
    CloseHandle(mapping);  // the view keeps the mapping

    const std::string name = path;
    // Both handles are closed by now, so the name can be opened only because the view still
    // exists. The child maps the area afresh instead of using the inherited address, and its exit
    // status tells which step failed.
    EXPECT_EQ(child([&] {
                  HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, 0, name.c_str());
                  if (m == nullptr) return 1;
                  auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
                  if (v == nullptr || strcmp(v + 4096, "shared") != 0) return 2;
                  // The child exits without unmapping or closing; the write still reaches the
                  // parent through the shared pages.
                  strcpy(v + 4096, "answer");
                  return 0;
              }),
              0);
    EXPECT_STREQ(view + 4096, "answer");
    EXPECT_EQ(UnmapViewOfFile(view), 1);
    // The address is no longer a view after the first call, so the second is refused.
    EXPECT_EQ(UnmapViewOfFile(view), 0);

    // The first child's hold ended with its process, and the parent's last view is gone, so the
    // name must not open.
    EXPECT_EQ(child([&] {
                  return OpenFileMappingA(FILE_MAP_WRITE, 0, name.c_str()) == nullptr &&
                                 GetLastError() == ERROR_FILE_NOT_FOUND
                             ? 0
                             : 1;
              }),
              0)
        << "nobody has it open any more";
}

TEST_F(FilemapTest, MappingIsGrownNeverShrunk) {
    const std::string path = dir + "/grow";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A size of 0 stands for the file's current size, which leaves nothing to map here.
    EXPECT_EQ(CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr) << "an empty file";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
    HANDLE big = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 3 * 4096, nullptr);
    ASSERT_NE(big, nullptr);
    // Asking for 4096 bytes of a file already grown to 12288 must leave its size alone, as
    // GetFileSize confirms below.
    HANDLE small = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(small, nullptr);
    // Starts at 1 so that the check shows the call really stored the upper half.
    DWORD high = 1;
    EXPECT_EQ(GetFileSize(file, &high), 3u * 4096);
    EXPECT_EQ(high, 0u);
    // The file has 12288 bytes, but the limit is this mapping's own 4096.
    EXPECT_EQ(MapViewOfFile(small, FILE_MAP_WRITE, 0, 0, 8192), nullptr) << "past the mapping's end";
    EXPECT_EQ(MapViewOfFile(small, FILE_MAP_WRITE, 0, 100, 0), nullptr) << "not on a page boundary";
    CloseHandle(small);
    CloseHandle(big);
    HANDLE readonly = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(CreateFileMappingA(readonly, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE ro = CreateFileMappingA(readonly, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(ro, nullptr);
    // The view's access is held to that of the mapping: a read-only one refuses a writable view
    // but grants a readable one.
    EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    void* view = MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    UnmapViewOfFile(view);
    CloseHandle(ro);
    CloseHandle(readonly);
    CloseHandle(file);
}

TEST_F(FilemapTest, MutexIsNewOnlyForItsFirstOpener) {
    const std::string name = dir + "/m.lock";
    // The second argument asks for initial ownership, granted only when the call creates the
    // mutex. A last error of 0 tells the caller that it did.
    HANDLE m = CreateMutexA(nullptr, 1, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), 0u) << "new, and owned";
    EXPECT_EQ(child([&] {
                  HANDLE other = CreateMutexA(nullptr, 1, name.c_str());
                  if (other == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
                  // The separate codes tell a wrong creation result (1) from a wait that did not
                  // time out (2).
                  return WaitForSingleObject(other, 50) == WAIT_TIMEOUT ? 0 : 2;  // we own it
              }),
              0);
    HANDLE same = CreateMutexA(nullptr, 1, name.c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The second create did not add a level of ownership, so the count is still 1. This release
    // through one handle brings it to 0, and the next through the other handle finds nothing to
    // release.
    EXPECT_EQ(ReleaseMutex(same), 1) << "one object per name in a process";
    EXPECT_EQ(ReleaseMutex(m), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    // Both handles have to go before the child runs, as either would keep the mutex in existence.
    CloseHandle(same);
    CloseHandle(m);
    EXPECT_EQ(child([&] {
                  HANDLE again = CreateMutexA(nullptr, 1, name.c_str());
                  return again != nullptr && GetLastError() == 0 ? 0 : 1;
              }),
              0)
        << "all handles closed: new again";
}

TEST_F(FilemapTest, OwnershipIsPerThreadAndRecursive) {
    HANDLE m = CreateMutexA(nullptr, 0, (dir + "/t.lock").c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // The owner's second wait succeeds at once and raises the count to 2, so two releases succeed
    // below and the third fails.
    ASSERT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD other = 0;
    // Starts at 1 so that the refusal shows as a change to 0.
    int released_by_other = 1;
    std::thread([&] {
        other = WaitForSingleObject(m, 30);
        released_by_other = ReleaseMutex(m);
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(released_by_other, 0);
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(ReleaseMutex(m), 0);
    // The join guarantees that the owning thread has ended before this thread waits.
    std::thread([&] { other = WaitForSingleObject(m, 0); }).join();  // ends owning it
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_OBJECT_0));
    // WAIT_ABANDONED still hands over ownership, which is why the release after it succeeds.
    EXPECT_EQ(WaitForSingleObject(m, 1000), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_EQ(ReleaseMutex(m), 1);
    CloseHandle(m);
}

TEST_F(FilemapTest, HolderKilledInAnotherProcessAbandonsTheMutex) {
    const std::string name = dir + "/k.lock";
    // The holder sends a byte once it owns the mutex, so the parent does not race with its start.
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    // Forked before this process opens the mutex, so that the two have no handle in common.
    pid_t holder = fork();
    if (holder == 0) {
        HANDLE m = CreateMutexA(nullptr, 0, name.c_str());
        char c = m != nullptr && WaitForSingleObject(m, 1000) == WAIT_OBJECT_0 ? 'y' : 'n';
        if (write(locked[1], &c, 1) != 1) _exit(2);
        // Never releases: only the kill ends the ownership.
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // Initial ownership is requested but not given, because the mutex already exists; the wait
    // below therefore times out.
    HANDLE m = CreateMutexA(nullptr, 1, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(m, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    kill(holder, SIGKILL);
    // Reaping the child ensures that its descriptors, and the locks held through them, are gone
    // before the next wait.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(WaitForSingleObject(m, 1000), static_cast<DWORD>(WAIT_ABANDONED));
    ASSERT_EQ(ReleaseMutex(m), 1);
    // The abandoned state is reported once; an ordinary release by the new owner clears it.
    EXPECT_EQ(WaitForSingleObject(m, 1000), static_cast<DWORD>(WAIT_OBJECT_0)) << "released cleanly this time";
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST_F(FilemapTest, UnnamedMutexAndBadHandles) {
    HANDLE m = CreateMutexA(nullptr, 1, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(CloseHandle(m), 1);
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(ReleaseMutex(nullptr), 0);
    HANDLE file = CreateFileA((dir + "/x").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(file, 0), static_cast<DWORD>(WAIT_FAILED)) << "a file cannot be waited on";
    // The handle is open but belongs to a file, not to a mapping, so it is refused by its kind.
    EXPECT_EQ(MapViewOfFile(file, FILE_MAP_READ, 0, 0, 0), nullptr);
    CloseHandle(file);
}

}  // namespace

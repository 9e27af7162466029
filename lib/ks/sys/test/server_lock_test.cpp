/*
 * Checks that a lock file gives its claim to one holder at a time, across processes and within
 * one. server_lock_set returns a descriptor that carries the claim, -2 with holder 0xFFFF when
 * someone else has it, or -1 on an error; server_lock_clear gives the claim up and removes the
 * file. The tests probe this from forked children, whose exit status carries the outcome back to
 * the parent. A claim ends with its descriptor, so a leftover file does not block the next
 * claimant.
 */
#include "lib/ks/sys/server_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class ServerLock : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/server_lock_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only the name is prepared; the file must not exist yet, since the first claim is
        // expected to create it.
        path_ = dir_ + "/view.lck";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs body in a child process; returns its exit status.
    static int in_child(const std::function<int()>& body) {
        pid_t pid = fork();
        if (pid == 0) {
            // _exit keeps the child from returning into the test, running its teardown and
            // flushing output buffers inherited from the parent.
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A normal exit passes on the low 8 bits of the body's result; death by a signal maps
        // above 128, so SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The result another process gets from server_lock_set: 0 for a
    // descriptor, 2 for -2 with holder 65535, 1 for -1, 3 for -2 with a
    // wrong holder value.
    int set_from_other_process() {
        return in_child([this] {
            int holder = 0;
            int fd = server_lock_set(path_.c_str(), &holder);
            if (fd >= 0) {
                // The child does not clear: its exit closes the descriptor and so ends the claim,
                // but the file stays behind.
                return 0;
            }
            if (fd == -2) {
                return holder == 0xFFFF ? 2 : 3;
            }
            return 1;
        });
    }

    std::string dir_;
    std::string path_;
};

TEST_F(ServerLock, MissingFileIsCreatedLockedAndRemovedByClear) {
    int holder = 0;
    int fd = server_lock_set(path_.c_str(), &holder);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(holder, 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Masks the write bits of group and others, whatever read bits are set.
    EXPECT_EQ(st.st_mode & 0022, 0u);  // never writable by group or others
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    // Close-on-exec keeps a program started by the holder from inheriting the descriptor, and the
    // claim with it.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    server_lock_clear(path_.c_str(), fd);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
}

TEST_F(ServerLock, ClaimWithStandardInputClosedCanBeReleased) {
    // Descriptor 0 means "no descriptor" to the clear: a claim on it stayed
    // until the holder exited, and every other claimant got -2 meanwhile.
    EXPECT_EQ(in_child([this] {
                  // Makes 0 the lowest free number, which the next open would normally return.
                  close(0);
                  int holder = 0;
                  int fd = server_lock_set(path_.c_str(), &holder);
                  if (fd <= 0) {
                      // Tells the failures apart: descriptor 0 gives 10, -1 gives 11 and -2 gives
                      // 12.
                      return 10 + (fd < 0 ? -fd : 0);
                  }
                  if (fcntl(0, F_GETFD) != -1) {
                      return 20;  // standard input stays closed
                  }
                  // Forks again from within the child, so the probe is a separate process that
                  // also has standard input closed.
                  if (set_from_other_process() != 2) {
                      return 21;  // the claim holds
                  }
                  server_lock_clear(path_.c_str(), fd);
                  if (access(path_.c_str(), F_OK) == 0) {
                      return 22;
                  }
                  return set_from_other_process() == 0 ? 0 : 23;
              }),
              0);
}

TEST_F(ServerLock, SecondProcessIsTurnedAwayUntilTheHolderIsKilled) {
    // The holder writes one byte once its attempt is done, so the parent cannot probe too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder_pid = fork();
    if (holder_pid == 0) {
        int holder = 0;
        int fd = server_lock_set(path_.c_str(), &holder);
        char c = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) {
            _exit(1);
        }
        // pause returns after a handled signal, hence the loop: the claim lasts until the process
        // is killed.
        for (;;) {
            pause();
        }
    }
    // With the parent's write end closed, a holder that dies early makes the read return 0 instead
    // of blocking for good.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');

    int holder = 0;
    EXPECT_EQ(server_lock_set(path_.c_str(), &holder), -2);
    EXPECT_EQ(holder, 0xFFFF);
    EXPECT_EQ(set_from_other_process(), 2);

    kill(holder_pid, SIGKILL);
    // Waiting ensures that the killed process is gone and its descriptors are closed before the
    // next claim.
    waitpid(holder_pid, nullptr, 0);
    ASSERT_TRUE(fs::exists(path_));  // a stale file does not block
    holder = 0;
    int fd = server_lock_set(path_.c_str(), &holder);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(holder, 0);
    server_lock_clear(path_.c_str(), fd);
}

// The claim belongs to the open file and not to the process, so a second attempt by the holder
// itself is refused as well.
TEST_F(ServerLock, SecondOpenInTheSameProcessConflicts) {
    int holder = 0;
    int fd = server_lock_set(path_.c_str(), &holder);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(server_lock_set(path_.c_str(), &holder), -2);
    EXPECT_EQ(holder, 0xFFFF);
    server_lock_clear(path_.c_str(), fd);
}

// Classic fcntl record locks would fail here: they are dropped as soon as the process closes any
// descriptor of the file.
TEST_F(ServerLock, ClosingAnotherDescriptorOfTheFileKeepsTheClaim) {
    int holder = 0;
    int fd = server_lock_set(path_.c_str(), &holder);
    ASSERT_GE(fd, 0);
    int other = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    close(other);
    EXPECT_EQ(set_from_other_process(), 2);
    server_lock_clear(path_.c_str(), fd);
}

TEST_F(ServerLock, HolderInThisProcessTurnsAwayAChild) {
    int holder = 0;
    int fd = server_lock_set(path_.c_str(), &holder);
    ASSERT_GE(fd, 0);
    // The forked child inherits fd, but that does not help it: its own attempt still conflicts,
    // and its exit closes only its copy.
    EXPECT_EQ(set_from_other_process(), 2);
    server_lock_clear(path_.c_str(), fd);
    EXPECT_EQ(set_from_other_process(), 0);
}

TEST_F(ServerLock, MissingDirectoryGivesMinusOneWithMessage) {
    std::string bad = dir_ + "/no/such/dir/view.lck";
    int holder = 0;
    testing::internal::CaptureStderr();
    int fd = server_lock_set(bad.c_str(), &holder);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(holder, 0);
    // Checks the message up to the colon; the text after it is left open.
    EXPECT_NE(err.find("Unable to open " + bad + ": "), std::string::npos) << err;
}

TEST_F(ServerLock, ClearWithoutDescriptorRemovesAFreeFile) {
    // Both values stand for "no descriptor" and must behave alike.
    for (int fd : {0, -1}) {
        SCOPED_TRACE(fd);
        int holder = 0;
        int held = server_lock_set(path_.c_str(), &holder);
        ASSERT_GE(held, 0);
        close(held);  // the claim ends with its descriptor; the file stays
        ASSERT_TRUE(fs::exists(path_));
        server_lock_clear(path_.c_str(), fd);
        EXPECT_FALSE(fs::exists(path_));
    }
    server_lock_clear(path_.c_str(), -1);  // nothing there: nothing happens
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ServerLock, ClearWithoutDescriptorLeavesAHeldFile) {
    int holder = 0;
    int fd = server_lock_set(path_.c_str(), &holder);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(in_child([this] {
                  // The child has to notice that the parent holds the claim and leave the file in
                  // place.
                  server_lock_clear(path_.c_str(), -1);
                  return 0;
              }),
              0);
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(set_from_other_process(), 2);
    server_lock_clear(path_.c_str(), fd);
}

TEST_F(ServerLock, ClearLeavesAFileThatIsNoLongerTheOneHeld) {
    int holder = 0;
    int fd = server_lock_set(path_.c_str(), &holder);
    ASSERT_GE(fd, 0);
    std::string moved = dir_ + "/moved.lck";
    // The held file moves away with its claim, and a different file takes over the path. Clearing
    // must not delete that one just because the name matches.
    ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    server_lock_clear(path_.c_str(), fd);
    EXPECT_TRUE(fs::exists(path_));
}

// Three processes take and give up the claim over and over, some clearing
// without a descriptor now and then; a shared counter of current holders
// must never pass 1.
TEST_F(ServerLock, NeverTwoHoldersAcrossThreeProcesses) {
    struct Shared {
        std::atomic<int> holders;
        std::atomic<int> overlaps;
        std::atomic<int> claims;
    };
    // Mapped as shared before the forks, so all children count in the same memory; an ordinary
    // variable would be copied into each.
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* shared = new (mem) Shared{};

    constexpr int kProcesses = 3;
    constexpr int kRounds = 1500;
    pid_t pids[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        pids[p] = fork();
        if (pids[p] == 0) {
            for (int i = 0; i < kRounds; ++i) {
                int holder = 0;
                int fd = server_lock_set(path_.c_str(), &holder);
                // Only -1 is an error; -2 is the normal outcome of losing the race.
                if (fd == -1) {
                    _exit(1);
                }
                if (fd >= 0) {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // that another process holds the claim too.
                    if (shared->holders.fetch_add(1) != 0) {
                        shared->overlaps.fetch_add(1);
                    }
                    shared->claims.fetch_add(1);
                    // Hold a little, so that an overlapping claim would be seen.
                    usleep(i % 2 == 0 ? 50 : 0);
                    // Must come before the clear: otherwise the next holder could start while this
                    // one is still counted, and a false overlap would be recorded.
                    shared->holders.fetch_sub(1);
                    server_lock_clear(path_.c_str(), fd);
                } else if ((i + p) % 5 == 0) {
                    // Reached only when turned away, on rounds that differ by process: 0, 5, 10
                    // for p = 0 and 4, 9, 14 for p = 1. It tries removals while others claim the
                    // same path.
                    server_lock_clear(path_.c_str(), -1);
                }
            }
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared->overlaps.load(), 0);
    // Without a single claim, the overlap check above would pass without proving anything.
    EXPECT_GT(shared->claims.load(), 0);
    munmap(mem, sizeof(Shared));
}

}  // namespace

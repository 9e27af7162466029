// Byte-range locks of the open file description.
#include "platform/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {

// Holds two separate opens of one temporary file, so that lock conflicts between open file
// descriptions can be seen within a single process.
class FileLock : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/filelock_test.XXXXXX";
        a_ = mkstemp(name);
        ASSERT_GE(a_, 0);
        // mkstemp has replaced the X's in name with the real suffix by now.
        path_ = name;
        b_ = open(name, O_RDWR | O_CLOEXEC);
        ASSERT_GE(b_, 0);
    }
    void TearDown() override {
        close(a_);
        close(b_);
        unlink(path_.c_str());
    }
    int a_ = -1;
    int b_ = -1;  // a second open of the same file, in the same process
    std::string path_;
};

TEST_F(FileLock, SecondOpenConflictsUntilUnlocked) {
    ASSERT_EQ(filelock_range(a_, 10, 5, F_WRLCK), 0);
    // Offset 10 with length 5 covers bytes 10 to 14, so 14 is the last byte held and 15 the first
    // one free.
    EXPECT_EQ(filelock_range(b_, 14, 1, F_WRLCK), EAGAIN);
    EXPECT_EQ(filelock_range(b_, 14, 1, F_RDLCK), EAGAIN);
    EXPECT_EQ(filelock_range(b_, 15, 1, F_WRLCK), 0);  // past the range
    EXPECT_TRUE(filelock_held_elsewhere(b_, 10, 1, F_RDLCK));
    EXPECT_FALSE(filelock_held_elsewhere(a_, 10, 1, F_WRLCK));  // its own lock
    ASSERT_EQ(filelock_range(a_, 10, 5, F_UNLCK), 0);
    EXPECT_EQ(filelock_range(b_, 10, 5, F_WRLCK), 0);
}

TEST_F(FileLock, ClosingAnotherDescriptorKeepsTheLock) {
    ASSERT_EQ(filelock_range(a_, 0, 1, F_WRLCK), 0);
    int other = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Under the traditional per-process POSIX locks, this close would drop the process's locks on
    // the file.
    close(other);
    EXPECT_EQ(filelock_range(b_, 0, 1, F_WRLCK), EAGAIN);
    int copy = dup(a_);  // the same open file description
    EXPECT_EQ(filelock_range(copy, 0, 1, F_WRLCK), 0);
    close(copy);
    EXPECT_EQ(filelock_range(b_, 0, 1, F_WRLCK), EAGAIN);
}

TEST_F(FileLock, LengthZeroOrPastTheEndCoversWhatTheFileBecomes) {
    // Both lengths mean "to the end, wherever that is"; 100 + INT64_MAX does not fit in a signed
    // 64-bit end offset.
    for (int64_t length : {int64_t{0}, INT64_MAX}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(filelock_range(a_, 100, length, F_WRLCK), 0);
        // The file is empty, so this byte lies far past its end and still conflicts.
        EXPECT_EQ(filelock_range(b_, int64_t{1} << 40, 1, F_WRLCK), EAGAIN);
        // The byte just before the range stays free.
        EXPECT_EQ(filelock_range(b_, 99, 1, F_WRLCK), 0);
        ASSERT_EQ(filelock_range(b_, 99, 1, F_UNLCK), 0);
        ASSERT_EQ(filelock_range(a_, 100, length, F_UNLCK), 0);
    }
}

TEST_F(FileLock, Failures) {
    EXPECT_EQ(filelock_range(-1, 0, 1, F_WRLCK), EBADF);
    EXPECT_EQ(filelock_range(a_, -5, 1, F_WRLCK), EINVAL);
    // A query that fails answers false, the same as when no lock is found.
    EXPECT_FALSE(filelock_held_elsewhere(-1, 0, 1, F_WRLCK));
}

}  // namespace

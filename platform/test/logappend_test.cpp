// Whole appends to shared logs and the room they keep past their ends, on
// small file systems of the test's own (tmpfs, and ext4 on a loop device)
// that it fills, so that what is checked is what the kernel does.
#include "platform/logappend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "testing/small_fs.h"

namespace {

using orvel_testing::Small_Fs;

constexpr size_t k_room = 8192;

std::string read_all(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

class LogAppend : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const std::string why = fs_.mount_it();
        if (!why.empty()) GTEST_SKIP() << why;
        path_ = fs_.dir() + "/log";
        fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        fs_.unmount();
    }

    // Appends text through own, as its writers do.
    int own_append(const std::string& text, size_t room) {
        const std::unique_lock<std::mutex> turn = own_.hold();
        return own_.write(fd_, text, room);
    }

    // The append's result with the file limited to size bytes.
    static int under_size_limit(size_t size, const std::function<int()>& append) {
        struct rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        small.rlim_cur = size;
        void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
        const int error = append();
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, handler);
        return error;
    }

    // Bytes of the file system that the file holds, past its size.
    off_t held_past_end() const {
        struct stat st {};
        EXPECT_EQ(0, fstat(fd_, &st));
        const off_t block = 4096;
        return st.st_blocks * 512 - (st.st_size + block - 1) / block * block;
    }

    Small_Fs fs_{GetParam(), std::string(GetParam()) == "tmpfs" ? 1 << 20 : 16 << 20};
    std::string path_;
    int fd_ = -1;
    logappend_own own_;
};

// Each append keeps its room past the new end; once the file system is full
// an ordinary append is refused whole, while an outcome (no room kept) goes
// in the room; the room given back is free again.
TEST_P(LogAppend, TheRoomKeptTakesTheOutcomeOnAFullFileSystem) {
    ASSERT_EQ(0, logappend_write(fd_, "header\n", k_room));
    EXPECT_GE(held_past_end(), static_cast<off_t>(k_room) - 4096);
    ASSERT_EQ(0, logappend_write(fd_, std::string(5000, 'a') + "\n", k_room));
    EXPECT_GE(held_past_end(), static_cast<off_t>(k_room) - 4096);
    const std::string before = read_all(path_);

    ASSERT_TRUE(fs_.fill());
    // More than the room's last block holds past the kept room.
    EXPECT_EQ(ENOSPC, logappend_write(fd_, std::string(5000, 'b') + "\n", k_room));
    EXPECT_EQ(before, read_all(path_));

    const std::string outcome = "Status: Failed\n" + std::string(k_room - 100, 'o') + "\n";
    EXPECT_EQ(0, logappend_write(fd_, outcome, 0));
    EXPECT_EQ(before + outcome, read_all(path_));
    // The room is used: no more goes in.
    EXPECT_EQ(ENOSPC, logappend_write(fd_, std::string(k_room, 'p'), 0));
    EXPECT_EQ(before + outcome, read_all(path_));

    ASSERT_EQ(0, unlink((fs_.dir() + "/filler").c_str()));
    ASSERT_EQ(0, logappend_write(fd_, "more\n", k_room));
    EXPECT_GT(held_past_end(), 0);
    ASSERT_EQ(0, logappend_give_back(fd_));
    EXPECT_EQ(0, held_past_end());
    EXPECT_EQ(before + outcome + "more\n", read_all(path_));
}

// A text that passes the file-size limit: ext4 allocates ahead and cuts the
// write, which is taken back; cutting the file frees what lay past its end,
// so the room is kept again. tmpfs refuses the allocation ahead, and nothing
// is written. Either way a full file system still takes the outcome.
TEST_P(LogAppend, ATakenBackWriteKeepsTheRoom) {
    ASSERT_EQ(0, logappend_write(fd_, "header\n", k_room));
    const std::string before = read_all(path_);
    EXPECT_EQ(EFBIG, under_size_limit(before.size() + 10,
                                      [&] { return logappend_write(fd_, std::string(100, 'x') + "\n", k_room); }));
    EXPECT_EQ(before, read_all(path_));
    ASSERT_TRUE(fs_.fill());
    const std::string outcome(k_room - 100, 'o');
    EXPECT_EQ(0, logappend_write(fd_, outcome, 0));
    EXPECT_EQ(before + outcome, read_all(path_));
}

// What a crash leaves of a log with room kept (ext4, whose crash the kernel
// can stand for: the file system is shut down without its journal flushed,
// as by a power cut, and mounted again): the text that was synced, no zeros
// past it although blocks were held there, and those blocks still held,
// which the next append uses and the give-back frees.
TEST_P(LogAppend, ACrashLeavesTheSyncedTextAndTheRoom) {
    if (fs_.type() != "ext4") GTEST_SKIP() << "a tmpfs keeps nothing across a crash";
    ASSERT_EQ(0, logappend_write(fd_, "synced\n", k_room));
    ASSERT_EQ(0, fsync(fd_));
    ASSERT_EQ(0, logappend_write(fd_, "not synced\n", k_room));
    const int dir = open(fs_.dir().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // EXT4_IOC_SHUTDOWN, EXT4_GOING_FLAGS_NOLOGFLUSH.
    uint32_t how = 2;
    ASSERT_EQ(0, ioctl(dir, _IOR('X', 125, uint32_t), &how)) << strerror(errno);
    close(dir);
    close(fd_);
    fd_ = -1;
    fs_.unmount(true);
    ASSERT_TRUE(fs_.mount_image());
    EXPECT_EQ("synced\n", read_all(path_));
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    EXPECT_GE(held_past_end(), static_cast<off_t>(k_room) - 4096);
    ASSERT_EQ(0, logappend_write(fd_, "after\n", k_room));
    EXPECT_EQ("synced\nafter\n", read_all(path_));
    ASSERT_EQ(0, logappend_give_back(fd_));
    EXPECT_EQ(0, held_past_end());
}

// A log that only this process appends to, through one logappend_own: the
// room asked for in steps still leaves the room after every append, across
// many steps; a file made anew (the log was removed) has its own room kept,
// not the old file's counted; once the file system is full ordinary appends
// are refused whole before they eat into the room, and the outcome goes in.
TEST_P(LogAppend, AnOwnLogKeepsTheRoomAfterEveryAppend) {
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string line(static_cast<size_t>(1 + i % 97), static_cast<char>('a' + i % 26));
        ASSERT_EQ(0, own_append(line + "\n", k_room)) << i;
        expected += line + "\n";
        ASSERT_GE(held_past_end(), static_cast<off_t>(k_room) - 4096) << i;
    }

    close(fd_);
    ASSERT_EQ(0, unlink(path_.c_str()));
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    {
        const std::unique_lock<std::mutex> turn = own_.hold();
        own_.made_anew();
    }
    expected = "anew\n";
    ASSERT_EQ(0, own_append(expected, k_room));
    EXPECT_GE(held_past_end(), static_cast<off_t>(k_room) - 4096);

    ASSERT_TRUE(fs_.fill());
    int refused_at = -1;
    for (int i = 0; i < 100000 && refused_at < 0; ++i) {
        const std::string line = std::string(100, 'f') + "\n";
        const int error = own_append(line, k_room);
        if (error == 0) expected += line;
        if (error != 0) refused_at = i;
        EXPECT_TRUE(error == 0 || error == ENOSPC) << strerror(error);
        ASSERT_GE(held_past_end(), static_cast<off_t>(k_room) - 4096) << i;
    }
    ASSERT_GE(refused_at, 0);
    EXPECT_EQ(expected, read_all(path_));
    const std::string outcome = "Status: Failed\n" + std::string(k_room - 100, 'o') + "\n";
    EXPECT_EQ(0, own_append(outcome, 0));
    EXPECT_EQ(expected + outcome, read_all(path_));
    {
        const std::unique_lock<std::mutex> turn = own_.hold();
        ASSERT_EQ(0, own_.give_back(fd_));
    }
    EXPECT_EQ(0, held_past_end());
}

// A write to an own log cut short by the file-size limit (ext4 allocates
// ahead and cuts the write; tmpfs refuses the allocation) is taken back,
// and the room is kept again for the outcome.
TEST_P(LogAppend, AnOwnLogTakesBackACutWriteAndKeepsTheRoom) {
    ASSERT_EQ(0, own_append("header\n", k_room));
    const std::string before = read_all(path_);
    EXPECT_EQ(EFBIG,
              under_size_limit(before.size() + 10, [&] { return own_append(std::string(100, 'x') + "\n", k_room); }));
    EXPECT_EQ(before, read_all(path_));
    EXPECT_GE(held_past_end(), static_cast<off_t>(k_room) - 4096);
    ASSERT_TRUE(fs_.fill());
    const std::string outcome(k_room - 100, 'o');
    EXPECT_EQ(0, own_append(outcome, 0));
    EXPECT_EQ(before + outcome, read_all(path_));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, LogAppend, ::testing::Values("tmpfs", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

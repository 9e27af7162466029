// The running program's path and the calling thread's id.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

namespace {

// Compares the calls for the program's path and the thread's id with the kernel's own answers,
// taken from /proc/self/exe, gettid and getpid. Buffers too short for the path and a module handle
// other than null cover the failures.
std::string program_path() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(GetModuleFileNameA, TheRunningProgram) {
    const std::string expected = program_path();
    ASSERT_FALSE(expected.empty());
    char buf[PATH_MAX];
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof(buf)), expected.size());
    EXPECT_EQ(std::string(buf), expected);
}

TEST(GetModuleFileNameA, ShortBufferIsCutAndSaysSo) {
    const std::string expected = program_path();
    char buf[8] = "xxxxxxx";
    SetLastError(0);
    // Eight bytes hold seven characters and the terminator. The result is the buffer's size, not
    // the path's length, so the caller learns of the cut but not how much room is needed.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof(buf)), sizeof(buf));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(std::string(buf), expected.substr(0, 7));
    // Exactly the length: no room for the terminator.
    std::string exact(expected.size(), 'x');
    EXPECT_EQ(GetModuleFileNameA(nullptr, exact.data(), static_cast<DWORD>(exact.size())), exact.size());
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
}

TEST(GetModuleFileNameA, OtherModulesDoNotExist) {
    char buf[64];
    int anything = 0;
    EXPECT_EQ(GetModuleFileNameA(&anything, buf, sizeof(buf)), 0u);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_MOD_NOT_FOUND});
}

TEST(GetCurrentThreadId, TheKernelsIdOfEachThread) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<DWORD>(syscall(SYS_gettid)));
    EXPECT_EQ(mine, static_cast<DWORD>(getpid()));  // the test's main thread
    DWORD other = 0;
    // The join comes before the checks, so the other thread's write is finished when its id is
    // read.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

}  // namespace

/*
 * Checks process-wide helpers: host name and ID, the file-creation mask, the platform text,
 * flushing to disk and a numeric conversion. Expected values are taken from the system by a
 * separate route where possible, such as the mask line in /proc. The mask tests share the real
 * process mask and the library's record of it, and both outlast a test. Several of them need a
 * process where nothing has been recorded or initialized yet, so they depend on each test being
 * run in a process of its own.
 */
#include "lib/ks/sys/sysutl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "lib/nt/ntfile.h"
#include "testing/message_capture.h"

using ::testing::HasSubstr;

namespace {

// The process mask as the kernel reports it, without changing it.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Tests for the prefix, drops its six characters and reads the rest as octal; stoul skips
        // the blank space. A line of "Umask:" and "0022" gives 022.
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    // 0 is also a valid mask, so the failure is recorded here and does not depend on the caller
    // noticing the value.
    ADD_FAILURE() << "no Umask line";
    return 0;
}

}  // namespace

// ---- Host ----

TEST(SysutlHost, HostNameIsTheSystemsAndKept) {
    char expected[1024] = {};
    // One byte is held back from the zeroed array because gethostname may leave a cut name without
    // a terminator.
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    const char* name = sysutl_myhostname();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, expected[0] != '\0' ? expected : "UnknownHost");
    EXPECT_EQ(sysutl_myhostname(), name);  // the same text for the life of the process
}

TEST(SysutlHost, HostNameFromManyThreadsIsOneText) {
    std::atomic<const char*> seen[8];
    std::thread threads[8];
    // The index is captured by value since the loop changes it while threads are starting. The
    // array is read after the joins, when every slot has been written.
    for (int i = 0; i < 8; ++i) threads[i] = std::thread([&seen, i] { seen[i] = sysutl_myhostname(); });
    for (auto& t : threads) t.join();
    for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());
}

TEST(SysutlHost, HostIdIsTheFirstIpv4AddressOfTheHostName) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* list = nullptr;
    // Stays 0 when the name does not resolve, which is then also the ID expected.
    uint32_t expected = 0;
    if (getaddrinfo(sysutl_myhostname(), nullptr, &hints, &list) == 0) {
        for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                memcpy(&expected, &reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
                break;
            }
        }
        // With no IPv4 entry, the last four bytes of the first address are used if it is IPv6. In
        // both cases the bytes are copied in network order, without conversion.
        if (expected == 0 && list->ai_family == AF_INET6)
            memcpy(&expected, &reinterpret_cast<struct sockaddr_in6*>(list->ai_addr)->sin6_addr.s6_addr[12], 4);
        freeaddrinfo(list);
    }
    EXPECT_EQ(sysutl_myhostid(), expected);
    EXPECT_EQ(sysutl_myhostid(), expected);
}

// ---- File-creation mask ----

TEST(SysutlUmask, GetBeforeRecordingIsAnError) {
    orvel_testing::MessageCapture capture;
    // An arbitrary mask that has to survive the refused call, showing that the output is left
    // alone on error.
    mode_t mask = 0123;
    EXPECT_EQ(sysutl_get_umask(&mask), 1);
    EXPECT_EQ(mask, 0123u);
    EXPECT_THAT(capture.text(), HasSubstr("Internal error: improper use of sysutl_get_umask()"));
}

TEST(SysutlUmask, SetBeforeRecordingIsAnError) {
    orvel_testing::MessageCapture capture;
    mode_t before = current_umask();
    EXPECT_EQ(sysutl_set_umask(077), 1);
    EXPECT_THAT(capture.text(), HasSubstr("Internal error: improper use of sysutl_set_umask()"));
    EXPECT_EQ(current_umask(), before);
}

TEST(SysutlUmask, RecordedThenSetAndRestored) {
    // Fixes a known mask before recording, so the expected values do not depend on the shell that
    // started the test.
    umask(022);
    sysutl_record_umask();
    EXPECT_EQ(current_umask(), 022u);  // reading the mask puts it back
    mode_t mask = 0;
    ASSERT_EQ(sysutl_get_umask(&mask), 0);
    EXPECT_EQ(mask, 022u);

    // From here the kernel's mask and the recorded one must move together: 022 to 077 with the
    // set, and back to 022 with the restore.
    ASSERT_EQ(sysutl_set_umask(077), 0);
    EXPECT_EQ(current_umask(), 077u);
    ASSERT_EQ(sysutl_get_umask(&mask), 0);
    EXPECT_EQ(mask, 077u);
    sysutl_restore_umask();
    EXPECT_EQ(current_umask(), 022u);
    ASSERT_EQ(sysutl_get_umask(&mask), 0);
    EXPECT_EQ(mask, 022u);

    // Set and restore alternate, any number of times.
    ASSERT_EQ(sysutl_set_umask(0), 0);
    EXPECT_EQ(current_umask(), 0u);
    sysutl_restore_umask();
    EXPECT_EQ(current_umask(), 022u);
}

TEST(SysutlUmask, SecondSetWithoutRestoreIsRefused) {
    umask(022);
    sysutl_record_umask();
    ASSERT_EQ(sysutl_set_umask(077), 0);
    {
        orvel_testing::MessageCapture capture;
        // The same thread already holds the bracket; the second set has to return 1 and not wait
        // for itself forever.
        EXPECT_EQ(sysutl_set_umask(0), 1);
        EXPECT_THAT(capture.text(), HasSubstr("Internal error: improper use of sysutl_set_umask()"));
    }
    EXPECT_EQ(current_umask(), 077u);
    // Gives 022, not 077, so the refused set did not replace the saved mask either.
    sysutl_restore_umask();
    EXPECT_EQ(current_umask(), 022u);
    // The refused set left the mutex as it found it: another thread can set.
    std::thread([] {
        ASSERT_EQ(sysutl_set_umask(027), 0);
        sysutl_restore_umask();
    }).join();
    EXPECT_EQ(current_umask(), 022u);
}

TEST(SysutlUmask, RestoreWithoutSetIsAnAssertion) {
    // This style starts the test program afresh for the child, which then runs this test from its
    // beginning, including the recording below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sysutl_record_umask();
    EXPECT_DEATH(sysutl_restore_umask(), "something_saved");
}

TEST(SysutlUmask, InitializeOnceWithOrWithoutMerge) {
    umask(022);
    sysutl_record_umask();
    // Merging ORs the argument into the current mask: 022 | 005 = 027.
    EXPECT_EQ(sysutl_initialize_umask(1, 005), 0);
    EXPECT_EQ(current_umask(), 027u);
    mode_t mask = 0;
    ASSERT_EQ(sysutl_get_umask(&mask), 0);
    EXPECT_EQ(mask, 027u);
    // The second initialization is refused, and the mask stays 027 although 0 was passed.
    EXPECT_EQ(sysutl_initialize_umask(0, 0), 1);
    EXPECT_EQ(current_umask(), 027u);
}

TEST(SysutlUmask, InitializeWithoutRecordingMakesTheMaskKnown) {
    umask(002);
    // Without merging the argument replaces the mask: 002 becomes 077.
    EXPECT_EQ(sysutl_initialize_umask(0, 077), 0);
    EXPECT_EQ(current_umask(), 077u);
    mode_t mask = 0;
    EXPECT_EQ(sysutl_get_umask(&mask), 0);
    EXPECT_EQ(mask, 077u);
    // Recording later keeps the installed mask.
    sysutl_record_umask();
    EXPECT_EQ(sysutl_get_umask(&mask), 0);
    EXPECT_EQ(mask, 077u);
}

TEST(SysutlUmask, SetHoldsOtherThreadsUntilRestore) {
    umask(022);
    sysutl_record_umask();
    ASSERT_EQ(sysutl_set_umask(077), 0);
    std::atomic<bool> other_set{false};
    std::atomic<mode_t> other_saw{0};
    std::thread other([&] {
        ASSERT_EQ(sysutl_set_umask(007), 0);  // waits for the restore below
        other_set = true;
        other_saw = current_umask();
        sysutl_restore_umask();
    });
    // While this thread holds the bracket, the other cannot change the mask.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(other_set.load());
        EXPECT_EQ(current_umask(), 077u);
        usleep(1000);
    }
    // Has to come before the join: the other thread is waiting for this restore, so joining first
    // would never return.
    sysutl_restore_umask();
    other.join();
    EXPECT_TRUE(other_set.load());
    EXPECT_EQ(other_saw.load(), 007u);
    EXPECT_EQ(current_umask(), 022u);
}

// ---- Other ----

TEST(SysutlOther, PlatformLine) {
    struct nt_utsname info {};
    ASSERT_EQ(nt_uname(&info), 0);
    std::string expected = std::string(info.sysname) + " " + info.release + " (" + info.machine + ")";
    char buf[SYSUTL_PLATFORM_BUF_SIZE];
    EXPECT_EQ(sysutl_platform_description(buf), buf);
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(expected, "NT 10.0 (i386)");

    // A short buffer is cut, never overrun.
    char small[24];
    memset(small, 'X', sizeof(small));
    // Size 8 leaves room for the seven characters "NT 10.0" and a terminator at index 7, so index
    // 8 must keep its X.
    sysutl_platform_description(small, 8);
    EXPECT_EQ(std::string(small), expected.substr(0, 7));
    EXPECT_EQ(small[8], 'X');
}

TEST(SysutlOther, FsyncOfDescriptorAndStream) {
    // A writable array, because mkstemp replaces the X characters with the name it chose.
    char path[] = "/tmp/sysutl_fsync_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(sysutl_fsync(fd), 0);
    close(fd);
    EXPECT_EQ(sysutl_fsync(fd), -1);

    // Opening for writing truncates the byte written earlier, so the size checked below is 8 and
    // not 9.
    FILE* fp = fopen(path, "w");
    ASSERT_NE(fp, nullptr);
    fputs("buffered", fp);
    EXPECT_EQ(sysutl_fsync_fptr(fp), 0);
    // The size is read before fclose, which would flush the stream by itself and hide a missing
    // flush.
    struct stat st {};
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_size, 8);  // the flush reached the file
    fclose(fp);
    unlink(path);
}

TEST(SysutlOther, NoDescriptorLimitAndUnsignedDoubles) {
    EXPECT_EQ(sysutl_get_max_fds(), -1);
    // Up to 2^53 every integer has an exact double. 2^63 has the top bit set and would turn
    // negative if converted as signed, and 2^64 - 1 rounds up to 2^64.
    const struct {
        uint64_t value;
        double expected;
    } cases[] = {
        {0, 0.0},
        {1, 1.0},
        {(uint64_t{1} << 53), 9007199254740992.0},
        {(uint64_t{1} << 63), 9223372036854775808.0},
        {~uint64_t{0}, 18446744073709551616.0},
    };
    for (const auto& c : cases) EXPECT_EQ(uint64_to_double(c.value), c.expected) << c.value;
}
